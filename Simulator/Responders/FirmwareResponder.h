// The firmware protocol of the emulated base (firmware engine primitives
// 0x4F00..0x4F0C, headset progress 0x9AA2/0x9AA3): transfers with their checks,
// the written image taken into use at the next restart, the status repeats after
// a restart until the host speaks again, and the headset part of a combined
// image. State: the running transfer, the pending image, the restart status and
// the FirmwareRecord. Fault switches: FirmwareFaults.
//
// Mails and restart steps run on the base's queue; setFaults and record on any
// thread.
#pragma once

#include "Simulator/BaseTypes.h"
#include "Simulator/Responders/Responder.h"

#include <cstdint>
#include <mutex>
#include <optional>

namespace simulator {

class FirmwareResponder final : public Responder {
public:
    FirmwareResponder(BaseContext& base, const BaseOptions& options) : base_(base), options_(options) {}

    void handle(const HostMail& mail, DecodeStatus status) override;
    // Any mail answers the status repeats after a restart.
    void hostSpoke(const HostMail& mail) override;

    void setFaults(FirmwareFaults faults);
    FirmwareRecord record() const;

    // Mails of the base's own (base's queue).
    bool sendReadyInd(bool ready);
    bool sendStatus(std::uint8_t deviceNumber, std::uint8_t rsStatus);

    // The steps of a restart, in this order (base's queue): it starts (status
    // repeats stop); before the base comes back (the transfer is forgotten and a
    // written image taken into use: true when one was); once it is back on the bus;
    // then the status repeats: `updateDone` reports the update complete,
    // `wantFileAgain` asks for the file again.
    void restartBegins();
    bool beforeComingBack();
    void recordRestart();
    void afterComingBack(bool updateDone, bool wantFileAgain);
    // The fault switches of restarts.
    bool staysAwayAfterRestart() const { return currentFaults().stayAwayAfterRestart; }

private:
    struct Transfer {
        bool active = false;
        std::uint16_t session = 0;
        std::uint32_t fileSize = 0;
        std::uint32_t crc = 0;
        std::uint32_t deviceId = 0;
        std::uint8_t flags = 0;
        std::uint16_t chunk = 0;
        Bytes image;
        std::uint32_t expected = 0;
        std::optional<std::uint32_t> nacked;
    };

    void onStart(const HostMail& m);
    void onData(const HostMail& m);
    void onEnd(const HostMail& m);
    void statusTick(int count, int generation);
    void headsetUpdateStep(int step);
    FirmwareFaults currentFaults() const;

    BaseContext& base_;
    const BaseOptions& options_;

    // Guarded by `mutex_`.
    mutable std::mutex mutex_;
    FirmwareFaults faults_;
    FirmwareRecord record_;

    // Base's queue only.
    Transfer transfer_;
    std::optional<Bytes> pendingImage_;
    bool pendingOta_ = false;
    bool awaitingHostAfterRestart_ = false;
    bool readyAfterRestart_ = false;
    bool completeAfterRestart_ = false;
    bool reportOnceWhenHostSpeaks_ = false;  // the one word of `reportOnceAfterRestart`
    int statusGeneration_ = 0;
};

}  // namespace simulator
