// The firmware-update controller of the process. It points the firmware engine at
// one base at a time, keeps the flag and file of the running update, and gathers
// the update's status and progress from the engine's events and from the status
// mails the base sends itself.
//
// The flag, the file path and the status snapshot are touched only inside
// synchronous blocks of the serial queue "FwuCallbackHandler.callbackDataQueue",
// where the engine's events and the base's status mails are handled too and where
// observers are called. The engine raises its events from its own thread.
#pragma once

#include "Earlink/Channels/ChannelPlumbing.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Dispatch/Dispatch.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace earlink {

class HeadsetHIDDeviceMonitor;

enum class FwuDeviceStatusType : std::uint8_t {
    DS_UP_TO_DATE = 0,
    DS_NO_FILES_FOUND = 1,
    DS_NO_FILES_MATCHING = 2,
    DS_UPDATE_PENDING = 3,
    DS_UPDATE_IN_PROGRESS = 4,
    DS_NO_DEVICE = 5,
    DS_NO_RESPONSE = 6,
    DS_UNKNOWN = 7,
    DS_NO_CAPABILITY = 8,
    DS_BLOCKED = 9,
    DS_CONFIG_ERROR = 10,
};
std::optional<FwuDeviceStatusType> fwuDeviceStatusType(std::uint8_t rawValue);
// The texts the headset data source compares ("Up to date", ...).
std::string description(FwuDeviceStatusType value);

enum class FwuDeviceProgressType : std::uint8_t {
    PS_IDLE = 0,
    PS_CHECKING = 1,
    PS_WRITING = 2,
    PS_VERIFYING = 3,
    PS_ERASING = 4,
    PS_MAX = 5,
};
std::optional<FwuDeviceProgressType> fwuDeviceProgressType(std::uint8_t rawValue);
std::string description(FwuDeviceProgressType value);

// Result codes of the base's own status mail.
enum class RsStatusType : std::uint8_t {
    RSS_SUCCESS = 0,
    RSS_BAD_ARGUMENTS = 2,
    RSS_NO_DEVICE = 9,
    RSS_NOT_READY = 12,
    RSS_PENDING = 17,
    RSS_BUSY = 18,
    RSS_NO_CAPABILITY = 30,
    RSS_UNKNOWN = 36,
    RSS_BLOCKED = 37,
    RSS_MAX = 255,
};
std::optional<RsStatusType> rsStatusType(std::uint8_t rawValue);
FwuDeviceStatusType toFwuDeviceStatus(RsStatusType value);

enum class FwuMailPrimitiveType : std::uint16_t {
    FP_TO_PC_API_FWU_COMPLETE_IND = 0x4F0B,
    FP_TO_PC_API_FWU_STATUS_IND = 0x4F0C,
    BASE_TO_PC_FWU_PP_STATUS = 0x9AA2,
    BASE_TO_PC_FWU_PP_PROGRESS = 0x9AA3,
};
std::optional<FwuMailPrimitiveType> fwuMailPrimitiveType(std::uint16_t rawValue);
// The case name, as log lines print a primitive.
std::string caseName(FwuMailPrimitiveType value);

// FP is the base (device number 0), PP the headset (device number 1).
struct FwuStatusInfo {
    std::optional<std::uint16_t> deviceNrStatus;
    std::optional<std::uint16_t> deviceNrProgress;
    std::optional<FwuDeviceStatusType> statusFP;
    std::optional<FwuDeviceStatusType> statusPP;
    std::optional<FwuDeviceProgressType> progressFP;
    std::optional<FwuDeviceProgressType> progressPP;
    std::optional<std::uint8_t> percentageFP;
    std::optional<std::uint8_t> percentagePP;
    bool operator==(const FwuStatusInfo&) const = default;
};

// Called on "FwuCallbackHandler.callbackDataQueue": an observer must not select
// or deselect the controller from inside these calls.
class HsFirmwareUpdateObserver {
public:
    virtual ~HsFirmwareUpdateObserver() = default;
    virtual void fwuNotifyCallback(bool ready) = 0;
    virtual void fwuStatusCallback(std::uint16_t deviceNr, FwuDeviceStatusType status) = 0;
    virtual void fwuProgressCallback(std::uint16_t deviceNr, FwuDeviceProgressType progress,
                                     std::uint8_t percentage) = 0;
};

class HsFirmwareUpdate : public std::enable_shared_from_this<HsFirmwareUpdate> {
public:
    // The one controller of the process; it is never released.
    static const std::shared_ptr<HsFirmwareUpdate>& shared();
    virtual ~HsFirmwareUpdate() = default;

    virtual std::shared_ptr<HeadsetHIDDevice> hidDevice() const;

    virtual bool fwuEnabled();
    // True also clears the status snapshot.
    virtual void setFwuEnabled(bool enabled);
    virtual std::optional<std::string> fwuFilePath();
    virtual void setFwuFilePath(std::optional<std::string> path);
    virtual FwuStatusInfo fwuStatusInfo();

    // Deselects, looks the base up, registers its handlers and the engine's
    // events, and constructs the engine for it.
    virtual bool selectDevice(const std::string& serialNumber);
    // Registers the handlers again, for the base that came back after a restart.
    virtual void refreshDevice();
    // False when the engine could not be destroyed.
    virtual bool deselectDevice();

    virtual void addObserver(const std::shared_ptr<HsFirmwareUpdateObserver>& observer);
    virtual void removeObserver(const HsFirmwareUpdateObserver* observer);

    // The base's status mails (registry callback queue).
    virtual void onFwuMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mailData);
    // Engine events and mapped status mails.
    virtual void fwuNotifyCallback(bool ready);
    virtual void fwuStatusCallback(std::uint16_t deviceNr, FwuDeviceStatusType status);
    virtual void fwuProgressCallback(std::uint16_t deviceNr, FwuDeviceProgressType progress, std::uint8_t percentage);

    static const LoggerWrapper& logger();

protected:
    HsFirmwareUpdate();

    virtual void notifyObserversOfNotify(bool ready);
    virtual void notifyObserversOfStatus(std::uint16_t deviceNr, FwuDeviceStatusType status);
    virtual void notifyObserversOfProgress(std::uint16_t deviceNr, FwuDeviceProgressType progress,
                                           std::uint8_t percentage);

private:
    template <class F>
    auto onCallbackDataQueue(const char* where, F&& f);
    void registerHandlers(const std::shared_ptr<HeadsetHIDDeviceMonitor>& monitor, const std::string& serial);
    void removeHandlers(const std::shared_ptr<HeadsetHIDDeviceMonitor>& monitor, const std::string& serial);
    void onEngineMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail);
    void onSendError(const std::shared_ptr<HeadsetHIDDevice>& device, HeadsetHIDDeviceErrorCode error);
    // The engine's way to the base: the listed device with that serial number.
    bool writeEngineMail(const std::string& serialNumber, const std::vector<std::uint8_t>& mail);

    mutable std::mutex selectionMutex_;
    std::shared_ptr<HeadsetHIDDevice> selectedDevice_;  // under selectionMutex_
    std::weak_ptr<HeadsetHIDDeviceMonitor> registry_;   // under selectionMutex_
    ObserverList<HsFirmwareUpdateObserver> observerList_;

    std::shared_ptr<platform::dispatch::Queue> callbackDataQueue_;
    std::optional<std::string> fwuFilePath_;  // on callbackDataQueue_
    bool fwuEnabled_ = false;                 // on callbackDataQueue_
    FwuStatusInfo fwuStatusInfo_;             // on callbackDataQueue_
};

}  // namespace earlink
