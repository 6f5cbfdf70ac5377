#include "Platform/Dispatch/Dispatch.h"

#include "Platform/Dispatch/WorkerPool.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <map>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform::dispatch {

namespace {

// ---- before a wait ---------------------------------------------------------------

// Set while a run-loop thread runs work it took from a turn of its loop without
// handing the loop on yet (see RunLoopThread::Runners): called once the work is
// about to wait, so that the loop goes on on the other thread meanwhile.
thread_local void (*tlsBeforeWaiting)(void*) = nullptr;
thread_local void* tlsBeforeWaitingArgument = nullptr;

void beforeWaiting() {
    if (tlsBeforeWaiting) tlsBeforeWaiting(tlsBeforeWaitingArgument);
}

// The same for a wait under `lock` that is about to block: the call is made with
// the lock released.
void beforeWaiting(std::unique_lock<std::mutex>& lock, bool blocks) {
    if (!blocks || !tlsBeforeWaiting) return;
    lock.unlock();
    beforeWaiting();
    lock.lock();
}

// ---- global pool ---------------------------------------------------------------

// Never destroyed, so detached workers can outlive static destruction safely.
WorkerPool& pool() {
    static WorkerPool* p = new WorkerPool(std::chrono::seconds(10));
    return *p;
}

// ---- delayed work ----------------------------------------------------------------

class Scheduler {
public:
    Scheduler() {
        std::thread([this] { loop(); }).detach();
    }

    void at(Clock::time_point when, Block block) {
        // The loop sleeps until the earliest entry: only a new earliest one wakes it
        // (long time-outs added with every request never do).
        bool earliest;
        {
            std::lock_guard lock(mutex_);
            earliest = entries_.empty() || when < entries_.top().when;
            entries_.push(Entry{when, seq_++, std::move(block)});
        }
        if (earliest) cv_.notify_one();  // the scheduler is never destroyed
    }

private:
    struct Entry {
        Clock::time_point when;
        uint64_t seq;
        Block block;
        bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
    };

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto when = entries_.top().when;
            if (Clock::now() < when) {
                cv_.wait_until(lock, when);
                continue;
            }
            Block block = std::move(const_cast<Entry&>(entries_.top()).block);
            entries_.pop();
            lock.unlock();
            block();  // only hands the work to its queue; never runs user code long
            block = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
    uint64_t seq_ = 0;
};

Scheduler& scheduler() {
    static Scheduler* s = new Scheduler;
    return *s;
}

// Queues whose blocks run on this thread, innermost last.
thread_local std::vector<const Queue*> tlsQueues;

struct CurrentQueue {
    explicit CurrentQueue(const Queue* q) { tlsQueues.push_back(q); }
    ~CurrentQueue() { tlsQueues.pop_back(); }
};

}  // namespace

// ---- Queue --------------------------------------------------------------------------

Queue::Queue(std::string label, bool suspended, std::shared_ptr<RunLoop> loop)
    : label_(std::move(label)), loop_(std::move(loop)), suspendCount_(suspended ? 1 : 0) {}

Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::serial(std::string label, bool createSuspended) {
    return std::shared_ptr<Queue>(new Queue(std::move(label), createSuspended, nullptr));
}

std::shared_ptr<Queue> Queue::onRunLoop(std::string label, std::shared_ptr<RunLoop> loop) {
    return std::shared_ptr<Queue>(new Queue(std::move(label), false, std::move(loop)));
}

// A drain is claimed under the queue's lock and started after it is released, so
// the thread that runs it never wakes only to wait for that lock.
struct Queue::Private {
    // With `q.mutex_` held: true when a drain is due; it is then claimed.
    static bool claimDrainLocked(Queue& q) {
        if (q.draining_ || q.suspendCount_ > 0 || q.blocks_.empty()) return false;
        q.draining_ = true;
        return true;
    }
    // Without the lock, after a successful claim.
    static void startDrain(Queue& q) {
        auto self = q.shared_from_this();
        if (q.loop_) {
            q.loop_->post([self] { self->drain(); });
        } else {
            pool().submit([self] { self->drain(); });
        }
    }
};

void Queue::scheduleDrainLocked() {
    if (Private::claimDrainLocked(*this)) Private::startDrain(*this);
}

void Queue::drain() {
    CurrentQueue current(this);
    std::unique_lock lock(mutex_);
    while (suspendCount_ == 0 && !blocks_.empty()) {
        Block block = std::move(blocks_.front());
        blocks_.pop_front();
        lock.unlock();
        block();
        block = nullptr;
        lock.lock();
        if (loop_) break;  // give the run loop's other work a turn
    }
    draining_ = false;
    const bool again = Private::claimDrainLocked(*this);
    lock.unlock();
    if (again) Private::startDrain(*this);
}

void Queue::async(Block block) {
    bool start;
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        start = Private::claimDrainLocked(*this);
    }
    if (start) Private::startDrain(*this);
}

void Queue::asyncAfter(Duration delay, Block block) {
    auto self = shared_from_this();
    scheduler().at(Clock::now() + delay, [self, block = std::move(block)]() mutable { self->async(std::move(block)); });
}

void Queue::sync(const Block& block) {
    if (isCurrent()) {
        block();
        return;
    }
    // An idle pool queue is taken at once: the caller runs `block` as the queue
    // (blocks queued meanwhile wait for it), without two thread hops through the pool.
    if (!loop_ && runOnCallerIfIdle(block)) return;
    // Otherwise the queue reaches a marker block that parks the queue while the
    // caller runs `block` on its own thread, as if it were the queue.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool reached = false;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    beforeWaiting();  // the marker may have to run on this thread's own loop
    async([state] {
        std::unique_lock l(state->m);
        state->reached = true;
        state->cv.notify_all();
        state->cv.wait(l, [&] { return state->done; });
    });
    {
        std::unique_lock l(state->m);
        state->cv.wait(l, [&] { return state->reached; });
    }
    auto finish = [&] {
        std::lock_guard l(state->m);
        state->done = true;
        state->cv.notify_all();
    };
    try {
        CurrentQueue current(this);
        block();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void Queue::suspend() {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
}

void Queue::resume() {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0) throw std::logic_error("Queue::resume() without suspend: " + label_);
    --suspendCount_;
    scheduleDrainLocked();
}

bool Queue::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspendCount_ > 0;
}

bool Queue::runNowIfIdle(const Block& block) {
    if (!loop_ || !loop_->isCurrent()) return false;
    return runOnCallerIfIdle(block);
}

bool Queue::runOnCallerIfIdle(const Block& block) {
    {
        std::lock_guard lock(mutex_);
        if (draining_ || suspendCount_ > 0 || !blocks_.empty()) return false;
        draining_ = true;  // blocks queued meanwhile wait for this one
    }
    auto finish = [this] {
        std::lock_guard lock(mutex_);
        draining_ = false;
        scheduleDrainLocked();
    };
    try {
        CurrentQueue current(this);
        block();
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return true;
}

bool Queue::isCurrent() const {
    for (const Queue* q : tlsQueues)
        if (q == this) return true;
    return false;
}

Queue* Queue::current() { return tlsQueues.empty() ? nullptr : const_cast<Queue*>(tlsQueues.back()); }

void globalAsync(Block block) { pool().submit(std::move(block)); }

void globalAsyncAfter(Duration delay, Block block) {
    scheduler().at(Clock::now() + delay, [block = std::move(block)]() mutable { globalAsync(std::move(block)); });
}

// ---- RunLoop ------------------------------------------------------------------------

namespace {
// The run loop running on this thread and the timer loop a test installed on it.
thread_local RunLoop* tlsRunLoop = nullptr;
// The loop whose `run()` this thread is in: it looks at its work again before it
// waits, so what this thread adds to it needs no wake-up.
thread_local const void* tlsLoopInRun = nullptr;
// How often a loop without a wake descriptor looks for work.
constexpr int kPollWithoutWakeMs = 10;
}  // namespace

RunLoop* RunLoop::current() { return tlsRunLoop; }

struct RunLoop::Impl {
    using TimerKey = std::pair<Clock::time_point, std::uint64_t>;  // deadline, then order of adding
    std::mutex mutex;
    std::deque<Block> blocks;
    std::map<TimerKey, Block> timers;
    std::uint64_t nextTimerSeq = 0;
    std::map<FdToken, std::pair<int, std::shared_ptr<std::function<void()>>>> fds;
    FdToken nextToken = 1;
    int wakeFd = -1;
    // Attached to a toolkit's thread: an epoll descriptor holding `wakeFd` and every
    // watched descriptor, which the toolkit watches in its place (-1 otherwise).
    int epollFd = -1;
    bool stopping = false;
    // Set once the loop will never run again (`close`): what is posted then is dropped.
    bool closed = false;
    // Set in a turn that handed work on (`globalAsyncAfterTurn`): `run()` returns
    // after it. Touched only by the thread running the loop.
    bool leaveAfterTurn = false;
    std::atomic<std::thread::id> owner{};

    void wake() const {
        if (tlsLoopInRun == this || wakeFd < 0) return;
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // Calls the callback of the watch `token` if it is still there: each is looked
    // up just before its call, since a callback may remove any watch.
    void callWatch(FdToken token) {
        std::shared_ptr<std::function<void()>> callback;
        {
            std::lock_guard lock(mutex);
            auto it = fds.find(token);
            if (it != fds.end()) callback = it->second.second;
        }
        if (callback) (*callback)();
    }

    // With `mutex` held: whether another watch than `except` has `fd`.
    bool watchedLocked(int fd, FdToken except) const {
        for (const auto& [token, entry] : fds)
            if (token != except && entry.first == fd) return true;
        return false;
    }
    // With `mutex` held, attached only: adds `fd` to the epoll set (once, however
    // many watches it has).
    void epollAddLocked(int fd, FdToken except) const {
        if (epollFd < 0 || watchedLocked(fd, except)) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {
    // Out of descriptors, the loop goes without one and looks for work every
    // kPollWithoutWakeMs instead of ending the process.
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RunLoop::~RunLoop() {
    if (impl_->epollFd >= 0) ::close(impl_->epollFd);
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

std::shared_ptr<RunLoop> RunLoop::create() { return std::shared_ptr<RunLoop>(new RunLoop); }

void RunLoop::post(Block block) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return;  // `block` dies after the lock is released
        impl_->blocks.push_back(std::move(block));
    }
    impl_->wake();
}

void RunLoop::close() {
    std::deque<Block> blocks;
    decltype(impl_->timers) timers;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closed = true;
        blocks.swap(impl_->blocks);
        timers.swap(impl_->timers);
    }
    // Dropped here, outside the lock: what a block holds may post again.
}

void RunLoop::postAfter(Duration delay, Block block) { addTimer(delay, std::move(block)); }

TimerLoop::Cancel RunLoop::addTimer(Duration delay, Block block) {
    Impl::TimerKey key;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return [] {};  // `block` dies after the lock is released
        key = {Clock::now() + std::max(delay, Duration::zero()), impl_->nextTimerSeq++};
        impl_->timers.emplace(key, std::move(block));
    }
    impl_->wake();
    return [weak = weak_from_this(), key] {
        auto loop = weak.lock();
        if (!loop) return;
        decltype(loop->impl_->timers)::node_type removed;  // dies after the lock is released
        std::lock_guard lock(loop->impl_->mutex);
        removed = loop->impl_->timers.extract(key);
    };
}

RunLoop::FdToken RunLoop::addFileDescriptor(int fd, std::function<void()> onReadable) {
    FdToken token;
    {
        std::lock_guard lock(impl_->mutex);
        token = impl_->nextToken++;
        impl_->epollAddLocked(fd, token);
        impl_->fds.emplace(token, std::make_pair(fd, std::make_shared<std::function<void()>>(std::move(onReadable))));
    }
    impl_->wake();
    return token;
}

void RunLoop::removeFileDescriptor(FdToken token) {
    std::shared_ptr<std::function<void()>> callback;  // released after the lock
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->fds.find(token);
        if (it == impl_->fds.end()) return;
        const int fd = it->second.first;
        callback = std::move(it->second.second);
        impl_->fds.erase(it);
        // Out of the epoll set now, before the caller closes the descriptor.
        if (impl_->epollFd >= 0 && !impl_->watchedLocked(fd, 0))
            ::epoll_ctl(impl_->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    }
    impl_->wake();
}

bool RunLoop::isCurrent() const { return impl_->owner.load() == std::this_thread::get_id(); }

void RunLoop::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
}

void RunLoop::run() {
    auto self = shared_from_this();  // stay alive while running
    impl_->owner = std::this_thread::get_id();
    RunLoop* outer = tlsRunLoop;
    tlsRunLoop = this;
    const void* outerInRun = tlsLoopInRun;
    tlsLoopInRun = impl_.get();
    std::vector<pollfd> pfds;
    std::vector<FdToken> tokens;
    std::deque<Block> ready;
    for (;;) {
        if (impl_->leaveAfterTurn) {
            impl_->leaveAfterTurn = false;
            break;
        }
        int timeoutMs = -1;
        {
            std::unique_lock lock(impl_->mutex);
            if (impl_->stopping) {
                impl_->stopping = false;
                break;
            }
            ready.swap(impl_->blocks);
            auto now = Clock::now();
            while (!impl_->timers.empty() && impl_->timers.begin()->first.first <= now) {
                ready.push_back(std::move(impl_->timers.begin()->second));
                impl_->timers.erase(impl_->timers.begin());
            }
            if (!impl_->timers.empty()) {
                auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(impl_->timers.begin()->first.first - now)
                        .count();
                timeoutMs = static_cast<int>(std::min<long long>(ms + 1, 60'000));
            }
            if (impl_->wakeFd < 0)
                timeoutMs = timeoutMs < 0 ? kPollWithoutWakeMs : std::min(timeoutMs, kPollWithoutWakeMs);
            pfds.assign(1, pollfd{impl_->wakeFd, POLLIN, 0});
            tokens.assign(1, 0);
            for (auto& [token, entry] : impl_->fds) {
                pfds.push_back(pollfd{entry.first, POLLIN, 0});
                tokens.push_back(token);
            }
        }
        if (!ready.empty()) {
            for (auto& b : ready) b();
            ready.clear();
            continue;  // re-check stop and new work before sleeping
        }
        int n = ::poll(pfds.data(), pfds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (pfds[0].revents && impl_->wakeFd >= 0) {
            uint64_t v;  // one read takes the whole count and resets it
            [[maybe_unused]] auto n = ::read(impl_->wakeFd, &v, sizeof v);
        }
        for (size_t i = 1; i < pfds.size(); ++i) {
            if (!pfds[i].revents) continue;
            impl_->callWatch(tokens[i]);
        }
    }
    tlsLoopInRun = outerInRun;
    tlsRunLoop = outer;
    impl_->owner = std::thread::id{};
}

void RunLoop::attachToCurrentThread() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->epollFd < 0) {
            impl_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
            if (impl_->epollFd < 0) throw std::runtime_error("epoll_create1 failed");
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = impl_->wakeFd;
            ::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &event);
            for (const auto& [token, entry] : impl_->fds) impl_->epollAddLocked(entry.first, token);
        }
    }
    impl_->owner = std::this_thread::get_id();
    tlsRunLoop = this;
}

int RunLoop::wakeDescriptor() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->epollFd >= 0 ? impl_->epollFd : impl_->wakeFd;
}

std::optional<Duration> RunLoop::runPending() {
    auto self = shared_from_this();
    uint64_t v;  // one read takes the whole count and resets it
    [[maybe_unused]] auto n = ::read(impl_->wakeFd, &v, sizeof v);
    std::deque<Block> ready;
    {
        std::lock_guard lock(impl_->mutex);
        ready.swap(impl_->blocks);
        auto now = Clock::now();
        while (!impl_->timers.empty() && impl_->timers.begin()->first.first <= now) {
            ready.push_back(std::move(impl_->timers.begin()->second));
            impl_->timers.erase(impl_->timers.begin());
        }
    }
    for (auto& b : ready) b();
    ready.clear();
    runReadyDescriptors();
    std::lock_guard lock(impl_->mutex);
    // Work queued by the blocks and callbacks just run has written the wake
    // descriptor again.
    if (impl_->timers.empty()) return std::nullopt;
    return std::max(Duration::zero(), impl_->timers.begin()->first.first - Clock::now());
}

void RunLoop::runReadyDescriptors() {
    if (impl_->epollFd < 0) return;
    std::array<epoll_event, 32> events{};
    const int n = ::epoll_wait(impl_->epollFd, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == impl_->wakeFd) continue;  // read at the next turn
        std::vector<FdToken> tokens;
        {
            std::lock_guard lock(impl_->mutex);
            for (const auto& [token, entry] : impl_->fds)
                if (entry.first == fd) tokens.push_back(token);
        }
        for (FdToken token : tokens) impl_->callWatch(token);
    }
}

// ---- RunLoopThread ----------------------------------------------------------------------

namespace {
// On a thread running a RunLoopThread's loop: that loop, the slot for the one
// block a turn may hand on, and whether the other thread, which would take the
// loop over, still runs work of its own.
struct HandOver {
    RunLoop* loop = nullptr;
    Block* work = nullptr;
    const std::atomic<bool>* otherBusy = nullptr;
};
thread_local HandOver tlsHandOver;
}  // namespace

void globalAsyncAfterTurn(Block block) {
    const HandOver& handOver = tlsHandOver;
    if (handOver.loop && tlsRunLoop == handOver.loop && !*handOver.work &&
        !handOver.otherBusy->load(std::memory_order_acquire)) {
        *handOver.work = std::move(block);
        handOver.loop->impl_->leaveAfterTurn = true;
        return;
    }
    globalAsync(std::move(block));
}

// The threads that take turns running the loop. `turn` names the one whose turn it
// is (it runs the loop, is about to, or runs work that has not waited yet); the
// other waits for its turn or runs work it handed on. The threads are detached:
// they hold this state and the loop, and end once the loop has stopped and their
// work is done.
struct RunLoopThread::Runners {
    static constexpr int kStopped = -1;
    std::shared_ptr<RunLoop> loop;
    std::string name;
    std::atomic<int> turn{0};
    bool secondStarted = false;  // touched by the first runner only
    // Set while a runner runs work it handed on: the loop is not handed to it then.
    std::atomic<bool> busy[2] = {false, false};
    // The runner whose work holds the loop still (-1: none). Work taken from a
    // turn keeps the loop until it is about to wait (most requests soon wait for
    // a base) or the RunLoopThread is destroyed; only then does the other runner
    // get it. Waking that runner costs the waker several microseconds, on a
    // virtual machine the more, which the work then pays before it starts; work
    // that never waits keeps the loop and wakes nobody.
    std::atomic<int> lent{-1};
    // One pipe per runner, made at the first hand-over: a runner that waits for
    // its turn reads its pipe, and the one that gives it the turn writes a byte
    // to it (`turn` itself orders the two). The scheduler takes a pipe's wake-up
    // as one whose waker is about to wait, as the handed-on work is when it hands
    // the loop on, and tends to run the reader on the writer's core once the
    // writer waits, where a futex's wake-up goes to an idle core at once. The
    // loop can wait that long.
    int pipes[2][2] = {{-1, -1}, {-1, -1}};

    ~Runners() {
        for (auto& pipe : pipes)
            for (int fd : pipe)
                if (fd >= 0) ::close(fd);
    }

    static void start(const std::shared_ptr<Runners>& runners, int index) {
        std::thread([runners, index] { runners->run(index); }).detach();
    }

    // The first runner's first hand-over: the pipes and the second runner. False,
    // with nothing made, when the pipes or the thread cannot be made.
    bool startSecond() {
        if (secondStarted) return true;
        for (auto& pipe : pipes) {
            if (::pipe2(pipe, O_CLOEXEC) == 0) continue;
            for (auto& made : pipes)
                for (int& fd : made)
                    if (fd >= 0) ::close(std::exchange(fd, -1));
            return false;
        }
        try {
            start(self.lock(), 1);
        } catch (const std::system_error&) {  // no thread to be had now
            for (auto& made : pipes)
                for (int& fd : made) ::close(std::exchange(fd, -1));
            return false;
        }
        secondStarted = true;
        return true;
    }

    void give(int to) {
        turn.store(to, std::memory_order_release);
        if (to == kStopped) {
            turn.notify_all();  // the destructor waits for it
            for (auto& pipe : pipes)
                if (pipe[1] >= 0) [[maybe_unused]]
                    auto n = ::write(pipe[1], "s", 1);
            return;
        }
        [[maybe_unused]] auto n = ::write(pipes[to][1], "t", 1);
    }

    // Until it is `index`'s turn (true) or the loop has stopped (false).
    bool waitForTurn(int index) {
        for (int t = turn.load(std::memory_order_acquire);; t = turn.load(std::memory_order_acquire)) {
            if (t == index) return true;
            if (t == kStopped) return false;
            char byte;
            if (::read(pipes[index][0], &byte, 1) < 0 && errno != EINTR) return false;
        }
    }

    void run(int index) {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        tlsRunners = this;
        for (;;) {
            if (!waitForTurn(index)) return;
            Block work;
            tlsHandOver = {loop.get(), &work, &busy[1 - index]};
            loop->run();
            tlsHandOver = {};
            if (!work) {  // the loop stopped
                give(kStopped);
                return;
            }
            const int other = 1 - index;
            if (other == 1 && !startSecond()) {
                // No descriptors for the pipes or no thread: the work goes to the
                // pool and this thread goes on with the loop.
                globalAsync(std::move(work));
                continue;
            }
            busy[index].store(true, std::memory_order_release);
            lent.store(index, std::memory_order_release);
            tlsBeforeWaiting = &Runners::handOver;
            tlsBeforeWaitingArgument = this;
            work();
            work = nullptr;
            tlsBeforeWaiting = nullptr;
            tlsBeforeWaitingArgument = nullptr;
            busy[index].store(false, std::memory_order_release);
            int still = index;
            if (lent.compare_exchange_strong(still, -1, std::memory_order_acq_rel)) continue;  // the loop is ours
        }
    }

    // Gives the loop that lent work holds to the other runner (any thread; once).
    void handOver() {
        int by = lent.load(std::memory_order_acquire);
        if (by < 0 || !lent.compare_exchange_strong(by, -1, std::memory_order_acq_rel)) return;
        give(1 - by);
    }
    static void handOver(void* runners) { static_cast<Runners*>(runners)->handOver(); }

    std::weak_ptr<Runners> self;
    static thread_local Runners* tlsRunners;
};

thread_local RunLoopThread::Runners* RunLoopThread::Runners::tlsRunners = nullptr;

RunLoopThread::RunLoopThread(std::string name) : loop_(RunLoop::create()), runners_(std::make_shared<Runners>()) {
    runners_->loop = loop_;
    runners_->name = std::move(name);
    runners_->self = runners_;
    Runners::start(runners_, 0);
}

RunLoopThread::~RunLoopThread() {
    loop_->stop();
    // On one of its own threads (a callback or handed-on work that drops the last
    // owner) there is nothing to wait for: the threads end by themselves.
    if (Runners::tlsRunners != runners_.get()) {
        runners_->handOver();  // work that holds the loop lets it go, to stop
        for (int t = runners_->turn.load(std::memory_order_acquire); t != Runners::kStopped;
             t = runners_->turn.load(std::memory_order_acquire))
            runners_->turn.wait(t, std::memory_order_acquire);
    }
    // What still waits for the loop, or is posted to it from now on, would never
    // run; a queue's drain among it holds the queue, which holds the loop, so
    // neither would ever be freed.
    loop_->close();
}

// ---- main queue -----------------------------------------------------------------------

namespace {
struct Main {
    std::shared_ptr<RunLoop> loop = RunLoop::create();
    std::shared_ptr<Queue> queue = Queue::onRunLoop("main", loop);
};
Main& mainState() {
    static Main* m = new Main;
    return *m;
}
}  // namespace

std::shared_ptr<Queue> mainQueue() { return mainState().queue; }
void runMain() { mainState().loop->run(); }
void stopMain() { mainState().loop->stop(); }
bool isMainThread() { return mainState().loop->isCurrent(); }
std::shared_ptr<RunLoop> attachMainToCurrentThread() {
    mainState().loop->attachToCurrentThread();
    return mainState().loop;
}

// ---- Semaphore and Group -----------------------------------------------------------------

void Semaphore::signal() {
    std::lock_guard lock(mutex_);
    ++value_;
    // Every waiter is woken, and those that find the count taken wait again: the C
    // library's condition variable can lose a single wake-up when one waiter's time
    // runs out while another is being woken (glibc bug 25847), which left a thread
    // waiting here until somebody else came by, though the count was up.
    cv_.notify_all();
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    beforeWaiting(lock, value_ == 0);
    cv_.wait(lock, [&] { return value_ > 0; });
    --value_;
}

bool Semaphore::waitFor(Duration timeout) {
    std::unique_lock lock(mutex_);
    beforeWaiting(lock, value_ == 0 && timeout > Duration::zero());
    if (!cv_.wait_for(lock, timeout, [&] { return value_ > 0; })) return false;
    --value_;
    return true;
}

void Group::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void Group::leave() {
    std::deque<std::pair<std::shared_ptr<Queue>, Block>> due;
    {
        std::lock_guard lock(mutex_);
        if (count_ == 0) throw std::logic_error("Group::leave() without enter()");
        if (--count_ == 0) {
            cv_.notify_all();
            due.swap(notifications_);
        }
    }
    for (auto& [q, b] : due) q->async(std::move(b));
}

void Group::wait() {
    std::unique_lock lock(mutex_);
    beforeWaiting(lock, count_ > 0);
    cv_.wait(lock, [&] { return count_ == 0; });
}

bool Group::waitFor(Duration timeout) {
    std::unique_lock lock(mutex_);
    beforeWaiting(lock, count_ > 0 && timeout > Duration::zero());
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

void Group::notify(std::shared_ptr<Queue> queue, Block block) {
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            notifications_.emplace_back(std::move(queue), std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

void Group::async(Block block) {
    enter();
    globalAsync([this, block = std::move(block)] {
        block();
        leave();
    });
}

// ---- TimerSource -----------------------------------------------------------------------------

TimerSource::TimerSource(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

TimerSource::~TimerSource() = default;

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<Queue> queue) {
    return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

void TimerSource::schedule(Duration start, Duration interval, Duration) {
    std::lock_guard lock(mutex_);
    next_ = Clock::now() + start;
    interval_ = interval;
    scheduled_ = true;
    ++generation_;  // drops any deadline armed under the old schedule
    if (suspendCount_ == 0 && !cancelled_) arm();
}

void TimerSource::setEventHandler(Block handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Called with mutex_ held.
void TimerSource::arm() {
    std::weak_ptr<TimerSource> weak = shared_from_this();
    auto gen = generation_;
    scheduler().at(next_, [weak, gen] {
        if (auto self = weak.lock()) self->fire(gen);
    });
}

void TimerSource::fire(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || generation != generation_) return;
    if (suspendCount_ > 0) {
        missedWhileSuspended_ = true;
        ++generation_;  // resume arms afresh
        return;
    }
    if (!handlerQueued_) {
        handlerQueued_ = true;
        std::weak_ptr<TimerSource> weak = shared_from_this();
        queue_->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            Block h;
            {
                std::lock_guard l(self->mutex_);
                self->handlerQueued_ = false;
                if (self->cancelled_) return;
                h = self->handler_;
            }
            if (h) h();
        });
    }
    if (interval_ > Duration::zero()) {
        auto now = Clock::now();
        next_ += interval_;
        while (next_ <= now) next_ += interval_;  // merge periods that were missed
        arm();
    } else {
        scheduled_ = false;
    }
}

void TimerSource::resume() {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0) throw std::logic_error("TimerSource::resume() while running");
    if (--suspendCount_ > 0 || cancelled_ || !scheduled_) return;
    // A deadline that passed while suspended lies in the past and fires at once,
    // as one merged event; the grid of later deadlines stays as it was.
    missedWhileSuspended_ = false;
    ++generation_;
    arm();
}

void TimerSource::suspend() {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
}

void TimerSource::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    ++generation_;
    handler_ = nullptr;
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// ---- WorkerPool -----------------------------------------------------------------------

struct WorkerPool::State {
    explicit State(Duration timeout) : idleTimeout(timeout) { ::sem_init(&wake, 0, 0); }
    ~State() { ::sem_destroy(&wake); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // True when a wake-up came within the idle time-out. The deadline is on the
    // wall clock, which sem_timedwait takes (the race checker knows that call);
    // a clock change only makes an idle worker leave sooner or later.
    bool waitForWake() {
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(idleTimeout).count();
        deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
        if (deadline.tv_nsec >= 1'000'000'000) {
            ++deadline.tv_sec;
            deadline.tv_nsec -= 1'000'000'000;
        }
        for (;;) {
            if (::sem_timedwait(&wake, &deadline) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

    const Duration idleTimeout;
    mutable std::mutex mutex;
    std::deque<Block> blocks;
    std::size_t idle = 0;
    // One count per wake-up handed to the idle workers. A count a worker finds
    // no block for (another worker took it) costs one more turn of its loop.
    sem_t wake;
};

void WorkerPool::work(const std::shared_ptr<State>& state) {
    auto& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (!s.blocks.empty()) {
            Block block = std::move(s.blocks.front());
            s.blocks.pop_front();
            lock.unlock();
            block();
            block = nullptr;
            lock.lock();
            continue;
        }
        ++s.idle;
        lock.unlock();
        const bool woken = s.waitForWake();
        lock.lock();
        --s.idle;
        if (!woken && s.blocks.empty()) return;
    }
}

WorkerPool::WorkerPool(Duration idleTimeout) : state_(std::make_shared<State>(idleTimeout)) {}

WorkerPool::~WorkerPool() = default;

void WorkerPool::submit(Block block) {
    bool wakeIdle = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->blocks.push_back(std::move(block));
        wakeIdle = state_->blocks.size() <= state_->idle;
    }
    if (wakeIdle) {
        ::sem_post(&state_->wake);
        return;
    }
    try {
        std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the block waits for the first worker that is
        // free, or for the thread of a later block.
    }
}

std::size_t WorkerPool::idleWorkers() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

}  // namespace platform::dispatch
