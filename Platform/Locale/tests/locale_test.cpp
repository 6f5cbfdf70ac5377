#include "Platform/Locale/Locale.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::locale {
namespace {

TEST(IcuLocaleDatabase, EnglishDisplayNamesAndWindowsCodes) {
    const auto& db = systemDatabase();
    auto ids = db.availableLocaleIdentifiers();
    // A lower bound, because the exact number of locales varies with the ICU data.
    EXPECT_GT(ids.size(), 100u);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "de_DE"), ids.end());

    struct Row {
        const char* identifier;
        const char* englishName;
        uint32_t lcid;
    };
    // A code is the sublanguage times 1024 plus the language: 1031 is 1 * 1024 + 7 and 2055 is 2 *
    // 1024 + 7, both German, so de_DE and de_CH must not collapse into one on the way back.
    for (const Row& row : {Row{"de_DE", "German (Germany)", 1031}, Row{"en_US", "English (United States)", 1033},
                           Row{"fr_CH", "French (Switzerland)", 4108}, Row{"de_CH", "German (Switzerland)", 2055}}) {
        SCOPED_TRACE(row.identifier);
        EXPECT_EQ(db.englishDisplayName(row.identifier), row.englishName);
        EXPECT_EQ(db.windowsLocaleCode(row.identifier), row.lcid);
        EXPECT_EQ(db.localeIdentifier(row.lcid), row.identifier);
    }
    EXPECT_EQ(db.displayName("de_DE", "de_DE"), "Deutsch (Deutschland)");
}

TEST(IcuLocaleDatabase, UnknownIdentifiersAndCodes) {
    const auto& db = systemDatabase();
    EXPECT_EQ(db.englishDisplayName("xx"), std::nullopt);
    EXPECT_EQ(db.englishDisplayName(""), std::nullopt);
    EXPECT_EQ(db.windowsLocaleCode("xx"), 0u);
    EXPECT_EQ(db.windowsLocaleCode(""), 0u);
    // 0 is what windowsLocaleCode returns for "no code", so it must not lead back to a locale.
    EXPECT_EQ(db.localeIdentifier(0), std::nullopt);
    EXPECT_EQ(db.localeIdentifier(99999), std::nullopt);
}

TEST(TableLocaleDatabase, AnswersFromItsRowsInOrder) {
    // Deliberately unsorted and with a repeated name, so that sorting or merging rows would show.
    TableLocaleDatabase db({{"zz_NONAME", std::nullopt, 7}, {"aa_AA", "Alpha", 100}, {"bb_BB", "Alpha", 200}});
    EXPECT_EQ(db.availableLocaleIdentifiers(), (std::vector<std::string>{"zz_NONAME", "aa_AA", "bb_BB"}));
    EXPECT_EQ(db.englishDisplayName("zz_NONAME"), std::nullopt);
    EXPECT_EQ(db.englishDisplayName("aa_AA"), "Alpha");
    EXPECT_EQ(db.windowsLocaleCode("bb_BB"), 200u);
    EXPECT_EQ(db.windowsLocaleCode("cc_CC"), 0u);
    EXPECT_EQ(db.localeIdentifier(100), "aa_AA");
    EXPECT_EQ(db.localeIdentifier(5), std::nullopt);
}

TEST(Text, CanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEquivalent("caf\xC3\xA9", "cafe\xCC\x81"));  // precomposed vs combining acute
    EXPECT_TRUE(canonicallyEquivalent("", ""));
    EXPECT_FALSE(canonicallyEquivalent("German", "german"));
    EXPECT_FALSE(canonicallyEquivalent("German", " German"));
    // Compatibility forms are not canonical: the "fi" ligature is not "fi".
    EXPECT_FALSE(canonicallyEquivalent("\xEF\xAC\x81", "fi"));
    // Invalid UTF-8 compares byte for byte.
    EXPECT_TRUE(canonicallyEquivalent("\xFF", "\xFF"));
    // Decoding both bytes to the replacement character would make them equal.
    EXPECT_FALSE(canonicallyEquivalent("\xFF", "\xFE"));
}

TEST(Text, CharactersAreWhatUsersSee) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("1234567890123456"), 16u);
    EXPECT_EQ(characterCount("\xC3\xBC"), 1u);                          // ü, two bytes
    EXPECT_EQ(characterCount("e\xCC\x81x"), 2u);                        // e + combining acute, x
    EXPECT_EQ(characterCount("a\r\nb"), 3u);                            // CR LF is one character
    EXPECT_EQ(characterCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up + skin tone
    EXPECT_EQ(characterPrefix("abcdef", 4), "abcd");
    EXPECT_EQ(characterPrefix("abc", 10), "abc");
    // Two characters are four bytes here; counting bytes would return a single ü.
    EXPECT_EQ(characterPrefix("\xC3\xBC\xC3\xBC\xC3\xBC", 2), "\xC3\xBC\xC3\xBC");
    // The literal is split because b and c are hex digits and would otherwise extend the \x81
    // escape.
    EXPECT_EQ(characterPrefix("e\xCC\x81"
                              "bc",
                              1),
              "e\xCC\x81");
    EXPECT_EQ(characterPrefix("\xC3\xBC", 0), "");
}

}  // namespace
}  // namespace platform::locale
