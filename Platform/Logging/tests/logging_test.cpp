// The log file as a reader sees it while the process runs, and after it ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Platform/Logging/Logging.h"
#include "Platform/TestSupport/ChildProcess.h"

namespace platform::logging {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the file holds `text` (the lines are written by the logger's own
// thread); the file's text at the end.
std::string waitForText(const std::filesystem::path& path, const std::string& text) {
    std::string content;
    platform::testsupport::waitUntil(
        [&] {
            content = readFile(path);
            return content.find(text) != std::string::npos;
        },
        30s);
    return content;
}

// Every line of the configured level or above reaches the file without a flush by
// the caller, in the order written.
TEST(LoggingTest, EachLineReachesTheFileInOrder) {
    platform::testsupport::TempDirectory state("korvel-logging");
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    Options options;
    options.console = false;
    configure("logging_test", options);
    const auto file = logDirectory() / "logging_test.log";
    EXPECT_EQ(file, state.path() / "korvel" / "logging_test.log");

    write(Level::info, "scope 0", "first line");
    std::string text = waitForText(file, " info [scope 0] first line\n");
    EXPECT_NE(text.find(" info [scope 0] first line\n"), std::string::npos) << text;
    log(Level::debug, "", "below the level {}", 1);
    log(Level::warning, "", "second line {}", 2);
    text = waitForText(file, " warning second line 2\n");
    EXPECT_NE(text.find(" warning second line 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
    EXPECT_LT(text.find("first line"), text.find("second line")) << text;
    // A text is written as it is (braces too), also when longer than the line's buffer.
    const std::string longText = std::string(300, 'x') + " {} {0} }{";
    write(Level::error, "scope 12", longText);
    write(Level::error, "", "{no scope}");
    text = waitForText(file, " error {no scope}\n");
    EXPECT_NE(text.find(" error [scope 12] " + longText + "\n"), std::string::npos) << text;
    EXPECT_LT(text.find(longText), text.find("{no scope}")) << text;

    configure("logging_test", Options{.console = true, .file = false});
    ::unsetenv("XDG_STATE_HOME");
}

// The log file is not handed to the programs a process starts: its descriptor is
// closed on exec.
TEST(LoggingTest, TheLogFileIsClosedOnExec) {
    platform::testsupport::TempDirectory state("korvel-logging");
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    configure("logging_cloexec_test", Options{.console = false, .file = true});
    const auto file = std::filesystem::canonical(logDirectory()) / "logging_cloexec_test.log";
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != file) continue;
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_EQ(found, 1);
    configure("logging_cloexec_test", Options{.console = true, .file = false});
    ::unsetenv("XDG_STATE_HOME");
}

// What a child process that configured its logger (without a console) and wrote
// three lines said on standard error; `prepare` sets up its state folder first.
std::string stderrOfALoggingChild(const std::filesystem::path& state, const std::string& name,
                                  const std::function<void()>& prepare) {
    const auto console = state / "stderr.txt";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(2);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        prepare();
        configure(name, Options{.console = false});
        for (int i = 1; i <= 3; ++i) log(Level::info, "", "line {} of the child", i);
        std::exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed: " + std::to_string(status);
    return readFile(console);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A link planted at the log file's name is refused, said once on standard error:
// nothing is written where it points, and no file is made there.
TEST(LoggingTest, ALinkAtTheLogFileIsRefusedAndWhereItPointsStaysUntouched) {
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "to a file" : "to no file");
        platform::testsupport::TempDirectory state("korvel-logging-link");
        platform::testsupport::TempDirectory elsewhere("korvel-logging-elsewhere");
        const auto target = elsewhere.path() / "other.txt";
        if (targetExists) std::ofstream(target) << "someone else's text\n";
        const std::string said = stderrOfALoggingChild(state.path(), "linked", [&] {
            std::filesystem::create_directories(state.path() / "korvel");
            std::filesystem::permissions(state.path() / "korvel", std::filesystem::perms::owner_all);
            std::filesystem::create_symlink(target, state.path() / "korvel" / "linked.log");
        });
        EXPECT_EQ(occurrences(said, "is a symbolic link"), 1u) << said;
        if (targetExists) EXPECT_EQ(readFile(target), "someone else's text\n");
        else EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        EXPECT_TRUE(std::filesystem::is_symlink(state.path() / "korvel" / "linked.log"));
    }
}

// A log folder that others may write to, or that is another user's, is not used:
// the process says so and its lines go to standard error.
TEST(LoggingTest, AFolderOthersMayWriteToIsNotUsed) {
    struct Case {
        const char* name;
        std::filesystem::perms mode;
        uid_t owner;  // the folder's owner; this user when -1
        const char* says;
    };
    const Case cases[] = {
        {"open to all", std::filesystem::perms::all, static_cast<uid_t>(-1), "others may write to it"},
        {"another user's", std::filesystem::perms::owner_all, 65534, "it belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;  // only root can give a folder away
        platform::testsupport::TempDirectory state("korvel-logging-folder");
        const auto folder = state.path() / "korvel";
        const std::string said = stderrOfALoggingChild(state.path(), "shared", [&] {
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, c.mode);
            if (c.owner != static_cast<uid_t>(-1) && ::chown(folder.c_str(), c.owner, c.owner) != 0) ::_exit(3);
        });
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_NE(said.find(" info line 3 of the child"), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(folder / "shared.log"));
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(c.mode)) << "the folder is left as it was";
    }
}

// The console shows the lines of its level and above, the environment's level
// when it names one; the file keeps every line the logger's level lets through.
TEST(LoggingTest, TheConsoleLevelLeavesTheFileWhole) {
    struct Case {
        const char* environment;  // KORVEL_CONSOLE_LOG_LEVEL, unset when null
        bool infoOnConsole;
        bool warningOnConsole;
    };
    const Case cases[] = {
        {nullptr, true, true}, {"info", true, true},  {"warning", false, true},
        {"off", false, false}, {"debug", true, true}, {"no such level", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment ? c.environment : "(unset)");
        platform::testsupport::TempDirectory state("korvel-logging-console");
        const auto console = state.path() / "console.txt";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(2);
            ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
            if (c.environment) ::setenv("KORVEL_CONSOLE_LOG_LEVEL", c.environment, 1);
            else ::unsetenv("KORVEL_CONSOLE_LOG_LEVEL");
            configure("console");
            write(Level::debug, "", "a debug line");
            write(Level::info, "", "an info line");
            write(Level::warning, "", "a warning line");
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string shown = readFile(console);
        EXPECT_EQ(shown.find("an info line") != std::string::npos, c.infoOnConsole) << shown;
        EXPECT_EQ(shown.find("a warning line") != std::string::npos, c.warningOnConsole) << shown;
        EXPECT_EQ(shown.find("a debug line"), std::string::npos) << shown;
        const std::string file = readFile(state.path() / "korvel" / "console.log");
        EXPECT_NE(file.find(" info an info line\n"), std::string::npos) << file;
        EXPECT_NE(file.find(" warning a warning line\n"), std::string::npos) << file;
        EXPECT_EQ(file.find("a debug line"), std::string::npos) << file;
    }
}

// How a child process that logged a burst of lines ends.
enum class Ending { term, interrupt, termFromParent, exitCall, returnFromMain };

struct EndingCase {
    const char* name;
    Ending ending;
    int status;  // the wait status the parent sees: a signal, or an exit code
    bool signalled;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

// A process that writes many lines and ends right after the last one, before
// the logger's thread can have caught up, still has every line in its file.
class LoggingEndTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LoggingEndTest, KeepsTheLastLine) {
    constexpr int kLines = 20000;
    platform::testsupport::TempDirectory state("korvel-logging-end");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        configure("ending", Options{.console = false});
        for (int i = 0; i < kLines; ++i) log(Level::info, "burst", "line {} of a burst that fills the queue", i);
        write(Level::info, "", "the last line");
        switch (GetParam().ending) {
            case Ending::term: ::kill(::getpid(), SIGTERM); break;
            case Ending::interrupt: ::kill(::getpid(), SIGINT); break;
            case Ending::termFromParent:
                (void)!::write(ready[1], "r", 1);
                for (;;) ::pause();
            case Ending::exitCall: std::exit(3);
            case Ending::returnFromMain: break;
        }
        // The normal end of a program: exit through the atexit handlers.
        std::exit(0);
    }
    ::close(ready[1]);
    if (GetParam().ending == Ending::termFromParent) {
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::kill(child, SIGTERM);
    }
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (GetParam().signalled) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), GetParam().status);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), GetParam().status);
    }
    const std::string text = readFile(state.path() / "korvel" / "ending.log");
    EXPECT_NE(text.find(" info the last line\n"), std::string::npos) << text.size() << " bytes";
    EXPECT_NE(text.find(fmt::format("line {} of a burst", kLines - 1)), std::string::npos);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), kLines + 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, LoggingEndTest,
                         ::testing::Values(EndingCase{"Term", Ending::term, SIGTERM, true},
                                           EndingCase{"Interrupt", Ending::interrupt, SIGINT, true},
                                           EndingCase{"TermFromParent", Ending::termFromParent, SIGTERM, true},
                                           EndingCase{"Exit", Ending::exitCall, 3, false},
                                           EndingCase{"NormalEnd", Ending::returnFromMain, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::logging
