// The device service in process: the listener object over the headset data
// source on emulated bases, reached by clients over the loopback IPC double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "Earbase/Earbase.h"
#include "Earlink/Channels/FirmwareUpdateWrapper.h"
#include "Earlink/Channels/HsFirmwareUpdate.h"
#include "Korvel_Gearbase_Service/XPCListenerForEarbase.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/Xpc/Loopback.h"
#include "Simulator/FwuFile.h"
#include "support/EmulatedBaseFixture.h"
#include "support/ServiceTestSupport.h"

namespace gearbaseservice::testing {
namespace {

using namespace std::chrono_literals;
using earlink::testing::waitUntil;
using gearbase::DeviceCall;
using gearbase::DeviceID;
using platform::archive::ErrorObject;
using platform::xpc::Nil;
using platform::xpc::ObjectPtr;
using platform::xpc::Values;

// Name under which the loopback service is registered and the clients look it up. The service and
// its clients must use the same one, and one service holds it at a time: the time-out race test
// drops the fixture's loopback before it makes its own.
constexpr const char* kService = "Korvel_Gearbase_Service_Test";

TEST(SecondsText, WritesTheShortestDoubleWithAPointOrAnExponent) {
    // The text must read back as the same double and still look like one. So 2.0 keeps its ".0",
    // 0.1 + 0.2 needs 17 digits because it is not the double 0.3, and the exponent form starts
    // between 1e-4 ("0.0001") and 5e-05.
    const std::vector<std::pair<double, std::string>> cases{
        {0.25, "0.25"}, {2.0, "2.0"},     {5e-05, "5e-05"}, {0.3, "0.3"},     {0.31, "0.31"},
        {0.0, "0.0"},   {1e-4, "0.0001"}, {12.5, "12.5"},   {180.0, "180.0"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(secondsText(value), text) << value;
}

// A clock the test moves by hand; reads of it are counted.
struct ManualClock {
    std::mutex mutex;
    std::deque<double> script;  // values handed out first, in order
    double now = 1000.0;
    // Atomic because the service's threads test it through the clock option without taking the
    // mutex, while the test thread switches it.
    std::atomic<bool> inUse{false};  // else the real time
    // Each read takes one scripted value and makes it the current time; once the script is empty
    // the last value is repeated. With the script {0.0, 0.0, 0.3} the third read gives 0.3, and so
    // does a fourth. The lock lets reads come from several service threads.
    double read() {
        std::lock_guard lock(mutex);
        if (!script.empty()) {
            now = script.front();
            script.pop_front();
        }
        return now;
    }
};

class ServiceFixture : public earlink::testing::EmulatedBaseFixture {
protected:
    // Time limit the service is given for its requests. It is long here so that the ordinary tests
    // are not cut short; SlowBaseFixture lowers it to 300 ms to bring the time-out about.
    virtual std::chrono::nanoseconds timeout() const { return 60s; }
    // Hook for derived fixtures to change the data source's options. It runs inside makeDataSource
    // after the defaults are set, so what an override writes wins over them.
    virtual void adjust(earbase::Earbase::Options&) const {}

    // The main queue must exist before the options that carry it, and the listener object before
    // the loopback whose start handler passes it on as the delegate. An override calls this one
    // first and adds its own set-up afterwards.
    void SetUp() override {
        EmulatedBaseFixture::SetUp();
        mainQueue = platform::dispatch::Queue::serial("ServiceTest.main");
        XPCListenerForEarbase::Options options;
        options.timeout = timeout();
        options.mainQueue = mainQueue;
        // The clock is shared with the service: a late answer of the data source may
        // still read it after the test has ended.
        options.clock = [clock = clock] { return clock->inUse ? clock->read() : realSeconds(); };
        // Runs when the service asks for its data source, not here. It captures the fixture and
        // uses its monitor and the virtual adjust, so the fixture has to outlive the service's use
        // of it.
        options.makeDataSource = [this] {
            earbase::Earbase::Options o;
            o.configuration.replyTimeout = 5s;
            o.scanTimeout = 5s;
            adjust(o);
            return std::static_pointer_cast<gearbase::Gearbase>(earbase::Earbase::create(o, monitor));
        };
        object = XPCListenerForEarbase::create(options);
        loopback = std::make_unique<platform::xpc::LoopbackService>(kService);
        loopback->setStartHandler([this](platform::xpc::Listener& l) { l.setDelegate(object); });
    }
    // Takes things down from the outside in: first the clients, then the service they reach, then
    // the listener object, and last the emulated bases and the monitor that the data source was
    // built on.
    void TearDown() override {
        clients.clear();
        loopback.reset();
        // An empty block run synchronously on a serial queue returns once the blocks queued before
        // it have run. Work left by the closing connections is thus done while the listener object
        // still exists.
        mainQueue->sync([] {});
        object.reset();
        EmulatedBaseFixture::TearDown();
    }
    static double realSeconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Returns a client that is already known to the service: the call waits for its reply, and a
    // reply needs an accepted connection. It also leaves `devicesLite` lines in the log, which a
    // test counting those lines must allow for.
    ServiceClient& connect() {
        // Held by unique_ptr so that the returned reference stays good when a later connect makes
        // the vector grow.
        clients.push_back(std::make_unique<ServiceClient>(kService));
        auto& c = *clients.back();
        const auto before = object ? connectionCount() : 0;
        // The first message connects; initialize is one-way, so ask for a list.
        c.call("devicesLiteWithCompletion:");
        (void)before;
        return c;
    }
    std::size_t connectionCount() {
        // Read on the main queue, so the count comes after the blocks queued there earlier and
        // does not race with them. It needs a live listener object.
        return mainQueue->syncResult([&] { return object->connectionCount(); });
    }

    // Initializes the data source for every provider and waits for the base.
    void initialize(ServiceClient& c) {
        // A one-way message has no reply to wait for, so the end line in the log is the sign that
        // the data source is up. The providers must be given as int64_t, the version as a string.
        c.oneWay("initializeWithVersion:mmiProvider:sysProvider:", {std::string("1.0.0.0"), int64_t{81}, int64_t{81}});
        // ASSERT needs a function that returns void, and on failure it leaves only this helper:
        // the calling test goes on with its next line.
        ASSERT_TRUE(waitUntil([&] {
            return log->count("[scope 0] `initialize` end (command time: ") >= 0 &&
                   hasPrefix("[scope 0] `initialize` end");
        }));
    }
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    // Prefixes are needed because begin and end lines finish with measured times that a test
    // cannot predict.
    bool hasPrefix(const std::string& prefix) {
        for (auto& t : log->texts())
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Gives the whole lines, in log order. A test finds a line by its predictable start and then
    // hands the full text to find or indexOf to get at its level or position.
    std::vector<std::string> linesWithPrefix(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& t : log->texts())
            if (t.rfind(prefix, 0) == 0) out.push_back(t);
        return out;
    }
    std::shared_ptr<DeviceID> baseId() const { return DeviceID::fromSerialNumber(serial); }
    // An ID with a serial number that none of the emulated bases is given. A command for it fails,
    // which lets tests drive the failure paths of composed requests without a working base, and
    // shows when a command was sent at all.
    static std::shared_ptr<DeviceID> unknownId() { return DeviceID::fromSerialNumber("ZZZZZZZZZZZZZZZZ"); }

    ScopedLogSink log;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<platform::dispatch::Queue> mainQueue;
    std::shared_ptr<XPCListenerForEarbase> object;
    std::unique_ptr<platform::xpc::LoopbackService> loopback;
    std::vector<std::unique_ptr<ServiceClient>> clients;
};

// ---- the "Log" bridge ---------------------------------------------------------

TEST_F(ServiceFixture, LogBridgeKeepsTextMessagesWithIntegerLevels) {
    using platform::notifications::NotificationCenter;
    using platform::notifications::UserInfo;
    struct Case {
        const char* name;
        UserInfo info;
        std::optional<spdlog::level::level_enum> level;  // nullopt: nothing logged
    };
    // Known levels map to their log level (0 critical, 1 error, 4 debug) and integers outside the
    // known range, 7 and -1, fall back to info. A level that is missing or not an integer, or a
    // message that is empty or not text, drops the notification. The values are std::any, which
    // keeps the exact type, hence the explicit std::string and int64_t.
    const std::vector<Case> cases{
        {"level 0", {{"message", std::string("m-0")}, {"level", int64_t{0}}}, spdlog::level::critical},
        {"level 1", {{"message", std::string("m-1")}, {"level", int64_t{1}}}, spdlog::level::err},
        {"level 4", {{"message", std::string("m-4")}, {"level", int64_t{4}}}, spdlog::level::debug},
        {"level 7", {{"message", std::string("m-7")}, {"level", int64_t{7}}}, spdlog::level::info},
        {"level -1", {{"message", std::string("m--1")}, {"level", int64_t{-1}}}, spdlog::level::info},
        {"level as text", {{"message", std::string("m-text")}, {"level", std::string("3")}}, std::nullopt},
        {"empty message", {{"message", std::string("")}, {"level", int64_t{3}}}, std::nullopt},
        {"message not text", {{"message", int64_t{5}}, {"level", int64_t{3}}}, std::nullopt},
        {"no level", {{"message", std::string("m-none")}}, std::nullopt},
    };
    // The debug case would be filtered out before it reached the sink at the info level. The
    // logger is shared, so the level is put back at the end.
    platform::logging::logger()->set_level(spdlog::level::trace);
    for (const auto& c : cases) {
        // The log already holds lines from the set-up and from earlier cases. Its length before
        // the post marks where this case's lines begin.
        const auto before = log->lines().size();
        NotificationCenter::defaultCenter().post("Log", nullptr, c.info);
        auto lines = log->lines();
        std::vector<CapturedLine> added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        if (!c.level) {
            // Unrelated lines may appear in the meantime, so what counts is the text: no new line
            // may hold the "m-" that starts the marked messages.
            for (auto& l : added) EXPECT_EQ(l.text.find("m-"), std::string::npos) << c.name << ": " << l.text;
            continue;
        }
        auto message = std::any_cast<std::string>(c.info.at("message"));
        // The whole line is compared, so the bridge must add the scope mark and nothing else to
        // the message.
        auto it = std::find_if(added.begin(), added.end(),
                               [&](const CapturedLine& l) { return l.text == "[scope 0] " + message; });
        ASSERT_NE(it, added.end()) << c.name;
        EXPECT_EQ(it->level, *c.level) << c.name;
    }
    // A notification without user information.
    const auto before = log->lines().size();
    NotificationCenter::defaultCenter().post("Log");
    EXPECT_EQ(log->lines().size(), before);
    platform::logging::logger()->set_level(spdlog::level::info);
}

// The headset layer's lines carry the devices' own strings: a forged line, escape
// codes and NULs in them are written escaped, on the one line.
TEST_F(ServiceFixture, LogBridgeWritesTheHeadsetLayersTextEscaped) {
    using platform::notifications::NotificationCenter;
    // The NULs are appended as a counted string because a NUL inside the literal would end it when
    // it is converted to std::string. The raw text holds a newline, two escape codes and three
    // NULs, all of which must come out as visible characters.
    const std::string forged =
        std::string("[HsConfiguration] model M44\n2026-12-16 10:00:00.000 [x:1] info \x1b[32mok\x1b[0m") +
        std::string(3, '\0');
    const auto before = log->lines().size();
    NotificationCenter::defaultCenter().post("Log", nullptr, {{"message", forged}, {"level", std::int64_t{3}}});
    auto lines = log->lines();
    std::vector<CapturedLine> added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    // Searched by a piece of plain text that escaping does not touch, so a wrongly escaped line is
    // still found and the full comparison then shows the difference. Expected are \n for the
    // newline, two upper-case hex digits for the others (\x1B, \x00).
    auto it = std::find_if(added.begin(), added.end(),
                           [&](const CapturedLine& l) { return l.text.find("model M44") != std::string::npos; });
    ASSERT_NE(it, added.end());
    EXPECT_EQ(it->text,
              "[scope 0] [HsConfiguration] model M44\\n2026-12-16 10:00:00.000 [x:1] info \\x1B[32mok\\x1B[0m"
              "\\x00\\x00\\x00");
}

// ---- admission, initialize, plain requests ------------------------------------

TEST_F(ServiceFixture, ClientsAreKeptInOrderAndDroppedWhenTheyGo) {
    auto& a = connect();
    auto& b = connect();
    EXPECT_EQ(connectionCount(), 2u);
    EXPECT_EQ(log->count("[scope 0] Accepts connection"), 2);
    (void)a;
    (void)b;
    // Destroys the first client and leaves an empty slot in the vector; the reference to it must
    // not be used from here on. The service hears of the loss some time later, so the count is
    // waited for.
    clients.front().reset();
    EXPECT_TRUE(waitUntil([&] { return connectionCount() == 1; }));
}

// Two clients send six initialize messages in turn, three each. One of them is taken up and the
// other five leave no enqueued and no begin line, so the base is listed once and not six times.
TEST_F(ServiceFixture, OneInitializeAmongConcurrentOnesInformsEachBaseOnce) {
    auto& a = connect();
    auto& b = connect();
    for (int i = 0; i < 3; ++i) {
        a.oneWay("initializeWithVersion:mmiProvider:sysProvider:", {std::string("1"), int64_t{81}, int64_t{81}});
        b.oneWay("initializeWithVersion:mmiProvider:sysProvider:", {std::string("1"), int64_t{81}, int64_t{81}});
    }
    ASSERT_TRUE(waitUntil([&] { return hasPrefix("[scope 0] `initialize` end (command time: "); }));
    // Everything the clients sent has arrived once a later request is answered.
    a.call("devicesLiteWithCompletion:");
    b.call("devicesLiteWithCompletion:");
    // Counted only after both clients have had a later request answered. Without those calls a
    // message still on its way could add a second line after the check.
    EXPECT_EQ(log->count("[scope 0] `initialize` enqueued"), 1);
    EXPECT_EQ(linesWithPrefix("[scope 0] `initialize` begin").size(), 1u);
    auto devices = a.call("devicesWithCompletion:");
    // A list reply has two places, the devices and the error; on success the error is nil.
    ASSERT_EQ(devices.size(), 2u);
    ASSERT_TRUE(devices.objects<gearbase::Device>(0));
    EXPECT_EQ(devices.objects<gearbase::Device>(0)->size(), 1u);
    EXPECT_TRUE(devices.isNil(1));
}

TEST_F(ServiceFixture, PlainRequestLinesAndResultLines) {
    auto& c = connect();
    initialize(c);
    // A call-control request for an unknown device: the error reaches the client,
    // the end line carries it, the result line is the failure form.
    auto reply = c.call("hookOnFor:with:completion:", {ObjectPtr(unknownId()), int64_t{7}});
    // Call-control requests answer with a single value, the error, which is nil on success.
    ASSERT_EQ(reply.size(), 1u);
    auto error = reply.error(0);
    ASSERT_TRUE(error);
    EXPECT_EQ(log->count("[scope 0] `hookOn` enqueued"), 1);
    // The reply comes before the end and result lines.
    const std::string result = "[scope 1] Earbase -> `hookOn` failed with error (" + error->description() + ")";
    // Waits because the client can have its reply before the service has written these lines. The
    // error's own description ties the line to the error the client received.
    ASSERT_TRUE(waitUntil([&] { return log->count(result) == 1; }));
    // The end line carries the command time, so it is looked up by prefix and then used whole to
    // find its level. A failed request ends with an error-level line that contains the error's
    // text.
    auto ends = linesWithPrefix("[scope 0] `hookOn` end (command time: ");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find(error->description()), std::string::npos) << ends[0];
    auto endLine = log->find(ends[0]);
    EXPECT_EQ(endLine->level, spdlog::level::err);
    EXPECT_EQ(log->count("[scope 1] Earbase -> `hookOn` failed with error (" + error->description() + ")"), 1);
    // Music requests write no result line.
    c.call("musicOnFor:completion:", {ObjectPtr(baseId())});
    EXPECT_TRUE(waitUntil([&] { return hasPrefix("[scope 0] `musicOn` end"); }));
    EXPECT_TRUE(linesWithPrefix("[scope 1] Earbase -> `musicOn`").empty());
}

// The settings in a reply name the device asked for; a failed read answers no
// settings, only the error.
TEST_F(ServiceFixture, SettingsRepliesNameTheRequestedDeviceAndAFailedReadCarriesNoSettings) {
    auto& c = connect();
    initialize(c);
    auto reply = c.call("settingsFor:completion:", {ObjectPtr(baseId())});
    // Settings come back as a pair, the settings and the error, and exactly one of the two is nil
    // in both halves of this test.
    ASSERT_EQ(reply.size(), 2u);
    auto settings = reply.object<gearbase::DeviceSettings>(0);
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->deviceId());
    EXPECT_EQ(settings->deviceId()->key(), baseId()->key());
    EXPECT_TRUE(reply.isNil(1));

    auto failed = c.call("settingsFor:completion:", {ObjectPtr(unknownId())});
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(failed.isNil(0));
    EXPECT_TRUE(failed.error(1));
    // Both requests were queued, the successful one and the failed one: the unknown device is
    // found out while the request runs, not before it is queued.
    EXPECT_EQ(log->count("[scope 0] `settings` enqueued"), 2);
}

// A request that finds the queue idle starts on the thread that delivered it,
// without a hop to a pool thread: at once when its data-source call does not wait
// for a base, else once that thread's turn on the connection has ended, and the
// connection's other thread serves the connection once it waits (a request that
// waits for a silent base holds up no later one:
// ATimedOutListRequestAnswersAnEmptyListAndTheErrorOnce).
// Each keeps its three lines. The previous request's end line comes before its
// operation finishes, so a request sent as soon as that line is seen may still
// find the queue busy: it is sent again until it finds the queue idle (a few
// times at most).
TEST_F(ServiceFixture, EveryRequestStartsOnTheThreadThatDeliveredIt) {
    auto& c = connect();
    initialize(c);
    struct Case {
        const char* selector;
        const char* label;
        platform::xpc::Values arguments;
    };
    // The label is the name in the log and need not resemble the selector:
    // getDeviceIdFromFriendlyNameFrom appears as `serialKey`. The list mixes requests with and
    // without a device argument.
    const std::vector<Case> cases{
        {"devicesLiteWithCompletion:", "devicesLite", {}},
        {"devicesWithCompletion:", "devices", {}},
        {"firmwareUpdateStateFor:completion:", "firmwareUpdateState", {ObjectPtr(baseId())}},
        {"getDeviceIdFromFriendlyNameFrom:completion:", "serialKey", {std::string("nobody")}},
        {"deviceFor:completion:", "device", {ObjectPtr(baseId())}},
        {"registrationsFor:completion:", "registrations", {ObjectPtr(baseId())}},
    };
    // The thread of the request's enqueued line and of its begin line: the same?
    auto startsOnDeliveringThread = [&](const Case& k) -> std::optional<bool> {
        const std::string enqueued = fmt::format("[scope 0] `{}` enqueued", k.label);
        const std::string begin = fmt::format("[scope 0] `{}` begin (waiting time: ", k.label);
        const std::string end = fmt::format("[scope 0] `{}` end (command time: ", k.label);
        // Lines before this position belong to the set-up or to an earlier attempt with the same
        // label. Without it a second attempt would find the first one's lines and repeat its
        // result.
        const auto before = log->lines().size();
        c.call(k.selector, k.arguments);
        const bool ended = waitUntil([&] {
            auto lines = log->lines();
            for (std::size_t i = before; i < lines.size(); ++i)
                if (lines[i].text.rfind(end, 0) == 0) return true;
            return false;
        });
        if (!ended) return std::nullopt;
        std::optional<CapturedLine> enqueuedLine, beginLine;
        auto lines = log->lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            // The first match is kept for each kind of line, so the pair compared is the earliest
            // one after the start position.
            if (lines[i].text == enqueued && !enqueuedLine) enqueuedLine = lines[i];
            if (lines[i].text.rfind(begin, 0) == 0 && !beginLine) beginLine = lines[i];
        }
        if (!enqueuedLine || !beginLine) return std::nullopt;
        return enqueuedLine->thread == beginLine->thread;
    };
    constexpr int kAttempts = 20;
    for (const auto& k : cases) {
        std::optional<bool> same;
        // Ends at the first attempt that started on the delivering thread. If none of the 20 did,
        // `same` still holds the last result, false, and the check after the loop reports the
        // label.
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            same = startsOnDeliveringThread(k);
            ASSERT_TRUE(same) << k.label << ": no enqueued, begin and end line";
            if (*same) break;
        }
        EXPECT_TRUE(*same) << k.label;
    }
}

// The limit itself is still in order: 0.3 s gets no mark and 0.31 s does. The times come from the
// scripted clock, so the test does not depend on how fast the machine is.
TEST_F(ServiceFixture, TooLongIsMoreThanThreeTenthsOfASecond) {
    auto& c = connect();
    for (auto [command, mark] : std::vector<std::pair<double, bool>>{{0.3, false}, {0.31, true}}) {
        {
            std::lock_guard lock(clock->mutex);
            // Enqueue and begin both at 0.0 give a waiting time of 0.0, and the command time is
            // the last value exactly. Starting at zero matters: 1000.3 - 1000.0 gives a little
            // less than 0.3 in doubles and would miss the limit being tested.
            clock->script = {0.0, 0.0, command};  // enqueue, begin, end
        }
        // Switched on only after the script is filled, and only around this one call. The request
        // that connect sent before ran on the real time and used up none of the values.
        clock->inUse = true;
        c.call("devicesLiteWithCompletion:");
        clock->inUse = false;
        // For 0.31 the line reads "(command time: 0.31 - TOO LONG, waiting time: 0.0)". It is
        // compared whole, so the place of the mark and the form of both numbers are checked too.
        const std::string expected = fmt::format("[scope 0] `devicesLite` end (command time: {}{}, waiting time: 0.0)",
                                                 secondsText(command), mark ? " - TOO LONG" : "");
        EXPECT_TRUE(waitUntil([&] { return log->count(expected) == 1; })) << expected;
    }
}

// ---- composed call-state requests (failure paths need no working command) -------

TEST_F(ServiceFixture, ResetStopsAtItsFirstFailingStepWithTheFlagsCleared) {
    auto& c = connect();
    auto call = std::make_shared<DeviceCall>();
    // All four flags start set so that clearing them can be seen. The reset clears them before its
    // first command, which is why they are false in the reply even though ringOff fails; the
    // number of calls is left alone.
    call->isRinging = call->isMuted = call->isHeld = call->isInCall = true;
    call->numberOfCalls = 2;
    auto reply = c.call("resetDeviceToDefautlStateFor:call:completion:", {ObjectPtr(unknownId()), ObjectPtr(call)});
    ASSERT_EQ(reply.size(), 2u);
    auto back = reply.object<DeviceCall>(0);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->isRinging || back->isMuted || back->isHeld || back->isInCall);
    EXPECT_EQ(back->numberOfCalls, 2);
    auto error = reply.error(1);
    ASSERT_TRUE(error);
    // The begin line ends with a waiting time that is not known beforehand, so the full text is
    // rebuilt from the line found. 59 is the length of the prefix: 10 for the scope mark, 27 for
    // the quoted label, 7 for " begin " and 15 for "(waiting time: ". A change to the label or the
    // wording changes this number.
    const int begin = log->indexOf("[scope 0] `resetDeviceToDefautlState` begin (waiting time: " +
                                   linesWithPrefix("[scope 0] `resetDeviceToDefautlState` begin")[0].substr(59));
    ASSERT_GE(begin, 0);
    // A step of a composed request writes a begin line under its own name, as if it had been sent
    // by itself. One such line shows that the failing step was not tried again.
    auto stepBegin = linesWithPrefix("[scope 0] `ringOff` begin (waiting time: ");
    ASSERT_EQ(stepBegin.size(), 1u);
    const int failure = log->indexOf("[scope 1] resetDeviceToDefautlState -> Earbase -> `ringOff` failed with error (" +
                                     error->description() + ")");
    // A failing composed request has its own form of end line, with the error before the command
    // time. It is read without a wait, so the test relies on it being in the log when the reply
    // arrives; a plain request's end line may come after its reply.
    auto ends = linesWithPrefix("[scope 0] `resetDeviceToDefautlState` end with error " + error->description() +
                                " (command time: ");
    ASSERT_EQ(ends.size(), 1u) << "the end line is written with the error";
    // The four lines must nest: the reset begins, its step begins, the step's failure is logged,
    // the reset ends.
    EXPECT_LT(begin, log->indexOf(stepBegin[0]));
    EXPECT_LT(log->indexOf(stepBegin[0]), failure);
    EXPECT_LT(failure, log->indexOf(ends[0]));
    // muteOff is the reset's second step, so a begin line for it would mean that the request went
    // on after the failure.
    EXPECT_TRUE(linesWithPrefix("[scope 0] `muteOff` begin").empty());
}

// The request's steps start with ringOff and ringOn. The first one fails for the unknown device,
// so ringOn must not begin, and the reply is the error alone with no call beside it.
TEST_F(ServiceFixture, EndCallAndAcceptFailsAtItsFirstStep) {
    auto& c = connect();
    auto reply = c.call("endCallAndAcceptFor:with:completion:", {ObjectPtr(unknownId()), int64_t{3}});
    ASSERT_EQ(reply.size(), 1u);
    auto error = reply.error(0);
    ASSERT_TRUE(error);
    EXPECT_EQ(log->count("[scope 1] endCallAndAccept -> Earbase -> `ringOff` failed with error (" +
                         error->description() + ")"),
              1);
    EXPECT_TRUE(linesWithPrefix("[scope 0] `ringOn` begin").empty());
}

TEST_F(ServiceFixture, UpdateSetsTheFlagBeforeItsCommandAndStopsAtTheFailure) {
    auto& c = connect();
    auto call = std::make_shared<DeviceCall>();
    // The call has a ringing call but the device is not shown as ringing, so ringOn is due.
    // isRinging comes back true although the command failed: the flag is set first and is not
    // taken back.
    call->hasRinging = true;
    auto reply = c.call("updateDeviceFor:callIdentifier:call:completion:",
                        {ObjectPtr(unknownId()), int64_t{5}, ObjectPtr(call)});
    ASSERT_EQ(reply.size(), 2u);
    ASSERT_TRUE(reply.object<DeviceCall>(0));
    EXPECT_TRUE(reply.object<DeviceCall>(0)->isRinging);
    ASSERT_TRUE(reply.error(1));
    EXPECT_EQ(log->count("[scope 0] `updateDevice` call: " + call->description()), 1);
}

// The device is unknown, so any command would fail. A reply without an error therefore proves that
// no command was sent.
TEST_F(ServiceFixture, UpdateWithNothingToSendAnswersTheCallUnchanged) {
    auto& c = connect();
    struct Case {
        const char* name;
        std::function<void(DeviceCall&)> set;
    };
    // In each case the flags for the device's state already agree with the flags for the calls:
    // ringing with ringing, mute with the active call's mute, held with a held call.
    const std::vector<Case> cases{
        {"ringing and shown as ringing", [](DeviceCall& d) { d.hasRinging = d.isRinging = true; }},
        {"active call in call, mute already right",
         [](DeviceCall& d) { d.hasActiveCall = d.isInCall = d.activeCallMuted = d.isMuted = true; }},
        {"held call already held", [](DeviceCall& d) { d.hasHeldCall = d.isInCall = d.isHeld = true; }},
    };
    for (const auto& k : cases) {
        auto call = std::make_shared<DeviceCall>();
        k.set(*call);
        auto reply = c.call("updateDeviceFor:callIdentifier:call:completion:",
                            {ObjectPtr(unknownId()), int64_t{5}, ObjectPtr(call)});
        ASSERT_EQ(reply.size(), 2u) << k.name;
        EXPECT_TRUE(reply.isNil(1)) << k.name;
        ASSERT_TRUE(reply.object<DeviceCall>(0)) << k.name;
        // The description stands in for a comparison of the call field by field.
        EXPECT_EQ(reply.object<DeviceCall>(0)->description(), call->description()) << k.name;
    }
}

TEST_F(ServiceFixture, EnsureMuteFailureNamesTheMuteCommandAndAnEmptyStep) {
    auto& c = connect();
    auto call = std::make_shared<DeviceCall>();
    // The call is already in call and not held, so no hookOff comes first and the mute difference
    // is the only thing to put right.
    call->hasActiveCall = call->isInCall = call->activeCallMuted = true;  // isMuted false: muteOn due
    auto reply = c.call("updateDeviceFor:callIdentifier:call:completion:",
                        {ObjectPtr(unknownId()), int64_t{5}, ObjectPtr(call)});
    ASSERT_EQ(reply.size(), 2u);
    auto error = reply.error(1);
    ASSERT_TRUE(error);
    EXPECT_TRUE(reply.object<DeviceCall>(0)->isMuted);
    // A failure inside the mute step writes two lines. The inner one names the command, muteOn;
    // the outer one names the last step updateDevice took itself, and here there was none, so the
    // name is empty. After a hookOff the outer line would name hookOff instead.
    EXPECT_EQ(
        log->count("[scope 1] ensureMute -> Earbase -> `muteOn` failed with error (" + error->description() + ")"), 1);
    EXPECT_EQ(log->count("[scope 1] updateDevice -> Earbase -> `` failed with error (" + error->description() + ")"),
              1);
}

TEST_F(ServiceFixture, UpdateWithNoCallHandsOverToAResetQueuedBehind) {
    auto& c = connect();
    auto call = std::make_shared<DeviceCall>();
    // There is no ringing, active or held call, so the update has nothing to match the device to
    // and leaves the work to a reset. Since isRinging is false it sends no ringOff of its own
    // first.
    call->isMuted = call->isHeld = true;
    auto reply = c.call("updateDeviceFor:callIdentifier:call:completion:",
                        {ObjectPtr(unknownId()), int64_t{5}, ObjectPtr(call)});
    ASSERT_EQ(reply.size(), 2u);
    auto back = reply.object<DeviceCall>(0);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->isMuted || back->isHeld);
    ASSERT_TRUE(reply.error(1)) << "the reset's failing ringOff answers";
    const int enqueued = log->indexOf("[scope 0] `resetDeviceToDefautlState` enqueued");
    auto updateEnd = linesWithPrefix("[scope 0] `updateDevice` end (command time: ");
    auto resetBegin = linesWithPrefix("[scope 0] `resetDeviceToDefautlState` begin");
    ASSERT_GE(enqueued, 0);
    ASSERT_EQ(updateEnd.size(), 1u);
    ASSERT_EQ(resetBegin.size(), 1u);
    // The reset is queued while the update is still running and begins only after the update has
    // ended. The update ends without an error of its own and the client gets one reply, the
    // reset's.
    EXPECT_LT(enqueued, log->indexOf(updateEnd[0]));
    EXPECT_LT(log->indexOf(updateEnd[0]), log->indexOf(resetBegin[0]));
}

TEST_F(ServiceFixture, ComposedSettingsWithAFailingSettingsRequestAnswersTheErrorAlone) {
    auto& c = connect();
    auto reply = c.call("settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:", {ObjectPtr(unknownId())});
    // The four places are settings, voice prompt languages, phone names and the error. When the
    // settings fail, the other lists are not asked for, since the settings decide whether they are
    // needed.
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_TRUE(reply.isNil(0));
    EXPECT_TRUE(reply.isNil(1));
    EXPECT_TRUE(reply.isNil(2));
    auto error = reply.error(3);
    ASSERT_TRUE(error);
    EXPECT_EQ(log->count("[scope 0] `settingsAndVoicePromptLanguagesAndPhoneNames` enqueued"), 1);
    // The inner `settings` request writes its end line after the reply has gone out, so the line
    // has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return hasPrefix("[scope 0] `settings` end (command time: "); }));
    auto ends = linesWithPrefix("[scope 0] `settings` end (command time: ");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find(error->description()), std::string::npos);
    // The prefix stops after the label, so it covers an enqueued, a begin or an end line alike.
    EXPECT_TRUE(linesWithPrefix("[scope 0] `voicePromptLanguages`").empty());
}

// ---- composed requests against a base that runs them ------------------------------

// A base of the EHS family with its headset; no timed pings, so that every
// call-control mail the base receives is one of the request's.
class ComposedFixture : public ServiceFixture {
protected:
    simulator::BaseState baseState() const override { return simulator::EmulatedBase::stateFor("P60", "M40"); }
    simulator::BaseOptions baseOptions() const override {
        simulator::BaseOptions options;
        // The lookup result is dereferenced without a check, so the pair of IDs must be one the
        // simulator knows.
        options.identity = *simulator::identityOf(0x3C5E, 0xA260);
        return options;
    }
    // An hour between pings puts the first timed one far beyond the end of a test. The ping sent
    // during set-up still comes, and ready waits for it.
    void adjust(earbase::Earbase::Options& o) const override { o.pingInterval = 3600.0; }
    // Connects, initializes and waits for the base's first ping (the last mail of its set-up).
    ServiceClient& ready() {
        auto& c = connect();
        initialize(c);
        EXPECT_TRUE(base().waitForMail(
            [](const simulator::ReceivedMail& m) {
                return m.decoded.primitive == simulator::primitive::ccSpCommandInd && m.decoded.command == 12;
            },
            10s));
        return c;
    }
    // The call-state commands the base received from mail `from` on, as "name/callId".
    std::vector<std::string> commandsFrom(std::size_t from) {
        // The index is the command number on the wire, so the order must not change. Place 0 is a
        // filler that the range check below keeps from being used.
        static const char* const names[] = {"",       "ringOn",  "ringOff", "hookOn", "hookOff",
                                            "muteOn", "muteOff", "hold",    "unhold"};
        base().drain();
        auto mails = base().receivedMails();
        std::vector<std::string> out;
        for (std::size_t i = from; i < mails.size(); ++i) {
            const auto& d = mails[i].decoded;
            // Drops mails of other kinds and commands outside 1 to 8, the ping's 12 among them.
            // The optional is tested before it is read, and the range keeps the index inside the
            // table of names.
            if (d.primitive != simulator::primitive::ccSpCommandInd || !d.command || *d.command < 1 || *d.command > 8)
                continue;
            // The call identifier is part of the text: "ringOff/9" came with the client's
            // identifier 9, "ringOff/0" from a reset, which has none to pass on.
            out.push_back(fmt::format("{}/{}", names[*d.command], d.callId));
        }
        return out;
    }
};

TEST_F(ComposedFixture, SettingsAskForTheListsTheSettingsShowAreNeeded) {
    auto& c = ready();
    // The settings as the base came up with them. Each case starts again from this copy, so a
    // language set by one case does not reach the next.
    const auto factory = base().state().settings;
    // The text "Defaulted Value" followed by six zero bytes, 21 bytes in all. The settings show
    // this phone model as the name "-", which counts as a name: the phone names are asked for.
    const simulator::Bytes defaulted = {'D', 'e', 'f', 'a', 'u', 'l', 't', 'e', 'd', ' ', 'V',
                                        'a', 'l', 'u', 'e', 0,   0,   0,   0,   0,   0};
    struct Case {
        const char* name;
        std::uint32_t language;  // setting 44; 0xFEFE: no voice prompts
        simulator::Bytes phoneModel;
        std::optional<std::string> phoneName;  // as the settings show it
        bool languages, phoneNames;            // lists asked for
    };
    // Two rules decide. Languages are asked for unless setting 44 is 0xFEFE, and phone names when
    // the settings show a phone name, "-" included. The last case has a phone model but no name
    // for it, so the phone names are left out.
    const std::vector<Case> cases{
        {"language and a known phone", 1031, {0x51, 0x31, 0x32, 0x00}, "Quillon Q12", true, true},
        {"no language, no EHS", 0xFEFE, {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, false, false},
        {"no language, EHS default values", 0xFEFE, defaulted, "-", false, true},
        {"language, EHS default values", 1033, defaulted, "-", true, true},
        {"language, a phone the catalogue does not know", 1033, {0x01, 0x02, 0x03, 0x00}, std::nullopt, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        base().updateState([&](simulator::BaseState& s) {
            s.settings = factory;
            s.settings[44] = k.language;
            s.phoneModel = k.phoneModel;
        });
        // Start of this case's lines, used below to check their order without those of the cases
        // before it.
        const auto from = log->lines().size();
        auto reply = c.call("settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:", {ObjectPtr(baseId())});
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_TRUE(reply.isNil(3));
        auto settings = reply.object<gearbase::DeviceSettings>(0);
        ASSERT_TRUE(settings);
        ASSERT_TRUE(settings->deviceId());
        EXPECT_EQ(settings->deviceId()->key(), baseId()->key());
        ASSERT_TRUE(settings->audioPrompt());
        // The audio prompt part is there in all cases; what is missing for 0xFEFE is only the
        // language inside it.
        EXPECT_EQ(settings->audioPrompt()->voicePromptLanguage().has_value(), k.languages);
        // Either the general part or the EHS settings in it may be absent. Both come out as a null
        // pointer here and are compared as "no phone name".
        const auto& ehs = settings->general() ? settings->general()->fields().ehsSettings : nullptr;
        EXPECT_EQ(ehs ? ehs->phoneName() : std::nullopt, k.phoneName);

        if (k.languages) {
            // The whole list the base offers, whichever of the two languages is set: the cases
            // with 1031 and with 1033 expect the same answer.
            EXPECT_EQ(reply.int64s(1), (std::vector<int64_t>{1031, 1033}));
        } else {
            EXPECT_TRUE(reply.isNil(1));
        }
        if (k.phoneNames) {
            auto names = reply.strings(2);
            ASSERT_TRUE(names);
            ASSERT_FALSE(names->empty());
            EXPECT_EQ(names->front(), "-");
            EXPECT_NE(std::find(names->begin(), names->end(), "Quillon Q12"), names->end());
        } else {
            EXPECT_TRUE(reply.isNil(2));
        }

        // The lines of this request, in order: settings begin, the lists' begin and
        // end lines, then (after the reply) the settings end line.
        ASSERT_TRUE(waitUntil([&] {
            return linesWithPrefix("[scope 0] `settings` end (command time: ").size() ==
                   static_cast<std::size_t>(&k - cases.data() + 1);
        }));
        std::vector<std::string> order;
        auto lines = log->lines();
        for (auto i = from; i < lines.size(); ++i) {
            const auto& t = lines[i].text;
            for (const char* prefix :
                 {"[scope 0] `settings` begin", "[scope 0] `settings` end", "[scope 0] `voicePromptLanguages` begin",
                  "[scope 0] `voicePromptLanguages` end", "[scope 0] `phoneNames` begin", "[scope 0] `phoneNames` end"})
                if (t.rfind(prefix, 0) == 0) order.push_back(std::string(prefix).substr(10));
        }
        // The lists are asked for one after the other, each ended before the next begins, and both
        // between the begin and end lines of `settings`.
        std::vector<std::string> expected{"`settings` begin"};
        if (k.languages)
            expected.insert(expected.end(), {"`voicePromptLanguages` begin", "`voicePromptLanguages` end"});
        if (k.phoneNames) expected.insert(expected.end(), {"`phoneNames` begin", "`phoneNames` end"});
        expected.push_back("`settings` end");
        EXPECT_EQ(order, expected);
    }
}

// The three call-state requests on a working base: the commands reach the base in
// order with their call identifiers; a refused write stops the request at that step.
TEST_F(ComposedFixture, CallStateRequestsSendTheirCommandsAndStopAtTheFirstFailure) {
    auto& c = ready();
    enum class Kind { reset, update, endAndAccept };
    // Which of the request's writes to the base is refused first: none, the first command, or the
    // second one after the first has got through.
    enum class Fail { none, first, second };
    struct Flags {
        bool isRinging, isInCall, isHeld, isMuted;
    };
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(DeviceCall&)> set;
        Fail fail;
        std::vector<std::string> commands;  // received by the base
        std::optional<Flags> reply;         // flags of the answered call (reset, update)
        // Null for a case that is to succeed; the loop uses this to choose between the checks for
        // success and those for failure.
        const char* failingStep;            // named by the request's failure line
        const char* muteCommand;            // named by ensureMute's failure line
    };
    auto all = [](DeviceCall& d) { d.isRinging = d.isInCall = d.isHeld = d.isMuted = true; };
    // How commands follow from flags: with isRinging set and no ringing call, ringOff goes out;
    // with an active call and not yet in call, hookOff follows. After a hookOff the mute command
    // is sent even when the mute flags agree, whereas a call already in progress gets one only
    // when they differ. Reset sends its four commands whatever the flags were, with identifier 0.
    const std::vector<Case> cases{
        {"reset",
         Kind::reset,
         all,
         Fail::none,
         {"ringOff/0", "muteOff/0", "unhold/0", "hookOn/0"},
         Flags{false, false, false, false},
         nullptr,
         nullptr},
        {"end and accept",
         Kind::endAndAccept,
         nullptr,
         Fail::none,
         {"ringOff/9", "ringOn/9", "ringOff/9", "muteOff/9"},
         std::nullopt,
         nullptr,
         nullptr},
        {"update: ringing starts",
         Kind::update,
         [](DeviceCall& d) { d.hasRinging = true; },
         Fail::none,
         {"ringOn/9"},
         Flags{true, false, false, false},
         nullptr,
         nullptr},
        {"update: answered, muted",
         Kind::update,
         [](DeviceCall& d) { d.isRinging = d.hasActiveCall = d.activeCallMuted = true; },
         Fail::none,
         {"ringOff/9", "hookOff/9", "muteOn/9"},
         Flags{false, true, false, true},
         nullptr,
         nullptr},
        {"update: in call, mute differs",
         Kind::update,
         [](DeviceCall& d) { d.hasActiveCall = d.isInCall = d.isMuted = true; },
         Fail::none,
         {"muteOff/9"},
         Flags{false, true, false, false},
         nullptr,
         nullptr},
        {"update: retrieved, one call, mute forced",
         Kind::update,
         [](DeviceCall& d) {
             // An active call on a device still marked as held means that the call was retrieved.
             // With one call, unhold goes out first, then hookOff although the device is already
             // in call, then the mute command although the mute flags agree.
             d.hasActiveCall = d.isInCall = d.isHeld = true;
             d.numberOfCalls = 1;
         },
         Fail::none,
         {"unhold/9", "hookOff/9", "muteOff/9"},
         Flags{false, true, false, false},
         nullptr,
         nullptr},
        {"update: retrieved, two calls",
         Kind::update,
         [](DeviceCall& d) {
             // With two calls no unhold is sent: hookOff is the first command. The mute command
             // again follows although both mute flags are already set.
             d.hasActiveCall = d.isInCall = d.isHeld = d.activeCallMuted = d.isMuted = true;
             d.numberOfCalls = 2;
         },
         Fail::none,
         {"hookOff/9", "muteOn/9"},
         Flags{false, true, false, true},
         nullptr,
         nullptr},
        {"update: held call put on hold",
         Kind::update,
         [](DeviceCall& d) { d.hasHeldCall = d.isMuted = true; },
         Fail::none,
         {"hookOff/9", "hookOn/9", "muteOff/9", "hold/9"},
         Flags{false, true, true, false},
         nullptr,
         nullptr},
        {"update: held call already held",
         Kind::update,
         [](DeviceCall& d) { d.hasHeldCall = d.isHeld = true; },
         Fail::none,
         {"hookOff/9"},
         Flags{false, true, true, false},
         nullptr,
         nullptr},
        {"update: ringing ends without a call, handed over to reset",
         Kind::update,
         [](DeviceCall& d) { d.isRinging = d.isMuted = true; },
         Fail::none,
         {"ringOff/9", "ringOff/0", "muteOff/0", "unhold/0", "hookOn/0"},
         Flags{false, false, false, false},
         nullptr,
         nullptr},
        // Failures: nothing after the failing command is sent; the flags set so far stay set.
        {"reset: muteOff fails",
         Kind::reset,
         all,
         Fail::second,
         {"ringOff/0"},
         Flags{false, false, false, false},
         "muteOff",
         nullptr},
        {"end and accept: ringOn fails",
         Kind::endAndAccept,
         nullptr,
         Fail::second,
         {"ringOff/9"},
         std::nullopt,
         "ringOn",
         nullptr},
        {"update: ensureMute fails after hookOff",
         Kind::update,
         [](DeviceCall& d) { d.hasActiveCall = true; },
         Fail::second,
         {"hookOff/9"},
         Flags{false, true, false, false},
         "hookOff",
         "muteOff"},
        {"update: hookOff after unhold fails",
         Kind::update,
         [](DeviceCall& d) { d.hasActiveCall = d.isInCall = d.isHeld = true; },
         Fail::second,
         {"unhold/9"},
         Flags{false, true, false, false},
         "hookOff",
         nullptr},
        {"update: hookOff of a held call fails",
         Kind::update,
         [](DeviceCall& d) { d.hasHeldCall = true; },
         Fail::first,
         {},
         Flags{false, true, false, false},
         "hookOff",
         nullptr},
        {"update: hookOn after hookOff fails",
         Kind::update,
         [](DeviceCall& d) { d.hasHeldCall = d.isMuted = true; },
         Fail::second,
         {"hookOff/9"},
         Flags{false, true, true, false},
         "hookOn",
         nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const char* label = k.kind == Kind::reset    ? "resetDeviceToDefautlState"
                            : k.kind == Kind::update ? "updateDevice"
                                                     : "endCallAndAccept";
        // Counts earlier requests of the same kind that ended well. Failed ones are not included,
        // because their line goes on with " with error" where this prefix has " (command time: ".
        const auto endLines = linesWithPrefix(fmt::format("[scope 0] `{}` end (command time: ", label)).size();
        base().drain();
        // Taken just before the request so that commandsFrom returns this case's commands alone,
        // not those of the cases before it.
        const auto from = base().receivedMails().size();
        const auto logFrom = log->lines().size();
        // 1000 is far more than the writes one request makes, so everything after the chosen point
        // is refused. For Fail::second the refusal starts once the base has received one
        // call-control mail, which lets the first command through.
        if (k.fail == Fail::first) base().refuseSetReports(1000);
        if (k.fail == Fail::second) base().refuseReportsAfterMail(simulator::primitive::ccSpCommandInd, 1000);

        auto call = std::make_shared<DeviceCall>();
        if (k.set) k.set(*call);
        platform::xpc::Values reply;
        if (k.kind == Kind::reset)
            reply = c.call("resetDeviceToDefautlStateFor:call:completion:", {ObjectPtr(baseId()), ObjectPtr(call)});
        else if (k.kind == Kind::update)
            reply = c.call("updateDeviceFor:callIdentifier:call:completion:",
                           {ObjectPtr(baseId()), int64_t{9}, ObjectPtr(call)});
        else reply = c.call("endCallAndAcceptFor:with:completion:", {ObjectPtr(baseId()), int64_t{9}});
        // Ends the refusal as soon as the reply is in. Otherwise it would carry over into the next
        // case.
        base().refuseSetReports(0);

        EXPECT_EQ(commandsFrom(from), k.commands);
        // endCallAndAccept answers the error alone, at place 0. The other two answer the call
        // first and the error at place 1.
        const std::size_t errorAt = k.kind == Kind::endAndAccept ? 0 : 1;
        ASSERT_EQ(reply.size(), errorAt + 1);
        // The flags show what was set up to the failure, not what the base was told. In "hookOn
        // after hookOff fails" isHeld is already true and isMuted already false, though neither
        // hold nor muteOff was sent.
        if (k.reply) {
            auto back = reply.object<DeviceCall>(0);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->isRinging, k.reply->isRinging);
            EXPECT_EQ(back->isInCall, k.reply->isInCall);
            EXPECT_EQ(back->isHeld, k.reply->isHeld);
            EXPECT_EQ(back->isMuted, k.reply->isMuted);
        }
        if (!k.failingStep) {
            EXPECT_TRUE(reply.isNil(errorAt));
            // Exactly one more successful end line for this label. For the case handed over to
            // reset this is the update's own line; the reset writes its lines under its own label.
            EXPECT_EQ(linesWithPrefix(fmt::format("[scope 0] `{}` end (command time: ", label)).size(), endLines + 1);
            continue;
        }
        auto error = reply.error(errorAt);
        ASSERT_TRUE(error);
        // Each line once for this request (earlier cases wrote lines of the same text).
        auto countFrom = [&](const std::string& text) {
            auto texts = log->texts();
            return std::count(texts.begin() + static_cast<std::ptrdiff_t>(logFrom), texts.end(), text);
        };
        EXPECT_EQ(countFrom(fmt::format("[scope 1] {} -> Earbase -> `{}` failed with error ({})", label, k.failingStep,
                                        error->description())),
                  1);
        // Only a failure in the mute step has this second line. The request's own line then names
        // the step before it: hookOff, while ensureMute names muteOff.
        if (k.muteCommand) {
            EXPECT_EQ(countFrom(fmt::format("[scope 1] ensureMute -> Earbase -> `{}` failed with error ({})",
                                            k.muteCommand, error->description())),
                      1);
        }
        auto texts = log->texts();
        const std::string endPrefix =
            fmt::format("[scope 0] `{}` end with error {} (command time: ", label, error->description());
        EXPECT_EQ(std::count_if(texts.begin() + static_cast<std::ptrdiff_t>(logFrom), texts.end(),
                                [&](const std::string& t) { return t.rfind(endPrefix, 0) == 0; }),
                  1);
    }
}

// ---- events ---------------------------------------------------------------------

TEST_F(ServiceFixture, EveryEventReachesEveryClientAndIsLogged) {
    auto& a = connect();
    auto& b = connect();
    initialize(a);
    auto& plugged = addBase();
    // At least one, not exactly one: the base present from the start may be announced to the
    // clients as well as the one plugged in here.
    EXPECT_TRUE(waitUntil(
        [&] { return a.events->count("deviceDidInsert:") >= 1 && b.events->count("deviceDidInsert:") >= 1; }));
    EXPECT_GE(log->count("[scope 0] `deviceDidInsert`"), 1);
    EXPECT_GE(log->count("[scope 0] `deviceDidInsert`: delegates foreach"), 1);
    plugged.emulated->unplug();
    EXPECT_TRUE(waitUntil(
        [&] { return a.events->count("deviceDidRemove:") >= 1 && b.events->count("deviceDidRemove:") >= 1; }));
}

// Calls the listener object directly, as the data source would, so no client and no data source is
// needed to get the lines.
TEST_F(ServiceFixture, EventLinesOfStatusAndCallControl) {
    object->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
        baseId(), std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidWriteError, 5)));
    object->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
        baseId(), std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidReadError, 255)));
    object->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
        baseId(), gearbase::HeadsetEventType::hookOff, std::nullopt));
    object->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
        baseId(), gearbase::HeadsetEventType::commandAccepted, gearbase::HeadsetCommandType::ringOn));
    object->updateStatusMessageDidReceive(std::make_shared<gearbase::DeviceUpdateStatusMessage>(
        baseId(), gearbase::DeviceUpdateStatusCommandType::muteOff));
    // Lets the blocks that the events put on the main queue finish before the log is read.
    mainQueue->sync([] {});
    const std::string key = baseId()->key();
    // The elements of the braced list must all be std::string for the loop to deduce its type,
    // hence the explicit conversions of the plain literals.
    for (const std::string& line : {
             "[scope 0] `deviceStatusDidChange` serialKey is " + key + " category is hidWriteError errorCode is 0x05",
             "[scope 0] `deviceStatusDidChange` serialKey is " + key + " category is hidReadError errorCode is 0xFF",
             std::string("[scope 0] `deviceStatusDidChange`: delegates foreach"),
             std::string("[scope 0] `callControlMessageDidReceive` event is hookOff command is "),
             std::string("[scope 0] `callControlMessageDidReceive` event is commandAccepted command is ringOn"),
             std::string("[scope 0] `updateStatusMessageDidReceive` command is muteOff"),
         })
        EXPECT_GE(log->count(line), 1) << line;
}

// Pings keep a base's call control alive, a few seconds apart, all day long: a
// base's first answer and a change of answer are lines; the same answer again
// writes nothing at the ordinary level, while every answer still reaches the
// clients.
class FastPingFixture : public ServiceFixture {
protected:
    void adjust(earbase::Earbase::Options& o) const override {
        // Both times are in seconds: a ping about every 50 ms, so that dozens of answers come
        // within a short test.
        o.pingInterval = 0.05;
        o.pingLeeway = 0.01;
    }
};

TEST_F(FastPingFixture, AnIdleBaseAnsweringPingsWritesNoLines) {
    auto& c = connect();
    initialize(c);
    addBase();
    // Ping answers carry no command, so this text is the complete line and can be counted as it
    // stands.
    const std::string answerLine = "[scope 0] `callControlMessageDidReceive` event is commandAccepted command is ";
    auto answers = [&] { return c.events->count("callControlMessageDidReceive:"); };
    // Both bases answered, the second was announced, and the lines of its plug-in
    // are written: ten more answers have come since.
    ASSERT_TRUE(waitUntil([&] { return log->count(answerLine) >= 2 && c.events->count("deviceDidInsert:") >= 1; }));
    const std::size_t settled = answers() + 10;
    ASSERT_TRUE(waitUntil([&] { return answers() >= settled; }));
    // An answer can have reached the client while its block on the main queue is still finishing.
    // After this the number of lines is settled and can be compared.
    mainQueue->sync([] {});
    const std::size_t linesBefore = log->lines().size();
    const std::size_t answersBefore = answers();
    // Twenty more answers reach the client, and the log gains no line.
    ASSERT_TRUE(waitUntil([&] { return answers() >= answersBefore + 20; }));
    mainQueue->sync([] {});
    const auto lines = log->texts();
    // One line for each of the two bases, from its first answer. The many equal answers since then
    // added none.
    EXPECT_EQ(log->count(answerLine), 2);
    // Collected only to show the unexpected lines when the comparison fails.
    std::string added;
    for (std::size_t i = linesBefore; i < lines.size(); ++i) added += lines[i] + "\n";
    EXPECT_EQ(lines.size(), linesBefore) << added;
}

// ---- the client of a firmware update ----------------------------------------------

// Updates whose engine never gets going (no step of theirs is reported): they stay
// under way, not yet written, until a stop or a complete ends them. Any file
// passes verification.
class IdleUpdateFixture : public ServiceFixture {
protected:
    // Accepts the start and does nothing more. As no step is reported, the update stays where it
    // is and the tests alone decide when it ends.
    class IdleEngine : public earlink::FirmwareEngine {
    public:
        bool startUpdate() override { return true; }
    };

    void adjust(earbase::Earbase::Options& options) const override {
        options.temporaryDirectory = folder.path();
        // Accepts any pair of files, so the firmware built in SetUp and its dummy signature file
        // are enough.
        options.verifySignature = [](const std::filesystem::path&, const std::filesystem::path&) { return true; };
    }
    void SetUp() override {
        ServiceFixture::SetUp();
        earlink::FirmwareUpdateWrapper::installEngine(std::make_shared<IdleEngine>());
        const auto bytes = simulator::buildFwuFile(0x00120004, "M44 Base", "EU", {0x24, 0x03, 0x15, 0x10, 0x30},
                                                   simulator::Bytes(4000, 0x5A));
        firmware = (files.path() / "update.fwu").string();
        // The stream is a temporary that closes at the end of the statement, so the whole file is
        // on disk before the service is asked to read it.
        std::ofstream(firmware, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(firmware + ".sig") << "signature";
    }
    // The engine and the firmware update state are shared by the whole process and outlive the
    // fixture. The service goes first so that it no longer uses them; then the flag, the path and
    // the selected device are cleared, or the next test would begin with an update under way.
    void TearDown() override {
        ServiceFixture::TearDown();
        earlink::FirmwareUpdateWrapper::installEngine(nullptr);
        earlink::FirmwareUpdateWrapper::stopUpdate();
        earlink::FirmwareUpdateWrapper::removeAllPaths();
        const auto& fwu = earlink::HsFirmwareUpdate::shared();
        fwu->setFwuEnabled(false);
        fwu->setFwuFilePath(std::nullopt);
        fwu->deselectDevice();
    }

    // Turns a one-value reply into a word that a test can compare: "ok" for no error, else the
    // error type from its payload. "no reply" covers a reply of another size, such as the empty
    // one of a broken connection.
    std::string outcome(const Values& reply) {
        if (reply.size() != 1) return "no reply";
        const auto error = reply.error(0);
        if (!error) return "ok";
        return gearbase::gearbaseErrorPayloadOrDefault(*error).at("apiErrorType").get<std::string>();
    }
    // Sends a verification of the file and then the start for the same path. Only the outcome of
    // the start is returned; the verification's reply is not looked at.
    std::string start(ServiceClient& c) {
        c.call("verifyFirmwareAtURL:with:completion:", {firmware, firmware + ".sig"});
        return outcome(c.call("startFirmwareUpdateFor:withURL:completion:", {ObjectPtr(baseId()), firmware}));
    }
    std::string end(ServiceClient& c, const char* selector) { return outcome(c.call(selector, {ObjectPtr(baseId())})); }
    // The error type the state request answers beside the state ("no error" when none).
    std::string stateError(ServiceClient& c) {
        auto reply = c.call("firmwareUpdateStateFor:completion:", {ObjectPtr(baseId())});
        if (reply.size() != 2) return "no reply";
        const auto error = reply.error(1);
        if (!error) return "no error";
        return gearbase::gearbaseErrorPayloadOrDefault(*error).at("apiErrorType").get<std::string>();
    }
    // Reads the shared flag itself and not through a request, so it is independent of what the
    // service answers.
    bool updating() const { return earlink::HsFirmwareUpdate::shared()->fwuEnabled(); }

    platform::testsupport::TempDirectory folder{"service-fwu-copies"};
    platform::testsupport::TempDirectory files{"service-fwu-files"};
    std::string firmware;
};

// A complete ends an update only when the client that started it sends it: one
// from another client (a late one of an earlier update, say) is answered and
// changes nothing, with a line naming the base; so does every complete once the
// starter has gone. A stop from any client still stops the update.
TEST_F(IdleUpdateFixture, OnlyTheClientThatStartedAnUpdateEndsItWithAComplete) {
    const char* complete = "completeFirmwareUpdateFor:completion:";
    const char* stop = "stopFirmwareUpdateFor:completion:";
    auto& starter = connect();
    auto& other = connect();
    initialize(starter);
    const std::string ignored = "[scope 0] `completeFirmwareUpdate` of device " + baseId()->key() +
                                " from a client that did not start the firmware update: the update is left as it is";

    ASSERT_EQ(start(starter), "ok");
    // The stranger's complete is answered without an error, so the reply alone does not show that
    // it was passed over. The flag, the state and the log line do.
    EXPECT_EQ(end(other, complete), "ok");
    EXPECT_TRUE(updating());
    EXPECT_EQ(stateError(other), "no error");
    EXPECT_TRUE(waitUntil([&] { return log->count(ignored) == 1; }));
    // The starter's complete ends it (cut short before its firmware was written).
    EXPECT_EQ(end(starter, complete), "ok");
    EXPECT_FALSE(updating());
    // The starter's complete came before any firmware was written, so it is recorded as a stop and
    // not as a finished update.
    EXPECT_EQ(stateError(other), "ERROR_FWU_STOP");

    // Another client's stop stops it.
    ASSERT_EQ(start(starter), "ok");
    EXPECT_EQ(end(other, stop), "ok");
    EXPECT_FALSE(updating());
    EXPECT_EQ(stateError(starter), "ERROR_FWU_STOP");

    // Started by the other client: the first one's complete is the stranger's now.
    ASSERT_EQ(start(other), "ok");
    EXPECT_EQ(end(starter, complete), "ok");
    EXPECT_TRUE(updating());
    EXPECT_EQ(end(other, complete), "ok");
    EXPECT_FALSE(updating());

    // The starter has gone: no complete ends its update, a stop does.
    ASSERT_EQ(start(other), "ok");
    // The connection ends but the client object stays in the vector. From here on no connection
    // counts as the update's starter.
    other.connection->invalidate();
    EXPECT_EQ(end(starter, complete), "ok");
    EXPECT_TRUE(updating());
    EXPECT_EQ(end(starter, stop), "ok");
    EXPECT_FALSE(updating());
    // The three ignored completes: the second client's in the first part, the first client's while
    // the second one's update ran, and the one sent after the starter had gone. The stops and the
    // starters' own completes add none.
    EXPECT_TRUE(waitUntil([&] { return log->count(ignored) == 3; }));
}

// Updates whose engine holds the start until the test lets it go, and that end
// by themselves soon once nobody completes them (nothing is ever reported).
class HeldStartFixture : public IdleUpdateFixture {
protected:
    // Two flags make the order certain. `entered` tells the test that the service is inside the
    // start, and `released` lets the start return. `released` is not set back, so a later start
    // passes straight through.
    class HeldEngine : public earlink::FirmwareEngine {
    public:
        bool startUpdate() override {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, which lets release and waitEntered in. The 30 s limit
            // keeps a failed test from hanging for good; the start then succeeds just the same.
            changed.wait_for(lock, 30s, [&] { return released; });
            return true;
        }
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        // True once the start has been entered, also when that happened before this call; false
        // after 30 s.
        bool waitEntered() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 30s, [&] { return entered; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    void adjust(earbase::Earbase::Options& options) const override {
        // The base class supplies the temporary directory and the signature check, without which
        // no update would start here.
        IdleUpdateFixture::adjust(options);
        options.firmwareStallTimeout = 800ms;
    }
    void SetUp() override {
        IdleUpdateFixture::SetUp();
        // Has to follow the base class's SetUp, which installs the idle engine and would otherwise
        // replace this one.
        earlink::FirmwareUpdateWrapper::installEngine(engine);
    }
    void TearDown() override {
        // A test that failed early may have left the start waiting. Released first, it cannot hold
        // up the teardown for the rest of its 30 s.
        engine->release();
        IdleUpdateFixture::TearDown();
    }
    std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
};

// A starter that goes between its start and the start's reply: the update is
// followed to its end by the service itself, and no later connection is taken
// for its starter.
TEST_F(HeldStartFixture, AStarterGoneBeforeItsReplyLeavesTheUpdateToItsEnd) {
    const std::string ignored = "[scope 0] `completeFirmwareUpdate` of device " + baseId()->key() +
                                " from a client that did not start the firmware update: the update is left as it is";
    auto& starter = connect();
    initialize(starter);
    starter.call("verifyFirmwareAtURL:with:completion:", {firmware, firmware + ".sig"});
    // Sent without waiting for the reply: the engine holds the start, so a waiting call would
    // block the test before it could drop the connection.
    auto reply = starter.send("startFirmwareUpdateFor:withURL:completion:", {ObjectPtr(baseId()), firmware});
    // Only from this point is it certain that the start is running. Dropping the connection
    // earlier could lose the request before it began.
    ASSERT_TRUE(engine->waitEntered());
    // Gone while its start runs (the service hears of it as the start ends).
    starter.connection->invalidate();
    engine->release();
    EXPECT_TRUE(reply.wait_for(30s) == std::future_status::ready);  // its connection gave it up
    // From the release on, the 800 ms stall time-out is running. The checks up to the ignored
    // complete have to fit into it, since they need the update to be still under way.
    EXPECT_TRUE(updating());
    EXPECT_TRUE(waitUntil([&] { return connectionCount() == 0; }));

    // A new connection is not the starter: its complete changes nothing.
    auto& later = connect();
    EXPECT_EQ(end(later, "completeFirmwareUpdateFor:completion:"), "ok");
    EXPECT_TRUE(waitUntil([&] { return log->count(ignored) == 1; }));

    // Nothing is reported: the update ends by itself at its deadline, and every
    // base is served again.
    EXPECT_TRUE(waitUntil([&] { return !updating(); }));
    EXPECT_EQ(stateError(later), "ERROR_DEVICE_NOT_RESPONDING");
    const auto list = later.call("devicesLiteWithCompletion:", {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.error(1));
}

// ---- time-outs ------------------------------------------------------------------

class SlowBaseFixture : public ServiceFixture {
protected:
    std::chrono::nanoseconds timeout() const override { return 300ms; }
};

// While an update runs every list is refused busy, and clients ask again until it has
// ended (a window opened during the update, every moment and a half): each refusal
// wrote an error line. It is an ordinary end line; other failures stay errors.
TEST_F(ServiceFixture, AListRefusedBusyDuringAnUpdateIsNoErrorLine) {
    auto& c = connect();
    initialize(c);
    const auto& fwu = earlink::HsFirmwareUpdate::shared();
    // Sets the shared flag by hand, which is enough to have the list refused; no update is really
    // started. It is cleared right after the call and before the first ASSERT, so a failure here
    // does not leave it set for later tests.
    fwu->setFwuEnabled(true);
    auto busy = c.call("devicesWithCompletion:");
    fwu->setFwuEnabled(false);
    ASSERT_EQ(busy.size(), 2u);
    ASSERT_TRUE(busy.error(1));
    std::string busyEnd;
    // Picks the end line by its text, because the reply can arrive before the line is written and
    // other `devices` lines could be in the log.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& l : linesWithPrefix("[scope 0] `devices` end (command time: "))
            if (l.find("being updated") != std::string::npos) busyEnd = l;
        return !busyEnd.empty();
    }));
    auto line = log->find(busyEnd);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, spdlog::level::info) << line->text;

    // A base that is not there: still an error.
    auto missing = c.call("deviceFor:completion:", {ObjectPtr(unknownId())});
    ASSERT_TRUE(missing.error(1));
    ASSERT_TRUE(waitUntil([&] { return hasPrefix("[scope 0] `device` end (command time: "); }));
    // The full line is needed to look up its level. The last one is taken, which belongs to the
    // latest `device` request.
    auto missingLine = log->find(linesWithPrefix("[scope 0] `device` end (command time: ").back());
    ASSERT_TRUE(missingLine);
    EXPECT_EQ(missingLine->level, spdlog::level::err) << missingLine->text;
}

TEST_F(SlowBaseFixture, ATimedOutListRequestAnswersAnEmptyListAndTheErrorOnce) {
    auto& c = connect();
    base().setSilent(true);  // the device request waits for the base's reply
    // Sent without waiting, so that it is still stuck on the silent base when the list is
    // requested. The list then runs into the 300 ms limit itself.
    auto slow = c.send("deviceFor:completion:", {ObjectPtr(baseId())});
    auto devices = c.call("devicesWithCompletion:");
    ASSERT_EQ(devices.size(), 2u);
    ASSERT_TRUE(devices.objects<gearbase::Device>(0));
    // On a time-out the list is empty but present, not nil, and the error comes with it. An
    // ordinary reply has one or the other meaningful, so a client must look at the error first.
    EXPECT_TRUE(devices.objects<gearbase::Device>(0)->empty());
    auto error = devices.error(1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "SharedModel.OperationError");
    auto timeoutLine = log->find("[scope 0] `devices` operation timeout");
    ASSERT_TRUE(timeoutLine);
    EXPECT_EQ(timeoutLine->level, spdlog::level::err);
    // The late answers are only logged; the connection goes on working.
    EXPECT_TRUE(waitUntil([&] { return hasPrefix("[scope 0] `devices` end (command time: "); }));
    // The stuck request must also get its reply before the test ends, and the connection must
    // still carry an ordinary request afterwards.
    ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(c.call("devicesLiteWithCompletion:").size(), 2u);
    EXPECT_FALSE(c.connection->isInvalidated());
}

// A time-out racing the answer: each request is answered exactly once (a second
// reply would break the client's connection).
TEST_F(ServiceFixture, NeverAnsweredTwiceUnderATimeOutRace) {
    // The fixture's own service has the ordinary time-out, so it is taken away and each round
    // makes one with its own. The loopback goes before the object it passes on as the delegate.
    loopback.reset();
    object.reset();
    std::size_t round = 0;
    // Limits of a few milliseconds, close to what these requests take, so that within a round some
    // answers may beat the time-out and others lose to it.
    for (auto t : {1ms, 2ms, 3ms, 5ms}) {
        XPCListenerForEarbase::Options options;
        options.timeout = t;
        options.mainQueue = mainQueue;
        options.makeDataSource = [this] {
            return std::static_pointer_cast<gearbase::Gearbase>(earbase::Earbase::create({}, monitor));
        };
        object = XPCListenerForEarbase::create(options);
        loopback = std::make_unique<platform::xpc::LoopbackService>(kService);
        loopback->setStartHandler([this](platform::xpc::Listener& l) { l.setDelegate(object); });
        // Made directly and not with connect, which would send a `devicesLite` request of its own
        // and upset the count of end lines below.
        ServiceClient c(kService);
        std::vector<std::shared_future<Values>> replies;
        auto call = std::make_shared<DeviceCall>();
        // Forty requests a round, sent without waiting so that they pile up: twenty lists and
        // twenty resets that fail for the unknown device.
        for (int i = 0; i < 20; ++i) {
            replies.push_back(c.send("devicesLiteWithCompletion:"));
            replies.push_back(
                c.send("resetDeviceToDefautlStateFor:call:completion:", {ObjectPtr(unknownId()), ObjectPtr(call)}));
        }
        for (auto& r : replies) {
            ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
            // An answer has at least one value whether it is the result or the time-out; an empty
            // one stands for a lost connection.
            EXPECT_FALSE(r.get().empty()) << "a reply, not a connection error";
        }
        EXPECT_FALSE(c.connection->isInvalidated());
        // Every late answer has come before the data source goes.
        ASSERT_TRUE(waitUntil([&] {
            // The log runs through all rounds, so the expected counts grow: 20 lines of each kind
            // after the first round, 80 after the fourth. A request that timed out still writes
            // its end line when its work is done, so the full count means that nothing is left
            // running.
            return linesWithPrefix("[scope 0] `devicesLite` end (command time: ").size() == 20 * (round + 1) &&
                   linesWithPrefix("[scope 0] `resetDeviceToDefautlState` end with error").size() == 20 * (round + 1);
        }));
        ++round;
        // The same order as in TearDown: connection, service, what is queued on the main queue,
        // then the object. The next round can then register the service name again.
        c.connection->invalidate();
        loopback.reset();
        mainQueue->sync([] {});
        object.reset();
    }
}

}  // namespace
}  // namespace gearbaseservice::testing
