// The log file as a reader sees it while the process runs, and after it ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/logger.h>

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

// A child process with `state` as its state folder and the descriptor `console`
// as its standard error, that runs `body` and ends (the parent gets its pid, or -1).
pid_t forkLoggingChild(const std::filesystem::path& state, int console, const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::dup2(console, 2) < 0) ::_exit(2);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    body();
    std::exit(0);
}

// The same with its standard error in the file `console`.
pid_t forkLoggingChild(const std::filesystem::path& state, const std::filesystem::path& console,
                       const std::function<void()>& body) {
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const pid_t child = forkLoggingChild(state, fd, body);
    ::close(fd);
    return child;
}

// What a child process said on standard error that configured its logger with
// `options` and then ran `logging`; `prepare` sets up its state folder first.
std::string stderrOfAChild(const std::filesystem::path& state, const std::string& name,
                           const std::function<void()>& prepare, const Options& options,
                           const std::function<void()>& logging) {
    const auto console = state / "stderr.txt";
    const pid_t child = forkLoggingChild(state, console, [&] {
        prepare();
        configure(name, options);
        logging();
    });
    if (child < 0) return "fork failed";
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed: " + std::to_string(status);
    return readFile(console);
}

// The same for a child that logs three lines to its file alone.
std::string stderrOfALoggingChild(const std::filesystem::path& state, const std::string& name,
                                  const std::function<void()>& prepare) {
    return stderrOfAChild(state, name, prepare, Options{.console = false}, [] {
        for (int i = 1; i <= 3; ++i) log(Level::info, "", "line {} of the child", i);
    });
}

// `number` in letters, a for 0 to j for 9: lines that differ in it are not alike.
std::string spelled(int number) {
    std::string text = std::to_string(number);
    for (char& c : text) c = static_cast<char>('a' + (c - '0'));
    return text;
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

// The log folder the process makes is private whatever the user's umask (one of
// 002 leaves new folders open to the group): its lines reach the file.
TEST(LoggingTest, TheFolderItMakesIsPrivateWhateverTheUmask) {
    for (const mode_t umask : {mode_t{002}, mode_t{000}, mode_t{0277}}) {
        SCOPED_TRACE(fmt::format("umask {:03o}", umask));
        platform::testsupport::TempDirectory state("korvel-logging-umask");
        const auto folder = state.path() / "korvel";
        const std::string said = stderrOfALoggingChild(state.path(), "private", [&] { ::umask(umask); });
        EXPECT_EQ(said.find("not logging"), std::string::npos) << said;
        EXPECT_NE(readFile(folder / "private.log").find(" info line 3 of the child\n"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// Makes `folder` refuse renames of what it holds (or allows them again): its write
// permission taken away, or for root, which renames in any folder, the folder
// made append-only. False when the file system cannot.
bool refuseRenamesIn(const std::filesystem::path& folder, bool refuse) {
    if (::geteuid() != 0) {
        std::error_code ec;
        std::filesystem::permissions(folder,
                                     refuse ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                                            : std::filesystem::perms::owner_all,
                                     ec);
        return !ec;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = refuse ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A rotation that cannot move the file aside keeps it and its lines, and says so
// once; one that can, rotates. Beyond what the rotated files would have held
// together, the file takes no more lines.
TEST(LoggingTest, ARotationThatCannotMoveTheFileKeepsItsLines) {
    struct Case {
        const char* name;
        bool plantFolders;   // folders, each with a file, at the rotated names
        bool refuseRenames;  // the log folder takes no renames once the file is open
        bool rotates;
    };
    const Case cases[] = {
        {"folders at the rotated names", true, false, false},
        {"a folder that refuses renames", false, true, false},
        {"nothing in the way", false, false, true},
    };
    constexpr std::size_t kMaxBytes = 1000;
    constexpr std::size_t kMaxFiles = 3;
    constexpr int kKept = 30;   // lines of about 100 bytes: beyond a file's size, within the files' together
    constexpr int kLines = 80;  // beyond the files' together
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testsupport::TempDirectory state("korvel-logging-rotation");
        const auto folder = state.path() / "korvel";
        if (c.refuseRenames) {
            std::filesystem::create_directories(folder);
            if (!refuseRenamesIn(folder, true) || !refuseRenamesIn(folder, false)) {
                std::printf("skipped: this file system cannot make a folder refuse renames\n");
                continue;
            }
        }
        auto rotated = [&](int index) { return folder / fmt::format("rotating.{}.log", index); };
        const std::string said = stderrOfAChild(
            state.path(), "rotating",
            [&] {
                std::filesystem::create_directories(folder);
                std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
                for (int i = 1; c.plantFolders && i <= static_cast<int>(kMaxFiles); ++i) {
                    std::filesystem::create_directory(rotated(i));
                    std::ofstream(rotated(i) / "kept") << "planted\n";
                }
            },
            Options{.console = false, .maxFileBytes = kMaxBytes, .maxFiles = kMaxFiles},
            [&] {
                if (c.refuseRenames && !refuseRenamesIn(folder, true)) ::_exit(3);
                for (int i = 0; i < kLines; ++i)
                    log(Level::info, "", "line {} of a child whose log rotates, padded to about a hundred", spelled(i));
            });
        if (c.refuseRenames) {
            ASSERT_TRUE(refuseRenamesIn(folder, false));
        }
        const std::string text = readFile(folder / "rotating.log");
        if (c.rotates) {
            EXPECT_EQ(said.find("cannot rotate"), std::string::npos) << said;
            EXPECT_TRUE(std::filesystem::is_regular_file(rotated(1)));
            EXPECT_EQ(text.find(" line " + spelled(0) + " "), std::string::npos) << text;
            EXPECT_NE(text.find(" line " + spelled(kLines - 1) + " "), std::string::npos) << text;
            continue;
        }
        for (int i = 0; i < kKept; ++i)
            EXPECT_NE(text.find(" line " + spelled(i) + " "), std::string::npos) << "line " << i << "\n" << text;
        EXPECT_EQ(occurrences(said, "cannot rotate " + (folder / "rotating.log").string()), 1u) << said;
        EXPECT_EQ(occurrences(text, "cannot rotate " + (folder / "rotating.log").string()), 1u) << text;
        EXPECT_EQ(occurrences(said, "no more lines are written to it"), 1u) << said;
        EXPECT_LE(text.size(), kMaxBytes * (kMaxFiles + 1) + 300) << text;
        for (int i = 1; c.plantFolders && i <= static_cast<int>(kMaxFiles); ++i)
            EXPECT_EQ(readFile(rotated(i) / "kept"), "planted\n") << i;
    }
}

// Lines alike but for their numbers, as a flood writes them, reach the file ten
// times and then as a count, once their run has ended: while the process runs
// on, or when it ends. The console gets every line.
TEST(LoggingTest, LinesAlikeAreCountedInTheFile) {
    constexpr int kLines = 500;
    for (const bool endsAtOnce : {false, true}) {
        SCOPED_TRACE(endsAtOnce ? "ends at once" : "runs on");
        platform::testsupport::TempDirectory state("korvel-logging-alike");
        const auto file = state.path() / "korvel" / "alike.log";
        const auto console = state.path() / "console.txt";
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = forkLoggingChild(state.path(), console, [&] {
            ::close(go[1]);
            configure("alike", Options{.console = true});
            write(Level::info, "", "the first line");
            for (int i = 0; i < kLines; ++i) log(Level::info, "scope 0", "request {} answered after {} ms", i, i % 7);
            write(Level::warning, "", "another line");
            char c = 0;
            if (!endsAtOnce) (void)!::read(go[0], &c, 1);
        });
        ASSERT_GE(child, 0);
        ::close(go[0]);
        const std::string summary = fmt::format("] info {} more like this, the last at ", kLines - 10);
        if (!endsAtOnce) {
            // Said while the process still runs.
            waitForText(file, summary);
            (void)!::write(go[1], "g", 1);
        }
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = readFile(file);
        EXPECT_EQ(occurrences(text, " info [scope 0] request "), 10u) << text;
        EXPECT_NE(text.find(" info [scope 0] request 9 answered after 2 ms\n"), std::string::npos) << text;
        EXPECT_EQ(occurrences(text, summary), 1u) << text;
        EXPECT_NE(text.find(fmt::format(": [scope 0] request {} answered after {} ms\n", kLines - 1, (kLines - 1) % 7)),
                  std::string::npos)
            << text;
        EXPECT_LT(text.find("the first line"), text.find("another line")) << text;
        EXPECT_EQ(occurrences(readFile(console), "] request "), static_cast<std::size_t>(kLines));
    }
}

// A disk that takes part of the lines (here: a file size limit, which cuts a
// write short and then fails it as a full disk does) lost them without a word,
// and the first line written once there was room again went on the cut one. The
// lines not written are counted and said in a line of their own once writing
// works again, and every line starts on a line of its own.
TEST(LoggingTest, LinesTheDiskDoesNotTakeAreCountedAndNoLineIsGluedToACutOne) {
    constexpr int kLines = 40;
    constexpr int kWhole = 5;  // lines the limit leaves room for, and half of one more
    platform::testsupport::TempDirectory state("korvel-logging-full");
    const auto file = state.path() / "korvel" / "fulldisk.log";
    auto lineText = [](int i) { return fmt::format("line {} written while the disk is full", spelled(i)); };
    // Every line handed over is written: a flush waits five seconds at most, and a
    // loaded machine may take longer.
    auto flushAll = [] {
        for (int i = 0; i < 12; ++i) logger()->flush();
    };
    const std::string said = stderrOfAChild(
        state.path(), "fulldisk", [] {}, Options{.console = false},
        [&] {
            write(Level::info, "", "before the disk is full");
            flushAll();
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0) ::_exit(3);
            // Every line has the same header: what the first line has before its text.
            const auto header = static_cast<std::size_t>(st.st_size) - std::string("before the disk is full\n").size();
            const std::size_t length = header + lineText(0).size() + 1;
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
            const rlim_t unlimited = limit.rlim_cur;
            limit.rlim_cur = static_cast<rlim_t>(st.st_size) + kWhole * length + length / 2;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(5);
            for (int i = 0; i < kLines; ++i) write(Level::info, "", lineText(i));
            flushAll();
            limit.rlim_cur = unlimited;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(6);
            write(Level::info, "", "the first line once there is room");
            write(Level::info, "", "the second line once there is room");
        });
    // The child ended well (its standard error may hold the sanitizer's notes).
    ASSERT_EQ(said.find("failed"), std::string::npos) << said;
    const std::string text = readFile(file);
    int whole = 0;
    for (int i = 0; i < kLines; ++i)
        if (text.find(" info " + lineText(i) + "\n") != std::string::npos) ++whole;
    EXPECT_EQ(whole, kWhole) << text;
    const std::string notice =
        fmt::format(" error {} log lines could not be written ({})\n", kLines - whole, std::strerror(EFBIG));
    EXPECT_EQ(occurrences(text, notice), 1u) << text;
    EXPECT_LT(text.find(notice), text.find(" info the first line once there is room\n")) << text;
    EXPECT_LT(text.find(" info the first line once there is room\n"),
              text.find(" info the second line once there is room\n"))
        << text;
    // Every line has one header, at its start: none is glued to another.
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(line.size() > 4 && line[4] == '-' && std::isdigit(static_cast<unsigned char>(line[0]))) << line;
        EXPECT_EQ(occurrences(line, "[fulldisk:"), 1u) << line;
    }
    // The first line, the whole ones, the cut one, the count and the two after.
    EXPECT_EQ(count, 1 + kWhole + 1 + 1 + 2) << text;
    EXPECT_EQ(text.back(), '\n');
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
        const pid_t child = forkLoggingChild(state.path(), console, [&] {
            if (c.environment) ::setenv("KORVEL_CONSOLE_LOG_LEVEL", c.environment, 1);
            else ::unsetenv("KORVEL_CONSOLE_LOG_LEVEL");
            configure("console");
            write(Level::debug, "", "a debug line");
            write(Level::info, "", "an info line");
            write(Level::warning, "", "a warning line");
        });
        ASSERT_GE(child, 0);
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

// A shell that starts the tests in the background lets them ignore INT, and the
// logger then leaves INT alone in this process and in every child it forks. The
// ending by INT is tried as in a terminal: INT has its default action before any
// test configures the logger.
[[maybe_unused]] const bool kInterruptAsInATerminal = [] {
    struct sigaction interrupt {};
    if (::sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN) ::signal(SIGINT, SIG_DFL);
    return true;
}();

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

// Waits up to `limit` for `child` to end: its pid, or 0 when it still ran, after
// it is killed so that the test itself ends.
pid_t waitForEnd(pid_t child, int& status, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended != 0) return ended;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
}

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
        // Lines that differ in more than their numbers: each of them reaches the file.
        for (int i = 0; i < kLines; ++i)
            log(Level::info, "burst", "line {} of a burst that fills the queue", spelled(i));
        write(Level::info, "", "the last line");
        switch (GetParam().ending) {
            case Ending::term: ::kill(::getpid(), SIGTERM); break;
            case Ending::interrupt: ::kill(::getpid(), SIGINT); break;
            case Ending::termFromParent: {
                // TERM is held back until the wait takes it: under the thread
                // checker, which defers a signal to the thread's next call it
                // watches, a TERM that came between the write and a pause() was
                // left pending while the pause waited for ever.
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
                (void)!::write(ready[1], "r", 1);
                sigset_t none;
                sigemptyset(&none);
                for (;;) ::sigsuspend(&none);
            }
            case Ending::exitCall: std::exit(3);
            case Ending::returnFromMain: break;
        }
        // The normal end of a program: exit through the atexit handlers.
        std::exit(0);
    }
    ::close(ready[1]);
    if (GetParam().ending == Ending::termFromParent) {
        pollfd logged{ready[0], POLLIN, 0};
        char c = 0;
        if (::poll(&logged, 1, 60'000) != 1 || ::read(ready[0], &c, 1) != 1) {
            int ignored = 0;
            waitForEnd(child, ignored, std::chrono::milliseconds(0));
            ::close(ready[0]);
            FAIL() << "the child did not log its lines within a minute";
        }
        ::kill(child, SIGTERM);
    }
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitForEnd(child, status, std::chrono::minutes(1)), child) << "the child did not end within a minute";
    if (GetParam().signalled) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), GetParam().status);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), GetParam().status);
    }
    const std::string text = readFile(state.path() / "korvel" / "ending.log");
    EXPECT_NE(text.find(" info the last line\n"), std::string::npos) << text.size() << " bytes";
    EXPECT_NE(text.find(fmt::format("line {} of a burst", spelled(kLines - 1))), std::string::npos);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), kLines + 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, LoggingEndTest,
                         ::testing::Values(EndingCase{"Term", Ending::term, SIGTERM, true},
                                           EndingCase{"Interrupt", Ending::interrupt, SIGINT, true},
                                           EndingCase{"TermFromParent", Ending::termFromParent, SIGTERM, true},
                                           EndingCase{"Exit", Ending::exitCall, 3, false},
                                           EndingCase{"NormalEnd", Ending::returnFromMain, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child process whose console is the pipe `console` (its write end; the child
// closes the read end) and whose log file is `name`.log: it logs `kConsoleBurst`
// lines, far more than the pipe holds, and "the last line", then ends by TERM.
constexpr int kConsoleBurst = 3000;
pid_t forkBurstToAPipe(const std::filesystem::path& state, const int (&console)[2], const char* name) {
    return forkLoggingChild(state, console[1], [&] {
        ::close(console[0]);
        ::setenv("KORVEL_CONSOLE_LOG_LEVEL", "info", 1);
        configure(name);
        for (int i = 0; i < kConsoleBurst; ++i)
            log(Level::info, "burst", "line {} of a burst for the console", spelled(i));
        write(Level::info, "", "the last line");
        ::kill(::getpid(), SIGTERM);
    });
}

// A console read slowly (a terminal or a pipe that lags) keeps the writer busy
// for longer than the drain's bound, but it never stands still: the process that
// ends by TERM waits for it and every line reaches the console and the file.
TEST(LoggingTest, TheEndWaitsForAConsoleThatIsReadSlowlyButSteadily) {
    platform::testsupport::TempDirectory state("korvel-logging-slow-console");
    int console[2];
    ASSERT_EQ(::pipe(console), 0);
    const pid_t child = forkBurstToAPipe(state.path(), console, "slow-console");
    ::close(console[1]);
    ASSERT_GE(child, 0);
    // A few kilobytes every 20 ms: some seconds for the whole burst, never a
    // pause near the bound.
    std::string shown;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(console[0], buffer, sizeof buffer);
        if (got <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(20ms);
    }
    ::close(console[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_NE(shown.find("the last line"), std::string::npos) << shown.size() << " bytes shown";
    EXPECT_EQ(occurrences(shown, " of a burst for the console"), static_cast<std::size_t>(kConsoleBurst));
    const std::string file = readFile(state.path() / "korvel" / "slow-console.log");
    EXPECT_NE(file.find(" info the last line\n"), std::string::npos) << file.size() << " bytes in the file";
    EXPECT_EQ(occurrences(file, " of a burst for the console"), static_cast<std::size_t>(kConsoleBurst));
}

// A console nobody reads stops the writer for good: the process that ends by TERM
// gives up on it and ends all the same.
TEST(LoggingTest, TheEndGivesUpOnAConsoleNobodyReads) {
    platform::testsupport::TempDirectory state("korvel-logging-stuck-console");
    int console[2];
    ASSERT_EQ(::pipe(console), 0);
    const pid_t child = forkBurstToAPipe(state.path(), console, "stuck-console");
    ::close(console[1]);
    ASSERT_GE(child, 0);
    // The console stays open and unread. A child that waits for it for good is
    // ended after a minute, only so that the test itself ends.
    int status = 0;
    const pid_t ended = waitForEnd(child, status, std::chrono::minutes(1));
    ::close(console[0]);
    ASSERT_EQ(ended, child) << "the child still waited for its console after a minute";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace platform::logging
