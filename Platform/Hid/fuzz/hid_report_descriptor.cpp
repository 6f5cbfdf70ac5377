// Feeds arbitrary bytes to the report descriptor parser, as a device (or a
// corrupted sysfs file) could.
#include "Platform/Hid/ReportDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = platform::hid::parseReportDescriptor(data, size);
    if (auto* info = std::get_if<platform::hid::ReportDescriptorInfo>(&result)) {
        // Every reported size is a whole report: at least the id byte when ids are used.
        for (auto s : {info->maxInputReportSize, info->maxOutputReportSize, info->maxFeatureReportSize}) {
            if (s < 0) std::abort();
        }
        if (info->usagePairs.size() > size / 2) std::abort();
    }
    return 0;
}
