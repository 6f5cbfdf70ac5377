/*
 * Turns raw connection integers and headset events into softphone events and gives events their
 * names for log lines. The name table doubles as the list of valid values: a raw integer in range
 * counts as an event just when the table has a name for it. An enumerator added to the enum
 * therefore needs a case there, and a range check that admits it, before it can be decoded.
 */
#include "SharedModel/SoftphoneEvent.h"

namespace sharedmodel {

namespace {

const char* nameOf(SoftphoneEvent event) {
    switch (event) {
        case SoftphoneEvent::redial: return "redial";
        case SoftphoneEvent::endCall: return "endCall";
        case SoftphoneEvent::acceptCall: return "acceptCall";
        case SoftphoneEvent::muteOn: return "muteOn";
        case SoftphoneEvent::muteOff: return "muteOff";
        case SoftphoneEvent::holdCall: return "holdCall";
        case SoftphoneEvent::unholdCall: return "unholdCall";
        case SoftphoneEvent::rejectCall: return "rejectCall";
        case SoftphoneEvent::ignoreCall: return "ignoreCall";
        case SoftphoneEvent::activeDeviceChanged: return "activeDeviceChanged";
        case SoftphoneEvent::activeAudioDevicesRequest: return "activeAudioDevicesRequest";
        case SoftphoneEvent::none: return "none";
    }
    // Reached for a value without an enumerator, such as 1 or 2, which a cast can produce.
    return nullptr;
}

}  // namespace

std::optional<SoftphoneEvent> softphoneEventFromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 13) return std::nullopt;
    auto event = static_cast<SoftphoneEvent>(raw);
    // 1 and 2 pass the range check above but have no name, so they are refused here.
    if (!nameOf(event)) return std::nullopt;
    return event;
}

SoftphoneEvent softphoneEvent(gearbase::HeadsetEventType hsEvent) {
    using H = gearbase::HeadsetEventType;
    switch (hsEvent) {
        case H::hookOn: return SoftphoneEvent::endCall;
        case H::hookOff:
        case H::holdAndAccept:
        case H::endAndAccept: return SoftphoneEvent::acceptCall;
        case H::reject: return SoftphoneEvent::rejectCall;
        case H::hold: return SoftphoneEvent::holdCall;
        case H::unhold:
        case H::callSwap: return SoftphoneEvent::unholdCall;
        case H::redial: return SoftphoneEvent::redial;
        case H::muteOn: return SoftphoneEvent::muteOn;
        case H::muteOff: return SoftphoneEvent::muteOff;
        case H::ignore: return SoftphoneEvent::ignoreCall;
        case H::commandAccepted:
        case H::commandRejected: return SoftphoneEvent::none;
    }
    // With no default in the switch, compilers can warn about a headset event left out; a value
    // outside the enum ends here.
    return SoftphoneEvent::none;
}

std::string asString(SoftphoneEvent event) {
    if (const char* name = nameOf(event)) return name;
    return "unknown(" + std::to_string(rawValue(event)) + ")";
}

}  // namespace sharedmodel
