// `Gearbase` over a local-IPC remote proxy: each request becomes its selector of
// `interfaceForGearbase()` with the arguments in slot order, and the reply values
// come back typed. Replies run on the connection's queue; when the connection
// fails, the proxy's error handler runs instead of the reply. Any thread.
#pragma once

#include <memory>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Connection.h"

namespace gearkeeper {

class GearbaseRemote final : public gearbase::Gearbase {
public:
    explicit GearbaseRemote(std::shared_ptr<platform::xpc::RemoteProxy> proxy);

    const std::shared_ptr<platform::xpc::RemoteProxy>& proxy() const { return proxy_; }

    // The delegate is a property of the local side and never crosses.
    std::shared_ptr<gearbase::GearbaseDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<gearbase::GearbaseDelegate>) override {}

    void initialize(std::string version, std::int64_t mmiProvider, std::int64_t sysProvider) override;
    void informHsPelmoraStarted(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void devices(DevicesCompletion c) override;
    void devicesLite(DevicesLiteCompletion c) override;
    void device(std::shared_ptr<gearbase::DeviceID> d, DeviceCompletion c) override;
    void settings(std::shared_ptr<gearbase::DeviceID> d, SettingsCompletion c) override;
    void settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<gearbase::DeviceID> d,
                                                      SettingsAndListsCompletion c) override;
    void updateSettings(std::shared_ptr<gearbase::DeviceID> d, std::shared_ptr<gearbase::DeviceSettings> s,
                        SettingsCompletion c) override;
    void clearRegistrations(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void factoryReset(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void restart(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void verifyFirmwareAtURL(gearbase::FileURL f, gearbase::FileURL s, ErrorCompletion c) override;
    void verifyFirmwareAtBookmark(gearbase::Bytes f, gearbase::Bytes s, ErrorCompletion c) override;
    void startFirmwareUpdateWithURL(std::shared_ptr<gearbase::DeviceID> d, gearbase::FileURL f,
                                    ErrorCompletion c) override;
    void startFirmwareUpdateWithBookmark(std::shared_ptr<gearbase::DeviceID> d, gearbase::Bytes f,
                                         ErrorCompletion c) override;
    void firmwareUpdateState(std::shared_ptr<gearbase::DeviceID> d, FirmwareUpdateStateCompletion c) override;
    void stopFirmwareUpdate(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void completeFirmwareUpdate(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void firmwareInfo(std::string path, FirmwareInfoCompletion c) override;
    void phoneNames(TextsCompletion c) override;
    void getDeviceIdFromFriendlyName(std::string name, DeviceIDCompletion c) override;
    void voicePromptLanguages(std::shared_ptr<gearbase::DeviceID> d, IntegersCompletion c) override;
    void ringOn(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void ringOff(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void hookOn(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void hookOff(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void muteOn(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void muteOff(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void hold(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void unhold(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void musicOn(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void musicPaused(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void musicOff(std::shared_ptr<gearbase::DeviceID> d, ErrorCompletion c) override;
    void updateDevice(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, std::shared_ptr<gearbase::DeviceCall> call,
                      DeviceCallCompletion c) override;
    void resetDeviceToDefautlState(std::shared_ptr<gearbase::DeviceID> d, std::shared_ptr<gearbase::DeviceCall> call,
                                   DeviceCallCompletion c) override;
    void endCallAndAccept(std::shared_ptr<gearbase::DeviceID> d, std::uint64_t i, ErrorCompletion c) override;
    void registrations(std::shared_ptr<gearbase::DeviceID> d, RegistrationsCompletion c) override;

private:
    std::shared_ptr<platform::xpc::RemoteProxy> proxy_;
};

// The exported object of a client connection: the six event selectors of
// `interfaceForGearbaseDelegate()`, passed to `receiver` while it lives.
std::shared_ptr<platform::xpc::ExportedObject> exportedGearbaseDelegate(
    std::weak_ptr<gearbase::GearbaseDelegate> receiver);

}  // namespace gearkeeper
