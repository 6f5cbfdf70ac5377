/*
 * Implements one-shot timers and a hand-driven clock that can stand in for a thread's run loop. A
 * scheduled Timer gives the loop a closure that calls its fire(), and keeps the canceller it gets
 * back for invalidate(). Both methods claim the block under the timer's mutex, so only the first
 * of them to get there takes it. ManualClock holds its closures in a map sorted by deadline and
 * runs them from advance(), with its mutex released around each block.
 */
#include "Platform/Dispatch/Timer.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace platform::dispatch {

namespace {
thread_local TimerLoop* tlsManualLoop = nullptr;
}  // namespace

TimerLoop* TimerLoop::current() {
    if (tlsManualLoop) return tlsManualLoop;
    return RunLoop::current();
}

// ---- Timer ------------------------------------------------------------------------------

std::shared_ptr<Timer> Timer::scheduled(Duration delay, Block block) {
    TimerLoop* loop = TimerLoop::current();
    if (!loop) throw std::logic_error("Timer::scheduled: the calling thread runs no run loop");
    return scheduled(*loop, delay, std::move(block));
}

std::shared_ptr<Timer> Timer::scheduled(TimerLoop& loop, Duration delay, Block block) {
    std::shared_ptr<Timer> timer(new Timer);
    // Stored before addTimer, since a loop on another thread may call fire() before that call
    // returns. The closure's shared reference keeps the Timer alive while the loop holds it.
    timer->block_ = std::move(block);
    TimerLoop::Cancel cancel = loop.addTimer(delay, [timer] { timer->fire(); });
    std::lock_guard lock(timer->mutex_);
    // A loop on another thread may have fired it already; then there is nothing to cancel.
    if (timer->valid_) timer->cancel_ = std::move(cancel);
    return timer;
}

void Timer::fire() {
    Block block;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        valid_ = false;
        block = std::move(block_);
        cancel_ = nullptr;
    }
    // Runs unlocked, so the block can call invalidate() or isValid() on its own timer without
    // deadlocking on the mutex.
    if (block) block();
}

void Timer::invalidate() {
    Block block;
    TimerLoop::Cancel cancel;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        valid_ = false;
        block = std::move(block_);
        cancel = std::move(cancel_);
    }
    if (cancel) cancel();
}

bool Timer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

// ---- ManualClock ------------------------------------------------------------------------

struct ManualClock::State {
    using Key = std::pair<Duration, std::uint64_t>;  // deadline, then order of adding
    mutable std::mutex mutex;
    Duration now{};
    std::map<Key, Block> timers;
    std::uint64_t nextSeq = 0;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()), previous_(tlsManualLoop) { tlsManualLoop = this; }

ManualClock::~ManualClock() {
    if (tlsManualLoop == this) tlsManualLoop = previous_;
    // Destroying a block can run a captured object's destructor that cancels another timer, which
    // locks this same mutex.
    std::map<State::Key, Block> dropped;  // released outside the lock
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->timers);
}

TimerLoop::Cancel ManualClock::addTimer(Duration delay, Block block) {
    State::Key key;
    {
        std::lock_guard lock(state_->mutex);
        key = {state_->now + std::max(delay, Duration::zero()), state_->nextSeq++};
        state_->timers.emplace(key, std::move(block));
    }
    return [weak = std::weak_ptr<State>(state_), key] {
        auto state = weak.lock();
        if (!state) return;
        decltype(state->timers)::node_type removed;  // dies after the lock is released
        std::lock_guard lock(state->mutex);
        removed = state->timers.extract(key);
    };
}

Duration ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

// With timers at 10 and 30 ms, advance(20 ms) from zero runs the first at 10, leaves the second
// and ends at 20. The target is fixed up front, so a block's nested advance does not extend this
// one.
void ManualClock::advance(Duration by) {
    Duration target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->now + std::max(by, Duration::zero());
    }
    for (;;) {
        decltype(state_->timers)::node_type next;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->timers.empty() || state_->timers.begin()->first.first > target) {
                state_->now = std::max(state_->now, target);  // a block may have advanced further itself
                return;
            }
            // Taken out before it runs, so cancelling it from its own block finds no entry.
            next = state_->timers.extract(state_->timers.begin());
            state_->now = std::max(state_->now, next.key().first);
        }
        next.mapped()();
    }
}

// From 4 ms with timers at 10, 10 and 15, this advances by 6 and runs both at 10.
bool ManualClock::runNext() {
    auto delay = nextDelay();
    if (!delay) return false;
    advance(*delay);
    return true;
}

std::size_t ManualClock::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

std::optional<Duration> ManualClock::nextDelay() const {
    std::lock_guard lock(state_->mutex);
    if (state_->timers.empty()) return std::nullopt;
    return std::max(state_->timers.begin()->first.first - state_->now, Duration::zero());
}

}  // namespace platform::dispatch
