#include "Platform/Dispatch/Qt/MainQueueBridge.h"

#include <chrono>

#include "Platform/Dispatch/Dispatch.h"

namespace platform::dispatch {

MainQueueBridge::MainQueueBridge(QObject* parent) : QObject(parent), loop_(attachMainToCurrentThread()) {
    notifier_ = new QSocketNotifier(loop_->wakeDescriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { runPending(); });
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { runPending(); });
    // Work queued before the bridge existed.
    QTimer::singleShot(0, this, [this] { runPending(); });
}

MainQueueBridge::~MainQueueBridge() = default;

void MainQueueBridge::runPending() {
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    // Quiet while blocks run, so a nested event loop does not spin on the
    // descriptor; work queued meanwhile wakes it again once re-enabled.
    notifier_->setEnabled(false);
    std::optional<Duration> next;
    do {
        again_ = false;
        next = loop_->runPending();
    } while (again_);
    running_ = false;
    notifier_->setEnabled(true);
    if (next) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next).count();
        timer_.start(static_cast<int>(std::min<long long>(ms, 60'000)));
    } else {
        timer_.stop();
    }
}

}  // namespace platform::dispatch
