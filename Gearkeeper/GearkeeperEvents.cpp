// Event re-dispatch: each device event is logged on the thread it arrives on and
// passed on in one main-queue block, first to `delegate`, then to
// `controllerDelegate`, both read when the block runs.
#include "Gearkeeper/Gearkeeper.h"

namespace gearkeeper {

namespace {
constexpr sharedmodel::LogsScope kScope{0};
}

// `Event` is deduced from both the event and the member pointer, so the two must agree or the call
// does not compile. `ForController` is a free callable because the controller's methods do not all
// take the event itself: some take only a device id.
template <class Event, class ForController>
void Gearkeeper::passOn(std::shared_ptr<Event> event,
                        void (gearbase::GearbaseDelegate::*toDelegate)(std::shared_ptr<Event>),
                        ForController forController) {
    // The block owns the instance and the event, so both live until it has run, even if the caller
    // drops them right after the call. `shared_from_this` needs the instance to be held by a
    // shared pointer already.
    auto task = [self = shared_from_this(), event = std::move(event), toDelegate, forController] {
        // Each receiver is tested on its own: a missing `delegate` does not keep the event from
        // the controller, nor the reverse.
        if (auto receiver = self->delegate()) ((*receiver).*toDelegate)(event);
        if (auto controller = self->controllerDelegate()) forController(*controller, event);
    };
    // `shouldUseQueue` is never false; the events always take the hop.
    queue_->async(std::move(task));
}

void Gearkeeper::configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> message) {
    // Logged before the hop, so the arrival is on record even when no receiver is set by the time
    // the block runs.
    log("`configMessageDidReceive`", kScope, sharedmodel::logs::info);
    passOn(std::move(message), &gearbase::GearbaseDelegate::configMessageDidReceive,
           [](GearkeeperDelegate& d, const auto& m) { d.configMessageDidReceive(m); });
}

// `delegate` gets the whole message, the controller just its device id. A null message is still
// passed on: `delegate` then gets the null message and the controller a null id.
void Gearkeeper::callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceCallControlMessage> message) {
    passOn(std::move(message), &gearbase::GearbaseDelegate::callControlMessageDidReceive,
           [](GearkeeperDelegate& d, const auto& m) { d.callControlMessageDidReceive(m ? m->deviceId() : nullptr); });
}

// The controller's callable is empty, so this message reaches `delegate` alone.
void Gearkeeper::updateStatusMessageDidReceive(std::shared_ptr<gearbase::DeviceUpdateStatusMessage> message) {
    passOn(std::move(message), &gearbase::GearbaseDelegate::updateStatusMessageDidReceive,
           [](GearkeeperDelegate&, const auto&) {});
}

void Gearkeeper::deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> event) {
    passOn(std::move(event), &gearbase::GearbaseDelegate::deviceStatusDidChange,
           [](GearkeeperDelegate& d, const auto& e) { d.deviceStatusDidChange(e); });
}

void Gearkeeper::deviceDidInsert(std::shared_ptr<gearbase::USBDeviceEvent> event) {
    log("`deviceDidInsert`", kScope, sharedmodel::logs::info);
    passOn(std::move(event), &gearbase::GearbaseDelegate::deviceDidInsert,
           [](GearkeeperDelegate& d, const auto& e) { d.deviceDidInsert(e ? e->deviceId() : nullptr); });
}

// The id is read inside the block, from the event the block owns; a null event gives the
// controller a null id, as for an insertion.
void Gearkeeper::deviceDidRemove(std::shared_ptr<gearbase::USBDeviceEvent> event) {
    log("`deviceDidRemove`", kScope, sharedmodel::logs::info);
    passOn(std::move(event), &gearbase::GearbaseDelegate::deviceDidRemove,
           [](GearkeeperDelegate& d, const auto& e) { d.deviceDidRemove(e ? e->deviceId() : nullptr); });
}

}  // namespace gearkeeper
