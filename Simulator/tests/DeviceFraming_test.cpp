/*
 * Feeds host frames, cut into 64-byte output reports, to HostFrameAssembler, and checks the way
 * back, where BaseFramer puts a head before a mail and splitIntoInputReports cuts the frame up for
 * the host. The host's frames are written out here byte by byte, so the assembler is not measured
 * against the base's own framer. Assembler and framer keep state between calls: gathered bytes and
 * a skip count in the one, the sequence number and the start character in the other. A test
 * therefore makes a new one and depends on the order of its calls.
 */
#include "Simulator/DeviceFraming.h"
#include "Simulator/tests/support/TestHost.h"

#include <gtest/gtest.h>

namespace simulator {
namespace {

// An output report as the host writes it: 0x58 and 63 frame bytes.
Bytes outputReport(ByteView frameBytes) {
    Bytes r(64, 0);
    r[0] = 0x58;
    std::copy_n(frameBytes.begin(), std::min<std::size_t>(frameBytes.size(), 63), r.begin() + 1);
    return r;
}

// The length is big-endian, unlike the mail's own L, and counts the three bytes behind it as well
// as the mail: a six-byte mail gives 9. The sequence number sits in the upper four bits of its
// byte.
Bytes hostFrame(const Bytes& mail, std::uint8_t seq = 1, std::uint8_t prog = 1) {
    const std::size_t l = mail.size() + 3;
    Bytes f{0x10,
            static_cast<std::uint8_t>(l >> 8),
            static_cast<std::uint8_t>(l),
            static_cast<std::uint8_t>(seq << 4),
            prog,
            1};
    f.insert(f.end(), mail.begin(), mail.end());
    return f;
}

TEST(HostFrameAssembler, SingleReportFrameGivesTheMailWithoutPadding) {
    HostFrameAssembler a;
    const Bytes mail = fromHex("00990200 0002");
    auto frame = a.feed(outputReport(hostFrame(mail, 3, 2)));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->mail, mail);
    EXPECT_EQ(frame->sequence, 3);
    EXPECT_EQ(frame->progId, 2);
    EXPECT_EQ(frame->dstTask, 1);
    EXPECT_FALSE(a.gathering());
}

TEST(HostFrameAssembler, FramesOverSeveralReportsAreGathered) {
    // Lengths around the report boundaries: the frame ends exactly at a report's
    // end, one byte into the next, and three bytes into it.
    for (const std::size_t mailSize : {57u, 58u, 60u, 120u, 1002u}) {
        SCOPED_TRACE(mailSize);
        Bytes mail(mailSize);
        // Neighbouring bytes differ, so a byte lost or doubled at a report boundary changes the
        // mail.
        for (std::size_t i = 0; i < mailSize; ++i) mail[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const Bytes frame = hostFrame(mail);
        HostFrameAssembler a;
        std::optional<ReceivedFrame> got;
        std::size_t reports = 0;
        for (std::size_t at = 0; at < frame.size(); at += 63) {
            ASSERT_FALSE(got) << "frame completed early";
            got = a.feed(outputReport(ByteView(frame).subspan(at, std::min<std::size_t>(63, frame.size() - at))));
            ++reports;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->mail, mail);
        // Rounds up: a 58-byte mail makes a 64-byte frame and needs (64 + 62) / 63 = 2 reports.
        EXPECT_EQ(reports, (frame.size() + 62) / 63);
    }
}

TEST(HostFrameAssembler, ReportsThatStartNoFrameAreSkipped) {
    HostFrameAssembler a;
    EXPECT_FALSE(a.feed(Bytes{}));
    EXPECT_FALSE(a.feed(Bytes{0x58}));
    EXPECT_FALSE(a.feed(outputReport(fromHex("20000A10010100990200 0002"))));
    EXPECT_FALSE(a.feed(outputReport(fromHex("10000210"))));  // length field below its head
    // Of another length than the declared 64 bytes, or of another id.
    Bytes longer = outputReport(hostFrame(fromHex("009902000002")));
    longer.push_back(0x00);
    EXPECT_FALSE(a.feed(longer));
    Bytes otherId = outputReport(hostFrame(fromHex("009902000002")));
    otherId[0] = 0x59;
    EXPECT_FALSE(a.feed(otherId));
    // One for each of the six calls above, the empty report included.
    EXPECT_EQ(a.skippedReports(), 6u);
    // The next proper frame still comes through.
    EXPECT_TRUE(a.feed(outputReport(hostFrame(fromHex("009902000002")))));
}

TEST(BaseFramer, FramesCarrySequenceNumbersThatWrap) {
    BaseFramer f;
    const Bytes mail = fromHex("01020304050607");
    EXPECT_EQ(f.frame(mail, 1, 1), fromHex("10000A10 0101 01020304050607"));
    for (int i = 2; i <= 15; ++i) f.frame(mail, 1, 1);
    // The number has four bits and wraps from 15 to 0, not to 1. The counter is shared by the
    // program ids: this frame has another one and still takes the next number.
    EXPECT_EQ(f.frame(mail, 2, 1)[3], 0x00);  // the sixteenth
    EXPECT_EQ(f.frame(mail, 1, 1)[3], 0x10);  // the seventeenth
}

TEST(BaseFramer, StartCharacterAnnouncementThenFramesWithTheNewCharacter) {
    BaseFramer f;
    const Bytes announcement = f.startCharacterAnnouncement(0x45);
    ASSERT_GE(announcement.size(), 8u);
    EXPECT_EQ(announcement[0], 0x45);
    EXPECT_EQ(announcement[6], 0xF9);
    EXPECT_EQ(announcement[7], 0xF0);
    EXPECT_EQ(f.frame(fromHex("0B4F"), 1, 1)[0], 0x45);
    f.reset();
    EXPECT_EQ(f.frame(fromHex("0B4F"), 1, 1)[0], 0x10);
}

TEST(InputReports, FramesAreCutIntoReportsOfTheInputSize) {
    Bytes frame(130);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i + 1);
    const auto reports = splitIntoInputReports(frame, 64);
    // A report carries 62 frame bytes between its id and a last byte that stays 0, so 130 bytes
    // are split into 62, 62 and 6.
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& r : reports) {
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r[0], kInputReportId);
        EXPECT_EQ(r[63], 0);
    }
    EXPECT_EQ(reports[1][1], 63);   // frame byte 62
    EXPECT_EQ(reports[2][6], 130);  // the last frame byte
    EXPECT_EQ(reports[2][7], 0);    // padding
}

TEST(InputReports, PaddingStretchesFramesOnlyWhenAsked) {
    EXPECT_EQ(framePaddingFor(57, 64), 0u);
    EXPECT_EQ(framePaddingFor(56, 64), 0u);
    EXPECT_EQ(framePaddingFor(58, 64), 0u);
    EXPECT_EQ(framePaddingFor(4, 64), 0u);
    // Stretched over three reports: at least 125 frame bytes.
    EXPECT_EQ(framePaddingFor(6, 64, 3), 125u - 12u);
    // A 500-byte mail already fills more than three reports, so nothing is added.
    EXPECT_EQ(framePaddingFor(500, 64, 3), 0u);
}

}  // namespace
}  // namespace simulator
