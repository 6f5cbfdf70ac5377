// Child processes for tests: a daemon the test starts and always ends.
//
// The child gets SIGKILL when the test process dies (PR_SET_PDEATHSIG), so a
// crashed or killed test leaves no daemon behind; otherwise the destructor ends
// it with SIGTERM and, after a grace period, SIGKILL, and reaps it.
//
// Not thread-safe: one thread owns a ChildProcess.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::testsupport {

// A private folder under $TMPDIR (or /tmp), mode 0700, removed with its contents
// when the object ends.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix = "korvel-test");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The full path of `name` on $PATH, or none.
std::optional<std::filesystem::path> findExecutable(const std::string& name);

class ChildProcess {
public:
    struct Options {
        std::filesystem::path executable;
        std::vector<std::string> arguments;  // without argv[0]
        // Variables set or replaced in the child's environment (the rest is
        // inherited); an empty value removes the variable.
        std::map<std::string, std::string> environment;
        std::filesystem::path workingDirectory;  // empty: inherited
        bool captureStdout = false;              // readable through readLine()
        // Where the child's standard error goes; empty: /dev/null.
        std::filesystem::path stderrFile;
    };

    // Starts the child; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // One line of the child's standard output (without the line feed), or none
    // when the output ends or `timeout` passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // True while the child has not exited.
    bool running();

    // Waits for the child to exit on its own; its exit status (or 128 + signal),
    // or none on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Ends the child now (SIGTERM, then SIGKILL after `grace`) and reaps it.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// Runs a program to its end; its exit status, or none when it could not be
// started or did not end within `timeout` (it is then killed).
std::optional<int> runToCompletion(const ChildProcess::Options& options,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends SIGSTOP to `pid` and waits until every thread of it has stopped: kill()
// returns while threads running on other cores may still read and answer for a
// moment. False when the signal could not be sent or the process did not stop
// within `timeout`.
bool stopProcess(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace platform::testsupport
