// `Locale.webLocaleIdentifier`: the language the web interface is asked to show,
// as the page's "lang" parameter takes it.
#pragma once

#include <string>
#include <string_view>

namespace sharedmodel {

// The language subtag of a POSIX or BCP 47 locale identifier, in lower case:
// "de" for "de_DE.UTF-8", "pt" for "pt-BR", "en" for "C", "POSIX", the empty text
// and anything whose first subtag is not two or three ASCII letters.
std::string webLocaleIdentifier(std::string_view localeIdentifier);

// The user's message locale as the environment gives it (the first non-empty of
// LC_ALL, LC_MESSAGES and LANG), as a web locale identifier.
std::string currentWebLocaleIdentifier();

}  // namespace sharedmodel
