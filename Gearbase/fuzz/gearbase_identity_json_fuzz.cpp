// Fuzz target: keyed (JSON) decoding of DeviceID and Language from outside text, as
// the web interface sends it. Decoding errors are expected; anything else is not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Gearbase/Coding.h"
#include "Gearbase/DeviceID.h"
#include "Gearbase/Language.h"
#include "Platform/Locale/Locale.h"

// Parses the input once, then runs both decoders on the same value and encodes whatever they
// accept. Only DecodingError is caught, so another exception ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gearbase;
    // Static, so it is built once for all inputs. One row has no display name, and the split
    // literal keeps the "a" of "ais" out of the hex escape before it. The text "German (Germany)"
    // gives 1031.
    static const platform::locale::TableLocaleDatabase table({{"de_DE", "German (Germany)", 1031},
                                                              {"fr_FR",
                                                               "Fran\xC3\xA7"
                                                               "ais",
                                                               1036},
                                                              {"none", std::nullopt, 1}});
    coding::DecodingOptions options{&table};
    coding::Json json;
    try {
        json = coding::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const coding::DecodingError&) {
        return 0;
    }
    try {
        // With the replace handler, dump substitutes invalid UTF-8 rather than throwing an
        // exception that the catch below would miss.
        auto id = coding::decode(json, DeviceID::fromJSON, &options);
        (void)id->toJSON().dump(-1, ' ', false, coding::Json::error_handler_t::replace);
    } catch (const coding::DecodingError&) {
    }
    // A separate try, so input that DeviceID rejects, such as a bare number, can still reach
    // Language.
    try {
        auto language = coding::decode(json, Language::fromJSON, &options);
        (void)language.toJSON();
    } catch (const coding::DecodingError&) {
    }
    return 0;
}
