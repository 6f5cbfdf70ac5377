/*
 * Carries out the host's call commands on the shared call state and confirms them. Each mail first
 * passes the fault switches, which may reject or swallow it; what remains and is a command updates
 * the state and is then answered. The base's own headset requests go out separately, and the
 * host's confirms of them change nothing here.
 */
#include "Simulator/Responders/CallControlResponder.h"

#include "Simulator/StateStore.h"

namespace simulator {

void CallControlResponder::handle(const HostMail& m, DecodeStatus status) {
    // Has to precede admit(), which could otherwise answer a badly decoded reject with another
    // reject.
    if (m.primitive == primitive::ccCommandRej) return;  // the host's reject: never answered
    const auto command = faults_.admit(
        m, status, rejectError, rejecterror::commandVersionUnknown,
        [&](std::uint8_t c, std::uint8_t e) { base_.send(callReject(primitive::ccCommandRej, c, m.callId, e)); });
    if (!command) return;
    if (m.primitive != primitive::ccSpCommandInd) return;  // a confirm ends the exchange
    const std::uint8_t c = *command;
    base_.state().with([&](BaseState& s) {
        CallState& call = s.call;
        // Stored for each admitted command, including those the switch does not know; these are
        // answered as well.
        call.callId = m.callId;
        switch (c) {
            case 1: call.ringing = true; break;
            case 2: call.ringing = false; break;
            case 3:
                call.offHook = false;
                call.ringing = false;
                break;
            case 4:
                call.offHook = true;
                call.ringing = false;
                break;
            case 5: call.muted = true; break;
            case 6: call.muted = false; break;
            case 7: call.held = true; break;
            case 8: call.held = false; break;
            case 9:
            case 10:
            // Keeps the command number itself, 9, 10 or 11.
            case 11: call.music = c; break;
            case 12: ++call.pings; break;
            default: break;
        }
    });
    // Sent after the state is updated, so a host that has the answer finds the change made.
    base_.send(callMail(primitive::ccSpCommandRes, c, faults_.replyVersion(*m.version), m.callId));
}

bool CallControlResponder::sendHeadsetRequest(std::uint8_t command, std::uint64_t callId, std::uint8_t version) {
    // Uses the caller's version as given; the reply version switch covers answers only.
    return base_.send(callMail(primitive::ccHsCommandReq, command, version, callId));
}

}  // namespace simulator
