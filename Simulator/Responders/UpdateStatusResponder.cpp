#include "Simulator/Responders/UpdateStatusResponder.h"

namespace simulator {

void UpdateStatusResponder::handle(const HostMail& m, DecodeStatus status) {
    if (m.primitive == primitive::usCommandRej) return;  // the host's reject: never answered
    // The host only confirms: once admitted, the exchange is over.
    faults_.admit(m, status, rejectError, rejecterror::commandVersionUnknown, [&](std::uint8_t c, std::uint8_t e) {
        base_.send(callReject(primitive::usCommandRej, c, m.callId, e));
    });
}

bool UpdateStatusResponder::sendMuteRequest(bool mute, std::uint64_t callId, std::uint8_t version) {
    return base_.send(callMail(primitive::usHsCommandReq, mute ? 0 : 1, version, callId));
}

}  // namespace simulator
