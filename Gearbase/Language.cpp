/*
 * Reads a language from JSON as either an integer code or an English display name, and writes it
 * back as the integer.
 */
#include "Gearbase/Language.h"

#include "Platform/Locale/Locale.h"

namespace gearbase {

Language Language::fromJSON(const coding::Decoder& decoder) {
    auto value = decoder.singleValueContainer();
    try {
        return Language(value.decodeInt64());
    } catch (const coding::DecodingError&) {
        // Not an integer: try a text.
    }
    std::string text;
    try {
        text = value.decodeString();
    } catch (const coding::DecodingError&) {
        value.dataCorrupted("Unsupported `Language` type");
    }

    // A database set in the decoder's options takes precedence over the system's, which lets a
    // caller fix the set of names that are recognised.
    const auto* database = decoder.options().localeDatabase;
    const auto& locales = database ? *database : platform::locale::systemDatabase();
    for (const auto& identifier : locales.availableLocaleIdentifiers()) {
        auto name = locales.englishDisplayName(identifier);
        if (!name) continue;
        // The first match in the database's order wins if several identifiers share a display
        // name.
        if (platform::locale::canonicallyEquivalent(*name, text))
            return Language(static_cast<int64_t>(locales.windowsLocaleCode(identifier)));
    }
    value.dataCorrupted("Unsupported `Language` value");
}

coding::Json Language::toJSON() const {
    if (wrappedValue_) return coding::Json(*wrappedValue_);
    // An absent value is written as {}, not null.
    return coding::Json::object();
}

}  // namespace gearbase
