/*
 * Turns host mails into HostMail records and builds the mails an emulated base sends. Inbound,
 * decodeHostMail reads the head, cuts the mail to its length field L, asks protocolOf for the
 * protocol and hands the rest to that protocol's decoder; a failed status then maps to a reject
 * code. Outbound, codecMail puts command and version before a body and withHead adds primitive and
 * L; firmware engine mails go straight to withHead, and the short status mails are written byte by
 * byte. Multi-byte numbers are little-endian both ways, and the functions share no state but a
 * constant CRC table.
 */
#include "Simulator/DeviceCodec.h"

#include <algorithm>
#include <limits>

namespace simulator {

namespace {

// The caller has checked that eight bytes follow `at`; nothing is checked here.
std::uint64_t le64(ByteView b, std::size_t at) {
    std::uint64_t v = 0;
    // Each byte is widened before the shift: it would otherwise promote to int, where a shift by
    // 32 or more is undefined.
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    return v;
}

// Low byte first, so primitive 0x9901 goes out as 01 99.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void put64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// Primitive and L in front of `fields`. Callers keep `fields` below 64 KiB.
Bytes withHead(std::uint16_t primitive, const Bytes& fields) {
    Bytes out;
    out.reserve(4 + fields.size());
    put16(out, primitive);
    // L counts the fields only, not the four head bytes. The cast would wrap for longer fields:
    // 65536 bytes would be announced as 0.
    put16(out, static_cast<std::uint16_t>(fields.size()));
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

bool knownVersion(std::uint8_t v) { return v == 1 || v == 2; }

// Expects command and version to be set already. The command is judged before the version, so a
// mail with both unknown reports unknownCommand. Fields are stored only after their size check has
// passed.
DecodeStatus decodeConfiguration(ByteView body, HostMail& out) {
    const std::uint8_t command = *out.command;
    if (command == 35 || command > 36) return DecodeStatus::unknownCommand;
    if (!knownVersion(*out.version)) return DecodeStatus::unknownVersion;
    // A reject may name any known command, so it has to be caught before the switch, which would
    // read its error byte as that command's body.
    if (out.primitive == primitive::cfgRej) {
        if (body.empty()) return DecodeStatus::wrongSize;
        out.error = body[0];
        return DecodeStatus::ok;
    }
    switch (command) {
        case 1:
        case 3:
        case 5: {
            // An entry is an id byte and a value, 32 bits wide in version 2 and 16 bits in version
            // 1. In version 1 the body 05 2C 01 gives setting 5 the value 300.
            const std::size_t entry = *out.version == 2 ? 5 : 3;
            // Whole entries only: this keeps the reads in the loop inside the body, and a bad mail
            // leaves no partial list. An empty body passes and yields no settings; repeated ids
            // are all kept, in mail order.
            if (body.size() % entry != 0) return DecodeStatus::wrongSize;
            for (std::size_t at = 0; at < body.size(); at += entry) {
                const std::uint32_t value = entry == 5 ? le32(body, at + 1) : le16(body, at + 1);
                out.settings.emplace_back(body[at], value);
            }
            return DecodeStatus::ok;
        }
        case 7:
        case 28: {
            if (body.size() < 2) return DecodeStatus::wrongSize;
            const std::size_t length = le16(body, 0);
            // The inner length may be shorter than the body, and bytes after it are ignored. The
            // subtraction cannot wrap because at least two bytes are present.
            if (length > body.size() - 2) return DecodeStatus::wrongSize;
            out.ehsData.assign(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            return DecodeStatus::ok;
        }
        case 21: {
            if (body.size() < 7) return DecodeStatus::wrongSize;
            // A two-byte year, then one byte each for month, day, hour, minute and second. Values
            // are taken as sent, without a range check.
            out.timeDate = TimeDate{le16(body, 0), body[2], body[3], body[4], body[5], body[6]};
            return DecodeStatus::ok;
        }
        case 22: {
            // Four 16-bit version parts and the kind byte make nine bytes.
            if (body.size() < 9) return DecodeStatus::wrongSize;
            ToolInfo info;
            for (std::size_t i = 0; i < 4; ++i) info.version[i] = le16(body, 2 * i);
            info.kind = body[8];
            out.toolInfo = info;
            return DecodeStatus::ok;
        }
        default: return DecodeStatus::ok;  // empty bodies; content ignored
    }
}

// Serves call control and update status, which differ only in the number of commands and in the
// reject primitive. Commands count from 0, so a count of 13 accepts 0 to 12.
DecodeStatus decodeCall(ByteView body, HostMail& out, std::uint8_t commandCount, std::uint16_t rejectPrimitive) {
    if (*out.command >= commandCount) return DecodeStatus::unknownCommand;
    if (!knownVersion(*out.version)) return DecodeStatus::unknownVersion;
    // Rejects hold the call identifier in either version, so they are handled before the version
    // decides about it: eight bytes of identifier, then the error.
    if (out.primitive == rejectPrimitive) {
        if (body.size() < 9) return DecodeStatus::wrongSize;
        out.callId = le64(body, 0);
        out.error = body[8];
        return DecodeStatus::ok;
    }
    // Version 1 has no call identifier; callId then stays 0 from the reset in decodeHostMail.
    if (*out.version == 2) {
        if (body.size() < 8) return DecodeStatus::wrongSize;
        out.callId = le64(body, 0);
    }
    return DecodeStatus::ok;
}

// The only trace primitive protocolOf accepts is the reject, so the first body byte can be read as
// its error without looking at the primitive.
DecodeStatus decodeTrace(ByteView body, HostMail& out) {
    if (*out.command >= 2) return DecodeStatus::unknownCommand;
    if (!knownVersion(*out.version)) return DecodeStatus::unknownVersion;
    if (body.empty()) return DecodeStatus::wrongSize;
    out.error = body[0];
    return DecodeStatus::ok;
}

DecodeStatus decodeFirmware(ByteView f, HostMail& out) {
    // `f` holds the L bytes after the head.
    switch (out.primitive) {
        case primitive::fwuStartReq:
            // The fixed fields add up to 23 bytes: session 2, file size 4, device id 4, build time
            // 5, flags 1, chunk size 2, window 1, CRC 4. Further bytes are ignored.
            if (f.size() < 23) return DecodeStatus::wrongSize;
            out.session = le16(f, 0);
            out.fileSize = le32(f, 2);
            out.deviceId = le32(f, 6);
            std::copy_n(f.begin() + 10, 5, out.buildTime.begin());
            out.flags = f[15];
            out.chunkSize = le16(f, 16);
            out.window = f[18];
            out.crc32 = le32(f, 19);
            return DecodeStatus::ok;
        case primitive::fwuDataInd:
            // Six bytes of session and offset and at least one of data; an empty chunk counts as
            // wrongSize. All that follows the offset is data, which is why `f` must already be cut
            // to L.
            if (f.size() < 7) return DecodeStatus::wrongSize;
            out.session = le16(f, 0);
            out.offset = le32(f, 2);
            out.data.assign(f.begin() + 6, f.end());
            return DecodeStatus::ok;
        case primitive::fwuEndReq:
            if (f.size() < 10) return DecodeStatus::wrongSize;
            out.session = le16(f, 0);
            out.fileSize = le32(f, 2);
            out.crc32 = le32(f, 6);
            return DecodeStatus::ok;
        case primitive::fwuAbortInd:
            if (f.size() < 3) return DecodeStatus::wrongSize;
            out.session = le16(f, 0);
            out.reason = f[2];
            return DecodeStatus::ok;
        default: return DecodeStatus::unknownPrimitive;
    }
}

}  // namespace

const char* toString(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::ok: return "ok";
        case DecodeStatus::noData: return "no data";
        case DecodeStatus::wrongSize: return "wrong size";
        case DecodeStatus::unknownPrimitive: return "unknown primitive";
        case DecodeStatus::unknownCommand: return "unknown command";
        case DecodeStatus::unknownVersion: return "unknown version";
    }
    return "?";
}

// Lists only what a host may send. Primitives that the base itself sends, such as cfgRes or
// traceInd, give nullopt, and decodeHostMail reports them as unknownPrimitive.
std::optional<Protocol> protocolOf(std::uint16_t p) {
    switch (p) {
        case primitive::cfgInd:
        case primitive::cfgRej: return Protocol::configuration;
        case primitive::ccSpCommandInd:
        case primitive::ccHsCommandCfm:
        case primitive::ccCommandRej: return Protocol::callControl;
        case primitive::usHsCommandCfm:
        case primitive::usCommandRej: return Protocol::updateStatus;
        case primitive::traceRej: return Protocol::trace;
        case primitive::fwuStartReq:
        case primitive::fwuDataInd:
        case primitive::fwuEndReq:
        case primitive::fwuAbortInd: return Protocol::firmware;
        default: return std::nullopt;
    }
}

DecodeStatus decodeHostMail(ByteView mail, HostMail& out) {
    // Clears what an earlier mail left in a reused record, since the decoders set only the fields
    // of their own mail.
    out = HostMail{};
    if (mail.empty()) return DecodeStatus::noData;
    if (mail.size() < 4) {
        // Even without a full head the primitive is kept if its two bytes arrived, but the
        // protocol keeps its default.
        if (mail.size() >= 2) out.primitive = le16(mail, 0);
        return DecodeStatus::wrongSize;
    }
    out.primitive = le16(mail, 0);
    const std::size_t length = le16(mail, 2);
    // Compared this way round, the subtraction cannot wrap, as four bytes are known to be there.
    if (length > mail.size() - 4) return DecodeStatus::wrongSize;
    // Drops padding after the mail. With 64 bytes received and L = 4, the decoders see four bytes
    // and the other 56 are ignored; otherwise padding would count as settings entries or firmware
    // data.
    const ByteView rest = mail.subspan(4, length);

    const auto protocol = protocolOf(out.primitive);
    if (!protocol) return DecodeStatus::unknownPrimitive;
    out.protocol = *protocol;
    // Firmware mails have no command and version bytes, so they must leave before those are read.
    if (out.protocol == Protocol::firmware) return decodeFirmware(rest, out);

    if (rest.size() < 2) {
        // Keeps a lone command byte, so that the caller can still name the command when it answers
        // the wrong size.
        if (!rest.empty()) out.command = rest[0];
        return DecodeStatus::wrongSize;
    }
    out.command = rest[0];
    out.version = rest[1];
    const ByteView body = rest.subspan(2);
    switch (out.protocol) {
        case Protocol::configuration: return decodeConfiguration(body, out);
        case Protocol::callControl: return decodeCall(body, out, 13, primitive::ccCommandRej);
        case Protocol::updateStatus: return decodeCall(body, out, 2, primitive::usCommandRej);
        case Protocol::trace: return decodeTrace(body, out);
        case Protocol::firmware: break;
    }
    return DecodeStatus::unknownPrimitive;
}

// The default covers ok, noData and unknownPrimitive, which have no reject. wrongSize gives a
// status whether or not the command could be read; HostMail::command tells which.
std::optional<std::uint8_t> configurationRejectStatus(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::wrongSize: return cfgstatus::wrongSize;
        case DecodeStatus::unknownCommand: return cfgstatus::unknownCommand;
        case DecodeStatus::unknownVersion: return cfgstatus::commandVersionUnknown;
        default: return std::nullopt;
    }
}

// A wrong size maps to error 0, so test whether the optional holds a value, not whether that value
// is nonzero.
std::optional<std::uint8_t> rejectError(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::wrongSize: return rejecterror::unexpected;
        case DecodeStatus::unknownCommand: return rejecterror::unknownCommand;
        case DecodeStatus::unknownVersion: return rejecterror::commandVersionUnknown;
        default: return std::nullopt;
    }
}

Bytes codecMail(std::uint16_t primitive, std::uint8_t command, std::uint8_t version, ByteView body) {
    Bytes fields;
    fields.reserve(2 + body.size());
    fields.push_back(command);
    fields.push_back(version);
    // L is 16 bits wide and also counts command and version, which leaves 65533 bytes for the
    // body. A longer body is cut there, keeping withHead's size limit.
    const std::size_t room = std::numeric_limits<std::uint16_t>::max() - 2;
    fields.insert(fields.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), room)));
    return withHead(primitive, fields);
}

Bytes settingsBody(const std::vector<SettingEntry>& settings, std::uint8_t version) {
    Bytes out;
    for (const auto& [id, value] : settings) {
        out.push_back(id);
        // Version 1 keeps just the low 16 bits of a value: 70000 is sent as 4464. Any other
        // version writes all 32.
        if (version == 1) put16(out, static_cast<std::uint16_t>(value));
        else put32(out, value);
    }
    return out;
}

Bytes deviceInfoBody(const std::vector<std::pair<std::uint8_t, Bytes>>& items) {
    Bytes out;
    for (const auto& [item, value] : items) {
        // The size goes into a single byte, so the value is cut to match it; otherwise the next
        // item would be looked for at the wrong place.
        const std::size_t size = std::min<std::size_t>(value.size(), 255);
        out.push_back(item);
        out.push_back(static_cast<std::uint8_t>(size));
        out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return out;
}

Bytes numberItem(std::uint32_t value, std::size_t size) {
    // Out-of-range sizes are moved to 1 or 4 instead of failing, which also keeps the shift below
    // 32 bits. The value 300 in two bytes becomes 2C 01; bytes that do not fit are dropped.
    size = std::clamp<std::size_t>(size, 1, 4);
    Bytes out;
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
    return out;
}

// Each entry takes ten bytes: device id 4, IPUI 5, connected flag 1. There is no count in front.
Bytes registrationsBody(const std::vector<Registration>& registrations) {
    Bytes out;
    const std::size_t count = std::min<std::size_t>(registrations.size(), 255);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& r = registrations[i];
        put32(out, r.deviceId);
        out.insert(out.end(), r.ipui.begin(), r.ipui.end());
        out.push_back(r.connected ? 1 : 0);
    }
    return out;
}

Bytes cfgResult(std::uint8_t command, std::uint8_t version, ByteView body) {
    return codecMail(primitive::cfgRes, command, version, body);
}

Bytes cfgReject(std::uint8_t command, std::uint8_t status) {
    const std::uint8_t body[] = {status};
    return codecMail(primitive::cfgRej, command, 1, body);
}

Bytes callMail(std::uint16_t primitive, std::uint8_t command, std::uint8_t version, std::uint64_t callId) {
    Bytes body;
    // Version 1 drops the identifier, mirroring what decodeCall expects from the host.
    if (version != 1) put64(body, callId);
    return codecMail(primitive, command, version, body);
}

Bytes callReject(std::uint16_t primitive, std::uint8_t command, std::uint64_t callId, std::uint8_t error) {
    Bytes body;
    put64(body, callId);
    body.push_back(error);
    return codecMail(primitive, command, 1, body);
}

namespace {
void putText8(Bytes& out, const std::string& text) {
    // The length byte holds at most 255, so the text is cut to that many bytes.
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}
void putText16(Bytes& out, const std::string& text, std::size_t room) {
    const std::size_t n = std::min(text.size(), room);
    put16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}
// Bytes left for a 16-bit-length text once `used` body bytes are written.
std::size_t textRoom(std::size_t used) { return 65535 - 2 - used - 2; }
}  // namespace

Bytes traceAssert(std::uint8_t level, std::uint16_t line, const std::string& file, const std::string& function,
                  const std::string& text, std::uint8_t version) {
    Bytes body;
    body.push_back(level);
    put16(body, line);
    putText8(body, file);
    // Only versions after 1 carry the function name. It has to be written before textRoom is
    // asked, because it takes room from the text.
    if (version != 1) putText8(body, function);
    putText16(body, text, textRoom(body.size()));
    return codecMail(primitive::traceInd, 0, version, body);
}

Bytes traceSimple(std::uint8_t level, const std::string& text, std::uint8_t version) {
    Bytes body;
    body.push_back(level);
    // The level byte is already in the body here and so counts as used.
    putText16(body, text, textRoom(body.size()));
    return codecMail(primitive::traceInd, 1, version, body);
}

Bytes traceResult(std::uint8_t command, std::uint8_t version) {
    return codecMail(primitive::traceRes, command, version, {});
}

Bytes traceReject(std::uint8_t command, std::uint8_t error) {
    const std::uint8_t body[] = {error};
    return codecMail(primitive::traceRej, command, 1, body);
}

Bytes fwuStartCfm(std::uint16_t session, std::uint8_t result, std::uint16_t chunkSize, std::uint8_t window) {
    Bytes f;
    put16(f, session);
    f.push_back(result);
    put16(f, chunkSize);
    f.push_back(window);
    return withHead(primitive::fwuStartCfm, f);
}

Bytes fwuDataAck(std::uint16_t session, std::uint32_t nextOffset, std::uint8_t result) {
    Bytes f;
    put16(f, session);
    put32(f, nextOffset);
    f.push_back(result);
    return withHead(primitive::fwuDataAck, f);
}

Bytes fwuEndCfm(std::uint16_t session, std::uint8_t result, bool restart) {
    Bytes f;
    put16(f, session);
    f.push_back(result);
    f.push_back(restart ? 1 : 0);
    return withHead(primitive::fwuEndCfm, f);
}

Bytes fwuReadyInd(bool ready) {
    // The braces make a vector of one element with this value; parentheses would take the number
    // as a size.
    return withHead(primitive::fwuReadyInd, Bytes{static_cast<std::uint8_t>(ready ? 1 : 0)});
}

// The four status mails have no length field.
Bytes fwuCompleteInd() { return {0x0B, 0x4F}; }

Bytes fwuStatusInd(std::uint8_t deviceNumber, std::uint8_t rsStatus) {
    return {0x0C, 0x4F, deviceNumber, 0x00, rsStatus};
}

Bytes fwuPpStatus(std::uint8_t deviceNumber, std::uint8_t status) { return {0xA2, 0x9A, deviceNumber, status}; }

Bytes fwuPpProgress(std::uint8_t deviceNumber, std::uint8_t phase, std::uint8_t percent) {
    return {0xA3, 0x9A, deviceNumber, phase, percent};
}

// Takes the data a byte at a time through a table built on the first call. Feeding pieces in order
// gives the same result as one call over the whole, if each call gets the previous result as
// `crc`.
std::uint32_t crc32(ByteView data, std::uint32_t crc) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Undoes the final inversion of the previous call, or turns the starting 0 into all ones. With
    // no data the two inversions cancel and `crc` comes back unchanged.
    crc = ~crc;
    for (const std::uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace simulator
