// A devices' data source for tests of the audio state controller: friendly names
// resolve to device keys from a table, and the music commands (and name lookups)
// are recorded. Every other request fails with "not supported". Replies come at
// once, on the calling thread. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Gearbase/GearbaseProtocols.h"

namespace soundkeepertest {

// Stands in for the real device source where only name lookups and music commands matter. A test
// first fills the name table, lets the code under test look names up and send commands, and then
// reads both logs back. The logs only grow, so a test that reuses one object has to compare from
// the size it noted earlier. One mutex guards the table, the logs and the delegate, and the
// getters return copies, so reading does not block later calls.
class RecordingDevices final : public gearbase::Gearbase {
public:
    // `name` resolves to a device with serial number `key`.
    void addDevice(const std::string& name, const std::string& key);
    // "musicOn <key>", "musicPaused <key>", "musicOff <key>", in order.
    std::vector<std::string> commands() const;
    // Every name looked up, in order.
    std::vector<std::string> lookups() const;

    // Returns an owning pointer, so the delegate stays alive while the caller uses it even if its
    // owner lets go.
    std::shared_ptr<gearbase::GearbaseDelegate> delegate() const override;
    // The caller keeps ownership; setting a delegate here does not keep it alive.
    void setDelegate(std::weak_ptr<gearbase::GearbaseDelegate> delegate) override;
    // Has no completion to answer, so it is ignored rather than failed, and it leaves nothing in
    // the logs.
    void initialize(std::string, std::int64_t, std::int64_t) override {}
    // Fails through its completion, as do the other requests that are neither lookups nor music
    // commands. To support one in a test, give it a result in the source file and log it there if
    // the test has to see it.
    void informHsPelmoraStarted(std::shared_ptr<gearbase::DeviceID>, ErrorCompletion c) override;
    void devices(DevicesCompletion c) override;
    void devicesLite(DevicesLiteCompletion c) override;
    void device(std::shared_ptr<gearbase::DeviceID>, DeviceCompletion c) override;
    void settings(std::shared_ptr<gearbase::DeviceID>, SettingsCompletion c) override;
    void settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<gearbase::DeviceID>,
                                                      SettingsAndListsCompletion c) override;
    void updateSettings(std::shared_ptr<gearbase::DeviceID>, std::shared_ptr<gearbase::DeviceSettings>,
                        SettingsCompletion c) override;
    void clearRegistrations(std::shared_ptr<gearbase::DeviceID>, ErrorCompletion c) override;
    void factoryReset(std::shared_ptr<gearbase::DeviceID>, ErrorCompletion c) override;
    void restart(std::shared_ptr<gearbase::DeviceID>, ErrorCompletion c) override;
    void verifyFirmwareAtURL(gearbase::FileURL, gearbase::FileURL, ErrorCompletion c) override;
    void verifyFirmwareAtBookmark(gearbase::Bytes, gearbase::Bytes, ErrorCompletion c) override;
    void startFirmwareUpdateWithURL(std::shared_ptr<gearbase::DeviceID>, gearbase::FileURL, ErrorCompletion c) override;
    void startFirmwareUpdateWithBookmark(std::shared_ptr<gearbase::DeviceID>, gearbase::Bytes,
                                         ErrorCompletion c) override;
    void firmwareUpdateState(std::shared_ptr<gearbase::DeviceID>, FirmwareUpdateStateCompletion c) override;
    void stopFirmwareUpdate(std::shared_ptr<gearbase::DeviceID>, ErrorCompletion c) override;
    void completeFirmwareUpdate(std::shared_ptr<gearbase::DeviceID>, ErrorCompletion c) override;
    void firmwareInfo(std::string, FirmwareInfoCompletion c) override;
    void phoneNames(TextsCompletion c) override;
    // Ends without an error even for a name missing from the table; callers must check the id for
    // null.
    void getDeviceIdFromFriendlyName(std::string friendlyName, DeviceIDCompletion c) override;
    void voicePromptLanguages(std::shared_ptr<gearbase::DeviceID>, IntegersCompletion c) override;
    void ringOn(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void ringOff(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void hookOn(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void hookOff(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void muteOn(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void muteOff(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void hold(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void unhold(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    // The three music commands succeed whatever the id, including null and keys that were never
    // added, so a wrong target shows only in the log.
    void musicOn(std::shared_ptr<gearbase::DeviceID> id, ErrorCompletion c) override;
    void musicPaused(std::shared_ptr<gearbase::DeviceID> id, ErrorCompletion c) override;
    void musicOff(std::shared_ptr<gearbase::DeviceID> id, ErrorCompletion c) override;
    void updateDevice(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, std::shared_ptr<gearbase::DeviceCall>,
                      DeviceCallCompletion c) override;
    void resetDeviceToDefautlState(std::shared_ptr<gearbase::DeviceID>, std::shared_ptr<gearbase::DeviceCall>,
                                   DeviceCallCompletion c) override;
    void endCallAndAccept(std::shared_ptr<gearbase::DeviceID>, std::uint64_t, ErrorCompletion c) override;
    void registrations(std::shared_ptr<gearbase::DeviceID>, RegistrationsCompletion c) override;

private:
    // Takes the mutex itself, so it must be called without holding it.
    void record(const char* command, const std::shared_ptr<gearbase::DeviceID>& id);

    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    // Only stored and returned; no method of this class calls the delegate.
    std::weak_ptr<gearbase::GearbaseDelegate> delegate_;
    // Friendly name to serial number. Two names may share one serial number, but a name has only
    // one.
    std::map<std::string, std::string> names_;
    // Kept apart from the lookups, so the order between a lookup and a command can not be read
    // back. A command is logged after the lookup that gave its id, so a test that has seen the
    // lookup must still wait for the command.
    std::vector<std::string> commands_;
    // Repeated lookups of one name are each kept, so the length counts requests and not distinct
    // names.
    std::vector<std::string> lookups_;
};

}  // namespace soundkeepertest
