// Reads what the HID manager reports about a device from its report descriptor:
// the usage pairs of the top-level collections, the size of every report by kind
// and report id, and the largest report of each kind.
#pragma once

#include "Platform/Hid/Hid.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform::hid {

struct ReportDescriptorInfo {
    // One pair per top-level collection, in descriptor order.
    std::vector<UsagePair> usagePairs;
    // Largest report of each kind in bytes, including the report-id byte when the
    // descriptor numbers its reports; 0 when there is no such report.
    std::int64_t maxInputReportSize = 0;
    std::int64_t maxOutputReportSize = 0;
    std::int64_t maxFeatureReportSize = 0;
    bool usesReportIds = false;
    // The bytes of each report after its report-id byte, by report id (0 when the
    // descriptor numbers no reports), rounded up to whole bytes.
    std::map<std::uint8_t, std::int64_t> inputReportSizes;
    std::map<std::uint8_t, std::int64_t> outputReportSizes;
    std::map<std::uint8_t, std::int64_t> featureReportSizes;
};

struct ReportDescriptorError {
    std::string message;
    std::size_t offset = 0;  // byte offset of the offending item
};

// Parses a report descriptor. Fails on truncated items, a report id of 0 or
// above 255, unbalanced collections, push/pop misuse and nesting deeper than the
// limits below.
std::variant<ReportDescriptorInfo, ReportDescriptorError> parseReportDescriptor(const std::uint8_t* data,
                                                                                std::size_t length);

inline constexpr int kMaxGlobalStackDepth = 16;
inline constexpr int kMaxCollectionDepth = 64;

}  // namespace platform::hid
