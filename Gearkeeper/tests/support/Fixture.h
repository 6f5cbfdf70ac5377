// The controller tests' fixture: a main queue running on a thread of its own, an
// in-memory app-group store, captured log lines, and a controller without
// connection whose data source is a recording double.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Gearkeeper/Gearkeeper.h"
#include "Platform/Defaults/Defaults.h"
#include "support/RecordingGearbase.h"

namespace gearkeepertest {

// Log lines written through the facility, as "[scope N] text".
std::vector<std::string> logLines();
// Those of them written at the error level or above.
std::vector<std::string> errorLogLines();
void clearLogLines();

// Answers any recorded completion with its empty values and `error`.
void answerWithError(const std::any& completion, const platform::archive::ErrorObject& error);

// Polls `done` until it holds or 60 s have passed.
bool waitUntil(const std::function<bool()>& done);

class GearkeeperFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs `f` on the main queue and waits for it.
    void onMain(const std::function<void()>& f);
    // Waits until the main queue has run everything queued so far.
    void drainMain() {
        onMain([] {});
    }
    // Polls `done` on the main queue, where completions write what it reads, until
    // it holds or 60 s have passed. What it read may be read afterwards on any
    // thread: the writes happened before the last poll.
    bool waitOnMain(const std::function<bool()>& done) {
        return waitUntil([&] {
            bool holds = false;
            onMain([&] { holds = done(); });
            return holds;
        });
    }

    std::shared_ptr<gearkeeper::Gearkeeper> makeKeeper(std::string softphoneName = "Common");

    std::shared_ptr<platform::defaults::MemoryStore> store_;
    std::unique_ptr<sharedmodel::GroupDefaults> defaults_;
    gearkeeper::Gearkeeper::Environment environment_;
    std::shared_ptr<RecordingGearbase> source_;
    std::shared_ptr<gearkeeper::Gearkeeper> keeper_;

private:
    std::thread mainThread_;
};

}  // namespace gearkeepertest
