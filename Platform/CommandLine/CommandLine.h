// The command line of every program of the tree, read alike: `--help` (or `-h`)
// writes the program's usage to standard output and ends it with 0; an option the
// program does not know, an option without its value or with a value it refuses,
// and too few or too many operands write what is wrong and the usage line to
// standard error and end it with 2. Nothing else of the program runs first.
//
//   std::string output;
//   platform::commandline::Parser parser("korvel_demo_firmware", "Writes a firmware file ...");
//   parser.operand("OUTPUT", output);
//   if (auto exit = parser.parse(argc, argv)) return *exit;
//
// Options are `--name` (a flag) or `--name VALUE` / `--name=VALUE`; they may come
// in any order and between operands, and `--` ends them (the words after it are
// operands). Options a toolkit reads from the same command line (Qt's `-platform
// NAME`) are named with `passOn` and handed to the caller as they stand.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::commandline {

class Parser {
public:
    // `program` names the program in its messages; `about` says what it does (lines
    // of text, shown under the usage line by --help).
    Parser(std::string program, std::string about);

    // --NAME: `seen` is called each time it is given.
    Parser& flag(std::string name, std::string help, std::function<void()> seen);
    // --NAME VALUE: `take` is called with each value given, in order, and answers
    // why it refuses the value, or nothing when it takes it.
    Parser& option(std::string name, std::string value, std::string help,
                   std::function<std::optional<std::string>(const std::string&)> take);
    // --NAME VALUE, any text but an empty one.
    Parser& text(std::string name, std::string value, std::string help, std::string& target);
    // --NAME N, a whole number from `min` to `max`.
    Parser& number(std::string name, std::string value, std::string help, int& target, int min, int max);
    Parser& number(std::string name, std::string value, std::string help, int min, int max,
                   std::function<void(int)> take);
    // One operand, required: the first word that is no option goes to `target`,
    // the next to the next operand named, and so on.
    Parser& operand(std::string name, std::string& target);
    // A word a toolkit reads (`-NAME` or `--NAME`, followed by its value when
    // `takesValue`): put into `passed` as given, value included.
    Parser& passOn(std::string name, bool takesValue, std::vector<std::string>& passed);
    // A line of text shown after the options by --help (environment variables, notes).
    Parser& note(std::string text);

    // What a parse comes to: the program goes on, or ends with `exit` (0 after
    // --help, 2 after an error).
    struct Outcome {
        std::optional<int> exit;
        std::string output;  // for standard output (the usage after --help)
        std::string error;   // for standard error (what is wrong, and the usage line)
    };
    // Reads `words` (without the program's name), calling the options' handlers.
    Outcome evaluate(const std::vector<std::string>& words) const;
    // As evaluate, writing the outcome's texts; the program's exit code when it is to end.
    std::optional<int> parse(const std::vector<std::string>& words) const;
    std::optional<int> parse(int argc, char** argv) const;

    // "usage: PROGRAM [OPTIONS] OPERANDS"
    std::string usageLine() const;
    // The usage line, what the program does, its options and notes.
    std::string usage() const;
    // What a program that found its arguments wrong after the parse writes to
    // standard error ("PROGRAM: what" and the usage line); returns 2, for its exit.
    int fail(const std::string& what) const;

private:
    struct Option {
        std::string name;   // with its dashes
        std::string value;  // empty for a flag
        std::string help;
        std::function<std::optional<std::string>(const std::string&)> take;
        bool passOn = false;
        std::vector<std::string>* passed = nullptr;
    };
    const Option* find(const std::string& word) const;
    std::string failure(const std::string& what) const;

    std::string program_;
    std::string about_;
    std::vector<Option> options_;
    std::vector<std::pair<std::string, std::string*>> operands_;
    std::vector<std::string> notes_;
};

// The words of an environment variable's value, split at blanks (none when it is
// unset or blank), for programs that read more arguments from one.
std::vector<std::string> wordsOfVariable(const char* name);

}  // namespace platform::commandline
