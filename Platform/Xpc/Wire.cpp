/*
 * Turns messages into length-prefixed byte frames and back. Encoding writes a head with an empty
 * length field, appends the archived values, then fills in the length once the size is known.
 * Decoding first checks kind, serial and selector and leaves the values archived; they are
 * unpacked in a separate step against the slots the caller expects. The functions share no state,
 * and decoding failures come back as nullopt with an optional error text.
 */
#include "Platform/Xpc/Wire.h"

#include <fmt/format.h>

namespace platform::xpc::wire {
namespace {

// Most significant byte first; the cast keeps the low 8 bits of each shift, so 258 becomes 0, 0,
// 1, 2.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Reads eight bytes without checking the length, so the caller must pass at least that many.
uint64_t getU64(std::span<const uint8_t> d) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    return v;
}

bool hasSelector(MessageKind kind) { return kind == MessageKind::invocation || kind == MessageKind::oneWay; }

std::string key(std::size_t i) { return std::to_string(i); }

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// The frame's header and the message's up to its values, with the frame's length
// still to be set.
void appendMessageHead(std::vector<uint8_t>& out, MessageKind kind, uint64_t serial, std::string_view selector) {
    // Holds the place of the length, which setFrameLength overwrites once the values are in.
    putU32(out, 0);
    out.push_back(static_cast<uint8_t>(kind));
    putU64(out, serial);
    if (hasSelector(kind)) {
        // The length has a single byte, so the selector must be 1 to 255 bytes long; the decoder
        // refuses 0.
        out.push_back(static_cast<uint8_t>(selector.size()));
        out.insert(out.end(), selector.begin(), selector.end());
    }
}

// Counts only what follows the header, so the frame must already hold the header, and this must
// run after the last append. An invocation with a 4-byte selector and 20 bytes of values gives 9 +
// 1 + 4 + 20 = 34, written as 0, 0, 0, 34.
void setFrameLength(std::vector<uint8_t>& frame) {
    const auto size = static_cast<uint32_t>(frame.size() - kFrameHeaderSize);
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
}

}  // namespace

std::vector<uint8_t> encodeFrame(const Message& m) {
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + kMinMessageSize + 1 + m.selector.size() + m.values.size());
    appendMessageHead(out, m.kind, m.serial, m.selector);
    out.insert(out.end(), m.values.begin(), m.values.end());
    setFrameLength(out);
    return out;
}

std::optional<uint32_t> peekFrameLength(std::span<const uint8_t> data) {
    if (data.size() < kFrameHeaderSize) return std::nullopt;
    // Each byte is widened to unsigned before its shift; as a plain int, a first byte of 128 or
    // more would reach the sign bit.
    return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | uint32_t{data[3]};
}

// Goes through the view so that both forms accept the same messages, then copies selector and
// values so the result can outlive `data`.
std::optional<Message> decodeMessage(std::span<const uint8_t> data, std::string* error) {
    auto view = decodeMessageView(data, error);
    if (!view) return std::nullopt;
    return Message{view->kind, view->serial, std::string(view->selector),
                   std::vector<uint8_t>(view->values.begin(), view->values.end())};
}

std::optional<MessageView> decodeMessageView(std::span<const uint8_t> data, std::string* error) {
    // Must come first: the reads of the kind and the serial below rely on these nine bytes.
    if (data.size() < kMinMessageSize) {
        setError(error, fmt::format("message of {} bytes is shorter than its header", data.size()));
        return std::nullopt;
    }
    MessageView m;
    const uint8_t kind = data[0];
    if (kind < 1 || kind > 4) {
        setError(error, fmt::format("unknown message kind {}", kind));
        return std::nullopt;
    }
    m.kind = static_cast<MessageKind>(kind);
    m.serial = getU64(data.subspan(1, 8));
    const bool needsSerial = m.kind == MessageKind::invocation || m.kind == MessageKind::reply;
    // Refuses both mismatches at once: a request or reply with serial 0, and a one-way message or
    // refusal with any other serial.
    if (needsSerial != (m.serial != 0)) {
        setError(error, fmt::format("message kind {} with serial {}", kind, m.serial));
        return std::nullopt;
    }
    std::size_t pos = kMinMessageSize;
    if (hasSelector(m.kind)) {
        // A message of exactly nine bytes passes the first size check but has no selector length
        // byte.
        if (pos >= data.size()) {
            setError(error, "message ends before its selector");
            return std::nullopt;
        }
        const std::size_t len = data[pos++];
        // `pos` is now past the length byte and at most the size, so the subtraction cannot wrap.
        // In a 14-byte message 4 bytes remain: length 5 is refused, length 4 leaves empty values.
        if (len == 0 || len > data.size() - pos) {
            setError(error, fmt::format("selector length {} does not fit the message", len));
            return std::nullopt;
        }
        for (std::size_t i = 0; i < len; ++i) {
            const uint8_t c = data[pos + i];
            if (c <= 0x20 || c >= 0x7F) {
                setError(error, "selector holds a character outside printable ASCII");
                return std::nullopt;
            }
        }
        m.selector = std::string_view(reinterpret_cast<const char*>(data.data() + pos), len);
        pos += len;
    }
    // A refusal has no selector, so `pos` is still 9 and the message must end there.
    if (m.kind == MessageKind::refusal && pos != data.size()) {
        setError(error, "refusal carries values");
        return std::nullopt;
    }
    m.values = data.subspan(pos);
    return m;
}

namespace {

void archiveInto(archive::KeyedArchiver& a, const Values& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto k = key(i);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // A nil writes nothing but still uses up its index: 5, nil, "a" gives entries "0"
                // and "2", and the reader finds "1" absent.
                if constexpr (std::is_same_v<T, Nil>) {
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    a.encodeInt64(k, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    a.encodeDouble(k, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    a.encodeBool(k, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    a.encodeString(k, v);
                } else if constexpr (std::is_same_v<T, Bytes>) {
                    a.encodeBytes(k, v);
                } else if constexpr (std::is_same_v<T, ObjectPtr>) {
                    // A null object pointer is left out just like a nil.
                    if (v) a.encodeObject(k, *v);
                } else if constexpr (std::is_same_v<T, std::vector<ObjectPtr>>) {
                    a.encodeObjects(k, v);
                } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
                    a.encodeInt64s(k, v);
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    a.encodeStrings(k, v);
                }
            },
            values[i]);
    }
}

}  // namespace

std::vector<uint8_t> archiveValues(const Values& values) {
    archive::KeyedArchiver a;
    archiveInto(a, values);
    return a.encodedData();
}

// Archives first because the archive's size hint feeds the reservation; the archive is then
// appended directly to the frame, with no separate vector of values.
std::vector<uint8_t> encodeFrame(MessageKind kind, uint64_t serial, std::string_view selector, const Values& values) {
    archive::KeyedArchiver a;
    archiveInto(a, values);
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + kMinMessageSize + 1 + selector.size() + a.encodedSizeHint());
    appendMessageHead(out, kind, serial, selector);
    a.appendEncodedData(out);
    setFrameLength(out);
    return out;
}

std::optional<Values> unarchiveValues(std::span<const uint8_t> data, const std::vector<Slot>& slots,
                                      std::string* error) {
    archive::KeyedUnarchiver u(data, {});
    std::vector<Argument> out;
    out.reserve(slots.size());
    // Adds one value per slot, in slot order, and stops at the first failure the unarchiver
    // reports.
    for (std::size_t i = 0; i < slots.size() && !u.failed(); ++i) {
        const auto& slot = slots[i];
        const auto k = key(i);
        if (!u.contains(k)) {
            if (!slot.nullable) u.fail(fmt::format("value {} ({}) is missing", i, kindName(slot.kind)));
            out.push_back(Nil{});
            continue;
        }
        // Adds nothing when decoding gave no value, which leaves `out` short for the checks after
        // the loop.
        auto take = [&](auto v) {
            if (v) out.push_back(std::move(*v));
        };
        switch (slot.kind) {
            case Kind::int64: take(u.decodeInt64(k)); break;
            case Kind::real: take(u.decodeDouble(k)); break;
            case Kind::boolean: take(u.decodeBool(k)); break;
            case Kind::string: take(u.decodeString(k)); break;
            case Kind::bytes: take(u.decodeBytes(k)); break;
            case Kind::int64s: take(u.decodeInt64s(k)); break;
            case Kind::strings: take(u.decodeStrings(k)); break;
            case Kind::object:
                if (auto o = u.decodeObjectOfClasses(k, slot.classes)) out.push_back(ObjectPtr(std::move(o)));
                break;
            case Kind::objects: take(u.decodeObjectsOfClasses(k, slot.classes)); break;
        }
    }
    if (u.failed()) {
        setError(error, u.error().empty() ? std::string("values do not decode") : u.error());
        return std::nullopt;
    }
    // Catches a value that came back empty without a reported failure; otherwise later values
    // would sit at the wrong slot's index.
    if (out.size() != slots.size()) {
        setError(error, "values do not decode");
        return std::nullopt;
    }
    return Values(std::move(out));
}

}  // namespace platform::xpc::wire
