// `OperationQueue`: a queue that runs one operation at a time, first in first
// out, where an operation is a body that ends when it calls its finish callback
// (from any thread, later or before returning), not when the body returns.
// Operations added with a turn (a number that names whose they are, such as the
// process a request came from; 0 for none) are first in first out within it, and
// the turns that have operations waiting take one each in turn: many waiting in
// one turn delay another by at most one operation per such turn. A turn whose
// operation runs comes next after the turns that came meanwhile: an operation
// added to a queue busy with one turn only waits for the one that runs.
//
// Time-out: an operation that has not finished `timeout` after it was added gets
// its failure handler called, once, with an `OperationError::timedOut` error. The
// operation is not ended by it: the queue stays occupied until the body's finish
// callback, so two bodies never run at once. (An operation that times out while it
// still waits runs its body when its turn comes.)
//
// Bodies run on threads of the global pool, one at a time (one started in a turn
// of a connection's loop runs on that loop's thread once the turn has ended, and
// the loop goes on on another thread once the body waits: see
// `globalAsyncAfterTurn`); failure handlers on a pool thread of their own. Any
// thread may add operations. A body that never blocks its thread (it hands its
// work on and finishes later) may be added with `Start::inlineWhenIdle`: when the
// queue is idle it runs at once on the adding thread, without the hop to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Archive/Error.h"

namespace sharedmodel {

enum class OperationError : std::int64_t {
    timedOut = 1,
};
constexpr std::string_view errorDomain(OperationError) { return "SharedModel.OperationError"; }

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    using Finish = std::function<void()>;
    using Body = std::function<void(Finish finish)>;
    using DidFail = std::function<void(const platform::archive::ErrorObject& error)>;

    static constexpr std::chrono::seconds kDefaultTimeout{180};

    static std::shared_ptr<OperationQueue> create(std::chrono::nanoseconds timeout = kDefaultTimeout);

    // `queued`: the body starts from the queue's turn (see the top of this file:
    // on the adding thread once its loop's turn has ended, or on a pool thread);
    // `inlineWhenIdle`: at once on the adding thread when the queue is idle.
    enum class Start { queued, inlineWhenIdle };

    // Adds one operation (see the top of this file). Returns at once, or, for a
    // body started inline, once the body returned.
    void addEscapingOperation(std::optional<std::string> label, Body body, DidFail didFail, Start start = Start::queued,
                              std::uint64_t turn = 0);

    std::chrono::nanoseconds timeout() const { return timeout_; }

private:
    struct Operation;
    explicit OperationQueue(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
    void startNextLocked();
    static void run(const std::shared_ptr<OperationQueue>& self, const std::shared_ptr<Operation>& operation);
    void finished();
    void armTimerLocked();
    void expire();

    std::chrono::nanoseconds timeout_;
    std::mutex mutex_;
    // The waiting operations of each turn, and the turns in the order they run.
    std::map<std::uint64_t, std::deque<std::shared_ptr<Operation>>> waiting_;
    std::deque<std::uint64_t> turns_;
    bool running_ = false;
    // The turn of the running operation: when more of it wait, it goes back into
    // `turns_` as that operation finishes.
    std::optional<std::uint64_t> runningTurn_;
    // Operations neither finished nor timed out, in the order they were added (so
    // in the order of their deadlines). One delayed block at a time waits for the
    // earliest deadline: a finished operation leaves nothing behind once the ones
    // added before it have finished or expired.
    std::deque<std::shared_ptr<Operation>> unexpired_;
    bool timerArmed_ = false;
};

}  // namespace sharedmodel
