// The events sent to the softphone client through the softphone connection
// service, with a call identifier (an integer on the connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Gearbase/Enumerations.h"

namespace sharedmodel {

enum class SoftphoneEvent : std::int64_t {
    redial = 0,
    endCall = 3,
    acceptCall = 4,
    muteOn = 5,
    muteOff = 6,
    holdCall = 7,
    unholdCall = 8,
    rejectCall = 9,
    ignoreCall = 10,
    activeDeviceChanged = 11,
    activeAudioDevicesRequest = 12,
    // A headset event that has no softphone event.
    none = 13,
};

inline constexpr std::int64_t rawValue(SoftphoneEvent e) { return static_cast<std::int64_t>(e); }

// The event with this value; none for 1, 2 and values outside 0...13.
std::optional<SoftphoneEvent> softphoneEventFromRaw(std::int64_t raw);

// `softphoneEvent(hsEvent)`: hookOn ends the call; hookOff, holdAndAccept and
// endAndAccept accept one; reject, hold, unhold, callSwap, redial, muteOn, muteOff
// and ignore have their own events; commandAccepted and commandRejected have none.
SoftphoneEvent softphoneEvent(gearbase::HeadsetEventType hsEvent);

// The event's name for log lines ("endCall", "holdCall", ...); "unknown(<value>)"
// for a value that is no event.
std::string asString(SoftphoneEvent event);

}  // namespace sharedmodel
