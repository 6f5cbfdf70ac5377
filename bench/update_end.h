// The end of a firmware update as the firmware engine's observers hear it, for
// the benchmarks that drive the engine themselves: the first status of the base
// (device 0) other than "update pending" and "update in progress". With
// `afterRestart`, "up to date" counts only once the base has restarted ("no
// device"): a base back from an earlier restart repeats its status until the host
// speaks to it.
#pragma once

#include "Earlink/Channels/HsFirmwareUpdate.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace bench {

class UpdateEnd : public earlink::HsFirmwareUpdateObserver {
public:
    explicit UpdateEnd(bool afterRestart = false) : afterRestart_(afterRestart) {}

    void fwuNotifyCallback(bool) override {}
    void fwuStatusCallback(std::uint16_t deviceNr, earlink::FwuDeviceStatusType status) override {
        using S = earlink::FwuDeviceStatusType;
        if (deviceNr != 0 || status == S::DS_UPDATE_PENDING || status == S::DS_UPDATE_IN_PROGRESS) return;
        {
            std::lock_guard lock(mutex_);
            if (afterRestart_ && status == S::DS_NO_DEVICE) {
                restarted_ = true;
                return;
            }
            if (afterRestart_ && status == S::DS_UP_TO_DATE && !restarted_) return;
            if (!final_) final_ = status;
        }
        changed_.notify_all();
    }
    void fwuProgressCallback(std::uint16_t, earlink::FwuDeviceProgressType, std::uint8_t) override {}

    // Before each update.
    void clear() {
        std::lock_guard lock(mutex_);
        final_.reset();
        restarted_ = false;
    }
    std::optional<earlink::FwuDeviceStatusType> waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return final_.has_value(); });
        return final_;
    }

private:
    const bool afterRestart_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<earlink::FwuDeviceStatusType> final_;
    bool restarted_ = false;
};

}  // namespace bench
