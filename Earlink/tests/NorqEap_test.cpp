/*
 * Checks NorqEap, which builds frames from mails and gathers mails back out of input reports. A
 * frame has 6 header bytes (start character, two length bytes, sequence number, program id, task)
 * followed by the mail, and its length field is the mail length + 3. createFrame() advances a
 * sequence number that threads share; getFramePayload() is fed one report at a time and returns a
 * payload only when the whole frame has arrived, keeping a partly gathered frame between calls.
 * The payload is everything gathered after the header, padding included. The receiving side also
 * keeps an active start character, which a report can change.
 */
#include "Earlink/Transport/NorqEap.h"

#include "support/HidTransportTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using earlink::Bytes;
using earlink::NorqEap;
using earlink::testing::LogCapture;

namespace {

// Log level at which the framer writes the lines checked here.
constexpr std::int64_t kDebug = 4;

const Bytes kMail7 = {0x00, 0x9B, 0x01, 0x02, 0x03, 0x04, 0x05};

// A report as the device hands it to the framer: `head` followed by zero padding
// up to `size` bytes.
Bytes report(Bytes head, std::size_t size = 62) {
    // The max() keeps a `head` longer than `size` whole; resize() alone would cut it off.
    head.resize(std::max(size, head.size()), 0);
    return head;
}

}  // namespace

// Seven mail bytes + 3 give the length 0x0A. The first frame carries number 1, not 0, because the
// counter advances before it is used.
TEST(NorqEapTest, FirstFrameOfSevenByteMail) {
    NorqEap eap;
    LogCapture log;
    Bytes frame = eap.createFrame(1, kMail7, 1);
    Bytes expected = {0x10, 0x00, 0x0A, 0x10, 0x01, 0x01, 0x00, 0x9B, 0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(eap.mTxSeqNumber(), 1);
    EXPECT_TRUE(log.contains("[NorqEap] createFrame(): Frame data = 10 00 0A 10 01 01 00 9B 01 02 03 04 05", kDebug));
}

// The active start character applies to received frames only. The length 303 is 0x012F, so it
// needs both length bytes and shows that the high one comes first.
TEST(NorqEapTest, HeaderCarriesTasksLengthAndStartCharacter) {
    NorqEap eap;
    eap.setActiveDLE(0x45);  // frames built here always start with 0x10
    Bytes mail(300, 0xAB);
    Bytes frame = eap.createFrame(NorqEap::KESTREL_TASK, mail, NorqEap::NOT_KESTREL_TASK);
    ASSERT_EQ(frame.size(), 306u);
    EXPECT_EQ(frame[0], 0x10);
    EXPECT_EQ((frame[1] << 8) | frame[2], 303);
    EXPECT_EQ(frame[4], 2);  // program id
    EXPECT_EQ(frame[5], 1);  // destination task
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.end()), mail);
}

TEST(NorqEapTest, SequenceNumberWrapsFifteenZeroOne) {
    NorqEap eap;
    std::vector<int> seq;
    // Byte 3 holds the number in its upper four bits and zero in the lower. Frame i, counted from
    // 0, carries (i + 1) % 16, so i = 14 gives 0xF0 and i = 15 gives 0x00.
    for (int i = 0; i < 17; ++i) seq.push_back(eap.createFrame(1, kMail7, 1)[3]);
    EXPECT_EQ(seq[0], 0x10);
    EXPECT_EQ(seq[14], 0xF0);  // fifteenth
    EXPECT_EQ(seq[15], 0x00);  // sixteenth
    EXPECT_EQ(seq[16], 0x10);  // seventeenth
}

// The length field is 16 bits wide and counts 3 bytes besides the mail, so the largest mail has
// 65535 - 3 = 65532 bytes. The length must be checked before the sequence number advances.
TEST(NorqEapTest, LargestMailFitsAndLongerIsRefused) {
    NorqEap eap;
    Bytes largest(NorqEap::kMaxMailLength, 1);
    Bytes frame = eap.createFrame(1, largest, 1);
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_EQ(frame[2], 0xFF);
    Bytes tooLong(NorqEap::kMaxMailLength + 1, 1);
    EXPECT_THROW(eap.createFrame(1, tooLong, 1), std::length_error);
    // A refused mail uses no sequence number.
    EXPECT_EQ(eap.mTxSeqNumber(), 1);
}

TEST(NorqEapTest, SequenceNumbersStayDistinctAcrossThreads) {
    NorqEap eap;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // test needs no lock of its own.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 64; ++i) seen[t].push_back(eap.createFrame(1, kMail7, 1)[3] >> 4);
        });
    for (auto& t : threads) t.join();
    std::vector<int> counts(16, 0);
    for (auto& s : seen)
        for (int v : s) ++counts[v];
    // 256 frames over 16 numbers: each number exactly 16 times.
    for (int c : counts) EXPECT_EQ(c, 16);
    // 256 is a multiple of 16, so the counter ends where it began.
    EXPECT_EQ(eap.mTxSeqNumber(), 0);
}

// The frame takes 13 of the 62 bytes, yet the payload is 62 - 6 = 56: the 7 mail bytes and 49
// zeros. The framer does not cut the payload to the length field.
TEST(NorqEapTest, SingleReportFrameKeepsPadding) {
    NorqEap eap;
    LogCapture log;
    // 10 = 7 mail bytes + 3: a 62-byte report hands back a 56-byte payload.
    Bytes frame = {0x10, 0x00, 0x0A, 0x10, 0x01, 0x01, 0x00, 0x9B, 0x01, 0x02, 0x03, 0x04, 0x05};
    auto payload = eap.getFramePayload(report(frame));
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->size(), 56u);
    EXPECT_EQ(Bytes(payload->begin(), payload->begin() + 7), kMail7);
    EXPECT_EQ(Bytes(payload->begin() + 7, payload->end()), Bytes(49, 0));
    EXPECT_FALSE(eap.startFrameCharacterDetected());
    EXPECT_EQ(log.messages(kDebug).size(), 1u);
    EXPECT_EQ(log.messages(kDebug)[0].rfind("[NorqEap] getFramePayload(): Frame data = 10 00 0A 10 01 01 00 9B", 0),
              0u);
}

// Length 60 means a frame of 63 bytes, which a 63-byte report holds completely. Length 61 means 64
// bytes, more than the 62 of the next report, so the framer has to wait.
TEST(NorqEapTest, LengthSixtyCompletesAtOnceInA63ByteReportSixtyOneWaits) {
    NorqEap eap;
    auto one = eap.getFramePayload(report({0x10, 0x00, 60, 0x10, 0x01, 0x01, 0xAA}, 63));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 57u);

    auto first = eap.getFramePayload(report({0x10, 0x00, 61, 0x10, 0x01, 0x01, 0xBB}));
    EXPECT_FALSE(first);
    EXPECT_TRUE(eap.startFrameCharacterDetected());
    EXPECT_EQ(eap.currentFrameLength(), 61);
    // The next report is appended whatever it starts with.
    auto second = eap.getFramePayload(report({0x20, 0x21}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 62u + 62u - 6u);
    EXPECT_EQ((*second)[0], 0xBB);
    // The first report supplies payload bytes 0 to 55, so the second begins at index 56. Its 0x20
    // is no start character, but none is looked for while a frame is being gathered.
    EXPECT_EQ((*second)[56], 0x20);
    EXPECT_FALSE(eap.startFrameCharacterDetected());
    EXPECT_EQ(eap.currentFrameLength(), 0);
    // Completing a frame also clears the gathering state, so that no old bytes get into the next
    // frame.
    EXPECT_EQ(eap.frameBuffer(), Bytes(63, 0));
}

TEST(NorqEapTest, LengthSixtyInA62ByteReportWaitsForItsLastByte) {
    // A 57-byte mail fills 63 frame bytes; a 64-byte input report carries 62 of them.
    NorqEap sender, receiver;
    Bytes mail(57);
    for (std::size_t i = 0; i < mail.size(); ++i) mail[i] = static_cast<std::uint8_t>(i + 1);
    Bytes frame = sender.createFrame(1, mail, 1);
    ASSERT_EQ(frame.size(), 63u);
    EXPECT_FALSE(receiver.getFramePayload(Bytes(frame.begin(), frame.begin() + 62)));
    EXPECT_TRUE(receiver.startFrameCharacterDetected());
    // One byte is still missing after the first report; it comes at the head of a padded second
    // one.
    auto payload = receiver.getFramePayload(report({frame[62]}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(Bytes(payload->begin(), payload->begin() + 57), mail);
}

TEST(NorqEapTest, MultiReportFrameRoundTrip) {
    NorqEap sender;
    NorqEap receiver;
    Bytes mail(150);
    for (std::size_t i = 0; i < mail.size(); ++i) mail[i] = static_cast<std::uint8_t>(i);
    Bytes frame = sender.createFrame(1, mail, 1);  // 156 bytes: 62 + 62 + 32
    std::optional<Bytes> got;
    int reports = 0;
    for (std::size_t off = 0; off < frame.size(); off += 62) {
        Bytes chunk(frame.begin() + off, frame.begin() + std::min(off + 62, frame.size()));
        // `got` is overwritten by each report, so after the loop it holds the result of the last.
        // Only the final chunk of 32 bytes is padded, which makes the payload 186 - 6 = 180 bytes
        // long.
        got = receiver.getFramePayload(report(chunk));
        ++reports;
        if (off + 62 < frame.size()) {
            EXPECT_FALSE(got) << "completed early at report " << reports;
        }
    }
    EXPECT_EQ(reports, 3);
    ASSERT_TRUE(got);
    ASSERT_GE(got->size(), mail.size());
    EXPECT_EQ(Bytes(got->begin(), got->begin() + mail.size()), mail);
}

// The frame's last one to three bytes may lie in a further report: the gathered
// count must reach the whole frame (length field + 3), not the length field only.
TEST(NorqEapTest, LastBytesSpillingIntoFurtherReportAreWaitedFor) {
    for (int spill = 1; spill <= 3; ++spill) {
        SCOPED_TRACE(spill);
        NorqEap receiver;
        // Frame of 124 + spill bytes; the first two reports carry 124 of them.
        const int frameLength = 124 + spill;
        Bytes frame(frameLength);
        frame[0] = 0x10;
        frame[1] = static_cast<std::uint8_t>((frameLength - 3) >> 8);
        frame[2] = static_cast<std::uint8_t>((frameLength - 3) & 0xFF);
        for (int i = 3; i < frameLength; ++i) frame[i] = static_cast<std::uint8_t>(i);
        EXPECT_FALSE(receiver.getFramePayload(Bytes(frame.begin(), frame.begin() + 62)));
        EXPECT_FALSE(receiver.getFramePayload(Bytes(frame.begin() + 62, frame.begin() + 124)));
        auto got = receiver.getFramePayload(report(Bytes(frame.begin() + 124, frame.end())));
        ASSERT_TRUE(got);
        EXPECT_EQ(Bytes(got->begin(), got->begin() + (frameLength - 6)), Bytes(frame.begin() + 6, frame.end()));
    }
}

// A frame of 200 bytes in a report of 254 needs no gathering. The payload again covers the whole
// report: 254 - 6 = 248.
TEST(NorqEapTest, LargeReportHoldingWholeLongFrameCompletesAtOnce) {
    NorqEap receiver;
    Bytes frame(200, 0x5A);
    frame[0] = 0x10;
    frame[1] = 0;
    frame[2] = 197;
    auto got = receiver.getFramePayload(report(frame, 254));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 248u);
    EXPECT_FALSE(receiver.startFrameCharacterDetected());
}

TEST(NorqEapTest, StartCharacterAnnouncementAndBadDLE) {
    NorqEap eap;
    LogCapture log;
    // This report only changes the start character, so it yields no payload. From here on the new
    // character is required, and a frame starting with 0x10 is dropped until another announcement.
    EXPECT_FALSE(eap.getFramePayload(report({0x45, 0, 10, 0, 1, 1, 0xF9, 0xF0})));
    EXPECT_EQ(eap.activeDLE(), 0x45);
    EXPECT_TRUE(log.contains("[NorqEap] Setting DLE to 45", kDebug));

    EXPECT_FALSE(eap.getFramePayload(report({0x10, 0x00, 0x0A, 0x10, 0x01, 0x01, 0x00, 0x9B})));
    EXPECT_TRUE(log.contains("[NorqEap] Bad DLE 10 expected 45. SKIPPING THE FRAME................", kDebug));
    EXPECT_EQ(eap.activeDLE(), 0x45);

    // Frames now start with the announced character.
    auto got = eap.getFramePayload(report({0x45, 0x00, 0x0A, 0x10, 0x01, 0x01, 0x00, 0x9B}));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[1], 0x9B);
}

// A report that is not taken as a frame must leave the framer as it was: nothing being gathered
// and the start character unchanged. Foreign starts are logged; reports with a known start but too
// few bytes are dropped without a line.
TEST(NorqEapTest, ReportsThatAreNoFrameAreSkipped) {
    struct Case {
        const char* name;
        Bytes buf;
        const char* line;  // expected debug line, or null for a silent drop
    };
    // The short cases each lack something that is read by position: {0x10, 0x00} has no low length
    // byte, the 7-byte announcement stops before index 7, and the 4-byte frame cannot hold the 6
    // header bytes.
    const Case cases[] = {
        {"foreign start", report({0x20, 0x00, 0x0A}), "[NorqEap] SKIPPING THE FRAME! Frame data = 20 00 0A"},
        {"empty", {}, "[NorqEap] SKIPPING THE FRAME! Frame data = "},
        {"above candidate range", {0xA0, 1, 2}, "[NorqEap] SKIPPING THE FRAME! Frame data = A0 01 02"},
        {"start too short for length", {0x10, 0x00}, nullptr},
        {"announcement too short", {0x45, 0, 10, 0, 1, 1, 0xF9}, nullptr},
        {"single-report frame shorter than header", {0x10, 0x00, 0x02, 0x10}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NorqEap eap;
        LogCapture log;
        EXPECT_FALSE(eap.getFramePayload(c.buf));
        EXPECT_FALSE(eap.startFrameCharacterDetected());
        EXPECT_EQ(eap.activeDLE(), 0x10);
        auto lines = log.messages(kDebug);
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            // Only the beginning is compared, because the padded report goes on with more bytes in
            // the log line.
            EXPECT_EQ(lines[0].substr(0, std::string(c.line).size()), c.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The framer still takes the next good frame.
        EXPECT_TRUE(eap.getFramePayload(report({0x10, 0x00, 0x0A, 0x10, 0x01, 0x01, 0x00, 0x9B})));
    }
}
