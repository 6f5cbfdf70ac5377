// Headset buttons to softphone events: the event table as one table of cases
// (button, list and headset record before -> the events the scripted softphone
// received through the connection service process, the headset commands, the
// error raised, the list after), and the loop-back that plays the softphone
// without the service.
#include <gtest/gtest.h>

#include "ControllerFixture.h"
#include "testing/Dialbridge/DialbridgeTestSupport.h"
#include "Platform/Softphone/Driver/SoftphoneDriver.h"
#include "Platform/Xpc/Xpc.h"

namespace dialkeeper::testing {
namespace {

using namespace std::chrono_literals;
using gearbase::HeadsetEventType;
using Error = Dialkeeper::ControlMessageError;
using platform::softphone::SoftphoneDriver;

// A raw value with no known event is written as its number, so an unexpected event shows up in a
// failed comparison instead of being lost.
std::string eventText(const platform::softphone::ReceivedEvent& e) {
    auto event = sharedmodel::softphoneEventFromRaw(e.event);
    return (event ? sharedmodel::asString(*event) : std::to_string(e.event)) + " " + e.uid;
}

// The controller with its service, the connection service as its own process on
// the scripted softphone.
class ButtonsTest : public ControllerFixture {
protected:
    dialbridgetest::PrivateFolders folders;
    std::unique_ptr<SoftphoneDriver> driver;
    // How many markers have been sent. The number makes each marker unique and lets
    // receivedEvents() find the one before it.
    int markers = 0;

    // The search path, the softphone's name in the environment, the enabled flag and the driver's
    // connected state are all set before the base SetUp, because that is where the controller is
    // made and connects to the service. The name in the variable must be the one given to the
    // driver.
    void SetUp() override {
        platform::xpc::setServiceSearchPath({DIALBRIDGE_TEST_SERVICE_DIR});
        ::setenv(platform::softphone::kScriptedSoftphoneVariable, "buttons-test", 1);
        driver = std::make_unique<SoftphoneDriver>("buttons-test");
        sharedmodel::GroupDefaults::group().setIsAvayaEquinoxEnabled(true);
        driver->setConnected(true);
        ControllerFixture::SetUp();
        // Waits on the shared group defaults, not on the fixture's in-memory ones. A failed
        // assertion here skips the test body, but TearDown still runs, which is why it checks its
        // pointers.
        ASSERT_TRUE(
            dialbridgetest::waitUntil([&] { return sharedmodel::GroupDefaults::group().isAvayaEquinoxConnected(); },
                                      dialbridgetest::kServiceStart));
    }
    void TearDown() override {
        // Ended before the service: its handlers, which write the fixture's
        // defaults on the connection's queue, are done before the fixture goes.
        if (dialkeeper && dialkeeper->connection()) {
            dialkeeper->closeServiceConnection();
            // An empty sync waits for whatever was already queued on the connection when it was
            // closed.
            dialkeeper->connection()->queue()->sync([] {});
        }
        ControllerFixture::TearDown();
        platform::xpc::setServiceSearchPath({});  // the service ends with `folders`
    }
    // Called from the base SetUp, which passes false; the argument is ignored and the controller
    // always connects, to the test service. The other options, such as the keeper factory and the
    // defaults, are passed on unchanged.
    std::shared_ptr<Dialkeeper> makeController(bool, Dialkeeper::Options options) override {
        options.serviceName = "DialbridgeTestService";
        return Dialkeeper::create(true, std::move(options));
    }

    // The events the softphone received since the last call: a marker sent over
    // the same connection after them tells when they have all arrived.
    std::vector<std::string> receivedEvents() {
        // Suppose the driver holds acceptCall a, marker-1, endCall b, marker-2. The second call
        // sends marker-2, skips everything up to and including marker-1, collects "endCall b" and
        // stops at marker-2.
        const std::string marker = "marker-" + std::to_string(++markers);
        // Goes straight to the service and not through the controller's sendEvent, so the marker
        // touches neither the call list nor the controller's checks on sending.
        dialkeeper->service()->sendEvent(0, marker, [](std::optional<platform::archive::ErrorObject>) {});
        std::vector<std::string> out;
        EXPECT_TRUE(dialbridgetest::waitUntil([&] {
            auto events = driver->events();
            return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.uid == marker; });
        }));
        // Before the first marker there is no earlier one to look for, so collecting starts at
        // once.
        bool after = markers == 1;
        const std::string previous = "marker-" + std::to_string(markers - 1);
        for (const auto& e : driver->events()) {
            if (e.uid == marker) break;
            if (after) out.push_back(eventText(e));
            // Tested after the push, so that the previous marker itself is left out of the result.
            if (e.uid == previous) after = true;
        }
        return out;
    }
};

TEST_F(ButtonsTest, HeadsetButtonsBecomeSoftphoneEvents) {
    // `before` and `after` are the list of kA. Where they are equal although an event went out,
    // the controller has left the list for a later report from the softphone to change.
    struct Row {
        const char* what;
        HeadsetEventType button;
        std::vector<std::string> before;
        std::string recordBefore;
        std::vector<std::string> events;    // at the softphone
        std::vector<std::string> commands;  // at the headset
        std::optional<Error> error;
        std::vector<std::string> after;
        bool active = true;  // whether the softphone has named the active headset
    };
    using H = HeadsetEventType;
    // Which call a button means is not simply the first in the list: with b active and a ringing,
    // hook off and redial both pick a. A swap is a hold followed by a resume. Holding a sends
    // hookOn and muteOff, resuming b sends hookOff and then muteOn or muteOff by b's own mute, and
    // b ends up above a. If no held call exists, the hold has already gone out when the error is
    // raised.
    const std::vector<Row> rows = {
        {"hook off answers the top call",
         H::hookOff,
         {"b active", "a ringing"},
         "inCall ringing",
         {"acceptCall a"},
         {},
         {},
         {"b active", "a ringing"}},
        {"hook on ends the active call",
         H::hookOn,
         {"a ringing", "b active"},
         "inCall ringing",
         {"endCall b"},
         {},
         {},
         {"a ringing", "b active"}},
        {"hook on with a held top call takes the headset out of hold and drops the call",
         H::hookOn,
         {"a held"},
         "inCall held",
         {"endCall a"},
         {"unhold"},
         {},
         {}},
        {"hook on with two held calls puts the headset back on hold",
         H::hookOn,
         {"a held", "b held"},
         "inCall held",
         {"endCall a"},
         {"unhold", "hold"},
         {},
         {"b held"}},
        {"hook on with only a ringing call does nothing",
         H::hookOn,
         {"a ringing"},
         "ringing",
         {},
         {},
         {},
         {"a ringing"}},
        {"reject of the one ringing call", H::reject, {"a ringing"}, "ringing", {"rejectCall a"}, {"ringOff"}, {}, {}},
        {"reject of one of two ringing calls rings again",
         H::reject,
         {"a ringing", "b ringing"},
         "ringing",
         {"rejectCall a"},
         {"ringOff", "ringOn"},
         {},
         {"b ringing"}},
        {"reject while nothing rings turns the ringer off and raises",
         H::reject,
         {"a active"},
         "inCall",
         {},
         {"ringOff"},
         Error::unknownMessage,
         {"a active"}},
        {"hold of the active call", H::hold, {"a active"}, "inCall", {"holdCall a"}, {}, {}, {"a active"}},
        {"hold of a hold-exempt call does nothing",
         H::hold,
         {"a active exempt"},
         "inCall",
         {},
         {},
         {},
         {"a active exempt"}},
        {"hold with only a ringing call raises",
         H::hold,
         {"a ringing"},
         "ringing",
         {},
         {},
         Error::unknownMessage,
         {"a ringing"}},
        {"unhold of the held call", H::unhold, {"a held"}, "inCall held", {"unholdCall a"}, {}, {}, {"a held"}},
        {"hold and accept answers the ringing call",
         H::holdAndAccept,
         {"b active", "a ringing"},
         "inCall ringing",
         {"acceptCall a"},
         {},
         {},
         {"b active", "a ringing"}},
        {"hold and accept with nothing ringing raises",
         H::holdAndAccept,
         {"b active"},
         "inCall",
         {},
         {},
         Error::unknownMessage,
         {"b active"}},
        {"end and accept ends the active call first and drops it at once",
         H::endAndAccept,
         {"b ringing", "a active"},
         "inCall ringing",
         {"endCall a", "acceptCall b"},
         {"endCallAndAccept"},
         {},
         {"b active"}},
        {"end and accept without a ringing call does nothing",
         H::endAndAccept,
         {"a active"},
         "inCall",
         {},
         {},
         {},
         {"a active"}},
        {"swap holds the active call before resuming the held one",
         H::callSwap,
         {"a active", "b held muted"},
         "inCall",
         {"holdCall a", "unholdCall b"},
         {"hookOn", "muteOff", "hookOff", "muteOn"},
         {},
         {"b active muted", "a held"}},
        {"swap without a held call sends only the hold and raises",
         H::callSwap,
         {"a active"},
         "inCall",
         {"holdCall a"},
         {},
         Error::unknownMessage,
         {"a active"}},
        {"swap with only a held call resumes it",
         H::callSwap,
         {"b held"},
         "inCall held",
         {"unholdCall b"},
         {},
         {},
         {"b held"}},
        {"redial is unhandled but still sent for the top call",
         H::redial,
         {"b active", "a ringing"},
         "inCall ringing",
         {"redial a"},
         {},
         {},
         {"b active", "a ringing"}},
        {"mute on", H::muteOn, {"a ringing", "b active"}, "inCall", {"muteOn b"}, {}, {}, {"a ringing", "b active"}},
        {"mute off", H::muteOff, {"b active muted"}, "inCall muted", {"muteOff b"}, {}, {}, {"b active muted"}},
        {"ignore", H::ignore, {"a ringing"}, "ringing", {"ignoreCall a"}, {}, {}, {"a ringing"}},
        {"a button on a headset without calls sends nothing", H::hookOff, {}, "", {}, {}, {}, {}},
        {"a confirmation is not a button",
         H::commandAccepted,
         {"a active"},
         "inCall",
         {},
         {},
         Error::unsupportedEvent,
         {"a active"}},
        {"without an active headset buttons act locally only",
         H::reject,
         {"a ringing", "b ringing"},
         "ringing",
         {},
         {"ringOff", "ringOn"},
         {},
         {"b ringing"},
         false},
        {"without an active headset a swap changes the list and sends nothing",
         H::callSwap,
         {"a active", "b held"},
         "inCall",
         {},
         {"hookOn", "muteOff", "hookOff", "muteOff"},
         {},
         {"b active", "a held"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The calls are stored under kA even when no headset is active. Rows with `active` false
        // thus differ only in the active identifier: headset commands and list changes still
        // happen, but no event reaches the softphone.
        prepare(row.active ? kA : *DeviceID::empty(), row.before, row.recordBefore);
        gearbase::DeviceCallControlMessage message(std::make_shared<DeviceID>(kA), row.button, std::nullopt);
        // The exception is caught inside the queued block and turned into a value, so it need not
        // cross from the queue to the test thread. No exception gives an empty optional.
        auto error = onQueue([&]() -> std::optional<Error> {
            try {
                dialkeeper->callControlMessage(message, kA);
            } catch (const platform::archive::ErrorException& e) {
                // The code is only meaningful as an Error within this domain, so the domain is
                // checked before the cast.
                EXPECT_EQ(e.error().domain, "Dialkeeper.ControlMessageError");
                return static_cast<Error>(e.error().code);
            }
            return std::nullopt;
        });
        EXPECT_EQ(error, row.error);
        // Must be called in every row, also where no event is expected: each call moves the marker
        // on, and a skipped one would let this row's events appear in the next.
        EXPECT_EQ(receivedEvents(), row.events);
        EXPECT_EQ(commands(), row.commands);
        EXPECT_EQ(listOf(kA), row.after);
    }
}

TEST_F(ButtonsTest, EdgeLinesAndTheHeadsetsFirstButton) {
    prepare(kA, {"b active", "a ringing"}, "inCall ringing");
    onQueue([&] {
        // The message carries no identifier; the second argument alone tells whose button it is.
        dialkeeper->callControlMessage(gearbase::DeviceCallControlMessage(nullptr, HeadsetEventType::redial, {}), kA);
    });
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "`callControlMessage` - 16-1 - Unhandled event from device redial"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Send callControlMessage event redial"), lines.end());
    // The unhandled-event line does not stop the sending: the softphone still gets redial for the
    // ringing call.
    EXPECT_EQ(receivedEvents(), std::vector<std::string>{"redial a"});

    // A headset without an identifier.
    log.clear();
    auto error = onQueue([&]() -> std::optional<Error> {
        try {
            dialkeeper->callControlMessage(gearbase::DeviceCallControlMessage(nullptr, HeadsetEventType::hookOff, {}),
                                           *DeviceID::empty());
        } catch (const platform::archive::ErrorException& e) {
            return static_cast<Error>(e.error().code);
        }
        return std::nullopt;
    });
    // The error is raised after the first line and before any list is looked at, so nothing else
    // is logged.
    EXPECT_EQ(error, Error::emptySerial);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"`callControlMessage` - 1"});

    // The first button of a headset never seen makes its (empty) list.
    log.clear();
    // Called from the test's thread without onQueue. The work may finish later, so the test polls
    // for the closing line, number 3, before it checks anything.
    dialkeeper->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
        std::make_shared<DeviceID>(kB), HeadsetEventType::hookOff, std::nullopt));
    ASSERT_TRUE(dialbridgetest::waitUntil([&] { return log.count("`callControlMessageDidReceive` - 3") == 1; }));
    EXPECT_EQ(log.count("`callControlMessage` - calls is empty"), 1u);
    // Checked by key, because listOf() gives the same answer for an empty list and for none. kB is
    // not the active headset, and its button sends no event.
    EXPECT_TRUE(onQueue([&] { return dialkeeper->callsBySerial().count(kB) == 1; }));
    EXPECT_EQ(receivedEvents(), std::vector<std::string>{});
}

// Without the service the controller plays the softphone itself: each event that
// passes the send checks is recorded in the device model controller's command list
// and answered with the call change of the loop-back table, which then runs
// through the decision table.
class LoopBackTest : public ControllerFixture {};

// Each event sent here comes back as one or two call changes, and the commands those changes cause
// are recorded after the event itself. One recorded list therefore shows the whole round trip in
// order.
TEST_F(LoopBackTest, EventsAreRecordedAndAnsweredWithTheirCallChanges) {
    using E = sharedmodel::SoftphoneEvent;
    struct Row {
        const char* what;
        E event;
        std::string uid;
        std::vector<std::string> before;
        std::string recordBefore;
        // The event is written as name, underscore and identifier, as in endCall_a. The entries
        // after it use the keeper's own command names, such as holdOn where the data source sees
        // hold.
        std::vector<std::string> recorded;  // callControlCommands: the event, then the headset's replies
        // How many call changes the loop-back made, counted by the line that
        // avayaEquinoxCallStateChanged writes on each entry.
        std::size_t reports;
        std::vector<std::string> after;
    };
    // Accept and unhold make two reports because another call is active, and their order differs.
    // Accepting b reports b established, then a held. Resuming b reports a held first, giving
    // hookOn, muteOff and holdOn, and then b active, giving hookOff and muteOff. Both end with b
    // above the held a. The empty identifier is stopped before anything is recorded or reported.
    const std::vector<Row> rows = {
        {"end call", E::endCall, "a", {"a active"}, "inCall", {"endCall_a", "hookOn", "muteOff"}, 1, {}},
        {"reject", E::rejectCall, "a", {"a ringing"}, "ringing", {"rejectCall_a", "ringOff"}, 1, {}},
        {"ignore", E::ignoreCall, "b", {"a active", "b held"}, "inCall", {"ignoreCall_b", "unhold"}, 1, {"a active"}},
        {"accept reports the call established, then the other active call held",
         E::acceptCall,
         "b",
         {"b ringing", "a active"},
         "inCall ringing",
         {"acceptCall_b", "holdOn", "muteOff", "ringOff"},
         2,
         {"b active", "a held"}},
        {"mute on", E::muteOn, "a", {"a active"}, "inCall", {"muteOn_a", "muteOn"}, 1, {"a active muted"}},
        {"mute off", E::muteOff, "a", {"a active muted"}, "inCall muted", {"muteOff_a", "muteOff"}, 1, {"a active"}},
        {"hold",
         E::holdCall,
         "a",
         {"a active"},
         "inCall",
         {"holdCall_a", "hookOn", "muteOff", "holdOn"},
         1,
         {"a held"}},
        {"unhold reports the other active call held first",
         E::unholdCall,
         "b",
         {"a active", "b held"},
         "inCall",
         {"unholdCall_b", "hookOn", "muteOff", "holdOn", "hookOff", "muteOff"},
         2,
         {"b active", "a held"}},
        {"another event reports the call as made, keeping its mute",
         E::redial,
         "a",
         {"a active muted"},
         "inCall muted",
         {"redial_a"},
         1,
         {"a active muted"}},
        {"an empty identifier leaves nothing", E::endCall, "", {"a active"}, "inCall", {}, 0, {"a active"}},
    };
    // Set once and left so for all rows and for the call-less event at the end.
    dialkeeper->setShouldConnectToConnectionService(false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        prepare(kA, row.before, row.recordBefore);
        // The event's answer is queued as further work on the controller's queue, so settle() has
        // to run the follow-ups too before the results are read.
        dialkeeper->perform(0, [&] { dialkeeper->sendEvent(row.event, row.uid); });
        settle();
        // prepare() empties this list, so it holds only what the row's event caused.
        EXPECT_EQ(keeper->callControlCommands(), row.recorded);
        EXPECT_EQ(log.count("`avayaEquinoxCallStateChanged`"), row.reports);
        EXPECT_EQ(listOf(kA), row.after);
    }

    // The call-less events go through the loop-back too, with the empty identifier.
    prepare(kA, {"a active"}, "inCall");
    // With no call to name, the identifier after the underscore is empty. The event is still
    // recorded and answered, unlike endCall with an empty identifier in the table above.
    dialkeeper->avayaEquinoxStateChanged();
    settle();
    EXPECT_EQ(keeper->callControlCommands(), std::vector<std::string>{"activeAudioDevicesRequest_"});
    // The call reported back has an empty identifier and no state, so the decision table ignores
    // it and the line ends after the colon and space.
    EXPECT_EQ(log.count("Call state ignored: "), 1u);
}

}  // namespace
}  // namespace dialkeeper::testing
