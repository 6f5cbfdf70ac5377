#include "Platform/Dispatch/WorkerPool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while the thread of this process is blocked in a futex wait.
bool inFutexWait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    return in >> number && number == std::to_string(SYS_futex);
}

// Holds one thread where it stands, as a thread the scheduler does not run: a
// signal handler that waits until thawed.
std::atomic<bool> gFrozen{false};
std::atomic<bool> gThawed{false};

void holdUntilThawed(int) {
    gFrozen = true;
    const timespec pause{0, 1'000'000};
    while (!gThawed.load()) ::nanosleep(&pause, nullptr);
}

class Freezer {
public:
    explicit Freezer(pid_t tid) {
        gFrozen = false;
        gThawed = false;
        struct sigaction action {};
        action.sa_handler = holdUntilThawed;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR2, &action, &old_);
        ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2);
    }
    ~Freezer() {
        thaw();
        ::sigaction(SIGUSR2, &old_, nullptr);
    }
    bool frozen() const { return gFrozen.load(); }
    void thaw() { gThawed = true; }

private:
    struct sigaction old_ {};
};

}  // namespace

// Work handed to the pool runs, blocks handed over at once each on some worker,
// and the workers then wait for more.
TEST(WorkerPool, RunsEveryBlockAndKeepsItsWorkersForMore) {
    WorkerPool pool(30s);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return ran.load() == 50 && pool.idleWorkers() > 0; }));
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 70; }));
}

// Idle workers leave after the idle time; later work gets a new worker.
TEST(WorkerPool, IdleWorkersLeaveAndWorkStillRunsAfterwards) {
    WorkerPool pool(20ms);
    std::atomic<int> ran{0};
    pool.submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 0; }));
    pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 2; }));
}

// An idle worker that was woken but does not get the processor again (a loaded
// machine) must not hold up whoever hands work over: the HID reader hands every
// input report to a queue, and while it waited no base was heard. Here the first
// worker is held inside its wait; a second worker takes the work, and handing
// over more work returns at once.
TEST(WorkerPool, HandingOverWorkNeverWaitsForAWorkerThatDoesNotRun) {
    WorkerPool pool(60s);
    std::atomic<pid_t> first{0};
    pool.submit([&] { first = threadId(); });
    ASSERT_TRUE(eventually([&] { return first.load() != 0 && pool.idleWorkers() == 1; }));
    ASSERT_TRUE(eventually([&] { return inFutexWait(first.load()); }));
    Freezer freezer(first.load());
    ASSERT_TRUE(eventually([&] { return freezer.frozen(); }));

    // Woken for the first block, the held worker runs nothing; the second block
    // finds no idle worker left and gets a new one, which runs both.
    std::atomic<int> ran{0};
    std::atomic<pid_t> second{0};
    pool.submit([&] { ++ran; });
    pool.submit([&] {
        second = threadId();
        ++ran;
    });
    ASSERT_TRUE(eventually([&] { return ran.load() == 2 && pool.idleWorkers() == 2; }));
    ASSERT_TRUE(eventually([&] { return inFutexWait(second.load()); }));

    std::atomic<bool> handedOver{false};
    std::thread reader([&] {
        pool.submit([&] { ++ran; });
        handedOver = true;
    });
    const bool returned = eventually([&] { return handedOver.load(); });
    freezer.thaw();
    reader.join();
    EXPECT_TRUE(returned) << "handing work over waited for the held worker";
    EXPECT_TRUE(eventually([&] { return ran.load() == 3; }));
}
