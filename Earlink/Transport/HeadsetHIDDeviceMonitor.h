// The registry of connected headset bases. It runs discovery on its own thread,
// keeps one HeadsetHIDDevice per supported interface, and routes every received
// mail, send error and write-status change to the callbacks that the protocol
// channels registered for that device's serial number, by mail primitive.
//
// Queues:
//   "HeadsetHIDDeviceMonitor.hidDeviceList"       the device list; suspended until
//                                                 the first enumeration completes,
//                                                 so look-ups wait for it
//   "HeadsetHIDDeviceMonitor.hidDeviceCallbacks"  the per-serial callback tables
//   "HeadsetHIDDeviceMonitor.CallbackQueue"       every channel callback, one at a time
// Insertion, removal and enumeration callbacks run on the discovery callback queue
// "IOHIDDeviceMonitor.CallbackQueue".
//
// One registry per process: `shared()` builds it on first use on the Linux HID
// backend. `installShared()` puts a registry on another backend in its place and
// `resetShared()` tears it down (stops and joins the discovery thread), so each
// test can have its own.
#pragma once

#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Earlink/Transport/HidDeviceCallbackPurpose.h"
#include "Earlink/Transport/IOHIDDeviceMonitor.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/Hid.h"
#include "Platform/Notifications/NotificationCenter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace earlink {

struct HidDeviceCallbackArgs {
    explicit HidDeviceCallbackArgs(const IOHIDDeviceEntry& deviceEntry)
        : device(deviceEntry.device), serialNumber(deviceEntry.serialNumber) {}
    HidDeviceCallbackArgs(platform::hid::HidDeviceRef d, std::string serial)
        : device(std::move(d)), serialNumber(std::move(serial)) {}
    platform::hid::HidDeviceRef device;
    std::string serialNumber;
};

class HeadsetHIDDeviceMonitor : public HeadsetHIDDeviceObserver,
                                public std::enable_shared_from_this<HeadsetHIDDeviceMonitor> {
public:
    using DevicePtr = std::shared_ptr<HeadsetHIDDevice>;
    using MailReceivedCallback = std::function<void(const DevicePtr&, const Bytes&)>;
    using MailSendErrorCallback = std::function<void(const DevicePtr&, HeadsetHIDDeviceErrorCode)>;
    using HidWriteStatusChangedCallback = std::function<void(const DevicePtr&, std::int32_t)>;
    using DeviceCallback = std::function<void(const HidDeviceCallbackArgs&)>;
    using EnumerationCallback = std::function<void(const std::vector<HidDeviceCallbackArgs>&)>;

    struct Options {
        // Pause between the tries of a refused output report of a device.
        std::chrono::nanoseconds writeRetryDelay = HeadsetHIDDevice::kDefaultRetryDelay;
    };

    // The process's registry; built on the Linux HID backend on first use.
    static std::shared_ptr<HeadsetHIDDeviceMonitor> shared();
    // Tears down the current shared registry, if any, and installs one on
    // `backend`, its discovery thread started.
    static std::shared_ptr<HeadsetHIDDeviceMonitor> installShared(std::shared_ptr<platform::hid::HidBackend> backend,
                                                                  Options options);
    static std::shared_ptr<HeadsetHIDDeviceMonitor> installShared(std::shared_ptr<platform::hid::HidBackend> backend);
    // Tears down the shared registry (see shutdown()); the next shared() builds a
    // new one.
    static void resetShared();

    // A registry of its own, its discovery thread started. Call shutdown() when done.
    static std::shared_ptr<HeadsetHIDDeviceMonitor> create(std::shared_ptr<platform::hid::HidBackend> backend,
                                                           Options options);
    static std::shared_ptr<HeadsetHIDDeviceMonitor> create(std::shared_ptr<platform::hid::HidBackend> backend);

    // Stops discovery and joins its thread, unsubscribes from the notifications,
    // stops input of the listed devices and lets waiting look-ups return. Any
    // thread but the registry's own queues; idempotent.
    void shutdown();
    ~HeadsetHIDDeviceMonitor() override;

    // Channel callbacks, per serial number and purpose. Queued; a serial number
    // that is not listed has no table and the call does nothing.
    void addMailReceivedCallback(const std::string& serial, const HidDeviceCallbackPurpose& purpose,
                                 MailReceivedCallback callback);
    void addMailSendErrorCallback(const std::string& serial, const HidDeviceCallbackPurpose& purpose,
                                  MailSendErrorCallback callback);
    void addHidWriteStatusChangedCallback(const std::string& serial, const HidDeviceCallbackPurpose& purpose,
                                          HidWriteStatusChangedCallback callback);
    void removeMailReceivedCallback(const std::string& serial, const HidDeviceCallbackPurpose& purpose);
    void removeMailSendErrorCallback(const std::string& serial, const HidDeviceCallbackPurpose& purpose);
    void removeHidWriteStatusChangedCallback(const std::string& serial, const HidDeviceCallbackPurpose& purpose);

    // Look-ups. They wait until the first enumeration has completed. Issued from
    // the discovery callback queue before that, they return at once and empty,
    // since the completion has to run on that very queue.
    std::vector<DevicePtr> findHeadsetHIDDevices();
    DevicePtr findHeadsetHIDDevice(const std::string& serialNumber);
    DevicePtr findHeadsetHIDDeviceWithFriendlyName(const std::string& friendlyName);

    // Device events for the headset data source.
    void registerDeviceInsertedCallback(DeviceCallback callback);
    void registerDeviceRemovedCallback(DeviceCallback callback);
    // Called once with the devices of the first enumeration: at once, on the
    // caller's thread, when it has completed, otherwise when it completes.
    void registerDeviceEnumerationCompletedCallback(EnumerationCallback callback);

    // HeadsetHIDDeviceObserver.
    void hidDeviceReceivedMail(const DevicePtr& device, const Bytes& mail) override;
    void hidDeviceEncounteredSendMailError(const DevicePtr& device, HeadsetHIDDeviceErrorCode error) override;
    void hidDeviceChangedHidWriteStatus(const DevicePtr& device, std::int32_t writeCode) override;

    const IOHIDDeviceMonitor& hidDeviceMonitor() const { return *hidDeviceMonitor_; }

private:
    struct HidDeviceCallbackContainer {
        std::unordered_map<HidDeviceCallbackPurpose, MailReceivedCallback> mailReceived;
        std::unordered_map<HidDeviceCallbackPurpose, MailSendErrorCallback> mailSendError;
        std::unordered_map<HidDeviceCallbackPurpose, HidWriteStatusChangedCallback> hidWriteStatusChanged;
    };

    HeadsetHIDDeviceMonitor(std::shared_ptr<platform::hid::HidBackend> backend, Options options);
    void subscribe();
    void startDiscovery();

    void createCallbackTable(const std::string& serial);
    void deviceInsertedNotificationHandler(const platform::notifications::Notification& notification);
    void deviceRemovedNotificationHandler(const platform::notifications::Notification& notification);
    void deviceEnumerationCompleteNotificationHandler(const platform::notifications::Notification& notification);

    void dispatchMail(const DevicePtr& device, const Bytes& mail);
    void dispatchSendError(const DevicePtr& device, HeadsetHIDDeviceErrorCode error);
    void dispatchWriteStatus(const DevicePtr& device, std::int32_t writeCode);

    // Runs `change` on the container of `serial` on the callbacks queue, when there is one.
    void changeContainer(const std::string& serial, std::function<void(HidDeviceCallbackContainer&)> change);
    void insertListed(const platform::hid::HidDeviceRef& hidDevice);
    bool lookUpMustNotWait() const;

    const Options options_;
    std::unique_ptr<IOHIDDeviceMonitor> hidDeviceMonitor_;
    std::thread hidDeviceDaemon_;
    std::vector<DevicePtr> hidDeviceList_;  // on hidDeviceListAccessQueue_ (or before it resumes, its only writer)
    std::shared_ptr<platform::dispatch::Queue> hidDeviceListAccessQueue_;

    struct HidManagerCallbacks {
        std::vector<DeviceCallback> deviceInserted;
        std::vector<DeviceCallback> deviceRemoved;
        std::vector<EnumerationCallback> deviceEnumerationCompleted;
    };
    std::mutex hidManagerCallbacksMutex_;
    HidManagerCallbacks hidManagerCallbacks_;
    bool enumerationHandled_ = false;  // under hidManagerCallbacksMutex_

    std::unordered_map<std::string, HidDeviceCallbackContainer> hidDeviceCallbacks_;  // on the callbacks queue
    std::shared_ptr<platform::dispatch::Queue> hidDeviceCallbacksAccessQueue_;
    std::shared_ptr<platform::dispatch::Queue> hidDeviceCallbackQueue_;
    const LoggerWrapper logger_{"HeadsetHIDDeviceMonitor"};

    std::vector<platform::notifications::ScopedObserver> observers_;
    mutable std::mutex shutdownMutex_;
    bool shutDown_ = false;
    bool listQueueResumed_ = false;  // under shutdownMutex_
};

}  // namespace earlink
