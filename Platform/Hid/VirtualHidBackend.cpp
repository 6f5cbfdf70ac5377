/*
 * Keeps HID devices in memory and plays the bus for them: callers attach and detach devices and
 * send input reports, while the host side opens them and writes reports through an I/O object per
 * device. Both sides meet in one shared state under a single mutex. Arrivals, removals and input
 * reports are posted to the run loop given to start, while output reports are handled on the
 * thread that sends them. Sink calls, input callbacks and output hooks run after the mutex is
 * released, so they may call back into the backend.
 */
#include "Platform/Hid/VirtualHidBackend.h"

#include "Platform/Dispatch/Dispatch.h"

#include <deque>
#include <limits>
#include <map>
#include <mutex>

namespace platform::hid {

namespace {

// An entry stays in the map after detach, so its recorded outputs can still be read and reports
// already posted can still find their callback.
struct VirtualDevice {
    std::weak_ptr<HidDevice> device;  // the manager holds it; the backend must not keep it alive
    HidDeviceRef keep;                // held while attached, so tests can look it up
    bool attached = true;
    bool open = false;
    int hostCloses = 0;  // how often the host closed it
    InputReportCallback deliver;
    std::deque<VirtualHidBackend::OutputReport> outputs;
    VirtualHidBackend::OutputReportHook hook;
    int refuseCount = 0;
    HidReturn refuseCode = kIOReturnError;
};

}  // namespace

// The backend owns this state; I/O objects and posted tasks hold it weakly, so once the backend is
// gone they find nothing and give up instead of prolonging its life.
struct VirtualHidBackend::Shared {
    mutable std::mutex mutex;
    Handle nextHandle = 1;
    std::map<Handle, VirtualDevice> devices;
    std::shared_ptr<dispatch::RunLoop> loop;
    std::weak_ptr<HidBackendSink> sink;
    std::uint64_t generation = 0;  // bumped by start and stop; stale posts check it
    std::size_t keptOutputs = std::numeric_limits<std::size_t>::max();  // per device

    // Posts `call` with the current sink to the loop; nothing when not started.
    void postToSinkLocked(std::function<void(HidBackendSink&)> call, const std::shared_ptr<Shared>& self) {
        if (!loop) return;
        const std::uint64_t gen = generation;
        std::weak_ptr<Shared> weak = self;
        // The caller holds the mutex here and the task locks it again, so post must queue the task
        // rather than run it inline.
        loop->post([weak, gen, call = std::move(call)] {
            auto shared = weak.lock();
            if (!shared) return;
            std::shared_ptr<HidBackendSink> target;
            {
                std::lock_guard lock(shared->mutex);
                // Drops tasks from an earlier run: one posted in generation 1 is discarded once
                // stop has made it 2, even if a new start has set another sink.
                if (shared->generation != gen) return;
                target = shared->sink.lock();
            }
            if (target) call(*target);
        });
    }
};

namespace {

class VirtualIo : public HidDeviceIo {
public:
    VirtualIo(std::weak_ptr<VirtualHidBackend::Shared> shared, VirtualHidBackend::Handle handle)
        : shared_(std::move(shared)), handle_(handle) {}

    HidReturn open(InputReportCallback deliver) override {
        auto shared = shared_.lock();
        if (!shared) return kIOReturnNotOpen;
        std::lock_guard lock(shared->mutex);
        auto it = shared->devices.find(handle_);
        if (it == shared->devices.end() || !it->second.attached) return kIOReturnNotOpen;
        // Opening an open device succeeds but keeps the first callback; the new one is ignored.
        if (!it->second.open) {
            it->second.open = true;
            it->second.deliver = std::move(deliver);
        }
        return kIOReturnSuccess;
    }

    void close() override {
        auto shared = shared_.lock();
        if (!shared) return;
        std::lock_guard lock(shared->mutex);
        auto it = shared->devices.find(handle_);
        if (it == shared->devices.end()) return;
        it->second.open = false;
        it->second.deliver = nullptr;
        // Counted even when the device is already detached. Detach itself does not count, which
        // lets a pending input report tell a host close from an unplug.
        ++it->second.hostCloses;
    }

    bool isOpen() const override {
        auto shared = shared_.lock();
        if (!shared) return false;
        std::lock_guard lock(shared->mutex);
        auto it = shared->devices.find(handle_);
        return it != shared->devices.end() && it->second.open;
    }

    HidReturn setReport(ReportType type, std::uint8_t reportId, const std::uint8_t* data, std::size_t length) override {
        auto shared = shared_.lock();
        if (!shared) return kIOReturnNotOpen;
        VirtualHidBackend::OutputReportHook hook;
        VirtualHidBackend::OutputReport report{type, reportId, std::vector<std::uint8_t>(data, data + length)};
        {
            std::lock_guard lock(shared->mutex);
            auto it = shared->devices.find(handle_);
            if (it == shared->devices.end() || !it->second.open) return kIOReturnNotOpen;
            VirtualDevice& d = it->second;
            // A refused report uses up one refusal and is neither recorded nor passed to the hook.
            // Reports to a closed device fail earlier and use up none.
            if (d.refuseCount > 0) {
                --d.refuseCount;
                return d.refuseCode;
            }
            if (shared->keptOutputs > 0) {
                // The oldest report makes room: with a limit of 2 and A, B stored, C leaves B, C.
                // A limit of 0 stores nothing, but the hook still runs.
                if (d.outputs.size() >= shared->keptOutputs) d.outputs.pop_front();
                d.outputs.push_back(report);
            }
            // Copied so that it can run without the mutex; a hook replaced meanwhile takes effect
            // from the next report.
            hook = d.hook;
        }
        if (hook) hook(handle_, report);
        return kIOReturnSuccess;
    }

private:
    std::weak_ptr<VirtualHidBackend::Shared> shared_;
    VirtualHidBackend::Handle handle_;
};

}  // namespace

std::shared_ptr<VirtualHidBackend> VirtualHidBackend::create() {
    return std::shared_ptr<VirtualHidBackend>(new VirtualHidBackend());
}

VirtualHidBackend::VirtualHidBackend() : shared_(std::make_shared<Shared>()) {}

VirtualHidBackend::~VirtualHidBackend() = default;

// The handle is reserved first because the I/O object needs it, and the device is created without
// the mutex held. Until the entry is added, calls through that I/O object find no device and
// report it as not open.
VirtualHidBackend::Handle VirtualHidBackend::attach(Properties properties, OutputReportHook hook) {
    Handle handle = 0;
    {
        std::lock_guard lock(shared_->mutex);
        handle = shared_->nextHandle++;
    }
    auto device = HidDevice::create(std::move(properties), std::make_unique<VirtualIo>(shared_, handle));
    std::lock_guard lock(shared_->mutex);
    VirtualDevice& d = shared_->devices[handle];
    d.device = device;
    d.keep = device;
    d.hook = std::move(hook);
    // Posts nothing before start, whose returned list then includes the device. Both run under the
    // mutex, so a device is announced to a run in one way only.
    shared_->postToSinkLocked([device](HidBackendSink& sink) { sink.deviceArrived(device); }, shared_);
    return handle;
}

void VirtualHidBackend::detach(Handle handle) {
    // Declared before the lock: dropping the last reference closes the device,
    // which takes the lock again.
    HidDeviceRef device;
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->devices.find(handle);
    if (it == shared_->devices.end() || !it->second.attached) return;
    VirtualDevice& d = it->second;
    d.attached = false;
    d.open = false;
    d.deliver = nullptr;
    device = std::move(d.keep);
    if (device) {
        shared_->postToSinkLocked([device](HidBackendSink& sink) { sink.deviceRemoved(device); }, shared_);
    }
}

// After detach this still finds the device as long as something else holds it, such as the pending
// removal task; otherwise it returns null.
HidDeviceRef VirtualHidBackend::device(Handle handle) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->devices.find(handle);
    return it == shared_->devices.end() ? nullptr : it->second.device.lock();
}

// True means the report was queued, not that the host received it. Whether it is delivered is
// decided when the task runs.
bool VirtualHidBackend::sendInputReport(Handle handle, std::vector<std::uint8_t> report) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->devices.find(handle);
    if (it == shared_->devices.end() || !it->second.attached || !shared_->loop) return false;
    std::weak_ptr<Shared> weak = shared_;
    // A report sent while the host had the device open reaches it even when the
    // device leaves the bus before the loop delivers it (the removal comes after
    // it), as the host still reads what a device sent before it went; not when
    // the host closed the device meanwhile.
    InputReportCallback sentTo = it->second.open ? it->second.deliver : nullptr;
    const int closes = it->second.hostCloses;
    shared_->loop->post([weak, handle, report = std::move(report), sentTo = std::move(sentTo), closes] {
        auto shared = weak.lock();
        if (!shared) return;
        InputReportCallback deliver;
        {
            std::lock_guard lock(shared->mutex);
            auto it = shared->devices.find(handle);
            if (it == shared->devices.end()) return;
            // An open device gets the report through its current callback, even if it was opened
            // after the send. If it was open at the send with 0 closes and then detached, the
            // count is still 0 and the saved callback is used; a host close makes it 1 and the
            // report is dropped.
            if (it->second.open) deliver = it->second.deliver;
            else if (!it->second.attached && it->second.hostCloses == closes) deliver = sentTo;
        }
        if (deliver) deliver(report.data(), report.size());
    });
    return true;
}

std::vector<VirtualHidBackend::OutputReport> VirtualHidBackend::outputReports(Handle handle) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->devices.find(handle);
    if (it == shared_->devices.end()) return {};
    return {it->second.outputs.begin(), it->second.outputs.end()};
}

// The limit applies to each device, including detached ones and those attached later. Lowering it
// discards the oldest reports at once.
void VirtualHidBackend::keepOutputReports(std::size_t count) {
    std::lock_guard lock(shared_->mutex);
    shared_->keptOutputs = count;
    for (auto& [handle, device] : shared_->devices) {
        while (device.outputs.size() > count) device.outputs.pop_front();
    }
}

void VirtualHidBackend::setOutputReportHook(Handle handle, OutputReportHook hook) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->devices.find(handle);
    if (it != shared_->devices.end()) it->second.hook = std::move(hook);
}

void VirtualHidBackend::refuseSetReport(Handle handle, int count, HidReturn code) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->devices.find(handle);
    if (it == shared_->devices.end()) return;
    // Replaces any refusals still left rather than adding to them; zero or a negative count
    // cancels them.
    it->second.refuseCount = count < 0 ? 0 : count;
    it->second.refuseCode = code;
}

std::vector<HidDeviceRef> VirtualHidBackend::start(std::shared_ptr<dispatch::RunLoop> loop,
                                                   std::weak_ptr<HidBackendSink> sink) {
    std::lock_guard lock(shared_->mutex);
    shared_->loop = std::move(loop);
    shared_->sink = std::move(sink);
    // Tasks posted from here on carry the new generation. Devices already present go back in the
    // list and cause no arrival call.
    ++shared_->generation;
    std::vector<HidDeviceRef> present;
    for (auto& [handle, d] : shared_->devices) {
        if (d.attached && d.keep) present.push_back(d.keep);
    }
    return present;
}

// Devices stay attached and keep their open state, so a later start lists them again.
void VirtualHidBackend::stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->loop.reset();
    shared_->sink.reset();
    ++shared_->generation;
}

}  // namespace platform::hid
