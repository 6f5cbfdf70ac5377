// The fourteen requests that send one command to one base and answer success or an
// error: three maintenance commands on the configuration channel, eight call-state
// and three music-state commands on the call-control channel. One table row each.
#include "Earbase/Earbase.h"

#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"

namespace earbase {

// One request: its name in the entry and exit lines, whether it carries a call
// identifier, the first words of its entry line, the channel operation, and the
// failure line (device identifier and status text fill its placeholders).
struct CommandRequest {
    // Decides which pointer runCommand calls through: configuration uses the configuration
    // pointer, while callControl uses call or music, whichever withCallId selects.
    enum class Channel { configuration, callControl };
    const char* name;
    // Does two jobs in runCommand: it adds the call identifier to the entry line, and it picks the
    // call pointer (true) or the music pointer (false).
    bool withCallId;
    const char* entryDeviceLabel;  // "device ID", or hookOn's "devide ID"
    Channel channel;
    // A row sets one of these three pointers and leaves the other two null. The one that is set
    // must agree with channel and withCallId, because runCommand does not test for null and
    // calling through a null member pointer is undefined. The three builder functions below keep
    // them in step.
    UsbCfgApiStatusTypeVeneer (earlink::HsConfiguration::*configuration)();
    UsbCcApiStatusTypeVeneer (earlink::HsCallControl::*call)(std::uint64_t);
    UsbCcApiStatusTypeVeneer (earlink::HsCallControl::*music)();
    // The first placeholder takes the device key and the second the status text, so the wording of
    // a row has to keep that order.
    fmt::format_string<const std::string&, const std::string&> failure;
};

namespace {

using Channel = CommandRequest::Channel;
using earlink::HsCallControl;
using earlink::HsConfiguration;

// Builds a row without a call identifier for the configuration channel; the call and music
// pointers stay null.
CommandRequest maintenance(const char* name, UsbCfgApiStatusTypeVeneer (HsConfiguration::*op)(),
                           fmt::format_string<const std::string&, const std::string&> failure) {
    return {name, false, "device ID", Channel::configuration, op, nullptr, nullptr, failure};
}
// Setting withCallId to true is what makes runCommand use op with its identifier argument. The
// label comes last so that rows with the usual wording can leave it out.
CommandRequest callState(const char* name, UsbCcApiStatusTypeVeneer (HsCallControl::*op)(std::uint64_t),
                         fmt::format_string<const std::string&, const std::string&> failure,
                         const char* label = "device ID") {
    return {name, true, label, Channel::callControl, nullptr, op, nullptr, failure};
}
// Shares the call-control channel with callState; only the false withCallId sends runCommand to
// the music pointer instead of the null call pointer.
CommandRequest musicState(const char* name, UsbCcApiStatusTypeVeneer (HsCallControl::*op)(),
                          fmt::format_string<const std::string&, const std::string&> failure) {
    return {name, false, "device ID", Channel::callControl, nullptr, nullptr, op, failure};
}

const CommandRequest kClearRegistrations =
    maintenance("clearRegistrations", &HsConfiguration::clearRegistrations,
                "ERROR: clearRegistrations() of device with device ID {} failed with {}.");
const CommandRequest kFactoryReset = maintenance("factoryReset", &HsConfiguration::factoryReset,
                                                 "ERROR: factoryReset() of device with device ID {} failed with {}.");
// The channel operation is named restartDevice, while both trace lines say restart. The failure
// line says "serial key" but is filled with the same key as the other rows.
const CommandRequest kRestart = maintenance("restart", &HsConfiguration::restartDevice,
                                            "ERROR: restart() of device with serial key {} failed with {}.");
const CommandRequest kRingOn =
    callState("ringOn", &HsCallControl::ringOn, "ERROR: HsCallControl.ringOn() for device w/ ID {} failed with {}.");
const CommandRequest kRingOff =
    callState("ringOff", &HsCallControl::ringOff, "ERROR: HsCallControl.ringOff() for device w/ ID {} failed with {}.");
// The last argument replaces the default label, so for call 7 the entry line reads "Entering
// function: hookOn(), devide ID = <key>, callId = 7".
const CommandRequest kHookOn = callState(
    "hookOn", &HsCallControl::hookOn, "ERROR: HsCallControl.hookOn() for device w/ ID {} failed with {}.", "devide ID");
const CommandRequest kHookOff =
    callState("hookOff", &HsCallControl::hookOff, "ERROR: HsCallControl.hookOff() for device w/ ID {} failed with {}.");
const CommandRequest kMuteOn =
    callState("muteOn", &HsCallControl::muteOn, "ERROR: HsCallControl.muteOn() for device w/ ID {} failed with {}.");
const CommandRequest kMuteOff =
    callState("muteOff", &HsCallControl::muteOff, "ERROR: HsCallControl.muteOff() for device w/ ID {} failed with {}.");
const CommandRequest kHold =
    callState("hold", &HsCallControl::hold, "ERROR: HsCallControl.hold() for device w/ ID {} failed with {}.");
// The request and the operation differ in name: the entry and exit lines say unhold, the failure
// line says HsCallControl.retrieve().
const CommandRequest kUnhold = callState("unhold", &HsCallControl::retrieve,
                                         "ERROR: HsCallControl.retrieve() for device w/ ID {} failed with {}.");
const CommandRequest kMusicOn =
    musicState("musicOn", &HsCallControl::musicOn, "ERROR: musicOn() for device w/ ID {} failed with {}.");
const CommandRequest kMusicPaused =
    musicState("musicPaused", &HsCallControl::musicPaused, "ERROR: musicPaused() for device w/ ID {} failed with {}.");
const CommandRequest kMusicOff =
    musicState("musicOff", &HsCallControl::musicOff, "ERROR: musicOff() for device w/ ID {} failed with {}.");

}  // namespace

// Shared body of the fourteen requests. It formats the trace lines from the row and hands
// errorRequest a step that sends the command and reports a bad status. The completion is not
// called here but passed on to errorRequest.
void Earbase::runCommand(const CommandRequest& command, const DeviceIDPtr& deviceId, std::uint64_t callId,
                         const ErrorCompletion& completion) {
    // Taken once, so that the entry line and a failure line name the device in the same way.
    const auto key = keyOf(deviceId);
    auto entry = fmt::format("Entering function: {}(), {} = {}", command.name, command.entryDeviceLabel, key);
    // Music and maintenance requests pass 0 as callId; skipping it here keeps that filler out of
    // the log.
    if (command.withCallId) entry += fmt::format(", callId = {}", callId);
    // The step captures by reference the key, the row, callId and this function's other arguments,
    // so it may run only while this call is still on the stack. Storing it for later would leave
    // those references dangling.
    errorRequest({LineLevel::debug, std::move(entry), fmt::format("Leaving function: {}()", command.name)}, deviceId,
                 completion, [&](HsDeviceContext& context) {
                     if (command.channel == Channel::configuration) {
                         // The extra parentheses are needed because a function call binds tighter
                         // than the .* operator.
                         const auto status = ((*context.config).*command.configuration)();
                         if (status != USB_CFG_API_STATUS_SUCCESS) {
                             // Kept as a const std::string, like the key, so that the argument
                             // types match the format_string type declared in the row.
                             const std::string text = earlink::description(status);
                             failConfiguration(status, fmt::format(command.failure, key, text));
                         }
                         // Ends the step for configuration commands. Without it a maintenance row
                         // would go on to the call-control code, where its music pointer is null.
                         return;
                     }
                     auto& channel = *context.callControl;
                     // Both operations return the same status type, so one check serves them.
                     // callId reaches the channel only through the call pointer.
                     const auto status =
                         command.withCallId ? (channel.*command.call)(callId) : (channel.*command.music)();
                     // This status belongs to a different enumeration from the configuration one,
                     // hence the separate success constant and failCallControl.
                     if (status != USB_CC_API_STATUS_SUCCESS) {
                         const std::string text = earlink::description(status);
                         failCallControl(status, fmt::format(command.failure, key, text));
                     }
                 });
}

// The 0 stands in for a call identifier; this row has withCallId false, so it is neither logged
// nor sent. The other maintenance and music requests do the same.
void Earbase::clearRegistrations(DeviceIDPtr deviceId, ErrorCompletion completion) {
    runCommand(kClearRegistrations, deviceId, 0, completion);
}
void Earbase::factoryReset(DeviceIDPtr deviceId, ErrorCompletion completion) {
    runCommand(kFactoryReset, deviceId, 0, completion);
}
void Earbase::restart(DeviceIDPtr deviceId, ErrorCompletion completion) {
    runCommand(kRestart, deviceId, 0, completion);
}
// callId goes to the channel as given; no value is refused here, not even 0.
void Earbase::ringOn(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kRingOn, deviceId, callId, completion);
}
void Earbase::ringOff(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kRingOff, deviceId, callId, completion);
}
void Earbase::hookOn(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kHookOn, deviceId, callId, completion);
}
void Earbase::hookOff(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kHookOff, deviceId, callId, completion);
}
void Earbase::muteOn(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kMuteOn, deviceId, callId, completion);
}
void Earbase::muteOff(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kMuteOff, deviceId, callId, completion);
}
void Earbase::hold(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kHold, deviceId, callId, completion);
}
void Earbase::unhold(DeviceIDPtr deviceId, std::uint64_t callId, ErrorCompletion completion) {
    runCommand(kUnhold, deviceId, callId, completion);
}
void Earbase::musicOn(DeviceIDPtr deviceId, ErrorCompletion completion) {
    runCommand(kMusicOn, deviceId, 0, completion);
}
void Earbase::musicPaused(DeviceIDPtr deviceId, ErrorCompletion completion) {
    runCommand(kMusicPaused, deviceId, 0, completion);
}
void Earbase::musicOff(DeviceIDPtr deviceId, ErrorCompletion completion) {
    runCommand(kMusicOff, deviceId, 0, completion);
}

}  // namespace earbase
