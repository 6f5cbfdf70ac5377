// The softphone client stand-in: the null connection, the factory, and the
// scripted softphone played by its driver over the control socket (linking,
// connected state and its observers, the four callbacks on the softphone's own
// thread, events with the replies the driver chose, the enable switch, a lost or
// late driver, lines that are not valid, the private folder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Softphone/ControlSocket.h"
#include "Platform/Softphone/Driver/SoftphoneDriver.h"
#include "Platform/Softphone/ScriptedSoftphone.h"
#include "Platform/Softphone/SoftphoneConnection.h"

namespace platform::softphone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 2 ms and tests the condition before the deadline, so a condition that already holds
// returns at once and the limit only costs time on failure.
template <class F>
bool waitUntil(F condition, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A private XDG_RUNTIME_DIR for each test.
class SoftphoneTest : public ::testing::Test {
protected:
    fs::path runtime;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer. The folder it
        // makes has mode 0700.
        std::string pattern = (fs::temp_directory_path() / "korvel-softphone-XXXXXX").string();
        runtime = ::mkdtemp(pattern.data());
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv(kScriptedSoftphoneVariable);
    }
    // Runs after the test body's locals are destroyed, so its driver and softphone are gone by
    // now. A symlink inside is removed, not followed.
    void TearDown() override { fs::remove_all(runtime); }

    ScriptedSoftphoneOptions fastRetry() {
        ScriptedSoftphoneOptions options;
        // The default of one second would slow each test that waits for a new link.
        options.reconnectInterval = 20ms;
        return options;
    }
};

// What the delegate saw, and on which thread.
struct Recorder : SoftphoneConnectionDelegate {
    // Guards the recorded fields below, which the softphone's thread writes and the test reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::vector<Call>> callLists;
    std::vector<std::int64_t> changeTypes;
    std::vector<std::vector<std::string>> deviceNames;
    // Taken when the recorder is constructed, so it must be created on the test's own thread.
    std::thread::id testThread = std::this_thread::get_id();
    // Once false it stays false. It starts true, so it proves something only after at least one
    // callback has arrived.
    bool onOtherThread = true;

    void note(std::string line) {
        std::lock_guard lock(mutex);
        onOtherThread = onOtherThread && std::this_thread::get_id() != testThread;
        lines.push_back(std::move(line));
        changed.notify_all();
    }
    void avayaEquinoxStateChanged() override { note("stateChanged"); }
    void avayaEquinoxClientSDKError() override { note("sdkError"); }
    // The data is stored before note() adds its line, so a test that waited for the line finds the
    // list in place. The inner scope releases the mutex first, because note() locks it again.
    void avayaEquinoxCallStateChanged(std::vector<Call> calls, std::int64_t changeType) override {
        {
            std::lock_guard lock(mutex);
            callLists.push_back(calls);
            changeTypes.push_back(changeType);
        }
        note("calls");
    }
    void avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> names) override {
        {
            std::lock_guard lock(mutex);
            deviceNames.push_back(names);
        }
        note("devices");
    }
    // Counts every line since the recorder was made, not since the last wait: a second callback is
    // awaited with 2, not 1.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return lines.size() >= count; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The result of one sendEvent.
struct Outcome {
    std::promise<std::optional<archive::ErrorObject>> promise;
    // Initialized from `promise`, which therefore has to stay declared above it.
    std::future<std::optional<archive::ErrorObject>> future = promise.get_future();
    std::atomic<int> calls{0};
    // The callback holds a pointer to this object, so the Outcome must stay in place until the
    // completion has run. Only the first call sets the promise, since a second set_value would
    // throw; further calls still show in `calls`.
    SendCompletion completion() {
        return [this](std::optional<archive::ErrorObject> error) {
            if (calls++ == 0) promise.set_value(std::move(error));
        };
    }
    // Usable once per Outcome, because future::get leaves the future without a result.
    std::optional<archive::ErrorObject> get() {
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    }
};

const archive::ErrorObject kNotConnected = archive::toErrorObject(SoftphoneError::notConnected);

TEST_F(SoftphoneTest, NullConnectionIsNeverConnectedAndAnswersEveryEventWithItsError) {
    NullSoftphoneConnection null(true);
    EXPECT_FALSE(null.isConnected());
    EXPECT_TRUE(null.isEnabled());
    null.setEnabled(false);
    EXPECT_FALSE(null.isEnabled());

    std::thread::id thread;
    std::optional<archive::ErrorObject> answer;
    int calls = 0;
    // Capturing locals by reference works because the completion runs before sendEvent returns;
    // the checks below rely on that and do not wait.
    null.sendEvent(12, "call-1", [&](std::optional<archive::ErrorObject> error) {
        ++calls;
        thread = std::this_thread::get_id();
        answer = std::move(error);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(thread, std::this_thread::get_id());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, kNotConnected);
    // Domain and code are written out here so that a changed enum value or domain text fails the
    // test, which comparing with kNotConnected alone would not show.
    EXPECT_EQ(answer->domain, "Platform.Softphone.SoftphoneError");
    EXPECT_EQ(answer->code, 1);
}

TEST_F(SoftphoneTest, FactoryChoosesTheScriptedSoftphoneOnlyForAValidSocketName) {
    struct Case {
        const char* variable;  // nullptr: unset
        bool scripted;
    };
    // A slash is outside the permitted characters, which rules out "../escape" and "a/b". The name
    // ".." consists of permitted characters only and must still be refused.
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"../escape", false}, Case{"a/b", false},
                          Case{"..", false}, Case{"demo-1.softphone_x", true}}) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        // The environment belongs to the whole process; the last case leaves the variable set, and
        // SetUp clears it for the next test.
        if (c.variable) ::setenv(kScriptedSoftphoneVariable, c.variable, 1);
        else ::unsetenv(kScriptedSoftphoneVariable);
        // Created switched off, so the valid name needs no driver behind it.
        auto connection = makeSoftphoneConnection(false);
        EXPECT_EQ(dynamic_cast<ScriptedSoftphone*>(connection.get()) != nullptr, c.scripted);
        EXPECT_FALSE(connection->isEnabled());
        EXPECT_FALSE(connection->isConnected());
    }
}

TEST_F(SoftphoneTest, ControlFolderMustBePrivate) {
    fs::path folder = runtime / "korvel-softphone";
    // This first call also creates the folder whose mode is checked next.
    EXPECT_EQ(controlSocketPath("a"), folder / "a");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The mask 07777 includes the set-user, set-group and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(folder.c_str(), 0755);
    // A folder that already exists with a wider mode is refused, not repaired, and the driver
    // applies the same rule.
    EXPECT_THROW(controlSocketPath("a"), std::runtime_error);
    EXPECT_THROW(SoftphoneDriver("a"), std::runtime_error);

    // Plain remove needs an empty folder, which holds because no socket was ever bound in it. The
    // link then points to a 0700 folder of the same user, so the refusal must come from it being a
    // link, not from the target's mode.
    fs::remove(folder);
    fs::create_directory_symlink(runtime, folder);
    EXPECT_THROW(controlSocketPath("a"), std::runtime_error);

    ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    EXPECT_THROW(controlSocketPath("a"), std::runtime_error);
    // 65 characters is one over the limit of 64. The runtime path is still relative here, so
    // getting invalid_argument shows that the name is checked before the folder.
    EXPECT_THROW(controlSocketPath(std::string(65, 'x')), std::invalid_argument);
}

TEST_F(SoftphoneTest, ScriptedSoftphoneFollowsTheDriversConnectedStateAndTellsObserversOnTheirQueue) {
    SoftphoneDriver driver("t1");
    ScriptedSoftphone phone(true, driver.socketPath(), fastRetry());
    auto queue = dispatch::Queue::serial("observer");
    std::mutex mutex;
    std::vector<bool> values;
    bool onQueue = true;
    auto observation = phone.observeIsConnected(queue, [&](bool value) {
        std::lock_guard lock(mutex);
        onQueue = onQueue && queue->isCurrent();
        values.push_back(value);
    });
    // The empty sync waits until the notifications queued earlier on this serial queue have run.
    // It comes before the lock because the handler takes the same mutex, and holding it while
    // waiting could deadlock.
    auto seen = [&] {
        queue->sync([] {});
        std::lock_guard lock(mutex);
        return values;
    };

    ASSERT_TRUE(driver.waitForSessions(1, 1, 20s));
    EXPECT_FALSE(phone.isConnected());  // linked, but the client has not said so
    driver.setConnected(true);
    // Each change is awaited before the next one is sent. The flag is set and the notification
    // queued under one lock, so once isConnected() shows the value, seen() is sure to include it.
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));
    driver.setConnected(false);
    ASSERT_TRUE(waitUntil([&] { return !phone.isConnected(); }));
    driver.setConnected(true);
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));
    // The false that held at registration is not reported, so the list starts with the first true.
    EXPECT_EQ(seen(), (std::vector<bool>{true, false, true}));

    observation.cancel();
    driver.setConnected(false);
    ASSERT_TRUE(waitUntil([&] { return !phone.isConnected(); }));
    EXPECT_EQ(seen().size(), 3u);
    // Locked only after the last seen(), which takes this mutex itself.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(onQueue);
}

TEST_F(SoftphoneTest, CallbacksReachTheDelegateOnTheSoftphonesThread) {
    SoftphoneDriver driver("t2");
    ScriptedSoftphone phone(true, driver.socketPath(), fastRetry());
    auto recorder = std::make_shared<Recorder>();
    phone.setDelegate(recorder);
    ASSERT_TRUE(driver.waitForSessions(1, 1, 20s));

    // The flags follow the field order of Call: ringing, established, held, ended, muted,
    // hold-exempt. The first call is only ringing; the second is established, held, muted and
    // hold-exempt.
    Call ringing{"c-1", 7, true, false, false, false, false, false};
    Call held{"c-2", 3, false, true, true, false, true, true};
    driver.raiseStateChanged();
    driver.raiseClientSDKError();
    driver.sendCalls({ringing, held}, 2);
    // An empty list must still reach the delegate as a callback of its own, not be swallowed.
    driver.sendCalls({}, 1);
    driver.sendActiveAudioDevices({"Headset A", "Speakers"});
    ASSERT_TRUE(recorder->waitFor(5));
    EXPECT_EQ(recorder->seen(), (std::vector<std::string>{"stateChanged", "sdkError", "calls", "calls", "devices"}));
    std::lock_guard lock(recorder->mutex);
    EXPECT_TRUE(recorder->onOtherThread);
    EXPECT_EQ(recorder->callLists[0], (std::vector<Call>{ringing, held}));
    EXPECT_TRUE(recorder->callLists[1].empty());
    EXPECT_EQ(recorder->changeTypes, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(recorder->deviceNames[0], (std::vector<std::string>{"Headset A", "Speakers"}));
}

TEST_F(SoftphoneTest, EventsReachTheDriverAndGetTheReplyItChose) {
    SoftphoneDriver driver("t3");
    ScriptedSoftphone phone(true, driver.socketPath(), fastRetry());
    auto recorder = std::make_shared<Recorder>();
    phone.setDelegate(recorder);
    ASSERT_TRUE(driver.waitForSessions(1, 1, 20s));

    // Not connected yet: the event does not leave the process.
    Outcome early;
    // The link stands, but the driver has not said it is connected, so this fails locally. The
    // exact count of four events further down confirms that it never reached the driver.
    phone.sendEvent(4, "c-0", early.completion());
    EXPECT_EQ(early.get(), kNotConnected);

    driver.setConnected(true);
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));

    archive::ErrorObject refusal("Softphone.Client", 42, {{"reason", "busy"}, {"retry", 3}});
    // No value leaves the event unanswered, a default EventReply means success, and one holding an
    // error is a refusal. The nested userInfo checks that text and numbers both survive the trip.
    driver.setReplyChooser([&](const ReceivedEvent& e) -> std::optional<EventReply> {
        if (e.uid == "c-err") return EventReply{refusal};
        if (e.uid == "c-held") return std::nullopt;  // answered by hand below
        return EventReply{};
    });
    // The device list arrives through the delegate, separately from the event's own reply, so the
    // test waits for both.
    driver.answerActiveAudioDeviceRequests(std::vector<std::string>{"Headset B"});

    Outcome ok, failed, manual, devices;
    phone.sendEvent(3, "c-ok", ok.completion());
    phone.sendEvent(9, "c-err", failed.completion());
    phone.sendEvent(7, "c-held", manual.completion());
    phone.sendEvent(kActiveAudioDevicesRequestEvent, "", devices.completion());
    EXPECT_EQ(ok.get(), std::nullopt);
    EXPECT_EQ(failed.get(), refusal);
    EXPECT_EQ(devices.get(), std::nullopt);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->seen(), std::vector<std::string>{"devices"});

    ASSERT_TRUE(driver.waitForEvents(4, 20s));
    auto events = driver.events();
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& e : events) got.emplace_back(e.event, e.uid);
    // Events arrive in the order they were sent, whatever their replies; the last pair is the
    // audio device request, event 12 with an empty uid.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::int64_t, std::string>>{{3, "c-ok"}, {9, "c-err"}, {7, "c-held"}, {12, ""}}));
    EXPECT_EQ(events[0].session, 1);

    // Waits on the future directly, because get() would use up the result that is still to come.
    EXPECT_EQ(manual.future.wait_for(50ms), std::future_status::timeout);
    archive::ErrorObject late("Softphone.Client", 7);
    // events[2] is "c-held", sent before the device request but answered after it, so replies are
    // matched to their event and not to the sending order.
    driver.reply(events[2], EventReply{late});
    EXPECT_EQ(manual.get(), late);
    EXPECT_EQ(manual.calls.load(), 1);
}

TEST_F(SoftphoneTest, LostDriverMakesTheSoftphoneDisconnectedAndFailsOutstandingEvents) {
    // Held by pointer so that the driver can be destroyed in the middle of the test.
    auto driver = std::make_unique<SoftphoneDriver>("t4");
    ScriptedSoftphone phone(true, driver->socketPath(), fastRetry());
    ASSERT_TRUE(driver->waitForSessions(1, 1, 20s));
    driver->setConnected(true);
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));
    driver->setReplyChooser([](const ReceivedEvent&) { return std::nullopt; });

    Outcome outstanding;
    phone.sendEvent(5, "c-1", outstanding.completion());
    // Makes sure the event has left the softphone, so that the error below comes from the lost
    // link and not from a failed send.
    ASSERT_TRUE(driver->waitForEvents(1, 20s));
    driver.reset();
    EXPECT_EQ(outstanding.get(), kNotConnected);
    ASSERT_TRUE(waitUntil([&] { return !phone.isConnected(); }));
    Outcome after;
    phone.sendEvent(6, "c-1", after.completion());
    EXPECT_EQ(after.get(), kNotConnected);

    // A driver that comes back is linked again and tells its state.
    SoftphoneDriver again("t4");
    // May be set before the softphone links: the state is told to a session that opens later.
    // Session counts start afresh with this new driver object.
    again.setConnected(true);
    ASSERT_TRUE(again.waitForSessions(1, 1, 20s));
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));
    // Linking again must not complete the old event a second time.
    EXPECT_EQ(outstanding.calls.load(), 1);
}

TEST_F(SoftphoneTest, SwitchedOffTheSoftphoneDropsItsLinkAndSwitchedOnLinksAgain) {
    SoftphoneDriver driver("t5");
    driver.setConnected(true);
    ScriptedSoftphone phone(false, driver.socketPath(), fastRetry());
    // Longer than two 20 ms retry intervals, so a softphone that ignored the switch would have had
    // time to link.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(driver.sessionsOpened(), 0);
    EXPECT_FALSE(phone.isConnected());

    phone.setEnabled(true);
    EXPECT_TRUE(phone.isEnabled());
    ASSERT_TRUE(driver.waitForSessions(1, 1, 20s));
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));

    phone.setEnabled(false);
    // Checked without waiting: setEnabled(false) must have cleared the state by the time it
    // returns.
    EXPECT_FALSE(phone.isConnected());
    // One session opened in all and none live; after switching on again the pair becomes 2 and 1.
    ASSERT_TRUE(driver.waitForSessions(1, 0, 20s));
    Outcome off;
    phone.sendEvent(4, "c", off.completion());
    EXPECT_EQ(off.get(), kNotConnected);

    phone.setEnabled(true);
    ASSERT_TRUE(driver.waitForSessions(2, 1, 20s));
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));
}

TEST_F(SoftphoneTest, SoftphoneStartedBeforeItsDriverLinksWhenTheDriverAppears) {
    // Creates the private folder but no socket, so the softphone's first attempts find nothing to
    // link to.
    fs::path path = controlSocketPath("t6");
    ScriptedSoftphone phone(true, path, fastRetry());
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(phone.isConnected());
    SoftphoneDriver driver("t6");
    driver.setConnected(true);
    ASSERT_TRUE(driver.waitForSessions(1, 1, 20s));
    ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));
}

TEST_F(SoftphoneTest, LinesThatAreNotValidAreSkippedAndAnOverlongLineDropsTheLink) {
    ScriptedSoftphoneOptions options = fastRetry();
    // Low enough for the 9000-byte padding below to exceed it, yet well above the other lines.
    options.maxLineBytes = 8192;
    SoftphoneDriver driver("t7");
    ScriptedSoftphone phone(true, driver.socketPath(), options);
    auto recorder = std::make_shared<Recorder>();
    phone.setDelegate(recorder);
    ASSERT_TRUE(driver.waitForSessions(1, 1, 20s));

    // 257 entries of 11 bytes with their commas make a line of 3125 bytes, below the 8192 limit,
    // so it has to be refused for its number of calls and not for its length.
    std::string manyCalls = R"({"type":"calls","changeType":2,"calls":[)";
    for (int i = 0; i < 257; ++i) manyCalls += std::string(i ? "," : "") + R"({"uid":"x"})";
    manyCalls += "]}";
    // Covers text that is not JSON, a value that is not an object, fields of the wrong type, a
    // reply to an id that was never sent, an unknown type and the overlong list. The flag given as
    // 1 shows that numbers do not pass as booleans.
    for (const std::string& line :
         {std::string("not json"), std::string("[1,2]"), std::string(R"({"type":7})"),
          std::string(R"({"type":"calls","changeType":1,"calls":[{"uid":5}]})"),
          std::string(R"({"type":"calls","changeType":1,"calls":[{"uid":"a","isHeld":1}]})"),
          std::string(R"({"type":"calls","changeType":"2","calls":[]})"),
          std::string(R"({"type":"activeAudioDevices","names":["a",3]})"),
          std::string(R"({"type":"connected","value":"yes"})"), std::string(R"({"type":"reply","id":99,"error":null})"),
          std::string(R"({"type":"unknown"})"), manyCalls}) {
        driver.sendRawLine(line);
    }
    // A valid line sent last marks the end: lines are handled in order, so once it arrives the bad
    // ones have been dealt with, and it must be the only callback seen.
    driver.raiseStateChanged();
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->seen(), std::vector<std::string>{"stateChanged"});
    EXPECT_FALSE(phone.isConnected());
    // Skipping a bad line must leave the link standing.
    EXPECT_EQ(driver.liveSessions(), 1);

    // A line over the limit drops the link, and the softphone links again.
    driver.sendRawLine(R"({"type":"stateChanged","pad":")" + std::string(9000, 'x') + "\"}");
    ASSERT_TRUE(driver.waitForSessions(2, 1, 20s));
    driver.raiseClientSDKError();
    ASSERT_TRUE(recorder->waitFor(2));
    // The overlong line was itself a well-formed stateChanged, so a second "stateChanged" here
    // would mean it had been delivered.
    EXPECT_EQ(recorder->seen(), (std::vector<std::string>{"stateChanged", "sdkError"}));
}

TEST_F(SoftphoneTest, DestroyingTheSoftphoneFailsItsOutstandingEventsOnce) {
    SoftphoneDriver driver("t8");
    driver.setConnected(true);
    driver.setReplyChooser([](const ReceivedEvent&) { return std::nullopt; });
    // Declared outside the block because the softphone's destructor still calls its completion.
    Outcome outstanding;
    {
        ScriptedSoftphone phone(true, driver.socketPath(), fastRetry());
        ASSERT_TRUE(waitUntil([&] { return phone.isConnected(); }));
        phone.sendEvent(8, "c", outstanding.completion());
        // Without this wait the softphone could be destroyed before the event reached the driver,
        // which looks up events()[0] at the end.
        ASSERT_TRUE(driver.waitForEvents(1, 20s));
    }
    EXPECT_EQ(outstanding.get(), kNotConnected);
    EXPECT_EQ(outstanding.calls.load(), 1);
    ASSERT_TRUE(driver.waitForSessions(1, 0, 20s));
    driver.reply(driver.events()[0], EventReply{});  // to a session that has gone: dropped
}

TEST(SoftphoneCodec, CallsAndErrorsRoundTripThroughTheirJsonForms) {
    // A negative orderKey and a mix of set and unset flags make swapped or dropped fields show up.
    Call call{"id-9", -4, true, true, false, true, false, true};
    std::string why;
    EXPECT_EQ(detail::callFromJson(detail::toJson(call), why), call);
    // Only uid is required; orderKey falls back to 0 and the flags to false.
    EXPECT_EQ(detail::callFromJson(nlohmann::json{{"uid", "bare"}}, why), Call{"bare"});
    // This is 2^64 - 1, too large for the signed 64-bit orderKey; it must be refused, not wrapped
    // round to -1.
    EXPECT_FALSE(detail::callFromJson(nlohmann::json{{"uid", "a"}, {"orderKey", 18446744073709551615ull}}, why));
    archive::ErrorObject error("D", -3, {{"k", nlohmann::json::array({1, "two"})}});
    EXPECT_EQ(detail::errorFromJson(detail::toJson(error), why), error);
    // An error needs its code, and a userInfo that is present must be an object.
    EXPECT_FALSE(detail::errorFromJson(nlohmann::json{{"domain", "D"}}, why));
    EXPECT_FALSE(detail::errorFromJson(nlohmann::json{{"domain", "D"}, {"code", 1}, {"userInfo", 3}}, why));
}

}  // namespace
}  // namespace platform::softphone
