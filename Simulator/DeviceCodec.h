// The emulated base's side of the USB mail formats: decoding what the host sends
// and building what a base sends. Written from docs/usb-protocols.md on its own,
// without the host codecs, so that a fault in one cannot hide in the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace simulator {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The little-endian 16- and 32-bit values at `at` (two or four bytes there).
inline std::uint16_t le16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
inline std::uint32_t le32(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Mail primitives.
namespace primitive {
inline constexpr std::uint16_t cfgInd = 0x9900;
inline constexpr std::uint16_t cfgRes = 0x9901;
inline constexpr std::uint16_t cfgRej = 0x9902;
inline constexpr std::uint16_t ccSpCommandInd = 0x9B00;
inline constexpr std::uint16_t ccSpCommandRes = 0x9B01;
inline constexpr std::uint16_t ccHsCommandReq = 0x9B02;
inline constexpr std::uint16_t ccHsCommandCfm = 0x9B03;
inline constexpr std::uint16_t ccCommandRej = 0x9B04;
inline constexpr std::uint16_t usHsCommandReq = 0x9B32;
inline constexpr std::uint16_t usHsCommandCfm = 0x9B33;
inline constexpr std::uint16_t usCommandRej = 0x9B34;
inline constexpr std::uint16_t traceInd = 0x9C00;
inline constexpr std::uint16_t traceRes = 0x9C01;
inline constexpr std::uint16_t traceRej = 0x9C02;
inline constexpr std::uint16_t fwuStartReq = 0x4F00;
inline constexpr std::uint16_t fwuStartCfm = 0x4F01;
inline constexpr std::uint16_t fwuDataInd = 0x4F02;
inline constexpr std::uint16_t fwuDataAck = 0x4F03;
inline constexpr std::uint16_t fwuEndReq = 0x4F04;
inline constexpr std::uint16_t fwuEndCfm = 0x4F05;
inline constexpr std::uint16_t fwuAbortInd = 0x4F06;
inline constexpr std::uint16_t fwuReadyInd = 0x4F07;
inline constexpr std::uint16_t fwuCompleteInd = 0x4F0B;
inline constexpr std::uint16_t fwuStatusInd = 0x4F0C;
inline constexpr std::uint16_t fwuPpStatus = 0x9AA2;
inline constexpr std::uint16_t fwuPpProgress = 0x9AA3;
}  // namespace primitive

// Configuration statuses a base puts into its rejects.
namespace cfgstatus {
inline constexpr std::uint8_t cannotFindDevice = 129;
inline constexpr std::uint8_t apiMismatch = 130;
inline constexpr std::uint8_t wrongSize = 134;
inline constexpr std::uint8_t timeout = 137;
inline constexpr std::uint8_t unknownCommand = 143;
inline constexpr std::uint8_t commandVersionUnknown = 146;
}  // namespace cfgstatus

// Reject errors of call control, update status and trace (one numbering).
namespace rejecterror {
inline constexpr std::uint8_t unexpected = 0;
inline constexpr std::uint8_t unknownCommand = 1;
inline constexpr std::uint8_t commandVersionUnknown = 2;
}  // namespace rejecterror

// Firmware transfer results (START_CFM, DATA_ACK, END_CFM).
namespace fwuresult {
inline constexpr std::uint8_t ok = 0;
inline constexpr std::uint8_t notMatching = 1;
inline constexpr std::uint8_t busy = 2;
inline constexpr std::uint8_t noCapability = 3;
inline constexpr std::uint8_t badArguments = 4;
inline constexpr std::uint8_t unknownSession = 5;
inline constexpr std::uint8_t badOffset = 6;
inline constexpr std::uint8_t crcMismatch = 7;
inline constexpr std::uint8_t flashError = 8;
inline constexpr std::uint8_t alreadyRunning = 9;
}  // namespace fwuresult

enum class Protocol { configuration, callControl, updateStatus, trace, firmware };

// Why a host mail could not be taken. Each protocol turns these into its own
// reject error (see rejectFor* below).
enum class DecodeStatus {
    ok,
    noData,
    wrongSize,         // shorter than its head or fields, or `4 + L` past the data
    unknownPrimitive,  // not a mail a base accepts
    unknownCommand,
    unknownVersion,
};

const char* toString(DecodeStatus status);

struct TimeDate {
    std::uint16_t year = 0;
    std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const TimeDate&) const = default;
};

struct ToolInfo {
    std::array<std::uint16_t, 4> version{};
    std::uint8_t kind = 0;
    bool operator==(const ToolInfo&) const = default;
};

using SettingEntry = std::pair<std::uint8_t, std::uint32_t>;

struct Registration {
    std::uint32_t deviceId = 0;
    std::array<std::uint8_t, 5> ipui{};
    bool connected = false;
    bool operator==(const Registration&) const = default;
};

// One mail from the host as the base understands it. Which fields are filled
// depends on `protocol` and `primitive`; the rest keep their defaults.
struct HostMail {
    Protocol protocol = Protocol::configuration;
    std::uint16_t primitive = 0;
    // Codec mails (configuration, call control, update status, trace).
    std::optional<std::uint8_t> command;  // set as soon as it could be read
    std::optional<std::uint8_t> version;  // likewise
    std::vector<SettingEntry> settings;   // SET_xxx_CONFIG
    Bytes ehsData;                        // SET_EHS_CONFIG, SET_EHS_AUDIO(_2)_CONFIG
    std::optional<TimeDate> timeDate;     // SET_TIME_DATE
    std::optional<ToolInfo> toolInfo;     // SET_TOOL_INFO
    std::uint64_t callId = 0;             // call control and update status
    std::uint8_t error = 0;               // rejects
    // Firmware engine mails.
    std::uint16_t session = 0;
    std::uint32_t fileSize = 0;
    std::uint32_t deviceId = 0;
    std::array<std::uint8_t, 5> buildTime{};
    std::uint8_t flags = 0;
    std::uint16_t chunkSize = 0;
    std::uint8_t window = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t offset = 0;
    Bytes data;
    std::uint8_t reason = 0;
};

// Decodes one mail the host sent (trailing padding allowed: `L` decides where the
// mail ends). Never reads outside `mail`.
DecodeStatus decodeHostMail(ByteView mail, HostMail& out);

// Reject statuses for a mail that did not decode; none when the base cannot or
// should not answer it (no readable command, or not one of the protocol's mails).
std::optional<std::uint8_t> configurationRejectStatus(DecodeStatus status);
std::optional<std::uint8_t> rejectError(DecodeStatus status);

// The protocol a primitive belongs to, none for a primitive no base accepts.
std::optional<Protocol> protocolOf(std::uint16_t primitive);

// ---- Building base-to-host mails ----

// Codec mail: primitive, L, command, version, body.
Bytes codecMail(std::uint16_t primitive, std::uint8_t command, std::uint8_t version, ByteView body);

// Configuration bodies.
Bytes settingsBody(const std::vector<SettingEntry>& settings, std::uint8_t version);
// Device-information entries; a value longer than 255 bytes is cut to 255.
Bytes deviceInfoBody(const std::vector<std::pair<std::uint8_t, Bytes>>& items);
// A number item of `size` bytes (1..4), little-endian.
Bytes numberItem(std::uint32_t value, std::size_t size);
// At most 255 entries are written.
Bytes registrationsBody(const std::vector<Registration>& registrations);

Bytes cfgResult(std::uint8_t command, std::uint8_t version, ByteView body);
Bytes cfgReject(std::uint8_t command, std::uint8_t status);

// Call control and update status: REQ, RES and CFM carry the call identifier in
// version 2 only; rejects always carry call identifier and error, version 1.
Bytes callMail(std::uint16_t primitive, std::uint8_t command, std::uint8_t version, std::uint64_t callId);
Bytes callReject(std::uint16_t primitive, std::uint8_t command, std::uint64_t callId, std::uint8_t error);

// Trace records. Texts longer than their length field allows are cut.
Bytes traceAssert(std::uint8_t level, std::uint16_t line, const std::string& file, const std::string& function,
                  const std::string& text, std::uint8_t version);
Bytes traceSimple(std::uint8_t level, const std::string& text, std::uint8_t version);
Bytes traceResult(std::uint8_t command, std::uint8_t version);
Bytes traceReject(std::uint8_t command, std::uint8_t error);

// Firmware engine and status mails.
Bytes fwuStartCfm(std::uint16_t session, std::uint8_t result, std::uint16_t chunkSize, std::uint8_t window);
Bytes fwuDataAck(std::uint16_t session, std::uint32_t nextOffset, std::uint8_t result);
Bytes fwuEndCfm(std::uint16_t session, std::uint8_t result, bool restart);
Bytes fwuReadyInd(bool ready);
Bytes fwuCompleteInd();
Bytes fwuStatusInd(std::uint8_t deviceNumber, std::uint8_t rsStatus);
Bytes fwuPpStatus(std::uint8_t deviceNumber, std::uint8_t status);
Bytes fwuPpProgress(std::uint8_t deviceNumber, std::uint8_t phase, std::uint8_t percent);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it), continued from `crc`.
std::uint32_t crc32(ByteView data, std::uint32_t crc = 0);

}  // namespace simulator
