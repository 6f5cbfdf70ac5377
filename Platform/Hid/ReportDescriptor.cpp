/*
 * Turns a HID report descriptor into usage pairs and report sizes in one forward pass over its
 * items. Global items update a running state that later main items read, a local usage item names
 * the next main item, and main items add bits to a total per kind and report id or open and close
 * collections. After the last item the totals are rounded up to bytes and the largest of each kind
 * is picked. A malformed item ends the parse with an error and a byte offset, and the partial
 * result is dropped.
 */
#include "Platform/Hid/ReportDescriptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

namespace platform::hid {

namespace {

// Item types and tags of short items.
constexpr unsigned kTypeMain = 0, kTypeGlobal = 1, kTypeLocal = 2;
constexpr unsigned kMainInput = 8, kMainOutput = 9, kMainCollection = 10, kMainFeature = 11, kMainEndCollection = 12;
constexpr unsigned kGlobalUsagePage = 0, kGlobalReportSize = 7, kGlobalReportId = 8, kGlobalReportCount = 9,
                   kGlobalPush = 10, kGlobalPop = 11;
constexpr unsigned kLocalUsage = 0;
constexpr std::uint8_t kLongItemPrefix = 0xFE;

// Report sizes are summed in bits and capped well below overflow; a descriptor
// that claims more than this is nonsense anyway.
constexpr std::uint64_t kMaxBits = std::uint64_t{1} << 40;

// These values outlive main items: each stays in force until another global item sets it or a pop
// brings back a saved copy. Push and pop save and restore all four together, the report id
// included.
struct Globals {
    std::uint32_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

}  // namespace

// An empty descriptor is valid, even with a null pointer, and gives no usage pairs and sizes of 0.
// In the loop pos never passes length, so the unsigned length - pos in the bounds checks cannot
// wrap.
std::variant<ReportDescriptorInfo, ReportDescriptorError> parseReportDescriptor(const std::uint8_t* data,
                                                                                std::size_t length) {
    if (data == nullptr && length != 0) return ReportDescriptorError{"no data", 0};
    ReportDescriptorInfo info;
    Globals globals;
    std::vector<Globals> stack;
    bool haveUsage = false;
    std::uint32_t firstUsage = 0;
    bool firstUsageExtended = false;
    int depth = 0;
    std::map<std::uint32_t, std::uint64_t> bits[3];  // input, output, feature; by report id

    std::size_t pos = 0;
    while (pos < length) {
        const std::size_t itemOffset = pos;
        const std::uint8_t prefix = data[pos++];
        if (prefix == kLongItemPrefix) {
            // Long item: size byte, tag byte, then data. Nothing here uses them.
            if (length - pos < 2) return ReportDescriptorError{"truncated long item", itemOffset};
            const std::size_t size = data[pos];
            pos += 2;
            if (length - pos < size) return ReportDescriptorError{"truncated long item", itemOffset};
            pos += size;
            continue;
        }
        // The low two bits of the prefix index this table, so code 3 means four data bytes, not
        // three. For the bytes 75 08, prefix 0x75 gives size 1, type 1 (global) and tag 7 (report
        // size), and the value is 8.
        static constexpr std::size_t kSizes[4] = {0, 1, 2, 4};
        const std::size_t size = kSizes[prefix & 0x3];
        const unsigned type = (prefix >> 2) & 0x3;
        const unsigned tag = prefix >> 4;
        if (length - pos < size) return ReportDescriptorError{"truncated item", itemOffset};
        std::uint32_t value = 0;
        // Data is little-endian: 06 00 FF sets the usage page to 0xFF00. An item without data has
        // the value 0.
        for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t{data[pos + i]} << (8 * i);
        pos += size;

        if (type == kTypeMain) {
            switch (tag) {
                case kMainInput:
                case kMainOutput:
                case kMainFeature: {
                    const int kind = tag == kMainInput ? 0 : tag == kMainOutput ? 1 : 2;
                    // The lookup creates the entry, so even a report of zero bits is listed, with
                    // size 0. Several items of the same kind and id add up, also when other
                    // reports stand between them.
                    std::uint64_t& sum = bits[kind][globals.reportId];
                    const std::uint64_t add = std::uint64_t{globals.reportSize} * globals.reportCount;
                    // Both operands are at most 2^40, so their sum cannot overflow 64 bits before
                    // it is capped again.
                    sum = std::min(kMaxBits, sum + std::min(kMaxBits, add));
                    break;
                }
                case kMainCollection:
                    if (depth == 0) {
                        UsagePair pair;
                        // A four-byte usage carries its own page in the upper half: 0x00010006 is
                        // page 1, usage 6, whatever the global page is. A shorter usage takes the
                        // global page as it stands at the collection, not at the usage item.
                        if (haveUsage && firstUsageExtended) {
                            pair.usagePage = firstUsage >> 16;
                            pair.usage = firstUsage & 0xFFFF;
                        } else {
                            pair.usagePage = globals.usagePage;
                            pair.usage = haveUsage ? firstUsage : 0;
                        }
                        info.usagePairs.push_back(pair);
                    }
                    if (++depth > kMaxCollectionDepth)
                        return ReportDescriptorError{"collections nested too deeply", itemOffset};
                    break;
                case kMainEndCollection:
                    if (depth == 0) return ReportDescriptorError{"end of collection without a collection", itemOffset};
                    --depth;
                    break;
                default: break;
            }
            // Local state ends with every main item, whatever its tag, so a usage given before an
            // input item cannot name a collection that follows it.
            haveUsage = false;
            firstUsageExtended = false;
        } else if (type == kTypeGlobal) {
            switch (tag) {
                case kGlobalUsagePage: globals.usagePage = value; break;
                case kGlobalReportSize: globals.reportSize = value; break;
                case kGlobalReportCount: globals.reportCount = value; break;
                case kGlobalReportId:
                    if (value == 0 || value > 0xFF)
                        return ReportDescriptorError{fmt::format("invalid report id {}", value), itemOffset};
                    globals.reportId = value;
                    info.usesReportIds = true;
                    break;
                case kGlobalPush:
                    // Sixteen saved states fit; the seventeenth push without a pop fails.
                    if (static_cast<int>(stack.size()) >= kMaxGlobalStackDepth)
                        return ReportDescriptorError{"global item stack overflow", itemOffset};
                    stack.push_back(globals);
                    break;
                case kGlobalPop:
                    if (stack.empty()) return ReportDescriptorError{"pop without push", itemOffset};
                    globals = stack.back();
                    stack.pop_back();
                    break;
                default: break;
            }
        } else if (type == kTypeLocal) {
            // The first usage wins; further ones before the same main item are ignored.
            if (tag == kLocalUsage && !haveUsage) {
                haveUsage = true;
                firstUsage = value;
                firstUsageExtended = size == 4;
            }
        }
    }
    if (depth != 0) return ReportDescriptorError{"unterminated collection", length};

    const std::int64_t idByte = info.usesReportIds ? 1 : 0;
    auto sizes = [](const std::map<std::uint32_t, std::uint64_t>& m) {
        std::map<std::uint8_t, std::int64_t> bytes;
        for (const auto& [id, b] : m)
            bytes.emplace(static_cast<std::uint8_t>(id), static_cast<std::int64_t>((b + 7) / 8));
        return bytes;
    };
    auto largest = [&](const std::map<std::uint8_t, std::int64_t>& m) -> std::int64_t {
        // A kind without reports stays 0 and gets no id byte, even when the descriptor numbers its
        // reports.
        if (m.empty()) return 0;
        std::int64_t max = 0;
        for (const auto& [id, size] : m) max = std::max(max, size);
        return max + idByte;
    };
    info.inputReportSizes = sizes(bits[0]);
    info.outputReportSizes = sizes(bits[1]);
    info.featureReportSizes = sizes(bits[2]);
    info.maxInputReportSize = largest(info.inputReportSizes);
    info.maxOutputReportSize = largest(info.outputReportSizes);
    info.maxFeatureReportSize = largest(info.featureReportSizes);
    return info;
}

}  // namespace platform::hid
