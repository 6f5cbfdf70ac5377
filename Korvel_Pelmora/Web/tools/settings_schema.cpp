// Writes the page's settings schema (settings-schema.js) from the settings records'
// own field lists, their enumerations and the locale table, so that the page
// offers each setting with the control of its kind and never keeps a copy of its
// own:
//
//   window.korvelSettingsSchema = {
//     "groups": [{"key": "general", "fields": [
//        {"key": "autoAnswer", "kind": "switch"},
//        {"key": "equalizer", "kind": "choice", "options": ["Normal", "Bass", "Treble"]},
//        {"key": "ringerVolumeBase", "kind": "range", "min": 1, "max": 6},
//        {"key": "ehsSettings", "kind": "group", "fields": [...]}, ...]}, ...],
//     "languages": {"1031": "German (Germany)", ...}
//   };
//
//   settings_schema OUTPUT
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Gearbase/Settings.h"
#include "Platform/CommandLine/CommandLine.h"
#include "Platform/Locale/Locale.h"

namespace {

using nlohmann::json;
using namespace gearbase;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Value = T;
};

// Records with every field absent, to walk their field lists.
template <class R>
std::shared_ptr<R> blank();
template <>
std::shared_ptr<WiredHSLED> blank() {
    return std::make_shared<WiredHSLED>(std::nullopt, std::nullopt);
}
template <>
std::shared_ptr<LEDSettings> blank() {
    return std::make_shared<LEDSettings>(nullptr);
}
template <>
std::shared_ptr<EHSSettings> blank() {
    return std::make_shared<EHSSettings>(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}
template <>
std::shared_ptr<AudioPromptSettings> blank() {
    return std::make_shared<AudioPromptSettings>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}
template <>
std::shared_ptr<GeneralSettings> blank() {
    return std::make_shared<GeneralSettings>(GeneralSettings::Fields{});
}

// The texts a settings field offers from a list the settings answer carries.
std::optional<std::string> offeredList(std::string_view key) {
    if (key == "phoneName") return "phoneNames";
    return std::nullopt;
}

template <class R>
json fieldsOf(R& record);

template <class F>
std::optional<json> describe(std::string_view key, F& field) {
    json entry{{"key", std::string(key)}};
    if constexpr (std::is_same_v<F, Language>) {
        entry["kind"] = "language";
        entry["list"] = "voicePromptLanguages";
    } else if constexpr (requires { field.pointer; }) {
        using P = std::remove_cvref_t<decltype(field.pointer)>;
        using R = typename P::element_type;
        if constexpr (std::is_same_v<R, DeviceID>) {
            return std::nullopt;  // which base the settings belong to, not a setting
        } else {
            auto record = blank<R>();
            entry["kind"] = "group";
            entry["fields"] = fieldsOf(*record);
        }
    } else if constexpr (IsOptional<F>::value) {
        using V = typename IsOptional<F>::Value;
        if constexpr (std::is_same_v<V, bool>) {
            entry["kind"] = "switch";
        } else if constexpr (IntegerEnumeration<V>) {
            entry["kind"] = "choice";
            json options = json::array();
            for (const auto& c : EnumTraits<V>::cases) options.push_back(std::string(c.text));
            entry["options"] = options;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
            entry["kind"] = "range";
            entry["min"] = kVolumeRange.min;
            entry["max"] = kVolumeRange.max;
        } else if constexpr (std::is_same_v<V, std::string>) {
            auto list = offeredList(key);
            entry["kind"] = list ? "choice" : "text";
            if (list) entry["list"] = *list;
        } else {
            return std::nullopt;  // the offered lists themselves
        }
    } else {
        static_assert(sizeof(F) == 0, "a settings field of a kind the page has no control for");
    }
    return entry;
}

template <class R>
json fieldsOf(R& record) {
    json fields = json::array();
    R::forEachField(record, [&](const char* key, auto&& field) {
        if (auto entry = describe(key, field)) fields.push_back(std::move(*entry));
    });
    return fields;
}

// Windows locale code -> English name, for every locale of the table that has both.
json languages() {
    const auto& database = platform::locale::systemDatabase();
    json names = json::object();
    for (const auto& identifier : database.availableLocaleIdentifiers()) {
        auto code = database.windowsLocaleCode(identifier);
        if (code == 0 || names.contains(std::to_string(code))) continue;
        // The code's own locale names it ("en_US" for 1033, whichever locale led here).
        auto canonical = database.localeIdentifier(code);
        auto name = database.englishDisplayName(canonical ? *canonical : identifier);
        if (name) names[std::to_string(code)] = *name;
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    platform::commandline::Parser parser(
        "settings_schema",
        "Writes the page's settings schema (settings-schema.js) to OUTPUT: every setting with the\n"
        "control of its kind, from the settings records, and the languages of the locale table.");
    parser.operand("OUTPUT", output);
    if (auto exit = parser.parse(argc, argv)) return *exit;
    DeviceSettings root(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    json groups = json::array();
    DeviceSettings::forEachField(root, [&](const char* key, auto&& field) {
        if (auto entry = describe(key, field); entry && (*entry)["kind"] == "group") {
            groups.push_back({{"key", (*entry)["key"]}, {"fields", (*entry)["fields"]}});
        }
    });
    json schema{{"groups", groups}, {"languages", languages()}};
    std::ofstream out(output, std::ios::trunc);
    out << "// Made by the build (settings_schema) from the settings records; not edited by hand.\n"
        << "window.korvelSettingsSchema = " << schema.dump(1) << ";\n";
    out.close();
    if (!out) {
        std::cerr << "settings_schema: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
