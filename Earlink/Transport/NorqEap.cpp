#include "Earlink/Transport/NorqEap.h"

#include <stdexcept>

namespace earlink {

namespace {

// First bytes that a frame start or a start-character announcement may carry.
bool isCandidateStartCharacter(std::uint8_t byte) {
    return byte == NorqEap::kDefaultDLE || (byte >= 0x40 && byte <= 0x9F);
}

// Bytes 6 and 7 of a report that announces a new start character.
constexpr std::uint8_t kAnnounceByte6 = 0xF9;
constexpr std::uint8_t kAnnounceByte7 = 0xF0;

}  // namespace

NorqEap::NorqEap() = default;

std::uint8_t NorqEap::mTxSeqNumber() const {
    createFrameSemaphore_.wait();
    auto value = mTxSeqNumber_;
    createFrameSemaphore_.signal();
    return value;
}

void NorqEap::setMTxSeqNumber(std::uint8_t value) {
    createFrameSemaphore_.wait();
    mTxSeqNumber_ = value & 0x0F;
    createFrameSemaphore_.signal();
}

std::uint8_t NorqEap::mRxSeqNumber() const {
    createFrameSemaphore_.wait();
    auto value = mRxSeqNumber_;
    createFrameSemaphore_.signal();
    return value;
}

void NorqEap::setMRxSeqNumber(std::uint8_t value) {
    createFrameSemaphore_.wait();
    mRxSeqNumber_ = value & 0x0F;
    createFrameSemaphore_.signal();
}

Bytes NorqEap::createFrame(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId) {
    if (mail.size() > kMaxMailLength) throw std::length_error("mail too long for one frame");
    createFrameSemaphore_.wait();
    Bytes frame;
    try {
        frame = buildFrame(dstTask, mail, progId);
    } catch (...) {
        createFrameSemaphore_.signal();
        throw;
    }
    createFrameSemaphore_.signal();
    return frame;
}

Bytes NorqEap::buildFrame(std::uint8_t dstTask, std::span<const std::uint8_t> mail, std::uint8_t progId) {
    Bytes frame(mail.size() + kFrameHeaderLength, 0);
    const std::size_t length = mail.size() + 3;
    frame[0] = kDefaultDLE;
    frame[1] = static_cast<std::uint8_t>(length >> 8);
    frame[2] = static_cast<std::uint8_t>(length & 0xFF);
    const unsigned next = mTxSeqNumber_ + 1u;
    frame[3] = static_cast<std::uint8_t>(((next << 4) | mRxSeqNumber_) & 0xFF);
    mTxSeqNumber_ = static_cast<std::uint8_t>(next & 0x0F);
    frame[4] = progId;
    frame[5] = dstTask;
    std::copy(mail.begin(), mail.end(), frame.begin() + kFrameHeaderLength);
    logger_.debug("createFrame(): Frame data = {}", HexDump{frame});
    return frame;
}

std::optional<Bytes> NorqEap::getFramePayload(std::span<const std::uint8_t> buf) { return handleReport(buf); }

void NorqEap::resetGathering() {
    startFrameCharacterDetected_ = false;
    currentFrameLength_ = 0;
    frameBuffer_.assign(kFrameBufferInitialLength, 0);
}

std::optional<Bytes> NorqEap::handleReport(std::span<const std::uint8_t> buf) {
    if (startFrameCharacterDetected_) {
        frameBuffer_.insert(frameBuffer_.end(), buf.begin(), buf.end());
        // The length field counts the bytes behind it; the frame is three longer.
        if (frameBuffer_.size() < static_cast<std::size_t>(currentFrameLength_) + 3) return std::nullopt;
        Bytes frame = std::move(frameBuffer_);
        resetGathering();
        return deliver(frame);
    }

    if (!buf.empty() && buf[0] == activeDLE_) {
        if (buf.size() < 3) return std::nullopt;
        const int length = (buf[1] << 8) | buf[2];
        // The frame is complete in this report when the report holds all of it
        // (length field + 3 bytes). With the usual 63 frame bytes per report that is
        // a length field of at most 60; a 64-byte input report carries only 62, so a
        // length field of 60 there must wait for the next report or lose its last
        // byte. A report larger than usual may hold a longer frame whole.
        // A length field below 3 cannot even cover the header: no frame to wait for.
        if (length < 3 || buf.size() >= static_cast<std::size_t>(length) + 3) return deliver(buf);
        startFrameCharacterDetected_ = true;
        currentFrameLength_ = length;
        frameBuffer_.assign(buf.begin(), buf.end());
        return std::nullopt;
    }

    if (buf.empty() || !isCandidateStartCharacter(buf[0])) {
        logger_.debug("SKIPPING THE FRAME! Frame data = {}", HexDump{buf});
        return std::nullopt;
    }

    if (buf.size() < 8) return std::nullopt;
    if (buf[6] == kAnnounceByte6 && buf[7] == kAnnounceByte7) {
        activeDLE_ = buf[0];
        logger_.debug("Setting DLE to {:X}", activeDLE_);
    } else {
        logger_.debug("Bad DLE {:X} expected {:X}. SKIPPING THE FRAME................", buf[0], activeDLE_);
    }
    return std::nullopt;
}

std::optional<Bytes> NorqEap::deliver(std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameHeaderLength) return std::nullopt;
    logger_.debug("getFramePayload(): Frame data = {}", HexDump{frame});
    return Bytes(frame.begin() + kFrameHeaderLength, frame.end());
}

}  // namespace earlink
