/*
 * Turns the HID manager's callbacks into notifications in a fixed order. start() takes a snapshot
 * of the devices present, then the run loop reports devices one by one into a second set.
 * Enumeration is complete when each snapshot member has been reported or removed; until then
 * arrivals are only collected, and afterwards each one is posted singly. Sets and flag change on
 * the discovery thread, while posting is handed to the serial queue.
 */
#include "Earlink/Transport/IOHIDDeviceMonitor.h"
#include "Gearbase/KnownDevices.h"

#include "Platform/Notifications/NotificationCenter.h"

#include <algorithm>

namespace earlink {

using platform::hid::HidDeviceRef;
using platform::notifications::NotificationCenter;

namespace {

// Shortened for log lines only; the sets tell devices apart by HidDeviceRef, so a collision here
// does no harm.
std::uint32_t hash32(const HidDeviceRef& device) { return static_cast<std::uint32_t>(device->hashValue()); }

std::string serialNumberOf(const HidDeviceRef& device) {
    return device->stringProperty(platform::hid::kSerialNumberKey).value_or(std::string());
}

}  // namespace

// serialNumberOf reads the member, not the moved-from parameter, so device must stay declared
// before serialNumber.
IOHIDDeviceEntry::IOHIDDeviceEntry(HidDeviceRef d) : device(std::move(d)), serialNumber(serialNumberOf(device)) {}

const std::vector<HIDMonitorData>& knownHeadsetDevices() {
    // Filled once, on the first call; later calls return the same vector.
    static const std::vector<HIDMonitorData> table = [] {
        std::vector<HIDMonitorData> rows;
        for (const auto& device : gearbase::devices::kKnownDevices)
            if (device.discoverable) rows.push_back(HIDMonitorData{device.vendorId, device.productId});
        return rows;
    }();
    return table;
}

IOHIDDeviceMonitor::IOHIDDeviceMonitor(std::shared_ptr<platform::hid::HidBackend> backend)
    : knownDevices_(knownHeadsetDevices()),
      managerRef_(std::make_unique<platform::hid::HidManager>(std::move(backend))),
      runLoop_(platform::dispatch::RunLoop::create()),
      callbackQueue_(platform::dispatch::Queue::serial("IOHIDDeviceMonitor.CallbackQueue")) {}

IOHIDDeviceMonitor::~IOHIDDeviceMonitor() { invalidate(); }

void IOHIDDeviceMonitor::invalidate() {
    managerRef_->unscheduleFromRunLoop();
    managerRef_->close();
}

void IOHIDDeviceMonitor::stop() { runLoop_->stop(); }

void IOHIDDeviceMonitor::start() {
    logger_.trace("Entering function: start()");

    std::vector<platform::hid::DeviceMatch> matches;
    matches.reserve(knownDevices_.size());
    // Matching covers vendor and product only; the usage page is checked per device in
    // insertIfUsagePageMatches.
    for (const auto& row : knownDevices_) matches.push_back({row.vendorId, row.productId});
    managerRef_->setDeviceMatchingMultiple(std::move(matches));
    managerRef_->scheduleWithRunLoop(runLoop_);
    // A manager that fails to open holds no devices; the enumeration then
    // completes at once, empty.
    managerRef_->open();

    // The snapshot only decides when enumeration is complete. The posted list comes from
    // enumeratedDevices_, which the matching callback fills.
    for (const auto& device : managerRef_->copyDevices())
        insertIfUsagePageMatches(device, norqEaiUsagePage, initialDevices_);
    logger_.info("Number of initially enumerated devices: {}", initialDevices_.size());
    for (const auto& device : initialDevices_) logger_.debug("Device hash value: 0x{:08X}", hash32(device));

    // With an empty snapshot there is no report to wait for, so completion is posted here, before
    // the callbacks are registered, with an empty list.
    enumerationComplete_ = initialDevices_.empty();
    if (enumerationComplete_) postEnumerationComplete();

    // The callbacks run on this thread's run loop, so the two sets need no lock.
    managerRef_->registerDeviceMatchingCallback([this](const HidDeviceRef& d) { rawDeviceAdded(d); });
    managerRef_->registerDeviceRemovalCallback([this](const HidDeviceRef& d) { rawDeviceRemoved(d); });

    runLoop_->run();
    logger_.trace("Leaving function: start()");
}

// Returns whether one of the device's usage pairs has the page, not whether the device was new to
// the set: inserting it again changes nothing and still gives true.
bool IOHIDDeviceMonitor::insertIfUsagePageMatches(const HidDeviceRef& device, std::int64_t usagePage, DeviceSet& set) {
    if (auto pairs = device->usagePairs()) {
        for (const auto& pair : *pairs) {
            if (pair.usagePage == usagePage) {
                set.insert(device);
                return true;
            }
        }
    }
    logger_.trace("Ignoring device with missing or wrong usage page information, hash value=0x{:08X}", hash32(device));
    return false;
}

bool IOHIDDeviceMonitor::initialDevicesReported() const {
    // True for an empty snapshot as well. With A and B in it and only A reported, the result is
    // false until B is reported or removed.
    return std::all_of(initialDevices_.begin(), initialDevices_.end(),
                       [&](const HidDeviceRef& d) { return enumeratedDevices_.count(d) != 0; });
}

void IOHIDDeviceMonitor::rawDeviceAdded(const HidDeviceRef& device) {
    logger_.debug("Entering function: rawDeviceAdded()");
    if (insertIfUsagePageMatches(device, norqEaiUsagePage, enumeratedDevices_)) {
        IOHIDDeviceEntry entry(device);
        logger_.info("Device added: hash value=0x{:08X}, serial number={}", hash32(device), entry.serialNumber);
        if (enumerationComplete_) {
            // The entry is copied into the job, so the serial number is read on the discovery
            // thread and not on the queue.
            callbackQueue_->async([this, entry] {
                NotificationCenter::defaultCenter().post(HidDeviceConnected, this, {{kHidDeviceKey, entry}});
            });
        } else if (initialDevicesReported()) {
            // A device that arrived during the enumeration without being in the
            // initial copy does not hold it up; it is listed with the others.
            enumerationComplete_ = true;
            postEnumerationComplete();
        }
    }
    logger_.debug("Leaving function: rawDeviceAdded()");
}

void IOHIDDeviceMonitor::rawDeviceRemoved(const HidDeviceRef& device) {
    logger_.debug("Entering function: rawDeviceRemoved()");
    IOHIDDeviceEntry entry(device);
    logger_.info("Device removed: hash value=0x{:08X}, serial number: {}", hash32(device), entry.serialNumber);
    enumeratedDevices_.erase(device);
    if (enumerationComplete_) {
        callbackQueue_->async([this, entry] {
            NotificationCenter::defaultCenter().post(HidDeviceDisconnected, this, {{kHidDeviceKey, entry}});
        });
    } else {
        // A removal during enumeration is not announced. Dropping the device from both sets keeps
        // it out of the list and stops it from holding up completion, which this removal may
        // itself bring about.
        initialDevices_.erase(device);
        if (initialDevicesReported()) {
            enumerationComplete_ = true;
            postEnumerationComplete();
        }
    }
    logger_.debug("Leaving function: rawDeviceRemoved()");
}

void IOHIDDeviceMonitor::postEnumerationComplete() {
    logger_.info("Device enumeration complete");
    std::vector<IOHIDDeviceEntry> list;
    list.reserve(enumeratedDevices_.size());
    // The list is built before the hand-over because enumeratedDevices_ belongs to the discovery
    // thread. Its order is that of an unordered set, so observers cannot rely on it.
    for (const auto& device : enumeratedDevices_) list.emplace_back(device);
    callbackQueue_->async([this, list = std::move(list)] {
        NotificationCenter::defaultCenter().post(HidDeviceEnumerationComplete, this, {{kHidDeviceListKey, list}});
    });
}

}  // namespace earlink
