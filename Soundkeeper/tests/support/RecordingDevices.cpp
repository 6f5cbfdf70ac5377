/*
 * Holds a name table and two logs behind one mutex, and answers the device interface from them. A
 * name lookup turns a friendly name into an id, which the caller then passes to a music command to
 * be logged. All other requests that take a completion call it with an error before returning, so
 * a caller is not left waiting. Completions run with the mutex released, which lets them call back
 * into this object.
 */
#include "RecordingDevices.h"

namespace soundkeepertest {

using namespace gearbase;

namespace {
// One shared error for all unsupported requests, so they fail alike whatever their completion
// type.
OptionalError unsupported() { return platform::archive::ErrorObject("RecordingDevices.notSupported", 1); }
}  // namespace

void RecordingDevices::addDevice(const std::string& name, const std::string& key) {
    std::lock_guard lock(mutex_);
    // Assignment through the index means that adding a name twice keeps the later key.
    names_[name] = key;
}

std::vector<std::string> RecordingDevices::commands() const {
    // The copy is made under the lock, so a test can poll it while commands arrive on another
    // thread.
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> RecordingDevices::lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

void RecordingDevices::record(const char* command, const std::shared_ptr<DeviceID>& id) {
    std::lock_guard lock(mutex_);
    // A null id is logged as a dash, giving "musicOff -"; a device with key AAAAAAAAAA gives
    // "musicOff AAAAAAAAAA".
    commands_.push_back(std::string(command) + " " + (id ? id->key() : "-"));
}

std::shared_ptr<GearbaseDelegate> RecordingDevices::delegate() const {
    std::lock_guard lock(mutex_);
    // Gives null when no delegate was set or when it has since been destroyed.
    return delegate_.lock();
}
void RecordingDevices::setDelegate(std::weak_ptr<GearbaseDelegate> d) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(d);
}

void RecordingDevices::getDeviceIdFromFriendlyName(std::string friendlyName, DeviceIDCompletion c) {
    // Declared outside the locked block so that the result outlives the lock. The completion may
    // send a music command at once, and that takes the same non-recursive mutex; calling it under
    // the lock would deadlock.
    std::shared_ptr<DeviceID> id;
    {
        std::lock_guard lock(mutex_);
        // Logged before the table is searched, so names that resolve to nothing appear as well.
        lookups_.push_back(friendlyName);
        if (auto it = names_.find(friendlyName); it != names_.end()) id = DeviceID::fromSerialNumber(it->second);
    }
    // An unknown name is not an error: the completion gets a null id and no error, as for
    // "Speakers" when only headsets were added.
    c(id, std::nullopt);
}

void RecordingDevices::musicOn(std::shared_ptr<DeviceID> id, ErrorCompletion c) {
    // Logged before the completion runs, so code in the completion already sees the command. The
    // other two music commands keep the same order.
    record("musicOn", id);
    c(std::nullopt);
}
void RecordingDevices::musicPaused(std::shared_ptr<DeviceID> id, ErrorCompletion c) {
    record("musicPaused", id);
    c(std::nullopt);
}
void RecordingDevices::musicOff(std::shared_ptr<DeviceID> id, ErrorCompletion c) {
    record("musicOff", id);
    c(std::nullopt);
}

void RecordingDevices::informHsPelmoraStarted(std::shared_ptr<DeviceID>, ErrorCompletion c) { c(unsupported()); }
// List requests hand over an empty list beside the error, so only the error tells a failure from
// having no devices.
void RecordingDevices::devices(DevicesCompletion c) { c({}, unsupported()); }
void RecordingDevices::devicesLite(DevicesLiteCompletion c) { c({}, unsupported()); }
void RecordingDevices::device(std::shared_ptr<DeviceID>, DeviceCompletion c) { c(nullptr, unsupported()); }
void RecordingDevices::settings(std::shared_ptr<DeviceID>, SettingsCompletion c) { c(nullptr, unsupported()); }
void RecordingDevices::settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<DeviceID>,
                                                                    SettingsAndListsCompletion c) {
    // The settings pointer is null and both lists are absent rather than empty.
    c(nullptr, std::nullopt, std::nullopt, unsupported());
}
void RecordingDevices::updateSettings(std::shared_ptr<DeviceID>, std::shared_ptr<DeviceSettings>,
                                      SettingsCompletion c) {
    // The new settings are dropped; nothing is stored that a later read could return.
    c(nullptr, unsupported());
}
void RecordingDevices::clearRegistrations(std::shared_ptr<DeviceID>, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::factoryReset(std::shared_ptr<DeviceID>, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::restart(std::shared_ptr<DeviceID>, ErrorCompletion c) { c(unsupported()); }
// Neither location is opened or read, so the arguments may name files that do not exist.
void RecordingDevices::verifyFirmwareAtURL(FileURL, FileURL, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::verifyFirmwareAtBookmark(Bytes, Bytes, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::startFirmwareUpdateWithURL(std::shared_ptr<DeviceID>, FileURL, ErrorCompletion c) {
    c(unsupported());
}
void RecordingDevices::startFirmwareUpdateWithBookmark(std::shared_ptr<DeviceID>, Bytes, ErrorCompletion c) {
    c(unsupported());
}
void RecordingDevices::firmwareUpdateState(std::shared_ptr<DeviceID>, FirmwareUpdateStateCompletion c) {
    // No update state is kept, so this fails the same way whether or not a start was tried before.
    c(nullptr, unsupported());
}
void RecordingDevices::stopFirmwareUpdate(std::shared_ptr<DeviceID>, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::completeFirmwareUpdate(std::shared_ptr<DeviceID>, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::firmwareInfo(std::string, FirmwareInfoCompletion c) { c(nullptr, unsupported()); }
void RecordingDevices::phoneNames(TextsCompletion c) { c(std::nullopt, unsupported()); }
void RecordingDevices::voicePromptLanguages(std::shared_ptr<DeviceID>, IntegersCompletion c) {
    c(std::nullopt, unsupported());
}
// Call control requests from here on leave no trace in the command log; a test can not see from it
// that they were made.
void RecordingDevices::ringOn(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::ringOff(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::hookOn(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::hookOff(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::muteOn(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::muteOff(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::hold(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::unhold(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) { c(unsupported()); }
void RecordingDevices::updateDevice(std::shared_ptr<DeviceID>, std::uint64_t, std::shared_ptr<DeviceCall>,
                                    DeviceCallCompletion c) {
    // The call passed in is not handed back; the completion gets null in its place.
    c(nullptr, unsupported());
}
void RecordingDevices::resetDeviceToDefautlState(std::shared_ptr<DeviceID>, std::shared_ptr<DeviceCall>,
                                                 DeviceCallCompletion c) {
    c(nullptr, unsupported());
}
void RecordingDevices::endCallAndAccept(std::shared_ptr<DeviceID>, std::uint64_t, ErrorCompletion c) {
    c(unsupported());
}
void RecordingDevices::registrations(std::shared_ptr<DeviceID>, RegistrationsCompletion c) { c({}, unsupported()); }

}  // namespace soundkeepertest
