#include "support/RecordingGearbase.h"

#include <chrono>

namespace gearkeepertest {

using gearbase::DeviceID;

namespace {
std::string keyOf(const std::shared_ptr<DeviceID>& d) { return d ? d->key() : std::string(); }
}  // namespace

void RecordingGearbase::setResponder(std::function<void(Call&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void RecordingGearbase::record(Call call) {
    std::function<void(Call&)> responder;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        responder = responder_;
    }
    changed_.notify_all();
    if (responder) responder(call);
}

std::vector<std::string> RecordingGearbase::selectors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.selector);
    return out;
}

std::size_t RecordingGearbase::count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

bool RecordingGearbase::waitForCalls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
}

RecordingGearbase::Call RecordingGearbase::call(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return calls_.at(i);
}

void RecordingGearbase::clear() {
    std::vector<Call> dropped;
    std::function<void(Call&)> responder;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(calls_);
        responder.swap(responder_);
    }
}

void RecordingGearbase::initialize(std::string version, std::int64_t mmi, std::int64_t sys) {
    record({"initializeWithVersion:mmiProvider:sysProvider:", "", {version, std::to_string(mmi), std::to_string(sys)}});
}


void RecordingGearbase::informHsPelmoraStarted(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"informHsPelmoraStartedFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::devices(DevicesCompletion c) { record({"devicesWithCompletion:", "", {}, {}, {}, {}, c}); }
void RecordingGearbase::devicesLite(DevicesLiteCompletion c) {
    record({"devicesLiteWithCompletion:", "", {}, {}, {}, {}, c});
}
void RecordingGearbase::device(std::shared_ptr<DeviceID> d, DeviceCompletion c) {
    record({"deviceFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::settings(std::shared_ptr<DeviceID> d, SettingsCompletion c) {
    record({"settingsFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<DeviceID> d,
                                                                     SettingsAndListsCompletion c) {
    record({"settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::updateSettings(std::shared_ptr<DeviceID> d, std::shared_ptr<gearbase::DeviceSettings> s,
                                       SettingsCompletion c) {
    record({"updateSettingsFor:with:completion:", keyOf(d), {}, {}, s, {}, c});
}
void RecordingGearbase::clearRegistrations(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"clearRegistrationsFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::factoryReset(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"factoryResetFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::restart(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"restartFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::verifyFirmwareAtURL(gearbase::FileURL f, gearbase::FileURL s, ErrorCompletion c) {
    record({"verifyFirmwareAtURL:with:completion:", "", {f, s}, {}, {}, {}, c});
}
void RecordingGearbase::verifyFirmwareAtBookmark(gearbase::Bytes f, gearbase::Bytes s, ErrorCompletion c) {
    record({"verifyFirmwareAtBookmark:with:completion:", "", {std::to_string(f.size()), std::to_string(s.size())},
            {}, {}, {}, c});
}
void RecordingGearbase::startFirmwareUpdateWithURL(std::shared_ptr<DeviceID> d, gearbase::FileURL f,
                                                   ErrorCompletion c) {
    record({"startFirmwareUpdateFor:withURL:completion:", keyOf(d), {f}, {}, {}, {}, c});
}
void RecordingGearbase::startFirmwareUpdateWithBookmark(std::shared_ptr<DeviceID> d, gearbase::Bytes f,
                                                        ErrorCompletion c) {
    record({"startFirmwareUpdateFor:withBookmark:completion:", keyOf(d), {std::to_string(f.size())}, {}, {}, {}, c});
}
void RecordingGearbase::firmwareUpdateState(std::shared_ptr<DeviceID> d, FirmwareUpdateStateCompletion c) {
    record({"firmwareUpdateStateFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::stopFirmwareUpdate(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"stopFirmwareUpdateFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::completeFirmwareUpdate(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"completeFirmwareUpdateFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::firmwareInfo(std::string path, FirmwareInfoCompletion c) {
    record({"firmwareInfoFor:completion:", "", {path}, {}, {}, {}, c});
}
void RecordingGearbase::phoneNames(TextsCompletion c) { record({"phoneNamesWithCompletion:", "", {}, {}, {}, {}, c}); }
void RecordingGearbase::getDeviceIdFromFriendlyName(std::string name, DeviceIDCompletion c) {
    record({"getDeviceIdFromFriendlyNameFrom:completion:", "", {name}, {}, {}, {}, c});
}
void RecordingGearbase::voicePromptLanguages(std::shared_ptr<DeviceID> d, IntegersCompletion c) {
    record({"voicePromptLanguagesFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}

#define KORVEL_RECORD_COMMAND(method, selector)                                                      \
    void RecordingGearbase::method(std::shared_ptr<DeviceID> d, std::uint64_t i, ErrorCompletion c) { \
        record({selector, keyOf(d), {}, i, {}, {}, c});                                             \
    }
KORVEL_RECORD_COMMAND(ringOn, "ringOnFor:with:completion:")
KORVEL_RECORD_COMMAND(ringOff, "ringOffFor:with:completion:")
KORVEL_RECORD_COMMAND(hookOn, "hookOnFor:with:completion:")
KORVEL_RECORD_COMMAND(hookOff, "hookOffFor:with:completion:")
KORVEL_RECORD_COMMAND(muteOn, "muteOnFor:with:completion:")
KORVEL_RECORD_COMMAND(muteOff, "muteOffFor:with:completion:")
KORVEL_RECORD_COMMAND(hold, "holdFor:with:completion:")
KORVEL_RECORD_COMMAND(unhold, "unholdFor:with:completion:")
KORVEL_RECORD_COMMAND(endCallAndAccept, "endCallAndAcceptFor:with:completion:")
#undef KORVEL_RECORD_COMMAND

void RecordingGearbase::musicOn(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"musicOnFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::musicPaused(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"musicPausedFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::musicOff(std::shared_ptr<DeviceID> d, ErrorCompletion c) {
    record({"musicOffFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}
void RecordingGearbase::updateDevice(std::shared_ptr<DeviceID> d, std::uint64_t i,
                                     std::shared_ptr<gearbase::DeviceCall> call, DeviceCallCompletion c) {
    record({"updateDeviceFor:callIdentifier:call:completion:", keyOf(d), {}, i, {}, call, c});
}
void RecordingGearbase::resetDeviceToDefautlState(std::shared_ptr<DeviceID> d, std::shared_ptr<gearbase::DeviceCall> call,
                                                  DeviceCallCompletion c) {
    record({"resetDeviceToDefautlStateFor:call:completion:", keyOf(d), {}, {}, {}, call, c});
}
void RecordingGearbase::registrations(std::shared_ptr<DeviceID> d, RegistrationsCompletion c) {
    record({"registrationsFor:completion:", keyOf(d), {}, {}, {}, {}, c});
}

}  // namespace gearkeepertest
