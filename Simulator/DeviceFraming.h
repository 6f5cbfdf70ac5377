// The base's side of the HID mail framing.
//
// A frame is: start character, length field L (2 bytes, big-endian, the bytes
// that follow it), sequence byte (send number in the high nibble), program id,
// destination task, then the mail. The host cuts each frame into output reports
// of exactly the declared output report size: report id 0x58 and `chunkSize`
// frame bytes. The base sends input reports of report id 0x58,
// `inputReportSize - 2` frame bytes and one trailing byte.
#pragma once

#include "Simulator/DeviceCodec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace simulator {

inline constexpr std::uint8_t kDefaultStartCharacter = 0x10;
inline constexpr std::uint8_t kOutputReportId = 0x58;
inline constexpr std::uint8_t kInputReportId = 0x58;
// A mail holds at most this many bytes (L is 16 bits and counts three head bytes).
inline constexpr std::size_t kMaxMailSize = 65532;

struct ReceivedFrame {
    std::uint8_t sequence = 0;  // the sender's send number (high nibble of byte 3)
    std::uint8_t progId = 0;
    std::uint8_t dstTask = 0;
    Bytes mail;  // the frame's bytes after its head, up to L
};

// Gathers the host's output reports into frames.
class HostFrameAssembler {
public:
    // `chunkSize`: frame bytes per output report, the device's output report size - 1.
    explicit HostFrameAssembler(std::size_t chunkSize = 63);

    // Feeds one output report as the host set it (report id first). Returns the
    // frame this report completes. A report of another length than the declared
    // one (report id and `chunkSize` bytes) or another id never reaches a base:
    // it is skipped and counted, and so is a report that starts no frame while
    // none is being gathered.
    std::optional<ReceivedFrame> feed(ByteView report);

    void reset();
    std::size_t skippedReports() const { return skipped_; }
    bool gathering() const { return !buffer_.empty(); }

private:
    std::size_t chunkSize_;
    Bytes buffer_;
    std::size_t frameLength_ = 0;  // L + 3 of the frame being gathered
    std::size_t skipped_ = 0;
};

// Frames the base's mails. Not thread-safe: the base uses it from one queue.
class BaseFramer {
public:
    Bytes frame(ByteView mail, std::uint8_t progId, std::uint8_t dstTask);
    // The frame that tells the host to expect `character` as start character from
    // now on (bytes 6 and 7 are 0xF9 0xF0). The host accepts 0x10 and 0x40..0x9F.
    Bytes startCharacterAnnouncement(std::uint8_t character);
    std::uint8_t startCharacter() const { return startCharacter_; }
    void reset();

private:
    std::uint8_t startCharacter_ = kDefaultStartCharacter;
    std::uint8_t txSequence_ = 0;
};

// Cuts a frame into input reports of `inputReportSize` bytes (at least 3): report
// id, frame bytes, zero padding, one trailing zero byte.
std::vector<Bytes> splitIntoInputReports(ByteView frame, std::size_t inputReportSize,
                                         std::uint8_t reportId = kInputReportId);

// The number of zero bytes to put behind a mail so that its frame stretches over
// at least `minimumReports` input reports (a fault switch: multi-report frames).
std::size_t framePaddingFor(std::size_t mailSize, std::size_t inputReportSize, std::size_t minimumReports = 1);

}  // namespace simulator
