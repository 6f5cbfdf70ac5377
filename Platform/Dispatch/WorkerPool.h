// The threads behind the serial queues and `globalAsync`.
//
// The pool grows while every thread is busy; a thread idle for `idleTimeout`
// leaves. Handing work over never waits for a worker: an idle worker is woken
// through a counting semaphore, never a condition variable. Signalling a
// condition variable that several threads wait on can block the signalling
// thread until a waiter that was woken earlier has run again (and, with the
// C library's condition variables of Debian 12, until such a waiter's own wait
// times out). On a loaded machine that held up whoever handed work over: the
// HID reader, which hands every input report to its device's queue, stopped
// reading, and the bases went silent for seconds at a time.
#pragma once

#include "Platform/Dispatch/Dispatch.h"

#include <cstddef>
#include <memory>

namespace platform::dispatch {

class WorkerPool {
public:
    explicit WorkerPool(Duration idleTimeout);
    // Workers still running end on their own once idle.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `block` on a worker; any thread, never waits for a worker.
    void submit(Block block);

    // Workers waiting for work now (also those woken and not yet running again).
    std::size_t idleWorkers() const;

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
