// Fuzz target: the configuration check's comparison and merge of a device's
// settings with the update server's. Input: the current settings' text, a line
// break, the server settings' text. Whatever the two objects hold, the server's
// settings merged over the current ones must no longer differ from the server's,
// and no object differs from itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Cloudkeeper/ServerSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cut = text.find('\n');
    if (cut == std::string_view::npos) return 0;
    auto current = sharedmodel::jsonDictionary(text.substr(0, cut));
    auto server = sharedmodel::jsonDictionary(text.substr(cut + 1));
    if (!current || !server) return 0;
    if (cloudkeeper::settingsDiffer(*current, *current) || cloudkeeper::settingsDiffer(*server, *server)) std::abort();
    (void)cloudkeeper::settingsDiffer(*current, *server);
    if (cloudkeeper::settingsDiffer(sharedmodel::deepMerge(*current, *server), *server)) std::abort();
    return 0;
}
