#include "SharedModel/JSON.h"

#include <utility>

#include "Platform/Files/BoundedJson.h"

namespace sharedmodel {

// Both walks below use an explicit stack: the values may come from outside (a
// server's settings, a web page's text), and their depth is theirs to choose.

void removeNulls(Json& json) {
    std::vector<Json*> pending{&json};
    while (!pending.empty()) {
        Json* value = pending.back();
        pending.pop_back();
        if (value->is_object()) {
            for (auto it = value->begin(); it != value->end();) {
                if (it->is_null()) {
                    it = value->erase(it);
                } else {
                    pending.push_back(&*it);
                    ++it;
                }
            }
        } else if (value->is_array()) {
            for (auto& element : *value) pending.push_back(&element);
        }
    }
}

std::optional<Json> jsonDictionary(std::string_view text) {
    auto json = jsonObjectOrArray(text);
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

std::optional<Json> jsonObjectOrArray(std::string_view text) {
    // Refused while parsed when nested deeper than kMaxJSONDepth: copying or
    // comparing such a value would recurse as deep as the document.
    Json json = platform::files::parseJsonWithin<Json>(text, kMaxJSONDepth);
    if (!json.is_object() && !json.is_array()) return std::nullopt;
    return json;
}

Json deepMerge(const Json& base, const Json& other) {
    if (!base.is_object() || !other.is_object()) return other;
    Json merged = base;
    // Each step merges `from` into `into`, both dictionaries.
    std::vector<std::pair<Json*, const Json*>> pending{{&merged, &other}};
    while (!pending.empty()) {
        auto [into, from] = pending.back();
        pending.pop_back();
        // Set the plain keys first: adding a key may move the dictionary's entries,
        // so pointers to its nested dictionaries are taken only afterwards.
        std::vector<std::string> nested;
        for (auto it = from->begin(); it != from->end(); ++it) {
            auto existing = into->find(it.key());
            if (existing != into->end() && existing->is_object() && it->is_object()) nested.push_back(it.key());
            else (*into)[it.key()] = *it;
        }
        for (const auto& key : nested) pending.emplace_back(&into->at(key), &from->at(key));
    }
    return merged;
}

}  // namespace sharedmodel
