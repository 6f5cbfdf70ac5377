/*
 * Lets tests observe the process's log lines as they are written. One forwarder sink, shared by
 * the taps, is attached to the current logger and passes each line to the registered callbacks.
 * `LogText` collects the payloads as one text, while `ScopeLines` keeps only lines with a scope
 * prefix and answers questions about their order. Callbacks run under the sink's mutex, so one
 * that adds or removes a tap would deadlock.
 */
#include "Platform/TestSupport/LogTap.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/Logging/Logging.h"

namespace platform::testsupport {

namespace {

class Forwarder final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void add(const LogTap::OnLine* tap) {
        std::lock_guard lock(mutex_);
        taps_.push_back(tap);
    }
    void remove(const LogTap::OnLine* tap) {
        // Waits for a line being delivered, so once this returns the callback is no longer in use
        // and may be destroyed.
        std::lock_guard lock(mutex_);
        std::erase(taps_, tap);
    }

protected:
    // Runs with `mutex_` held (base_sink).
    void sink_it_(const spdlog::details::log_msg& line) override {
        for (const auto* tap : taps_) (*tap)(line);
    }
    void flush_() override {}

private:
    std::vector<const LogTap::OnLine*> taps_;
};

std::shared_ptr<Forwarder>& forwarder() {
    // Allocated and not freed, so it still exists for code that logs or removes a tap during
    // program exit.
    static auto* instance = new std::shared_ptr<Forwarder>(std::make_shared<Forwarder>());
    return *instance;
}

// Adds the forwarder to the process's logger: once, and again only when a test
// configured a new logger since (which it does before its threads log).
void addToLogger() {
    static std::mutex mutex;
    // Weak, so it does not keep a replaced logger alive; an expired one also cannot be mistaken
    // for a new logger at the same address.
    static std::weak_ptr<spdlog::logger> addedTo;
    std::lock_guard lock(mutex);
    auto logger = platform::logging::logger();
    if (addedTo.lock() == logger) return;
    logger->sinks().push_back(forwarder());
    addedTo = logger;
}

}  // namespace

LogTap::LogTap(OnLine onLine) : onLine_(std::move(onLine)) {
    addToLogger();
    forwarder()->add(&onLine_);
}

LogTap::~LogTap() { forwarder()->remove(&onLine_); }

LogText::LogText()
    : tap_([this](const spdlog::details::log_msg& line) {
          std::lock_guard lock(mutex_);
          text_.append(line.payload.data(), line.payload.size());
          text_ += '\n';
      }) {}

std::string LogText::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

ScopeLines::ScopeLines() : tap_([this](const spdlog::details::log_msg& line) { add(line); }) {}

void ScopeLines::add(const spdlog::details::log_msg& line) {
    const std::string_view text(line.payload.data(), line.payload.size());
    for (std::string_view prefix : {"[scope 0] ", "[scope 1] "}) {
        // "[scope 0] ready" is kept as "ready", so equal lines from the two scopes cannot be told
        // apart afterwards.
        if (text.substr(0, prefix.size()) != prefix) continue;
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text.substr(prefix.size()));
    }
}

std::vector<std::string> ScopeLines::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void ScopeLines::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::size_t ScopeLines::count(const std::string& line) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

long ScopeLines::indexOf(const std::string& line) const {
    auto all = lines();
    auto it = std::find(all.begin(), all.end(), line);
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
}

bool ScopeLines::appearInOrder(const std::vector<std::string>& lines) const {
    long previous = -1;
    for (const auto& line : lines) {
        const long at = indexOf(line);
        // Compares first occurrences. With a, b, a recorded, {a, b} gives 0, 1 and holds, while
        // {b, a} gives 1, 0 and fails. A missing line gives -1, which also fails, as does a line
        // listed twice.
        if (at <= previous) return false;
        previous = at;
    }
    return true;
}

}  // namespace platform::testsupport
