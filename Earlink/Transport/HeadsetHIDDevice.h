// One connected headset base: writes protocol mails to it as output reports 0x58
// of exactly the declared output report size, and turns its input reports of id
// 0x58 back into mails for its observers.
//
// Writes run on the device's "HeadsetHIDDevice.write" queue and block the caller;
// input is reassembled on its "HeadsetHIDDevice.read" queue, in arrival order.
// Observers are held weakly and are called on the queue of the operation that
// caused the call: received mails on the read queue, send errors and write-code
// changes on the write queue while the write runs (so an observer must not write
// to the same device from inside them).
#pragma once

#include "Earlink/Transport/BaseHIDDevice.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Earlink/Transport/NorqEap.h"
#include "Platform/Dispatch/Dispatch.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace earlink {

class HeadsetHIDDevice;

enum class HeadsetHIDDeviceErrorCode : int {
    deviceRemoved = 0,
    max = 1,
};

// The case of a raw value, or none.
std::optional<HeadsetHIDDeviceErrorCode> headsetHIDDeviceErrorCodeFromRawValue(int rawValue);

class HeadsetHIDDeviceObserver {
public:
    virtual ~HeadsetHIDDeviceObserver() = default;
    virtual void hidDeviceReceivedMail(const std::shared_ptr<HeadsetHIDDevice>& device, const Bytes& mail) = 0;
    virtual void hidDeviceEncounteredSendMailError(const std::shared_ptr<HeadsetHIDDevice>& device,
                                                   HeadsetHIDDeviceErrorCode error) = 0;
    virtual void hidDeviceChangedHidWriteStatus(const std::shared_ptr<HeadsetHIDDevice>& device,
                                                std::int32_t writeCode) = 0;
};

// Report buffers.
class HidReport {
public:
    virtual ~HidReport() = default;
    const Bytes& buffer() const { return dataBuffer_; }
    std::int64_t bufferLength() const { return dataLength_; }

protected:
    Bytes dataBuffer_;
    std::int64_t dataLength_ = 0;
};

class HidOutputReport : public HidReport {
public:
    // `outputReportLength` zero bytes.
    explicit HidOutputReport(const BaseHIDDevice& device);
};

class HidInputReport : public HidReport {
public:
    void setData(std::span<const std::uint8_t> inBuffer);
    virtual void processData() {}
};

class HeadsetHIDDevice : public BaseHIDDevice, public std::enable_shared_from_this<HeadsetHIDDevice> {
public:
    class HeadsetHidOutputReport : public HidOutputReport {
    public:
        using HidOutputReport::HidOutputReport;
    };

    // Report ids of the output and input reports that carry frame bytes; input
    // reports of any other id are not mail traffic and are dropped.
    static constexpr std::uint8_t kOutputReportId = 0x58;
    static constexpr std::uint8_t kInputReportId = 0x58;
    static constexpr int kWriteTries = 3;
    static constexpr std::chrono::milliseconds kDefaultRetryDelay{250};

    static std::shared_ptr<HeadsetHIDDevice> create(platform::hid::HidDeviceRef device,
                                                    std::chrono::nanoseconds retryDelay = kDefaultRetryDelay);
    ~HeadsetHIDDevice() override;

    // Starts input and adds `observer` (held weakly; the same object again
    // replaces its entry).
    void activate(const std::shared_ptr<HeadsetHIDDeviceObserver>& observer);
    // Stops input and forgets every observer.
    void deactivate();

    // Sends one mail; true when the base accepted every output report of it.
    // Blocks until the write has ended. A refused report is tried `kWriteTries`
    // times, `retryDelay` apart, unless the device has gone (kIOReturnNotOpen):
    // then the write fails at once.
    bool write(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId);

    // Result code of the last HID write attempt (0 success). Waits behind a
    // running write.
    std::int32_t hidWriteCode() const;
    // True when the last write attempt found the device gone. Waits behind a
    // running write.
    bool isGone() const { return hidWriteCode() == platform::hid::kIOReturnNotOpen; }

    // Whether the base answers commands. Whoever sends a command to the base
    // notes it (`noteCommandSent`), and whoever sees the base's result or reject
    // for it notes that (`noteCommandAnswered`): an answer to a command on its
    // way. A command that waited out its reply wait with no command answered
    // since `sentAt` marks the base as not responding, whatever else it sent
    // meanwhile (a base may go on reporting buttons and states and answer no
    // command); only an answer to a command (the probe below) marks it as
    // answering again. Commands are the configuration command types (below 64).
    // Any thread.
    void noteCommandSent(std::uint8_t command);
    void noteCommandAnswered(std::uint8_t command);
    void noteReplyTimeout(platform::dispatch::Clock::time_point sentAt);
    bool isNotResponding() const;
    // While the base is not responding: true at most once per `period`, counted
    // from the time-out that marked it, for the one probe a caller may send to
    // learn whether the base answers again.
    bool takeProbe(platform::dispatch::Duration period);

    const std::shared_ptr<platform::dispatch::Queue>& readQueue() const { return hidDeviceReadQueue_; }
    const std::shared_ptr<platform::dispatch::Queue>& writeQueue() const { return hidDeviceWriteQueue_; }

private:
    HeadsetHIDDevice(platform::hid::HidDeviceRef device, std::chrono::nanoseconds retryDelay);

    struct WrappedObserver {
        std::weak_ptr<HeadsetHIDDeviceObserver> observer;
    };

    void read(const Bytes& report);
    bool writeOnQueue(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId);
    // Live observers; entries of vanished ones are dropped.
    std::vector<std::shared_ptr<HeadsetHIDDeviceObserver>> liveObservers();
    void stopInput();

    mutable std::mutex observerMutex_;
    std::map<const HeadsetHIDDeviceObserver*, WrappedObserver> observerList_;
    std::shared_ptr<platform::dispatch::Queue> hidDeviceReadQueue_;
    std::shared_ptr<platform::dispatch::Queue> hidDeviceWriteQueue_;
    NorqEap eap_;
    std::mutex inputMutex_;
    bool inputActive_ = false;
    std::int32_t hidWriteCode_ = 0;  // touched on the write queue only
    const std::chrono::nanoseconds retryDelay_;

    mutable std::mutex responseMutex_;
    std::uint64_t commandsOnTheirWay_ = 0;                                 // under responseMutex_, by command
    std::optional<platform::dispatch::Clock::time_point> lastAnswerTime_;  // under responseMutex_
    bool notResponding_ = false;                                           // under responseMutex_
    platform::dispatch::Clock::time_point lastProbeTime_;                  // under responseMutex_
};

}  // namespace earlink
