// Every program of the tree and every entry script with --help and with an option
// it does not know. --help: the usage on standard output, nothing on standard
// error, exit 0. An unknown option: nothing on standard output, what is wrong
// (naming the option) on standard error, exit 2. And each script with the words
// it refuses: an operand too many, one missing, a bad number: exit 2, what is
// wrong and its usage line on standard error. Either way the program ends at
// once, writes no file, builds nothing and leaves no process behind: each runs in
// an empty folder of its own, with HOME and the XDG folders empty folders beside
// it, with stand-ins for the build and install tools first on PATH that note each
// call, and with a variable that marks every process it may start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/TestSupport/ChildProcess.h"
#include "ProgramTable.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = platform::testsupport;

constexpr auto kBound = 120s;  // a sanitized program with the web engine's libraries, on two loaded cores
constexpr const char* kMarkVariable = "KORVEL_COMMAND_LINE_TEST";

struct Program {
    std::string name;
    fs::path path;
    bool cxx;  // a program of ours ("usage: NAME ..." first); else a script (its opening comment)
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

std::vector<Program> programs() {
    std::vector<Program> all;
    for (const auto& [name, path] : kPrograms) all.push_back({name, path, true});
    const fs::path source = KORVEL_SOURCE_DIR;
    for (const char* script : {"run", "test", ".ci/run", "scripts/build-tsan", "scripts/check-compile-alone",
                               "scripts/check-format", "scripts/configure-asan", "scripts/fuzz-all",
                               "scripts/install-deps", "scripts/stress-tests", "scripts/update-udev-rule"})
        all.push_back({script, source / script, false});
    return all;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every path below `root`.
std::set<fs::path> entriesBelow(const fs::path& root) {
    std::set<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(entry.path());
    return out;
}

// The processes whose environment holds `mark`.
std::vector<pid_t> markedProcesses(const std::string& mark) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment = readFile(entry.path() / "environ");
        std::istringstream in(environment);
        for (std::string variable; std::getline(in, variable, '\0');)
            if (variable == mark) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

struct Outcome {
    std::optional<int> exit;
    std::vector<std::string> output;  // lines of standard output
    std::string error;                // standard error
    std::set<fs::path> written;       // what appeared in its folders
    std::vector<pid_t> left;          // processes it left running
    std::string tools;                // the build and install tools it called
};

// What builds, configures, formats or installs: each stand-in notes its call in
// `calls` and fails.
constexpr const char* kTools[] = {"cmake", "ctest", "ninja", "make",  "apt-get", "sudo", "dpkg",   "cc",
                                  "c++",   "gcc",   "g++",   "clang", "clang++", "ld",   "ccache", "clang-format-14"};

void writeToolStandIns(const fs::path& folder, const fs::path& calls) {
    fs::create_directories(folder);
    for (const char* tool : kTools) {
        const fs::path file = folder / tool;
        std::ofstream(file) << "#!/bin/sh\necho \"" << tool << " $*\" >>'" << calls.string() << "'\nexit 1\n";
        fs::permissions(file, fs::perms::owner_all);
    }
}

Outcome runOnce(const Program& program, const std::vector<std::string>& words) {
    ts::TempDirectory root("korvel-command-line");
    const fs::path folders = root.path() / "folders";
    const fs::path calls = root.path() / "tool-calls";
    writeToolStandIns(root.path() / "tools", calls);
    const char* path = std::getenv("PATH");
    ts::ChildProcess::Options options;
    options.executable = program.path;
    options.arguments = words;
    options.workingDirectory = folders / "work";
    const std::string mark = std::string(kMarkVariable) + "=" + root.path().string();
    options.environment = {
        {kMarkVariable, root.path().string()},
        {"HOME", (folders / "home").string()},
        {"XDG_CONFIG_HOME", (folders / "config").string()},
        {"XDG_STATE_HOME", (folders / "state").string()},
        {"XDG_DATA_HOME", (folders / "data").string()},
        {"XDG_CACHE_HOME", (folders / "cache").string()},
        {"XDG_RUNTIME_DIR", (folders / "runtime").string()},
        {"TMPDIR", (folders / "tmp").string()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folders / "no-session-bus").string()},
        {"KORVEL_XPC_SERVICE", ""},
        {"KORVEL_DEMO_SERVICE_ARGS", ""},
        {"PATH", (root.path() / "tools").string() + ":" + (path ? path : "/usr/bin:/bin")},
    };
    for (const char* folder : {"work", "home", "config", "state", "data", "cache", "runtime", "tmp"})
        fs::create_directories(folders / folder);
    fs::permissions(folders / "runtime", fs::perms::owner_all);
    const auto before = entriesBelow(folders);
    options.captureStdout = true;
    options.stderrFile = root.path() / "stderr";

    Outcome run;
    {
        ts::ChildProcess child(options);
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            auto line = child.readLine(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!line) break;
            run.output.push_back(*line);
        }
        run.exit = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s))));
    }
    run.error = readFile(options.stderrFile);
    for (const auto& path : entriesBelow(folders))
        if (!before.count(path)) run.written.insert(path);
    run.left = markedProcesses(mark);
    for (pid_t pid : run.left) ::kill(pid, SIGKILL);
    run.tools = readFile(calls);
    return run;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string joined(const std::set<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths) out += p.string() + " ";
    return out;
}

class CommandLineTest : public testing::TestWithParam<Program> {};

TEST_P(CommandLineTest, HelpShowsTheUsageAndAnUnknownOptionIsRefused) {
    const Program& program = GetParam();

    const Outcome help = runOnce(program, {"--help"});
    EXPECT_EQ(help.exit, 0) << help.error;
    ASSERT_FALSE(help.output.empty()) << help.error;
    if (program.cxx) EXPECT_EQ(help.output.front().rfind("usage: " + program.name, 0), 0u) << joined(help.output);
    else EXPECT_FALSE(help.output.front().empty()) << joined(help.output);
    EXPECT_EQ(help.error, "");
    EXPECT_TRUE(help.written.empty()) << joined(help.written);
    EXPECT_TRUE(help.left.empty()) << help.left.size() << " processes left";
    EXPECT_EQ(help.tools, "");

    const Outcome unknown = runOnce(program, {"--no-such-option"});
    EXPECT_EQ(unknown.exit, 2) << unknown.error;
    EXPECT_TRUE(unknown.output.empty()) << joined(unknown.output);
    EXPECT_NE(unknown.error.find("unknown option '--no-such-option'"), std::string::npos) << unknown.error;
    EXPECT_TRUE(unknown.written.empty()) << joined(unknown.written);
    EXPECT_TRUE(unknown.left.empty()) << unknown.left.size() << " processes left";
    EXPECT_EQ(unknown.tools, "");

    // Each program's answers as a row of a table, in the test's output.
    std::cout << "| " << program.name << " | " << (help.exit ? std::to_string(*help.exit) : "none") << ", "
              << (help.output.empty() ? "" : help.output.front()) << " | "
              << (unknown.exit ? std::to_string(*unknown.exit) : "none") << ", "
              << unknown.error.substr(0, unknown.error.find('\n')) << " |\n";
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineTest, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<Program>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A script with words it refuses, or takes and then stops at before it builds.
struct Refused {
    const char* script;
    std::vector<std::string> words;
    std::string error;  // the first line on standard error
    bool usage;         // a refused command line: the usage line follows
};

void PrintTo(const Refused& row, std::ostream* out) {
    *out << row.script;
    for (const auto& word : row.words) *out << " '" << word << "'";
}

const Refused kRefused[] = {
    {"run", {"--demo", "extra"}, "run: unexpected word 'extra'", true},
    {"test", {"--asan", "--tsan"}, "test: one option at most", true},
    {"test", {"--asan", "extra"}, "test: unexpected word 'extra'", true},
    {".ci/run", {"extra"}, ".ci/run: unexpected word 'extra'", true},
    {"scripts/build-tsan",
     {"DIR", "abc"},
     "scripts/build-tsan: JOBS must be a whole number from 1 to 1024, not 'abc'",
     true},
    {"scripts/build-tsan", {"DIR", "4", "extra"}, "scripts/build-tsan: unexpected word 'extra'", true},
    {"scripts/check-compile-alone",
     {"build", "4", "extra"},
     "scripts/check-compile-alone: unexpected word 'extra'",
     true},
    {"scripts/check-compile-alone",
     {"build", "99999999999999999999"},
     "scripts/check-compile-alone: JOBS must be a whole number from 1 to 1024, not '99999999999999999999'",
     true},
    // Its flag after the folder is taken: it stops at the folder, which holds no tree.
    {"scripts/check-compile-alone",
     {"no-tree", "--all"},
     "check-compile-alone: no-tree/compile_commands.json is missing (configure and build the tree first)",
     false},
    {"scripts/check-format", {"--", "--no-such-file.cpp", "--bogus"}, "", false},
    {"scripts/configure-asan",
     {"-DKORVEL_TESTS=ON"},
     "scripts/configure-asan: unknown option '-DKORVEL_TESTS=ON'",
     true},
    {"scripts/fuzz-all", {}, "scripts/fuzz-all: SECONDS is missing", true},
    {"scripts/fuzz-all", {"0"}, "scripts/fuzz-all: SECONDS must be a whole number from 1 to 604800, not '0'", true},
    {"scripts/fuzz-all",
     {"--build-only", "x"},
     "scripts/fuzz-all: JOBS must be a whole number from 1 to 1024, not 'x'",
     true},
    {"scripts/install-deps", {"--desktop", "extra"}, "scripts/install-deps: unexpected word 'extra'", true},
    {"scripts/stress-tests",
     {"999999999999"},
     "scripts/stress-tests: ROUNDS must be a whole number from 1 to 10000, not '999999999999'",
     true},
    {"scripts/stress-tests", {"--compile-load", "3", "4"}, "scripts/stress-tests: unexpected word '4'", true},
    {"scripts/update-udev-rule", {"extra"}, "scripts/update-udev-rule: unexpected word 'extra'", true},
};

class RefusedWordsTest : public testing::TestWithParam<Refused> {};

TEST_P(RefusedWordsTest, EndsWithTwoAndItsUsageBeforeItBuildsAnything) {
    const Refused& row = GetParam();
    const Program script{row.script, fs::path(KORVEL_SOURCE_DIR) / row.script, false};

    const Outcome refused = runOnce(script, row.words);

    EXPECT_TRUE(refused.output.empty()) << joined(refused.output);
    EXPECT_TRUE(refused.written.empty()) << joined(refused.written);
    EXPECT_TRUE(refused.left.empty()) << refused.left.size() << " processes left";
    if (row.error.empty()) {
        // Words after "--" are the script's operands, whatever they look like: here
        // files to check, handed to the formatter (a stand-in that fails).
        EXPECT_EQ(refused.tools.rfind("clang-format-14 --dry-run --Werror --no-such-file.cpp --bogus", 0), 0u)
            << refused.tools << refused.error;
        return;
    }
    EXPECT_EQ(refused.exit, 2) << refused.error;
    EXPECT_EQ(refused.error.substr(0, refused.error.find('\n')), row.error) << refused.error;
    if (row.usage)
        EXPECT_NE(refused.error.find("\nusage: " + std::string(row.script) + " "), std::string::npos) << refused.error;
    EXPECT_EQ(refused.tools, "");
}

INSTANTIATE_TEST_SUITE_P(Scripts, RefusedWordsTest, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused>& info) {
                             std::string name = info.param.script;
                             for (const auto& word : info.param.words) name += "_" + word;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name + "_" + std::to_string(info.index);
                         });

}  // namespace
