// Framing of protocol mails into the byte stream of the headset's HID reports.
//
// Outgoing: one mail becomes one frame
//   0x10 | L (2 bytes, big-endian) | seq << 4 | rxSeq | progId | dstTask | mail
// where L = mail length + 3 counts the bytes behind the length field.
//
// Incoming: the bytes of each input report (report id and trailing byte already
// stripped by the device) are fed in one report at a time. A frame whose length
// field is at most 60 fits in one report; longer frames are gathered over several
// reports until the whole frame (L + 3 bytes from the start character on) is in.
// The device may announce a different start character; later frames must use it.
//
// Frame building is thread-safe. Receiving is not: it is meant to be fed from one
// serial queue.
#pragma once

#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Dispatch/Dispatch.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace earlink {

using Bytes = std::vector<std::uint8_t>;

class NorqEap {
public:
    static constexpr std::uint8_t KESTREL_TASK = 1;
    static constexpr std::uint8_t NOT_KESTREL_TASK = 2;

    // Largest mail a frame can carry: the 16-bit length field also counts three
    // header bytes.
    static constexpr std::size_t kMaxMailLength = 0xFFFF - 3;
    static constexpr std::uint8_t kDefaultDLE = 0x10;
    // A frame with a length field up to this value is complete in one report.
    static constexpr std::size_t kFrameHeaderLength = 6;
    static constexpr std::size_t kFrameBufferInitialLength = 63;

    NorqEap();
    virtual ~NorqEap() = default;
    NorqEap(const NorqEap&) = delete;
    NorqEap& operator=(const NorqEap&) = delete;

    // Builds the frame of one mail of at most kMaxMailLength bytes (longer mails
    // are the caller's fault and are refused with std::length_error).
    virtual Bytes createFrame(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId);

    // Feeds the bytes of one input report. Returns the mail of the frame that this
    // report completes (from frame offset 6 to the end of the gathered bytes,
    // report padding included), or nothing.
    virtual std::optional<Bytes> getFramePayload(std::span<const std::uint8_t> buf);

    // Field accessors. The send sequence is read under the building lock; the
    // receive state belongs to the caller's serial queue.
    std::uint8_t mTxSeqNumber() const;
    void setMTxSeqNumber(std::uint8_t value);
    std::uint8_t mRxSeqNumber() const;
    void setMRxSeqNumber(std::uint8_t value);
    int currentFrameLength() const { return currentFrameLength_; }
    const Bytes& frameBuffer() const { return frameBuffer_; }
    bool startFrameCharacterDetected() const { return startFrameCharacterDetected_; }
    std::uint8_t activeDLE() const { return activeDLE_; }
    void setActiveDLE(std::uint8_t value) { activeDLE_ = value; }

protected:
    // The work of createFrame without the lock.
    virtual Bytes buildFrame(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId);
    // The work of getFramePayload.
    virtual std::optional<Bytes> handleReport(std::span<const std::uint8_t> buf);

private:
    std::optional<Bytes> deliver(std::span<const std::uint8_t> frame);
    void resetGathering();

    mutable platform::dispatch::Semaphore createFrameSemaphore_{1};
    std::uint8_t mTxSeqNumber_ = 0;
    std::uint8_t mRxSeqNumber_ = 0;
    int currentFrameLength_ = 0;
    Bytes frameBuffer_ = Bytes(kFrameBufferInitialLength, 0);
    bool startFrameCharacterDetected_ = false;
    std::uint8_t activeDLE_ = kDefaultDLE;
    const LoggerWrapper logger_{"NorqEap"};
};

}  // namespace earlink
