// Requests whose implementation has not landed yet: each answers at once, on the
// caller's thread, with an error that says so.
#include "Earbase/Earbase.h"

namespace earbase {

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
void Earbase::firmwareUpdateState(DeviceIDPtr, FirmwareUpdateStateCompletion completion) {
    completion(nullptr, notSupportedYet("firmwareUpdateState(for:completion:)"));
}
void Earbase::stopFirmwareUpdate(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("stopFirmwareUpdate(for:completion:)"));
}
void Earbase::completeFirmwareUpdate(DeviceIDPtr, ErrorCompletion completion) {
    completion(notSupportedYet("completeFirmwareUpdate(for:completion:)"));
}
void Earbase::firmwareInfo(std::string, FirmwareInfoCompletion completion) {
    completion(nullptr, notSupportedYet("firmwareInfo(for:completion:)"));
}

}  // namespace earbase
