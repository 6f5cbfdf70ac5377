/*
 * Reduces a locale name, given or taken from the environment, to a bare language code, with "en"
 * whenever none can be read.
 */
#include "SharedModel/WebLocale.h"

#include <cstdlib>

namespace sharedmodel {

std::string webLocaleIdentifier(std::string_view localeIdentifier) {
    // Without a separator the search gives npos, and substr then takes the whole text.
    std::string_view subtag = localeIdentifier.substr(0, localeIdentifier.find_first_of("_-.@"));
    if (subtag.size() < 2 || subtag.size() > 3) return "en";
    std::string language;
    for (char c : subtag) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return "en";
        language += c;
    }
    return language;
}

std::string currentWebLocaleIdentifier() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // A variable set to empty text counts as unset.
        if (value && *value) return webLocaleIdentifier(value);
    }
    return "en";
}

}  // namespace sharedmodel
