// The firmware engine: one update at a time, to the one base it was constructed
// for. It reaches the base through a transport hook that the headset layer sets;
// the headset layer also hands every received mail with one of
// `FirmwareUpdate_MailPrimitives()` to `FirmwareUpdate_HandleMail`. Notify, status
// and progress events are raised from the engine's own thread, never from inside
// one of these calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "UsbProtocols/UsbLog.h"

using FwuNotifyCallback = void (*)(bool ready);
using FwuStatusCallback = void (*)(uint16_t deviceNumber, uint8_t status);
using FwuProgressCallback = void (*)(uint16_t deviceNumber, uint8_t phase, uint8_t percent);
// Writes one engine mail to the base with that serial number; true when it was sent.
using FwuTransport = std::function<bool(const std::string& serialNumber, const std::vector<uint8_t>& mail)>;

// Waits and limits of the transfer; the defaults are the protocol's.
struct FwuEngineTimings {
    std::chrono::milliseconds startTimeout{10000};
    std::chrono::milliseconds ackTimeout{2000};
    std::chrono::milliseconds endTimeout{60000};
    uint8_t startRetries = 3;
    uint8_t ackTimeouts = 4;
    uint8_t endRetries = 3;
    uint16_t chunkSize = 992;
    uint8_t window = 8;
};

class FirmwareUpdateVeneer {
public:
    FirmwareUpdateVeneer() = delete;

    // 0 success, 1 no serial number, 2 already constructed for another base.
    static uint32_t FirmwareUpdate_Constructor(const char* serialNumber);
    // Stops a running update; 0 also when nothing was constructed.
    static uint32_t FirmwareUpdate_Destructor();
    static bool FirmwareUpdate_RegisterForEvents(FwuNotifyCallback notify, FwuStatusCallback status,
                                                 FwuProgressCallback progress);
    // Adds a firmware file to the list; `writeSameBuild` lets the base rewrite the
    // build it runs, `restartAfterWrite` lets it restart to activate the new one.
    // A path already listed is not listed twice.
    static bool FirmwareUpdate_AddPath(const char* path, bool writeSameBuild, bool restartAfterWrite);
    static bool FirmwareUpdate_RemovePath(const char* path);
    static bool FirmwareUpdate_RemoveAllPaths();
    // Starts (or restarts) the transfer of the listed files.
    static bool FirmwareUpdate_StartUpdate();
    // Ends a running transfer (true also when none runs); it raises nothing more.
    static bool FirmwareUpdate_StopUpdate();
    // True once the base has confirmed the end of a written file and announced the
    // restart that takes it into use, until the next start or the destructor: a
    // base that drops off the bus then is restarting, not gone.
    static bool FirmwareUpdate_RestartExpected();
    static bool FirmwareUpdate_GetFileInfo(const char* path, uint32_t& deviceId, std::string& modelName,
                                           std::string& variant, std::vector<uint8_t>& buildTime);

    // Hooks of the headset layer.
    static void FirmwareUpdate_SetTransport(FwuTransport transport);
    static const std::vector<uint16_t>& FirmwareUpdate_MailPrimitives();
    // True when the mail was for the engine and taken.
    static bool FirmwareUpdate_HandleMail(const char* serialNumber, const uint8_t* mail, uint32_t length);
    static void FirmwareUpdate_SetLogCallback(UsbLogCallback log);
    static void FirmwareUpdate_SetTimings(const FwuEngineTimings& timings);
};

// Status and progress values of the engine's events.
namespace usbprotocols {
enum FwuEngineStatus : uint8_t {
    FWU_DS_UP_TO_DATE = 0,
    FWU_DS_NO_FILES_FOUND = 1,
    FWU_DS_NO_FILES_MATCHING = 2,
    FWU_DS_UPDATE_PENDING = 3,
    FWU_DS_UPDATE_IN_PROGRESS = 4,
    FWU_DS_NO_DEVICE = 5,
    FWU_DS_NO_RESPONSE = 6,
    FWU_DS_UNKNOWN = 7,
    FWU_DS_NO_CAPABILITY = 8,
    FWU_DS_BLOCKED = 9,
    FWU_DS_CONFIG_ERROR = 10,
};
enum FwuEnginePhase : uint8_t {
    FWU_PS_IDLE = 0,
    FWU_PS_CHECKING = 1,
    FWU_PS_WRITING = 2,
    FWU_PS_VERIFYING = 3,
    FWU_PS_ERASING = 4,
    FWU_PS_MAX = 5,
};
}  // namespace usbprotocols
