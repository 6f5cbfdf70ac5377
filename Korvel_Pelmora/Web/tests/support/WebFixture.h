// The web view tests' fixture: one application and one web engine per test
// program, the dispatch main queue on a thread of its own, an in-memory app-group
// store, a Gearkeeper whose data source is the recording double, and a web view
// controller on the real page of the build tree (or a copy of it).
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QVariant>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Korvel_Pelmora/Web/WebViewController.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "SharedModel/MainAppInfo.h"
#include "support/Fixture.h"
#include "support/RecordingGearbase.h"

namespace webtest {

using Json = nlohmann::json;
using gearkeepertest::RecordingGearbase;

// The page of the build tree.
std::filesystem::path builtWwwFolder();
// The bundle information of the build tree (share/korvel/Info.json with the
// resources beside it).
const sharedmodel::MainAppBundle& builtBundle();

// Runs Qt's events until `done` holds or `timeout` passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

class WebFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hands the controller (made after this) settings on a disk that takes no
    // write: they read as `dictionary`, and every change fails with "No space left
    // on device", as a file store's does on a full disk.
    void useFullDisk(const Json& dictionary);

    // Makes the controller (environment_ as the test left it) and, with `load`,
    // loads the start page and waits until its bridge is connected.
    void makeController(bool load = true);
    // Loads the start page and waits for the bridge.
    void loadPage();

    // Evaluates script in the page and waits for its value.
    QVariant js(const QString& script);
    // Calls the request through bridge.js and waits for the page to get the
    // answer (JSON, null for none); none when no answer came in time.
    std::optional<Json> callFromPage(const std::string& name, const std::optional<Json>& data,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Driving the page as a person does: clicking, typing or choosing (with the
    // control's input and change events), reading what it shows.
    void click(const std::string& id);
    void setValue(const std::string& id, const std::string& value);
    std::string text(const std::string& id);
    // Whether the control `id` is on the page and no drawing is still to come.
    bool drawn(const std::string& id);
    // Waits until the page has drawn what the last action changed at once.
    void settle();
    bool waitForText(const std::string& id, const std::string& part);
    std::size_t requests(const std::string& name) const;
    bool waitForRequests(const std::string& name, std::size_t n);

    // What the page has handled, as bridge.js counts it: the answers to `name` that
    // reached their callback, and the calls of the event `name`, each once what it
    // set going (without waiting on anything else) has run.
    std::size_t handledReplies(const std::string& name);
    std::size_t handledEvents(const std::string& name);
    bool waitForHandledReplies(const std::string& name, std::size_t n);
    bool waitForHandledEvents(const std::string& name, std::size_t n);
    // Returns once every request the page sent before this call has reached the
    // application: a request sent after them is waited for (they keep their order).
    void fence();
    // Waits until the page has handled the answer of every `name` request it sent
    // before this call (the counts begin with the page's load).
    bool waitForAnswersHandled(const std::string& name);
    // Waits until the page has handled the answer of every request it sent, and of
    // those the answers led it to send (what its timers send later aside).
    bool waitForAllAnswersHandled();

    std::vector<pelmoraweb::WebBridge::Traffic> traffic() const;
    void clearTraffic();
    // The native-to-web calls recorded, as name and JSON text.
    std::vector<std::pair<std::string, std::string>> calls() const;

    std::shared_ptr<platform::defaults::MemoryStore> store_;
    std::unique_ptr<sharedmodel::GroupDefaults> defaults_;
    std::unique_ptr<sharedmodel::GroupDefaults> fullDiskDefaults_;  // see useFullDisk
    std::shared_ptr<RecordingGearbase> source_;
    std::shared_ptr<gearkeeper::Gearkeeper> keeper_;
    platform::testsupport::TempDirectory downloadsFolder_{"web-downloads"};
    std::shared_ptr<cloudkeeper::Cloudkeeper> cloudkeeper_;
    pelmoraweb::WebViewEnvironment environment_;
    std::unique_ptr<pelmoraweb::WebViewController> controller_;

private:
    mutable std::mutex trafficMutex_;
    std::vector<pelmoraweb::WebBridge::Traffic> traffic_;
    int nextAnswer_ = 0;
    int nextFence_ = 0;
};

// The log lines written since the test began, without their "[scope N] " tag.
std::vector<std::string> logged();
std::size_t loggedCount(const std::string& line);

// The default payload as the page gets it.
Json defaultPayload();

}  // namespace webtest
