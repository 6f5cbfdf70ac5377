// The softphone's full call lists (restore), the empty list (the headset's reset,
// which waits on the controller's queue for the device service's reply), the
// active-device answer that chooses the active headset by audio-device names, and
// the wake and client-error calls that clear it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ControllerFixture.h"

namespace dialkeeper::testing {
namespace {

using gearbase::DeviceCall;
using gearbase::GearbaseError;

// Drives the controller through its softphone entry points and checks the traces they leave: log
// lines, requests at the recording data source, and state read back on the controller's queue.
// prepare() starts a scene by setting the active headset, list and record and only then forgetting
// requests and lines, so later counts start from zero. The entry points may return before their
// work is done, so settle() comes before the checks, except where a reply is held back or the
// queue is switched off.
class ActiveHeadsetTest : public ControllerFixture {
protected:
    // The reset's own lines and the list-emptying ones, in order.
    std::vector<std::string> resetLines() {
        // Repeats are kept, so a second emptying of the list shows up as a second
        // `removeAllSoftphoneCalls` line. The entry point's own line matches none of the patterns
        // and drops out.
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.rfind("`resetDeviceToDefautlState`", 0) == 0 || l == "Device Call Response Handler" ||
                l == "`removeAllSoftphoneCalls` - 1")
                out.push_back(l);
        return out;
    }
    // Hands out the shared pointer itself, so comparing two results asks whether the record is the
    // same object, not whether its flags are equal.
    std::shared_ptr<DeviceCall> currentRecord() {
        return onQueue([&] { return dialkeeper->deviceCallRecord(); });
    }
    // Each comparison adds 1 when true. The selector must match in full, so other requests do not
    // count.
    std::size_t lookups() {
        std::size_t n = 0;
        for (const auto& s : source->selectors()) n += s == "getDeviceIdFromFriendlyNameFrom:completion:";
        return n;
    }
};

// Sets the fields a service reply is judged by. hasActiveCall and hasHeldCall are not the isInCall
// and isHeld that setFlags() writes. Each call makes a new object, which the identity checks on
// the record rely on.
std::shared_ptr<DeviceCall> deviceCall(bool active, bool held, bool ringing) {
    auto c = std::make_shared<DeviceCall>();
    c->hasActiveCall = active;
    c->hasHeldCall = held;
    c->isRinging = ringing;
    return c;
}

TEST_F(ActiveHeadsetTest, AnEmptyListResetsTheActiveHeadset) {
    // The lines written before the outcome of the request matters, the same for every row: the
    // list is emptied first, whatever the service answers later.
    const std::vector<std::string> head = {"`resetDeviceToDefautlState` - 1", "`removeAllSoftphoneCalls` - 1",
                                           "`resetDeviceToDefautlState` - 2", "`resetDeviceToDefautlState` - 3"};
    // Appends to a copy, so `head` stays the same for the next row.
    auto with = [&](std::vector<std::string> tail) {
        auto lines = head;
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };
    struct Row {
        const char* what;
        std::int64_t changeType;
        std::shared_ptr<DeviceCall> reply;
        gearbase::OptionalError error;
        std::vector<std::string> lines;
        // True when the record must afterwards be the very object in `reply`; false when the old
        // record must still stand.
        bool recordReplaced;
    };
    const std::vector<Row> rows = {
        {"a reply without calls empties the list again and becomes the record",
         1,
         deviceCall(false, false, false),
         {},
         with({"Device Call Response Handler", "`removeAllSoftphoneCalls` - 1", "`resetDeviceToDefautlState` - 7"}),
         true},
        {"a reply with an active call becomes the record",
         2,
         deviceCall(true, false, false),
         {},
         with({"Device Call Response Handler", "`resetDeviceToDefautlState` - 7"}),
         true},
        {"a reply with a ringing call, change type 2",
         2,
         deviceCall(false, false, true),
         {},
         with({"Device Call Response Handler", "`resetDeviceToDefautlState` - 7"}),
         true},
        {"device not found still runs the reply handler", 1, deviceCall(false, true, false),
         gearbase::withPayload(GearbaseError::deviceNotFound, "", {}),
         with({"`resetDeviceToDefautlState` - 4", "Device Call Response Handler", "`resetDeviceToDefautlState` - 7"}),
         true},
        {"device not found without a record", 1, nullptr, gearbase::withPayload(GearbaseError::deviceNotFound, "", {}),
         with({"`resetDeviceToDefautlState` - 4", "Device Call Response Handler", "`resetDeviceToDefautlState` - 7"}),
         false},
        {"any other error stops", 1, deviceCall(false, false, false),
         gearbase::withPayload(GearbaseError::deviceNotResponding, "", {}), with({"`resetDeviceToDefautlState` - 4"}),
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The record may by now be the previous row's reply, and the flags are written into it in
        // place. That does no harm because each row owns its reply object.
        prepare(kA, {"a active", "b held"}, "inCall");
        resetReply = row.reply;
        resetError = row.error;
        // Must be read before the call, since a successful reset swaps the record.
        auto before = currentRecord();
        dialkeeper->avayaEquinoxCallStateChanged({}, row.changeType);
        settle();
        EXPECT_EQ(resetLines(), row.lines);
        // Fatal on failure because the next lines index request 0.
        ASSERT_EQ(source->count(), 1u);
        EXPECT_EQ(source->call(0).selector, "resetDeviceToDefautlStateFor:call:completion:");
        EXPECT_EQ(source->call(0).deviceKey, kA.key());
        EXPECT_EQ(source->call(0).call, before);  // the controller's record goes to the service
        EXPECT_EQ(currentRecord(), row.recordReplaced ? row.reply : before);
        EXPECT_EQ(listOf(kA), std::vector<std::string>{});
        // The reset empties the list but keeps the headset active, also in the row that stops on
        // an error.
        EXPECT_EQ(onQueue([&] { return dialkeeper->activeDeviceId(); }), kA);
    }

    // Without an active headset only the first line is written.
    prepare(*DeviceID::empty(), {"a active"}, "inCall");
    dialkeeper->avayaEquinoxCallStateChanged({}, 1);
    settle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"`avayaEquinoxCallStateChanged`"});
    EXPECT_EQ(source->count(), 0u);
}

TEST_F(ActiveHeadsetTest, TheResetBlocksTheQueueUntilTheReplyOrAConnectionFailure) {
    // From here the responder leaves reset requests unanswered, so their completions stay pending
    // at the data source.
    answerResets = false;
    prepare(kA, {"a active"}, "inCall");
    dialkeeper->avayaEquinoxCallStateChanged({}, 1);
    // settle() would hang here: its sync would stand behind the blocked work, and the test would
    // never get to send the answer. Waiting for the request to arrive is enough.
    ASSERT_TRUE(source->waitForCalls(1));
    std::atomic<bool> behind{false};
    // Queued behind the reset, this block can run only once the wait is over, so `behind` tells
    // whether the queue is still held.
    dialkeeper->queue()->async([&] { behind = true; });
    EXPECT_FALSE(behind.load());
    // The reply comes on another thread than the waiting queue (here the test's).
    auto reply = deviceCall(false, true, false);
    // Request 0 is the first since prepare() cleared the source. The reply has a held call, so it
    // does not cause a second emptying.
    source->answer<gearbase::Gearbase::DeviceCallCompletion>(0, reply, std::nullopt);
    settle();
    EXPECT_TRUE(behind.load());
    EXPECT_EQ(currentRecord(), reply);
    EXPECT_EQ(log.count("`resetDeviceToDefautlState` - 7"), 1u);

    // A broken connection fails the waiting request from the main queue.
    prepare(kA, {"a active"}, "inCall");
    // Resets are still unanswered, so it is the failure sent from the main queue that ends this
    // wait. No reply handler runs, and the record stays the reply of the first part.
    dialkeeper->avayaEquinoxCallStateChanged({}, 1);
    ASSERT_TRUE(source->waitForCalls(1));
    platform::dispatch::mainQueue()->async(
        [this] { keeper->resetAllHandlers(platform::archive::ErrorObject("Platform.Xpc", 4099)); });
    settle();
    EXPECT_EQ(log.count("`resetDeviceToDefautlState` - 4"), 1u);
    EXPECT_EQ(log.count("Device Call Response Handler"), 0u);
    EXPECT_EQ(currentRecord(), reply);

    // Without a device model controller the request fails at once.
    prepare(kA, {"a active"}, "inCall");
    // Comes last because nothing gives the keeper its data source back within this test.
    keeper->configure(nullptr);
    dialkeeper->avayaEquinoxCallStateChanged({}, 1);
    settle();
    EXPECT_EQ(log.count("`resetDeviceToDefautlState` - 4"), 1u);
    EXPECT_EQ(log.count("`resetDeviceToDefautlState` - 7"), 0u);
}

TEST_F(ActiveHeadsetTest, WithoutItsQueueTheResetDoesNotWaitAndAppliesAnyReply) {
    prepare(kA, {"a active"}, "inCall");
    // With the queue off, the lines are checked straight after the call returns, without settle().
    dialkeeper->setShouldUseQueue(false);
    resetReply = deviceCall(true, false, false);
    resetError = gearbase::withPayload(GearbaseError::deviceNotResponding, "", {});
    // The reply comes on the main queue, held up here: the call returns all the same.
    std::promise<void> release;
    // share() gives a copyable future that the closure can own. The main queue's thread waits on
    // it until release.set_value().
    platform::dispatch::mainQueue()->async([gate = release.get_future().share()] { gate.wait(); });
    dialkeeper->avayaEquinoxCallStateChanged({}, 1);
    EXPECT_EQ(resetLines(),
              (std::vector<std::string>{"`resetDeviceToDefautlState` - 1", "`removeAllSoftphoneCalls` - 1",
                                        "`resetDeviceToDefautlState` - 5", "`resetDeviceToDefautlState` - 7"}));
    release.set_value();
    // The reply was queued before this sync, so it has been handled once the sync returns.
    platform::dispatch::mainQueue()->sync([] {});
    EXPECT_EQ(resetLines(),
              (std::vector<std::string>{"`resetDeviceToDefautlState` - 1", "`removeAllSoftphoneCalls` - 1",
                                        "`resetDeviceToDefautlState` - 5", "`resetDeviceToDefautlState` - 7",
                                        "`resetDeviceToDefautlState` - 6", "Device Call Response Handler"}));
    EXPECT_EQ(dialkeeper->deviceCallRecord(), resetReply);
}

TEST_F(ActiveHeadsetTest, AFullListIsRestored) {
    struct Row {
        const char* what;
        std::vector<std::string> before;
        std::vector<std::string> full;
        std::vector<std::string> lines;
        std::vector<std::string> after;
        std::string record;
    };
    // The second row in steps: key 5 goes first, then the two with key 3 in the order received,
    // then key 1. Each lands on top, giving d, then b d, then c b d, then a c b d. Only d, the
    // first to ring, sends RingOn.
    const std::vector<Row> rows = {
        {"held calls go on top one after the other, then the ringing call rings above them",
         {},
         {"h1 held", "h2 held", "r ringing"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: Hold",
          "Avaya Equinox -> Device: RingOn r"},
         {"r ringing", "h2 held", "h1 held"},
         "inCall ringing held"},
        {"other calls are applied greatest order key first, equal keys as received",
         {},
         {"a ringing key=1", "b ringing key=3", "c ringing key=3", "d ringing key=5"},
         {"Avaya Equinox -> Device: RingOn d"},
         {"a ringing", "c ringing", "b ringing", "d ringing"},
         "ringing"},
        {"calls stored unchanged are logged; held calls are added again, once each",
         {"x active", "h held"},
         {"h held", "x active"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: Hold",
          "Call state ignored as it has not changed: x"},
         {"h held", "x active"},
         "inCall held"},
        {"a call in no state is ignored", {}, {"i idle"}, {"Call state ignored: i"}, {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Starting from an empty record, the first held call has to send HookOn, MuteOff and Hold.
        // In the first row h2 then adds no command, as the headset is already on hold.
        prepare(kA, row.before, "");
        auto full = calls(row.full);
        // Change type 2 with calls means a full list to restore; with no calls the same type leads
        // to the reset.
        dialkeeper->avayaEquinoxCallStateChanged(full, 2);
        settle();
        EXPECT_EQ(commandLines(), row.lines);
        EXPECT_EQ(listOf(kA), row.after);
        EXPECT_EQ(record(), row.record);
        std::size_t others = 0;
        // `restoreDevice` - 2 is logged once for each call that is not held: 1, 4, 1 and 1 times
        // in the four rows.
        for (const auto& c : full) others += !c->isHeld;
        EXPECT_EQ(log.count("`restoreDevice` - 2"), others);
    }
}

TEST_F(ActiveHeadsetTest, AHeldCallRestoredTwiceStandsOnceAndItsResumeTakesTheHeadsetOutOfHold) {
    prepare(kA, {}, "");
    dialkeeper->avayaEquinoxCallStateChanged(calls({"h held"}), 2);
    dialkeeper->avayaEquinoxCallStateChanged(calls({"h held"}), 2);
    settle();
    EXPECT_EQ(listOf(kA), std::vector<std::string>{"h held"});
    // Drops the commands of the two restores, so that only those of the resume are compared.
    resetSource();
    dialkeeper->avayaEquinoxCallStateChanged(calls({"h active"}), 1);
    settle();
    EXPECT_EQ(commands(), (std::vector<std::string>{"unhold", "hookOff", "muteOff"}));
    EXPECT_EQ(listOf(kA), std::vector<std::string>{"h active"});
    EXPECT_EQ(record(), "inCall");
}

TEST_F(ActiveHeadsetTest, OtherChangeTypesAndNoActiveHeadsetLeaveEverythingAsItWas) {
    prepare(kA, {"a active"}, "inCall");
    // Type 3 with a call in the list is logged as unsupported and not applied: a stays active
    // although the report says it ended.
    dialkeeper->avayaEquinoxCallStateChanged(calls({"a ended"}), 3);
    settle();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"`avayaEquinoxCallStateChanged`",
                                        "Unsupported change type: calls is not empty and have common change type"}));
    EXPECT_EQ(listOf(kA), std::vector<std::string>{"a active"});

    prepare(*DeviceID::empty(), {"a active"}, "inCall");
    // Both restore steps still write their lines, but without an active headset no command goes
    // out.
    dialkeeper->avayaEquinoxCallStateChanged(calls({"h held", "r ringing"}), 2);
    settle();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"`avayaEquinoxCallStateChanged`", "`restoreDevice` - 1",
                                                     "`restoreDevice` - 2"}));
    EXPECT_EQ(source->count(), 0u);
}

TEST_F(ActiveHeadsetTest, TheActiveDeviceAnswerChoosesTheHeadsetNamedLast) {
    // "Speakers" is missing from the map, so its look-up fails with device-not-found; the names
    // after it are still looked up.
    names = {{"Desk One", kA}, {"Desk Two", kB}};
    prepare(*DeviceID::empty(), {"a active"}, "inCall");
    dialkeeper->avayaEquinoxReceivedActiveAudioDeviceResponse({"Desk One", "Speakers", "Desk Two"});
    settle();
    EXPECT_EQ(log.lines().front(),
              "`avayaEquinoxReceivedActiveAudioDeviceResponse` - [\"Desk One\", \"Speakers\", \"Desk Two\"]");
    ASSERT_EQ(lookups(), 3u);
    EXPECT_EQ(source->call(0).texts, std::vector<std::string>{"Desk One"});
    EXPECT_EQ(source->call(2).texts, std::vector<std::string>{"Desk Two"});
    EXPECT_EQ(onQueue([&] { return dialkeeper->activeDeviceId(); }), kB);
    // One event for two matching names: only the final choice, kB, is announced.
    EXPECT_EQ(log.count("Send event activeDeviceChanged"), 1u);
    // The previous headset keeps its list and hears nothing.
    EXPECT_EQ(listOf(kA), std::vector<std::string>{"a active"});
    EXPECT_EQ(source->count(), 3u);

    // Naming the active headset again sends nothing and drops the other lists.
    log.clear();
    dialkeeper->avayaEquinoxReceivedActiveAudioDeviceResponse({"Desk Two"});
    settle();
    EXPECT_EQ(onQueue([&] { return dialkeeper->activeDeviceId(); }), kB);
    EXPECT_EQ(log.count("Send event activeDeviceChanged"), 0u);
    EXPECT_EQ(onQueue([&] { return dialkeeper->callsBySerial().size(); }), 1u);
    EXPECT_EQ(listOf(kA), std::vector<std::string>{});
    // listOf() returns an empty list for a missing entry too, so the entry for kB is checked by
    // its key.
    EXPECT_EQ(onQueue([&] { return dialkeeper->callsBySerial().count(kB); }), 1u);

    // Names of no headset: none is active, and nothing is sent.
    log.clear();
    dialkeeper->avayaEquinoxReceivedActiveAudioDeviceResponse({"Speakers"});
    settle();
    EXPECT_FALSE(onQueue([&] { return dialkeeper->activeDeviceId().hasValue(); }));
    EXPECT_EQ(log.count("Send event activeDeviceChanged"), 0u);

    // Again no headset while none is active: the lists are trimmed to the empty
    // identifier's.
    dialkeeper->avayaEquinoxReceivedActiveAudioDeviceResponse({});
    settle();
    EXPECT_EQ(log.count("`avayaEquinoxReceivedActiveAudioDeviceResponse` - []"), 1u);
    EXPECT_EQ(onQueue([&] { return dialkeeper->callsBySerial().size(); }), 1u);
    EXPECT_EQ(onQueue([&] { return dialkeeper->callsBySerial().count(*DeviceID::empty()); }), 1u);
}

TEST_F(ActiveHeadsetTest, WakeAndClientErrorClearTheActiveHeadsetOnly) {
    // Both entry points must have the same effect; only the client error writes a line of its own.
    for (int entry = 0; entry < 2; ++entry) {
        SCOPED_TRACE(entry == 0 ? "wake" : "client error");
        prepare(kA, {"a active"}, "inCall");
        if (entry == 0) dialkeeper->reactivateDeviceIfNeeded();
        else dialkeeper->avayaEquinoxClientSDKError();
        settle();
        EXPECT_EQ(log.count("`avayaEquinoxClientSDKError`"), entry == 0 ? 0u : 1u);
        EXPECT_FALSE(onQueue([&] { return dialkeeper->activeDeviceId().hasValue(); }));
        // List and record survive, so the headset is merely no longer the active one.
        EXPECT_EQ(listOf(kA), std::vector<std::string>{"a active"});
        EXPECT_EQ(record(), "inCall");
        EXPECT_EQ(source->count(), 0u);

        // The next one-call change reaches no headset.
        log.clear();
        dialkeeper->avayaEquinoxCallStateChanged(calls({"a ended"}), 1);
        settle();
        EXPECT_EQ(log.lines(), std::vector<std::string>{"`avayaEquinoxCallStateChanged`"});
    }
    // A softphone state change asks for the active audio device.
    log.clear();
    dialkeeper->avayaEquinoxStateChanged();
    settle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Send event activeAudioDevicesRequest"});
}

}  // namespace
}  // namespace dialkeeper::testing
