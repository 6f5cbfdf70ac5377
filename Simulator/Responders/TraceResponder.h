// The trace protocol of the emulated base (primitives 0x9C00..0x9C02): the base
// sends trace records; the host only ever answers with rejects, which are taken
// and not answered. It has no state or fault switches of its own yet. Base's queue.
#pragma once

#include "Simulator/Responders/Responder.h"

#include <cstdint>
#include <string>

namespace simulator {

class TraceResponder final : public Responder {
public:
    explicit TraceResponder(BaseContext& base) : base_(base) {}

    void handle(const HostMail& mail, DecodeStatus status) override;

    // Trace records of the base's own (base's queue).
    bool sendAssert(std::uint8_t level, std::uint16_t line, const std::string& file, const std::string& function,
                    const std::string& text, std::uint8_t version);
    bool sendSimple(std::uint8_t level, const std::string& text, std::uint8_t version);

private:
    BaseContext& base_;
};

}  // namespace simulator
