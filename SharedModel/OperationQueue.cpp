#include "SharedModel/OperationQueue.h"

#include <atomic>

#include "Platform/Dispatch/Dispatch.h"

namespace sharedmodel {

struct OperationQueue::Operation {
    std::optional<std::string> label;
    Body body;
    DidFail didFail;
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
};

std::shared_ptr<OperationQueue> OperationQueue::create(std::chrono::nanoseconds timeout) {
    return std::shared_ptr<OperationQueue>(new OperationQueue(timeout));
}

void OperationQueue::addEscapingOperation(std::optional<std::string> label, Body body, DidFail didFail) {
    auto operation = std::make_shared<Operation>();
    operation->label = std::move(label);
    operation->body = std::move(body);
    operation->didFail = std::move(didFail);
    // The timer holds the operation only weakly: a finished operation is freed at once.
    std::weak_ptr<Operation> weak = operation;
    platform::dispatch::globalAsyncAfter(timeout_, [weak] {
        auto op = weak.lock();
        if (!op || op->finished.load()) return;
        if (op->failed.exchange(true)) return;
        if (op->didFail) op->didFail(platform::archive::toErrorObject(OperationError::timedOut));
    });
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(operation));
    startNextLocked();
}

void OperationQueue::startNextLocked() {
    if (running_ || waiting_.empty()) return;
    running_ = true;
    auto operation = std::move(waiting_.front());
    waiting_.pop_front();
    auto self = shared_from_this();
    platform::dispatch::globalAsync([self, operation] {
        auto finishedOnce = std::make_shared<std::atomic<bool>>(false);
        operation->body([self, operation, finishedOnce] {
            if (finishedOnce->exchange(true)) return;
            operation->finished = true;
            self->finished();
        });
    });
}

void OperationQueue::finished() {
    std::lock_guard lock(mutex_);
    running_ = false;
    startNextLocked();
}

}  // namespace sharedmodel
