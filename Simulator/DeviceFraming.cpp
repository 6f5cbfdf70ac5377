/*
 * Turns the host's output reports into mails and the base's mails into input reports. Incoming
 * chunks pile up in one buffer until the length field is satisfied; outgoing mails get a six-byte
 * head and are then cut to report size, with optional padding computed beforehand from the same
 * per-report capacity.
 */
#include "Simulator/DeviceFraming.h"

#include <algorithm>

namespace simulator {

HostFrameAssembler::HostFrameAssembler(std::size_t chunkSize) : chunkSize_(std::max<std::size_t>(chunkSize, 1)) {}

void HostFrameAssembler::reset() {
    buffer_.clear();
    frameLength_ = 0;
}

std::optional<ReceivedFrame> HostFrameAssembler::feed(ByteView report) {
    if (report.size() != chunkSize_ + 1 || report[0] != kOutputReportId) {
        ++skipped_;
        return std::nullopt;
    }
    const ByteView chunk = report.subspan(1);
    if (buffer_.empty()) {
        if (chunk.size() < 3 || chunk[0] != kDefaultStartCharacter) {
            ++skipped_;
            return std::nullopt;
        }
        const std::size_t length = static_cast<std::size_t>(chunk[1] << 8 | chunk[2]);
        // Below 3 the head's sequence byte, program id and task would be missing; L = 5 gives a
        // frame of 8 bytes, 2 of them mail.
        if (length < 3) {
            ++skipped_;
            return std::nullopt;
        }
        frameLength_ = length + 3;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    if (buffer_.size() < frameLength_) return std::nullopt;

    ReceivedFrame frame;
    frame.sequence = static_cast<std::uint8_t>(buffer_[3] >> 4);
    frame.progId = buffer_[4];
    frame.dstTask = buffer_[5];
    // The last report may bring padding: with 63-byte chunks and L = 65, 126 bytes are gathered
    // but only bytes 6 to 67 are mail.
    frame.mail.assign(buffer_.begin() + 6, buffer_.begin() + static_cast<std::ptrdiff_t>(frameLength_));
    reset();
    return frame;
}

Bytes BaseFramer::frame(ByteView mail, std::uint8_t progId, std::uint8_t dstTask) {
    const std::size_t size = std::min(mail.size(), kMaxMailSize);
    const std::size_t length = size + 3;
    // The first frame after a reset carries 1, and 15 wraps to 0.
    txSequence_ = static_cast<std::uint8_t>((txSequence_ + 1) & 0x0F);
    Bytes out;
    out.reserve(size + 6);
    out.push_back(startCharacter_);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(txSequence_ << 4));
    out.push_back(progId);
    out.push_back(dstTask);
    out.insert(out.end(), mail.begin(), mail.begin() + static_cast<std::ptrdiff_t>(size));
    return out;
}

Bytes BaseFramer::startCharacterAnnouncement(std::uint8_t character) {
    // Set before framing, so the announcement itself already starts with the new character.
    startCharacter_ = character;
    const std::uint8_t marker[] = {0xF9, 0xF0};
    return frame(marker, 1, 1);
}

void BaseFramer::reset() {
    startCharacter_ = kDefaultStartCharacter;
    txSequence_ = 0;
}

std::vector<Bytes> splitIntoInputReports(ByteView frame, std::size_t inputReportSize, std::uint8_t reportId) {
    inputReportSize = std::max<std::size_t>(inputReportSize, 3);
    const std::size_t perReport = inputReportSize - 2;
    std::vector<Bytes> reports;
    // An empty frame still yields one report, all zero after the id.
    for (std::size_t at = 0; at < frame.size() || reports.empty(); at += perReport) {
        Bytes report(inputReportSize, 0);
        report[0] = reportId;
        const std::size_t n = std::min(perReport, frame.size() - std::min(at, frame.size()));
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), n, report.begin() + 1);
        reports.push_back(std::move(report));
    }
    return reports;
}

std::size_t framePaddingFor(std::size_t mailSize, std::size_t inputReportSize, std::size_t minimumReports) {
    const std::size_t perReport = std::max<std::size_t>(inputReportSize, 3) - 2;
    std::size_t frameSize = mailSize + 6;
    // One byte into the last wanted report is enough: 64-byte reports and a minimum of 2 need 62 +
    // 1 = 63 bytes, so a 10-byte mail gets 47.
    if (minimumReports > 1) frameSize = std::max(frameSize, (minimumReports - 1) * perReport + 1);
    const std::size_t mail = std::min(frameSize - 6, kMaxMailSize);
    return mail - std::min(mail, mailSize);
}

}  // namespace simulator
