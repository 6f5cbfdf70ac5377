/*
 * Finds devices through a backend, opens those whose vendor and product match, and tells the
 * client when they come and go. The manager's shared State is the sink the backend reports to:
 * admit() matches, opens and stores a device, reportHeld() passes on those not yet reported, and
 * removal or closing takes them out again. A run loop has to be scheduled before open() can
 * succeed. A device wraps its I/O object and passes input reports to one replaceable callback.
 * Client callbacks run with the state and callback mutexes released, so they may call back in.
 */
#include "Platform/Hid/Hid.h"

#include "Platform/Dispatch/Dispatch.h"

#include <algorithm>
#include <set>

namespace platform::hid {

// ---------------------------------------------------------------- HidDevice

std::shared_ptr<HidDevice> HidDevice::create(Properties properties, std::unique_ptr<HidDeviceIo> io) {
    return std::shared_ptr<HidDevice>(new HidDevice(std::move(properties), std::move(io)));
}

HidDevice::HidDevice(Properties properties, std::unique_ptr<HidDeviceIo> io)
    : properties_(std::move(properties)), io_(std::move(io)) {}

HidDevice::~HidDevice() {
    if (io_) io_->close();
}

// The pointer leads into the device's own map and holds no longer than the device does.
const PropertyValue* HidDevice::property(std::string_view key) const {
    auto it = properties_.find(key);
    return it == properties_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> HidDevice::integerProperty(std::string_view key) const {
    const PropertyValue* v = property(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    return std::nullopt;
}

std::optional<std::string> HidDevice::stringProperty(std::string_view key) const {
    const PropertyValue* v = property(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

std::optional<std::vector<UsagePair>> HidDevice::usagePairs() const {
    const PropertyValue* v = property(kDeviceUsagePairsKey);
    if (v == nullptr) return std::nullopt;
    if (const auto* p = std::get_if<std::vector<UsagePair>>(v)) return *p;
    return std::nullopt;
}

std::int64_t HidDevice::vendorId() const { return integerProperty(kVendorIDKey).value_or(0); }
std::int64_t HidDevice::productId() const { return integerProperty(kProductIDKey).value_or(0); }

std::size_t HidDevice::hashValue() const { return std::hash<const void*>{}(this); }

HidReturn HidDevice::open() {
    if (!io_) return kIOReturnNotOpen;
    std::lock_guard lock(openMutex_);
    if (io_->isOpen()) return kIOReturnSuccess;
    // The device owns the I/O object that is given this handler; a strong reference kept there
    // would be a cycle, and the device would never be destroyed.
    std::weak_ptr<HidDevice> weak = weak_from_this();
    return io_->open([weak](const std::uint8_t* data, std::size_t length) {
        if (auto self = weak.lock()) self->deliver(data, length);
    });
}

void HidDevice::close() {
    if (!io_) return;
    std::lock_guard lock(openMutex_);
    io_->close();
}

bool HidDevice::isOpen() const { return io_ && io_->isOpen(); }

void HidDevice::setInputReportCallback(InputReportCallback callback) {
    std::unique_lock lock(callbackMutex_);
    // Waits out a call in progress, so the old callback is not running once this returns. On the
    // delivering thread the wait is skipped: a callback that replaces itself would otherwise wait
    // for its own end.
    callbackIdle_.wait(lock, [&] { return delivering_ == 0 || deliveringThread_ == std::this_thread::get_id(); });
    callback_ = std::move(callback);
}

void HidDevice::deliver(const std::uint8_t* data, std::size_t length) {
    std::unique_lock lock(callbackMutex_);
    if (!callback_) return;
    // The copy keeps the callable alive if the callback is replaced during the call.
    InputReportCallback callback = callback_;
    ++delivering_;
    deliveringThread_ = std::this_thread::get_id();
    lock.unlock();
    callback(data, length);
    lock.lock();
    if (--delivering_ == 0) deliveringThread_ = {};
    lock.unlock();
    callbackIdle_.notify_all();
}

HidReturn HidDevice::setReport(ReportType type, std::uint8_t reportId, const std::uint8_t* data, std::size_t length) {
    if (!io_) return kIOReturnNotOpen;
    if (data == nullptr && length != 0) return kIOReturnError;
    return io_->setReport(type, reportId, data, length);
}

// ---------------------------------------------------------------- HidManager

struct HidManager::State : HidBackendSink, std::enable_shared_from_this<HidManager::State> {
    explicit State(std::shared_ptr<HidBackend> b) : backend(std::move(b)) {}

    const std::shared_ptr<HidBackend> backend;

    // Serialises admission (match, open, insert) of a device.
    std::mutex admitMutex;

    // Guards the fields below. Where both mutexes are needed, admitMutex is taken first; the
    // reverse order could deadlock.
    mutable std::mutex mutex;
    std::vector<DeviceMatch> matches;
    DeviceCallback matchingCallback;
    DeviceCallback removalCallback;
    std::shared_ptr<dispatch::RunLoop> loop;
    bool open = false;
    std::vector<HidDeviceRef> devices;
    // Entries are raw pointers, kept valid by `devices`: a device that goes leaves both in the
    // same locked step.
    std::set<HidDevice*> reported;  // held devices already given to the matching callback

    bool matchesLocked(const HidDevice& device) const {
        const auto vendor = device.integerProperty(kVendorIDKey);
        const auto product = device.integerProperty(kProductIDKey);
        // A device that lacks either number matches nothing, not even an entry with 0.
        if (!vendor || !product) return false;
        return std::any_of(matches.begin(), matches.end(),
                           [&](const DeviceMatch& m) { return m.vendorId == *vendor && m.productId == *product; });
    }

    bool heldLocked(const HidDevice* device) const {
        return std::any_of(devices.begin(), devices.end(), [&](const HidDeviceRef& d) { return d.get() == device; });
    }

    // True when the device is now held.
    bool admit(const HidDeviceRef& device) {
        // Held through open(), so a device announced twice at once is opened and stored once; the
        // state mutex is free meanwhile, and copyDevices() need not wait for a slow open.
        std::lock_guard admitLock(admitMutex);
        {
            std::lock_guard lock(mutex);
            if (!open || !matchesLocked(*device)) return false;
            if (heldLocked(device.get())) return true;
        }
        if (device->open() != kIOReturnSuccess) return false;  // the backend logged why
        std::lock_guard lock(mutex);
        if (!open) {
            device->close();
            return false;
        }
        devices.push_back(device);
        return true;
    }

    // Gives every held device not yet reported to the matching callback.
    void reportHeld() {
        std::vector<HidDeviceRef> fresh;
        DeviceCallback callback;
        {
            std::lock_guard lock(mutex);
            if (!open || !matchingCallback) return;
            callback = matchingCallback;
            for (const auto& d : devices) {
                // insert() says whether the pointer was new, so a device is marked before its
                // callback runs and a call from another thread skips it.
                if (reported.insert(d.get()).second) fresh.push_back(d);
            }
        }
        for (const auto& d : fresh) callback(d);
    }

    void postReportHeld() {
        std::shared_ptr<dispatch::RunLoop> l;
        {
            std::lock_guard lock(mutex);
            if (!open || !matchingCallback) return;
            l = loop;
        }
        if (!l) return;
        // A block still queued does not keep the state alive; it does nothing once the state is
        // gone.
        std::weak_ptr<State> weak = weak_from_this();
        l->post([weak] {
            if (auto self = weak.lock()) self->reportHeld();
        });
    }

    void deviceArrived(const HidDeviceRef& device) override {
        if (!admit(device)) return;
        reportHeld();
    }

    void deviceRemoved(const HidDeviceRef& device) override {
        DeviceCallback callback;
        {
            // Waits for an admission in progress, so a device removed while it is being opened is
            // found in the list.
            std::lock_guard admitLock(admitMutex);
            std::lock_guard lock(mutex);
            auto it = std::find(devices.begin(), devices.end(), device);
            // A device never held, or already dropped by close(), is not announced as removed.
            if (it == devices.end()) return;
            devices.erase(it);
            reported.erase(device.get());
            callback = removalCallback;
        }
        device->close();
        if (callback) callback(device);
    }

    void stopAndClose() {
        std::vector<HidDeviceRef> held;
        {
            std::lock_guard admitLock(admitMutex);
            std::lock_guard lock(mutex);
            if (!open) return;
            // From here until the next open(), admit() refuses arrivals, so nothing joins the list
            // after it is emptied. A second close stops at the test above.
            open = false;
            held.swap(devices);
            reported.clear();
        }
        // Called without the locks, so a sink call still running can take them and finish.
        backend->stop();
        for (const auto& d : held) d->close();
    }
};

HidManager::HidManager(std::shared_ptr<HidBackend> backend) : state_(std::make_shared<State>(std::move(backend))) {}

HidManager::~HidManager() { close(); }

void HidManager::setDeviceMatchingMultiple(std::vector<DeviceMatch> matches) {
    std::lock_guard lock(state_->mutex);
    state_->matches = std::move(matches);
}

void HidManager::registerDeviceMatchingCallback(DeviceCallback callback) {
    {
        std::lock_guard lock(state_->mutex);
        state_->matchingCallback = std::move(callback);
        // A new callback is told of the held devices again, including those the old one was given.
        state_->reported.clear();
    }
    state_->postReportHeld();
}

void HidManager::registerDeviceRemovalCallback(DeviceCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->removalCallback = std::move(callback);
}

void HidManager::scheduleWithRunLoop(std::shared_ptr<dispatch::RunLoop> loop) {
    std::lock_guard lock(state_->mutex);
    state_->loop = std::move(loop);
}

void HidManager::unscheduleFromRunLoop() {
    // Without a run loop nothing could be delivered: discovery stops with it.
    close();
    std::lock_guard lock(state_->mutex);
    state_->loop.reset();
}

HidReturn HidManager::open() {
    std::shared_ptr<dispatch::RunLoop> loop;
    {
        std::lock_guard admitLock(state_->admitMutex);
        std::lock_guard lock(state_->mutex);
        if (state_->open) return kIOReturnSuccess;
        if (!state_->loop || !state_->backend) return kIOReturnNotOpen;
        loop = state_->loop;
        // Set before start(), because admit() turns devices away while this is false.
        state_->open = true;
    }
    const auto present = state_->backend->start(loop, state_);
    // A device that does not match or cannot be opened is left out; open() still succeeds.
    for (const auto& device : present) state_->admit(device);
    state_->postReportHeld();
    return kIOReturnSuccess;
}

void HidManager::close() { state_->stopAndClose(); }

std::vector<HidDeviceRef> HidManager::copyDevices() const {
    std::lock_guard lock(state_->mutex);
    return state_->devices;
}

}  // namespace platform::hid
