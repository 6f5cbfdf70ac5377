// The update-status protocol of the emulated base (primitives 0x9B32..0x9B34,
// program id 2): the base's mute requests to the host, whose confirms end their
// exchange. Fault switches: its own CommandFaults. Mails are handled on the
// base's queue.
#pragma once

#include "Simulator/Responders/CommandFaults.h"
#include "Simulator/Responders/Responder.h"

#include <cstdint>

namespace simulator {

class UpdateStatusResponder final : public Responder {
public:
    explicit UpdateStatusResponder(BaseContext& base) : base_(base) {}

    void handle(const HostMail& mail, DecodeStatus status) override;
    CommandFaults& faults() { return faults_; }

    // A mute request (0x9B32) of the base's own (base's queue).
    bool sendMuteRequest(bool mute, std::uint64_t callId, std::uint8_t version);

private:
    BaseContext& base_;
    CommandFaults faults_;
};

}  // namespace simulator
