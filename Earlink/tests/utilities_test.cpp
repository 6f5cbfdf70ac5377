/*
 * Tests the lock-guarded value box and the repeating timer. The box tests write from one or more
 * threads and check that nothing is lost. The timer tests run their handlers on a serial queue and
 * count the firings in an atomic. To show that a timer has stopped, they suspend or destroy it,
 * push an empty block through the queue with `sync` so that handlers already queued are finished,
 * and then check the count.
 */
#include "Earlink/Support/RepeatingTimer.h"
#include "Earlink/Support/Synchronized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

using namespace earlink;
using namespace std::chrono_literals;
using platform::dispatch::Queue;

namespace {
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last try after the deadline, for a condition that came true during the final sleep or on
    // a thread that was held up.
    return pred();
}
}  // namespace

TEST(Synchronized, AWriteIsSeenByAReadOnAnotherThread) {
    Synchronized<int> box(1, "box");
    box.setValue(2);
    int seen = 0;
    // The join orders the write to `seen` before the read below, so a plain int is enough.
    std::thread([&] { seen = box.value(); }).join();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(box.reader([](const int& v) { return v * 10; }), 20);
}

TEST(Synchronized, WritersFromManyThreadsAreNotLost) {
    Synchronized<std::map<int, int>> box({}, "contexts");
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop goes on changing `t` while the
    // threads run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Keys never collide, because `i` stays below 1000: thread 7 writes 7000 to 7099.
            // Eight threads with 100 keys each give 800, and a lost update would leave fewer.
            for (int i = 0; i < 100; ++i) box.writer([&](std::map<int, int>& m) { m[t * 1000 + i] = i; });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(box.value().size(), 800u);
}

TEST(RepeatingTimer, ResumeAndSuspendAreIdempotent) {
    std::atomic<int> fired{0};
    auto q = Queue::serial("timer.q");
    RepeatingTimer timer(0.005, q, [&] { ++fired; });
    EXPECT_EQ(timer.state(), RepeatingTimer::State::suspended);
    timer.suspend();  // nothing to suspend yet
    timer.resume();
    timer.resume();
    EXPECT_EQ(timer.state(), RepeatingTimer::State::resumed);
    EXPECT_TRUE(eventually([&] { return fired.load() >= 2; }));
    timer.suspend();  // one suspend undoes both resumes
    EXPECT_EQ(timer.state(), RepeatingTimer::State::suspended);
    // A handler may already be queued when suspend returns; this waits for it, so the count read
    // next is final.
    q->sync([] {});
    int atSuspend = fired.load();
    // Eight periods of 5 ms, enough for a timer that was still running to show itself.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fired.load(), atSuspend);
    timer.suspend();
    EXPECT_EQ(timer.state(), RepeatingTimer::State::suspended);
    timer.resume();
    EXPECT_TRUE(eventually([&] { return fired.load() > atSuspend; }));
}

TEST(RepeatingTimer, FiresAtMostOncePerPeriod) {
    std::atomic<int> fired{0};
    auto q = Queue::serial("timer.rate");
    // Taken before the timer exists, so the measured time covers its whole life and the bound
    // cannot come out too low.
    auto start = std::chrono::steady_clock::now();
    {
        RepeatingTimer timer(0.02, q, [&] { ++fired; });
        timer.resume();
        std::this_thread::sleep_for(110ms);
        // A starved timer thread may not have fired yet; the bound below counts
        // the periods of the whole wait.
        EXPECT_TRUE(eventually([&] { return fired.load() >= 1; }));
    }
    q->sync([] {});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Whole periods only: 110 ms gives 5. The bound relies on the first firing coming a full
    // period after resume, not at once.
    auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 20;
    EXPECT_GE(fired.load(), 1);
    EXPECT_LE(fired.load(), periods);
}

// Destroys a timer that was never resumed, one that was suspended again and one still running. The
// counter is declared outside the last scope, so it outlives the timer that increments it.
TEST(RepeatingTimer, TearsDownInEveryState) {
    auto q = Queue::serial("timer.teardown");
    {
        RepeatingTimer neverResumed(0.005, q, [] {});
    }
    {
        RepeatingTimer suspended(0.005, q, [] {});
        suspended.resume();
        suspended.suspend();
    }
    std::atomic<int> fired{0};
    {
        RepeatingTimer running(0.005, q, [&] { ++fired; });
        running.resume();
        EXPECT_TRUE(eventually([&] { return fired.load() >= 1; }));
    }
    q->sync([] {});
    int atEnd = fired.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), atEnd);
}

TEST(RepeatingTimer, AQueuedHandlerDoesNothingAfterTeardown) {
    auto q = Queue::serial("timer.queued");
    std::atomic<int> fired{0};
    auto timer = std::make_unique<RepeatingTimer>(0.005, q, [&] { ++fired; });
    q->suspend();
    timer->resume();
    std::this_thread::sleep_for(30ms);  // a handler is now waiting in the queue
    timer.reset();
    // Lets the waiting handlers run now that their timer is gone. It has to precede the `sync`,
    // which could not finish on a suspended queue.
    q->resume();
    q->sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(RepeatingTimer, CanBeTornDownFromItsOwnHandler) {
    auto q = Queue::serial("timer.self");
    std::unique_ptr<RepeatingTimer> timer;
    std::promise<void> gone;
    std::atomic<int> fired{0};
    // The destructor runs inside the handler's own call, so it must not wait for that handler to
    // end. The handler also uses `gone` after the reset, so its captures have to survive the
    // timer's destruction.
    timer = std::make_unique<RepeatingTimer>(0.005, q, [&] {
        if (++fired == 1) {
            timer.reset();
            gone.set_value();
        }
    });
    timer->resume();
    // A bounded wait, so a teardown that hangs is reported as a failure here.
    ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
    // Six more periods, in which a timer that survived its reset would raise the count above 1.
    std::this_thread::sleep_for(30ms);
    q->sync([] {});
    EXPECT_EQ(fired.load(), 1);
}
