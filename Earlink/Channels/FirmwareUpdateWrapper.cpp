/*
 * Routes firmware update calls to one engine shared by the whole process, by default the firmware
 * library. A wrapper call copies the engine pointer under a mutex, releases the mutex and then
 * runs the engine, so calls from several threads may overlap inside it. Installing another engine
 * affects later calls only. File information is the one result that is converted: raw build time
 * bytes become a text, and the caller's variables change only on full success.
 */
#include "Earlink/Channels/FirmwareUpdateWrapper.h"

#include <mutex>
#include <new>

namespace earlink {

// An ordinary method despite its name: creating a FirmwareEngine object does not call the library,
// this call does.
std::uint32_t FirmwareEngine::constructor(const std::string& serialNumber) {
    return FirmwareUpdateVeneer::FirmwareUpdate_Constructor(serialNumber.c_str());
}
// Does not run when the object goes away; it has to be called explicitly and returns a code as
// constructor does.
std::uint32_t FirmwareEngine::destructor() { return FirmwareUpdateVeneer::FirmwareUpdate_Destructor(); }
bool FirmwareEngine::registerForEvents(FwuNotifyCallback notify, FwuStatusCallback status,
                                       FwuProgressCallback progress) {
    return FirmwareUpdateVeneer::FirmwareUpdate_RegisterForEvents(notify, status, progress);
}
bool FirmwareEngine::addPath(const std::string& path, bool writeSameBuild, bool restartAfterWrite) {
    return FirmwareUpdateVeneer::FirmwareUpdate_AddPath(path.c_str(), writeSameBuild, restartAfterWrite);
}
bool FirmwareEngine::removePath(const std::string& path) {
    return FirmwareUpdateVeneer::FirmwareUpdate_RemovePath(path.c_str());
}
bool FirmwareEngine::removeAllPaths() { return FirmwareUpdateVeneer::FirmwareUpdate_RemoveAllPaths(); }
bool FirmwareEngine::startUpdate() { return FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate(); }
bool FirmwareEngine::stopUpdate() { return FirmwareUpdateVeneer::FirmwareUpdate_StopUpdate(); }
bool FirmwareEngine::restartExpected() { return FirmwareUpdateVeneer::FirmwareUpdate_RestartExpected(); }
bool FirmwareEngine::getFileInfo(const std::string& path, std::uint32_t& deviceId, std::string& modelName,
                                 std::string& variant, std::vector<std::uint8_t>& buildTime) {
    return FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo(path.c_str(), deviceId, modelName, variant, buildTime);
}

namespace {

// Guards the pointer in installedEngine(). It is held just for copying or swapping, so a long
// engine call does not block installEngine.
std::mutex engineMutex;
// Returns a reference to the shared pointer itself, so callers must hold engineMutex while they
// use it. The first call creates the library engine.
std::shared_ptr<FirmwareEngine>& installedEngine() {
    // Allocated with new and not freed, so a thread that still calls the wrapper while the process
    // ends finds a live pointer.
    static auto* engine = new std::shared_ptr<FirmwareEngine>(std::make_shared<FirmwareEngine>());
    return *engine;
}

// The returned copy keeps the engine alive until the caller's statement ends, even if
// installEngine replaces it meanwhile.
std::shared_ptr<FirmwareEngine> engine() {
    std::lock_guard lock(engineMutex);
    return installedEngine();
}

}  // namespace

std::shared_ptr<FirmwareEngine> FirmwareUpdateWrapper::installEngine(std::shared_ptr<FirmwareEngine> replacement) {
    std::lock_guard lock(engineMutex);
    // Copied before the assignment below, which could otherwise drop the last reference to the old
    // engine. The caller can pass it back later to restore it.
    auto previous = installedEngine();
    // Null becomes a new library engine, so the stored pointer is not null and the wrapper calls
    // need no check.
    installedEngine() = replacement ? std::move(replacement) : std::make_shared<FirmwareEngine>();
    return previous;
}

const LoggerWrapper& FirmwareUpdateWrapper::logger() {
    // Never destroyed: queue and HID threads may still log while the process ends,
    // after static objects are gone.
    static const LoggerWrapper* log = new LoggerWrapper("FirmwareUpdateWrapper");
    return *log;
}

std::uint32_t FirmwareUpdateWrapper::constructor(const std::string& serialNumber) {
    logger().debug("FirmwareUpdateWrapper.constructor({}) called", serialNumber);
    // If the engine throws, the log has the "called" line without a "returning" line; the other
    // logged calls behave alike.
    const auto rc = engine()->constructor(serialNumber);
    logger().debug("FirmwareUpdateWrapper.constructor({}) returning: {}", serialNumber, rc);
    return rc;
}

std::uint32_t FirmwareUpdateWrapper::destructor() {
    logger().debug("FirmwareUpdateWrapper.destructor() called");
    const auto rc = engine()->destructor();
    logger().debug("FirmwareUpdateWrapper.destructor() returning: {}", rc);
    return rc;
}

bool FirmwareUpdateWrapper::registerForEvents(FwuNotifyCallback notify, FwuStatusCallback status,
                                              FwuProgressCallback progress) {
    logger().debug("FirmwareUpdateWrapper.registerForEvents() called");
    const bool ok = engine()->registerForEvents(notify, status, progress);
    logger().debug("FirmwareUpdateWrapper.registerForEvents() returning: {}", ok);
    return ok;
}

bool FirmwareUpdateWrapper::addPath(const std::string& path, bool writeSameBuild, bool restartAfterWrite) {
    logger().debug("FirmwareUpdateWrapper.addPath({}) called", path);
    const bool ok = engine()->addPath(path, writeSameBuild, restartAfterWrite);
    logger().debug("FirmwareUpdateWrapper.addPath({}) returning: {}", path, ok);
    return ok;
}

bool FirmwareUpdateWrapper::removePath(const std::string& path) {
    logger().debug("FirmwareUpdateWrapper.removePath({}) called", path);
    const bool ok = engine()->removePath(path);
    logger().debug("FirmwareUpdateWrapper.removePath({}) returning: {}", path, ok);
    return ok;
}

bool FirmwareUpdateWrapper::removeAllPaths() {
    logger().debug("FirmwareUpdateWrapper.removeAllPaths() called");
    const bool ok = engine()->removeAllPaths();
    logger().debug("FirmwareUpdateWrapper.removeAllPaths() returning: {}", ok);
    return ok;
}

bool FirmwareUpdateWrapper::startUpdate() {
    logger().debug("FirmwareUpdateWrapper.startUpdate() called");
    const bool ok = engine()->startUpdate();
    logger().debug("FirmwareUpdateWrapper.startUpdate() returning: {}", ok);
    return ok;
}

bool FirmwareUpdateWrapper::stopUpdate() {
    logger().debug("FirmwareUpdateWrapper.stopUpdate() called");
    const bool ok = engine()->stopUpdate();
    logger().debug("FirmwareUpdateWrapper.stopUpdate() returning: {}", ok);
    return ok;
}

bool FirmwareUpdateWrapper::restartExpected() { return engine()->restartExpected(); }

bool FirmwareUpdateWrapper::getFileInfo(const std::string& path, std::uint32_t& deviceId, std::string& modelName,
                                        std::string& variant, std::string& buildTime) {
    logger().debug("FirmwareUpdateWrapper.getFileInfo({}) called", path);
    // Local variables take the engine's output first, so a failed read cannot leave the caller
    // with half-filled values.
    std::string modelNameNS;
    std::string variantNS;
    std::vector<std::uint8_t> buildTimeNS;
    try {
        // Reserves capacity only; both texts stay empty. Running out of memory here returns false
        // before the engine is asked.
        modelNameNS.reserve(100);
        variantNS.reserve(100);
    } catch (const std::bad_alloc&) {
        logger().warning("Could not allocate mutable data buildTimeNS of length 0 !");
        return false;
    }
    // Starts from the caller's value, which the engine therefore receives as input.
    std::uint32_t id = deviceId;
    const bool ok = engine()->getFileInfo(path, id, modelNameNS, variantNS, buildTimeNS);
    // Comes before the test of ok, so a failed read that leaves the vector empty ends here with
    // length 0 in the warning. It must stay ahead of the formatting below, which reads bytes 0 to
    // 4.
    if (buildTimeNS.size() != 5) {
        logger().warning("Invalid length {} returned for buildTimeNS !", buildTimeNS.size());
        return false;
    }
    if (ok) {
        deviceId = id;
        modelName = modelNameNS;
        variant = variantNS;
        // Printed in hexadecimal because the two hex digits of a byte are the two decimal digits
        // of its field: 0x24 0x03 0x15 0x10 0x30 becomes 2024-03-15 10:30. The century is fixed as
        // 20.
        buildTime = fmt::format("20{:02X}-{:02X}-{:02X} {:02X}:{:02X}", buildTimeNS[0], buildTimeNS[1], buildTimeNS[2],
                                buildTimeNS[3], buildTimeNS[4]);
    }
    logger().debug("FirmwareUpdateWrapper.getFileInfo({}) returning: {}", path, ok);
    return ok;
}

}  // namespace earlink
