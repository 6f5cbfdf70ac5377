/*
 * Starts, watches and ends child processes, with helpers for temporary folders, finding programs
 * and polling. The constructor prepares arguments and environment, forks and execs; after that
 * `running()` is the centre, since it polls the child without blocking, reaps it and stores its
 * status. `wait()` repeats `running()` until a deadline, and `stop()` builds on both. Once a
 * status is stored the pid is not signalled or waited for again, because the system may have given
 * it to another process.
 */
#include "Platform/TestSupport/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace platform::testsupport {

TempDirectory::TempDirectory(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the unique suffix over the X's in place, so it needs the string's own buffer.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    // The error code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<fs::path> findExecutable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t pos = 0;
    // With "/a:/b" (size 5) the passes start at 0 and 3, and the next start, 6, ends the loop. An
    // empty element gives a bare relative name, which means the current directory.
    while (pos <= dirs.size()) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return std::nullopt;
}

ChildProcess::ChildProcess(const Options& options) {
    // Everything the child needs is prepared before fork: between fork and exec
    // only async-signal-safe calls are allowed.
    std::vector<std::string> args;
    args.push_back(options.executable.string());
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    // Pointers are taken only once `args` is complete, since a growing vector moves its strings
    // and would leave them dangling. The same holds for `envStrings` below.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Splits at the first '=', so "A=b=c" gives the key "A" and the value "b=c".
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : options.environment) {
        if (value.empty()) {
            env.erase(key);
        } else {
            env[key] = value;
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string stderrPath = options.stderrFile.empty() ? "/dev/null" : options.stderrFile.string();
    const std::string workDir = options.workingDirectory.string();

    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs started from this process. The copy that
    // dup2 makes in the child lacks the flag, so descriptor 1 survives the exec.
    if (options.captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        if (pipeFds[0] >= 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, the parent pid has already changed and the child leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, 0);
        if (pipeFds[1] >= 0) {
            ::dup2(pipeFds[1], 1);
        } else {
            int out = ::open("/dev/null", O_WRONLY);
            if (out >= 0) ::dup2(out, 1);
        }
        // Appends, so several children can share one file without erasing earlier output.
        int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err >= 0) ::dup2(err, 2);
        // Past the fork a failure cannot throw in the parent. A bad folder or a failed exec ends
        // the child with 127, which `wait()` then reports as its status.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // While the parent held a write end, reading would not reach the end of the output after the
    // child exits.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    // The child ends before the read end closes, so it does not hit a broken pipe while shutting
    // down.
    stop();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Earlier reads may have brought several lines: "a\nb" gives "a" now and leaves "b" for
        // the next call. This check comes before the deadline, so a buffered line is returned even
        // with a zero timeout.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (stdoutFd_ < 0) return std::nullopt;
        // Worked out again on each pass, so interrupted polls and partial lines do not extend the
        // total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdoutFd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char chunk[512];
        ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(stdoutFd_);
            // Marks the end of the output. The next pass finds no line feed and returns none; text
            // without a closing line feed stays in the buffer.
            stdoutFd_ = -1;
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // A normal exit gives its own code; death by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    // Until it is reaped, the child keeps its pid, so the signals below cannot reach another
    // process.
    if (pid_ <= 0 || !running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught or ignored, so a blocking wait is enough here.
        if (::waitpid(pid_, &status, 0) == pid_) status_ = 128 + SIGKILL;
    }
}

std::optional<int> runToCompletion(const ChildProcess::Options& options, std::chrono::milliseconds timeout) {
    try {
        ChildProcess child(options);
        auto status = child.wait(timeout);
        // With no grace, SIGKILL follows SIGTERM almost at once.
        if (!status) child.stop(std::chrono::milliseconds(0));
        return status;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool stopProcess(pid_t pid, std::chrono::milliseconds timeout) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const auto task = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    return waitUntil(
        [&] {
            std::error_code error;
            bool any = false;
            for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
                std::ifstream in(entry.path() / "stat");
                std::string stat;
                std::getline(in, stat);
                // The state follows the command name, which ends with the last ')'.
                const auto end = stat.rfind(')');
                // In "42 (my prog) T 1" the last ')' is at 11 and the state letter at 13, hence
                // `end + 2`.
                if (end == std::string::npos || end + 2 >= stat.size()) continue;  // the thread has ended
                // One thread still running fails this pass, and waitUntil scans them all again.
                if (stat[end + 2] != 'T') return false;
                any = true;
            }
            // A folder that cannot be opened, or one where no thread could be read, does not count
            // as stopped.
            return !error && any;
        },
        timeout);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace platform::testsupport
