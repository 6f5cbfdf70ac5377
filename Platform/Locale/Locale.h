// The locale database (identifiers, English display names, Windows locale codes)
// and the Unicode text helpers the device model needs, on ICU.
//
// `LocaleDatabase` is an interface so that tests can hand a table instead of ICU:
// `TableLocaleDatabase` answers from the rows it is given, in their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::locale {

class LocaleDatabase {
public:
    virtual ~LocaleDatabase() = default;

    // The available locale identifiers ("de_DE", "en_US", ...), in the database's
    // order.
    virtual std::vector<std::string> availableLocaleIdentifiers() const = 0;
    // The display name of `identifier` in the language of `displayLocale`
    // ("German (Germany)" for "de_DE" in "en_US"); none when the database has no
    // name for it.
    virtual std::optional<std::string> displayName(std::string_view identifier,
                                                   std::string_view displayLocale) const = 0;
    // The Windows locale code (LCID) of `identifier`; 0 when it has none.
    virtual uint32_t windowsLocaleCode(std::string_view identifier) const = 0;
    // The identifier of a Windows locale code; none when the code is unknown.
    virtual std::optional<std::string> localeIdentifier(uint32_t windowsLocaleCode) const = 0;

    // The English display name ("en_US") of `identifier`.
    std::optional<std::string> englishDisplayName(std::string_view identifier) const {
        return displayName(identifier, "en_US");
    }
};

// The platform's database (ICU). Thread-safe; lives for the whole process.
const LocaleDatabase& systemDatabase();

class IcuLocaleDatabase final : public LocaleDatabase {
public:
    std::vector<std::string> availableLocaleIdentifiers() const override;
    std::optional<std::string> displayName(std::string_view identifier, std::string_view displayLocale) const override;
    uint32_t windowsLocaleCode(std::string_view identifier) const override;
    std::optional<std::string> localeIdentifier(uint32_t windowsLocaleCode) const override;
};

// A database of given rows, for tests. Display names are the rows' English names
// whatever the display locale; a row without one has no display name.
class TableLocaleDatabase final : public LocaleDatabase {
public:
    struct Row {
        std::string identifier;
        std::optional<std::string> englishName;
        uint32_t windowsLocaleCode = 0;
    };

    explicit TableLocaleDatabase(std::vector<Row> rows) : rows_(std::move(rows)) {}

    std::vector<std::string> availableLocaleIdentifiers() const override;
    std::optional<std::string> displayName(std::string_view identifier, std::string_view displayLocale) const override;
    uint32_t windowsLocaleCode(std::string_view identifier) const override;
    std::optional<std::string> localeIdentifier(uint32_t windowsLocaleCode) const override;

private:
    std::vector<Row> rows_;
};

// True when the two UTF-8 texts are canonically equivalent Unicode (equal after
// NFC normalisation): "é" as one code point equals "e" + combining acute. Texts
// that are not valid UTF-8 compare byte for byte.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// Character counting as users see characters (extended grapheme clusters), for
// rules that speak of "the number of characters" of a text.
std::size_t characterCount(std::string_view utf8);
// The first `count` characters of `utf8` (the whole text when it has fewer).
std::string characterPrefix(std::string_view utf8, std::size_t count);

}  // namespace platform::locale
