// Softphone call states to headset commands: a one-call change is compared with
// the call stored for the headset and the difference runs one handler of the
// decision table, which sends the headset its commands and keeps the headset's
// list and `deviceCall` in step. Runs on the controller's queue.
//
// The states are the call record's own: an ended call is neither ringing, nor
// active, nor held.
#include <set>

#include "Dialkeeper/Dialkeeper.h"
#include "Dialkeeper/DialkeeperLog.h"

namespace dialkeeper {

using gearbase::DeviceID;

namespace {

bool ringing(const AvayaEquinoxCall& c) { return c.isRingingCall(); }
bool active(const AvayaEquinoxCall& c) { return c.isActive(); }
bool held(const AvayaEquinoxCall& c) { return c.isHeldCall(); }
bool ended(const AvayaEquinoxCall& c) { return c.isEnded; }
// Says nothing about hold: a held call that is established counts as well.
bool established(const AvayaEquinoxCall& c) { return c.isEstablished && !c.isEnded; }

// The call's position in the list: the entry that is this object, else the first
// equal one; the count when there is none.
std::size_t positionOf(const CallPtr& call, const Calls& calls) {
    // Identity is tried over the whole list first, so an equal entry further forward cannot be
    // taken for the object itself.
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == call) return i;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] && *calls[i] == *call) return i;
    return calls.size();
}

// How many different calls of the list are on hold.
std::size_t heldCount(const Calls& calls) {
    // Counting identifiers, not entries, keeps a call that stands twice in the list from counting
    // twice.
    std::set<std::string> uids;
    for (const auto& c : calls)
        if (c && held(*c)) uids.insert(c->uid);
    return uids.size();
}

}  // namespace

void Dialkeeper::applySoftphoneCalls(const Calls& calls, const DeviceID& deviceId) {
    if (!deviceId.hasValue()) return;
    if (calls.empty()) {
        // An empty report withdraws the active headset. From then on `sendEvent` with an
        // identifier sends nothing, until a headset is named again; the stored lists are left
        // alone.
        activeDeviceId_ = *DeviceID::empty();
        return;
    }
    if (calls.size() > 1 || !calls.front()) return;
    const CallPtr& newCall = calls.front();
    // Found by identifier, then compared by value, so a repeated report of the same state sends
    // the headset no second set of commands.
    CallPtr stored = firstCall(newCall, softphoneCalls(deviceId));
    if (stored && *stored == *newCall) {
        logLine(0, "Call state ignored as it has not changed: {}", newCall->uid);
        return;
    }
    handleSoftphoneCallChange(deviceId, stored, newCall);
}

// Picks one handler from the pair of stored state `s` and reported state `n`; `s` is null for a
// call not in the list. The order of the tests matters: ringing is handled first whatever was
// stored, and the null check must precede the tests that read `s`.
void Dialkeeper::handleSoftphoneCallChange(const DeviceID& deviceId, const CallPtr& s, const CallPtr& n) {
    auto ignored = [&] { logLine(0, "Call state ignored: {}", n->uid); };
    if (ringing(*n)) return startRinging(deviceId, n);
    if (!s) {
        if (active(*n)) return activateNewCall(deviceId, n);
        return ignored();
    }
    if (ringing(*s) && active(*n)) return answerRingingCall(deviceId, s, n);
    if (held(*s) && active(*n)) return resumeHeldCall(deviceId, s, n);
    if (active(*s) && held(*n)) return holdActiveCall(deviceId, s, n);
    if (ringing(*s) && ended(*n)) return endRingingCall(deviceId, s);
    if (active(*s) && ended(*n)) return endActiveCall(deviceId, s);
    if (held(*s) && ended(*n)) return endHeldCall(deviceId, s);
    // A call that loses its hold exemption is swapped for the new record without a command to the
    // headset.
    if (established(*s) && s->isHoldExempt && established(*n) && !n->isHoldExempt)
        return replaceInPlace(deviceId, s, n);
    // Whatever reaches this point can still matter through its mute flag. A change there updates
    // the list first, then the headset, which is told only if its own flag differs.
    if (s->isMuted == n->isMuted) return ignored();
    replaceInPlace(deviceId, s, n);
    syncMute(deviceId, n, false);
}

// Brings the headset's mute in line with the call. `force` sends the command even if the flag
// already agrees: for an unmuted call and a cleared flag, nothing is sent without it and MuteOff
// with it.
void Dialkeeper::syncMute(const DeviceID& deviceId, const CallPtr& call, bool force) {
    if (call->isMuted) {
        if (!deviceCall_->isMuted || force) {
            deviceCall_->isMuted = true;
            send(Command::muteOn, deviceId, call);
        }
    } else if (deviceCall_->isMuted || force) {
        deviceCall_->isMuted = false;
        send(Command::muteOff, deviceId, call);
    }
}

// Without `force`, a headset already in a call is left alone. The mute command is forced after the
// hook-off, so the headset's microphone is set explicitly for this call.
void Dialkeeper::takeHookOff(const DeviceID& deviceId, const CallPtr& call, bool force) {
    if (deviceCall_->isInCall && !force) return;
    deviceCall_->isInCall = true;
    send(Command::hookOff, deviceId, call);
    syncMute(deviceId, call, true);
}

// A stored call of the same identifier makes way first, so that no identifier
// stands twice in the list; a headset that rings already is not told again.
void Dialkeeper::startRinging(const DeviceID& deviceId, const CallPtr& call) {
    if (firstCall(call, softphoneCalls(deviceId))) removeSoftphoneCall(call, deviceId);
    // The newest ringing call stands at the front, and `endRingingCall` relies on this to tell
    // whether it is the one to silence.
    insertSoftphoneCall(call, 0, deviceId);
    if (!deviceCall_->isRinging) send(Command::ringOn, deviceId, call);
    deviceCall_->isRinging = true;
}

// The shared steps of making `newCall` the active call; `storedCall` is the ringing
// call it answers, null for a new call.
void Dialkeeper::activate(const DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall) {
    // Three cases follow: no active call, an active call that is exempt from hold, and an ordinary
    // one that must be held. The list changes at the end are common to all.
    CallPtr current = sharedmodel::firstActive(softphoneCalls(deviceId));
    if (!current) {
        if (deviceCall_->isRinging) {
            send(Command::ringOff, deviceId);
            deviceCall_->isRinging = false;
        }
        // Forced because `isInCall` may still be set with no active call: `endActiveCall` leaves
        // it true while held calls remain.
        takeHookOff(deviceId, newCall, true);
    } else if (current->isHoldExempt) {
        // An exempt call cannot be put on hold, so it leaves the list and the new call takes its
        // place. No hook or hold command is sent.
        removeSoftphoneCall(current, deviceId);
        if (deviceCall_->isRinging) {
            send(Command::ringOff, deviceId, storedCall ? nullptr : newCall);
            deviceCall_->isRinging = false;
        }
    } else {
        moveBeforeFirstHeld(current, deviceId);
        // `current` is the object in the list, so setting the flag here changes the stored call;
        // the later rewrites publish with it.
        current->isHeld = true;
        send(Command::hold, deviceId);
        send(Command::muteOff, deviceId);
        if (deviceCall_->isRinging) {
            send(Command::ringOff, deviceId);
            deviceCall_->isRinging = false;
        }
        // MuteOff has just cleared the headset's flag through `send`, so an unforced sync is
        // enough: a muted new call gets MuteOn, an unmuted one gets nothing more.
        syncMute(deviceId, newCall, false);
    }
    // The old record goes out before the new one goes in, as both have the same identifier. With
    // ringing R before active A, answering R holds A and leaves the new R at the front, then A.
    if (storedCall) removeSoftphoneCall(storedCall, deviceId);
    insertSoftphoneCall(newCall, 0, deviceId);
    // The flag describes the headset's current call, so it is cleared even though held calls may
    // remain in the list.
    deviceCall_->isHeld = false;
}

void Dialkeeper::activateNewCall(const DeviceID& deviceId, const CallPtr& call) { activate(deviceId, nullptr, call); }

void Dialkeeper::answerRingingCall(const DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall) {
    activate(deviceId, storedCall, newCall);
}

void Dialkeeper::moveBeforeFirstHeld(const CallPtr& call, const DeviceID& deviceId) {
    // The position must come from the list after the removal, since that is the list being
    // inserted into. For active A before held B, the removal leaves B at 0, and A goes back in at
    // 0. With nothing held, the call goes to the end.
    Calls calls = removeSoftphoneCall(call, deviceId);
    if (auto firstHeld = sharedmodel::firstHeld(calls))
        insertSoftphoneCall(call, positionOf(firstHeld, calls), deviceId);
    else insertSoftphoneCall(call, deviceId);
}

// Swaps the record and keeps its place. Inserting at the position pushes the old entry one
// further: in X, S, Y the new N goes in at 1, giving X, N, S, Y, and position 2 is removed.
// Removal by identifier would take out both. `storedCall` must be in the list, otherwise the
// removal throws.
void Dialkeeper::replaceInPlace(const DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall) {
    std::size_t position = positionOf(storedCall, softphoneCalls(deviceId));
    insertSoftphoneCall(newCall, position, deviceId);
    removeSoftphoneCallAt(position + 1, deviceId);
}

void Dialkeeper::resumeHeldCall(const DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall) {
    CallPtr current = sharedmodel::firstActive(softphoneCalls(deviceId));
    // An exempt call is removed instead of held, so it does not add to the held count below.
    if (current && current->isHoldExempt) {
        removeSoftphoneCall(current, deviceId);
        send(Command::hookOn, deviceId);
        send(Command::muteOff, deviceId);
    } else if (current) {
        moveBeforeFirstHeld(current, deviceId);
        send(Command::hookOn, deviceId);
        send(Command::muteOff, deviceId);
        send(Command::hold, deviceId);
        current->isHeld = true;
    }
    if (deviceCall_->isRinging) {
        send(Command::ringOff, deviceId);
        deviceCall_->isRinging = false;
    }
    // The resumed call still counts; a call just put on hold counts too.
    if (heldCount(softphoneCalls(deviceId)) <= 1) send(Command::unhold, deviceId);
    send(Command::hookOff, deviceId);
    deviceCall_->isHeld = false;
    syncMute(deviceId, newCall, true);
    // Removed only now, because the held count above must still include it: alone it gives 1 and
    // Unhold is sent, while with a current call just put on hold it gives 2 and none is sent.
    removeSoftphoneCall(storedCall, deviceId);
    insertSoftphoneCall(newCall, 0, deviceId);
}

void Dialkeeper::holdActiveCall(const DeviceID& deviceId, const CallPtr& storedCall, const CallPtr& newCall) {
    // The old record leaves first, so the search for a held call and its position work on the
    // remaining list. With A active and B held, holding A leaves B at 0 and puts the new A before
    // it.
    Calls calls = removeSoftphoneCall(storedCall, deviceId);
    if (auto firstHeld = sharedmodel::firstHeld(calls))
        calls = insertSoftphoneCall(newCall, positionOf(firstHeld, calls), deviceId);
    else calls = insertSoftphoneCall(newCall, deviceId);
    deviceCall_->isHeld = true;
    deviceCall_->isMuted = false;
    send(Command::hookOn, deviceId);
    send(Command::muteOff, deviceId);
    send(Command::hold, deviceId);
    // A call waiting behind the active one may ring now that the headset is free; the flag
    // prevents a second RingOn.
    if (sharedmodel::firstRinging(calls) && !deviceCall_->isRinging) {
        send(Command::ringOn, deviceId);
        deviceCall_->isRinging = true;
    }
}

void Dialkeeper::endRingingCall(const DeviceID& deviceId, const CallPtr& storedCall) {
    Calls calls = softphoneCalls(deviceId);
    if (CallPtr current = sharedmodel::firstActive(calls)) {
        // During an active call, only the ringing call at the front stops the ring, and the active
        // call then takes the front. One further back is just removed and the headset's ringing is
        // unchanged.
        if (positionOf(storedCall, calls) == 0) {
            send(Command::ringOff, deviceId);
            deviceCall_->isRinging = false;
            removeSoftphoneCall(current, deviceId);
            insertSoftphoneCall(current, 0, deviceId);
        }
        removeSoftphoneCall(storedCall, deviceId);
        return;
    }
    calls = removeSoftphoneCall(storedCall, deviceId);
    // With no active call, the headset keeps ringing as long as another call does.
    if (sharedmodel::firstRinging(calls)) return;
    send(Command::ringOff, deviceId);
    deviceCall_->isRinging = false;
}

void Dialkeeper::endActiveCall(const DeviceID& deviceId, const CallPtr& storedCall) {
    Calls calls = removeSoftphoneCall(storedCall, deviceId);
    send(Command::hookOn, deviceId);
    send(Command::muteOff, deviceId);
    const bool anyHeld = sharedmodel::firstHeld(calls) != nullptr;
    // Calls still on hold keep the headset in a call and on hold; with none left both flags are
    // cleared.
    deviceCall_->isInCall = anyHeld;
    deviceCall_->isHeld = anyHeld;
    if (sharedmodel::firstRinging(calls)) {
        send(Command::ringOn, deviceId);
        deviceCall_->isRinging = true;
    }
}

void Dialkeeper::endHeldCall(const DeviceID& deviceId, const CallPtr& storedCall) {
    Calls calls = removeSoftphoneCall(storedCall, deviceId);
    const bool anyHeld = sharedmodel::firstHeld(calls) != nullptr;
    const bool anyActive = sharedmodel::firstActive(calls) != nullptr;
    // Unhold is sent only when the last held call has ended.
    if (!anyHeld) send(Command::unhold, deviceId);
    deviceCall_->isInCall = anyActive || anyHeld;
    // Hold is shown only if no call is active. With A active and B and C held, ending B sends
    // nothing, keeps `isInCall` true and leaves `isHeld` false.
    deviceCall_->isHeld = anyHeld && !anyActive;
}

}  // namespace dialkeeper
