#include "Platform/Dispatch/Qt/tests/support/RunEvents.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace qttest {

namespace {

// How often a wait without events asks again: short beside what tests wait for.
constexpr int kPollMilliseconds = 5;

}  // namespace

bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer poll;
    poll.start(kPollMilliseconds);
    while (!done()) {
        if (elapsed.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace qttest
