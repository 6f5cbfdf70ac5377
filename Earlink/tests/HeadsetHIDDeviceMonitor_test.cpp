/*
 * Tests the registry of connected headset devices: look-ups, mail routing by purpose, write
 * errors, and arrival and removal. A virtual backend plays the hardware; what it sends passes
 * through the registry to callbacks, which record it for the test to compare. Deliveries can
 * happen on another thread, so records are locked or atomic and the tests poll with waitUntil. A
 * device must be listed before callbacks are added for its serial number, which is why most tests
 * call findHeadsetHIDDevices first. Because delivery is serial, the arrival of a later mail proves
 * that earlier ones were dealt with.
 */
#include "Earlink/Transport/HeadsetHIDDeviceMonitor.h"
#include "Platform/Hid/VirtualHidBackend.h"

#include "support/HidTestDevices.h"
#include "support/HidTransportTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace earlink;
using earlink::testing::headsetProperties;
using earlink::testing::inputReportWithMail;
using earlink::testing::waitUntil;
using platform::hid::VirtualHidBackend;
using Purpose = HidDeviceCallbackPurpose;

namespace {

// Mails received per purpose name, in arrival order (first two bytes only).
class MailLog {
public:
    // The callback keeps a pointer to this log, so the log must outlive any delivery. The min
    // keeps the copy in range for mails shorter than two bytes.
    HeadsetHIDDeviceMonitor::MailReceivedCallback callbackFor(const std::string& name) {
        return [this, name](const HeadsetHIDDeviceMonitor::DevicePtr&, const Bytes& mail) {
            std::lock_guard lock(mutex_);
            got_[name].push_back(Bytes(mail.begin(), mail.begin() + std::min<std::size_t>(2, mail.size())));
        };
    }
    // Returns a copy made under the lock, so a test can compare it while deliveries go on. A name
    // that has received nothing gives an empty list.
    std::vector<Bytes> of(const std::string& name) {
        std::lock_guard lock(mutex_);
        return got_[name];
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Bytes>> got_;
};

// Starting is left to the test, so that it can attach devices first and have them found by the
// first enumeration. TearDown drops the shared registry while the backend and the mail log, which
// callbacks use, still exist.
class RegistryTest : public ::testing::Test {
protected:
    void start() { registry = HeadsetHIDDeviceMonitor::installShared(backend, {std::chrono::milliseconds(1)}); }
    void TearDown() override { HeadsetHIDDeviceMonitor::resetShared(); }

    // Sends a mail from the base and waits until `name` has `count` mails.
    void sendMail(VirtualHidBackend::Handle h, const Bytes& mail) {
        // A gtest ASSERT needs a function returning void, and on failure it leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(backend->sendInputReport(h, inputReportWithMail(mail)));
    }

    std::shared_ptr<VirtualHidBackend> backend = VirtualHidBackend::create();
    std::shared_ptr<HeadsetHIDDeviceMonitor> registry;
    MailLog mails;
};

}  // namespace

TEST_F(RegistryTest, LookUpsWaitForTheFirstEnumeration) {
    backend->attach(headsetProperties("A", "Base One"));
    backend->attach(headsetProperties("B", "Base Two"));
    start();
    EXPECT_EQ(HeadsetHIDDeviceMonitor::shared(), registry);
    auto all = registry->findHeadsetHIDDevices();  // right after start: waits
    EXPECT_EQ(all.size(), 2u);
    ASSERT_TRUE(registry->findHeadsetHIDDevice("B"));
    EXPECT_EQ(registry->findHeadsetHIDDevice("B")->name(), "Base Two");
    EXPECT_EQ(registry->findHeadsetHIDDeviceWithFriendlyName("Base One")->serialNumber(), "A");
    // Serial numbers and friendly names are both matched with case.
    EXPECT_FALSE(registry->findHeadsetHIDDevice("b"));
    EXPECT_FALSE(registry->findHeadsetHIDDeviceWithFriendlyName("base one"));

    // Registered after completion: called at once, on this thread, with the list.
    std::vector<std::string> serials;
    registry->registerDeviceEnumerationCompletedCallback([&](const std::vector<HidDeviceCallbackArgs>& args) {
        for (auto& a : args) serials.push_back(a.serialNumber);
    });
    // Sorted because the test does not depend on the order in which devices are enumerated.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"A", "B"}));
}

TEST_F(RegistryTest, EnumerationCallbacksRunOnceAlsoWhenEmpty) {
    // Created directly and not installed as the shared registry, so the test shuts it down itself,
    // before the counters that the callback refers to go out of scope.
    registry = HeadsetHIDDeviceMonitor::create(backend, {std::chrono::milliseconds(1)});
    std::atomic<int> calls{0};
    // Starts at 99 so that a final 0 can only come from the callback. The callback stores the size
    // before it raises calls, so a thread that sees the count also sees the size.
    std::atomic<std::size_t> size{99};
    registry->registerDeviceEnumerationCompletedCallback([&](const std::vector<HidDeviceCallbackArgs>& args) {
        size = args.size();
        ++calls;
    });
    EXPECT_TRUE(registry->findHeadsetHIDDevices().empty());
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 1; }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(size.load(), 0u);
    registry->shutdown();
    EXPECT_EQ(calls.load(), 1);
}

// The primitive is the first two bytes of a mail, low byte first, so 00 9B is 0x9B00. One mail may
// go to several purposes: 0x9901 reaches both Configuration and DeviceScan. Device B receives only
// its own mail, although A's callbacks are registered at the same time.
TEST_F(RegistryTest, MailsGoToThePurposesThatAcceptTheirPrimitive) {
    auto h = backend->attach(headsetProperties("A"));
    auto other = backend->attach(headsetProperties("B"));
    start();
    ASSERT_EQ(registry->findHeadsetHIDDevices().size(), 2u);
    for (const auto* p : {&Purpose::callControl, &Purpose::configuration, &Purpose::deviceScan, &Purpose::updateStatus,
                          &Purpose::targetTrace})
        registry->addMailReceivedCallback("A", *p, mails.callbackFor(p->name));
    registry->addMailReceivedCallback("B", Purpose::defaultCallbackPurpose, mails.callbackFor("B-Default"));

    sendMail(h, {0x00, 0x9B, 0x01});
    sendMail(h, {0x01, 0x99});
    sendMail(h, {0x00, 0x00});
    sendMail(h, {0x02, 0x9C});
    sendMail(h, {0x0B, 0x4F});  // firmware update: nobody registered
    sendMail(other, {0x34, 0x12});
    ASSERT_TRUE(waitUntil([&] { return mails.of("B-Default").size() == 1 && mails.of("TargetTrace").size() == 1; }));
    // Delivery is serial across devices; anything still due would have come first.
    EXPECT_EQ(mails.of("CallControl"), (std::vector<Bytes>{{0x00, 0x9B}}));
    EXPECT_EQ(mails.of("Configuration"), (std::vector<Bytes>{{0x01, 0x99}}));
    EXPECT_EQ(mails.of("DeviceScan"), (std::vector<Bytes>{{0x01, 0x99}}));
    EXPECT_EQ(mails.of("UpdateStatus"), (std::vector<Bytes>{{0x00, 0x00}}));
    EXPECT_EQ(mails.of("B-Default"), (std::vector<Bytes>{{0x34, 0x12}}));

    // A one-byte mail has no primitive and reaches nobody.
    auto device = registry->findHeadsetHIDDevice("B");
    registry->hidDeviceReceivedMail(device, Bytes{0x34});
    // Acts as a marker behind the one-byte mail: once it has arrived, a total of two shows that
    // the short one was not delivered.
    registry->hidDeviceReceivedMail(device, Bytes{0x35, 0x12});
    ASSERT_TRUE(waitUntil([&] { return mails.of("B-Default").size() == 2; }));
    EXPECT_EQ(mails.of("B-Default").back(), (Bytes{0x35, 0x12}));
}

TEST_F(RegistryTest, PurposeKeysReplaceExclusiveWinsAndEarlyAddsAreLost) {
    auto h = backend->attach(headsetProperties("A"));
    start();
    ASSERT_EQ(registry->findHeadsetHIDDevices().size(), 1u);
    // Added for a serial number that is not listed yet: lost.
    registry->addMailReceivedCallback("LATE", Purpose::defaultCallbackPurpose, mails.callbackFor("early"));

    registry->addMailReceivedCallback("A", Purpose::configuration, mails.callbackFor("first"));
    registry->addMailReceivedCallback("A", Purpose::configuration, mails.callbackFor("replacement"));
    // The name alone is not the key. This purpose is also called Configuration but has other
    // primitives, so it stands beside the replacement instead of taking its place, and both
    // receive 0x9900.
    registry->addMailReceivedCallback("A", Purpose("Configuration", {0x9900}), mails.callbackFor("narrow"));
    sendMail(h, {0x00, 0x99});
    ASSERT_TRUE(waitUntil([&] { return mails.of("replacement").size() == 1 && mails.of("narrow").size() == 1; }));
    EXPECT_TRUE(mails.of("first").empty());

    // An exclusive purpose alone receives, and only what it accepts.
    registry->addMailReceivedCallback("A", Purpose("Exclusive", {0x9B00}, true), mails.callbackFor("exclusive"));
    sendMail(h, {0x00, 0x99});  // exclusive does not accept it: dropped for everyone
    sendMail(h, {0x00, 0x9B});
    // The exclusive mail was sent last, so by now the 0x9900 before it has been handled, and the
    // unchanged counts below prove that it was dropped.
    ASSERT_TRUE(waitUntil([&] { return mails.of("exclusive").size() == 1; }));
    EXPECT_EQ(mails.of("replacement").size(), 1u);
    EXPECT_EQ(mails.of("narrow").size(), 1u);

    // Removal of the exclusive purpose brings the others back.
    registry->removeMailReceivedCallback("A", Purpose("Exclusive", {0x9B00}, true));
    sendMail(h, {0x00, 0x99});
    ASSERT_TRUE(waitUntil([&] { return mails.of("replacement").size() == 2; }));

    backend->attach(headsetProperties("LATE"));
    ASSERT_TRUE(waitUntil([&] { return registry->findHeadsetHIDDevice("LATE") != nullptr; }));
    registry->addMailReceivedCallback("LATE", Purpose::callControl, mails.callbackFor("late-cc"));
    auto late = registry->findHeadsetHIDDevice("LATE");
    registry->hidDeviceReceivedMail(late, Bytes{0x00, 0x9B});
    ASSERT_TRUE(waitUntil([&] { return mails.of("late-cc").size() == 1; }));
    // The default purpose does accept 0x9B00, as the replug test shows, so an empty log here means
    // that the early callback was lost and not that it filtered the mail.
    EXPECT_TRUE(mails.of("early").empty());
}

TEST_F(RegistryTest, WriteStatusAndSendErrorsReachTheirCallbacks) {
    auto h = backend->attach(headsetProperties("A"));
    start();
    auto device = registry->findHeadsetHIDDevice("A");
    ASSERT_TRUE(device);
    std::mutex m;
    std::vector<std::int32_t> codes;
    std::vector<HeadsetHIDDeviceErrorCode> errors;
    std::atomic<int> exclusiveCalls{0};
    registry->addHidWriteStatusChangedCallback("A", Purpose::defaultCallbackPurpose,
                                               [&](const HeadsetHIDDeviceMonitor::DevicePtr& d, std::int32_t code) {
                                                   EXPECT_EQ(d, device);
                                                   std::lock_guard lock(m);
                                                   codes.push_back(code);
                                               });
    registry->addMailSendErrorCallback("A", Purpose::callControl,
                                       [&](const HeadsetHIDDeviceMonitor::DevicePtr&, HeadsetHIDDeviceErrorCode e) {
                                           std::lock_guard lock(m);
                                           errors.push_back(e);
                                       });
    registry->findHeadsetHIDDevices();  // the adds have been queued before this returns
    // Two refusals followed by a success show how the callbacks differ. Send errors are told per
    // failed attempt, so there are two, while the write status is told only when it changes: one
    // kIOReturnError for both failures, then 0.
    backend->refuseSetReport(h, 2);
    EXPECT_TRUE(device->write(1, Bytes{0x00, 0x9B}, 1));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return codes.size() == 2 && errors.size() == 2;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(codes, (std::vector<std::int32_t>{platform::hid::kIOReturnError, 0}));
        EXPECT_EQ(errors, (std::vector<HeadsetHIDDeviceErrorCode>(2, HeadsetHIDDeviceErrorCode::deviceRemoved)));
    }
    // An exclusive send-error purpose takes them alone.
    registry->addMailSendErrorCallback(
        "A", Purpose("Owner", {}, true),
        [&](const HeadsetHIDDeviceMonitor::DevicePtr&, HeadsetHIDDeviceErrorCode) { ++exclusiveCalls; });
    // Lets the queued add take effect before the refusals begin, as above.
    registry->findHeadsetHIDDevices();
    // With three refusals the write gives up and returns false, so the owner counts three errors.
    // The earlier callback stays at two because the exclusive one takes them.
    backend->refuseSetReport(h, 3);
    EXPECT_FALSE(device->write(1, Bytes{0x00, 0x9B}, 1));
    ASSERT_TRUE(waitUntil([&] { return exclusiveCalls.load() == 3; }));
    std::lock_guard lock(m);
    EXPECT_EQ(errors.size(), 2u);
}

// What a device sent before it went reaches its callbacks before its removal is
// told, also when they are slow (a base announces its restart, then drops off the
// bus at once).
TEST_F(RegistryTest, MailsSentBeforeARemovalAreHandledBeforeItIsTold) {
    auto h = backend->attach(headsetProperties("A"));
    start();
    std::mutex m;
    std::vector<std::string> events;
    auto note = [&](std::string event) {
        std::lock_guard lock(m);
        events.push_back(std::move(event));
    };
    auto snapshot = [&] {
        std::lock_guard lock(m);
        return events;
    };
    ASSERT_EQ(registry->findHeadsetHIDDevices().size(), 1u);
    registry->addMailReceivedCallback("A", Purpose::callControl, [&](const auto&, const Bytes&) {
        // The delay makes the detach happen while mails are still waiting, so a removal told out
        // of turn would show up ahead of them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        note("mail");
    });
    registry->registerDeviceRemovedCallback([&](const HidDeviceCallbackArgs&) { note("out"); });
    sendMail(h, {0x00, 0x9B});
    sendMail(h, {0x00, 0x9B});
    backend->detach(h);
    ASSERT_TRUE(waitUntil([&] { return snapshot().size() == 3; }));
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"mail", "mail", "out"}));
}

TEST_F(RegistryTest, RemovalDropsDeviceAndCallbacksReplugNeedsNewOnes) {
    auto h = backend->attach(headsetProperties("A"));
    start();
    std::mutex m;
    std::vector<std::string> events;
    // The mark after the serial number records whether the device was listed when the callback
    // ran: plus on arrival, minus on removal. The look-up comes before the lock, so the mutex is
    // not held during a call into the registry. Device A was there at the start and is not
    // reported as inserted, so the first event expected is its removal.
    registry->registerDeviceInsertedCallback([&](const HidDeviceCallbackArgs& a) {
        // Runs after the list changed: the device is found without waiting.
        bool listed = HeadsetHIDDeviceMonitor::shared()->findHeadsetHIDDevice(a.serialNumber) != nullptr;
        std::lock_guard lock(m);
        events.push_back("in:" + a.serialNumber + (listed ? "+" : "-"));
    });
    registry->registerDeviceRemovedCallback([&](const HidDeviceCallbackArgs& a) {
        bool listed = HeadsetHIDDeviceMonitor::shared()->findHeadsetHIDDevice(a.serialNumber) != nullptr;
        std::lock_guard lock(m);
        events.push_back("out:" + a.serialNumber + (listed ? "+" : "-"));
    });
    auto snapshot = [&] {
        std::lock_guard lock(m);
        return events;
    };
    ASSERT_EQ(registry->findHeadsetHIDDevices().size(), 1u);
    registry->addMailReceivedCallback("A", Purpose::callControl, mails.callbackFor("old"));

    backend->detach(h);
    ASSERT_TRUE(waitUntil([&] { return snapshot().size() == 1; }));
    auto h2 = backend->attach(headsetProperties("A"));
    ASSERT_TRUE(waitUntil([&] { return snapshot().size() == 2; }));
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"out:A-", "in:A+"}));

    // The old callback would have accepted this mail too, so its silence proves that it went with
    // the first connection, although the serial number is the same.
    registry->addMailReceivedCallback("A", Purpose::defaultCallbackPurpose, mails.callbackFor("new"));
    sendMail(h2, {0x00, 0x9B});
    ASSERT_TRUE(waitUntil([&] { return mails.of("new").size() == 1; }));
    EXPECT_TRUE(mails.of("old").empty());

    // A removal for a serial number never listed still reaches the callbacks.
    IOHIDDeviceEntry ghost(backend->device(h2));
    ghost.serialNumber = "GHOST";
    platform::notifications::NotificationCenter::defaultCenter().post(HidDeviceDisconnected, nullptr,
                                                                      {{kHidDeviceKey, ghost}});
    // Read without waiting, so the callbacks must have run by the time post returns. Device A must
    // stay listed, since removal goes by serial number.
    EXPECT_EQ(snapshot().back(), "out:GHOST-");
    EXPECT_EQ(registry->findHeadsetHIDDevices().size(), 1u);
}
