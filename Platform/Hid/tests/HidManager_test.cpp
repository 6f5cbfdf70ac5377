/*
 * Runs a HidManager on the in-process backend and checks which devices it holds, which arrivals
 * and removals it reports, and how reports travel in both directions. The fixture's manager is
 * given its matching list and run loop first, then opened, and only then is the callback log
 * attached. Arrivals, removals and input reports come through the loop thread, so the tests drain
 * the loop before they look at the results. Output reports run on the calling thread inside
 * setReport, so their results can be checked straight away.
 */
#include "Platform/Hid/VirtualHidBackend.h"

#include "support/HidTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace platform::hid;
using platform::dispatch::RunLoopThread;

namespace {

// The stored type of a value decides which typed getter finds it, so the numbers go in as
// std::int64_t. The usage page can be changed to make a second interface with the same ids.
Properties headsetProps(std::int64_t vendor, std::int64_t product, std::string serial,
                        std::int64_t usagePage = 0xFF58) {
    return {{std::string(kVendorIDKey), vendor},
            {std::string(kProductIDKey), product},
            {std::string(kSerialNumberKey), std::move(serial)},
            {std::string(kMaxOutputReportSizeKey), std::int64_t{64}},
            {std::string(kDeviceUsagePairsKey), std::vector<UsagePair>{{usagePage, 1}}}};
}

// Members end in reverse order: the manager goes first, while its backend and the loop it is
// scheduled on still exist.
class HidManagerTest : public ::testing::Test {
protected:
    // The loop has to be set before open(), which otherwise returns kIOReturnNotOpen.
    void SetUp() override {
        manager.setDeviceMatchingMultiple({{0x1111, 0x0001}, {0x2222, 0x0002}});
        manager.scheduleWithRunLoop(thread.loop());
    }
    // Devices attached before this call are reported too: the log is attached after the manager
    // opens, and the drain waits until their '+' events are in. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void open() {
        ASSERT_EQ(manager.open(), kIOReturnSuccess);
        log.attach(manager, thread.loop());
        ASSERT_TRUE(hidtest::drain(thread.loop()));
    }

    // Declared first so it ends last: callbacks still queued on the loop write to it
    // until the loop thread has stopped.
    hidtest::CallbackLog log;
    RunLoopThread thread{"hid-test"};
    std::shared_ptr<VirtualHidBackend> backend = VirtualHidBackend::create();
    HidManager manager{backend};
};

TEST_F(HidManagerTest, HoldsOnlyMatchingDevicesAndReportsEachOnceOnTheLoop) {
    const auto a = backend->attach(headsetProps(0x1111, 0x0001, "A"));
    // A second interface of the same device without the vendor usage page is
    // matched too: the manager matches by vendor and product id alone.
    const auto a2 = backend->attach(headsetProps(0x1111, 0x0001, "A", 0x000C));
    // Vendor 0x1111 and product 0x0002 each occur in the matching list, but in different entries,
    // so this checks that ids are matched as pairs.
    const auto other = backend->attach(headsetProps(0x1111, 0x0002, "X"));
    open();

    auto held = manager.copyDevices();
    EXPECT_EQ(held.size(), 2u);
    auto events = log.snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, '+');
    EXPECT_EQ(events[1].first, '+');
    // The order of the two initial reports is left open; they only have to be for different
    // devices.
    EXPECT_NE(events[0].second, events[1].second);
    for (auto h : {a, a2}) {
        EXPECT_TRUE(backend->device(h)->isOpen());
        EXPECT_TRUE(std::count(held.begin(), held.end(), backend->device(h)));
    }
    EXPECT_FALSE(backend->device(other)->isOpen());

    // Later arrivals and removals, one callback each; unmatched ones not at all.
    const auto b = backend->attach(headsetProps(0x2222, 0x0002, "B"));
    backend->attach(headsetProps(0x3333, 0x0002, "Y"));
    // Taken before the detach, because afterwards the backend may return null for the handle.
    const auto bDevice = backend->device(b);
    // Lets the arrival be reported before the device goes, so that both '+' and '-' are expected
    // for it.
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    backend->detach(b);
    backend->detach(other);
    ASSERT_TRUE(hidtest::drain(thread.loop()));

    events = log.snapshot();
    // Two initial matches plus the arrival and removal of B; neither Y nor the removal of the
    // unmatched device adds an event.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], std::make_pair('+', bDevice));
    EXPECT_EQ(events[3], std::make_pair('-', bDevice));
    EXPECT_FALSE(bDevice->isOpen());
    EXPECT_EQ(manager.copyDevices().size(), 2u);
    EXPECT_TRUE(log.allOnLoop);
}

TEST_F(HidManagerTest, ReplugGivesANewDeviceObjectWithTheSameProperties) {
    open();
    const auto first = backend->attach(headsetProps(0x1111, 0x0001, "SN1"));
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    // Holding the first object keeps its address from being reused, so the later comparison with
    // the second device is meaningful.
    auto firstDevice = backend->device(first);
    backend->detach(first);
    const auto second = backend->attach(headsetProps(0x1111, 0x0001, "SN1"));
    ASSERT_TRUE(hidtest::drain(thread.loop()));

    auto events = log.snapshot();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], std::make_pair('-', firstDevice));
    EXPECT_EQ(events[2].second, backend->device(second));
    EXPECT_NE(events[2].second, firstDevice);
    EXPECT_EQ(events[2].second->stringProperty(kSerialNumberKey), "SN1");
}

TEST_F(HidManagerTest, DeviceRemovedBeforeTheLoopRanIsNeitherHeldNorReported) {
    const auto a = backend->attach(headsetProps(0x1111, 0x0001, "A"));
    ASSERT_EQ(manager.open(), kIOReturnSuccess);
    // open() takes hold of present devices at once, before any callback has been delivered.
    ASSERT_EQ(manager.copyDevices().size(), 1u);
    backend->detach(a);
    log.attach(manager, thread.loop());
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    EXPECT_TRUE(manager.copyDevices().empty());
    // The removal ran before the matching report: the device is reported gone
    // only, never as matched afterwards.
    for (const auto& [kind, device] : log.snapshot()) EXPECT_EQ(kind, '-');
}

TEST_F(HidManagerTest, OpenNeedsARunLoop) {
    HidManager unscheduled{VirtualHidBackend::create()};
    EXPECT_EQ(unscheduled.open(), kIOReturnNotOpen);
}

TEST_F(HidManagerTest, OutputReportsAreRecordedRefusedAndFailAfterUnplug) {
    std::vector<VirtualHidBackend::OutputReport> hooked;
    std::mutex hookMutex;
    const auto h = backend->attach(headsetProps(0x1111, 0x0001, "A"),
                                   [&](VirtualHidBackend::Handle, const VirtualHidBackend::OutputReport& r) {
                                       std::lock_guard lock(hookMutex);
                                       hooked.push_back(r);
                                   });
    auto device = backend->device(h);
    const std::uint8_t report[] = {0x58, 1, 2, 3};
    // Attached but not yet opened by the manager: the write fails and, as the single expected
    // record below shows, is not recorded.
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnNotOpen);
    open();

    // With a count of 2, the first two writes below fail with this code and the third succeeds,
    // leaving exactly one record.
    backend->refuseSetReport(h, 2, kIOReturnExclusiveAccess);
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnExclusiveAccess);
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnExclusiveAccess);
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnSuccess);

    // The id appears twice: as the reportId field and as the first byte of the data.
    const VirtualHidBackend::OutputReport expected{ReportType::output, 0x58, {0x58, 1, 2, 3}};
    EXPECT_EQ(backend->outputReports(h), std::vector<VirtualHidBackend::OutputReport>{expected});
    {
        std::lock_guard lock(hookMutex);
        EXPECT_EQ(hooked, std::vector<VirtualHidBackend::OutputReport>{expected});
    }

    backend->detach(h);
    EXPECT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnNotOpen);
    // The handle's records outlive the device, and the failed write after the unplug added none.
    EXPECT_EQ(backend->outputReports(h).size(), 1u);
}

// A backend that serves for long keeps only the latest reports (or none); its
// hooks still see every report.
TEST_F(HidManagerTest, OnlyTheLatestOutputReportsAreKeptWhenAsked) {
    std::atomic<int> hooked{0};
    const auto h =
        backend->attach(headsetProps(0x1111, 0x0001, "A"),
                        [&](VirtualHidBackend::Handle, const VirtualHidBackend::OutputReport&) { ++hooked; });
    open();
    auto device = backend->device(h);
    // Sends the numbers from `from` up to but not including `to`, each as the byte after the
    // report id, where kept() reads it back.
    auto send = [&](std::uint8_t from, std::uint8_t to) {
        for (std::uint8_t n = from; n < to; ++n) {
            const std::uint8_t report[] = {0x58, n};
            ASSERT_EQ(device->setReport(ReportType::output, 0x58, report, sizeof report), kIOReturnSuccess);
        }
    };
    auto kept = [&] {
        std::vector<int> numbers;
        for (const auto& r : backend->outputReports(h)) numbers.push_back(r.data.at(1));
        return numbers;
    };
    send(0, 5);
    // The limit also trims what is already recorded: of 0 to 4, the latest three are 2, 3 and 4.
    backend->keepOutputReports(3);
    EXPECT_EQ(kept(), (std::vector<int>{2, 3, 4}));
    send(5, 9);
    EXPECT_EQ(kept(), (std::vector<int>{6, 7, 8}));
    backend->keepOutputReports(0);
    send(9, 12);
    EXPECT_TRUE(kept().empty());
    // The hook saw 5 + 4 + 3 reports, including those that were dropped or not kept.
    EXPECT_EQ(hooked.load(), 12);
}

TEST_F(HidManagerTest, InputReportsReachTheCallbackOnTheLoopUntilItIsRemoved) {
    const auto h = backend->attach(headsetProps(0x1111, 0x0001, "A"));
    open();
    auto device = backend->device(h);

    std::mutex m;
    std::vector<std::vector<std::uint8_t>> received;
    bool onLoop = true;
    // The callback writes to locals of this test from the loop thread, hence the mutex. These
    // locals end before the fixture's loop thread does, so the callback must be removed before the
    // test returns.
    device->setInputReportCallback([&](const std::uint8_t* data, std::size_t length) {
        std::lock_guard lock(m);
        onLoop = onLoop && thread.loop()->isCurrent();
        received.emplace_back(data, data + length);
    });
    ASSERT_TRUE(backend->sendInputReport(h, {0x59, 0xAA, 0xBB}));
    ASSERT_TRUE(backend->sendInputReport(h, {0x59, 0xCC}));
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{{0x59, 0xAA, 0xBB}, {0x59, 0xCC}}));
        EXPECT_TRUE(onLoop);
    }

    device->setInputReportCallback(nullptr);
    // True only means the report was queued; without a callback it is dropped when the loop gets
    // to it.
    ASSERT_TRUE(backend->sendInputReport(h, {0x59, 0xDD}));
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    std::lock_guard lock(m);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_FALSE(backend->sendInputReport(VirtualHidBackend::Handle{999}, {1}));
}

TEST_F(HidManagerTest, ClosingTheManagerClosesItsDevicesAndStopsCallbacks) {
    const auto h = backend->attach(headsetProps(0x1111, 0x0001, "A"));
    open();
    manager.close();
    EXPECT_TRUE(manager.copyDevices().empty());
    EXPECT_FALSE(backend->device(h)->isOpen());
    // Neither a matching arrival nor the removal of a formerly held device may reach the log once
    // the manager is closed.
    backend->attach(headsetProps(0x1111, 0x0001, "B"));
    backend->detach(h);
    ASSERT_TRUE(hidtest::drain(thread.loop()));
    EXPECT_EQ(log.snapshot().size(), 1u);  // only the first match
}

TEST(HidDevice, TypedPropertiesAreEmptyForMissingOrOtherKinds) {
    auto backend = VirtualHidBackend::create();
    // No manager is needed: the device object and its properties are there as soon as it is
    // attached. The vendor id is deliberately stored as text.
    auto d = backend->device(backend->attach({{"VendorID", std::string("text")}, {"Product", std::string("P")}}));
    EXPECT_EQ(d->integerProperty(kVendorIDKey), std::nullopt);
    // vendorId() turns the missing integer into 0, where integerProperty() keeps it apart as
    // nullopt.
    EXPECT_EQ(d->vendorId(), 0);
    EXPECT_EQ(d->stringProperty(kProductKey), "P");
    EXPECT_EQ(d->integerProperty(kProductKey), std::nullopt);
    EXPECT_EQ(d->stringProperty(kSerialNumberKey), std::nullopt);
    EXPECT_EQ(d->usagePairs(), std::nullopt);
}

}  // namespace
