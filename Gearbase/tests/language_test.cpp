/*
 * Checks that a language decodes from JSON either as an integer code or as an English display name
 * looked up in a locale database, and that it encodes back to a number. Most lookups go through a
 * small fixed table handed over in the decoding options, which keeps results independent of
 * installed locale data. Bad input must end in a DecodingError whose text separates an unknown
 * name from a wrong JSON type and whose path names the entry.
 */
#include "Gearbase/Language.h"

#include <gtest/gtest.h>

#include "Platform/Locale/Locale.h"

namespace gearbase {
namespace {

using coding::DecodingError;
using coding::DecodingOptions;
using coding::Json;

// Built on first use and kept for the whole run, so the pointer that decode puts in its options
// stays valid. Row order matters because of the two "Twin" entries.
const platform::locale::TableLocaleDatabase& table() {
    static const platform::locale::TableLocaleDatabase db({
        {"xx_NONAME", std::nullopt, 9999},  // no display name: skipped
        {"de_DE", "German (Germany)", 1031},
        {"de_CH", "German (Switzerland)", 2055},
        {"fr_FR",
         "Fran\xC3\xA7"
         "ais",
         1036},  // precomposed ç
        {"twin_1", "Twin", 111},
        {"twin_2", "Twin", 222},  // same name: the first wins
        {"nolcid", "No Code", 0},
    });
    return db;
}

// The options live on this stack frame and are needed just for the call. Passing nullptr for db
// leaves the choice of database to the decoder.
Language decode(const Json& json, const platform::locale::LocaleDatabase* db = &table()) {
    DecodingOptions options{db};
    return coding::decode(json, Language::fromJSON, &options);
}

TEST(Language, DecodesNumbersUnchanged) {
    EXPECT_EQ(decode(1031).wrappedValue(), 1031);
    EXPECT_EQ(decode(0).wrappedValue(), 0);
    EXPECT_EQ(decode(-5).wrappedValue(), -5);
    EXPECT_EQ(decode(123456789).wrappedValue(), 123456789);           // no check that it names a locale
    EXPECT_EQ(decode(coding::parse("1031.0")).wrappedValue(), 1031);  // integral: still an integer
}

TEST(Language, DecodesEnglishDisplayNames) {
    EXPECT_EQ(decode("German (Germany)").wrappedValue(), 1031);
    EXPECT_EQ(decode("German (Switzerland)").wrappedValue(), 2055);
    EXPECT_EQ(decode("Twin").wrappedValue(), 111);
    // The literal is split because a hex escape takes as many hex digits as follow: without the
    // break, the "a" of "ais" would be read as part of \xA7.
    EXPECT_EQ(decode("Fran\xC3\xA7"
                     "ais")
                  .wrappedValue(),
              1036);
    // These bytes differ from the table's spelling yet must match, so names are compared by
    // canonical equivalence, not byte by byte.
    EXPECT_EQ(decode("Franc\xCC\xA7"
                     "ais")
                  .wrappedValue(),
              1036);  // c + combining cedilla
    // Zero found in the table is a valid result, distinct from a name that is not found.
    EXPECT_EQ(decode("No Code").wrappedValue(), 0);
}

TEST(Language, DecodesWithTheIcuDatabase) {
    EXPECT_EQ(decode("German (Germany)", nullptr).wrappedValue(), 1031);
    EXPECT_EQ(decode("English (United States)", &platform::locale::systemDatabase()).wrappedValue(), 1033);
}

TEST(Language, Failures) {
    struct Row {
        const char* json;
        const char* description;
    };
    // Strings that match no name, including wrong case, outer spaces and digits in quotes, give
    // the "value" message; other JSON kinds give the "type" message. The last number is 2^64, one
    // more than an unsigned 64-bit integer can hold. The j delimiters are needed where the text
    // itself contains a parenthesis followed by a quote.
    const std::vector<Row> rows = {
        {R"("1031")", "Unsupported `Language` value"},
        {R"j("german (germany)")j", "Unsupported `Language` value"},
        {R"j(" German (Germany)")j", "Unsupported `Language` value"},
        {R"j("German (Germany) ")j", "Unsupported `Language` value"},
        {R"("")", "Unsupported `Language` value"},
        {R"(1031.5)", "Unsupported `Language` type"},
        {R"(true)", "Unsupported `Language` type"},
        {R"(false)", "Unsupported `Language` type"},
        {R"(null)", "Unsupported `Language` type"},
        {R"({})", "Unsupported `Language` type"},
        {R"([1031])", "Unsupported `Language` type"},
        {R"(18446744073709551616)", "Unsupported `Language` type"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            decode(coding::parse(row.json));
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(e.debugDescription(), row.description);
        }
    }
}

TEST(Language, ErrorCarriesTheCodingPathOfTheEntry) {
    auto json = coding::parse(R"({"audioPrompt": {"voicePromptLanguage": "Klingon"}})");
    DecodingOptions options{&table()};
    try {
        // Decoding through a nested container makes the path grow by one key per level, so the
        // error points at the inner entry and not at the root.
        coding::decode(
            json,
            [](const coding::Decoder& d) {
                return d.container().nestedContainer("audioPrompt").decode("voicePromptLanguage", Language::fromJSON);
            },
            &options);
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(coding::describePath(e.codingPath()), "audioPrompt.voicePromptLanguage");
        EXPECT_EQ(e.debugDescription(), "Unsupported `Language` value");
        EXPECT_STREQ(e.what(), "Unsupported `Language` value (coding path: audioPrompt.voicePromptLanguage)");
    }
}

TEST(Language, Encoding) {
    EXPECT_EQ(Language(1031).toJSON().dump(), "1031");
    // An absent code is written as an empty object, not null, and the decoder rejects an object as
    // an unsupported type.
    EXPECT_EQ(Language().toJSON().dump(), "{}");
    EXPECT_EQ(Language(std::nullopt).wrappedValue(), std::nullopt);
    // What an absent code writes does not read back.
    EXPECT_THROW(decode(Language().toJSON()), DecodingError);
    Language l;
    l.setWrappedValue(2055);
    EXPECT_EQ(decode(l.toJSON()), l);
}

}  // namespace
}  // namespace gearbase
