// Requests for the user's attention (the window's urgency alert). Main queue.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <mutex>
#include <vector>

namespace pelmora {

class UserAttention {
public:
    // Request types: 0 critical (until the application becomes active), 10
    // informational.
    static constexpr int kCriticalRequest = 0;

    virtual ~UserAttention() = default;
    // Asks for the user's attention; answers the request's identifier.
    virtual int requestUserAttention(int type) = 0;
    // Withdraws the request `identifier`.
    virtual void cancelUserAttentionRequest(int identifier) = 0;
};

// The window manager's urgency hint on the application's window. A critical
// request lasts until the window is activated; an informational one flashes once.
// The desktop offers no withdrawal of a hint, so a cancel only forgets the request
// (the next request sets the hint anew).
class WindowUrgency final : public UserAttention {
public:
    explicit WindowUrgency(std::function<QWidget*()> window);
    int requestUserAttention(int type) override;
    void cancelUserAttentionRequest(int identifier) override;

private:
    std::function<QWidget*()> window_;
    int next_ = 0;
};

// Records the requests and cancellations (tests).
class RecordingUserAttention final : public UserAttention {
public:
    struct Event {
        bool request;  // false: a cancel
        int value;     // the type of a request, the identifier of a cancel
        bool operator==(const Event&) const = default;
    };
    int requestUserAttention(int type) override;
    void cancelUserAttentionRequest(int identifier) override;
    std::vector<Event> events() const;

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    int next_ = 100;
};

}  // namespace pelmora
