/*
 * Sends assertion and plain text traces to the host as the caller words them, and returns whether
 * each went out.
 */
#include "Simulator/Responders/TraceResponder.h"

namespace simulator {

// Trace mails from the host get no answer and change nothing.
void TraceResponder::handle(const HostMail& /*mail*/, DecodeStatus /*status*/) {}

bool TraceResponder::sendAssert(std::uint8_t level, std::uint16_t line, const std::string& file,
                                const std::string& function, const std::string& text, std::uint8_t version) {
    return base_.send(traceAssert(level, line, file, function, text, version));
}

bool TraceResponder::sendSimple(std::uint8_t level, const std::string& text, std::uint8_t version) {
    return base_.send(traceSimple(level, text, version));
}

}  // namespace simulator
