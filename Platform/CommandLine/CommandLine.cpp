/*
 * Parses a program's arguments against options and operands registered beforehand, and builds its
 * usage and error texts. The registering calls fill lists that evaluate walks word by word,
 * running handlers and storing operands as it goes, so values taken before an error stay taken.
 * evaluate itself prints nothing: it returns an exit code and texts, which parse writes to the
 * standard streams. Targets are held by reference or pointer and must outlive the parser's use.
 */
#include "Platform/CommandLine/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace platform::commandline {

Parser::Parser(std::string program, std::string about) : program_(std::move(program)), about_(std::move(about)) {}

Parser& Parser::flag(std::string name, std::string help, std::function<void()> seen) {
    // The empty value name is what marks a flag for evaluate and usage. The wrapper gives seen the
    // same shape as an option's handler and never refuses.
    options_.push_back({std::move(name), {}, std::move(help), [seen = std::move(seen)](const std::string&) {
                            seen();
                            return std::optional<std::string>();
                        }});
    return *this;
}

Parser& Parser::option(std::string name, std::string value, std::string help,
                       std::function<std::optional<std::string>(const std::string&)> take) {
    options_.push_back({std::move(name), std::move(value), std::move(help), std::move(take)});
    return *this;
}

Parser& Parser::text(std::string name, std::string value, std::string help, std::string& target) {
    return option(std::move(name), std::move(value), std::move(help),
                  [&target](const std::string& given) -> std::optional<std::string> {
                      if (given.empty()) return "an empty value";
                      target = given;
                      return std::nullopt;
                  });
}

Parser& Parser::number(std::string name, std::string value, std::string help, int& target, int min, int max) {
    return number(std::move(name), std::move(value), std::move(help), min, max, [&target](int n) { target = n; });
}

Parser& Parser::number(std::string name, std::string value, std::string help, int min, int max,
                       std::function<void(int)> take) {
    return option(std::move(name), std::move(value), std::move(help),
                  [take = std::move(take), min, max](const std::string& given) -> std::optional<std::string> {
                      int parsed = 0;
                      // from_chars skips no blanks and takes no plus sign, and it reports a number
                      // too big for int as an error. The end must also be reached: "7x" parses as
                      // 7 but stops before the x, so it is refused.
                      const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), parsed);
                      if (given.empty() || error != std::errc() || end != given.data() + given.size() || parsed < min ||
                          parsed > max)
                          return "'" + given + "' is no whole number from " + std::to_string(min) + " to " +
                                 std::to_string(max);
                      take(parsed);
                      return std::nullopt;
                  });
}

Parser& Parser::operand(std::string name, std::string& target) {
    operands_.emplace_back(std::move(name), &target);
    return *this;
}

Parser& Parser::passOn(std::string name, bool takesValue, std::vector<std::string>& passed) {
    // The placeholder "VALUE" only has to be non-empty, to make evaluate read a value. The handler
    // stays empty, so evaluate must test passOn before calling take.
    Option o{std::move(name), takesValue ? "VALUE" : "", {}, {}};
    o.passOn = true;
    o.passed = &passed;
    options_.push_back(std::move(o));
    return *this;
}

Parser& Parser::note(std::string text) {
    notes_.push_back(std::move(text));
    return *this;
}

// Names are stored without dashes. A single dash matches only passed-on options, so "-verbose" is
// unknown while "-platform" is found. If a name was registered twice, the first one wins.
const Parser::Option* Parser::find(const std::string& word) const {
    for (const auto& o : options_) {
        if (word == "--" + o.name) return &o;
        if (o.passOn && word == "-" + o.name) return &o;
    }
    return nullptr;
}

std::string Parser::failure(const std::string& what) const {
    return program_ + ": " + what + "\n" + usageLine() + " (--help: more)\n";
}

Parser::Outcome Parser::evaluate(const std::vector<std::string>& words) const {
    std::size_t operandCount = 0;
    std::vector<std::string> extra;
    // Surplus words are kept rather than refused at once, so a later --help or a bad option still
    // decides the outcome.
    const auto takeOperand = [&](const std::string& word) {
        if (operandCount < operands_.size()) *operands_[operandCount].second = word;
        else extra.push_back(word);
        ++operandCount;
    };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // An empty word and a lone "-" are too short to be options and count as operands.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            takeOperand(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Acts at once, so errors in later words are not seen, but an error in an earlier word has
        // already ended the loop.
        if (word == "--help" || word == "-h") return {0, usage(), {}};
        // --name=value
        const auto equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        // Only words starting with "--" are split, at their first equals sign: "--name=a=b" gives
        // the value "a=b". Without one, equals is npos and substr keeps the whole word.
        const std::string name = word.substr(0, equals);
        const Option* o = find(name);
        if (!o) return {2, {}, failure("unknown option '" + name + "'")};
        if (o->value.empty()) {
            // Even "--verbose=" with nothing after the sign is refused.
            if (equals != std::string::npos) return {2, {}, failure("option " + name + " takes no value")};
            if (o->passOn) o->passed->push_back(word);
            else o->take({});
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            // The next word is taken whatever it looks like, so "--name --help" sets the name to
            // "--help" and shows no usage.
            value = words[++i];
        } else {
            return {2, {}, failure("option " + name + " needs a value (" + o->value + ")")};
        }
        if (o->passOn) {
            // The spelling is kept: "--platform=xcb" stays one word, while "-platform xcb" is
            // passed on as two.
            o->passed->push_back(word);
            if (equals == std::string::npos) o->passed->push_back(value);
            continue;
        }
        if (auto refused = o->take(value)) return {2, {}, failure("option " + name + ": " + *refused)};
    }
    if (!extra.empty()) return {2, {}, failure("unexpected argument '" + extra.front() + "'")};
    // operandCount is also the index of the first operand left unfilled.
    if (operandCount < operands_.size()) return {2, {}, failure(operands_[operandCount].first + " is missing")};
    // An outcome without an exit code tells the caller to go on.
    return {};
}

std::optional<int> Parser::parse(const std::vector<std::string>& words) const {
    const auto outcome = evaluate(words);
    if (!outcome.output.empty()) {
        std::fputs(outcome.output.c_str(), stdout);
        std::fflush(stdout);
    }
    if (!outcome.error.empty()) std::fputs(outcome.error.c_str(), stderr);
    return outcome.exit;
}

std::optional<int> Parser::parse(int argc, char** argv) const {
    // With an argc of 0 both ends of the range are argv, so the word list is empty instead of
    // running backwards.
    return parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}

int Parser::fail(const std::string& what) const {
    std::fputs(failure(what).c_str(), stderr);
    return 2;
}

std::string Parser::usageLine() const {
    std::string line = "usage: " + program_;
    // Passed-on options are not announced, so a parser with nothing else shows no [OPTIONS].
    const bool ownOptions = std::any_of(options_.begin(), options_.end(), [](const Option& o) { return !o.passOn; });
    if (ownOptions) line += " [OPTIONS]";
    for (const auto& [name, target] : operands_) line += " " + name;
    return line;
}

std::string Parser::usage() const {
    std::ostringstream out;
    out << usageLine() << "\n";
    if (!about_.empty()) out << about_ << (about_.back() == '\n' ? "" : "\n");
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& o : options_) {
        if (o.passOn) continue;
        rows.emplace_back("--" + o.name + (o.value.empty() ? "" : " " + o.value), o.help);
    }
    rows.emplace_back("-h, --help", "this help");
    std::size_t width = 0;
    // The widest left column must be known before a row is written. With "--step SERIAL" it is 13,
    // so "--verbose" (9) is followed by 13 - 9 + 2 = 6 blanks.
    for (const auto& [left, help] : rows) width = std::max(width, left.size());
    out << "\nOptions:\n";
    for (const auto& [left, help] : rows) {
        out << "  " << left << std::string(width - left.size() + 2, ' ');
        // Lines of a help text after its first stand under it.
        for (char c : help) {
            out << c;
            // Two blanks of indent, the column and two blanks of gap: 13 + 4 = 17 puts the next
            // line under the help text.
            if (c == '\n') out << std::string(width + 4, ' ');
        }
        out << "\n";
    }
    if (!notes_.empty()) out << "\n";
    for (const auto& n : notes_) out << n << (!n.empty() && n.back() == '\n' ? "" : "\n");
    return out.str();
}

std::vector<std::string> wordsOfVariable(const char* name) {
    std::vector<std::string> words;
    const char* value = std::getenv(name);
    if (!value) return words;
    std::istringstream in(value);
    // Extraction skips any run of whitespace and clears the string first, so word can be reused
    // after being moved from. Quotes have no special meaning.
    for (std::string word; in >> word;) words.push_back(std::move(word));
    return words;
}

}  // namespace platform::commandline
