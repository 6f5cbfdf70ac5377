#include "Platform/Logging/Logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::logging {

namespace {
std::mutex gMutex;
// Never destroyed: threads of the process (IPC connections, queues) may still log
// while it ends, after static objects are gone.
std::shared_ptr<spdlog::logger>& currentLogger() {
    static auto* logger = new std::shared_ptr<spdlog::logger>;
    return *logger;
}

// ---- the writer thread -------------------------------------------------------------------
//
// The configured logger's console and file sinks are written by one thread of
// the process: a caller only copies its line into a list and wakes the writer,
// which writes and flushes each batch. The list is a lock-free stack, so a signal
// handler never waits for a lock that the thread it interrupted holds. On TERM and
// INT (when the process has no handler of its own for them) and at a normal exit
// every line written before is in the file before the process ends.

using Sinks = std::vector<spdlog::sink_ptr>;

struct Line {
    spdlog::details::log_msg_buffer message;
    std::shared_ptr<const Sinks> sinks;
    Line* next = nullptr;
};

// This process's id without a system call per line: read once, and again in the
// child of a fork (a forked child has no writer thread yet and starts its own).
pid_t processId() {
    static std::atomic<pid_t> cached{0};
    static const bool refreshedAfterFork = [] {
        ::pthread_atfork(nullptr, nullptr, [] { cached.store(::getpid(), std::memory_order_relaxed); });
        return true;
    }();
    (void)refreshedAfterFork;
    pid_t pid = cached.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        cached.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

class Writer {
public:
    static Writer& shared() {
        static auto* writer = new Writer;  // never destroyed: threads may log while the process ends
        return *writer;
    }

    void push(const spdlog::details::log_msg& message, std::shared_ptr<const Sinks> sinks) {
        startIfNeeded();
        auto* line = new Line{spdlog::details::log_msg_buffer(message), std::move(sinks)};
        // Once in the list the line is the writer's: only `previous` is read after.
        Line* previous = head_.load(std::memory_order_relaxed);
        do {
            line->next = previous;
        } while (!head_.compare_exchange_weak(previous, line, std::memory_order_release, std::memory_order_relaxed));
        pushed_.fetch_add(1, std::memory_order_release);
        // The line that finds the list empty wakes the writer; the lines after it
        // join the batch the writer takes.
        if (!previous) wake();
    }

    // Waits until every line pushed before the call is written and flushed, for at
    // most `bound`. Safe in a signal handler (atomics, futex and nanosleep only).
    void drain(std::chrono::milliseconds bound) {
        if (owner_.load() != ::getpid()) return;  // no writer in this process (a forked child)
        const auto target = pushed_.load(std::memory_order_acquire);
        urgent_.store(true, std::memory_order_relaxed);
        wake();
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        while (written_.load(std::memory_order_acquire) < target) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsedMs > bound.count()) return;
            timespec pause{0, 200'000};
            ::nanosleep(&pause, nullptr);
        }
    }

private:
    void wake() {
        wakeups_.fetch_add(1, std::memory_order_release);
        wakeups_.notify_one();
    }

    void startIfNeeded() {
        const pid_t me = processId();
        if (owner_.load(std::memory_order_acquire) == me) return;
        std::lock_guard lock(startMutex_);
        if (owner_.load() == me) return;
        // A forked child starts its own writer; lines its parent had not written yet
        // are the parent's to write.
        head_.store(nullptr);
        pushed_.store(0);
        written_.store(0);
        std::thread([this] { run(); }).detach();
        owner_.store(me, std::memory_order_release);
    }

    void run() {
        // TERM and INT go to the other threads, whose handler waits for this one.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // After a batch the writer stays awake for one more window before it waits:
        // while lines keep coming (a request every few hundred microseconds writes
        // several) they join the next batch without a wake-up, which the thread that
        // logs would otherwise pay for on its own path.
        bool linger = false;
        for (;;) {
            const auto seen = wakeups_.load(std::memory_order_acquire);
            Line* taken = head_.exchange(nullptr, std::memory_order_acquire);
            if (!taken && linger) {
                linger = false;
                if (!urgent_.exchange(false, std::memory_order_relaxed)) {
                    timespec window{0, kBatchWindowNs};
                    ::nanosleep(&window, nullptr);
                }
                continue;
            }
            if (!taken) {
                wakeups_.wait(seen, std::memory_order_acquire);
                // Woken by a first line: the lines of the same moment (a request
                // writes several) come along in one batch, one wake-up and one
                // flush for them all. A drain does not wait.
                if (!urgent_.exchange(false, std::memory_order_relaxed)) {
                    timespec window{0, kBatchWindowNs};
                    ::nanosleep(&window, nullptr);
                }
                continue;
            }
            Line* ordered = nullptr;  // oldest first
            while (taken) {
                Line* next = taken->next;
                taken->next = ordered;
                ordered = taken;
                taken = next;
            }
            std::vector<std::shared_ptr<const Sinks>> touched;
            std::uint64_t count = 0;
            while (ordered) {
                Line* line = ordered;
                ordered = line->next;
                for (const auto& sink : *line->sinks) {
                    try {
                        if (sink->should_log(line->message.level)) sink->log(line->message);
                    } catch (...) {
                        // A sink that cannot write (a full disk) loses the line, not the process.
                    }
                }
                if (std::find(touched.begin(), touched.end(), line->sinks) == touched.end())
                    touched.push_back(line->sinks);
                delete line;
                ++count;
            }
            for (const auto& sinks : touched)
                for (const auto& sink : *sinks) {
                    try {
                        sink->flush();
                    } catch (...) {
                    }
                }
            written_.fetch_add(count, std::memory_order_release);
            linger = true;
        }
    }

    std::mutex startMutex_;
    std::atomic<pid_t> owner_{0};
    std::atomic<Line*> head_{nullptr};
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint32_t> wakeups_{0};
    std::atomic<bool> urgent_{false};
    static constexpr long kBatchWindowNs = 1'000'000;
};

// The configured logger's one sink: it hands each line to the writer thread.
class AsyncSink final : public spdlog::sinks::sink {
public:
    explicit AsyncSink(Sinks sinks) : sinks_(std::make_shared<const Sinks>(std::move(sinks))) {}
    void log(const spdlog::details::log_msg& message) override { Writer::shared().push(message, sinks_); }
    void flush() override { Writer::shared().drain(std::chrono::seconds(5)); }
    void set_pattern(const std::string& pattern) override {
        for (const auto& sink : *sinks_) sink->set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        for (const auto& sink : *sinks_) sink->set_formatter(formatter->clone());
    }

private:
    std::shared_ptr<const Sinks> sinks_;
};

// The drains are bounded: a writer that cannot write (a console nobody reads)
// holds the end of the process back by at most a second or two.
void drainOnSignal(int signal) {
    const int savedErrno = errno;
    Writer::shared().drain(std::chrono::seconds(1));
    errno = savedErrno;
    // SA_RESETHAND restored the default action: the process ends by this signal.
    ::raise(signal);
}

void drainAtExit() { Writer::shared().drain(std::chrono::seconds(2)); }

// Once per process: the drain at exit, and on TERM and INT unless the process
// handles them itself.
void installDrains() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(drainAtExit);
        for (int signal : {SIGTERM, SIGINT}) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = drainOnSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_RESTART;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

// ---- the log file -------------------------------------------------------------------------
//
// The process's file in the log folder, NAME.log, rotated by size to NAME.1.log,
// NAME.2.log and so on. It is opened without following a link and used only as a
// regular file of this user: a link planted at its name (or at the name a
// rotation reopens) is refused, said once on standard error, and the lines go to
// the console alone from then on. Its descriptor is closed on exec: programs the
// process starts open their own.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogFileSink(std::filesystem::path file, std::size_t maxBytes, std::size_t maxFiles)
        : file_(std::move(file)), maxBytes_(maxBytes), maxFiles_(maxFiles) {
        open(false);
    }
    ~LogFileSink() override {
        if (out_) std::fclose(out_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (!out_) return;
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (size_ > 0 && size_ + line.size() > maxBytes_) {
            rotate();
            if (!out_) return;
        }
        if (std::fwrite(line.data(), 1, line.size(), out_) == line.size()) size_ += line.size();
    }
    void flush_() override {
        if (out_) std::fflush(out_);
    }

private:
    // NAME.log for 0, NAME.<index>.log after it.
    std::filesystem::path nameOf(std::size_t index) const {
        if (index == 0) return file_;
        auto name = file_;
        return name.replace_filename(file_.stem().string() + "." + std::to_string(index) + file_.extension().string());
    }

    void refuse(const std::string& why) {
        if (!said_) std::fprintf(stderr, "korvel: not logging to %s: %s\n", file_.c_str(), why.c_str());
        said_ = true;
    }

    void open(bool empty) {
        // Non-blocking for the open only: a FIFO at the name does not hold us up.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            const int error = errno;
            struct stat st {};
            if (::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
            return refuse(std::strerror(error));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            return refuse("it is not a regular file of this user");
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (empty && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return refuse(std::strerror(errno));
        }
        out_ = ::fdopen(fd, "a");
        if (!out_) {
            ::close(fd);
            return refuse(std::strerror(errno));
        }
        size_ = empty ? 0 : static_cast<std::size_t>(st.st_size);
    }

    // NAME.<n-1>.log becomes NAME.<n>.log, ..., NAME.log becomes NAME.1.log (a
    // rename moves a link itself, never what it points to); then a new NAME.log.
    void rotate() {
        std::fclose(out_);
        out_ = nullptr;
        for (std::size_t i = maxFiles_; i > 0; --i) {
            struct stat st {};
            if (::lstat(nameOf(i - 1).c_str(), &st) != 0) continue;
            ::rename(nameOf(i - 1).c_str(), nameOf(i).c_str());
        }
        open(true);
    }

    const std::filesystem::path file_;
    const std::size_t maxBytes_;
    const std::size_t maxFiles_;
    std::FILE* out_ = nullptr;
    std::size_t size_ = 0;
    bool said_ = false;
};

// Why the log folder may not hold our files, or nothing: it must be a real folder
// (not a link) of this user that nobody else may write to.
std::string unsafeLogFolder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
    return {};
}

spdlog::level::level_enum toSpd(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::critical: return spdlog::level::critical;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// The console's level: KORVEL_CONSOLE_LOG_LEVEL ("trace", "debug", "info",
// "warning", "error", "critical" or "off") when the environment names one, so that
// a terminal run shows only what its user needs while the file keeps every line;
// else every line the logger's level lets through.
Level consoleLevel() {
    constexpr Level fallback = Level::trace;
    const char* text = std::getenv("KORVEL_CONSOLE_LOG_LEVEL");
    if (!text) return fallback;
    const std::string_view name(text);
    constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::trace}, {"debug", Level::debug},       {"info", Level::info}, {"warning", Level::warning},
        {"error", Level::error}, {"critical", Level::critical}, {"off", Level::off}};
    for (const auto& [known, level] : kNames)
        if (name == known) return level;
    return fallback;
}
}  // namespace

std::filesystem::path logDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::filesystem::path(state) / "korvel";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "state" / "korvel";
    return std::filesystem::temp_directory_path() / "korvel";
}

void configure(const std::string& processName, const Options& options) {
    std::vector<spdlog::sink_ptr> sinks;
    if (options.console) {
        auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        console->set_level(toSpd(consoleLevel()));
        sinks.push_back(std::move(console));
    }
    if (options.file) {
        std::error_code ec;
        auto dir = logDirectory();
        std::filesystem::create_directories(dir, ec);
        // Checked before it is made private: a folder that others could write to
        // may hold what they planted.
        if (const std::string why = unsafeLogFolder(dir); !why.empty()) {
            std::fprintf(stderr, "%s: not logging to the folder %s (%s): logging to standard error\n",
                         processName.c_str(), dir.c_str(), why.c_str());
            if (!options.console) sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        } else {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            // No file log when the file cannot be opened; the console still works.
            sinks.push_back(
                std::make_shared<LogFileSink>(dir / (processName + ".log"), options.maxFileBytes, options.maxFiles));
        }
    }
    // The lines leave the caller for the writer thread, which flushes each batch: a
    // process ended by TERM or INT (an agent stopped with TERM, say) or by a normal
    // exit loses none of them.
    installDrains();
    auto l = std::make_shared<spdlog::logger>(processName, std::make_shared<AsyncSink>(std::move(sinks)));
    l->set_level(toSpd(options.level));
    l->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n:%t] %^%l%$ %v");
    std::lock_guard lock(gMutex);
    currentLogger() = std::move(l);
}

std::shared_ptr<spdlog::logger> logger() {
    std::lock_guard lock(gMutex);
    auto& gLogger = currentLogger();
    if (!gLogger) {
        auto l = std::make_shared<spdlog::logger>("korvel", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        l->set_level(spdlog::level::info);
        gLogger = std::move(l);
    }
    return gLogger;
}

void write(Level level, std::string_view scope, std::string_view text) {
    auto l = logger();
    const auto spdLevel = toSpd(level);
    if (!l->should_log(spdLevel)) return;
    if (scope.empty()) return l->log(spdLevel, spdlog::string_view_t(text.data(), text.size()));
    // "[<scope>] <text>", put together without a format pass.
    fmt::basic_memory_buffer<char, 250> line;
    line.push_back('[');
    line.append(scope);
    line.append(std::string_view("] "));
    line.append(text);
    l->log(spdLevel, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace platform::logging
