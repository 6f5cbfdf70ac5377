// Text from outside as a log line shows it: one line, no control codes, bounded.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Logging/OutsideText.h"

namespace platform::logging {
namespace {

using namespace std::string_literals;

TEST(OutsideTextTest, ControlCharactersAndBytesThatAreNoTextBecomeEscapes) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "plain text"},
        {"one\ntwo\r\n\tthree", "one\\ntwo\\r\\n\\tthree"},
        // A forged line with colour codes and a cursor move.
        {"\n2026-01-01 00:00:00.000 [korvel] \x1b[32minfo\x1b[0m ok\x1b[2J",
         "\\n2026-01-01 00:00:00.000 [korvel] \\x1B[32minfo\\x1B[0m ok\\x1B[2J"},
        {"a\0b\x7f"s, "a\\x00b\\x7F"},
        // A backslash is escaped too, so an escape in the text cannot pass for one of ours.
        {"\\x1B", "\\\\x1B"},
        // UTF-8 text stays; C1 controls (CSI), separators and direction overrides do not.
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"\xC2\x9B"
         "2J",
         "\\u{009B}2J"},
        {"x\xE2\x80\xA8y\xE2\x80\xAEz", "x\\u{2028}y\\u{202E}z"},
        // Bytes that are no UTF-8: stray, overlong, a surrogate, cut short.
        {"\xFF\x80", "\\xFF\\x80"},
        {"\xC0\xAF", "\\xC0\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"ok\xE2\x82", "ok\\xE2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outsideText(c.text), c.shown) << c.shown;
        EXPECT_EQ(escapedText(c.text, 1000), c.shown) << c.shown;
    }
}

TEST(OutsideTextTest, ALongTextIsCutWithoutSplittingAnEscapeOrACharacterAndSaysItsSize) {
    // A megabyte of NULs shows as a few hundred bytes.
    const std::string nuls(1 << 20, '\0');
    std::string shown = outsideText(nuls);
    std::string escapes;
    while (escapes.size() + 4 <= kOutsideTextBytes) escapes += "\\x00";
    EXPECT_EQ(shown, escapes + " [cut: 1048576 bytes in all]");

    EXPECT_EQ(outsideText("abcdef", 4), "abcd [cut: 6 bytes in all]");
    EXPECT_EQ(outsideText("abcd", 4), "abcd");
    EXPECT_EQ(outsideText("ab\ncd", 3), "ab [cut: 5 bytes in all]");
    EXPECT_EQ(outsideText("a\xC3\xA9", 2), "a [cut: 3 bytes in all]");
    EXPECT_EQ(escapedText("ab\n", 3), "ab");
    EXPECT_EQ(escapedText("\x1b[2J", 10), "\\x1B[2J");
}

}  // namespace
}  // namespace platform::logging
