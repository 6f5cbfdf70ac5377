// Promises and futures on event loops.
//
// An `EventLoopGroup` owns a fixed number of `EventLoop`s, each a thread of its
// own. A `Promise` belongs to one loop: it may be fulfilled from any thread, and
// the fulfilment is handed to the loop's thread, which stores the result and
// releases every waiter. A `Future` is the reading side: `wait()` blocks the
// calling thread until the promise is fulfilled, then returns the value or
// rethrows the error.
//
// Waiting on the thread that runs the main queue, or on the promise's own loop
// thread, would deadlock (answers arrive on the main queue, fulfilments on the
// loop); such a wait is a programming error and ends the process at once with a
// message on standard error.
#pragma once

#include "Platform/Dispatch/Dispatch.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform::futures {

// One thread that runs posted blocks in order.
class EventLoop {
public:
    explicit EventLoop(std::string name);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs `block` on the loop's thread, after the blocks posted before it.
    void execute(dispatch::Block block);
    // True on the loop's thread.
    bool inEventLoop() const;

private:
    dispatch::RunLoopThread thread_;
};

// A fixed set of event loops, handed out in turn. A group must outlive the
// promises made on its loops (a fulfilment after its end is lost).
class EventLoopGroup {
public:
    explicit EventLoopGroup(std::size_t numberOfThreads = 1, const std::string& name = "EventLoopGroup");
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    // The next loop, round robin. Safe from any thread.
    std::shared_ptr<EventLoop> next();
    std::size_t size() const { return loops_.size(); }

private:
    std::vector<std::shared_ptr<EventLoop>> loops_;
    std::mutex mutex_;
    std::size_t next_ = 0;
};

namespace detail {

// Ends the process with `message` on standard error.
[[noreturn]] void programmingError(const char* message);

template <class T>
struct State {
    std::shared_ptr<EventLoop> loop;
    std::mutex mutex;
    std::condition_variable fulfilled;
    // Set on the loop thread only; the first fulfilment wins.
    std::optional<std::variant<T, std::exception_ptr>> result;
};

}  // namespace detail

template <class T>
class Future {
public:
    // Blocks until the promise is fulfilled; returns its value or rethrows its
    // error. Not on the main thread, not on the promise's loop thread (see above).
    T wait() const {
        if (dispatch::isMainThread()) detail::programmingError("Future::wait() called on the main thread");
        if (state_->loop->inEventLoop())
            detail::programmingError("Future::wait() called on the event loop that fulfils the future");
        std::unique_lock lock(state_->mutex);
        state_->fulfilled.wait(lock, [&] { return state_->result.has_value(); });
        if (auto* error = std::get_if<std::exception_ptr>(&*state_->result)) std::rethrow_exception(*error);
        return std::get<T>(*state_->result);
    }

    // True once the loop has stored the result.
    bool isFulfilled() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    const std::shared_ptr<EventLoop>& eventLoop() const { return state_->loop; }

private:
    template <class>
    friend class Promise;
    explicit Future(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Promise {
public:
    explicit Promise(std::shared_ptr<EventLoop> loop) : state_(std::make_shared<detail::State<T>>()) {
        state_->loop = std::move(loop);
    }

    // Fulfil from any thread. Only the first fulfilment counts; later ones are
    // dropped.
    void succeed(T value) const {
        complete(std::variant<T, std::exception_ptr>(std::in_place_index<0>, std::move(value)));
    }
    void fail(std::exception_ptr error) const {
        complete(std::variant<T, std::exception_ptr>(std::in_place_index<1>, std::move(error)));
    }
    template <class E>
    void fail(E error) const {
        fail(std::make_exception_ptr(std::move(error)));
    }

    Future<T> future() const { return Future<T>(state_); }

private:
    void complete(std::variant<T, std::exception_ptr> result) const {
        state_->loop->execute([state = state_, result = std::move(result)]() mutable {
            {
                std::lock_guard lock(state->mutex);
                if (state->result) return;
                state->result.emplace(std::move(result));
            }
            state->fulfilled.notify_all();
        });
    }

    std::shared_ptr<detail::State<T>> state_;
};

}  // namespace platform::futures
