// Replacing the agent's log sink: once `setLogSink` returned, the replaced sink is
// not running and is not called again, so a capture may go right after.
#include "Korvel_Pelmora_Helper/HelperLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmorahelper {
namespace {

using namespace std::chrono_literals;

TEST(HelperLogTest, ReplacingTheSinkWaitsForTheCallsOfTheOldOneInProgress) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false, replacing = false, replaced = false, ranAfterReplaced = false;
    auto await = [&](const std::function<bool()>& state) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, state);
    };
    auto set = [&](bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    };

    setLogSinkWaitHook([&] { set(replacing); });
    // The sink is held inside its call until released.
    setLogSink([&](int, const std::string&) {
        set(entered);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        ranAfterReplaced = replaced;
    });
    std::thread caller([] { log(kUpdatesLogLevel, "a line"); });
    ASSERT_TRUE(await([&] { return entered; }));

    // The sink is replaced while the call runs; the call ends only once the
    // replacement is either waiting for it or has returned.
    std::thread replacer([&] {
        setLogSink(nullptr);
        set(replaced);
    });
    EXPECT_TRUE(await([&] { return replacing || replaced; }));
    set(released);
    caller.join();
    replacer.join();
    setLogSinkWaitHook({});

    EXPECT_TRUE(replacing);
    EXPECT_FALSE(ranAfterReplaced) << "the old sink still ran after setLogSink returned";
}

TEST(HelperLogTest, ASinkMayReplaceItselfDuringItsCall) {
    int calls = 0;
    setLogSink([&](int, const std::string&) {
        ++calls;
        setLogSink(nullptr);
    });
    log(kUpdatesLogLevel, "first");
    log(kUpdatesLogLevel, "second, to the shared logger");
    EXPECT_EQ(calls, 1);
}

TEST(HelperLogTest, ASinkMayLogDuringItsCall) {
    std::vector<std::string> lines;
    setLogSink([&](int, const std::string& text) {
        lines.push_back(text);
        if (text == "outer") log(kUpdatesLogLevel, "inner");
    });
    log(kUpdatesLogLevel, "outer");
    setLogSink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace pelmorahelper
