// The lines of the process's log, for a test while it lives. One sink forwards
// every line to the taps there are; it is added to the logger once and never
// removed, since the logger's list of sinks must not change while other threads
// log (a request that ended with a test may still write its last line while the
// next test sets up). Once a tap's destructor has returned, its callback is not
// called again.
#pragma once

#include <spdlog/details/log_msg.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::testsupport {

class LogTap {
public:
    using OnLine = std::function<void(const spdlog::details::log_msg& line)>;
    // `onLine` runs on the logging thread, one line at a time across all taps.
    explicit LogTap(OnLine onLine);
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

private:
    OnLine onLine_;
};

// The log's lines while it lives, as one text (a line each).
class LogText {
public:
    LogText();
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
    LogTap tap_;  // last: gone before the text
};

// The log's lines while it lives, with their scope prefix ("[scope 0] " or
// "[scope 1] ") taken off; lines without one are left out.
class ScopeLines {
public:
    ScopeLines();
    std::vector<std::string> lines() const;
    void clear();
    std::size_t count(const std::string& line) const;
    // The position of the line's first appearance; -1 when missing.
    long indexOf(const std::string& line) const;
    // Every one of `lines` was written, their first appearances in this order.
    bool appearInOrder(const std::vector<std::string>& lines) const;

private:
    void add(const spdlog::details::log_msg& line);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogTap tap_;  // last: gone before the lines
};

}  // namespace platform::testsupport
