/*
 * Raises the window's alert through Qt, or only records the calls, with a mutex around the shared
 * list.
 */
#include "Korvel_Pelmora/App/UserAttention.h"

#include <QApplication>

namespace pelmora {

WindowUrgency::WindowUrgency(std::function<QWidget*()> window) : window_(std::move(window)) {}

int WindowUrgency::requestUserAttention(int type) {
    // Duration 0 keeps the alert until the window becomes active; other types last 1000 ms. An
    // identifier is given out even without a window.
    if (QWidget* window = window_ ? window_() : nullptr)
        QApplication::alert(window, type == kCriticalRequest ? 0 : 1000);
    return ++next_;
}

void WindowUrgency::cancelUserAttentionRequest(int) {}

int RecordingUserAttention::requestUserAttention(int type) {
    // One lock covers the entry and its number, so identifiers follow the order of the recorded
    // requests, starting at 101.
    std::lock_guard lock(mutex_);
    events_.push_back({true, type});
    return ++next_;
}

void RecordingUserAttention::cancelUserAttentionRequest(int identifier) {
    std::lock_guard lock(mutex_);
    events_.push_back({false, identifier});
}

// Returns a copy, which later requests do not change.
std::vector<RecordingUserAttention::Event> RecordingUserAttention::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace pelmora
