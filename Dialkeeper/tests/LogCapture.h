// Captures the lines of the shared logger (the text after "[scope 0] " or
// "[scope 1] ").
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Logging/Logging.h"

namespace dialkeeper::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { platform::logging::logger()->sinks().push_back(sink_); }
    ~LogCapture() {
        auto& sinks = platform::logging::logger()->sinks();
        std::erase(sinks, sink_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->captured;
    }
    void clear() {
        std::lock_guard lock(sink_->lines_mutex);
        sink_->captured.clear();
    }
    std::size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<std::string> captured;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string text(msg.payload.data(), msg.payload.size());
            static const std::string prefixes[] = {"[scope 0] ", "[scope 1] "};
            for (const auto& prefix : prefixes) {
                if (text.rfind(prefix, 0) != 0) continue;
                std::lock_guard lock(lines_mutex);
                captured.push_back(text.substr(prefix.size()));
            }
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace dialkeeper::testing
