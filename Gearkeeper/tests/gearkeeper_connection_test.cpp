// The controller's own connection, against an in-process service (LoopbackService)
// that speaks the `Gearbase` interface: connecting, initialize, replies, events,
// and the service ending mid-request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/Xpc/Loopback.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Gearbase/Enumerations.h"
#include "SharedModel/GearbaseInterface.h"
#include "support/Fixture.h"

namespace gearkeepertest {
namespace {

namespace dispatch = platform::dispatch;
namespace xpc = platform::xpc;
using gearbase::DeviceID;
using gearbase::OptionalError;
using gearkeeper::Gearkeeper;
using gearkeeper::GearkeeperError;
using platform::archive::ErrorObject;

// Runs a real controller against a loopback service and compares what reaches each end. A test's
// request travels by selector to the method table that FakeService exports, and its reply or error
// comes back to a completion on the main queue; events go the other way, through the client
// connections the fake has kept. Service handlers, connection queues and the test thread run at
// the same time, so tests first poll a counter or list with a time limit, then drain the main
// queue before asserting that nothing more came. The GearkeeperEventsTest cases skip the service
// and call the fixture's controller directly.
constexpr const char* kServiceName = "gearkeeper.test.service";

// The optional fields stay absent because the tests read just the key, which follows from the
// serial: "AB12345678" gives the key "AB12345678".
std::shared_ptr<gearbase::Device> deviceRecord(const std::string& serial) {
    return std::make_shared<gearbase::Device>(
        DeviceID::fromSerialNumber(serial), nullptr, "Base", std::nullopt, std::nullopt, "1.0", std::nullopt, "2024",
        std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

// A small service: answers deviceFor: with a device of that key, and
// devicesWithCompletion: and devicesLiteWithCompletion: with no list; keeps
// restartFor: unanswered; records every initialize it receives, and can send
// events to its clients. Its connections may outlive it (a client's link made
// anew as a test ends reaches it late): their handlers hold it weakly.
class FakeService : public xpc::ListenerDelegate, public std::enable_shared_from_this<FakeService> {
public:
    // Gives a new connection its own method table, with the request interface outgoing to the
    // client and the delegate interface for calling back. The table, both interfaces and the entry
    // in `clients` are set before resume(), because messages may arrive from then on and must find
    // their handler.
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        auto table = std::make_shared<xpc::MethodTable>();
        table->on("initializeWithVersion:mmiProvider:sysProvider:", [weak = weak_from_this()](xpc::Invocation& i) {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex);
            self->initializes.push_back(*i.arguments.string(0) + "," + std::to_string(i.arguments.int64(1)) + "," +
                                        std::to_string(i.arguments.int64(2)));
        });
        // Uses no state of the service, so it needs no capture and still replies after the service
        // object is gone. The reply holds the device first and then the error, which is nil for
        // success.
        table->on("deviceFor:completion:", [](xpc::Invocation& i) {
            auto id = i.arguments.object<DeviceID>(0);
            i.reply({xpc::ObjectPtr(deviceRecord(id->serialNumber())), xpc::Nil{}});
        });
        // Both the list and the error are nil, which is neither a failure nor a list; the first
        // test checks that the caller sees an empty list.
        table->on("devicesWithCompletion:", [](xpc::Invocation& i) { i.reply({xpc::Nil{}, xpc::Nil{}}); });
        table->on("devicesLiteWithCompletion:", [](xpc::Invocation& i) { i.reply({xpc::Nil{}, xpc::Nil{}}); });
        // Counting without a reply gives the tests a request that is known to be in flight: once
        // `restarts` has risen, the service has the message and the caller is still waiting.
        table->on("restartFor:completion:", [weak = weak_from_this()](xpc::Invocation&) {
            if (const auto self = weak.lock()) ++self->restarts;
        });
        connection->setExportedInterface(sharedmodel::interfaceForGearbase());
        connection->setRemoteObjectInterface(sharedmodel::interfaceForGearbaseDelegate());
        connection->setExportedObject(table);
        // Kept before it is resumed: once its initialize has been seen, `send`
        // reaches it.
        {
            // The lock ends with this block, before resume(), because the initialize handler takes
            // the same mutex.
            std::lock_guard lock(mutex);
            clients.push_back(connection);
        }
        connection->resume();
        return true;
    }

    // Returns a copy made under the lock, so a test can compare it while handlers on other threads
    // go on appending.
    std::vector<std::string> initializeList() {
        std::lock_guard lock(mutex);
        return initializes;
    }
    // Invokes the selector on the kept clients while holding the lock, so a connection accepted
    // meanwhile cannot change the list under the loop. Call it after an initialize has been seen;
    // before that the list may be empty and the event would go nowhere.
    void send(const std::string& selector, xpc::ObjectPtr event) {
        std::lock_guard lock(mutex);
        for (auto& c : clients) c->remoteObjectProxy()->invoke(selector, {event});
    }

    // Guards `initializes` and `clients`; `restarts` is atomic and is read by the tests without
    // it.
    std::mutex mutex;
    std::vector<std::string> initializes;
    std::vector<std::shared_ptr<xpc::Connection>> clients;
    std::atomic<int> restarts{0};
};

// Owns the service and the controller under test. The fake is held apart from the loopback
// service, so its records run on when the service is killed and started again.
class GearkeeperConnectionTest : public GearkeeperFixture {
protected:
    void SetUp() override {
        GearkeeperFixture::SetUp();
        // The service is registered before a test creates a controller. The start handler hands
        // the same fake to the listener of a started service, which is why the initialize sent
        // after a restart lands in the same list as the first one.
        service_ = std::make_unique<xpc::LoopbackService>(kServiceName);
        service_->setStartHandler([this](xpc::Listener& l) { l.setDelegate(fake_); });
    }
    // The controller's link is closed by its owner before the service goes away. In the other
    // order the controller would take the loss for a failure and start making links again during
    // the teardown.
    void TearDown() override {
        if (connected_) connected_->closeServiceConnection();
        connected_.reset();
        service_.reset();
        GearkeeperFixture::TearDown();
    }
    // Tests that change `environment_` do so before calling this, as the controller is created
    // from it here. Keeping the controller in `connected_` lets TearDown close its link even when
    // an ASSERT leaves the test early; a second call would replace it, and TearDown would close
    // just the later one.
    std::shared_ptr<Gearkeeper> connect(std::string softphoneName = "Common") {
        connected_ = Gearkeeper::create(true, std::move(softphoneName), 7, 8, environment_);
        return connected_;
    }

    std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
    std::unique_ptr<xpc::LoopbackService> service_;
    std::shared_ptr<Gearkeeper> connected_;
};

TEST_F(GearkeeperConnectionTest, ConnectsSendsOneInitializeAndServesRequests) {
    auto keeper = connect();
    ASSERT_TRUE(keeper->connection());
    ASSERT_TRUE(keeper->dataSource());
    ASSERT_TRUE(waitUntil([&] { return fake_->initializeList().size() == 1; }));
    EXPECT_EQ(fake_->initializeList(), std::vector<std::string>{"1.2.3.4,7,8"});

    // The start values cannot come from a reply: a missing device gives "none" rather than "", and
    // the absent list gives 0 rather than 99. The wait below can therefore tell an answer from no
    // answer.
    std::string key;
    bool onMainThread = false;
    std::size_t listSize = 99;
    onMain([&] {
        keeper->device(DeviceID::fromSerialNumber(std::string("AB12345678")), [&](auto device, auto error) {
            EXPECT_FALSE(error);
            key = device ? device->deviceId()->key() : "none";
            onMainThread = dispatch::isMainThread();
        });
        keeper->devices([&](auto list, auto) { listSize = list.size(); });
    });
    ASSERT_TRUE(waitOnMain([&] { return !key.empty() && listSize != 99; }));
    EXPECT_EQ(key, "AB12345678");
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(listSize, 0u);  // an absent list arrives empty

    // A later initialize sent to the controller sends nothing.
    keeper->initialize("9", 1, 2);
    // Lets work that the call may have put on the main queue run before the count is taken; a
    // second message would have added "9,1,2".
    drainMain();
    EXPECT_EQ(fake_->initializeList().size(), 1u);
}

TEST_F(GearkeeperConnectionTest, ServiceEndingMidRequestFailsPendingOnceReinitializesAndRestarts) {
    auto keeper = connect();
    ASSERT_TRUE(waitUntil([&] { return fake_->initializeList().size() == 1; }));
    std::atomic<int> failures{0};
    std::atomic<bool> failedOnMain{false};
    // A plain value shared between threads: the completion writes it before it raises the atomic
    // `failures`, so it may be read once `failures` has been seen at 1. Keep that order in the
    // completion.
    OptionalError failure;
    onMain([&] {
        keeper->restart(DeviceID::fromSerialNumber(std::string("AB12345678")), [&](auto error) {
            failure = error;
            failedOnMain = dispatch::isMainThread();
            ++failures;
        });
    });
    // The service must hold the request before it is killed. Killed earlier, the test might not
    // cover a request that is broken off halfway.
    ASSERT_TRUE(waitUntil([&] { return fake_->restarts == 1; }));
    service_->killPeer();
    ASSERT_TRUE(waitUntil([&] { return failures == 1; }));
    // A second failure for the same request would be waiting on the main queue; draining it first
    // makes the count of 1 mean exactly once.
    drainMain();
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(failedOnMain);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(platform::archive::errorIs(*failure, xpc::ConnectionError::interrupted));
    EXPECT_EQ(keeper->pendingCount(), 0u);

    // The interruption handler's initialize started the service again.
    ASSERT_TRUE(waitUntil([&] { return fake_->initializeList().size() == 2; }));
    // An interrupted XPC connection stays usable, and the next message on it launches the service
    // again. The two starts are the one for the first link and the one brought about by the second
    // initialize.
    EXPECT_EQ(service_->starts(), 2);
    std::string key;
    onMain([&] {
        keeper->device(DeviceID::fromSerialNumber(std::string("CD98765432")),
                       [&](auto device, auto) { key = device ? device->deviceId()->key() : "none"; });
    });
    // A served request shows that the restarted service has a working method table, beyond having
    // received an initialize.
    ASSERT_TRUE(waitOnMain([&] { return !key.empty(); }));
    EXPECT_EQ(key, "CD98765432");
}

// What the receivers saw, in order; both must be served on the main thread.
struct EventLog {
    // The thread check runs in the receiver's own call and adds the event's text to the message,
    // so a failure names the event that came on the wrong thread. It does not stop the test; the
    // event is still recorded.
    void add(std::string s) {
        EXPECT_TRUE(dispatch::isMainThread()) << s;
        std::lock_guard lock(mutex);
        seen.push_back(std::move(s));
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // Needed although events are added on the main thread, because the test thread polls list() at
    // the same time.
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Writes one line per event, led by "delegate", so that its lines can be told from the controller
// receiver's in the shared log and the order between the two can be checked.
class DelegateReceiver : public gearbase::GearbaseDelegate {
public:
    explicit DelegateReceiver(EventLog& log) : log_(log) {}
    void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> m) override {
        log_.add("delegate config " + m->deviceId()->key());
    }
    // Logs the event's number instead of the device key, to show that the event type survives the
    // trip: hookOff gives "delegate callControl 1".
    void callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceCallControlMessage> m) override {
        log_.add("delegate callControl " + std::to_string(static_cast<int>(m->hsEvent())));
    }
    void updateStatusMessageDidReceive(std::shared_ptr<gearbase::DeviceUpdateStatusMessage> m) override {
        log_.add("delegate updateStatus " + m->deviceId()->key());
    }
    void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> e) override {
        log_.add("delegate status " + e->deviceId()->key());
    }
    void deviceDidInsert(std::shared_ptr<gearbase::USBDeviceEvent> e) override {
        log_.add("delegate insert " + e->deviceId()->key());
    }
    void deviceDidRemove(std::shared_ptr<gearbase::USBDeviceEvent> e) override {
        log_.add("delegate remove " + e->deviceId()->key());
    }

private:
    // Held by reference, so the log must outlive the receiver; the tests declare the log first.
    EventLog& log_;
};

// The counterpart that logs with "controller". For call control, insert and remove it is handed
// the bare device id instead of the message, so it logs the key; it records nothing for an update
// status.
class ControllerReceiver : public gearkeeper::GearkeeperDelegate {
public:
    explicit ControllerReceiver(EventLog& log) : log_(log) {}
    void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> m) override {
        log_.add("controller config " + m->deviceId()->key());
    }
    void callControlMessageDidReceive(std::shared_ptr<DeviceID> d) override {
        log_.add("controller callControl " + d->key());
    }
    void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> e) override {
        log_.add("controller status " + e->deviceId()->key());
    }
    void deviceDidInsert(std::shared_ptr<DeviceID> d) override { log_.add("controller insert " + d->key()); }
    void deviceDidRemove(std::shared_ptr<DeviceID> d) override { log_.add("controller remove " + d->key()); }

private:
    EventLog& log_;
};

std::shared_ptr<DeviceID> base() { return DeviceID::fromSerialNumber(std::string("AB12345678")); }

TEST_F(GearkeeperConnectionTest, ServiceEventsReachBothReceiversInOrderOnTheMainQueue) {
    auto keeper = connect();
    EventLog log;
    auto delegate = std::make_shared<DelegateReceiver>(log);
    auto controller = std::make_shared<ControllerReceiver>(log);
    keeper->setDelegate(delegate);
    keeper->setControllerDelegate(controller);
    // Events may be sent from here on: the fake keeps a connection before resuming it, so a seen
    // initialize proves that send() has a client to reach.
    ASSERT_TRUE(waitUntil([&] { return fake_->initializeList().size() == 1; }));
    fake_->send("deviceDidInsert:", std::make_shared<gearbase::USBDeviceEvent>(base()));
    fake_->send("callControlMessageDidReceive:", std::make_shared<gearbase::DeviceCallControlMessage>(
                                                     base(), gearbase::HeadsetEventType::hookOff, std::nullopt));
    fake_->send("updateStatusMessageDidReceive:", std::make_shared<gearbase::DeviceUpdateStatusMessage>(
                                                      base(), gearbase::DeviceUpdateStatusCommandType::muteOn));
    fake_->send("deviceDidRemove:", std::make_shared<gearbase::USBDeviceEvent>(base()));
    // Four events make four delegate lines, and three of them also make a controller line: 4 + 3 =
    // 7. The drain that follows would bring out an eighth line, such as a controller line for the
    // update status.
    ASSERT_TRUE(waitUntil([&] { return log.list().size() == 7; }));
    drainMain();
    // For one event the delegate is told before the controller receiver, and both are told before
    // the next event is passed on.
    EXPECT_EQ(log.list(), (std::vector<std::string>{"delegate insert AB12345678", "controller insert AB12345678",
                                                    "delegate callControl 1", "controller callControl AB12345678",
                                                    "delegate updateStatus AB12345678", "delegate remove AB12345678",
                                                    "controller remove AB12345678"}));
}

// The service refuses the controller's links (it is full, say): the first one and
// every later try. Requests fail meanwhile, saying that the service cannot be
// reached; that is told once. Once the service takes a link, the controller is
// introduced, the events come again, and the service's answer is told once.
TEST_F(GearkeeperConnectionTest, LinksTheServiceRefusesAreMadeAgainUntilOneHolds) {
    // Delays of 5 to 20 ms let several refused tries fit into a short wait. They have to be set
    // before connect().
    environment_.firstRelinkDelay = std::chrono::milliseconds(5);
    environment_.longestRelinkDelay = std::chrono::milliseconds(20);
    service_->setRefusesConnections(true);
    auto keeper = connect();
    // The counters are shared with the handlers because the controller lives on in `connected_`
    // until TearDown; a late call would otherwise write to locals of a test body that has ended.
    auto unreachable = std::make_shared<std::atomic<int>>(0);
    auto restarts = std::make_shared<std::atomic<int>>(0);
    keeper->setServiceUnreachableHandler([unreachable] { ++*unreachable; });
    keeper->setServiceRestartHandler([restarts] { ++*restarts; });
    EventLog log;
    auto delegate = std::make_shared<DelegateReceiver>(log);
    keeper->setDelegate(delegate);

    // Tried again and again: each try is a connection of its own.
    const auto first = keeper->connection();
    ASSERT_TRUE(waitUntil([&] { return first->isInvalidated() && keeper->connection() != first; }));
    // An empty optional means no answer yet, which keeps that state apart from an answer that is
    // itself a JSON null. It is shared with the completion, which may outlast the test body if the
    // wait fails.
    auto answer = std::make_shared<std::optional<gearkeeper::Json>>();
    onMain([&] { keeper->devices(Gearkeeper::JSONCompletion([answer](gearkeeper::Json j) { *answer = j; })); });
    ASSERT_TRUE(waitOnMain([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, (gearkeeper::Json{{"apiErrorType", "ERROR_SERVICE_UNREACHABLE"},
                                          {"apiErrorMessage", "The device service cannot be reached; trying again"},
                                          {"messageParams", gearkeeper::Json::array()}}));
    // A second round of waiting for a replaced connection proves that the tries go on after the
    // first one. With several refusals behind it, the unreachable count must still be 1 and no
    // connection accepted.
    const auto later = keeper->connection();
    ASSERT_TRUE(waitUntil([&] { return later->isInvalidated() && keeper->connection() != later; }));
    EXPECT_EQ(*unreachable, 1);
    EXPECT_EQ(*restarts, 0);
    EXPECT_EQ(service_->acceptedConnections(), 0);

    service_->setRefusesConnections(false);
    ASSERT_TRUE(waitUntil([&] { return fake_->initializeList().size() == 1; }));
    EXPECT_EQ(fake_->initializeList(), std::vector<std::string>{"1.2.3.4,7,8"});
    // Waited for separately, since the service can see the initialize before the controller has
    // heard back and told its restart handler.
    ASSERT_TRUE(waitUntil([&] { return *restarts == 1; }));
    fake_->send("deviceDidInsert:", std::make_shared<gearbase::USBDeviceEvent>(base()));
    ASSERT_TRUE(waitUntil([&] { return log.list().size() == 1; }));
    EXPECT_EQ(log.list(), std::vector<std::string>{"delegate insert AB12345678"});
    drainMain();
    EXPECT_EQ(*unreachable, 1);
    EXPECT_EQ(*restarts, 1);
    EXPECT_EQ(service_->acceptedConnections(), 1);
    // The failure and its end are logged once each, by the instance's name.
    std::vector<std::string> linkLines;
    // Other lines, such as those that requests write, are filtered out, so the comparison covers
    // the link's state alone: several refusals, but one line for the loss and one for the
    // recovery.
    for (const auto& line : logLines())
        if (line.find("the device service") != std::string::npos) linkLines.push_back(line);
    EXPECT_EQ(linkLines,
              (std::vector<std::string>{
                  "[scope 0] Common: the device service cannot be reached (it refused or ended the link); it is tried "
                  "again, at longer intervals, until it answers",
                  "[scope 0] Common: the device service answers again"}));
}

// A client that sets its unreachable handler a moment late, after the first
// refusal was seen, still hears the failure, at once, and once only.
TEST_F(GearkeeperConnectionTest, AnUnreachableHandlerSetAfterTheFirstRefusalHearsIt) {
    environment_.firstRelinkDelay = std::chrono::milliseconds(5);
    environment_.longestRelinkDelay = std::chrono::milliseconds(20);
    service_->setRefusesConnections(true);
    auto keeper = connect();
    // The failure is logged when it is first seen, before anyone is told.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& line : logLines())
            if (line.find("the device service cannot be reached") != std::string::npos) return true;
        return false;
    }));
    auto unreachable = std::make_shared<std::atomic<int>>(0);
    keeper->setServiceUnreachableHandler([unreachable] { ++*unreachable; });
    // Checked with no wait in between: the handler has to run inside the setter's call, as the
    // failure was already known.
    EXPECT_EQ(*unreachable, 1);

    // Later refusals tell it no more.
    const auto later = keeper->connection();
    ASSERT_TRUE(waitUntil([&] { return later->isInvalidated() && keeper->connection() != later; }));
    EXPECT_EQ(*unreachable, 1);
}

// A connection ends for good; the controller makes a new one. An error of the old
// connection that comes late (a message still sent on it) fails only what the old
// connection carried: a request pending on the new one stays pending, and fails
// when its own connection breaks.
TEST_F(GearkeeperConnectionTest, ALateErrorOfAnEndedConnectionLeavesTheNewConnectionsRequestsPending) {
    environment_.firstRelinkDelay = std::chrono::milliseconds(5);
    auto keeper = connect();
    ASSERT_TRUE(waitUntil([&] { return fake_->initializeList().size() == 1; }));
    const auto old = keeper->connection();
    // Stays bound to the old connection, so a message can still be sent on it after the controller
    // has moved to a new one.
    const auto oldSource = keeper->dataSource();
    // Ends the link without closeServiceConnection(), so the controller sees a lost connection and
    // makes another. Both conditions of the wait matter: the new object alone does not show that
    // its initialize has arrived.
    old->invalidate();
    ASSERT_TRUE(waitUntil([&] { return keeper->connection() != old && fake_->initializeList().size() == 2; }));

    std::atomic<int> failures{0};
    OptionalError failure;
    onMain([&] {
        keeper->restart(DeviceID::fromSerialNumber(std::string("AB12345678")), [&](auto error) {
            failure = error;
            ++failures;
        });
    });
    ASSERT_TRUE(waitUntil([&] { return fake_->restarts == 1; }));
    EXPECT_EQ(keeper->pendingCount(), 1u);

    // A message on the ended connection fails now: its error handler runs on that
    // connection's queue and passes the failure on to the main queue.
    oldSource->devicesLite([](auto, auto) {});
    // The order counts. The empty block waits for the old connection's error handler, which queues
    // its work on main; only then does draining main run that work. Drained first, main could be
    // empty and the check below would pass without testing anything.
    old->queue()->sync([] {});
    drainMain();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(keeper->pendingCount(), 1u);

    // Breaks the new connection, and the request that survived the old one's error fails now,
    // once, with the interruption as its reason.
    service_->killPeer();
    ASSERT_TRUE(waitUntil([&] { return failures == 1; }));
    drainMain();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(platform::archive::errorIs(*failure, xpc::ConnectionError::interrupted));
    EXPECT_EQ(keeper->pendingCount(), 0u);
}

class GearkeeperEventsTest : public GearkeeperFixture {};

TEST_F(GearkeeperEventsTest, EventsLogOnArrivalAndPassOnLaterInTheirOwnMainQueueTask) {
    EventLog log;
    auto delegate = std::make_shared<DelegateReceiver>(log);
    auto controller = std::make_shared<ControllerReceiver>(log);
    // The block occupies the main queue, so tasks queued by the three calls cannot run until it
    // ends. That leaves time to set the receivers after the events have arrived.
    onMain([&] {
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(base()));
        keeper_->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
            base(), std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidReadError, 5)));
        keeper_->configMessageDidReceive(
            std::make_shared<gearbase::DeviceConfigMessage>(base(), gearbase::ConfigMessageType::configSettingChanged));
        // Not within the call: receivers set now still get the events.
        EXPECT_TRUE(log.list().empty());
        keeper_->setDelegate(delegate);
        keeper_->setControllerDelegate(controller);
    });
    drainMain();
    EXPECT_EQ(log.list(), (std::vector<std::string>{"delegate remove AB12345678", "controller remove AB12345678",
                                                    "delegate status AB12345678", "controller status AB12345678",
                                                    "delegate config AB12345678", "controller config AB12345678"}));
    // Three events arrived but two lines are expected: a status change is passed on without being
    // logged.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"[scope 0] `deviceDidRemove`", "[scope 0] `configMessageDidReceive`"}));
}

// With no receivers set, the queued tasks must pass quietly over both; the lines left are those
// written on arrival, in order of arrival.
TEST_F(GearkeeperEventsTest, WithoutReceiversOnlyTheLogLineRemains) {
    onMain([&] {
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(base()));
        keeper_->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
            base(), std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0)));
        keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(base()));
    });
    drainMain();
    EXPECT_EQ(logLines(), (std::vector<std::string>{"[scope 0] `deviceDidRemove`", "[scope 0] `deviceDidInsert`"}));
}

// An owner that is done with the instance closes its link: unlike a link the
// service ended, it is not made again, however long the instance lives on.
TEST_F(GearkeeperConnectionTest, ALinkClosedByItsOwnerIsNotMadeAgain) {
    // With both delays at 1 ms, the 500 ms watch below spans many possible tries, so its silence
    // is real evidence.
    environment_.firstRelinkDelay = std::chrono::milliseconds(1);
    environment_.longestRelinkDelay = std::chrono::milliseconds(1);
    auto keeper = connect();
    ASSERT_TRUE(waitUntil([&] { return fake_->initializeList().size() == 1; }));
    ASSERT_EQ(service_->acceptedConnections(), 1);
    const auto link = keeper->connection();
    keeper->closeServiceConnection();
    EXPECT_TRUE(link->isInvalidated());
    // A link made again would have come after 1 ms.
    EXPECT_FALSE(platform::testsupport::waitUntil([&] { return service_->acceptedConnections() > 1; },
                                                  std::chrono::milliseconds(500)));
    // The closed connection is still the one returned; closing neither clears nor replaces it.
    EXPECT_EQ(keeper->connection(), link);
}

// ---- instances that do not connect --------------------------------------------------------------

TEST_F(GearkeeperConnectionTest, TheMainApplicationsInstanceNeverConnects) {
    // Naming the test's own executable as the main one makes the controller take this process for
    // the main application. The service name is given too, so its absence cannot be the cause of
    // the missing connection.
    const auto executable = platform::processinfo::ownExecutable().value_or("").filename().string();
    environment_.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
        {{"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", kServiceName}, {"MainExecutable", executable}}));
    auto keeper = Gearkeeper::create(true, "Common", 7, 8, environment_);
    EXPECT_FALSE(keeper->connection());
    EXPECT_FALSE(keeper->dataSource());
    OptionalError error;
    // Called without a wait: with no data source the completion runs before devices() returns, so
    // `error` can be checked on the next line.
    keeper->devices([&](auto, auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_TRUE(platform::archive::errorIs(*error, GearkeeperError::connectionWithDataSourceInvalid));
    EXPECT_EQ(service_->acceptedConnections(), 0);
}

TEST_F(GearkeeperConnectionTest, WithoutAServiceNameNoConnectionIsMade) {
    // An empty bundle has no service name. The controller is still created, but it has neither a
    // connection nor a data source.
    environment_.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON({}));
    auto keeper = Gearkeeper::create(true, "Common", 7, 8, environment_);
    EXPECT_FALSE(keeper->connection());
    EXPECT_FALSE(keeper->dataSource());
}

}  // namespace
}  // namespace gearkeepertest
