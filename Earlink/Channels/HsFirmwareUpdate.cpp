/*
 * Runs the firmware update of one selected base by joining the HID monitor, the update engine and
 * the observers. Selecting a base registers mail handlers under its serial number and then
 * constructs the engine; after that the engine's mails are passed into it, and what it sends goes
 * out through the transport callback. The base's own status mails are decoded here and end in the
 * same status and progress methods as the engine's events. An update starts when a ready event
 * finds the enabled flag set and a file path stored, so both must be set before that event. The
 * selection is guarded by a mutex, the update state by a serial queue.
 */
#include "Earlink/Channels/HsFirmwareUpdate.h"

#include "Earlink/Channels/FirmwareUpdateWrapper.h"
#include "Earlink/Channels/FwuCallbackHandler.h"
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"
#include "UsbProtocols/FirmwareUpdateVeneer.h"

#include <algorithm>

namespace earlink {

// ---------------------------------------------------------------------------
// Value types

std::optional<FwuDeviceStatusType> fwuDeviceStatusType(std::uint8_t rawValue) {
    // One upper bound is enough because the enumerators run from 0 to 10 without a gap: 10 becomes
    // DS_CONFIG_ERROR, 11 gives nullopt. A status added at the end needs this bound moved with it.
    if (rawValue > static_cast<std::uint8_t>(FwuDeviceStatusType::DS_CONFIG_ERROR)) return std::nullopt;
    return static_cast<FwuDeviceStatusType>(rawValue);
}

std::string description(FwuDeviceStatusType value) {
    switch (value) {
        case FwuDeviceStatusType::DS_UP_TO_DATE: return "Up to date";
        case FwuDeviceStatusType::DS_NO_FILES_FOUND: return "No files found";
        case FwuDeviceStatusType::DS_NO_FILES_MATCHING: return "Firmware file does not match selected device";
        case FwuDeviceStatusType::DS_UPDATE_PENDING: return "Update pending";
        case FwuDeviceStatusType::DS_UPDATE_IN_PROGRESS: return "Update in progress";
        case FwuDeviceStatusType::DS_NO_DEVICE: return "No device";
        case FwuDeviceStatusType::DS_NO_RESPONSE: return "No response";
        case FwuDeviceStatusType::DS_UNKNOWN: return "Unknown";
        case FwuDeviceStatusType::DS_NO_CAPABILITY: return "No capability";
        case FwuDeviceStatusType::DS_BLOCKED: return "Blocked";
        case FwuDeviceStatusType::DS_CONFIG_ERROR: return "Configuration error";
    }
    // Reached only by a value that is no enumerator. With no default case in the switch, compilers
    // can warn when a new status has no text.
    return "Unknown";
}

std::optional<FwuDeviceProgressType> fwuDeviceProgressType(std::uint8_t rawValue) {
    // PS_MAX itself passes: 5 is accepted and prints as "<unknown>", while 6 gives nullopt.
    if (rawValue > static_cast<std::uint8_t>(FwuDeviceProgressType::PS_MAX)) return std::nullopt;
    return static_cast<FwuDeviceProgressType>(rawValue);
}

std::string description(FwuDeviceProgressType value) {
    switch (value) {
        case FwuDeviceProgressType::PS_IDLE: return "Idle";
        case FwuDeviceProgressType::PS_CHECKING: return "Checking";
        case FwuDeviceProgressType::PS_WRITING: return "Writing";
        case FwuDeviceProgressType::PS_VERIFYING: return "Verifying";
        case FwuDeviceProgressType::PS_ERASING: return "Erasing";
        case FwuDeviceProgressType::PS_MAX: return "<unknown>";
    }
    return "<unknown>";
}

std::optional<RsStatusType> rsStatusType(std::uint8_t rawValue) {
    // These codes have gaps and end at 255, so an upper bound would let every byte through. Each
    // accepted value is listed instead: 9 becomes RSS_NO_DEVICE, 10 gives nullopt. A new
    // enumerator must be added here too, or its mails are dropped.
    switch (rawValue) {
        case 0:
        case 2:
        case 9:
        case 12:
        case 17:
        case 18:
        case 30:
        case 36:
        case 37:
        case 255: return static_cast<RsStatusType>(rawValue);
        default: return std::nullopt;
    }
}

// Brings the base's result codes into the status type the other sources use, so that
// fwuStatusCallback handles a single vocabulary. RSS_SUCCESS turns into DS_UP_TO_DATE, the one
// status that fwuStatusCallback holds on to.
FwuDeviceStatusType toFwuDeviceStatus(RsStatusType value) {
    switch (value) {
        case RsStatusType::RSS_SUCCESS: return FwuDeviceStatusType::DS_UP_TO_DATE;
        case RsStatusType::RSS_BAD_ARGUMENTS: return FwuDeviceStatusType::DS_CONFIG_ERROR;
        case RsStatusType::RSS_NO_DEVICE: return FwuDeviceStatusType::DS_NO_DEVICE;
        case RsStatusType::RSS_NOT_READY: return FwuDeviceStatusType::DS_NO_RESPONSE;
        case RsStatusType::RSS_PENDING: return FwuDeviceStatusType::DS_UPDATE_PENDING;
        case RsStatusType::RSS_BUSY: return FwuDeviceStatusType::DS_UPDATE_IN_PROGRESS;
        case RsStatusType::RSS_NO_CAPABILITY: return FwuDeviceStatusType::DS_NO_CAPABILITY;
        case RsStatusType::RSS_UNKNOWN: return FwuDeviceStatusType::DS_UNKNOWN;
        case RsStatusType::RSS_BLOCKED: return FwuDeviceStatusType::DS_BLOCKED;
        case RsStatusType::RSS_MAX: return FwuDeviceStatusType::DS_UNKNOWN;
    }
    return FwuDeviceStatusType::DS_UNKNOWN;
}

// The switch in onFwuMail has no default case and relies on this filter: a number missing here is
// logged there as invalid and goes no further.
std::optional<FwuMailPrimitiveType> fwuMailPrimitiveType(std::uint16_t rawValue) {
    switch (rawValue) {
        case 0x4F0B:
        case 0x4F0C:
        case 0x9AA2:
        case 0x9AA3: return static_cast<FwuMailPrimitiveType>(rawValue);
        default: return std::nullopt;
    }
}

std::string caseName(FwuMailPrimitiveType value) {
    switch (value) {
        case FwuMailPrimitiveType::FP_TO_PC_API_FWU_COMPLETE_IND: return "FP_TO_PC_API_FWU_COMPLETE_IND";
        case FwuMailPrimitiveType::FP_TO_PC_API_FWU_STATUS_IND: return "FP_TO_PC_API_FWU_STATUS_IND";
        case FwuMailPrimitiveType::BASE_TO_PC_FWU_PP_STATUS: return "BASE_TO_PC_FWU_PP_STATUS";
        case FwuMailPrimitiveType::BASE_TO_PC_FWU_PP_PROGRESS: return "BASE_TO_PC_FWU_PP_PROGRESS";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Engine mails

namespace {

// The engine's transfer mails (confirms, acknowledgements, ready) go to the engine
// under a purpose of their own; the firmware purpose carries the base's status mails.
const HidDeviceCallbackPurpose& fwuEnginePurpose() {
    // Never destroyed: the HID thread may still route mails while the process ends.
    static const auto* purpose =
        new HidDeviceCallbackPurpose{"FirmwareEngine", FirmwareUpdateVeneer::FirmwareUpdate_MailPrimitives()};
    // Registration and removal both get this one object, so a handler is removed under the purpose
    // it was added with.
    return *purpose;
}

}  // namespace

// ---------------------------------------------------------------------------
// HsFirmwareUpdate

const LoggerWrapper& HsFirmwareUpdate::logger() {
    // Never destroyed: queue and HID threads may still log while the process ends,
    // after static objects are gone.
    static const LoggerWrapper* log = new LoggerWrapper("HsFirmwareUpdate");
    return *log;
}

const std::shared_ptr<HsFirmwareUpdate>& HsFirmwareUpdate::shared() {
    // The initializer of a local static runs once, and other threads calling at that moment wait
    // for it. Nobody therefore gets the controller before its log and transport callbacks are
    // installed.
    static const auto* instance = [] {
        // The constructor is protected, which rules out std::make_shared here. The shared_ptr
        // itself lives on the heap and is not deleted, so the controller keeps one owner until the
        // process ends.
        auto* controller = new std::shared_ptr<HsFirmwareUpdate>(new HsFirmwareUpdate());
        // The transport callback holds a weak reference and so does not own the controller; if the
        // lock fails, it answers false, as for a mail that could not be written.
        std::weak_ptr<HsFirmwareUpdate> weak = *controller;
        FirmwareUpdateVeneer::FirmwareUpdate_SetLogCallback(libraryLogCallback);
        FirmwareUpdateVeneer::FirmwareUpdate_SetTransport(
            [weak](const std::string& serialNumber, const std::vector<std::uint8_t>& mail) {
                auto self = weak.lock();
                return self && self->writeEngineMail(serialNumber, mail);
            });
        return controller;
    }();
    return *instance;
}

HsFirmwareUpdate::HsFirmwareUpdate()
    : callbackDataQueue_(platform::dispatch::Queue::serial("FwuCallbackHandler.callbackDataQueue")) {}

// Runs f on the serial queue and waits for its result, which is why f may capture the caller's
// locals by reference. It must not be called from a block already on that queue, since the inner
// call would wait for the outer one to finish. Code inside such blocks therefore reads the fields
// directly and not through the getters.
template <class F>
auto HsFirmwareUpdate::onCallbackDataQueue(const char* where, F&& f) {
    // Written before the wait, with a second line once inside: a log that stops at "waiting..."
    // names the caller that did not get onto the queue.
    logger().trace("callbackDataQueue.sync waiting... (in {})", where);
    return callbackDataQueue_->syncResult([&] {
        logger().trace("callbackDataQueue.sync entered (in {})", where);
        return f();
    });
}

std::shared_ptr<HeadsetHIDDevice> HsFirmwareUpdate::hidDevice() const {
    std::lock_guard lock(selectionMutex_);
    // The copy is made under the lock and shares ownership, so the caller's device stays alive
    // even if another thread deselects it right afterwards.
    return selectedDevice_;
}

bool HsFirmwareUpdate::fwuEnabled() {
    return onCallbackDataQueue("fwuEnabled.get", [&] { return fwuEnabled_; });
}

void HsFirmwareUpdate::setFwuEnabled(bool enabled) {
    onCallbackDataQueue("fwuEnabled.set", [&] {
        fwuEnabled_ = enabled;
        // A new update has to start from an empty snapshot: a DS_UP_TO_DATE left from the last run
        // would make fwuStatusCallback ignore every status of that part. Disabling leaves the
        // snapshot alone, so the last results can still be read.
        if (enabled) fwuStatusInfo_ = FwuStatusInfo{};
    });
}

std::optional<std::string> HsFirmwareUpdate::fwuFilePath() {
    return onCallbackDataQueue("fwuFilePath.get", [&] { return fwuFilePath_; });
}

void HsFirmwareUpdate::setFwuFilePath(std::optional<std::string> path) {
    // Passing nullopt clears the path; a ready event then logs a warning and starts nothing, even
    // with the flag set.
    onCallbackDataQueue("fwuFilePath.set", [&] { fwuFilePath_ = std::move(path); });
}

FwuStatusInfo HsFirmwareUpdate::fwuStatusInfo() {
    // The whole struct is copied in one block, so the base's and the headset's fields belong to
    // the same moment.
    return onCallbackDataQueue("fwuStatusInfo", [&] { return fwuStatusInfo_; });
}

void HsFirmwareUpdate::registerHandlers(const std::shared_ptr<HeadsetHIDDeviceMonitor>& monitor,
                                        const std::string& serial) {
    // shared_from_this needs a controller that a shared_ptr already owns, which shared() sees to.
    // The handlers capture this strong reference and so keep the controller alive while they are
    // registered.
    auto self = shared_from_this();
    monitor->addMailReceivedCallback(serial, HidDeviceCallbackPurpose::firmwareUpdate,
                                     [self](const auto& device, const Bytes& mail) { self->onFwuMail(device, mail); });
    monitor->addMailSendErrorCallback(
        serial, HidDeviceCallbackPurpose::firmwareUpdate,
        [self](const auto& device, HeadsetHIDDeviceErrorCode error) { self->onSendError(device, error); });
    monitor->addMailReceivedCallback(serial, fwuEnginePurpose(), [self](const auto& device, const Bytes& mail) {
        self->onEngineMail(device, mail);
    });
}

// Mirrors registerHandlers: the same two purposes and the same serial number. A handler added
// there needs its removal here, or it stays registered after the base is deselected.
void HsFirmwareUpdate::removeHandlers(const std::shared_ptr<HeadsetHIDDeviceMonitor>& monitor,
                                      const std::string& serial) {
    monitor->removeMailReceivedCallback(serial, HidDeviceCallbackPurpose::firmwareUpdate);
    monitor->removeMailSendErrorCallback(serial, HidDeviceCallbackPurpose::firmwareUpdate);
    monitor->removeMailReceivedCallback(serial, fwuEnginePurpose());
}

bool HsFirmwareUpdate::selectDevice(const std::string& serialNumber) {
    FunctionTrace trace(logger(), "selectDevice(withSerialNumber:)");
    // The old engine must be gone before one is constructed for another base. If that fails, the
    // old selection has already been cleared, so the controller is left with no device.
    if (!deselectDevice()) {
        logger().error("Could not deselect the device!");
        return false;
    }
    auto monitor = HeadsetHIDDeviceMonitor::shared();
    auto device = monitor->findHeadsetHIDDevice(serialNumber);
    {
        std::lock_guard lock(selectionMutex_);
        // Stored before the engine is constructed, because writeEngineMail finds the base through
        // registry_ and refuses mails while that is empty. An unknown serial number stores null
        // here, and the next check then returns with no handlers registered.
        selectedDevice_ = device;
        registry_ = monitor;
    }
    if (!device) return false;
    // Handlers come before the engine, so replies to its first mails already have a receiver. If
    // one of the later steps fails, the selection and the handlers stay until the next
    // deselectDevice, which selectDevice also calls first.
    registerHandlers(monitor, device->serialNumber());
    if (!FirmwareUpdateWrapper::registerForEvents(fwuNotifyCallbackC, fwuStatusCallbackC, fwuProgressCallbackC)) {
        logger().error("FirmwareUpdateWrapper.registerForEvents() failed!");
        return false;
    }
    const auto rc = FirmwareUpdateWrapper::constructor(device->serialNumber());
    if (rc != 0) {
        logger().error("FirmwareUpdateWrapper.constructor({}) failed! (rc={})", device->serialNumber(), rc);
        return false;
    }
    return true;
}

void HsFirmwareUpdate::refreshDevice() {
    FunctionTrace trace(logger(), "refreshDevice()");
    std::shared_ptr<HeadsetHIDDevice> device;
    std::shared_ptr<HeadsetHIDDeviceMonitor> monitor;
    {
        // Both pointers are copied and the lock is released before the monitor is called. The
        // mutex is not recursive, and writeEngineMail takes it too, so it should not be held
        // across calls into other components.
        std::lock_guard lock(selectionMutex_);
        device = selectedDevice_;
        monitor = registry_.lock();
    }
    if (!device) return;
    if (!monitor) monitor = HeadsetHIDDeviceMonitor::shared();
    // Registration goes by serial number, so it also fits the new device object that a restarted
    // base appears as.
    registerHandlers(monitor, device->serialNumber());
}

bool HsFirmwareUpdate::deselectDevice() {
    FunctionTrace trace(logger(), "deselectDevice()");
    std::shared_ptr<HeadsetHIDDevice> device;
    std::shared_ptr<HeadsetHIDDeviceMonitor> monitor;
    {
        std::lock_guard lock(selectionMutex_);
        // Taking the pointer out under the lock means that of two concurrent calls just one sees
        // the device and removes its handlers.
        device = std::move(selectedDevice_);
        selectedDevice_.reset();
        monitor = registry_.lock();
    }
    if (device) {
        // A registry that has gone took its tables with it.
        if (monitor) removeHandlers(monitor, device->serialNumber());
        // A failed stop is only logged, because the engine is destroyed next in any case.
        if (!FirmwareUpdateWrapper::stopUpdate()) logger().warning("FirmwareUpdateWrapper.stopUpdate() failed!");
    }
    // Runs even when nothing was selected, and its code alone decides the result. It comes last,
    // after the mail handlers are removed and the update is stopped, so that mails are no longer
    // routed to an engine being torn down.
    const auto rc = FirmwareUpdateWrapper::destructor();
    if (rc != 0) logger().error("FirmwareUpdateWrapper.destructor() failed!");
    return rc == 0;
}

void HsFirmwareUpdate::addObserver(const std::shared_ptr<HsFirmwareUpdateObserver>& observer) {
    observerList_.add(observer);
}

void HsFirmwareUpdate::removeObserver(const HsFirmwareUpdateObserver* observer) { observerList_.remove(observer); }

// The three notify methods are called from blocks already on the callback data queue, so they must
// not enter it themselves.
void HsFirmwareUpdate::notifyObserversOfNotify(bool ready) {
    observerList_.notify([&](HsFirmwareUpdateObserver& o) { o.fwuNotifyCallback(ready); });
}

void HsFirmwareUpdate::notifyObserversOfStatus(std::uint16_t deviceNr, FwuDeviceStatusType status) {
    observerList_.notify([&](HsFirmwareUpdateObserver& o) { o.fwuStatusCallback(deviceNr, status); });
}

void HsFirmwareUpdate::notifyObserversOfProgress(std::uint16_t deviceNr, FwuDeviceProgressType progress,
                                                 std::uint8_t percentage) {
    observerList_.notify([&](HsFirmwareUpdateObserver& o) { o.fwuProgressCallback(deviceNr, progress, percentage); });
}

// Only logs: a send error changes neither the selection nor the status snapshot, and observers are
// not told.
void HsFirmwareUpdate::onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error) {
    logger().warning("Error received from USB:\nError code: {}\nDevice: {}", static_cast<int>(error),
                     device ? device->serialNumber() : std::string());
}

void HsFirmwareUpdate::onEngineMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) {
    // The engine tells bases apart by serial number, so a mail without a device cannot be assigned
    // and is dropped.
    if (!device) return;
    FirmwareUpdateVeneer::FirmwareUpdate_HandleMail(device->serialNumber().c_str(), mail.data(),
                                                    static_cast<std::uint32_t>(mail.size()));
}

bool HsFirmwareUpdate::writeEngineMail(const std::string& serialNumber, const std::vector<std::uint8_t>& mail) {
    std::shared_ptr<HeadsetHIDDeviceMonitor> monitor;
    {
        std::lock_guard lock(selectionMutex_);
        monitor = registry_.lock();
    }
    // True before the first selectDevice and after the monitor is gone; the engine then gets false
    // through the transport callback.
    if (!monitor) return false;
    // Looked up for every mail: after a restart the base is a new device object.
    auto device = monitor->findHeadsetHIDDevice(serialNumber);
    return device && device->write(Constants::taskId_API_TASK, mail, 1);
}

void HsFirmwareUpdate::onFwuMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mailData) {
    const auto& log = logger();
    const std::string serial = device ? device->serialNumber() : std::string();
    log.trace("Entering function: onFwuMail(_:mailData:), device = {}", serial);
    // The body is a lambda so that each early return still reaches the "Leaving function" trace
    // below.
    [&] {
        // The first two bytes hold the primitive, so anything shorter cannot even be identified.
        if (mailData.size() < 2) {
            log.warning("Received invalid data on USB from device {} ({}). Data size is {} - discarding data",
                        device ? device->deviceType() : std::string(), serial, mailData.size());
            return;
        }
        // The low byte comes first: 0x0C 0x4F gives 12 + 256 * 79 = 20236, which is 0x4F0C, the
        // status indication. The sum is computed as int and is at most 65535, so the cast loses
        // nothing.
        const auto raw = static_cast<std::uint16_t>(mailData[0] + 256 * mailData[1]);
        const auto primitive = fwuMailPrimitiveType(raw);
        if (!primitive) {
            log.warning("Invalid FWU mail primitive!");
            return;
        }
        const std::string name = caseName(*primitive);
        log.debug("Received FWU mail {} from device {}", name, serial);
        // Lengths count from the start of the mail, primitive included, so the length needed is
        // the highest index read plus one. Longer mails are accepted and their extra bytes
        // ignored.
        auto tooShort = [&](std::size_t needed) {
            if (mailData.size() >= needed) return false;
            log.warning("Invalid data length {} for FWU primitive {}!", mailData.size(), name);
            return true;
        };
        switch (*primitive) {
            case FwuMailPrimitiveType::FP_TO_PC_API_FWU_COMPLETE_IND:
                log.trace("Received API_FWU_COMPLETE_IND mail from fixed part");
                break;
            case FwuMailPrimitiveType::FP_TO_PC_API_FWU_STATUS_IND: {
                // Byte 3 is not read; the result code is in byte 4. For example 0C 4F 00 00 12
                // (hex) is device 0 with code 18, RSS_BUSY, reported as DS_UPDATE_IN_PROGRESS.
                if (tooShort(5)) return;
                const std::uint16_t deviceNr = mailData[2];
                const auto rs = rsStatusType(mailData[4]);
                if (!rs) {
                    log.warning("Invalid RsStatus {} for FWU primitive {}!", mailData[4], name);
                    return;
                }
                const auto status = toFwuDeviceStatus(*rs);
                log.debug("fpFwuStatus({}, {})", deviceNr, description(status));
                fwuStatusCallback(deviceNr, status);
                break;
            }
            case FwuMailPrimitiveType::BASE_TO_PC_FWU_PP_STATUS: {
                // Here byte 3 is already a device status and needs no mapping: A2 9A 01 04 (hex)
                // is device 1 with DS_UPDATE_IN_PROGRESS.
                if (tooShort(4)) return;
                const std::uint16_t deviceNr = mailData[2];
                const auto status = fwuDeviceStatusType(mailData[3]);
                if (!status) {
                    log.warning("Invalid status field for FWU primitive {}!", name);
                    return;
                }
                log.debug("fwuStatus({}, {})", deviceNr, description(*status));
                fwuStatusCallback(deviceNr, *status);
                break;
            }
            case FwuMailPrimitiveType::BASE_TO_PC_FWU_PP_PROGRESS: {
                // Byte 3 is the phase and byte 4 the percentage: A3 9A 01 02 32 (hex) is device 1,
                // writing, at 50 percent.
                if (tooShort(5)) return;
                const std::uint16_t deviceNr = mailData[2];
                const auto progress = fwuDeviceProgressType(mailData[3]);
                const std::uint8_t percentage = mailData[4];
                if (!progress) {
                    log.warning("Invalid progress field for FWU primitive {}!", name);
                    return;
                }
                log.debug("fwuProgress({}, {}, {})", deviceNr, description(*progress), percentage);
                fwuProgressCallback(deviceNr, *progress, percentage);
                break;
            }
        }
    }();
    log.trace("Leaving function: onFwuMail(_:mailData:)");
}

void HsFirmwareUpdate::fwuStatusCallback(std::uint16_t deviceNr, FwuDeviceStatusType status) {
    onCallbackDataQueue("fwuStatusCallback", [&] {
        logger().info("fwuStatusCallback(_:_:)({}, {})", deviceNr, description(status));
        // Applies one rule to whichever part's slot is passed in. If the headset reports 4, 0 and
        // then 6, observers get 4 and 0; the 6 is dropped, and the slot stays at DS_UP_TO_DATE
        // until setFwuEnabled(true) clears it. An empty slot compares unequal, so a first status
        // is stored whatever it is.
        auto take = [&](std::optional<FwuDeviceStatusType>& stored) {
            if (stored == FwuDeviceStatusType::DS_UP_TO_DATE) {
                // Once a part is up to date it stays so until the next update starts.
                logger().trace("fwuStatusCallback: deviceNr={}, status={}}} is left, new status {} is ignored",
                               deviceNr, description(*stored), description(status));
                return;
            }
            stored = status;
            fwuStatusInfo_.deviceNrStatus = deviceNr;
            // Observers run inside this queue block and should use the arguments they are given:
            // calling fwuStatusInfo() from there would wait for the block it is called from.
            notifyObserversOfStatus(deviceNr, status);
        };
        if (deviceNr == 1) {
            take(fwuStatusInfo_.statusPP);
        } else if (deviceNr == 0) {
            take(fwuStatusInfo_.statusFP);
        } else {
            // Other device numbers have no slot of their own, so nothing is held for them and
            // observers get each status as it comes.
            fwuStatusInfo_.deviceNrStatus = deviceNr;
            notifyObserversOfStatus(deviceNr, status);
        }
    });
}

void HsFirmwareUpdate::fwuProgressCallback(std::uint16_t deviceNr, FwuDeviceProgressType progress,
                                           std::uint8_t percentage) {
    onCallbackDataQueue("fwuProgressCallback", [&] {
        logger().info("fwuProgressCallback(_:_:_:)({}, {}, {})", deviceNr, description(progress), percentage);
        // Progress has no rule like the one for DS_UP_TO_DATE: a new report simply overwrites the
        // last. A number other than 0 or 1 leaves the snapshot untouched, deviceNrProgress
        // included, but is still passed to observers.
        if (deviceNr == 1) {
            fwuStatusInfo_.deviceNrProgress = 1;
            fwuStatusInfo_.progressPP = progress;
            fwuStatusInfo_.percentagePP = percentage;
        } else if (deviceNr == 0) {
            fwuStatusInfo_.deviceNrProgress = 0;
            fwuStatusInfo_.progressFP = progress;
            fwuStatusInfo_.percentageFP = percentage;
        }
        notifyObserversOfProgress(deviceNr, progress, percentage);
    });
}

void HsFirmwareUpdate::fwuNotifyCallback(bool ready) {
    onCallbackDataQueue("fwuNotifyCallback", [&] {
        logger().info("fwuNotifyCallback(_:)({})", ready);
        // Comes before the checks below, so observers hear of both ready and not ready even when
        // no update is to start.
        notifyObserversOfNotify(ready);
        // The flag is read directly because this block is already on the queue. It is not cleared
        // here, so another ready event adds the file and starts again unless setFwuEnabled(false)
        // came in between.
        if (!ready || !fwuEnabled_) return;
        if (!fwuFilePath_) {
            logger().warning("fwuNotifyCallback: update enabled without a firmware file, nothing to add");
            return;
        }
        const bool added = FirmwareUpdateWrapper::addPath(*fwuFilePath_, true, true);
        logger().debug("FirmwareUpdateWrapper.addPath({}) returned: {}", *fwuFilePath_, added);
        // The engine is started only once it has accepted the file. A refusal or a failed start
        // shows up in the log alone; this method does not report it to observers.
        if (added) {
            const bool started = FirmwareUpdateWrapper::startUpdate();
            logger().debug("FirmwareUpdateWrapper.startUpdate returned: {}", started);
        }
    });
}

}  // namespace earlink
