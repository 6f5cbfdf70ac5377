// The call-control protocol of the emulated base (primitives 0x9B00..0x9B04):
// the host's commands to the headset (ring, hook, mute, hold, music, ping) are
// kept in BaseState::call and answered; the host's confirms of the base's headset
// requests end their exchange. Fault switches: its own CommandFaults. Mails are
// handled on the base's queue.
#pragma once

#include "Simulator/Responders/CommandFaults.h"
#include "Simulator/Responders/Responder.h"

#include <cstdint>

namespace simulator {

class CallControlResponder final : public Responder {
public:
    explicit CallControlResponder(BaseContext& base) : base_(base) {}

    void handle(const HostMail& mail, DecodeStatus status) override;
    CommandFaults& faults() { return faults_; }

    // A headset request (0x9B02) of the base's own (base's queue).
    bool sendHeadsetRequest(std::uint8_t command, std::uint64_t callId, std::uint8_t version);

private:
    BaseContext& base_;
    CommandFaults faults_;
};

}  // namespace simulator
