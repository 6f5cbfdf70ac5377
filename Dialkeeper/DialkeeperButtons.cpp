// Headset buttons to softphone events: the event table with its local steps, the
// two send operations, the loop-back that plays the softphone without the service,
// and the headset commands. Runs on the controller's queue.
#include "Dialkeeper/Dialkeeper.h"
#include "Dialkeeper/DialkeeperLog.h"

namespace dialkeeper {

using gearbase::DeviceID;
using gearbase::HeadsetEventType;
using sharedmodel::SoftphoneEvent;

namespace {

// Being noreturn, it lets callers dereference right after a check: `if (!call) raiseError(...)`
// needs no return before `call->uid`.
[[noreturn]] void raiseError(Dialkeeper::ControlMessageError error) { throw platform::archive::ErrorException(error); }

const char* nameOf(Dialkeeper::Command command) {
    using C = Dialkeeper::Command;
    switch (command) {
        case C::ringOn: return "RingOn";
        case C::ringOff: return "RingOff";
        case C::hookOn: return "HookOn";
        case C::hookOff: return "HookOff";
        case C::muteOn: return "MuteOn";
        case C::muteOff: return "MuteOff";
        case C::hold: return "Hold";
        case C::unhold: return "Unhold";
        case C::endCallAndAccept: return "EndCallAndAccept";
    }
    return "";
}

}  // namespace

// Passes one command to the headset layer and, unless `logged` is false, writes it to the log.
// `call` serves the log line alone; the command is addressed by the device identifier. Apart from
// the mute-off below, `deviceCall_` is left to the caller, which must set the matching flag
// itself.
void Dialkeeper::send(Command command, const DeviceID& deviceId, const CallPtr& call, bool logged) {
    // The headset's microphone follows every mute-off the controller sends.
    if (command == Command::muteOff) deviceCall_->isMuted = false;
    if (auto keeper = gearkeeper()) {
        auto id = std::make_shared<DeviceID>(deviceId);
        // The outcome of a command is dropped, so the flags in `deviceCall_` record what was sent,
        // not what the headset confirmed.
        auto ignore = [](gearbase::OptionalError) {};
        switch (command) {
            case Command::ringOn: keeper->ringOn(id, 0, ignore); break;
            case Command::ringOff: keeper->ringOff(id, 0, ignore); break;
            case Command::hookOn: keeper->hookOn(id, 0, ignore); break;
            case Command::hookOff: keeper->hookOff(id, 0, ignore); break;
            case Command::muteOn: keeper->muteOn(id, 0, ignore); break;
            case Command::muteOff: keeper->muteOff(id, 0, ignore); break;
            case Command::hold: keeper->hold(id, 0, ignore); break;
            case Command::unhold: keeper->unhold(id, 0, ignore); break;
            case Command::endCallAndAccept: keeper->endCallAndAccept(id, 0, ignore); break;
        }
    }
    if (!logged) return;
    if (call) logLine(1, "Avaya Equinox -> Device: {} {}", nameOf(command), call->uid);
    else logLine(1, "Avaya Equinox -> Device: {}", nameOf(command));
}

// ---- the event table ----------------------------------------------------------------------

void Dialkeeper::callControlMessage(const gearbase::DeviceCallControlMessage& message, const DeviceID& deviceId) {
    logLine(0, "`callControlMessage` - 1");
    // Checked before the first `softphoneCalls`, which would otherwise store a list under the
    // empty identifier.
    if (!deviceId.hasValue()) raiseError(ControlMessageError::emptySerial);
    const HeadsetEventType hsEvent = message.hsEvent();
    if (hsEvent == HeadsetEventType::commandAccepted || hsEvent == HeadsetEventType::commandRejected)
        raiseError(ControlMessageError::unsupportedEvent);

    logLine(0, "`callControlMessage` - 2");
    Calls calls = softphoneCalls(deviceId);
    // With no calls the button is dropped quietly. This comes before the translation below, so
    // even an event without a softphone counterpart raises nothing here.
    if (calls.empty()) {
        logLine(0, "`callControlMessage` - calls is empty");
        return;
    }
    logLine(0, "`callControlMessage` - 3");
    const SoftphoneEvent event = sharedmodel::softphoneEvent(hsEvent);
    // Raised before the switch, so an event that cannot be translated changes neither the list nor
    // the headset.
    if (event == SoftphoneEvent::none) raiseError(ControlMessageError::unknownMessage);
    logLine(0, "`callControlMessage` - 4");
    // `calls` is a copy of the list, but its entries point to the stored call objects. The local
    // steps below may rewrite the stored list without disturbing this copy, while flags they set
    // on a call do show through it.
    const CallPtr top = sharedmodel::firstByPriority(calls, false);

    CallPtr call;
    switch (hsEvent) {
        case HeadsetEventType::hookOn:
            logLine(0, "`callControlMessage` - 7-1");
            call = sharedmodel::firstByPriority(calls, true);
            // No matching call ends the event silently here, whereas unhold and the mute events
            // fall through to the null check after the switch and raise.
            if (!call) return;
            logLine(0, "`callControlMessage` - 7-2");
            // Only a held call needs a local step; for another call the event alone is sent and
            // the list stays as it is.
            if (call->isHeld) {
                logLine(0, "`callControlMessage` - 7-3");
                dropHeldCall(call, deviceId);
            }
            logLine(0, "`callControlMessage` - 7-4");
            break;
        case HeadsetEventType::hookOff:
            logLine(0, "`callControlMessage` - 5-1");
            call = top;
            break;
        case HeadsetEventType::reject:
            logLine(0, "`callControlMessage` - 6-1");
            // The call is already out of the stored list when it comes back, and the returned
            // pointer keeps it alive for its identifier to be sent. With nothing ringing the
            // result is null and the check after the switch raises.
            call = rejectRingingCall(deviceId);
            break;
        case HeadsetEventType::hold:
            logLine(0, "`callControlMessage` - 10-1");
            call = sharedmodel::firstByPriority(calls, true);
            if (!call) {
                logLine(0, "`callControlMessage` - 17");
                raiseError(ControlMessageError::unknownMessage);
            }
            // A hold-exempt call swallows the button: no event goes to the softphone and no error
            // is raised.
            if (call->isHoldExempt) return;
            break;
        case HeadsetEventType::unhold:
            logLine(0, "`callControlMessage` - 11-1");
            call = sharedmodel::firstByPriority(calls, true);
            break;
        case HeadsetEventType::holdAndAccept:
            logLine(0, "`callControlMessage` - 15-1");
            call = sharedmodel::firstRinging(calls);
            break;
        // One button becomes two softphone events: `endCall` for the active call here, then the
        // translated event for the ringing call at the common end. Both calls are looked up before
        // anything changes, and if either is missing nothing is sent at all.
        case HeadsetEventType::endAndAccept: {
            logLine(0, "`callControlMessage` - 14-1");
            CallPtr active = sharedmodel::firstByPriority(calls, true);
            if (!active) return;
            CallPtr ringing = sharedmodel::firstRinging(calls);
            if (!ringing) return;
            endActiveAndAcceptRinging(deviceId, active, ringing);
            logLine(0, "`callControlMessage` - 14-2");
            sendEvent(SoftphoneEvent::endCall, active->uid);
            logLine(0, "`callControlMessage` - 14-3");
            call = ringing;
            break;
        }
        case HeadsetEventType::callSwap: {
            logLine(0, "`callControlMessage` - 13-1");
            // Both calls must be picked before `swapCalls`, which exchanges the held flags on
            // these same objects; a lookup afterwards would find them in each other's role.
            CallPtr active = sharedmodel::firstActive(calls);
            CallPtr held = sharedmodel::firstHeld(calls);
            logLine(0, "`callControlMessage` - 13-2");
            if (active && held) swapCalls(deviceId, active, held);
            logLine(0, "`callControlMessage` - 13-3");
            // The active call is put on hold first, then the held one gets the translated event at
            // the common end. Without a held call the local swap is skipped, the hold event still
            // goes out, and the null check below raises.
            if (active) sendEvent(SoftphoneEvent::holdCall, active->uid);
            logLine(0, "`callControlMessage` - 13-4");
            call = held;
            break;
        }
        case HeadsetEventType::redial:
            logLine(0, "`callControlMessage` - 16-1 - Unhandled event from device {}", gearbase::description(hsEvent));
            call = sharedmodel::firstByPriority(calls, false);
            break;
        case HeadsetEventType::muteOn:
            logLine(0, "`callControlMessage` - 8-1");
            call = sharedmodel::firstByPriority(calls, true);
            break;
        case HeadsetEventType::muteOff:
            logLine(0, "`callControlMessage` - 9-1");
            call = sharedmodel::firstByPriority(calls, true);
            break;
        case HeadsetEventType::ignore:
            logLine(0, "`callControlMessage` - 12-1");
            call = top;
            break;
        case HeadsetEventType::commandAccepted:
        case HeadsetEventType::commandRejected: raiseError(ControlMessageError::unsupportedEvent);
    }

    logLine(0, "`callControlMessage` - 17");
    // Catches the cases above whose lookup may give null, such as an accept with no ringing call.
    if (!call) raiseError(ControlMessageError::unknownMessage);
    logLine(0, "`callControlMessage` - 18");
    sendEvent(event, call->uid);
    logLine(0, "`callControlMessage` - 19");
}

// ---- local steps ----------------------------------------------------------------------------

CallPtr Dialkeeper::rejectRingingCall(const DeviceID& deviceId) {
    Calls calls = softphoneCalls(deviceId);
    CallPtr ringing = sharedmodel::firstRinging(calls);
    // Ring-off is sent whether or not a ringing call was found, and before the list changes.
    send(Command::ringOff, deviceId);
    deviceCall_->isRinging = false;
    if (ringing) calls = removeSoftphoneCall(ringing, deviceId);
    // Another waiting call takes over the ringing, unless a call is active. With A and B ringing,
    // rejecting A sends RingOff, leaves B in the list, then sends RingOn and sets the flag again.
    // With an active call the headset stays quiet.
    if (sharedmodel::firstRinging(calls) && !sharedmodel::firstActive(calls)) {
        send(Command::ringOn, deviceId);
        deviceCall_->isRinging = true;
    }
    return ringing;
}

// Takes a held call off the headset and out of the list. The headset has one hold state for all
// held calls, so it is released first and restored if others remain: with A and B held, dropping A
// sends Unhold, leaves B, and sends Hold again without a log line.
void Dialkeeper::dropHeldCall(const CallPtr& held, const DeviceID& deviceId) {
    softphoneCalls(deviceId);
    deviceCall_->isHeld = false;
    send(Command::unhold, deviceId, held);
    Calls calls = removeSoftphoneCall(held, deviceId);
    if (sharedmodel::firstHeld(calls)) {
        deviceCall_->isHeld = true;
        send(Command::hold, deviceId, nullptr, false);
    }
}

// Exchanges the active and the held call on the headset and in the list. Both pointers must be
// non-null; the caller checks this.
void Dialkeeper::swapCalls(const DeviceID& deviceId, const CallPtr& active, const CallPtr& held) {
    if (!deviceId.hasValue()) return;
    send(Command::hookOn, deviceId, held);
    send(Command::muteOff, deviceId, held);
    send(Command::hookOff, deviceId, held);
    send(held->isMuted ? Command::muteOn : Command::muteOff, deviceId, held);
    // `send` touches this flag for mute-off only, so a muted call needs it set here. For a muted
    // `held`, the first MuteOff clears the flag, MuteOn leaves it false, and this line makes it
    // true.
    deviceCall_->isMuted = held->isMuted;
    // The flags change before the list is rewritten, because each rewrite runs `configureDevice`,
    // which publishes a state taken from the calls.
    active->isHeld = true;
    held->isHeld = false;
    removeSoftphoneCall(held, deviceId);
    removeSoftphoneCall(active, deviceId);
    // The resumed call goes to the front and the other to the very end, behind calls already on
    // hold: A active with B and C held, swapped with B, gives B, C, A.
    insertSoftphoneCall(held, 0, deviceId);
    insertSoftphoneCall(active, deviceId);
}

void Dialkeeper::endActiveAndAcceptRinging(const DeviceID& deviceId, const CallPtr& active, const CallPtr& ringing) {
    if (!deviceId.hasValue()) return;
    // Only the active call leaves the list; the ringing one keeps its place and is turned into an
    // established call by the flags below. A single headset command covers both the ending and the
    // accepting.
    setSoftphoneCalls(callsExcluding(active, softphoneCalls(deviceId)), deviceId);
    send(Command::endCallAndAccept, deviceId);
    ringing->isEstablished = true;
    ringing->isRinging = false;
    deviceCall_->isRinging = false;
    deviceCall_->isInCall = true;
}

// ---- sending to the softphone -----------------------------------------------------------------

void Dialkeeper::sendEvent(SoftphoneEvent event, const std::string& uid) {
    logLine(0, "Send callControlMessage event begin");
    // An event about a call is meaningless without its identifier, so it is dropped; events that
    // concern no call use the overload without `uid`.
    if (uid.empty()) return;
    // Nothing leaves before the softphone has named its active headset.
    if (!activeDeviceId_.hasValue()) return;
    logLine(1, "Send callControlMessage event {}", sharedmodel::asString(event));
    // The loop-back replaces the service entirely: an event takes one path or the other.
    if (!shouldConnectToConnectionService_) {
        loopBackEvent(event, uid);
        return;
    }
    // `this->` is required, since the new local variable hides the method of the same name. The
    // method returns a shared pointer copied under the link lock, so a reconnect meanwhile cannot
    // destroy the service during this call.
    if (auto service = this->service())
        service->sendEvent(sharedmodel::rawValue(event), uid, [](std::optional<platform::archive::ErrorObject>) {});
}

// For events tied to no call. Unlike the overload above, it does not wait for an active headset,
// and it passes an empty identifier on.
void Dialkeeper::sendEvent(SoftphoneEvent event) {
    logLine(1, "Send event {}", sharedmodel::asString(event));
    if (!shouldConnectToConnectionService_) {
        loopBackEvent(event, "");
        return;
    }
    if (auto service = this->service())
        service->sendEvent(sharedmodel::rawValue(event), "", [](std::optional<platform::archive::ErrorObject>) {});
}

// Answers an event as the softphone would: it builds a call record in the state the event should
// lead to and reports it as a list of one through `avayaEquinoxCallStateChanged`.
void Dialkeeper::loopBackEvent(SoftphoneEvent event, const std::string& uid) {
    if (auto keeper = gearkeeper()) keeper->appendCallControlCommand(sharedmodel::asString(event) + "_" + uid);
    Calls calls = softphoneCalls(activeDeviceId_);
    CallPtr listed;
    for (const auto& call : calls)
        if (call && call->uid == uid) {
            listed = call;
            break;
        }
    CallPtr active = sharedmodel::firstActive(calls);

    // A new record is built instead of altering the listed one, because state changes are found by
    // comparing a reported call with the stored one. Only the mute flag is carried over, so each
    // case below must set the rest of the state.
    auto made = [&] {
        auto call = std::make_shared<AvayaEquinoxCall>(uid);
        if (listed && listed->isMuted) call->isMuted = true;
        return call;
    };
    auto report = [this](CallPtr call) { avayaEquinoxCallStateChanged({std::move(call)}, 1); };
    // Reports another active call as held, since two calls cannot both be talking. It works on a
    // copy to leave the stored call untouched, and does nothing when the active call is the one
    // the event is about.
    auto reportOtherActiveHeld = [&] {
        if (!active || active->uid == uid) return;
        auto held = active->copy();
        held->isHeld = true;
        report(held);
    };

    auto call = made();
    switch (event) {
        case SoftphoneEvent::endCall:
        case SoftphoneEvent::rejectCall:
        case SoftphoneEvent::ignoreCall:
            call->isEnded = true;
            report(call);
            break;
        case SoftphoneEvent::acceptCall:
            call->isEstablished = true;
            report(call);
            // The accepted call is reported first and the other one held afterwards; `unholdCall`
            // below uses the opposite order.
            reportOtherActiveHeld();
            break;
        case SoftphoneEvent::muteOn:
            call->isEstablished = true;
            call->isMuted = true;
            report(call);
            break;
        case SoftphoneEvent::muteOff:
            call->isEstablished = true;
            call->isMuted = false;
            report(call);
            break;
        case SoftphoneEvent::holdCall:
            call->isEstablished = true;
            call->isHeld = true;
            report(call);
            break;
        case SoftphoneEvent::unholdCall:
            reportOtherActiveHeld();
            call->isEstablished = true;
            report(call);
            break;
        default: report(call); break;
    }
}

}  // namespace dialkeeper
