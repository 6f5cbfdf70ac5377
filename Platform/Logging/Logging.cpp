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
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Files/PrivateFolder.h"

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

// A sink that holds lines back for a while (the file's counted repeats, below).
class HoldingSink {
public:
    virtual ~HoldingSink() = default;
    // Writes what it holds for runs that have ended (every run when `all`);
    // whether it still holds some.
    virtual bool release(bool all) = 0;
};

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

    // Waits until every line pushed before the call is written and flushed, and
    // what the sinks held back is written too. It gives up once the writer has
    // written nothing for `stall` (a console nobody reads): a long queue on a busy
    // machine is waited for as long as lines keep reaching the sinks. Safe in a
    // signal handler (atomics, futex and nanosleep only).
    void drain(std::chrono::milliseconds stall) {
        if (owner_.load() != ::getpid()) return;  // no writer in this process (a forked child)
        // The request to write what is held counts as one more line: the writer
        // counts it as written once it has done so.
        const auto target = pushed_.fetch_add(1) + 1;
        finishRequests_.fetch_add(1);
        urgent_.store(true, std::memory_order_relaxed);
        wake();
        const auto now = [] {
            timespec t{};
            ::clock_gettime(CLOCK_MONOTONIC, &t);
            return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
        };
        long long lastProgressMs = now();
        auto lastSeen = delivered_.load(std::memory_order_relaxed);
        while (written_.load(std::memory_order_acquire) < target) {
            const auto seen = delivered_.load(std::memory_order_relaxed);
            const long long nowMs = now();
            if (seen != lastSeen) {
                lastSeen = seen;
                lastProgressMs = nowMs;
            } else if (nowMs - lastProgressMs > stall.count()) {
                return;
            }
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
        finishRequests_.store(0);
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
        // The sink lists whose sinks hold lines back (of this thread alone).
        std::vector<std::shared_ptr<const Sinks>> holding;
        for (;;) {
            const auto seen = wakeups_.load(std::memory_order_acquire);
            // Read before the lines are taken: the lines pushed before a drain
            // asked are written before its request counts as done.
            const auto finishing = finishRequests_.exchange(0);
            Line* taken = head_.exchange(nullptr, std::memory_order_acquire);
            if (!taken && !finishing && linger) {
                linger = false;
                if (!urgent_.exchange(false, std::memory_order_relaxed)) {
                    timespec window{0, kBatchWindowNs};
                    ::nanosleep(&window, nullptr);
                }
                continue;
            }
            if (!taken && !finishing && !holding.empty()) {
                // Sinks hold lines back: look again in a moment, without a wait
                // that only a new line would end.
                if (!urgent_.exchange(false, std::memory_order_relaxed)) {
                    timespec tick{0, kHoldingTickNs};
                    ::nanosleep(&tick, nullptr);
                }
                release(holding, false);
                continue;
            }
            if (!taken && !finishing) {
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
                delivered_.fetch_add(1, std::memory_order_relaxed);
            }
            for (const auto& sinks : touched) {
                for (const auto& sink : *sinks) {
                    try {
                        sink->flush();
                    } catch (...) {
                    }
                }
                if (std::find(holding.begin(), holding.end(), sinks) == holding.end()) holding.push_back(sinks);
            }
            release(holding, finishing > 0);
            written_.fetch_add(count + finishing, std::memory_order_release);
            linger = true;
        }
    }

    // Lets the sinks that hold lines back write those whose time has come (all
    // of them when `all`); forgets the sink lists that hold nothing any more.
    static void release(std::vector<std::shared_ptr<const Sinks>>& holding, bool all) {
        std::erase_if(holding, [all](const std::shared_ptr<const Sinks>& sinks) {
            bool holds = false;
            for (const auto& sink : *sinks)
                if (auto* holding = dynamic_cast<HoldingSink*>(sink.get())) {
                    try {
                        holds = holding->release(all) || holds;
                    } catch (...) {
                    }
                }
            return !holds;
        });
        // Nothing of it stays allocated while nothing is held: a child forked
        // then (which has no writer thread of its parent's) leaks nothing.
        if (holding.empty()) holding.shrink_to_fit();
    }

    std::mutex startMutex_;
    std::atomic<pid_t> owner_{0};
    std::atomic<Line*> head_{nullptr};
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> written_{0};
    // Lines handed to the sinks, counted one by one: a drain sees a long batch move.
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint32_t> wakeups_{0};
    std::atomic<bool> urgent_{false};
    std::atomic<std::uint64_t> finishRequests_{0};
    static constexpr long kBatchWindowNs = 1'000'000;
    static constexpr long kHoldingTickNs = 50'000'000;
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

// The drains are bounded: a writer that stops writing (a console nobody reads)
// holds the end of the process back by at most a second or two after its last line.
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

// ---- lines like one another ---------------------------------------------------------------
//
// A flood (a peer that sends one request as fast as it can, a base that repeats a
// mail) writes the same few lines over and over, differing at most in their
// numbers, and rotation would soon push every earlier line out of the files. In
// the file, lines of one shape (the same level and text, taking every run of
// digits as the same number) are written in full `kWrittenPerWindow` times per
// `kWindow`; the rest are counted, and one line "N more like this" follows once
// their run has ended (no such line for `kRunEnd`) or the window is over. The
// console gets every line.
class RepeatCounter {
public:
    static constexpr std::size_t kWrittenPerWindow = 10;
    static constexpr auto kWindow = std::chrono::seconds(10);
    static constexpr auto kRunEnd = std::chrono::seconds(1);
    // Shapes followed at once; lines of further shapes are written uncounted.
    static constexpr std::size_t kMaxShapes = 512;

    using Time = spdlog::log_clock::time_point;

    // What a counted run left: its level, how many lines, the last one's text and time.
    struct Run {
        spdlog::level::level_enum level;
        std::uint64_t count;
        std::string lastText;
        Time last;
    };

    // Whether the line at `time` is to be written (else it was counted). A run of
    // its shape whose window is over goes to `ended` first.
    bool admit(spdlog::level::level_enum level, std::string_view text, Time time, std::vector<Run>& ended) {
        std::string key = shapeOf(level, text);
        auto it = shapes_.find(key);
        if (it == shapes_.end()) {
            // Room is made a few times a second at most: a flood of lines that
            // are all unlike does not sweep the table per line.
            if (shapes_.size() >= kMaxShapes && time - lastFullSweep_ >= std::chrono::milliseconds(100)) {
                lastFullSweep_ = time;
                sweep(time, false, ended);
            }
            if (shapes_.size() >= kMaxShapes) return true;
            it = shapes_.emplace(std::move(key), Shape{.level = level, .windowStart = time, .lastText = {}}).first;
        } else if (time - it->second.windowStart >= kWindow) {
            endRun(it->second, ended);
            it->second.windowStart = time;
            it->second.written = 0;
        }
        Shape& shape = it->second;
        if (shape.written < kWrittenPerWindow) {
            ++shape.written;
            return true;
        }
        if (shape.counted++ == 0) ++counting_;
        shape.lastText.assign(text);
        shape.last = time;
        return false;
    }

    // The runs that have ended by `now` (all of them when `all`); shapes whose
    // window is over are forgotten.
    void sweep(Time now, bool all, std::vector<Run>& ended) {
        for (auto it = shapes_.begin(); it != shapes_.end();) {
            Shape& shape = it->second;
            const bool windowOver = now - shape.windowStart >= kWindow;
            if (shape.counted > 0 && (all || windowOver || now - shape.last >= kRunEnd)) endRun(shape, ended);
            if (windowOver) it = shapes_.erase(it);
            else ++it;
        }
    }

    // Whether some lines are counted and not yet said.
    bool counting() const { return counting_ > 0; }

private:
    struct Shape {
        spdlog::level::level_enum level;
        Time windowStart;
        std::size_t written = 0;
        std::uint64_t counted = 0;
        std::string lastText;
        Time last{};
    };

    static std::string shapeOf(spdlog::level::level_enum level, std::string_view text) {
        std::string key(1, static_cast<char>('0' + level));
        key.reserve(text.size() + 1);
        bool inNumber = false;
        for (const char c : text) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit || !inNumber) key.push_back(digit ? '#' : c);
            inNumber = digit;
        }
        return key;
    }

    void endRun(Shape& shape, std::vector<Run>& ended) {
        if (shape.counted == 0) return;
        ended.push_back(Run{shape.level, shape.counted, std::move(shape.lastText), shape.last});
        shape.counted = 0;
        shape.lastText.clear();
        --counting_;
    }

    std::unordered_map<std::string, Shape> shapes_;
    std::size_t counting_ = 0;  // shapes with counted lines
    Time lastFullSweep_{};
};

// ---- the log file -------------------------------------------------------------------------
//
// The process's file in the log folder, NAME.log, rotated by size to NAME.1.log,
// NAME.2.log and so on. It is opened without following a link and used only as a
// regular file of this user: a link planted at its name (or at the name a
// rotation reopens) is refused, said once on standard error, and the lines go to
// the console alone from then on. Its descriptor is closed on exec: programs the
// process starts open their own.
//
// A rotation that cannot move NAME.log aside (a folder at NAME.1.log, a folder
// that refuses renames) keeps the file and its lines: the file grows on, with a
// new try after each further `maxBytes`, up to what the rotated files would have
// held together; beyond that, lines are not written until a rotation succeeds.
// Each of these is said once, on standard error and in the file.
//
// The lines of a batch are written to the file together when the batch ends. A
// write the file does not take (a full disk) loses the lines it did not write
// whole: they are counted, and once a write succeeds again one line says how many
// and why before the next. A line cut short by such a write is ended there, so
// that every line after it starts on a line of its own.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex>, public HoldingSink {
public:
    LogFileSink(std::filesystem::path file, std::size_t maxBytes, std::size_t maxFiles)
        : file_(std::move(file)), maxBytes_(maxBytes), maxFiles_(maxFiles) {
        open(false);
    }
    ~LogFileSink() override {
        writeOut();
        if (fd_ >= 0) ::close(fd_);
    }

    bool release(bool all) override {
        std::lock_guard lock(mutex_);
        if (!repeats_.counting()) return false;
        const auto now = spdlog::log_clock::now();
        std::vector<RepeatCounter::Run> ended;
        repeats_.sweep(now, all, ended);
        writeRuns(ended, now);
        writeOut();
        return repeats_.counting();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (fd_ < 0) return;
        loggerName_.assign(message.logger_name.data(), message.logger_name.size());
        std::vector<RepeatCounter::Run> ended;
        // Runs of other shapes that have ended are said before this line, a few
        // times a second at most.
        if (repeats_.counting() && message.time - lastSweep_ >= std::chrono::milliseconds(100)) {
            lastSweep_ = message.time;
            repeats_.sweep(message.time, false, ended);
        }
        const bool write = repeats_.admit(
            message.level, std::string_view(message.payload.data(), message.payload.size()), message.time, ended);
        writeRuns(ended, message.time);
        if (!write) return;
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        writeLine(line);
    }
    void flush_() override { writeOut(); }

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

    // Says `text` on standard error and in the file, once per `flag`.
    void sayOnce(bool& flag, const std::string& text) {
        if (std::exchange(flag, true)) return;
        std::fprintf(stderr, "korvel: %s\n", text.c_str());
        writeOwnLine(spdlog::level::warn, text, spdlog::log_clock::now(), true);
    }

    // A line of the sink's own, in the file's format.
    spdlog::memory_buf_t ownLine(spdlog::level::level_enum level, std::string_view text,
                                 spdlog::log_clock::time_point time) {
        spdlog::details::log_msg message(time, spdlog::source_loc{}, loggerName_, level,
                                         spdlog::string_view_t(text.data(), text.size()));
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        return line;
    }
    void writeOwnLine(spdlog::level::level_enum level, std::string_view text, spdlog::log_clock::time_point time,
                      bool beyondBudget) {
        writeLine(ownLine(level, text, time), beyondBudget);
    }

    void writeRuns(std::vector<RepeatCounter::Run>& runs, spdlog::log_clock::time_point now) {
        for (auto& run : runs) {
            const auto seconds = spdlog::log_clock::to_time_t(run.last);
            std::tm local{};
            ::localtime_r(&seconds, &local);
            const auto milliseconds =
                std::chrono::duration_cast<std::chrono::milliseconds>(run.last.time_since_epoch()).count() % 1000;
            writeOwnLine(run.level,
                         fmt::format("{} more like this, the last at {:02}:{:02}:{:02}.{:03}: {}", run.count,
                                     local.tm_hour, local.tm_min, local.tm_sec, milliseconds, run.lastText),
                         now, false);
        }
    }

    void writeLine(const spdlog::memory_buf_t& line, bool beyondBudget = false) {
        if (fd_ < 0) return;
        if (size_ > 0 && size_ + line.size() > maxBytes_ && (!rotationFails_ || sinceRotation_ >= maxBytes_)) {
            sinceRotation_ = 0;
            rotate();
            if (fd_ < 0) return;
        }
        sinceRotation_ += line.size();
        if (rotationFails_ && !beyondBudget && size_ + line.size() > maxBytes_ * (maxFiles_ + 1)) {
            return sayOnce(saidFull_, fmt::format("{} cannot be rotated and holds what its rotated files would: "
                                                  "no more lines are written to it until a rotation succeeds",
                                                  file_.string()));
        }
        pending_.append(line.data(), line.size());
        size_ += line.size();
        if (pending_.size() >= kPendingBytes) writeOut();
    }

    // Writes the lines held back (see above).
    void writeOut() {
        if (fd_ < 0 || pending_.empty()) return;
        std::string prefix;
        if (cut_) prefix = "\n";
        if (lost_ > 0) {
            auto notice =
                ownLine(spdlog::level::err,
                        fmt::format("{} log lines could not be written ({})", lost_, std::strerror(lostError_)),
                        spdlog::log_clock::now());
            prefix.append(notice.data(), notice.size());
        }
        const std::size_t total = prefix.size() + pending_.size();
        std::size_t done = 0;
        int error = 0;
        while (done < total) {
            iovec rest[2];
            int count = 0;
            if (done < prefix.size()) rest[count++] = {prefix.data() + done, prefix.size() - done};
            const std::size_t fromPending = done > prefix.size() ? done - prefix.size() : 0;
            rest[count++] = {pending_.data() + fromPending, pending_.size() - fromPending};
            const ssize_t n = ::writev(fd_, rest, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;  // no progress and no error: a file system that takes no more
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (done > 0) {
            const char last = done <= prefix.size() ? prefix[done - 1] : pending_[done - prefix.size() - 1];
            cut_ = last != '\n';
        }
        const std::size_t pendingDone = done > prefix.size() ? done - prefix.size() : 0;
        size_ += std::min(done, prefix.size());
        size_ -= pending_.size() - pendingDone;
        if (done >= prefix.size()) lost_ = 0;
        if (error != 0) {
            lost_ += static_cast<std::uint64_t>(
                std::count(pending_.begin() + static_cast<std::ptrdiff_t>(pendingDone), pending_.end(), '\n'));
            lostError_ = error;
        }
        pending_.clear();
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
        fd_ = fd;
        size_ = empty ? 0 : static_cast<std::size_t>(st.st_size);
    }

    // NAME.<n-1>.log becomes NAME.<n>.log, ..., NAME.log becomes NAME.1.log (a
    // rename moves a link itself, never what it points to); then a new NAME.log.
    // An older file that cannot move is replaced by the one after it; NAME.log
    // itself is emptied only once it has moved (or when no rotated file is kept).
    void rotate() {
        writeOut();
        for (std::size_t i = maxFiles_; i > 1; --i) {
            struct stat st {};
            if (::lstat(nameOf(i - 1).c_str(), &st) != 0) continue;
            ::rename(nameOf(i - 1).c_str(), nameOf(i).c_str());
        }
        if (maxFiles_ > 0 && ::rename(file_.c_str(), nameOf(1).c_str()) != 0) {
            const int error = errno;
            rotationFails_ = true;
            return sayOnce(saidRotation_,
                           fmt::format("cannot rotate {} to {}: {}; it keeps its lines and grows on", file_.string(),
                                       nameOf(1).filename().string(), std::strerror(error)));
        }
        rotationFails_ = false;
        ::close(fd_);
        fd_ = -1;
        open(true);
    }

    const std::filesystem::path file_;
    const std::size_t maxBytes_;
    const std::size_t maxFiles_;
    static constexpr std::size_t kPendingBytes = 64 * 1024;
    int fd_ = -1;
    std::size_t size_ = 0;    // the file's, with the lines held back
    std::string pending_;     // lines not written yet
    bool cut_ = false;        // the file ends in a line cut short
    std::uint64_t lost_ = 0;  // lines not written whole since the last write that succeeded
    int lostError_ = 0;       // why the last of them was not written
    bool said_ = false;
    bool rotationFails_ = false;     // the last rotation could not move the file aside
    std::size_t sinceRotation_ = 0;  // bytes offered since the last rotation's try
    bool saidRotation_ = false;
    bool saidFull_ = false;
    std::string loggerName_;
    RepeatCounter repeats_;
    spdlog::log_clock::time_point lastSweep_{};
};

// Makes the log folder when it is missing: its parents as the user's other
// folders (with the user's umask), the folder itself private whatever the umask
// (a umask of 002 would leave it open to the group, and then refused below).
void makeLogFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    platform::files::makePrivateFolder(folder);  // there already, or not to be made: checked next
}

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
        makeLogFolder(dir);
        // A folder found there is checked before it is made private: one that
        // others could write to may hold what they planted.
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
