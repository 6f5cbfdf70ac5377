/*
 * Runs bodies one at a time, with mutex_ guarding the turn bookkeeping and the deadline list while
 * bodies and failure handlers run outside it. Adding an operation records its deadline, then runs
 * it inline or queues it under its turn; its finish callback frees the queue and starts the next.
 * Expiry works beside this on a delayed block and only reports, so it leaves the queue occupied.
 */
#include "SharedModel/OperationQueue.h"

#include <atomic>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"

namespace sharedmodel {

struct OperationQueue::Operation {
    std::optional<std::string> label;
    Body body;
    DidFail didFail;
    platform::dispatch::Clock::time_point deadline;
    // Atomic because the finish callback sets it without holding mutex_, while other threads may
    // be reading it.
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
};

std::shared_ptr<OperationQueue> OperationQueue::create(std::chrono::nanoseconds timeout) {
    // The constructor is private, which rules out make_shared; shared ownership is needed for
    // shared_from_this later.
    return std::shared_ptr<OperationQueue>(new OperationQueue(timeout));
}

void OperationQueue::addEscapingOperation(std::optional<std::string> label, Body body, DidFail didFail, Start start,
                                          std::uint64_t turn) {
    auto operation = std::make_shared<Operation>();
    operation->label = std::move(label);
    operation->body = std::move(body);
    operation->didFail = std::move(didFail);
    operation->deadline = platform::dispatch::Clock::now() + timeout_;
    {
        std::lock_guard lock(mutex_);
        unexpired_.push_back(operation);
        armTimerLocked();
        // Inline start needs a queue with nothing running and no turn waiting; otherwise it would
        // overtake earlier operations.
        if (start == Start::queued || running_ || !turns_.empty()) {
            auto& queue = waiting_[turn];
            // The running operation's turn comes back when it finishes.
            if (queue.empty() && runningTurn_ != turn) turns_.push_back(turn);
            queue.push_back(std::move(operation));
            startNextLocked();
            return;
        }
        running_ = true;
        runningTurn_ = turn;
    }
    // Called after the lock is released: the body may finish before it returns, and finished()
    // locks the same non-recursive mutex.
    run(shared_from_this(), operation);
}

void OperationQueue::run(const std::shared_ptr<OperationQueue>& self, const std::shared_ptr<Operation>& operation) {
    // The operation's own flag makes the finish callback count once.
    operation->body([self, operation] {
        if (operation->finished.exchange(true)) return;
        self->finished();
    });
}

void OperationQueue::armTimerLocked() {
    if (timerArmed_ || unexpired_.empty()) return;
    timerArmed_ = true;
    // A weak reference, so a pending time-out does not keep an otherwise unused queue alive for
    // the whole delay.
    std::weak_ptr<OperationQueue> weak = weak_from_this();
    const auto delay = unexpired_.front()->deadline - platform::dispatch::Clock::now();
    platform::dispatch::globalAsyncAfter(delay, [weak] {
        if (auto self = weak.lock()) self->expire();
    });
}

void OperationQueue::expire() {
    std::vector<std::shared_ptr<Operation>> due;
    {
        std::lock_guard lock(mutex_);
        // Cleared before re-arming, or armTimerLocked would return early and later deadlines would
        // go unwatched.
        timerArmed_ = false;
        const auto now = platform::dispatch::Clock::now();
        while (!unexpired_.empty() && unexpired_.front()->deadline <= now) {
            if (!unexpired_.front()->finished.load()) due.push_back(std::move(unexpired_.front()));
            unexpired_.pop_front();
        }
        armTimerLocked();
    }
    for (const auto& op : due) {
        // Checked again because the operation may have finished since the lock was released.
        if (op->finished.load() || op->failed.exchange(true)) continue;
        if (op->didFail) op->didFail(platform::archive::toErrorObject(OperationError::timedOut));
    }
}

void OperationQueue::startNextLocked() {
    if (running_ || turns_.empty()) return;
    running_ = true;
    const std::uint64_t turn = turns_.front();
    turns_.pop_front();
    auto it = waiting_.find(turn);
    auto operation = std::move(it->second.front());
    it->second.pop_front();
    // The turn goes back behind the turns that come while its operation runs
    // (see `finished`).
    if (it->second.empty()) waiting_.erase(it);
    runningTurn_ = turn;
    auto self = shared_from_this();
    platform::dispatch::globalAsyncAfterTurn([self, operation] { run(self, operation); });
}

void OperationQueue::finished() {
    std::lock_guard lock(mutex_);
    running_ = false;
    // With A1 running, A2 waiting in turn 1 and B1 added in turn 2, turns_ goes from [2] to [2, 1]
    // here, so B1 runs before A2.
    if (const auto turn = std::exchange(runningTurn_, std::nullopt); turn && waiting_.contains(*turn))
        turns_.push_back(*turn);
    // Operations of one turn run in the order they were added; finished ones
    // behind an unfinished one leave at its deadline at the latest (see `expire`).
    while (!unexpired_.empty() && unexpired_.front()->finished.load()) unexpired_.pop_front();
    startNextLocked();
}

}  // namespace sharedmodel
