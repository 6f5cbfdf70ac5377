/*
 * Feeds hand-written HID report descriptor bytes to parseReportDescriptor and checks what comes
 * back: top-level usage pairs, report sizes, or an error with a byte offset. The parser answers
 * with a variant, so the tests first check which alternative it holds and then read it. The valid
 * cases cover numbered and unnumbered reports, push and pop, and empty input. The others cover
 * broken items, nesting limits and counts too large for the arithmetic.
 */
#include "Platform/Hid/ReportDescriptor.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform::hid;

namespace {

std::variant<ReportDescriptorInfo, ReportDescriptorError> parse(const std::vector<std::uint8_t>& d) {
    return parseReportDescriptor(d.data(), d.size());
}

// A mail interface with numbered reports (0x58 out, 0x59 in, 63 data bytes each)
// followed by a consumer-control collection with a 1-byte input report.
const std::vector<std::uint8_t> kTwoCollections = {
    0x06, 0x58, 0xFF,                                            // usage page 0xFF58
    0x09, 0x01,                                                  // usage 1
    0xA1, 0x01,                                                  // collection (application)
    0x85, 0x58, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x02, 0x91, 0x02,  // report 0x58: 63 bytes out
    0x85, 0x59, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x03, 0x81, 0x02,  // report 0x59: 63 bytes in
    0xC0, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,                    // consumer control
    0x85, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02,              // 3 bits
    0x75, 0x05, 0x95, 0x01, 0x81, 0x03,                          // 5 bits padding
    0x85, 0x02, 0x75, 0x08, 0x95, 0x02, 0xB1, 0x02,              // feature report 2: 2 bytes
    0xC0,
};

TEST(ReportDescriptor, UsagePairsAndSizesWithReportIds) {
    auto result = parse(kTwoCollections);
    // ASSERT rather than EXPECT, because std::get on the wrong alternative throws; stopping here
    // gives a plain failure instead.
    ASSERT_TRUE(std::holds_alternative<ReportDescriptorInfo>(result));
    const auto& info = std::get<ReportDescriptorInfo>(result);
    // The usages 2 and 3 inside the first collection belong to its reports, so they must not show
    // up as pairs of their own.
    EXPECT_EQ(info.usagePairs, (std::vector<UsagePair>{{0xFF58, 1}, {0x0C, 1}}));
    EXPECT_TRUE(info.usesReportIds);
    EXPECT_EQ(info.maxInputReportSize, 64);  // 63 data bytes + report id
    EXPECT_EQ(info.maxOutputReportSize, 64);
    // Feature report 2 has 2 data bytes plus the id byte. Input report 1 adds 3 bits and 5 padding
    // bits to 8 bits, one byte, so padding has to be counted too.
    EXPECT_EQ(info.maxFeatureReportSize, 3);
    // Sizes per report id exclude the id byte.
    EXPECT_EQ(info.inputReportSizes, (std::map<std::uint8_t, std::int64_t>{{0x59, 63}, {0x01, 1}}));
    EXPECT_EQ(info.outputReportSizes, (std::map<std::uint8_t, std::int64_t>{{0x58, 63}}));
    EXPECT_EQ(info.featureReportSizes, (std::map<std::uint8_t, std::int64_t>{{0x02, 2}}));
}

TEST(ReportDescriptor, UnnumberedReportsNestedCollectionsAndExtendedUsages) {
    const std::vector<std::uint8_t> d = {
        0x0B, 0x01, 0x00, 0x58, 0xFF,        // extended usage 0xFF58:0001
        0x05, 0x01,                          // usage page 1 (not the collection's page)
        0xA1, 0x01, 0x09, 0x30, 0xA1, 0x00,  // nested physical collection: not a top-level pair
        0x75, 0x08, 0x95, 0x05, 0x81, 0x02, 0xC0, 0xA4,
        0x75, 0x10, 0x95, 0x02, 0x91, 0x02, 0xB4,  // push, 4 bytes out, pop
        0x95, 0x01, 0x91, 0x02,                    // restored size 8, count 1: one more byte out
        0xC0,
    };
    auto result = parse(d);
    ASSERT_TRUE(std::holds_alternative<ReportDescriptorInfo>(result));
    const auto& info = std::get<ReportDescriptorInfo>(result);
    // The four-byte usage holds its page in the upper half, and that page wins over the usage page
    // item that follows it.
    EXPECT_EQ(info.usagePairs, (std::vector<UsagePair>{{0xFF58, 1}}));
    EXPECT_FALSE(info.usesReportIds);
    EXPECT_EQ(info.maxInputReportSize, 5);
    // Two fields of 16 bits make 4 bytes. The pop brings back size 8, and the new count of 1 adds
    // one byte, 5 in all. Without the restore the last field would count 16 bits.
    EXPECT_EQ(info.maxOutputReportSize, 5);
    EXPECT_EQ(info.maxFeatureReportSize, 0);
    // Reports without an id are filed under key 0, and no id byte is added to the maximum sizes.
    EXPECT_EQ(info.outputReportSizes, (std::map<std::uint8_t, std::int64_t>{{0, 5}}));
    EXPECT_TRUE(info.featureReportSizes.empty());
}

TEST(ReportDescriptor, EmptyDescriptorHasNothing) {
    auto result = parse({});
    ASSERT_TRUE(std::holds_alternative<ReportDescriptorInfo>(result));
    EXPECT_TRUE(std::get<ReportDescriptorInfo>(result).usagePairs.empty());
}

TEST(ReportDescriptor, MalformedDescriptorsFail) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t offset;
    };
    // The offset is that of the item at fault: in the first case 0x06 at offset 2 promises two
    // data bytes and one follows. An unterminated collection is noticed at the end of the data, so
    // its offset equals the length.
    const Case cases[] = {
        {"truncated short item", {0x05, 0x01, 0x06, 0x58}, 2},
        {"truncated long item header", {0xFE, 0x04}, 0},
        {"truncated long item data", {0xFE, 0x04, 0x10, 0x01, 0x02}, 0},
        {"report id 0", {0x85, 0x00}, 0},
        {"report id above 255", {0x86, 0x00, 0x01}, 0},
        {"end without collection", {0xC0}, 0},
        {"unterminated collection", {0xA1, 0x01}, 2},
        {"pop without push", {0xB4}, 0},
    };
    for (const auto& c : cases) {
        auto result = parse(c.bytes);
        ASSERT_TRUE(std::holds_alternative<ReportDescriptorError>(result)) << c.name;
        EXPECT_EQ(std::get<ReportDescriptorError>(result).offset, c.offset) << c.name;
    }
}

TEST(ReportDescriptor, NestingAndStackLimitsAreEnforced) {
    std::vector<std::uint8_t> deep;
    // The <= opens one collection more than the limit.
    for (int i = 0; i <= kMaxCollectionDepth; ++i) deep.insert(deep.end(), {0xA1, 0x00});
    EXPECT_TRUE(std::holds_alternative<ReportDescriptorError>(parse(deep)));

    std::vector<std::uint8_t> pushes(kMaxGlobalStackDepth + 1, 0xA4);
    EXPECT_TRUE(std::holds_alternative<ReportDescriptorError>(parse(pushes)));
}

TEST(ReportDescriptor, HugeCountsSaturateInsteadOfOverflowing) {
    // Size and count are both 2^32 - 1 when read as unsigned. A single product, about 1.8e19,
    // already exceeds the signed 64-bit maximum of about 9.2e18, and a hundred input items add it
    // repeatedly.
    std::vector<std::uint8_t> d = {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 100; ++i) d.insert(d.end(), {0x81, 0x02});
    auto result = parse(d);
    ASSERT_TRUE(std::holds_alternative<ReportDescriptorInfo>(result));
    EXPECT_GT(std::get<ReportDescriptorInfo>(result).maxInputReportSize, 0);
}

}  // namespace
