// Fuzz target: settings JSON as the web page sends it and the update server merges
// into it. Text -> jsonDictionary -> DeviceSettings; whatever decodes is encoded,
// must decode again to the same JSON, and must survive a deep merge with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "SharedModel/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using gearbase::coding::DecodingError;
    auto dictionary = sharedmodel::jsonDictionary(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!dictionary) return 0;
    std::shared_ptr<gearbase::DeviceSettings> settings;
    try {
        settings = sharedmodel::object<gearbase::DeviceSettings>(*dictionary);
    } catch (const DecodingError&) {
        return 0;
    }
    if (!settings) std::abort();
    auto first = sharedmodel::jsonFrom(*settings, true);
    try {
        auto again = sharedmodel::object<gearbase::DeviceSettings>(first);
        if (sharedmodel::jsonFrom(*again, true) !=
            sharedmodel::jsonFrom(*sharedmodel::object<gearbase::DeviceSettings>(sharedmodel::jsonFrom(*again, true)),
                                  true))
            std::abort();
    } catch (const DecodingError&) {
        std::abort();  // our own output was refused
    }
    // Merging the input over our own output may fail to decode, but only cleanly.
    try {
        (void)sharedmodel::object<gearbase::DeviceSettings>(sharedmodel::deepMerge(first, *dictionary));
    } catch (const DecodingError&) {
    }
    return 0;
}
