/*
 * Checks which notifications IOHIDDeviceMonitor posts as HID interfaces come and go. Interfaces
 * present at the start are announced together in one enumeration-complete list, later ones singly
 * as connected or disconnected. The fixture runs the monitor on its own thread and turns each
 * notification into an Event, appended under a mutex because the handlers run on the monitor's
 * callback queue. Tests wait for the expected number of events after each step, which fixes their
 * order, and then compare the whole record. The last test checks the table of known devices
 * without a monitor.
 */
#include "Earlink/Transport/IOHIDDeviceMonitor.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Platform/Notifications/NotificationCenter.h"

#include "support/HidTestDevices.h"
#include "support/HidTransportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace earlink;
using earlink::testing::headsetProperties;
using earlink::testing::LogCapture;
using earlink::testing::waitUntil;
using platform::hid::VirtualHidBackend;
using platform::notifications::Notification;
using platform::notifications::NotificationCenter;
using platform::notifications::ScopedObserver;

namespace {

struct Event {
    std::string name;
    std::vector<std::string> serials;  // sorted for the list
    // Whether the handler ran on the monitor's callback queue, noted inside the handler because it
    // cannot be found out afterwards.
    bool onCallbackQueue = false;
};

// Runs a monitor on its own discovery thread and records what it announces.
class DiscoveryTest : public ::testing::Test {
protected:
    // Registers the observers before the thread starts, so that the first notification cannot be
    // missed. Devices meant to be in the initial list must be attached before this call.
    void startMonitor() {
        monitor = std::make_unique<IOHIDDeviceMonitor>(backend);
        for (const char* name : {HidDeviceConnected, HidDeviceDisconnected, HidDeviceEnumerationComplete})
            observers.emplace_back(NotificationCenter::defaultCenter(), name, [this](const Notification& n) {
                Event e{n.name, {}, monitor->callbackQueue()->isCurrent()};
                // A notification carries either one entry or a list of them; both end up in
                // `serials`, which stays empty for an empty list.
                if (auto entry = n.value<IOHIDDeviceEntry>(kHidDeviceKey)) e.serials.push_back(entry->serialNumber);
                if (auto list = n.value<std::vector<IOHIDDeviceEntry>>(kHidDeviceListKey))
                    for (auto& entry : *list) e.serials.push_back(entry.serialNumber);
                std::sort(e.serials.begin(), e.serials.end());
                std::lock_guard lock(mutex);
                events.push_back(e);
            });
        // start() occupies this thread until stop() is called, so it cannot run on the test's own
        // thread.
        thread = std::thread([this] { monitor->start(); });
    }

    // The order matters: stop() lets start() return, join() ends the thread, and the empty block
    // on the callback queue waits for handlers still pending. These use `monitor`, `mutex` and
    // `events`, so they must be done before the members are destroyed. `monitor` is null in a test
    // that never started one.
    void TearDown() override {
        if (monitor) {
            monitor->stop();
            thread.join();
            monitor->callbackQueue()->sync([] {});
        }
        observers.clear();
    }

    // Returns a copy, so that a test can go through it without the lock while further events come
    // in.
    std::vector<Event> recorded() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Returns once there are at least `n` events; tests that must rule out extra ones compare the
    // exact size afterwards.
    bool waitForEvents(std::size_t n) {
        return waitUntil([&] { return recorded().size() >= n; });
    }

    std::shared_ptr<VirtualHidBackend> backend = VirtualHidBackend::create();
    std::unique_ptr<IOHIDDeviceMonitor> monitor;
    std::thread thread;
    std::vector<ScopedObserver> observers;
    std::mutex mutex;
    std::vector<Event> events;
};

}  // namespace

// Three interfaces are attached before the start, but the list holds only A and B: the second
// interface of base A has another usage page and is left out.
TEST_F(DiscoveryTest, DevicesPresentAtStartAreAnnouncedOnceAsOneList) {
    LogCapture log;
    backend->attach(headsetProperties("A"));
    backend->attach(headsetProperties("B"));
    // A second interface of base A that is not the mail interface.
    auto hidB = backend->attach(headsetProperties("A", "Base", /*usagePage=*/0x000C));
    startMonitor();
    ASSERT_TRUE(waitForEvents(1));
    // Waited for separately, because the arrival of the notification does not show that the log
    // line has been written.
    EXPECT_TRUE(waitUntil([&] { return log.count("[IOHIDDeviceMonitor] Device enumeration complete") == 1; }));

    // Later: one more base, and base A's interfaces going one by one.
    auto c = backend->attach(headsetProperties("C"));
    ASSERT_TRUE(waitForEvents(2));
    // Each removal is waited for before the next one, so that the positions in the record are
    // certain.
    backend->detach(hidB);
    ASSERT_TRUE(waitForEvents(3));
    backend->detach(c);
    ASSERT_TRUE(waitForEvents(4));

    auto ev = recorded();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].name, HidDeviceEnumerationComplete);
    EXPECT_EQ(ev[0].serials, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ev[1].name, HidDeviceConnected);
    EXPECT_EQ(ev[1].serials, std::vector<std::string>{"C"});
    // The non-mail interface was never announced as connected, but its removal is.
    EXPECT_EQ(ev[2].name, HidDeviceDisconnected);
    EXPECT_EQ(ev[2].serials, std::vector<std::string>{"A"});
    EXPECT_EQ(ev[3].name, HidDeviceDisconnected);
    EXPECT_EQ(ev[3].serials, std::vector<std::string>{"C"});
    for (auto& e : ev) EXPECT_TRUE(e.onCallbackQueue) << e.name;

    EXPECT_TRUE(log.contains("[IOHIDDeviceMonitor] Number of initially enumerated devices: 2", 3));
    EXPECT_EQ(log.count("[IOHIDDeviceMonitor] Entering function: start()"), 1u);
    auto ignored = log.messages(5);
    // rfind() with position 0 tests for a prefix; the hash value that follows differs from run to
    // run.
    EXPECT_TRUE(std::any_of(ignored.begin(), ignored.end(), [](const std::string& m) {
        return m.rfind(
                   "[IOHIDDeviceMonitor] Ignoring device with missing or wrong usage page information, "
                   "hash value=0x",
                   0) == 0;
    }));
}

TEST_F(DiscoveryTest, NoDeviceAtStartGivesEmptyListThenConnects) {
    // An interface of another product is not held at all.
    auto foreign = headsetProperties("X");
    // Changing the vendor alone is enough to keep the interface out, although its usage page is
    // still that of a headset.
    foreign["VendorID"] = std::int64_t{0x1111};
    backend->attach(foreign);
    startMonitor();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(recorded()[0].name, HidDeviceEnumerationComplete);
    EXPECT_TRUE(recorded()[0].serials.empty());

    // A missing serial number does not stop the announcement; the entry then carries an empty
    // string.
    auto h = backend->attach(headsetProperties(std::nullopt));  // no serial number
    ASSERT_TRUE(waitForEvents(2));
    backend->detach(h);
    ASSERT_TRUE(waitForEvents(3));
    // Replugged: a new object, announced again.
    backend->attach(headsetProperties(std::nullopt));
    ASSERT_TRUE(waitForEvents(4));
    auto ev = recorded();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[1].name, HidDeviceConnected);
    EXPECT_EQ(ev[1].serials, std::vector<std::string>{""});
    EXPECT_EQ(ev[2].name, HidDeviceDisconnected);
    EXPECT_EQ(ev[2].serials, std::vector<std::string>{""});
    EXPECT_EQ(ev[3].name, HidDeviceConnected);
    // Still true after later connects and removals, which do not start a new enumeration.
    EXPECT_TRUE(monitor->enumerationComplete());
}

// The set of vendor and product pairs drops duplicates, so 60 pairs from 60 rows prove that none
// is repeated. Adding a row means raising both counts.
TEST_F(DiscoveryTest, KnownDeviceTableHasSixtyDistinctRowsOfFourVendors) {
    const auto& table = knownHeadsetDevices();
    EXPECT_EQ(table.size(), 60u);
    std::set<std::pair<std::int64_t, std::int64_t>> rows;
    std::set<std::int64_t> vendors;
    for (auto& r : table) {
        rows.insert({r.vendorId, r.productId});
        vendors.insert(r.vendorId);
    }
    EXPECT_EQ(rows.size(), 60u);
    EXPECT_EQ(vendors.size(), 4u);
}
