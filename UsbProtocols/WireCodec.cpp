/*
 * Turns received bytes into mails and values into mails to send, guided by the tables of a
 * CallProtocol. Receiving runs from CallCodec::handle through decodeCallMail to readMailHead and
 * ByteReader. Sending runs from build or buildReject through a body made with ByteWriter to
 * finishMail, which puts the head in front, and on to storeMail, which hands the result over only
 * at the expected size. The state kept between calls is each codec's VersionTable, written by
 * handle and read by mailSize and build, and one process-wide time source; each has its own mutex.
 */
#include "UsbProtocols/WireCodec.h"

#include <cstring>

namespace usbprotocols {

// The bound is tested before anything changes, so a failed read leaves `v` and the position as
// they were. The other reads keep this rule.
bool ByteReader::u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
}

bool ByteReader::u16(uint16_t& v) {
    if (remaining() < 2) return false;
    // Low byte first: the bytes 32 9B give 0x9B32.
    v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
}

bool ByteReader::u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = 0;
    // Starts at the last byte, which is the most significant: 78 56 34 12 gives 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return true;
}

bool ByteReader::u64(uint64_t& v) {
    if (remaining() < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return true;
}

bool ByteReader::bytes(std::size_t n, const uint8_t*& out) {
    if (remaining() < n) return false;
    // No copy is made, so `out` is valid only as long as the memory the reader was given.
    out = data_ + pos_;
    pos_ += n;
    return true;
}

bool ByteReader::skip(std::size_t n) {
    // Comparing with what remains, not adding n to the position, keeps a huge n from wrapping
    // around and passing.
    if (remaining() < n) return false;
    pos_ += n;
    return true;
}

void ByteWriter::u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
}

void ByteWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::bytes(const uint8_t* data, std::size_t n) {
    if (n > 0) out_.insert(out_.end(), data, data + n);
}

// On TooShort or Truncated, the fields read so far stay set and `body` stays null, so it may be
// used only after Ok.
HeadResult readMailHead(const uint8_t* data, std::size_t size, MailHead& head) {
    if (data == nullptr) return HeadResult::NoData;
    ByteReader r(data, size);
    if (!r.u16(head.primitive)) return HeadResult::TooShort;
    if (!r.u16(head.length)) return HeadResult::TooShort;
    if (!r.bytes(head.length, head.body)) return HeadResult::Truncated;
    return HeadResult::Ok;
}

std::vector<uint8_t> finishMail(uint16_t primitive, const std::vector<uint8_t>& rest) {
    ByteWriter w;
    w.u16(primitive);
    // The length field holds 16 bits, so `rest` must not exceed 65535 bytes; the bodies built in
    // this codec have at most 11.
    w.u16(static_cast<uint16_t>(rest.size()));
    w.bytes(rest.data(), rest.size());
    // data() returns a reference to the writer's member, so without the move the bytes would be
    // copied.
    return std::move(w.data());
}

uint8_t VersionTable::version(const std::string& serial, uint16_t primitive, uint8_t command) const {
    std::lock_guard lock(mutex_);
    auto it = versions_.find({serial, primitive, command});
    // Only exceptions are stored; a missing entry means the current version, and looking it up
    // adds none.
    return it == versions_.end() ? kCurrentVersion : it->second;
}

void VersionTable::useOlder(const std::string& serial, uint16_t primitive, uint8_t command) {
    std::lock_guard lock(mutex_);
    // Assigning makes a repeated reject harmless. Nothing removes an entry, so the command stays
    // at version 1.
    versions_[{serial, primitive, command}] = kOlderVersion;
}

namespace {
std::mutex timeMutex;
LocalTimeSource timeSource;
}  // namespace

// An empty source brings back the system clock, because currentLocalTime tests it before calling.
void setLocalTimeSource(LocalTimeSource source) {
    std::lock_guard lock(timeMutex);
    timeSource = std::move(source);
}

std::tm currentLocalTime() {
    {
        std::lock_guard lock(timeMutex);
        // The source runs with the lock held, so it must not call setLocalTimeSource or
        // currentLocalTime, which would lock the same non-recursive mutex again.
        if (timeSource) return timeSource();
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::string printableText(const uint8_t* data, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(data), n);
    for (char& c : s) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; the
        // cast lets UTF-8 text through unchanged.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return s;
}

}  // namespace usbprotocols

namespace usbprotocols {

// Checks run from the outside in, and the first failure decides the result: a mail with both an
// unknown command and an unknown version gives UnknownCommand.
CallDecode decodeCallMail(const CallProtocol& protocol, const uint8_t* data, std::size_t size, CallMail& out) {
    MailHead head;
    HeadResult hr = readMailHead(data, size, head);
    if (hr == HeadResult::NoData) return CallDecode::NoData;
    // Set before the head result is judged, so handle can still report and log the type of a
    // cut-off mail.
    if (size >= 2) out.primitive = head.primitive;
    if (hr != HeadResult::Ok) return CallDecode::TooShort;
    bool known = false;
    for (uint16_t p : protocol.primitives) known = known || p == head.primitive;
    if (!known) return CallDecode::UnknownType;
    // Bounded by the declared length, not by `size`, so padding is never read as a call identifier
    // or error.
    ByteReader r(head.body, head.length);
    if (!r.u8(out.command) || !r.u8(out.version)) return CallDecode::TooShort;
    if (out.command >= protocol.commandLimit) return CallDecode::UnknownCommand;
    if (out.version != 1 && out.version != 2) return CallDecode::UnknownVersion;
    uint64_t callId = 0;
    // Must be tested before the version, because a reject is version 1 and still has a call
    // identifier: its body is 11 bytes, that of another version 1 mail 2.
    if (head.primitive == protocol.rejectPrimitive) {
        uint8_t error = 0;
        if (!r.u64(callId) || !r.u8(error)) return CallDecode::TooShort;
        out.error = error;
    } else if (out.version >= 2) {
        if (!r.u64(callId)) return CallDecode::TooShort;
    }
    // Stays 0 for a version 1 mail that is not a reject.
    out.callId = callId;
    return CallDecode::Ok;
}

std::vector<uint8_t> buildCallMail(uint16_t primitive, uint8_t command, uint8_t version, uint64_t callId) {
    ByteWriter w;
    w.u8(command);
    w.u8(version);
    // Must agree with callMailLength, which gives callers the size: 4 + 2 + 8 = 14 with the
    // identifier, 6 without.
    if (version >= 2) w.u64(callId);
    return finishMail(primitive, w.data());
}

// The field order and widths must add up to kCallRejectLength: 4 + 1 + 1 + 8 + 1 = 15.
std::vector<uint8_t> buildCallReject(uint16_t primitive, uint8_t command, uint64_t callId, uint8_t error) {
    ByteWriter w;
    w.u8(command);
    w.u8(kOlderVersion);
    w.u64(callId);
    w.u8(error);
    return finishMail(primitive, w.data());
}

}  // namespace usbprotocols

namespace usbprotocols {

CallStatus callStatusOf(CallDecode d) {
    switch (d) {
        case CallDecode::Ok: return CallStatus::Success;
        case CallDecode::NoData: return CallStatus::NullPointer;
        case CallDecode::TooShort: return CallStatus::MailSizeWrong;
        case CallDecode::UnknownType:
        case CallDecode::UnknownCommand: return CallStatus::NotSupported;
        case CallDecode::UnknownVersion: return CallStatus::VersionNotSupported;
    }
    // Only a value outside the enumeration gets here.
    return CallStatus::UnexpectedError;
}

CallStatus CallCodec::handle(const char* deviceId, UsbLogCallback log, const char* function, const uint8_t* mail,
                             uint32_t length, uint16_t& mailType, uint8_t& command, uint64_t& callId, uint8_t& error) {
    if (deviceId == nullptr) return CallStatus::NullPointer;
    CallMail m;
    CallDecode d = decodeCallMail(protocol_, mail, length, m);
    if (d == CallDecode::NoData) return callStatusOf(d);
    // An unknown primitive is handed out as 0, the invalid mail type, while the log line below
    // shows the received number.
    mailType = d == CallDecode::UnknownType ? 0 : m.primitive;
    // In the remaining cases the command may not have been read, so the caller's value is left
    // alone.
    if (d == CallDecode::Ok || d == CallDecode::UnknownCommand || d == CallDecode::UnknownVersion) command = m.command;
    if (d != CallDecode::Ok) {
        logLine(log, LogLevel::Warning, function, "{} mail of {} bytes not decoded (primitive 0x{:04X})",
                protocol_.name, length, m.primitive);
        return callStatusOf(d);
    }
    callId = m.callId;
    if (m.primitive == protocol_.rejectPrimitive) {
        error = m.error;
        if (m.error == kCallErrorVersionUnknown) {
            // Stored under the mail type the host builds, not under the reject that came in, since
            // mailSize and build look it up that way. In update-status, a 0x9B34 reject of command
            // 0 sets version 1 for 0x9B33 and command 0.
            versions_.useOlder(deviceId, protocol_.fallbackPrimitive, m.command);
            logLine(log, LogLevel::Info, function, "Command {} falls back to version {}", m.command, kOlderVersion);
        }
    }
    return CallStatus::Success;
}

CallStatus CallCodec::mailSize(const char* deviceId, uint16_t mailType, uint8_t command, uint32_t& size) const {
    if (deviceId == nullptr) return CallStatus::NullPointer;
    bool buildable = false;
    for (uint16_t p : protocol_.buildable) buildable = buildable || p == mailType;
    if (!buildable || command >= protocol_.commandLimit) return CallStatus::NotSupported;
    // Uses the same lookup as build, so the size fits as long as no version reject comes in
    // between.
    size = callMailLength(versions_.version(deviceId, mailType, command));
    return CallStatus::Success;
}

CallStatus CallCodec::rejectSize(const char* deviceId, uint8_t error, uint32_t& size) const {
    if (deviceId == nullptr) return CallStatus::NullPointer;
    if (error >= protocol_.errorLimit) return CallStatus::NotSupported;
    size = kCallRejectLength;
    return CallStatus::Success;
}

// Reads the error without any fallback; the version changes only when the reject goes through
// handle.
CallStatus CallCodec::errorOf(const char* deviceId, const uint8_t* mail, uint32_t length, uint8_t& error) const {
    if (deviceId == nullptr) return CallStatus::NullPointer;
    CallMail m;
    CallDecode d = decodeCallMail(protocol_, mail, length, m);
    if (d != CallDecode::Ok) return callStatusOf(d);
    if (m.primitive != protocol_.rejectPrimitive) return CallStatus::NotSupported;
    error = m.error;
    return CallStatus::Success;
}

CallStatus CallCodec::build(const char* deviceId, uint16_t mailType, uint8_t command, uint64_t callId,
                            std::vector<uint8_t>& buffer, uint32_t mailSize, std::size_t& builtSize) const {
    if (deviceId == nullptr) return CallStatus::NullPointer;
    if (command >= protocol_.commandLimit) return CallStatus::NotSupported;
    // `mailType` is not compared with the buildable list here, so the caller must pass a type the
    // host builds.
    auto mail = buildCallMail(mailType, command, versions_.version(deviceId, mailType, command), callId);
    // Taken before storeMail, which may move the bytes out of `mail`.
    builtSize = mail.size();
    return storeMail(std::move(mail), buffer, mailSize) ? CallStatus::Success : CallStatus::WrongAllocatedSize;
}

CallStatus CallCodec::buildReject(const char* deviceId, uint8_t command, uint8_t error, std::vector<uint8_t>& buffer,
                                  uint32_t mailSize) const {
    if (deviceId == nullptr) return CallStatus::NullPointer;
    if (error >= protocol_.errorLimit) return CallStatus::NotSupported;
    // `command` is passed on unchecked, so a reject can name a command at or above the limit.
    auto mail = buildCallReject(protocol_.rejectPrimitive, command, 0, error);
    return storeMail(std::move(mail), buffer, mailSize) ? CallStatus::Success : CallStatus::WrongAllocatedSize;
}

std::vector<uint8_t> buildShortReject(uint16_t primitive, uint8_t command, uint8_t error) {
    ByteWriter w;
    w.u8(command);
    w.u8(kOlderVersion);
    w.u8(error);
    return finishMail(primitive, w.data());
}

bool storeMail(std::vector<uint8_t>&& mail, std::vector<uint8_t>& buffer, uint32_t mailSize) {
    // The match is exact: a 14-byte mail is refused for an allotted size of 20 as well as 6.
    if (mail.size() != mailSize) return false;
    buffer = std::move(mail);
    return true;
}

// The position is the error value, so names may not be reordered; the same holds for the status
// names below.
const std::array<const char*, 4> kCallErrorNames = {"UNEXPECTED_ERROR", "UNKNOWN_COMMAND", "COMMAND_VERSION_UNKNOWN",
                                                    "MAX"};
const std::array<const char*, 11> kCallStatusNames = {"SUCCESS",
                                                      "REACHED_INVALID_CODE",
                                                      "NULL_POINTER_RECEIVED",
                                                      "WRONG_ALLOCATED_SIZE",
                                                      "MAILSIZE_WRONG",
                                                      "COMMAND_NOT_SUPPORTED",
                                                      "COMMAND_VERSION_NOT_SUPPORTED",
                                                      "UNEXPECTED_ERROR",
                                                      "COMMAND_UNSUCCESSFULL",
                                                      "CANNOT_FIND_DEVICE",
                                                      "MAX"};

std::string prefixedName(std::span<const char* const> names, unsigned value, std::string_view prefix) {
    // The range test must come first, as it guards the array access. A null entry marks a gap and
    // counts as unnamed.
    if (value >= names.size() || names[value] == nullptr) return {};
    return std::string(prefix) + names[value];
}

}  // namespace usbprotocols
