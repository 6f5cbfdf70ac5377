// Runs a retry action on a `RetryInfo` back-off policy, one pending retry at a
// time, and logs each step under the caller's prefix.
//
// Thread: create, retry, stop and destroy it on one thread that runs a timer loop
// (the agent's main thread; a ManualClock in tests). The action runs there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Korvel_Pelmora_Helper/RetryInfo.h"
#include "Platform/Dispatch/Timer.h"

namespace pelmorahelper {

class Retrier {
public:
    explicit Retrier(std::shared_ptr<RetryInfo> retryInfo);
    // Invalidates the pending timer.
    ~Retrier();
    Retrier(const Retrier&) = delete;
    Retrier& operator=(const Retrier&) = delete;

    // Schedules `didRetry` after the policy's next delay, in place of a retry still
    // pending (which then never runs). With a prefix, logs
    // "<prefix> Retry will fire after <duration>" and keeps the prefix for the
    // fire's line; without one the earlier prefix stays. Once the policy is used
    // up, does nothing at all.
    void retry(std::optional<std::string> logMessagePrefix, std::function<void()> didRetry);
    // Cancels the pending retry; the policy keeps its progress.
    void stop();

    const std::shared_ptr<RetryInfo>& retryInfo() const { return retryInfo_; }
    bool isPending() const { return timer_ && timer_->isValid(); }

private:
    void timerDidFire();

    std::shared_ptr<RetryInfo> retryInfo_;
    std::function<void()> didRetry_;
    std::shared_ptr<platform::dispatch::Timer> timer_;
    std::optional<std::string> logMessagePrefix_;
};

}  // namespace pelmorahelper
