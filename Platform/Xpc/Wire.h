// The wire form of local IPC: frames, message kinds and archived values.
// docs/ipc.md describes the bytes with a golden example.
//
// A frame is a 4-byte big-endian length N followed by N bytes of message; N lies
// in [kMinMessageSize, the connection's cap]. A message is
//
//     kind      u8       1 invocation, 2 one-way message, 3 reply, 4 refusal
//     serial    u64 BE   invocation: the sender's number for the request (not 0;
//                        the receiver only echoes it); reply: the number it
//                        answers; one-way and refusal: 0
//     selector  u8 length (1..255) + ASCII bytes; invocation and one-way only
//     values    the rest: a keyed archive (Platform/Archive) whose top-level
//               entries "0", "1", ... hold the values in slot order; a nil value
//               has no entry. A refusal has no values (the rest is empty).
//
// Every function here is pure and bounded: decoding never reads past its input
// and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Xpc/Interface.h"

namespace platform::xpc::wire {

enum class MessageKind : uint8_t { invocation = 1, oneWay = 2, reply = 3, refusal = 4 };

inline constexpr std::size_t kFrameHeaderSize = 4;
// kind + serial.
inline constexpr std::size_t kMinMessageSize = 9;
// The default cap of one message's size; connections and listeners may set another.
inline constexpr std::size_t kDefaultMaxMessageSize = 1u << 20;

// A decoded message whose values are still archived.
struct Message {
    MessageKind kind = MessageKind::oneWay;
    uint64_t serial = 0;
    std::string selector;
    std::vector<uint8_t> values;  // the archive bytes
};

// A decoded message that points into the bytes it was decoded from (valid as long
// as they are).
struct MessageView {
    MessageKind kind = MessageKind::oneWay;
    uint64_t serial = 0;
    std::string_view selector;
    std::span<const uint8_t> values;  // the archive bytes
};

// One whole frame (header and message) for a message.
std::vector<uint8_t> encodeFrame(const Message& message);
// The same frame for a message whose values are archived straight into it.
std::vector<uint8_t> encodeFrame(MessageKind kind, uint64_t serial, std::string_view selector, const Values& values);

// Reads the frame header at the start of `data`: the message length, or nullopt
// when fewer than 4 bytes are there. The caller compares it with its cap.
std::optional<uint32_t> peekFrameLength(std::span<const uint8_t> data);

// Decodes one message (the bytes after the frame header). Nullopt, with the reason
// in `error`, for an unknown kind, a bad serial, a bad selector, or values on a
// refusal. The values are not unarchived here.
std::optional<Message> decodeMessage(std::span<const uint8_t> data, std::string* error = nullptr);
// The same, without copying the selector and the values out of `data`.
std::optional<MessageView> decodeMessageView(std::span<const uint8_t> data, std::string* error = nullptr);

// Archives `values` (already checked against their slots) as the values part.
std::vector<uint8_t> archiveValues(const Values& values);

// Unarchives the values part against `slots`: every slot's entry must be of the
// slot's kind, an absent entry is allowed only for a nullable slot, and objects
// must be of the slot's allowed classes. Nullopt, with the reason in `error`,
// otherwise.
std::optional<Values> unarchiveValues(std::span<const uint8_t> data, const std::vector<Slot>& slots,
                                      std::string* error = nullptr);

}  // namespace platform::xpc::wire
