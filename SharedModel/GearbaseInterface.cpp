#include "SharedModel/GearbaseInterface.h"

#include "Gearbase/GearbaseProtocols.h"

namespace sharedmodel {

using gearbase::Device;
using gearbase::DeviceCall;
using gearbase::DeviceID;
using gearbase::DeviceLite;
using gearbase::DeviceSettings;
using gearbase::FirmwareInfo;
using gearbase::FirmwareUpdateState;
using gearbase::Registration;
using platform::xpc::Interface;
using platform::xpc::Method;
using platform::xpc::Slot;

namespace {

std::shared_ptr<const Interface> makeGearbase() {
    const Slot id = Slot::object<DeviceID>();
    const Slot callId = Slot::int64();
    const Slot error = Slot::error();
    const Slot settings = Slot::object<DeviceSettings>();
    const Slot call = Slot::object<DeviceCall>();
    // Requests that take a DeviceID and answer with an error alone.
    auto idOnly = [&](const char* selector) { return Method::withReply(selector, {id}, {error}); };
    auto callCommand = [&](const char* selector) { return Method::withReply(selector, {id, callId}, {error}); };
    return Interface::make(
        "Gearbase",
        {
            Method::oneWay("initializeWithVersion:mmiProvider:sysProvider:",
                           {Slot::string(), Slot::int64(), Slot::int64()}),
            idOnly("informHsPelmoraStartedFor:completion:"),
            Method::withReply("devicesWithCompletion:", {}, {Slot::objects<Device>(), error}),
            Method::withReply("devicesLiteWithCompletion:", {}, {Slot::objects<DeviceLite>(), error}),
            Method::withReply("deviceFor:completion:", {id}, {Slot::object<Device>(), error}),
            Method::withReply("settingsFor:completion:", {id}, {settings, error}),
            Method::withReply("settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:", {id},
                              {settings, Slot::int64s(), Slot::strings(), error}),
            Method::withReply("updateSettingsFor:with:completion:", {id, settings}, {settings, error}),
            idOnly("clearRegistrationsFor:completion:"),
            idOnly("factoryResetFor:completion:"),
            idOnly("restartFor:completion:"),
            Method::withReply("verifyFirmwareAtURL:with:completion:", {Slot::string(), Slot::string()}, {error}),
            Method::withReply("verifyFirmwareAtBookmark:with:completion:", {Slot::bytes(), Slot::bytes()}, {error}),
            Method::withReply("startFirmwareUpdateFor:withURL:completion:", {id, Slot::string()}, {error}),
            Method::withReply("startFirmwareUpdateFor:withBookmark:completion:", {id, Slot::bytes()}, {error}),
            Method::withReply("firmwareUpdateStateFor:completion:", {id},
                              {Slot::object<FirmwareUpdateState>(), error}),
            idOnly("stopFirmwareUpdateFor:completion:"),
            idOnly("completeFirmwareUpdateFor:completion:"),
            Method::withReply("firmwareInfoFor:completion:", {Slot::string()}, {Slot::object<FirmwareInfo>(), error}),
            Method::withReply("phoneNamesWithCompletion:", {}, {Slot::strings(), error}),
            Method::withReply("getDeviceIdFromFriendlyNameFrom:completion:", {Slot::string()}, {id, error}),
            Method::withReply("voicePromptLanguagesFor:completion:", {id}, {Slot::int64s(), error}),
            callCommand("ringOnFor:with:completion:"),
            callCommand("ringOffFor:with:completion:"),
            callCommand("hookOnFor:with:completion:"),
            callCommand("hookOffFor:with:completion:"),
            callCommand("muteOnFor:with:completion:"),
            callCommand("muteOffFor:with:completion:"),
            callCommand("holdFor:with:completion:"),
            callCommand("unholdFor:with:completion:"),
            idOnly("musicOnFor:completion:"),
            idOnly("musicPausedFor:completion:"),
            idOnly("musicOffFor:completion:"),
            Method::withReply("updateDeviceFor:callIdentifier:call:completion:", {id, callId, call}, {call, error}),
            Method::withReply("resetDeviceToDefautlStateFor:call:completion:", {id, call}, {call, error}),
            callCommand("endCallAndAcceptFor:with:completion:"),
            Method::withReply("registrationsFor:completion:", {id}, {Slot::objects<Registration>(), error}),
        });
}

std::shared_ptr<const Interface> makeGearbaseDelegate() {
    return Interface::make(
        "GearbaseDelegate",
        {
            Method::oneWay("configMessageDidReceive:", {Slot::object<gearbase::DeviceConfigMessage>()}),
            Method::oneWay("callControlMessageDidReceive:", {Slot::object<gearbase::DeviceCallControlMessage>()}),
            Method::oneWay("updateStatusMessageDidReceive:", {Slot::object<gearbase::DeviceUpdateStatusMessage>()}),
            Method::oneWay("deviceStatusDidChange:", {Slot::object<gearbase::USBDeviceStatusEvent>()}),
            Method::oneWay("deviceDidInsert:", {Slot::object<gearbase::USBDeviceEvent>()}),
            Method::oneWay("deviceDidRemove:", {Slot::object<gearbase::USBDeviceEvent>()}),
        });
}

}  // namespace

std::shared_ptr<const Interface> interfaceForGearbase() {
    static const auto interface = makeGearbase();
    return interface;
}

std::shared_ptr<const Interface> interfaceForGearbaseDelegate() {
    static const auto interface = makeGearbaseDelegate();
    return interface;
}

}  // namespace sharedmodel
