// The softphone connection service as its own process, started on demand, on the
// scripted softphone (or the null one): the enable switch, a reconnecting client,
// the relayed callbacks with their log lines, and events with the softphone's
// replies.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "testing/Dialbridge/DialbridgeTestSupport.h"
#include "Platform/Softphone/Driver/SoftphoneDriver.h"
#include "Platform/Xpc/Xpc.h"
#include "SharedModel/DialbridgeXpc.h"
#include "SharedModel/GroupDefaults.h"

namespace {

using namespace std::chrono_literals;
using dialbridgetest::kServiceStart;
using dialbridgetest::waitUntil;
using platform::archive::ErrorObject;
using platform::softphone::SoftphoneDriver;

// Works a real service process from both ends: `Client` is the program that connects to it, and
// `SoftphoneDriver` plays the softphone behind it. Effects are read from the shared group
// defaults, the service's log lines in the private folders, and what the client's recorder and
// replies received. The service acts in its own time, so tests poll for what should happen; to
// show that something did not happen, several first send an event and wait for its reply, then
// look. Settings that the service should find at its start are made before `connect`.
constexpr const char* kService = "DialbridgeTestService";

// One client of the service: a connection exporting a recording client.
struct Client {
    std::shared_ptr<dialbridgetest::RecordingClient> recorder = std::make_shared<dialbridgetest::RecordingClient>();
    std::shared_ptr<platform::xpc::Connection> connection;
    std::shared_ptr<sharedmodel::DialbridgeService> service;
    std::atomic<int> proxyErrors{0};

    Client() {
        // The service is a sanitizer build: on a loaded machine it may take longer
        // to listen than the default launch time-out.
        platform::xpc::ConnectionOptions options;
        options.launchTimeout = kServiceStart;
        connection = platform::xpc::Connection::toService(kService, options);
        connection->setRemoteObjectInterface(sharedmodel::dialbridgeServiceInterface());
        connection->setExportedInterface(sharedmodel::interfaceForAvayaClient());
        connection->setExportedObject(sharedmodel::exportedAvayaClient(recorder));
        // The interfaces and the exported recorder are set before this, so a callback from the
        // service finds its receiver in place.
        connection->resume();
        service = sharedmodel::dialbridgeServiceProxy(
            connection->remoteObjectProxyWithErrorHandler([this](const ErrorObject&) { ++proxyErrors; }));
    }
    ~Client() { connection->invalidate(); }

    // Sends an event and waits for the service's reply.
    std::optional<ErrorObject> send(std::int64_t event, const std::string& uid) {
        // The reply callback shares ownership of the promise, so the promise lives as long as the
        // callback does, even past this call.
        auto done = std::make_shared<std::promise<std::optional<ErrorObject>>>();
        auto answer = done->get_future();
        service->sendEvent(event, uid, [done](std::optional<ErrorObject> error) { done->set_value(std::move(error)); });
        EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
        return answer.get();
    }
};

class ServiceProcessTest : public ::testing::Test {
protected:
    // Declared before the driver, so it is built first and goes last: the driver is already gone
    // when the services are ended.
    dialbridgetest::PrivateFolders folders;
    std::unique_ptr<SoftphoneDriver> driver;

    ServiceProcessTest() {
        platform::xpc::setServiceSearchPath({DIALBRIDGE_TEST_SERVICE_DIR});
        ::setenv(platform::softphone::kScriptedSoftphoneVariable, "service-test", 1);
        // The name matches the value just put in the environment, which a service inherits when it
        // is started; that is how the two find each other.
        driver = std::make_unique<SoftphoneDriver>("service-test");
    }
    // The services end with `folders`.
    ~ServiceProcessTest() override { platform::xpc::setServiceSearchPath({}); }
    // The service process works on the same settings: it observes the switch set here, and the
    // connected state it writes is read back here.
    sharedmodel::GroupDefaults& defaults() { return sharedmodel::GroupDefaults::group(); }

    // A client whose connection the service has accepted.
    std::unique_ptr<Client> connect() {
        // Counted beforehand so that each client waits for its own line: for a second client this
        // is 1, and the wait ends at 2.
        std::size_t accepted = folders.count("Service accepts connection");
        auto client = std::make_unique<Client>();
        client->service->initialize();  // the first message makes the connection
        EXPECT_TRUE(
            waitUntil([&] { return folders.count("Service accepts connection") == accepted + 1; }, kServiceStart));
        return client;
    }
};

TEST_F(ServiceProcessTest, FollowsTheEnableSwitch) {
    defaults().setIsAvayaEquinoxEnabled(true);
    driver->setConnected(true);
    auto client = connect();
    // The first number is the sessions opened so far, the second those still open: (1, 1) here,
    // (1, 0) once switched off, (2, 1) after switching on again.
    ASSERT_TRUE(driver->waitForSessions(1, 1, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }));
    auto start = folders.serviceLines();
    ASSERT_GE(start.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(start.begin(), start.begin() + 3),
              (std::vector<std::string>{"Service initialized", "Service resumed", "Service accepts connection"}));

    // Switched off: the softphone object drops its link and is not connected.
    defaults().setIsAvayaEquinoxEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return folders.count("Avaya is disabled") == 1; }));
    EXPECT_EQ(folders.countOnceAtLeast("observe value `isAvayaEquinoxEnabled`", 1u), 1u);
    ASSERT_TRUE(driver->waitForSessions(1, 0, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return !defaults().isAvayaEquinoxConnected(); }));

    // A change that leaves the switch as it is (the key removed reads as off).
    defaults().store()->remove(sharedmodel::GroupDefaultsKey::isAvayaEquinoxEnabled);
    // The stored value goes from false to absent, so the change is observed a second time although
    // the switch still reads as off.
    ASSERT_TRUE(waitUntil([&] { return folders.count("observe value `isAvayaEquinoxEnabled`") == 2; }));
    client->send(12, "");  // a round trip through the service's main queue
    // Still one line after two observed changes: the service acts when the value differs, not on
    // each notification.
    EXPECT_EQ(folders.countOnceAtLeast("Avaya is disabled", 1u), 1u);
    EXPECT_EQ(folders.count("Avaya is enabled"), 0u);

    defaults().setIsAvayaEquinoxEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return folders.count("Avaya is enabled") == 1; }));
    ASSERT_TRUE(driver->waitForSessions(2, 1, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }));
}

TEST_F(ServiceProcessTest, AReconnectingClientGetsAFreshSoftphoneObjectObservedOnce) {
    defaults().setIsAvayaEquinoxEnabled(true);
    driver->setConnected(true);
    auto first = connect();
    ASSERT_TRUE(driver->waitForSessions(1, 1, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }));

    // `first` stays connected until the test ends, so the checks below cover a newer client taking
    // over from a live one.
    auto second = connect();
    // The old softphone object is gone; its link closing wrote nothing.
    ASSERT_TRUE(driver->waitForSessions(2, 1, kServiceStart));
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }));
    EXPECT_EQ(folders.countOnceAtLeast("Service accepts connection", 2u), 2u);
    // The reply comes through the service's main queue, so a write queued there earlier by the old
    // object's closing would show in the next check.
    second->send(12, "");
    EXPECT_TRUE(defaults().isAvayaEquinoxConnected());

    // Only the newest object is observed, and only the newest client hears.
    driver->setConnected(false);
    ASSERT_TRUE(waitUntil([&] { return !defaults().isAvayaEquinoxConnected(); }));
    driver->raiseStateChanged();
    ASSERT_TRUE(waitUntil([&] { return second->recorder->received().size() == 1; }));
    // Checked after the second client has heard, when the callback has already been relayed.
    EXPECT_TRUE(first->recorder->received().empty());

    // The enable switch is observed once, however many clients came.
    defaults().setIsAvayaEquinoxEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return folders.count("Avaya is disabled") == 1; }));
    second->send(12, "");
    // Two clients were accepted, so an observation begun at each accept would have logged this one
    // change twice.
    EXPECT_EQ(folders.countOnceAtLeast("observe value `isAvayaEquinoxEnabled`", 1u), 1u);
}

TEST_F(ServiceProcessTest, RelaysTheSoftphoneCallbacksWithTheirLogLines) {
    defaults().setIsAvayaEquinoxEnabled(true);
    auto client = connect();
    ASSERT_TRUE(driver->waitForSessions(1, 1, kServiceStart));

    // The leading values are the uid, the order key and the ringing flag; the later flags of the
    // next call make it held and muted.
    platform::softphone::Call ringing{"c-1", 2, true};
    platform::softphone::Call held{"c-2", 1, false, true, true, false, true};
    driver->raiseStateChanged();
    driver->raiseClientSDKError();
    driver->sendCalls({ringing, held}, 2);
    ASSERT_TRUE(waitUntil([&] { return client->recorder->received().size() == 3; }));
    // The callbacks arrive in the order in which they were raised, since the service passes them
    // all through one queue.
    EXPECT_EQ(client->recorder->received(), (std::vector<std::string>{"stateChanged", "sdkError", "calls"}));
    auto reports = client->recorder->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changeType, 2);
    ASSERT_EQ(reports[0].calls.size(), 2u);
    // The calls keep the order they were sent in: `c-1` stays first although its order key is 2
    // and that of `c-2` is 1.
    EXPECT_EQ(reports[0].calls[0]->uid, "c-1");
    EXPECT_TRUE(reports[0].calls[0]->isRinging);
    EXPECT_EQ(reports[0].calls[0]->orderKey, 2);
    EXPECT_EQ(reports[0].calls[1]->stateDescription(), "held");
    EXPECT_TRUE(reports[0].calls[1]->isMuted);
    EXPECT_EQ(folders.countOnceAtLeast("`avayaEquinoxStateChanged`", 1u), 1u);
    EXPECT_EQ(folders.countOnceAtLeast("`avayaEquinoxClientSDKError`", 1u), 1u);
    EXPECT_EQ(folders.countOnceAtLeast("`avayaEquinoxCallStateChanged` [\"c-1 - ringing\", \"c-2 - held\"]", 1u), 1u);

    // The active-audio-device answer is relayed without a line.
    auto before = folders.serviceLines();
    driver->sendActiveAudioDevices({"Headset One", "Speakers"});
    ASSERT_TRUE(waitUntil([&] { return client->recorder->names().size() == 1; }));
    EXPECT_EQ(client->recorder->names()[0], (std::vector<std::string>{"Headset One", "Speakers"}));
    // Compares the whole log with the snapshot, so an added line of whatever wording would fail.
    EXPECT_EQ(folders.serviceLines(), before);
}

TEST_F(ServiceProcessTest, EventsGetTheReplyTheScriptedSoftphoneChose) {
    defaults().setIsAvayaEquinoxEnabled(true);
    driver->setConnected(true);
    // Domain, code and user info are all filled in, so the comparison below covers an error with
    // content after its way through the service to the client.
    ErrorObject refusal("Softphone.Client", 17, {{"reason", "no such call"}});
    // The chooser refers to `refusal` by reference, so that object must outlive the events sent
    // here. It is installed before the client connects, so the first event already meets it.
    driver->setReplyChooser(
        [&](const platform::softphone::ReceivedEvent& e) -> std::optional<platform::softphone::EventReply> {
            if (e.uid == "c-9") return platform::softphone::EventReply{refusal};
            return platform::softphone::EventReply{};
        });
    auto client = connect();
    ASSERT_TRUE(waitUntil([&] { return defaults().isAvayaEquinoxConnected(); }));

    EXPECT_EQ(client->send(4, "c-1"), std::nullopt);
    EXPECT_EQ(client->send(9, "c-9"), refusal);
    auto events = driver->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, 4);
    EXPECT_EQ(events[0].uid, "c-1");
    EXPECT_EQ(events[1].event, 9);
    EXPECT_EQ(events[1].uid, "c-9");
    // The log names events instead of numbering them: 4 appears as `acceptCall` and 9 as
    // `rejectCall`.
    EXPECT_EQ(folders.countOnceAtLeast("Send event acceptCall", 1u), 1u);
    EXPECT_EQ(folders.countOnceAtLeast("Send event rejectCall", 1u), 1u);
}

TEST_F(ServiceProcessTest, OnTheNullSoftphoneEventsGetItsErrorUnchanged) {
    ::unsetenv(platform::softphone::kScriptedSoftphoneVariable);
    // The variable set by the fixture is cleared before `connect` starts the service, so the new
    // process does not inherit it and uses the null softphone.
    defaults().setIsAvayaEquinoxEnabled(true);
    auto client = connect();
    // Accepting the client made a softphone object, so the error is that object's own and not the
    // service's `noAvayaEquinoxConnection`.
    EXPECT_EQ(client->send(12, ""),
              platform::archive::toErrorObject(platform::softphone::SoftphoneError::notConnected));
    // The driver is still there under its name, so zero sessions shows that the service did not
    // turn to it.
    EXPECT_EQ(driver->sessionsOpened(), 0);
    EXPECT_FALSE(defaults().isAvayaEquinoxConnected());
    EXPECT_EQ(folders.countOnceAtLeast("Send event activeAudioDevicesRequest", 1u), 1u);
}

}  // namespace
