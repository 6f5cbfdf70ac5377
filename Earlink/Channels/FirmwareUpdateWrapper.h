// Static façade over the firmware engine: logs every call and its result, and
// turns the engine's file information into texts.
#pragma once

#include "Earlink/Support/LoggerWrapper.h"
#include "UsbProtocols/FirmwareUpdateVeneer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace earlink {

// The engine behind the wrapper: the firmware-update library unless another one
// is installed (tests use this to make the engine fail on purpose).
class FirmwareEngine {
public:
    virtual ~FirmwareEngine() = default;
    virtual std::uint32_t constructor(const std::string& serialNumber);
    virtual std::uint32_t destructor();
    virtual bool registerForEvents(FwuNotifyCallback notify, FwuStatusCallback status, FwuProgressCallback progress);
    virtual bool addPath(const std::string& path, bool writeSameBuild, bool restartAfterWrite);
    virtual bool removePath(const std::string& path);
    virtual bool removeAllPaths();
    virtual bool startUpdate();
    virtual bool stopUpdate();
    virtual bool restartExpected();
    virtual bool getFileInfo(const std::string& path, std::uint32_t& deviceId, std::string& modelName,
                             std::string& variant, std::vector<std::uint8_t>& buildTime);
};

class FirmwareUpdateWrapper {
public:
    FirmwareUpdateWrapper() = delete;

    // 0 is success.
    static std::uint32_t constructor(const std::string& serialNumber);
    static std::uint32_t destructor();
    static bool registerForEvents(FwuNotifyCallback notify, FwuStatusCallback status, FwuProgressCallback progress);
    static bool addPath(const std::string& path, bool writeSameBuild, bool restartAfterWrite);
    static bool removePath(const std::string& path);
    static bool removeAllPaths();
    static bool startUpdate();
    static bool stopUpdate();
    // True while the base is expected to restart at the end of its update (see
    // FirmwareUpdate_RestartExpected). Not logged: asked at every removal.
    static bool restartExpected();
    // The file's device identifier, model name, variant and build time
    // ("2024-03-15 10:30"). The out-values are written only when the engine read
    // the file and its build time has the expected five bytes.
    static bool getFileInfo(const std::string& path, std::uint32_t& deviceId, std::string& modelName,
                            std::string& variant, std::string& buildTime);

    // Puts `engine` in place of the current one (null: the library again) and
    // returns the previous one.
    static std::shared_ptr<FirmwareEngine> installEngine(std::shared_ptr<FirmwareEngine> engine);

    static const LoggerWrapper& logger();
};

}  // namespace earlink
