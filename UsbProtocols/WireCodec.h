// Helpers shared by the mail codecs: bounded little-endian reading and writing,
// the common mail head, the per-base table of command versions, the call-mail
// codec behind the call-control and update-status veneers, and the names the
// veneers' descriptions share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "UsbProtocols/UsbLog.h"

namespace usbprotocols {

// Length of the common head: primitive (2) and length (2).
inline constexpr std::size_t kMailHeadLength = 4;
// Largest mail a HID frame can carry.
inline constexpr std::size_t kMaxMailLength = 65532;
inline constexpr uint8_t kCurrentVersion = 2;
inline constexpr uint8_t kOlderVersion = 1;

// Reads from a fixed span; every read checks the bound and fails instead of
// reading past it.
class ByteReader {
public:
    ByteReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t remaining() const { return size_ - pos_; }
    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool u64(uint64_t& v);
    // Points `out` at the next n bytes.
    bool bytes(std::size_t n, const uint8_t*& out);
    bool skip(std::size_t n);

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class ByteWriter {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(const uint8_t* data, std::size_t n);
    std::vector<uint8_t>& data() { return out_; }

private:
    std::vector<uint8_t> out_;
};

enum class HeadResult { Ok, NoData, TooShort, Truncated };

// The head of a received mail. `body` spans the `length` bytes after the head;
// padding behind them is not part of it.
struct MailHead {
    uint16_t primitive = 0;
    uint16_t length = 0;
    const uint8_t* body = nullptr;
};

// Reads the primitive (when at least two bytes are there) and the length, and
// checks that the mail fits in the given bytes.
HeadResult readMailHead(const uint8_t* data, std::size_t size, MailHead& head);

// Completes a mail whose bytes after the head are in `rest`.
std::vector<uint8_t> finishMail(uint16_t primitive, const std::vector<uint8_t>& rest);

// Which version the host builds a command in, per base serial number. Every
// command starts at the current version; a reject for an unknown version moves it
// to the older one for the rest of the process.
class VersionTable {
public:
    uint8_t version(const std::string& serial, uint16_t primitive, uint8_t command) const;
    void useOlder(const std::string& serial, uint16_t primitive, uint8_t command);

private:
    mutable std::mutex mutex_;
    std::map<std::tuple<std::string, uint16_t, uint8_t>, uint8_t> versions_;
};

// The local time that SET_TIME_DATE carries. Tests replace the source.
using LocalTimeSource = std::function<std::tm()>;
void setLocalTimeSource(LocalTimeSource source);
std::tm currentLocalTime();

// Received text made safe for a log line: control characters become '?'.
std::string printableText(const uint8_t* data, std::size_t n);

}  // namespace usbprotocols

namespace usbprotocols {

// Call-control and update-status mails share one layout: command, version and,
// from version 2, the 8-byte call identifier; rejects always carry version 1,
// the call identifier and the error.
enum class CallDecode { Ok, NoData, TooShort, UnknownType, UnknownCommand, UnknownVersion };

struct CallMail {
    uint16_t primitive = 0;
    uint8_t command = 0;
    uint8_t version = 0;
    uint64_t callId = 0;
    uint8_t error = 0;
};

struct CallProtocol {
    std::vector<uint16_t> primitives;  // every primitive of the protocol
    uint16_t rejectPrimitive;
    uint8_t commandLimit;             // commands are below it
    std::vector<uint16_t> buildable;  // the mail types the host builds
    uint16_t fallbackPrimitive;       // the mail type a version reject moves to version 1
    uint8_t errorLimit;               // reject errors are below it
    const char* name;                 // starts the log line of an undecoded mail
};

// Fills `out` as far as the mail could be read, also on failure.
CallDecode decodeCallMail(const CallProtocol& protocol, const uint8_t* data, std::size_t size, CallMail& out);
std::vector<uint8_t> buildCallMail(uint16_t primitive, uint8_t command, uint8_t version, uint64_t callId);
std::vector<uint8_t> buildCallReject(uint16_t primitive, uint8_t command, uint64_t callId, uint8_t error);
// The reject error that moves a command to the older version (COMMAND_VERSION_UNKNOWN).
inline constexpr uint8_t kCallErrorVersionUnknown = 2;
inline constexpr uint32_t kCallRejectLength = kMailHeadLength + 2 + 8 + 1;
inline uint32_t callMailLength(uint8_t version) { return kMailHeadLength + 2 + (version >= 2 ? 8 : 0); }

// The status values the call-control, update-status and trace veneers share;
// each of their status enumerations gives these names the same numbers.
enum class CallStatus : uint8_t {
    Success = 0,
    NullPointer = 2,
    WrongAllocatedSize = 3,
    MailSizeWrong = 4,
    NotSupported = 5,
    VersionNotSupported = 6,
    UnexpectedError = 7,
};

CallStatus callStatusOf(CallDecode d);

// The work behind the call-control and update-status veneers: one protocol and
// its per-base command versions. Out-values are written as the veneers document.
class CallCodec {
public:
    explicit CallCodec(CallProtocol protocol) : protocol_(std::move(protocol)) {}

    // `function` names the caller in log lines.
    CallStatus handle(const char* deviceId, UsbLogCallback log, const char* function, const uint8_t* mail,
                      uint32_t length, uint16_t& mailType, uint8_t& command, uint64_t& callId, uint8_t& error);
    CallStatus mailSize(const char* deviceId, uint16_t mailType, uint8_t command, uint32_t& size) const;
    CallStatus rejectSize(const char* deviceId, uint8_t error, uint32_t& size) const;
    CallStatus errorOf(const char* deviceId, const uint8_t* mail, uint32_t length, uint8_t& error) const;
    // Builds `mailType` in the base's version of `command`; `builtSize` tells the
    // size of the mail also when it does not match `mailSize`.
    CallStatus build(const char* deviceId, uint16_t mailType, uint8_t command, uint64_t callId,
                     std::vector<uint8_t>& buffer, uint32_t mailSize, std::size_t& builtSize) const;
    // A reject with call identifier 0.
    CallStatus buildReject(const char* deviceId, uint8_t command, uint8_t error, std::vector<uint8_t>& buffer,
                           uint32_t mailSize) const;

private:
    CallProtocol protocol_;
    VersionTable versions_;
};

// Rejects of the configuration and trace protocols: command, version 1, error.
inline constexpr uint32_t kShortRejectLength = kMailHeadLength + 3;
std::vector<uint8_t> buildShortReject(uint16_t primitive, uint8_t command, uint8_t error);

// Moves `mail` into `buffer` when it has the size the caller allotted; false
// (and `buffer` untouched) otherwise.
bool storeMail(std::vector<uint8_t>&& mail, std::vector<uint8_t>& buffer, uint32_t mailSize);

// Names of the error and status values the call-control, update-status and trace
// protocols share, without their prefixes.
extern const std::array<const char*, 4> kCallErrorNames;
extern const std::array<const char*, 11> kCallStatusNames;

// `prefix` followed by the name of `value`; empty when the table names no such value.
std::string prefixedName(std::span<const char* const> names, unsigned value, std::string_view prefix);

}  // namespace usbprotocols
