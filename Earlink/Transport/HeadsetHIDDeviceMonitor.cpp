#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"

#include "Platform/Hid/LinuxHidBackend.h"

#include <utility>

namespace earlink {

using platform::dispatch::Queue;
using platform::notifications::Notification;
using platform::notifications::NotificationCenter;
using platform::notifications::ScopedObserver;

namespace {

std::mutex& sharedMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::shared_ptr<HeadsetHIDDeviceMonitor>& sharedInstance() {
    static auto* instance = new std::shared_ptr<HeadsetHIDDeviceMonitor>;
    return *instance;
}

// How long a removal waits for the mails its device sent before it went.
constexpr auto kReadBeforeRemovalWait = std::chrono::milliseconds(500);

// Whether what `queue` holds now has run within `limit` (at once on the queue itself).
bool ranWithin(const std::shared_ptr<Queue>& queue, std::chrono::milliseconds limit) {
    if (queue->isCurrent()) return true;
    auto ran = std::make_shared<platform::dispatch::Semaphore>();
    queue->async([ran] { ran->signal(); });
    return ran->waitFor(limit);
}

}  // namespace

// ---- the process's registry ------------------------------------------------------------

std::shared_ptr<HeadsetHIDDeviceMonitor> HeadsetHIDDeviceMonitor::shared() {
    std::lock_guard lock(sharedMutex());
    auto& instance = sharedInstance();
    if (!instance) {
        auto backend = platform::hid::LinuxHidBackend::create(platform::hid::makeUdevHidrawSource());
        instance = create(std::move(backend), Options{});
    }
    return instance;
}

std::shared_ptr<HeadsetHIDDeviceMonitor> HeadsetHIDDeviceMonitor::installShared(
    std::shared_ptr<platform::hid::HidBackend> backend, Options options) {
    // The old registry lets go of its backend before the new one starts. It is
    // shut down outside the lock, since its handlers may call shared().
    resetShared();
    auto registry = create(std::move(backend), options);
    std::shared_ptr<HeadsetHIDDeviceMonitor> replaced;
    {
        std::lock_guard lock(sharedMutex());
        replaced = std::exchange(sharedInstance(), registry);
    }
    if (replaced) replaced->shutdown();
    return registry;
}

std::shared_ptr<HeadsetHIDDeviceMonitor> HeadsetHIDDeviceMonitor::installShared(
    std::shared_ptr<platform::hid::HidBackend> backend) {
    return installShared(std::move(backend), Options{});
}

void HeadsetHIDDeviceMonitor::resetShared() {
    std::shared_ptr<HeadsetHIDDeviceMonitor> old;
    {
        std::lock_guard lock(sharedMutex());
        old.swap(sharedInstance());
    }
    if (old) old->shutdown();
}

// ---- construction and teardown ---------------------------------------------------------

HeadsetHIDDeviceMonitor::HeadsetHIDDeviceMonitor(std::shared_ptr<platform::hid::HidBackend> backend, Options options)
    : options_(options),
      hidDeviceMonitor_(std::make_unique<IOHIDDeviceMonitor>(std::move(backend))),
      hidDeviceCallbacksAccessQueue_(Queue::serial("HeadsetHIDDeviceMonitor.hidDeviceCallbacks")),
      hidDeviceCallbackQueue_(Queue::serial("HeadsetHIDDeviceMonitor.CallbackQueue")) {
    // No list access runs before the first enumeration has completed.
    hidDeviceListAccessQueue_ = Queue::serial("HeadsetHIDDeviceMonitor.hidDeviceList", /*createSuspended=*/true);
}

std::shared_ptr<HeadsetHIDDeviceMonitor> HeadsetHIDDeviceMonitor::create(
    std::shared_ptr<platform::hid::HidBackend> backend, Options options) {
    std::shared_ptr<HeadsetHIDDeviceMonitor> registry(new HeadsetHIDDeviceMonitor(std::move(backend), options));
    // The handlers are in place before the discovery thread can post anything.
    registry->subscribe();
    registry->startDiscovery();
    return registry;
}

std::shared_ptr<HeadsetHIDDeviceMonitor> HeadsetHIDDeviceMonitor::create(
    std::shared_ptr<platform::hid::HidBackend> backend) {
    return create(std::move(backend), Options{});
}

void HeadsetHIDDeviceMonitor::subscribe() {
    auto& center = NotificationCenter::defaultCenter();
    // The handlers use `this` plainly: shutdown() removes them, and waits for
    // running ones, before the registry can end.
    observers_.emplace_back(center, HidDeviceConnected,
                            [this](const Notification& n) { deviceInsertedNotificationHandler(n); });
    observers_.emplace_back(center, HidDeviceDisconnected,
                            [this](const Notification& n) { deviceRemovedNotificationHandler(n); });
    observers_.emplace_back(center, HidDeviceEnumerationComplete,
                            [this](const Notification& n) { deviceEnumerationCompleteNotificationHandler(n); });
}

void HeadsetHIDDeviceMonitor::startDiscovery() {
    auto* monitor = hidDeviceMonitor_.get();
    hidDeviceDaemon_ = std::thread([monitor] { monitor->start(); });
}

HeadsetHIDDeviceMonitor::~HeadsetHIDDeviceMonitor() { shutdown(); }

void HeadsetHIDDeviceMonitor::shutdown() {
    {
        std::lock_guard lock(shutdownMutex_);
        if (shutDown_) return;
        shutDown_ = true;
    }
    hidDeviceMonitor_->stop();
    if (hidDeviceDaemon_.joinable()) {
        if (hidDeviceDaemon_.get_id() == std::this_thread::get_id()) {
            hidDeviceDaemon_.detach();  // cannot wait for itself; its run loop has been told to stop
        } else {
            hidDeviceDaemon_.join();
        }
    }
    hidDeviceMonitor_->invalidate();
    // Notifications already queued are handled, then no more arrive.
    hidDeviceMonitor_->callbackQueue()->sync([] {});
    observers_.clear();
    // No device event comes any more: dropping the handlers releases what they
    // hold (the headset data source keeps itself alive through them).
    {
        HidManagerCallbacks dropped;
        {
            std::lock_guard lock(hidManagerCallbacksMutex_);
            std::swap(dropped, hidManagerCallbacks_);
        }
    }

    // Let look-ups that wait for an enumeration that will not come return.
    {
        std::lock_guard lock(shutdownMutex_);
        if (!listQueueResumed_) {
            listQueueResumed_ = true;
            hidDeviceListAccessQueue_->resume();
        }
    }
    std::vector<DevicePtr> devices;
    hidDeviceListAccessQueue_->sync([&] { devices.swap(hidDeviceList_); });
    for (const auto& device : devices) device->deactivate();
    hidDeviceCallbacksAccessQueue_->sync([&] { hidDeviceCallbacks_.clear(); });
    hidDeviceCallbackQueue_->sync([] {});
}

// ---- notification handlers (on "IOHIDDeviceMonitor.CallbackQueue") -------------------

void HeadsetHIDDeviceMonitor::insertListed(const platform::hid::HidDeviceRef& hidDevice) {
    for (const auto& listed : hidDeviceList_)
        if (listed->device() == hidDevice) return;  // one object per HID interface
    auto device = HeadsetHIDDevice::create(hidDevice, options_.writeRetryDelay);
    hidDeviceList_.push_back(device);
    device->activate(shared_from_this());
}

void HeadsetHIDDeviceMonitor::deviceEnumerationCompleteNotificationHandler(const Notification& notification) {
    logger_.debug("Entering function: deviceEnumerationCompleteNotificationHandler()");
    auto list = notification.value<std::vector<IOHIDDeviceEntry>>(kHidDeviceListKey);
    bool first = false;
    if (list) {
        std::lock_guard lock(shutdownMutex_);
        first = !listQueueResumed_;
    }
    auto self = weak_from_this().lock();  // none while the registry ends
    // The first enumeration happens once; only the first announcement of it counts.
    if (list && first && self) {
        for (const auto& entry : *list)
            logger_.info("deviceEnumerationCompleteNotificationHandler(): serial number={}", entry.serialNumber);
        for (const auto& entry : *list) {
            // The callback table exists before the device can be looked up, so a
            // channel that registers as soon as it finds the device keeps its handlers.
            createCallbackTable(entry.serialNumber);
            // The list queue is still suspended: nothing else touches the list.
            insertListed(entry.device);
        }
        std::vector<HidDeviceCallbackArgs> args;
        args.reserve(list->size());
        for (const auto& entry : *list) args.emplace_back(entry);
        // Take the waiting callbacks before look-ups may run: a callback registered
        // once a look-up has returned is then called at once by its registration
        // (with the list), never later from here.
        std::vector<EnumerationCallback> callbacks;
        {
            std::lock_guard lock(hidManagerCallbacksMutex_);
            enumerationHandled_ = true;
            callbacks.swap(hidManagerCallbacks_.deviceEnumerationCompleted);
        }
        logger_.trace("Resume access to device list access queue");
        {
            std::lock_guard lock(shutdownMutex_);
            if (!listQueueResumed_) {
                listQueueResumed_ = true;
                hidDeviceListAccessQueue_->resume();
            }
        }
        for (const auto& callback : callbacks) callback(args);
    }
    logger_.debug("Leaving function: deviceEnumerationCompleteNotificationHandler()");
}

void HeadsetHIDDeviceMonitor::createCallbackTable(const std::string& serial) {
    // Keeps a table that handlers were already added to.
    hidDeviceCallbacksAccessQueue_->sync([&] { hidDeviceCallbacks_.try_emplace(serial); });
}

void HeadsetHIDDeviceMonitor::deviceInsertedNotificationHandler(const Notification& notification) {
    logger_.debug("Entering function: deviceInsertedNotificationHandler()");
    auto self = weak_from_this().lock();  // none while the registry ends
    auto entry = notification.value<IOHIDDeviceEntry>(kHidDeviceKey);
    if (entry && self) {
        logger_.info("deviceInsertedNotificationHandler(): serial number={}", entry->serialNumber);
        createCallbackTable(entry->serialNumber);
        hidDeviceListAccessQueue_->async([self, device = entry->device] { self->insertListed(device); });
        std::vector<DeviceCallback> callbacks;
        {
            std::lock_guard lock(hidManagerCallbacksMutex_);
            callbacks = hidManagerCallbacks_.deviceInserted;
        }
        const HidDeviceCallbackArgs args(*entry);
        for (const auto& callback : callbacks) callback(args);
    }
    logger_.debug("Leaving function: deviceInsertedNotificationHandler()");
}

void HeadsetHIDDeviceMonitor::deviceRemovedNotificationHandler(const Notification& notification) {
    logger_.debug("Entering function: deviceRemovedNotificationHandler()");
    auto self = weak_from_this().lock();  // none while the registry ends
    auto entry = notification.value<IOHIDDeviceEntry>(kHidDeviceKey);
    if (entry && self) {
        logger_.info("deviceRemovedNotificationHandler(): serial number={}", entry->serialNumber);
        // What the device sent before it went is handled before its removal is
        // told: its input reached the read queue before the removal came, but the
        // read queue, the mail callbacks' queue and this thread run apart. A base
        // that restarts drops off the bus right after announcing it, and the
        // announcement decides what the removal means. The wait is bounded: a
        // queue held up elsewhere does not hold up every other device's events.
        // (Before the first enumeration the list cannot be read here: no wait then.)
        const auto device = findHeadsetHIDDevice(entry->serialNumber);
        if (device && !(ranWithin(device->readQueue(), kReadBeforeRemovalWait) &&
                        ranWithin(hidDeviceCallbackQueue_, kReadBeforeRemovalWait)))
            logger_.warning("The mails of device {} before its removal were not handled within {} ms",
                            entry->serialNumber, kReadBeforeRemovalWait.count());
        hidDeviceListAccessQueue_->async([self, serial = entry->serialNumber] {
            auto& list = self->hidDeviceList_;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if ((*it)->serialNumber() == serial) {
                    // Not deactivated: whoever still holds it keeps it.
                    list.erase(it);
                    break;
                }
            }
        });
        hidDeviceCallbacksAccessQueue_->async(
            [self, serial = entry->serialNumber] { self->hidDeviceCallbacks_.erase(serial); });
        std::vector<DeviceCallback> callbacks;
        {
            std::lock_guard lock(hidManagerCallbacksMutex_);
            callbacks = hidManagerCallbacks_.deviceRemoved;
        }
        const HidDeviceCallbackArgs args(*entry);
        for (const auto& callback : callbacks) callback(args);
    }
    logger_.debug("Leaving function: deviceRemovedNotificationHandler()");
}

// ---- device events for the headset data source ----------------------------------------

void HeadsetHIDDeviceMonitor::registerDeviceInsertedCallback(DeviceCallback callback) {
    std::lock_guard lock(hidManagerCallbacksMutex_);
    hidManagerCallbacks_.deviceInserted.push_back(std::move(callback));
}

void HeadsetHIDDeviceMonitor::registerDeviceRemovedCallback(DeviceCallback callback) {
    std::lock_guard lock(hidManagerCallbacksMutex_);
    hidManagerCallbacks_.deviceRemoved.push_back(std::move(callback));
}

void HeadsetHIDDeviceMonitor::registerDeviceEnumerationCompletedCallback(EnumerationCallback callback) {
    {
        std::lock_guard lock(hidManagerCallbacksMutex_);
        if (!enumerationHandled_) {
            hidManagerCallbacks_.deviceEnumerationCompleted.push_back(std::move(callback));
            return;
        }
    }
    auto args = hidDeviceListAccessQueue_->syncResult([&] {
        std::vector<HidDeviceCallbackArgs> out;
        out.reserve(hidDeviceList_.size());
        for (const auto& device : hidDeviceList_)
            out.emplace_back(device->device(),
                             device->device()->stringProperty(platform::hid::kSerialNumberKey).value_or(""));
        return out;
    });
    callback(args);
}

// ---- look-ups ---------------------------------------------------------------------------

bool HeadsetHIDDeviceMonitor::lookUpMustNotWait() const {
    std::lock_guard lock(shutdownMutex_);
    return !listQueueResumed_ && hidDeviceMonitor_->callbackQueue()->isCurrent();
}

std::vector<HeadsetHIDDeviceMonitor::DevicePtr> HeadsetHIDDeviceMonitor::findHeadsetHIDDevices() {
    logger_.trace("Entering function: findHeadsetHIDDevices()");
    std::vector<DevicePtr> result;
    if (!lookUpMustNotWait()) {
        result = hidDeviceListAccessQueue_->syncResult([&] {
            logger_.trace("Executing on queue: findHeadsetHIDDevices()");
            return hidDeviceList_;
        });
    }
    logger_.trace("Leaving function: findHeadsetHIDDevices()");
    return result;
}

HeadsetHIDDeviceMonitor::DevicePtr HeadsetHIDDeviceMonitor::findHeadsetHIDDevice(const std::string& serialNumber) {
    logger_.trace("Entering function: findHeadsetHIDDevice(serialNumber: {})", serialNumber);
    DevicePtr result;
    if (!lookUpMustNotWait()) {
        result = hidDeviceListAccessQueue_->syncResult([&]() -> DevicePtr {
            logger_.trace("Executing on queue: findHeadsetHIDDevice()");
            for (const auto& device : hidDeviceList_)
                if (device->serialNumber() == serialNumber) return device;
            return nullptr;
        });
    }
    logger_.trace("Leaving function: findHeadsetHIDDevice(serialNumber: {})", serialNumber);
    return result;
}

HeadsetHIDDeviceMonitor::DevicePtr HeadsetHIDDeviceMonitor::findHeadsetHIDDeviceWithFriendlyName(
    const std::string& friendlyName) {
    logger_.trace("Entering function: findHeadsetHIDDevice(friendlyName: {})", friendlyName);
    DevicePtr result;
    if (!lookUpMustNotWait()) {
        result = hidDeviceListAccessQueue_->syncResult([&]() -> DevicePtr {
            logger_.trace("Executing on queue: findHeadsetHIDDevice()");
            for (const auto& device : hidDeviceList_)
                if (device->name() == friendlyName) return device;
            return nullptr;
        });
    }
    logger_.trace("Leaving function: findHeadsetHIDDevice(friendlyName: {})", friendlyName);
    return result;
}

// ---- channel callbacks ------------------------------------------------------------------

void HeadsetHIDDeviceMonitor::changeContainer(const std::string& serial,
                                              std::function<void(HidDeviceCallbackContainer&)> change) {
    auto self = shared_from_this();
    hidDeviceCallbacksAccessQueue_->async([self, serial, change = std::move(change)] {
        auto it = self->hidDeviceCallbacks_.find(serial);
        if (it != self->hidDeviceCallbacks_.end()) change(it->second);
    });
}

void HeadsetHIDDeviceMonitor::addMailReceivedCallback(const std::string& serial,
                                                      const HidDeviceCallbackPurpose& purpose,
                                                      MailReceivedCallback callback) {
    changeContainer(serial, [purpose, callback = std::move(callback)](HidDeviceCallbackContainer& c) {
        c.mailReceived.insert_or_assign(purpose, callback);
    });
}

void HeadsetHIDDeviceMonitor::addMailSendErrorCallback(const std::string& serial,
                                                       const HidDeviceCallbackPurpose& purpose,
                                                       MailSendErrorCallback callback) {
    changeContainer(serial, [purpose, callback = std::move(callback)](HidDeviceCallbackContainer& c) {
        c.mailSendError.insert_or_assign(purpose, callback);
    });
}

void HeadsetHIDDeviceMonitor::addHidWriteStatusChangedCallback(const std::string& serial,
                                                               const HidDeviceCallbackPurpose& purpose,
                                                               HidWriteStatusChangedCallback callback) {
    changeContainer(serial, [purpose, callback = std::move(callback)](HidDeviceCallbackContainer& c) {
        c.hidWriteStatusChanged.insert_or_assign(purpose, callback);
    });
}

void HeadsetHIDDeviceMonitor::removeMailReceivedCallback(const std::string& serial,
                                                         const HidDeviceCallbackPurpose& purpose) {
    changeContainer(serial, [purpose](HidDeviceCallbackContainer& c) { c.mailReceived.erase(purpose); });
}

void HeadsetHIDDeviceMonitor::removeMailSendErrorCallback(const std::string& serial,
                                                          const HidDeviceCallbackPurpose& purpose) {
    changeContainer(serial, [purpose](HidDeviceCallbackContainer& c) { c.mailSendError.erase(purpose); });
}

void HeadsetHIDDeviceMonitor::removeHidWriteStatusChangedCallback(const std::string& serial,
                                                                  const HidDeviceCallbackPurpose& purpose) {
    changeContainer(serial, [purpose](HidDeviceCallbackContainer& c) { c.hidWriteStatusChanged.erase(purpose); });
}

// ---- dispatch (on the devices' queues) ---------------------------------------------------

namespace {

// The exclusive purpose of a table, when one is registered.
template <class Table>
typename Table::const_iterator exclusiveEntry(const Table& table) {
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->first.isExclusive) return it;
    return table.end();
}

}  // namespace

void HeadsetHIDDeviceMonitor::hidDeviceReceivedMail(const DevicePtr& device, const Bytes& mail) {
    dispatchMail(device, mail);
}

void HeadsetHIDDeviceMonitor::hidDeviceEncounteredSendMailError(const DevicePtr& device,
                                                                HeadsetHIDDeviceErrorCode error) {
    dispatchSendError(device, error);
}

void HeadsetHIDDeviceMonitor::hidDeviceChangedHidWriteStatus(const DevicePtr& device, std::int32_t writeCode) {
    dispatchWriteStatus(device, writeCode);
}

void HeadsetHIDDeviceMonitor::dispatchMail(const DevicePtr& device, const Bytes& mail) {
    hidDeviceCallbacksAccessQueue_->sync([&] {
        auto it = hidDeviceCallbacks_.find(device->serialNumber());
        if (it == hidDeviceCallbacks_.end()) return;
        auto primitive = mailPrimitive(mail);
        if (!primitive) return;
        const auto& table = it->second.mailReceived;
        auto deliver = [&](const MailReceivedCallback& callback) {
            hidDeviceCallbackQueue_->async([callback, device, mail] { callback(device, mail); });
        };
        if (auto exclusive = exclusiveEntry(table); exclusive != table.end()) {
            if (exclusive->first.acceptsPrimitive(*primitive)) deliver(exclusive->second);
            return;
        }
        for (const auto& [purpose, callback] : table)
            if (purpose.acceptsPrimitive(*primitive)) deliver(callback);
    });
}

void HeadsetHIDDeviceMonitor::dispatchSendError(const DevicePtr& device, HeadsetHIDDeviceErrorCode error) {
    hidDeviceCallbacksAccessQueue_->sync([&] {
        auto it = hidDeviceCallbacks_.find(device->serialNumber());
        if (it == hidDeviceCallbacks_.end()) return;
        const auto& table = it->second.mailSendError;
        auto deliver = [&](const MailSendErrorCallback& callback) {
            hidDeviceCallbackQueue_->async([callback, device, error] { callback(device, error); });
        };
        if (auto exclusive = exclusiveEntry(table); exclusive != table.end()) {
            deliver(exclusive->second);
            return;
        }
        for (const auto& [purpose, callback] : table) deliver(callback);
    });
}

void HeadsetHIDDeviceMonitor::dispatchWriteStatus(const DevicePtr& device, std::int32_t writeCode) {
    hidDeviceCallbacksAccessQueue_->sync([&] {
        auto it = hidDeviceCallbacks_.find(device->serialNumber());
        if (it == hidDeviceCallbacks_.end()) return;
        const auto& table = it->second.hidWriteStatusChanged;
        auto deliver = [&](const HidWriteStatusChangedCallback& callback) {
            hidDeviceCallbackQueue_->async([callback, device, writeCode] { callback(device, writeCode); });
        };
        if (auto exclusive = exclusiveEntry(table); exclusive != table.end()) {
            deliver(exclusive->second);
            return;
        }
        for (const auto& [purpose, callback] : table) deliver(callback);
    });
}

}  // namespace earlink
