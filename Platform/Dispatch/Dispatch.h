// Work queues, run loops, semaphores, groups and timers.
//
// A `Queue` is serial: its blocks run one at a time, in the order they were
// queued, on threads of the global pool (or on a `RunLoop`, for the main queue and
// for queues bound to a run loop). `sync` from a block already running on that
// queue runs the block inline instead of waiting for itself.
//
// Every duration is a parameter, so tests can run schedules in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Block = std::function<void()>;

// Converts seconds (as the callers' configuration speaks) to a duration.
inline Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

class RunLoop;

// Where one-shot timers wait and fire: a `RunLoop`, or a `ManualClock` in tests
// (Platform/Dispatch/Timer.h holds the timer itself).
class TimerLoop {
public:
    // Removes a timer that has not started yet; does nothing once it started, ran
    // or its loop is gone.
    using Cancel = std::function<void()>;

    virtual ~TimerLoop() = default;

    // Runs `block` once on this loop's thread `delay` from now; a delay of zero or
    // less runs it at the loop's next turn. Timers due at the same time run in the
    // order they were added.
    virtual Cancel addTimer(Duration delay, Block block) = 0;

    // The calling thread's timer loop: the manual clock installed on it, else the
    // run loop running on it; null when it has neither.
    static TimerLoop* current();
};

// Serial queue.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    // A serial queue on the global pool. `createSuspended` holds its blocks back
    // until the first `resume()`.
    static std::shared_ptr<Queue> serial(std::string label, bool createSuspended = false);
    // A serial queue whose blocks run on `loop`'s thread.
    static std::shared_ptr<Queue> onRunLoop(std::string label, std::shared_ptr<RunLoop> loop);

    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const { return label_; }
    // The run loop of a queue made with `onRunLoop` (null for a queue of the pool).
    const std::shared_ptr<RunLoop>& runLoop() const { return loop_; }

    void async(Block block);
    void asyncAfter(Duration delay, Block block);

    // Runs `block` on this queue and waits for it. Called from this queue (also
    // from a block nested in another queue's `sync` that this queue started), the
    // block runs inline. On an idle queue of the pool the caller's thread runs the
    // block as the queue. Exceptions thrown by the block reach the caller.
    void sync(const Block& block);

    template <class F>
    auto syncResult(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            sync([&] { f(); });
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // Suspension is counted: each `suspend()` needs one `resume()`. A block that
    // is running when `suspend()` is called finishes; later ones wait.
    void suspend();
    void resume();
    bool isSuspended() const;

    // For a queue bound to a run loop, called on that loop's thread (from a
    // descriptor callback, say): runs `block` at once as a block of this queue when
    // the queue is idle (no block running or waiting, not suspended) and answers
    // true. Otherwise it does nothing and answers false; the caller then queues the
    // work with `async`. Saves the hop through the loop for work that arrives on
    // the loop's own thread.
    bool runNowIfIdle(const Block& block);

    // True while a block of this queue runs on the calling thread.
    bool isCurrent() const;
    // The innermost queue whose block runs on the calling thread, or null.
    static Queue* current();

private:
    struct Private;
    Queue(std::string label, bool suspended, std::shared_ptr<RunLoop> loop);
    void scheduleDrainLocked();
    // Claims the queue when it is idle and runs `block` on the calling thread as
    // the queue (blocks queued meanwhile wait for it); false, running nothing, when
    // the queue is busy, has blocks waiting or is suspended.
    bool runOnCallerIfIdle(const Block& block);
    void drain();

    std::string label_;
    std::shared_ptr<RunLoop> loop_;
    mutable std::mutex mutex_;
    std::deque<Block> blocks_;
    int suspendCount_ = 0;
    bool draining_ = false;
};

// The process's global concurrent pool. Threads are added while every thread is
// busy, so blocks that wait for long do not starve the others.
void globalAsync(Block block);
void globalAsyncAfter(Duration delay, Block block);
// Runs `block` apart from the calling thread's current work, as `globalAsync`
// does, for work that may block (a request that waits for a device). Called in a
// turn of a `RunLoopThread`'s loop (from one of its descriptor callbacks or
// blocks), the calling thread runs `block` itself once that turn has ended: the
// work starts without waking a pool thread. The loop waits for the work until
// the work is about to block in a wait of this library (a `Semaphore`, a
// `Group`, a `Queue::sync` that has to wait); from then on a second thread of
// the RunLoopThread serves the loop's descriptors, blocks and timers. Work that
// never waits keeps the loop and wakes nobody; work that blocks in other ways
// holds the loop until it ends. One block per turn, and only while the second
// thread is free; a second block in the same turn, a turn whose other thread
// still runs work it handed on, and a call anywhere else go to the pool.
void globalAsyncAfterTurn(Block block);

// A thread-affine loop that runs posted blocks, delayed blocks, timers and
// file-descriptor callbacks, one at a time. Made while the process is out of
// descriptors, it works without its wake descriptor and looks for new work every
// few milliseconds instead.
class RunLoop : public TimerLoop, public std::enable_shared_from_this<RunLoop> {
public:
    static std::shared_ptr<RunLoop> create();
    ~RunLoop() override;

    void post(Block block);
    void postAfter(Duration delay, Block block);
    // Any thread; the returned Cancel too.
    Cancel addTimer(Duration delay, Block block) override;

    // Calls `onReadable` on the loop's thread whenever `fd` is readable (or has
    // hung up). Returns a token for `removeFileDescriptor`. The caller keeps
    // ownership of the descriptor.
    using FdToken = std::uint64_t;
    FdToken addFileDescriptor(int fd, std::function<void()> onReadable);
    // Safe from any thread, also from inside the descriptor's own callback; once
    // it returns on the loop's thread the callback is not called again.
    void removeFileDescriptor(FdToken token);

    // Runs the loop on the calling thread until `stop()`.
    void run();
    // For a thread whose own event loop is a toolkit's: from now on the calling
    // thread is this loop's (`isCurrent`, `current()`), and the toolkit runs it in
    // turns with `runPending()` whenever `wakeDescriptor()` turns readable and once
    // the delay the last turn answered has passed. Watched descriptors are served
    // in this mode too: the loop keeps an epoll descriptor holding its wake
    // descriptor and every watched one, which `wakeDescriptor()` answers from now
    // on. Call once, before `runPending()` and before asking `wakeDescriptor()`;
    // never with `run()`.
    void attachToCurrentThread();
    // One turn on the attached thread: runs the blocks and the timers that are
    // due, then the callbacks of the watched descriptors that are readable, without
    // waiting. Answers the delay until the next timer, or none.
    std::optional<Duration> runPending();
    // Readable while blocks or new timers wait, and, on an attached loop, while a
    // watched descriptor is readable. `runPending()` takes the blocks and timers;
    // a descriptor stays readable until its callback has read it.
    int wakeDescriptor() const;
    void stop();
    bool isCurrent() const;
    // The run loop running on the calling thread, or null.
    static RunLoop* current();

private:
    friend void globalAsyncAfterTurn(Block block);
    friend class RunLoopThread;
    RunLoop();
    // After the loop's last run (its RunLoopThread ends): drops the blocks and timers
    // still waiting, and from now on whatever is posted or added (any thread).
    void close();
    // On the attached thread: calls the callbacks of the readable descriptors.
    void runReadyDescriptors();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A thread that runs a RunLoop from construction until destruction.
//
// When a turn of the loop hands work on with `globalAsyncAfterTurn`, the thread
// leaves the loop after that turn and runs the work; once the work waits, a
// second thread (started on the first such hand-over, then kept) runs the loop
// meanwhile. The two take turns from then on, and the loop goes only to a thread
// that is free of work.
// Only one of them runs the loop at any time. Once the destructor returns, no
// callback or block of the loop runs any more; work handed on may still be
// running on its thread, which ends after it.
class RunLoopThread {
public:
    // Throws std::system_error when no thread can be started.
    explicit RunLoopThread(std::string name);
    ~RunLoopThread();
    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    const std::shared_ptr<RunLoop>& loop() const { return loop_; }
    void post(Block block) { loop_->post(std::move(block)); }

private:
    struct Runners;
    std::shared_ptr<RunLoop> loop_;
    std::shared_ptr<Runners> runners_;
};

// The process's main queue. A process (or a test) runs it with `runMain()` on the
// thread it chooses as main, and ends that with `stopMain()`. Blocks queued before
// it runs wait.
std::shared_ptr<Queue> mainQueue();
void runMain();
void stopMain();
// True on the thread that runs the main queue, while it runs it (inside `runMain()`),
// or on the thread attached with `attachMainToCurrentThread()`.
bool isMainThread();
// For a program whose main thread runs a toolkit's event loop instead of
// `runMain()`: the main queue's run loop, attached to the calling thread (see
// `RunLoop::attachToCurrentThread`); the toolkit then drives it in turns.
std::shared_ptr<RunLoop> attachMainToCurrentThread();

// Counting semaphore with timed waits.
class Semaphore {
public:
    explicit Semaphore(long value = 0) : value_(value) {}
    void signal();
    void wait();
    // True when signalled, false on time-out.
    bool waitFor(Duration timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
};

// A group counts outstanding work; waiters are released when it reaches zero.
class Group {
public:
    void enter();
    void leave();
    void wait();
    // True when the group emptied, false on time-out.
    bool waitFor(Duration timeout);
    // Queues `block` on `queue` once the group is empty (at once if it is).
    void notify(std::shared_ptr<Queue> queue, Block block);
    // Runs `block` on the global pool inside the group.
    void async(Block block);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_ = 0;
    std::deque<std::pair<std::shared_ptr<Queue>, Block>> notifications_;
};

// A timer source that posts its handler to a queue. Made suspended; strict: the
// n-th deadline is start + n * interval, never drifting with the handler's time,
// and a deadline that comes while the previous handler is still queued or
// running is merged into it, so the handler never runs twice for one period.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
public:
    static std::shared_ptr<TimerSource> create(std::shared_ptr<Queue> queue);
    ~TimerSource();

    // First deadline after `start`, then every `interval` (zero: once).
    void schedule(Duration start, Duration interval, Duration leeway = Duration::zero());
    void setEventHandler(Block handler);
    void resume();
    void suspend();
    // After cancel no handler starts any more; one already running finishes.
    void cancel();
    bool isCancelled() const;

private:
    explicit TimerSource(std::shared_ptr<Queue> queue);
    void arm();
    void fire(std::uint64_t generation);

    std::shared_ptr<Queue> queue_;
    mutable std::mutex mutex_;
    Block handler_;
    Clock::time_point next_{};
    Duration interval_{};
    bool scheduled_ = false;
    int suspendCount_ = 1;
    bool cancelled_ = false;
    bool handlerQueued_ = false;
    bool missedWhileSuspended_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace platform::dispatch
