// Doubles shared by the agent's tests: scripted random draws, captured log lines,
// app-group settings in memory, and English duration words.
#pragma once

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Korvel_Pelmora_Helper/HelperLog.h"
#include "Korvel_Pelmora_Helper/RandomSource.h"
#include "Platform/Defaults/Defaults.h"
#include "SharedModel/GroupDefaults.h"

namespace pelmorahelper::testing {

// Hands out the given draws in order (each 0 ... 2^53); throws when they run out,
// so a test sees every draw the code makes.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(std::vector<std::uint64_t> draws = {}) : draws_(draws.begin(), draws.end()) {}
    void push(std::uint64_t draw) { draws_.push_back(draw); }
    std::uint64_t draw() override {
        if (draws_.empty()) throw std::logic_error("ScriptedRandom: no draw left");
        std::uint64_t r = draws_.front();
        draws_.pop_front();
        ++used;
        return r;
    }
    int used = 0;

private:
    std::deque<std::uint64_t> draws_;
};

// The draw that gives `fraction` of the way through a range.
inline std::uint64_t drawAt(double fraction) {
    return static_cast<std::uint64_t>(fraction * static_cast<double>(kRandomResolution));
}

// Captures the agent's log lines while it lives.
struct LogCapture {
    LogCapture() {
        setLogSink([this](int level, const std::string& text) { lines.emplace_back(level, text); });
    }
    ~LogCapture() { setLogSink(nullptr); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.second);
        return out;
    }
    std::vector<std::pair<int, std::string>> lines;
};

// App-group settings in memory, with the update interval given as its raw value.
inline std::unique_ptr<sharedmodel::GroupDefaults> defaultsWithInterval(std::int64_t raw) {
    auto defaults = std::make_unique<sharedmodel::GroupDefaults>(std::make_shared<platform::defaults::MemoryStore>());
    defaults->setUpdateTimeInterval(static_cast<sharedmodel::NotificationTimeInterval>(raw));
    return defaults;
}

// Duration words in English whatever the machine's locale.
class EnglishEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
    }
};

}  // namespace pelmorahelper::testing
