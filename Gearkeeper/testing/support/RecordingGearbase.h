// A recording double of the `Gearbase` interface for the controller's tests: every
// request is recorded with its wire name, device key and text arguments, and its
// completion is kept until the test answers it (from any thread), or answered at
// once by a responder the test sets.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Gearbase/GearbaseProtocols.h"

namespace gearkeepertest {

class RecordingGearbase : public gearbase::Gearbase {
public:
    struct Call {
        std::string selector;
        std::string deviceKey;              // "" when the request names no device
        std::vector<std::string> texts;     // text, path and byte-count arguments, in order
        std::optional<std::uint64_t> callIdentifier;
        std::shared_ptr<gearbase::DeviceSettings> settings;
        std::shared_ptr<gearbase::DeviceCall> call;
        std::any completion;
    };

    // Called with each new call (outside the double's lock); may answer it.
    void setResponder(std::function<void(Call&)> responder);

    std::vector<std::string> selectors() const;
    std::size_t count() const;
    // Waits (up to 20 s) until at least `n` calls were made.
    bool waitForCalls(std::size_t n) const;
    Call call(std::size_t i) const;
    // Drops every recorded call with its completion (which may hold the controller).
    void clear();

    // Answers call i with its completion type C.
    template <class C, class... A>
    void answer(std::size_t i, A&&... values) {
        C completion = std::any_cast<C>(call(i).completion);
        completion(std::forward<A>(values)...);
    }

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
    void record(Call call);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::function<void(Call&)> responder_;
};

}  // namespace gearkeepertest
