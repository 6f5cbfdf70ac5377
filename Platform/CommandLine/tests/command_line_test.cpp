// The command-line parser on a program with a flag, a number, a text, a free
// option, an operand and a toolkit's options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CommandLine/CommandLine.h"

namespace {

using platform::commandline::Parser;

// A parser together with the variables its options write to. The handlers hold this object's
// address and references to its fields, so it must stay where it was built; a copy's parser would
// still write into the original.
struct Program {
    int flags = 0;
    // Starts at 1, a value inside the option's range of 0 to 64, and changes only when --count is
    // accepted.
    int count = 1;
    std::string name;
    std::vector<std::string> steps;
    std::string output;
    std::vector<std::string> toolkit;
    Parser parser{"tool", "Does things."};

    Program() {
        parser.flag("verbose", "says more", [this] { ++flags; })
            .number("count", "N", "how many", count, 0, 64)
            .text("name", "TEXT", "a name", name)
            .option("step", "SERIAL", "a step\nin order",
                    [this](const std::string& serial) -> std::optional<std::string> {
                        // Gives the tests a refusal whose wording comes from the program's own
                        // handler rather than from the parser.
                        if (serial == "bad") return "a bad serial number";
                        steps.push_back(serial);
                        return std::nullopt;
                    })
            .operand("OUTPUT", output)
            .passOn("platform", true, toolkit)
            .passOn("reverse", false, toolkit)
            .note("KORVEL_X: a variable");
    }
};

TEST(CommandLine, EachCommandLineGoesOnOrEndsWithItsCode) {
    struct Case {
        std::vector<std::string> words;
        // No value means the program goes on, which differs from 0, the code after --help.
        std::optional<int> exit;
        std::string error;  // what standard error begins with; empty: nothing
    };
    // The order of words matters in several cases: "--help --bogus" ends with 0 because help is
    // met first, while "out --bogus --help" ends with 2. After "--", "--help" is an ordinary
    // operand.
    const std::vector<Case> cases{
        {{"out"}, std::nullopt, ""},
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"out", "--count", "3", "--help"}, 0, ""},
        {{"--help", "--bogus"}, 0, ""},
        {{"--bogus"}, 2, "tool: unknown option '--bogus'\nusage: tool [OPTIONS] OUTPUT (--help: more)\n"},
        {{"out", "--bogus=1"}, 2, "tool: unknown option '--bogus'\n"},
        {{"out", "-x"}, 2, "tool: unknown option '-x'\n"},
        {{"out", "-verbose"}, 2, "tool: unknown option '-verbose'\n"},
        {{"out", "--bogus", "--help"}, 2, "tool: unknown option '--bogus'\n"},
        {{"out", "--count"}, 2, "tool: option --count needs a value (N)\n"},
        {{"out", "--count", "many"}, 2, "tool: option --count: 'many' is no whole number from 0 to 64\n"},
        {{"out", "--count", "65"}, 2, "tool: option --count: '65' is no whole number from 0 to 64\n"},
        {{"out", "--count", "-1"}, 2, "tool: option --count: '-1' is no whole number from 0 to 64\n"},
        {{"out", "--count="}, 2, "tool: option --count: '' is no whole number from 0 to 64\n"},
        {{"out", "--name", ""}, 2, "tool: option --name: an empty value\n"},
        {{"out", "--verbose=yes"}, 2, "tool: option --verbose takes no value\n"},
        {{"out", "--step", "bad"}, 2, "tool: option --step: a bad serial number\n"},
        {{}, 2, "tool: OUTPUT is missing\n"},
        {{"--count", "2"}, 2, "tool: OUTPUT is missing\n"},
        {{"out", "more"}, 2, "tool: unexpected argument 'more'\n"},
        {{"--", "--help"}, std::nullopt, ""},
        {{"-"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const auto& w : c.words) all += "[" + w + "] ";
        // Names the command line in any failure below, since all the cases share the same checks.
        SCOPED_TRACE(all);
        // Built anew for each case, because evaluate changes the targets and the lists would
        // otherwise grow from case to case.
        Program program;
        const auto outcome = program.parser.evaluate(c.words);
        EXPECT_EQ(outcome.exit, c.exit);
        // Compares only as much as the case spells out, so most cases can leave off the usage
        // line.
        EXPECT_EQ(outcome.error.substr(0, c.error.size()), c.error) << outcome.error;
        // An empty expectation matches any text in the prefix check above, so this one makes sure
        // that nothing was reported.
        EXPECT_EQ(outcome.error.empty(), c.error.empty()) << outcome.error;
        // Usage on standard output after --help only.
        EXPECT_EQ(outcome.output.empty(), c.exit != 0) << outcome.output;
    }
}

TEST(CommandLine, ValuesReachTheirTargetsInOrder) {
    Program program;
    // Mixes both ways of giving a value, puts the operand between options and repeats some of
    // them. "-platform" consumes "offscreen", which therefore does not become a second operand.
    const auto outcome =
        program.parser.evaluate({"--verbose", "--step", "A1", "out", "--count=7", "--step=B2", "--verbose", "-platform",
                                 "offscreen", "--name", "-dash-", "--reverse", "--platform=xcb"});
    EXPECT_FALSE(outcome.exit);
    // Flags call their handler at each appearance, so two of them count 2.
    EXPECT_EQ(program.flags, 2);
    EXPECT_EQ(program.count, 7);
    EXPECT_EQ(program.name, "-dash-");  // a value may begin with a dash
    EXPECT_EQ(program.steps, (std::vector<std::string>{"A1", "B2"}));
    EXPECT_EQ(program.output, "out");
    // Passed-on words keep their order and their dashes, and the value given with an equals sign
    // stays in one word.
    EXPECT_EQ(program.toolkit, (std::vector<std::string>{"-platform", "offscreen", "--reverse", "--platform=xcb"}));
}

TEST(CommandLine, TheUsageNamesEveryOptionAndNote) {
    Program program;
    // The passed-on options "platform" and "reverse" are absent from the text. The second line of
    // the step help is indented by 17 blanks, which is the column of 13 plus 4.
    EXPECT_EQ(program.parser.usage(),
              "usage: tool [OPTIONS] OUTPUT\n"
              "Does things.\n"
              "\n"
              "Options:\n"
              "  --verbose      says more\n"
              "  --count N      how many\n"
              "  --name TEXT    a name\n"
              "  --step SERIAL  a step\n"
              "                 in order\n"
              "  -h, --help     this help\n"
              "\n"
              "KORVEL_X: a variable\n");
    // With no description, options or operands, the usage still lists the built-in help, and its
    // column shrinks to the 10 characters of "-h, --help".
    Parser bare("bare", "");
    EXPECT_EQ(bare.usageLine(), "usage: bare");
    EXPECT_EQ(bare.evaluate({"--help"}).output, "usage: bare\n\nOptions:\n  -h, --help  this help\n");
    // With no operand registered, the first plain word is already one too many.
    EXPECT_EQ(bare.evaluate({"word"}).exit, 2);
}

TEST(CommandLine, AVariablesWordsAreSplitAtBlanks) {
    ::setenv("KORVEL_COMMAND_LINE_TEST", "  --bases 2\t--idle-time  5 ", 1);
    // Leading, trailing and doubled blanks and the tab yield no empty words.
    EXPECT_EQ(platform::commandline::wordsOfVariable("KORVEL_COMMAND_LINE_TEST"),
              (std::vector<std::string>{"--bases", "2", "--idle-time", "5"}));
    ::setenv("KORVEL_COMMAND_LINE_TEST", " ", 1);
    // A variable that is set but blank gives the same empty list as one that is unset, which is
    // checked next.
    EXPECT_TRUE(platform::commandline::wordsOfVariable("KORVEL_COMMAND_LINE_TEST").empty());
    ::unsetenv("KORVEL_COMMAND_LINE_TEST");
    EXPECT_TRUE(platform::commandline::wordsOfVariable("KORVEL_COMMAND_LINE_TEST").empty());
}

}  // namespace
