// Fuzz target: the settings text the web page saves. Text -> jsonDictionary ->
// saveWebUIDefaults; an accepted save stores exactly the four settings it names, a
// refused one stores nothing. The raw text is also checked as a server address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "SharedModel/GroupDefaults.h"
#include "SharedModel/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (sharedmodel::isAcceptableServerAddress(text)) {
        if (text.size() < 8 || text.find("://") == std::string_view::npos) std::abort();
    }
    auto dictionary = sharedmodel::jsonDictionary(text);
    if (!dictionary) return 0;
    const sharedmodel::DefaultsValue before{{"serverBaseURI", "https://old.example.test"}, {"udid", "u"}};
    auto store = std::make_shared<platform::defaults::MemoryStore>(before);
    sharedmodel::GroupDefaults defaults(store);
    if (!defaults.saveWebUIDefaults(*dictionary)) {
        if (store->dictionary() != before) std::abort();
        return 0;
    }
    auto after = store->dictionary();
    if (after.value("udid", "") != "u") std::abort();
    for (const char* key : {"updateTimeInterval", "showsInMenuBar", "serverBaseURI", "toolUpdatesURI"}) {
        auto given = dictionary->find(key);
        if (given == dictionary->end()) continue;
        bool stored = after.contains(key);
        if (given->is_null() ? stored : (!stored || sharedmodel::Json::parse(after[key].dump()) != *given))
            std::abort();
    }
    for (auto& [key, value] : after.items()) {
        if (key != "udid" && key != "updateTimeInterval" && key != "showsInMenuBar" && key != "serverBaseURI" &&
            key != "toolUpdatesURI")
            std::abort();
    }
    return 0;
}
