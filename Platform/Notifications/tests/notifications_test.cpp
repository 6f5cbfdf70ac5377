/*
 * Exercises posting, matching, removal and typed user information on centres that live inside each
 * test, so no observer leaks from one test into the next. Observers write into locals of the test
 * by reference, which works because post runs them before it returns. Only the removal test with a
 * second thread needs synchronisation, done with a promise and an atomic flag.
 */
#include "Platform/Notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace platform::notifications;
using namespace std::chrono_literals;

TEST(NotificationCenter, PostRunsMatchingObserversSynchronouslyOnThePostersThread) {
    NotificationCenter center;
    std::vector<std::string> got;
    std::thread::id observerThread;
    int marker = 0;
    auto t1 = center.addObserver("A", [&](const Notification& n) {
        observerThread = std::this_thread::get_id();
        EXPECT_EQ(n.object, &marker);
        got.push_back("A:" + n.value<std::string>("k").value_or("?"));
    });
    auto t2 = center.addObserver("", [&](const Notification& n) { got.push_back("all:" + n.name); });
    center.post("A", &marker, {{"k", std::string("v")}});
    center.post("B");
    EXPECT_EQ(observerThread, std::this_thread::get_id());
    EXPECT_EQ(got, (std::vector<std::string>{"A:v", "all:A", "all:B"}));
    center.removeObserver(t1);
    center.removeObserver(t2);
    center.post("A");
    EXPECT_EQ(got.size(), 3u);
}

TEST(NotificationCenter, EveryMatchingObserverRunsInTheOrderAdded) {
    // More observers than a post keeps in place: the rest run after them, in order.
    for (int observers : {1, 4, 5, 9}) {
        // A post keeps four observers in place: 1 and 4 fit, 5 leaves one for the list and 9
        // leaves five.
        NotificationCenter center;
        std::vector<int> got;
        std::vector<NotificationCenter::Token> tokens;
        for (int i = 0; i < observers; ++i) {
            tokens.push_back(
                center.addObserver(i % 2 ? "" : "N", [&got, i](const Notification&) { got.push_back(i); }));
            // Stands between the matching observers and must neither run nor take up one of the
            // four places.
            center.addObserver("other", [&got](const Notification&) { got.push_back(-1); });
        }
        center.post("N");
        std::vector<int> expected;
        for (int i = 0; i < observers; ++i) expected.push_back(i);
        EXPECT_EQ(got, expected) << observers << " observers";
        // A removed observer is not called, wherever it stood.
        center.removeObserver(tokens.back());
        got.clear();
        center.post("N");
        expected.pop_back();
        EXPECT_EQ(got, expected) << observers << " observers";
    }
}

TEST(NotificationCenter, TypedValueIsAbsentForAnotherType) {
    Notification n{"x", nullptr, {{"level", std::int64_t{4}}, {"message", std::string("text")}}};
    EXPECT_EQ(n.value<std::int64_t>("level"), 4);
    // std::any matches the exact stored type: an int64 is not converted to int, even though 4
    // would fit.
    EXPECT_FALSE(n.value<int>("level").has_value());
    EXPECT_FALSE(n.value<std::int64_t>("missing").has_value());
    // Read in place: the value in the user information itself.
    ASSERT_NE(n.pointer<std::string>("message"), nullptr);
    EXPECT_EQ(n.pointer<std::string>("message"), std::any_cast<std::string>(&n.userInfo.at("message")));
    EXPECT_EQ(n.pointer<int>("level"), nullptr);
    EXPECT_EQ(n.pointer<std::string>("missing"), nullptr);
}

TEST(NotificationCenter, ObserverCanRemoveItselfWhileRunning) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::Token token = 0;
    // `token` is captured by reference because it gets its value only after addObserver returns,
    // which is before the first post.
    token = center.addObserver("N", [&](const Notification&) {
        ++calls;
        // The post still holds this observer's shared lock here; removal finds the entry among the
        // calls of this thread and skips a wait that could never end.
        center.removeObserver(token);
    });
    center.post("N");
    center.post("N");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, RemovalFromAnotherThreadWaitsForACallInFlight) {
    NotificationCenter center;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    auto token = center.addObserver("slow", [&](const Notification&) {
        entered.set_value();
        // Long enough that a removal that did not wait would return with `finished` still false.
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    std::thread poster([&] { center.post("slow"); });
    // Removal must start while the observer runs; without this wait it could come before the post
    // picked its observers, and nothing would ever set `finished`.
    entered.get_future().wait();
    center.removeObserver(token);
    EXPECT_TRUE(finished.load());  // removal returned only after the call ended
    poster.join();
}

TEST(NotificationCenter, ScopedObserverRemovesOnDestruction) {
    NotificationCenter center;
    int calls = 0;
    {
        ScopedObserver o(center, "N", [&](const Notification&) { ++calls; });
        center.post("N");
    }
    center.post("N");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, HasObserversForTheNameOrForEveryNotification) {
    NotificationCenter center;
    EXPECT_FALSE(center.hasObservers("A"));
    {
        ScopedObserver a(center, "A", [](const Notification&) {});
        EXPECT_TRUE(center.hasObservers("A"));
        EXPECT_FALSE(center.hasObservers("B"));
        ScopedObserver all(center, "", [](const Notification&) {});
        EXPECT_TRUE(center.hasObservers("B"));
    }
    EXPECT_FALSE(center.hasObservers("A"));
}
