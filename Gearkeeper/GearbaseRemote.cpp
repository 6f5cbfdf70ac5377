#include "Gearkeeper/GearbaseRemote.h"

namespace gearkeeper {

using gearbase::DeviceID;
using gearbase::OptionalError;
using platform::xpc::Argument;
using platform::xpc::Nil;
using platform::xpc::ObjectPtr;
using platform::xpc::Values;

namespace {

template <class T>
Argument object(const std::shared_ptr<T>& value) {
    if (!value) return Nil{};
    return ObjectPtr(value);
}

Argument callId(std::uint64_t identifier) { return static_cast<std::int64_t>(identifier); }

OptionalError errorAt(const Values& v, std::size_t i) {
    auto error = v.error(i);
    if (!error) return std::nullopt;
    return *error;
}

// An absent list of records arrives as an empty one.
template <class T>
std::vector<std::shared_ptr<T>> records(const Values& v, std::size_t i) {
    auto list = v.objects<T>(i);
    return list ? std::move(*list) : std::vector<std::shared_ptr<T>>{};
}

platform::xpc::ReplyBlock errorReply(gearbase::Gearbase::ErrorCompletion c) {
    return [c = std::move(c)](Values v) { c(errorAt(v, 0)); };
}

template <class T, class C>
platform::xpc::ReplyBlock objectReply(C c) {
    return [c = std::move(c)](Values v) { c(v.object<T>(0), errorAt(v, 1)); };
}

template <class T, class C>
platform::xpc::ReplyBlock listReply(C c) {
    return [c = std::move(c)](Values v) { c(records<T>(v, 0), errorAt(v, 1)); };
}

}  // namespace

GearbaseRemote::GearbaseRemote(std::shared_ptr<platform::xpc::RemoteProxy> proxy) : proxy_(std::move(proxy)) {}

void GearbaseRemote::initialize(std::string version, std::int64_t mmi, std::int64_t sys) {
    proxy_->invoke("initializeWithVersion:mmiProvider:sysProvider:", {std::move(version), mmi, sys});
}
void GearbaseRemote::informHsPelmoraStarted(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("informHsPelmoraStartedFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::devices(DevicesCompletion c) {
    proxy_->invoke("devicesWithCompletion:", {}, listReply<gearbase::Device>(std::move(c)));
}
void GearbaseRemote::devicesLite(DevicesLiteCompletion c) {
    proxy_->invoke("devicesLiteWithCompletion:", {}, listReply<gearbase::DeviceLite>(std::move(c)));
}
void GearbaseRemote::device(std::shared_ptr<DeviceID> d, DeviceCompletion c) {
    proxy_->invoke("deviceFor:completion:", {object(d)}, objectReply<gearbase::Device>(std::move(c)));
}
void GearbaseRemote::settings(std::shared_ptr<DeviceID> d, SettingsCompletion c) {
    proxy_->invoke("settingsFor:completion:", {object(d)}, objectReply<gearbase::DeviceSettings>(std::move(c)));
}
void GearbaseRemote::settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<DeviceID> d,
                                                                  SettingsAndListsCompletion c) {
    proxy_->invoke("settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:", {object(d)},
                   [c = std::move(c)](Values v) {
                       c(v.object<gearbase::DeviceSettings>(0), v.int64s(1), v.strings(2), errorAt(v, 3));
                   });
}
void GearbaseRemote::updateSettings(std::shared_ptr<DeviceID> d, std::shared_ptr<gearbase::DeviceSettings> s,
                                    SettingsCompletion c) {
    proxy_->invoke("updateSettingsFor:with:completion:", {object(d), object(s)},
                   objectReply<gearbase::DeviceSettings>(std::move(c)));
}
void GearbaseRemote::clearRegistrations(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("clearRegistrationsFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::factoryReset(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("factoryResetFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::restart(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("restartFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::verifyFirmwareAtURL(gearbase::FileURL f, gearbase::FileURL s, ErrorCompletion c) {
    proxy_->invoke("verifyFirmwareAtURL:with:completion:", {std::move(f), std::move(s)}, errorReply(std::move(c)));
}
void GearbaseRemote::verifyFirmwareAtBookmark(gearbase::Bytes f, gearbase::Bytes s, ErrorCompletion c) {
    proxy_->invoke("verifyFirmwareAtBookmark:with:completion:", {std::move(f), std::move(s)},
                   errorReply(std::move(c)));
}
void GearbaseRemote::startFirmwareUpdateWithURL(std::shared_ptr<DeviceID> d, gearbase::FileURL f, ErrorCompletion c) {
    proxy_->invoke("startFirmwareUpdateFor:withURL:completion:", {object(d), std::move(f)}, errorReply(std::move(c)));
}
void GearbaseRemote::startFirmwareUpdateWithBookmark(std::shared_ptr<DeviceID> d, gearbase::Bytes f,
                                                     ErrorCompletion c) {
    proxy_->invoke("startFirmwareUpdateFor:withBookmark:completion:", {object(d), std::move(f)},
                   errorReply(std::move(c)));
}
void GearbaseRemote::firmwareUpdateState(std::shared_ptr<DeviceID> d, FirmwareUpdateStateCompletion c) {
    proxy_->invoke("firmwareUpdateStateFor:completion:", {object(d)},
                   objectReply<gearbase::FirmwareUpdateState>(std::move(c)));
}
void GearbaseRemote::stopFirmwareUpdate(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("stopFirmwareUpdateFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::completeFirmwareUpdate(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("completeFirmwareUpdateFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::firmwareInfo(std::string path, FirmwareInfoCompletion c) {
    proxy_->invoke("firmwareInfoFor:completion:", {std::move(path)}, objectReply<gearbase::FirmwareInfo>(std::move(c)));
}
void GearbaseRemote::phoneNames(TextsCompletion c) {
    proxy_->invoke("phoneNamesWithCompletion:", {}, [c = std::move(c)](Values v) { c(v.strings(0), errorAt(v, 1)); });
}
void GearbaseRemote::getDeviceIdFromFriendlyName(std::string name, DeviceIDCompletion c) {
    proxy_->invoke("getDeviceIdFromFriendlyNameFrom:completion:", {std::move(name)},
                   objectReply<DeviceID>(std::move(c)));
}
void GearbaseRemote::voicePromptLanguages(std::shared_ptr<DeviceID> d, IntegersCompletion c) {
    proxy_->invoke("voicePromptLanguagesFor:completion:", {object(d)},
                   [c = std::move(c)](Values v) { c(v.int64s(0), errorAt(v, 1)); });
}

#define KORVEL_REMOTE_COMMAND(method, selector)                                                        \
    void GearbaseRemote::method(std::shared_ptr<DeviceID> d, std::uint64_t i, ErrorCompletion c) {     \
        proxy_->invoke(selector, {object(d), callId(i)}, errorReply(std::move(c)));                   \
    }
KORVEL_REMOTE_COMMAND(ringOn, "ringOnFor:with:completion:")
KORVEL_REMOTE_COMMAND(ringOff, "ringOffFor:with:completion:")
KORVEL_REMOTE_COMMAND(hookOn, "hookOnFor:with:completion:")
KORVEL_REMOTE_COMMAND(hookOff, "hookOffFor:with:completion:")
KORVEL_REMOTE_COMMAND(muteOn, "muteOnFor:with:completion:")
KORVEL_REMOTE_COMMAND(muteOff, "muteOffFor:with:completion:")
KORVEL_REMOTE_COMMAND(hold, "holdFor:with:completion:")
KORVEL_REMOTE_COMMAND(unhold, "unholdFor:with:completion:")
KORVEL_REMOTE_COMMAND(endCallAndAccept, "endCallAndAcceptFor:with:completion:")
#undef KORVEL_REMOTE_COMMAND

void GearbaseRemote::musicOn(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("musicOnFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::musicPaused(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("musicPausedFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::musicOff(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    proxy_->invoke("musicOffFor:completion:", {object(d)}, errorReply(std::move(c)));
}
void GearbaseRemote::updateDevice(std::shared_ptr<DeviceID> d, std::uint64_t i,
                                  std::shared_ptr<gearbase::DeviceCall> call, DeviceCallCompletion c) {
    proxy_->invoke("updateDeviceFor:callIdentifier:call:completion:", {object(d), callId(i), object(call)},
                   objectReply<gearbase::DeviceCall>(std::move(c)));
}
void GearbaseRemote::resetDeviceToDefautlState(std::shared_ptr<DeviceID> d, std::shared_ptr<gearbase::DeviceCall> call,
                                               DeviceCallCompletion c) {
    proxy_->invoke("resetDeviceToDefautlStateFor:call:completion:", {object(d), object(call)},
                   objectReply<gearbase::DeviceCall>(std::move(c)));
}
void GearbaseRemote::registrations(std::shared_ptr<DeviceID> d, RegistrationsCompletion c) {
    proxy_->invoke("registrationsFor:completion:", {object(d)}, listReply<gearbase::Registration>(std::move(c)));
}

std::shared_ptr<platform::xpc::ExportedObject> exportedGearbaseDelegate(
    std::weak_ptr<gearbase::GearbaseDelegate> receiver) {
    auto table = std::make_shared<platform::xpc::MethodTable>();
    auto on = [&](const char* selector, auto deliver) {
        table->on(selector, [receiver, deliver](platform::xpc::Invocation& invocation) {
            if (auto r = receiver.lock()) deliver(*r, invocation.arguments);
        });
    };
    using D = gearbase::GearbaseDelegate;
    on("configMessageDidReceive:", [](D& r, const Values& v) {
        r.configMessageDidReceive(v.object<gearbase::DeviceConfigMessage>(0));
    });
    on("callControlMessageDidReceive:", [](D& r, const Values& v) {
        r.callControlMessageDidReceive(v.object<gearbase::DeviceCallControlMessage>(0));
    });
    on("updateStatusMessageDidReceive:", [](D& r, const Values& v) {
        r.updateStatusMessageDidReceive(v.object<gearbase::DeviceUpdateStatusMessage>(0));
    });
    on("deviceStatusDidChange:", [](D& r, const Values& v) {
        r.deviceStatusDidChange(v.object<gearbase::USBDeviceStatusEvent>(0));
    });
    on("deviceDidInsert:", [](D& r, const Values& v) { r.deviceDidInsert(v.object<gearbase::USBDeviceEvent>(0)); });
    on("deviceDidRemove:", [](D& r, const Values& v) { r.deviceDidRemove(v.object<gearbase::USBDeviceEvent>(0)); });
    return table;
}

}  // namespace gearkeeper
