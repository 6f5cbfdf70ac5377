// Requests whose implementation has not landed yet: each answers at once, on the
// caller's thread, with an error that says so.
#include "Earbase/Earbase.h"

namespace earbase {

// The completion runs before this call returns, so a caller must not hold a non-recursive lock
// that its completion also takes. The device identifier is left unnamed and is never looked at: a
// null or unknown one gets the same answer as a connected base.
void Earbase::settings(DeviceIDPtr, SettingsCompletion completion) {
    completion(nullptr, notSupportedYet("settings(for:completion:)"));
}
// The settings tree is dropped unread. The completion gets a null tree together with the error, so
// it must test the error before it uses the pointer.
void Earbase::updateSettings(DeviceIDPtr, std::shared_ptr<gearbase::DeviceSettings>, SettingsCompletion completion) {
    completion(nullptr, notSupportedYet("updateSettings(for:with:completion:)"));
}
// An absent list, not an empty one, goes with the error, which keeps "no answer" apart from "an
// answer without names".
void Earbase::phoneNames(TextsCompletion completion) {
    completion(std::nullopt, notSupportedYet("phoneNames(completion:)"));
}
void Earbase::voicePromptLanguages(DeviceIDPtr, IntegersCompletion completion) {
    completion(std::nullopt, notSupportedYet("voicePromptLanguages(for:completion:)"));
}
// An ErrorCompletion carries nothing but the error, so a filled error is the caller's one sign
// that the base was not touched.
void Earbase::clearRegistrations(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("clearRegistrations(for:completion:)"));
}
void Earbase::factoryReset(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("factoryReset(for:completion:)"));
}
void Earbase::restart(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("restart(for:completion:)"));
}
// The number is ignored like the identifier, so no value of it is rejected or remembered here.
void Earbase::ringOn(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("ringOn(for:with:completion:)"));
}
void Earbase::ringOff(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("ringOff(for:with:completion:)"));
}
void Earbase::hookOn(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("hookOn(for:with:completion:)"));
}
void Earbase::hookOff(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("hookOff(for:with:completion:)"));
}
void Earbase::muteOn(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("muteOn(for:with:completion:)"));
}
void Earbase::muteOff(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("muteOff(for:with:completion:)"));
}
void Earbase::hold(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("hold(for:with:completion:)"));
}
void Earbase::unhold(DeviceIDPtr, std::uint64_t, ErrorCompletion completion) {
    completion(notSupportedYet("unhold(for:with:completion:)"));
}
void Earbase::musicOn(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("musicOn(for:completion:)"));
}
void Earbase::musicPaused(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("musicPaused(for:completion:)"));
}
void Earbase::musicOff(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("musicOff(for:completion:)"));
}
// The text in the error spells the request with its argument labels, not with the C++ method name.
// Renaming the method therefore leaves the text as it is, and the URL and bookmark forms stay
// distinguishable by their labels.
void Earbase::verifyFirmwareAtURL(gearbase::FileURL, gearbase::FileURL, ErrorCompletion completion) {
    completion(notSupportedYet("verifyFirmware(at:with:completion:)"));
}
void Earbase::verifyFirmwareAtBookmark(gearbase::Bytes, gearbase::Bytes, ErrorCompletion completion) {
    completion(notSupportedYet("verifyFirmware(atBookmark:with:completion:)"));
}
void Earbase::startFirmwareUpdateWithURL(DeviceIDPtr, gearbase::FileURL, ErrorCompletion completion) {
    completion(notSupportedYet("startFirmwareUpdate(for:withURL:completion:)"));
}
void Earbase::startFirmwareUpdateWithBookmark(DeviceIDPtr, gearbase::Bytes, ErrorCompletion completion) {
    completion(notSupportedYet("startFirmwareUpdate(for:withBookmark:completion:)"));
}
// As with the settings, the null state is only a filler beside the error and does not mean that no
// update is running.
void Earbase::firmwareUpdateState(DeviceIDPtr, FirmwareUpdateStateCompletion completion) {
    completion(nullptr, notSupportedYet("firmwareUpdateState(for:completion:)"));
}
void Earbase::stopFirmwareUpdate(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("stopFirmwareUpdate(for:completion:)"));
}
void Earbase::completeFirmwareUpdate(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("completeFirmwareUpdate(for:completion:)"));
}
// The one request here that is keyed by a plain string instead of a device identifier; the string
// is not examined, so an empty one is answered alike.
void Earbase::firmwareInfo(std::string, FirmwareInfoCompletion completion) {
    completion(nullptr, notSupportedYet("firmwareInfo(for:completion:)"));
}

}  // namespace earbase
