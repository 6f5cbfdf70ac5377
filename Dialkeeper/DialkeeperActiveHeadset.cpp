// The softphone's call reports (one call, the full list, or none), the headset's
// reset to its default call state, and the choice of the active headset by the
// softphone's audio-device names. Runs on the controller's queue.
//
// The reset and the name look-ups block the queue until their reply; the device
// model controller delivers those replies on the connection's thread (or fails
// them from the main queue when the connection breaks), never on this queue.
#include <algorithm>

#include "Dialkeeper/Dialkeeper.h"
#include "Dialkeeper/DialkeeperLog.h"
#include "Gearbase/GearbaseError.h"
#include "SharedModel/Sync.h"

namespace dialkeeper {

using gearbase::DeviceID;

void Dialkeeper::callStateChanged(const Calls& calls, std::int64_t changeType) {
    logLine(0, "`avayaEquinoxCallStateChanged`");
    // An empty list means a reset whatever `changeType` says; the type counts only when there are
    // calls, and an unknown one then leaves list and headset as they are.
    if (calls.empty()) resetDeviceToDefautlState(activeDeviceId_);
    else if (changeType == static_cast<std::int64_t>(sharedmodel::AvayaCallStateChangeType::fullList))
        restoreDevice(activeDeviceId_, calls);
    else if (changeType == static_cast<std::int64_t>(sharedmodel::AvayaCallStateChangeType::singleCall))
        applySoftphoneCalls(calls, activeDeviceId_);
    else logLine(0, "Unsupported change type: calls is not empty and have common change type");
}

// Held calls go in first, then the others from the highest `orderKey` down: keys 3, 7, 5 are
// applied as 7, 5, 3, and equal keys keep the report's order. Each goes alone, since
// `applySoftphoneCalls` does nothing with more than one call. Null entries are dropped beforehand
// because the sort dereferences its elements.
void Dialkeeper::restoreDevice(const DeviceID& deviceId, const Calls& calls) {
    logLine(0, "`restoreDevice` - 1");
    Calls heldCalls, others;
    for (const auto& call : calls) {
        if (!call) continue;
        (call->isHeld ? heldCalls : others).push_back(call);
    }
    restoreHeldCalls(heldCalls, deviceId);
    std::stable_sort(others.begin(), others.end(),
                     [](const CallPtr& a, const CallPtr& b) { return a->orderKey > b->orderKey; });
    for (const auto& call : others) {
        logLine(0, "`restoreDevice` - 2");
        applySoftphoneCalls({call}, deviceId);
    }
}

// A held call already listed makes way first, so that no identifier stands twice.
void Dialkeeper::restoreHeldCalls(const Calls& held, const DeviceID& deviceId) {
    if (!deviceId.hasValue() || held.empty()) return;
    for (const auto& call : held) {
        if (firstCall(call, softphoneCalls(deviceId))) removeSoftphoneCall(call, deviceId);
        // Inserting at 0 each time turns the order round: held calls A, B end as B, A, ahead of
        // what the list had.
        insertSoftphoneCall(call, 0, deviceId);
    }
    send(Command::hookOn, deviceId);
    send(Command::muteOff, deviceId);
    send(Command::hold, deviceId);
    // The replies to these commands are ignored, so the local record has to be set by hand to
    // match them.
    deviceCall_->isInCall = true;
    deviceCall_->isHeld = true;
}

// The list is emptied before the request, so it is cleared even if the device service then fails.
// With the queue in use the reply is waited for and handled here; with it off, the completion
// handles it and this may return sooner.
void Dialkeeper::resetDeviceToDefautlState(const DeviceID& deviceId) {
    if (!deviceId.hasValue()) return;
    logLine(0, "`resetDeviceToDefautlState` - 1");
    removeAllSoftphoneCalls(deviceId);
    auto keeper = gearkeeper();
    auto id = std::make_shared<DeviceID>(deviceId);

    if (!shouldUseQueue_) {
        logLine(0, "`resetDeviceToDefautlState` - 5");
        if (keeper) {
            auto self = shared_from_this();
            keeper->resetDeviceToDefautlState(
                id, deviceCall_, [self, deviceId](std::shared_ptr<gearbase::DeviceCall> call, gearbase::OptionalError) {
                    logLine(0, "`resetDeviceToDefautlState` - 6");
                    self->handleResetReply(deviceId, call);
                });
        }
        logLine(0, "`resetDeviceToDefautlState` - 7");
        return;
    }

    logLine(0, "`resetDeviceToDefautlState` - 2");
    // Written by the completion on the reply thread before it ends the wait.
    std::shared_ptr<gearbase::DeviceCall> reply;
    try {
        sharedmodel::sync([&](sharedmodel::SyncCompletion done) {
            auto finish = [&reply, done](std::shared_ptr<gearbase::DeviceCall> call, gearbase::OptionalError error) {
                reply = std::move(call);
                logLine(0, "`resetDeviceToDefautlState` - 3");
                done(std::move(error));
            };
            // `done` must be reached on both paths, or the wait in `sync` would not end; without a
            // device model controller the error is therefore reported on the spot.
            if (keeper) keeper->resetDeviceToDefaultStateOnlyForSyncFunction(id, deviceCall_, finish);
            else
                finish(nullptr,
                       platform::archive::toErrorObject(gearkeeper::GearkeeperError::connectionWithDataSourceInvalid));
        });
    } catch (const platform::archive::ErrorException& error) {
        logLine(0, "`resetDeviceToDefautlState` - 4");
        // `deviceNotFound` is the one error that goes on to `handleResetReply`; after others
        // `deviceCall_` stays the old record. If no record came with that error, the handler
        // returns on its null check.
        auto payload = gearbase::gearbaseErrorPayloadOrDefault(error.error());
        auto type = payload.find(gearbase::GearbaseErrorText::type);
        if (type == payload.end() || !type->second.is_string() ||
            type->second.get<std::string>() != gearbase::GearbaseErrorText::deviceNotFound)
            return;
    }
    handleResetReply(deviceId, reply);
    logLine(0, "`resetDeviceToDefautlState` - 7");
}

void Dialkeeper::handleResetReply(const DeviceID& deviceId, const std::shared_ptr<gearbase::DeviceCall>& reply) {
    logLine(0, "Device Call Response Handler");
    if (!reply) return;
    // One set flag is enough to leave the list alone: a reply with only `isRinging` true empties
    // nothing. The record is taken over either way.
    if (!reply->hasActiveCall && !reply->hasHeldCall && !reply->isRinging) removeAllSoftphoneCalls(deviceId);
    deviceCall_ = reply;
}

void Dialkeeper::activeAudioDeviceResponse(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
    logLine(0, "`avayaEquinoxReceivedActiveAudioDeviceResponse` - [{}]", list);

    DeviceID candidate = *DeviceID::empty();
    auto keeper = gearkeeper();
    // There is no stop at the first match, so the last name that resolves wins: if the first gives
    // headset A, the second fails and the third gives B, the result is B. When none resolves,
    // `candidate` stays empty.
    for (const auto& name : names) {
        if (!keeper) break;
        std::shared_ptr<DeviceID> found;
        try {
            sharedmodel::sync([&](sharedmodel::SyncCompletion done) {
                keeper->getDeviceIdFromFriendlyNameOnlyForSyncFunction(
                    name, [&found, done](std::shared_ptr<DeviceID> id, gearbase::OptionalError error) {
                        found = std::move(id);
                        done(std::move(error));
                    });
            });
        } catch (const platform::archive::ErrorException&) {
            continue;  // a name that does not resolve is passed over
        }
        if (found && found->hasValue()) candidate = *found;
    }

    if (candidate == activeDeviceId_) {
        // The same headset again: its calls are copied out first, because the assignment below
        // replaces the whole map and drops the other headsets' lists.
        Calls calls = softphoneCalls(candidate);
        callsBySerial_ = {{candidate, calls}};
        configureDevice(candidate, calls);
        return;
    }
    applySoftphoneCalls({}, candidate);
    // Set before the event goes out, as `sendEvent` lets nothing leave without an active headset.
    activeDeviceId_ = candidate;
    if (candidate.hasValue()) sendEvent(sharedmodel::SoftphoneEvent::activeDeviceChanged);
}

void Dialkeeper::clearActiveHeadset() {
    // The identifier is cleared last, since this step still needs it to know which headset to act
    // on.
    applySoftphoneCalls({}, activeDeviceId_);
    activeDeviceId_ = *DeviceID::empty();
}

}  // namespace dialkeeper
