/*
 * Tests both centres: the desktop one against a fake notification server on a private bus, the
 * capture one directly. The fixture starts the bus, then the server, then the centre with a
 * recording delegate on a serial queue. Deliveries go over the bus to the server's records, and
 * signals sent by the server come back through the centre to the delegate. As that return path is
 * asynchronous, the tests poll with `waitUntil` and, where they count clicks, drain the queue
 * before counting.
 */
#include "Platform/UserNotifications/UserNotifications.h"
#include "Platform/TestSupport/PrivateDaemons.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

namespace un = platform::usernotifications;
namespace pt = platform::testsupport;
namespace pd = platform::dispatch;

namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// A notification server on the private bus that records what it is asked.
class FakeNotificationServer {
public:
    struct Shown {
        std::string app, summary, body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints;  // the texts among the hints
        // Lists each hint whatever its type, so a test can tell that nothing beyond the expected
        // hints was sent.
        std::vector<std::string> hintKeys;
    };

    explicit FakeNotificationServer(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          object_(sdbus::createObject(*connection_, kPath)) {
        object_->registerMethod("Notify")
            .onInterface(kInterface)
            .implementedAs([this](const std::string& app, std::uint32_t, const std::string&, const std::string& summary,
                                  const std::string& body, const std::vector<std::string>& actions,
                                  const std::map<std::string, sdbus::Variant>& hints, std::int32_t) -> std::uint32_t {
                Shown s{app, summary, body, actions, {}, {}};
                for (const auto& [key, value] : hints) {
                    s.hintKeys.push_back(key);
                    if (value.containsValueOfType<std::string>()) s.hints[key] = value.get<std::string>();
                }
                // Bus calls are handled on the event loop's thread while the tests read the
                // records from their own, hence the lock.
                std::lock_guard lock(mutex_);
                shown_.push_back(std::move(s));
                // Taken after the push, so the first notification gets 41 and the second 42. The
                // result must not be 0, which the centre treats as a failed delivery.
                return static_cast<std::uint32_t>(40 + shown_.size());
            });
        object_->registerMethod("CloseNotification").onInterface(kInterface).implementedAs([this](std::uint32_t id) {
            {
                std::lock_guard lock(mutex_);
                closed_.push_back(id);
            }
            // Sent for each close request, so the centre gets this signal for its own removals as
            // well as for those made through `close`.
            object_->emitSignal("NotificationClosed").onInterface(kInterface).withArguments(id, std::uint32_t{3});
        });
        object_->registerSignal("ActionInvoked").onInterface(kInterface).withParameters<std::uint32_t, std::string>();
        object_->registerSignal("NotificationClosed")
            .onInterface(kInterface)
            .withParameters<std::uint32_t, std::uint32_t>();
        object_->finishRegistration();
        // The name is requested only once the object is complete, so a client that finds the name
        // also finds the methods.
        connection_->requestName("org.freedesktop.Notifications");
        connection_->enterEventLoopAsync();
    }
    // Stops the loop's thread before the members its handlers use are destroyed.
    ~FakeNotificationServer() { connection_->leaveEventLoop(); }

    void invoke(std::uint32_t id, const std::string& action) {
        object_->emitSignal("ActionInvoked").onInterface(kInterface).withArguments(id, action);
    }
    // Plays a close that starts at the server: it sends the signal but leaves `closed_` alone,
    // which therefore lists only what the centre asked for.
    void close(std::uint32_t id, std::uint32_t reason) {
        object_->emitSignal("NotificationClosed").onInterface(kInterface).withArguments(id, reason);
    }
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::uint32_t> closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    // Declared after the connection it refers to, so it is destroyed first.
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::vector<Shown> shown_;
    std::vector<std::uint32_t> closed_;
};

// Records the clicks it gets and whether they ran on the expected queue.
struct Delegate : un::UserNotificationCenterDelegate {
    struct Click {
        un::UserNotification notification;
        std::string action;
    };
    explicit Delegate(std::shared_ptr<pd::Queue> q = nullptr) : queue(std::move(q)) {}
    void didActivateNotification(un::UserNotificationCenter& center, const un::UserNotification& n,
                                 const std::string& action) override {
        std::lock_guard lock(mutex);
        // Stays set once a click has run elsewhere; without a queue there is nothing to compare
        // with.
        if (queue && !queue->isCurrent()) offQueue = true;
        clicks.push_back({n, action});
        // The mutex is still held here, which works because removing does not call back into the
        // delegate. It also means that a snapshot showing this click is taken after its removal
        // has finished.
        if (removeOnClick) center.removeDeliveredNotification(n);
    }
    std::vector<Click> snapshot() {
        std::lock_guard lock(mutex);
        return clicks;
    }
    std::shared_ptr<pd::Queue> queue;
    std::mutex mutex;
    std::vector<Click> clicks;
    bool offQueue = false;
    bool removeOnClick = false;
};

un::UserNotification firmwareNotice() {
    un::UserNotification n;
    n.title = "New firmware";
    n.subtitle = "Firmware for Base 40 is available";
    n.soundName = un::kDefaultSoundName;
    n.userInfo = {{"MainAppGoToActionKey", "firmwareUpdate"}, {"MainAppGoToActionPayloadKey", "device-key-7"}};
    return n;
}

class DesktopNotificationCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus_ = pt::PrivateSessionBus::start(&why);
        // Without a private bus the test is skipped, not failed, and its body does not run.
        if (!bus_) GTEST_SKIP() << why;
        // The server must own its name before the first delivery, so it is built ahead of the
        // centre.
        server_ = std::make_unique<FakeNotificationServer>(bus_->address());
        queue_ = pd::Queue::serial("notification-delegate");
        delegate_ = std::make_shared<Delegate>(queue_);
        center_ = std::make_unique<un::DesktopNotificationCenter>(
            un::DesktopNotificationCenter::Options{bus_->address(), "Korvel Test", std::chrono::seconds(20), queue_});
        // The centre keeps only a weak reference; the fixture's `delegate_` is what keeps the
        // delegate alive.
        center_->setDelegate(delegate_);
    }

    // The order matters for teardown, which runs from the bottom up: the centre goes first, while
    // server and bus still exist, and the bus goes last.
    std::unique_ptr<pt::PrivateSessionBus> bus_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::shared_ptr<pd::Queue> queue_;
    std::shared_ptr<Delegate> delegate_;
    std::unique_ptr<un::DesktopNotificationCenter> center_;
};

TEST_F(DesktopNotificationCenterTest, ANotificationIsShownAndItsClickReachesTheDelegateWithItsUserInformation) {
    auto n = firmwareNotice();
    ASSERT_TRUE(center_->deliverNotification(n));
    // The fake server's first number, 40 + 1, copied back into the caller's notification.
    EXPECT_EQ(n.identifier, 41u);

    auto shown = server_->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app, "Korvel Test");
    EXPECT_EQ(shown[0].summary, "New firmware");
    EXPECT_EQ(shown[0].body, "Firmware for Base 40 is available");
    ASSERT_EQ(shown[0].actions.size(), 2u);  // one action: key and label
    EXPECT_EQ(shown[0].actions[0], "default");
    // Only the sound crosses the bus, the user information stays here.
    EXPECT_EQ(shown[0].hintKeys, std::vector<std::string>{"sound-name"});
    EXPECT_EQ(shown[0].hints["sound-name"], "message-new-instant");
    ASSERT_EQ(center_->deliveredNotifications().size(), 1u);

    delegate_->removeOnClick = true;  // as the agent does on a click
    server_->invoke(n.identifier, "default");
    ASSERT_TRUE(pt::waitUntil([&] { return !delegate_->snapshot().empty(); }));
    auto clicks = delegate_->snapshot();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].action, "default");
    EXPECT_EQ(clicks[0].notification.identifier, n.identifier);
    EXPECT_EQ(clicks[0].notification.title, "New firmware");
    // The signal carried only the identifier and the action, so these values can only come from
    // the centre's own map.
    EXPECT_EQ(clicks[0].notification.userInfo.at("MainAppGoToActionKey"), "firmwareUpdate");
    EXPECT_EQ(clicks[0].notification.userInfo.at("MainAppGoToActionPayloadKey"), "device-key-7");
    EXPECT_FALSE(delegate_->offQueue);

    ASSERT_TRUE(pt::waitUntil([&] { return server_->closed() == std::vector<std::uint32_t>{41}; }));
    // No wait is needed: the centre erases its entry before it sends the close request.
    EXPECT_TRUE(center_->deliveredNotifications().empty());
}

TEST_F(DesktopNotificationCenterTest, ClicksOfOtherSendersAndOfUnknownNotificationsAreIgnored) {
    auto n = firmwareNotice();
    ASSERT_TRUE(center_->deliverNotification(n));

    // A peer that does not own the server's name sends a click for our
    // notification; a round trip to the bus makes sure it was routed before the
    // server's own signals below.
    auto impostor = sdbus::createSessionBusConnectionWithAddress(bus_->address());
    auto impostorObject = sdbus::createObject(*impostor, kPath);
    impostorObject->registerSignal("ActionInvoked")
        .onInterface(kInterface)
        .withParameters<std::uint32_t, std::string>();
    impostorObject->finishRegistration();
    impostorObject->emitSignal("ActionInvoked")
        .onInterface(kInterface)
        .withArguments(n.identifier, std::string("forged"));
    auto busProxy = sdbus::createProxy(*impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string id;
    busProxy->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);

    // The centre finds no entry for 999 and returns before anything is queued for the delegate.
    server_->invoke(999, "default");           // not one of ours
    server_->invoke(n.identifier, "default");  // the real click, last
    ASSERT_TRUE(pt::waitUntil([&] { return !delegate_->snapshot().empty(); }));
    // The queue is serial, so this block runs after the activations queued before it. With the
    // real click sent last, a stray one would be in the snapshot by now and make the count 2.
    pd::Semaphore drained;
    queue_->async([&] { drained.signal(); });
    ASSERT_TRUE(drained.waitFor(pd::seconds(20)));
    auto clicks = delegate_->snapshot();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].action, "default");
}

TEST_F(DesktopNotificationCenterTest, ANotificationClosedByTheServerIsForgotten) {
    auto first = firmwareNotice();
    auto second = firmwareNotice();
    second.soundName.reset();
    ASSERT_TRUE(center_->deliverNotification(first));
    ASSERT_TRUE(center_->deliverNotification(second));
    // The second delivery had its sound removed, and the centre adds the hint only when a sound is
    // set.
    EXPECT_TRUE(server_->shown()[1].hintKeys.empty());  // no sound, no hint

    server_->close(first.identifier, 2);  // dismissed by the user
    // The signal arrives on another thread, so the map shrinks from two entries to one some time
    // after `close` returns.
    ASSERT_TRUE(pt::waitUntil([&] { return center_->deliveredNotifications().size() == 1; }));
    EXPECT_EQ(center_->deliveredNotifications()[0].identifier, second.identifier);

    // A click on the closed one is dropped; the later click on the other one is
    // the only one the delegate sees.
    server_->invoke(first.identifier, "default");
    server_->invoke(second.identifier, "default");
    ASSERT_TRUE(pt::waitUntil([&] { return !delegate_->snapshot().empty(); }));
    // Waits for blocks already queued, so that a click wrongly passed on for the closed
    // notification would be counted too.
    pd::Semaphore drained;
    queue_->async([&] { drained.signal(); });
    ASSERT_TRUE(drained.waitFor(pd::seconds(20)));
    auto clicks = delegate_->snapshot();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].notification.identifier, second.identifier);

    // Removing an unknown notification asks the server nothing.
    center_->removeDeliveredNotification(first);
    // Erasing `first` found no entry, so the centre returned without a bus call.
    EXPECT_TRUE(server_->closed().empty());
}

TEST(DesktopNotificationCenter, WithoutAServerDeliveryFails) {
    std::string why;
    auto bus = pt::PrivateSessionBus::start(&why);
    if (!bus) GTEST_SKIP() << why;
    // Construction succeeds, since the bus itself can be reached; the missing server shows only
    // when the Notify call fails.
    un::DesktopNotificationCenter center(
        {bus->address(), "Korvel Test", std::chrono::seconds(20), pd::Queue::serial("unused")});
    auto n = firmwareNotice();
    EXPECT_FALSE(center.deliverNotification(n));
    // A failed delivery writes no identifier and stores nothing, which this and the next check
    // confirm.
    EXPECT_EQ(n.identifier, 0u);
    EXPECT_TRUE(center.deliveredNotifications().empty());
}

TEST(CaptureNotificationCenter, RecordsDeliveriesAndRemovalsAndPlaysClicks) {
    un::CaptureNotificationCenter center;
    // Neither the delegate nor the centre has a queue, so a click runs inside `click` and the
    // checks after it need no waiting.
    auto delegate = std::make_shared<Delegate>();
    delegate->removeOnClick = true;
    center.setDelegate(delegate);
    auto n = firmwareNotice();
    ASSERT_TRUE(center.deliverNotification(n));
    EXPECT_EQ(n.identifier, 1u);
    // Only 1 has been handed out, so 77 matches nothing and the delegate is not called.
    EXPECT_FALSE(center.click(77));
    ASSERT_TRUE(center.click(n.identifier));
    ASSERT_EQ(delegate->snapshot().size(), 1u);
    EXPECT_EQ(delegate->snapshot()[0].notification.userInfo.at("MainAppGoToActionPayloadKey"), "device-key-7");
    // This removal was made by the delegate during the click. It empties the delivered list, while
    // the history below still has its one entry.
    EXPECT_EQ(center.removals(), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(center.deliveredNotifications().empty());
    EXPECT_EQ(center.history().size(), 1u);

    center.setFailing(true);
    auto m = firmwareNotice();
    EXPECT_FALSE(center.deliverNotification(m));
    // The failing centre returns before it assigns a number, so `m` keeps its initial 0.
    EXPECT_EQ(m.identifier, 0u);
}

}  // namespace
