// Byte-level helpers shared by the mail codecs: bounded little-endian reading and
// writing, the common mail head, and the per-base table of command versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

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
    uint8_t commandLimit;  // commands are below it
};

// Fills `out` as far as the mail could be read, also on failure.
CallDecode decodeCallMail(const CallProtocol& protocol, const uint8_t* data, std::size_t size, CallMail& out);
std::vector<uint8_t> buildCallMail(uint16_t primitive, uint8_t command, uint8_t version, uint64_t callId);
std::vector<uint8_t> buildCallReject(uint16_t primitive, uint8_t command, uint64_t callId, uint8_t error);
inline constexpr uint32_t kCallRejectLength = kMailHeadLength + 2 + 8 + 1;
inline uint32_t callMailLength(uint8_t version) { return kMailHeadLength + 2 + (version >= 2 ? 8 : 0); }

}  // namespace usbprotocols
