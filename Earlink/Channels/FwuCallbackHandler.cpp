/*
 * Receives the firmware engine's events as plain C functions and passes them to the shared
 * HsFirmwareUpdate object, after turning raw status and progress numbers into typed values.
 */
#include "Earlink/Channels/FwuCallbackHandler.h"

#include "Earlink/Channels/HsFirmwareUpdate.h"

namespace earlink {

extern "C" void fwuNotifyCallbackC(bool ready) { HsFirmwareUpdate::shared()->fwuNotifyCallback(ready); }

// Raw values without a case are dropped with a warning, as the base's own status
// mails are.
extern "C" void fwuStatusCallbackC(std::uint16_t deviceNr, std::uint8_t status) {
    // An unknown number converts to an empty result, so the controller is given recognised values
    // only.
    if (auto value = fwuDeviceStatusType(status)) {
        HsFirmwareUpdate::shared()->fwuStatusCallback(deviceNr, *value);
    } else {
        HsFirmwareUpdate::logger().warning("Invalid status {} from the firmware engine for device {}!", status,
                                           deviceNr);
    }
}

extern "C" void fwuProgressCallbackC(std::uint16_t deviceNr, std::uint8_t progress, std::uint8_t percentage) {
    if (auto value = fwuDeviceProgressType(progress)) {
        // Only the progress code is checked; the percentage is handed on as it came.
        HsFirmwareUpdate::shared()->fwuProgressCallback(deviceNr, *value, percentage);
    } else {
        HsFirmwareUpdate::logger().warning("Invalid progress {} from the firmware engine for device {}!", progress,
                                           deviceNr);
    }
}

}  // namespace earlink
