// The application tests' fixtures: the Qt application offscreen with the main
// queue on its event loop, a web view controller double, a stand-in helper agent
// served in process under the agent's name, captured log lines, and a delegate
// environment of doubles over a bundle folder with the agent's login item.
#pragma once

#include <gtest/gtest.h>

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Gearkeeper/Gearkeeper.h"
#include "Korvel_Pelmora/App/AppDelegate.h"
#include "Korvel_Pelmora/App/WebViewHost.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/LoginItems/LoginItems.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/LogTap.h"
#include "Platform/Xpc/Loopback.h"
#include "SharedModel/Alerts.h"
#include "SharedModel/GroupDefaults.h"

class QLabel;

namespace pelmoratest {

// Makes the QApplication (offscreen) and the main-queue bridge once per process.
void ensureApplication();
// Runs Qt's event loop (and with it the main queue) until `done` or 20 s.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs Qt's event loop for `span`.
void runFor(std::chrono::milliseconds span);

// The shared logger's lines ("[scope N] " taken off).
using LogCapture = platform::testsupport::ScopeLines;

// A web view controller that loads when the test says so.
class FakeWebView final : public pelmora::WebViewHost {
public:
    FakeWebView();
    ~FakeWebView() override;
    QWidget* view() override;
    void setDidFinishLoading(std::function<void()> hook) override;
    bool shouldTerminateApp() const override { return shouldTerminateApp_; }
    void callWebHandler(std::string_view name) override;
    void callWebHandler(std::string_view name, const nlohmann::json& data) override;
    void loadPage(std::string_view pageSelector) override;

    // A page load finishes: the hook runs, if set.
    void finishLoading();
    bool hasHook() const { return static_cast<bool>(hook_); }
    bool viewLoaded() const { return viewLoaded_; }
    void setShouldTerminateApp(bool value) { shouldTerminateApp_ = value; }
    std::vector<std::string> handlerCalls() const { return handlerCalls_; }
    void clearHandlerCalls() { handlerCalls_.clear(); }
    // The data of the calls that had some, in order.
    std::vector<std::pair<std::string, nlohmann::json>> handlerData() const { return handlerData_; }
    struct Load {
        std::string page;
        std::optional<std::string> selectedSerial;  // the default when the load started
        bool operator==(const Load&) const = default;
    };
    std::vector<Load> loads() const { return loads_; }
    void clearLoads() { loads_.clear(); }
    // Read when a load starts.
    sharedmodel::GroupDefaults* defaults = nullptr;

private:
    QPointer<QWidget> view_;
    bool viewLoaded_ = false;
    bool shouldTerminateApp_ = false;
    std::function<void()> hook_;
    std::vector<std::string> handlerCalls_;
    std::vector<std::pair<std::string, nlohmann::json>> handlerData_;
    std::vector<Load> loads_;
};

// The helper agent in process, under its service name: records every message it
// gets, answers device requests with an empty device list, and reaches the
// application's exported object through the connection it accepted.
class StandInAgent {
public:
    explicit StandInAgent(std::string name = "Korvel_Pelmora_Helper");
    ~StandInAgent();

    struct Message {
        std::string selector;
        platform::xpc::Values arguments;
    };
    std::vector<std::string> selectors() const;
    std::vector<Message> messages() const;
    std::size_t count(const std::string& selector) const;
    // The connection of the application, once it connected.
    std::shared_ptr<platform::xpc::Connection> client() const;
    // Sends a `Pelmora` message to the application.
    void send(const std::string& selector, platform::xpc::Values arguments);
    // What the configuration check with a reply answers from now on; none (the
    // default): its reply stays outstanding.
    void answerConfigurationCheck(std::optional<std::string> summary);

    platform::xpc::LoopbackService& service() { return service_; }

private:
    // Shared with the service's handlers, which may outlive this object.
    struct State {
        std::mutex mutex;
        std::vector<Message> messages;
        std::shared_ptr<platform::xpc::Connection> client;
        std::optional<std::string> configurationSummary;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::xpc::LoopbackService service_;
};

// A delegate environment of doubles: the bundle folder with the agent's login item
// (a file the double registers), in-memory group defaults, a controller of its
// own, the fake web view, recorded alerts, attention requests and about panels.
class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The bundle's information; version "1.2.3.45".
    static sharedmodel::MainAppBundle bundle();
    // The environment the delegate gets (fields may be changed before `makeDelegate`).
    pelmora::AppEnvironment& environment() { return environment_; }
    std::shared_ptr<pelmora::AppDelegate> makeDelegate();
    // Stores the hash of this bundle's version: the next launch is an ordinary one.
    void storeCurrentVersionHash();
    // Removes the agent's login item from the bundle.
    void removeAgentBundle();
    // Launches as the program does (without its window unless `withWindow`).
    void launch(bool withWindow = true);
    // The payload a device request of the page fails with now; none when it is
    // answered, or not within `limit`.
    std::optional<platform::archive::UserInfo> pageFailure(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // How often the page was called `name` (`callWebHandler`).
    std::size_t pageCalls(const std::string& name) const;

    platform::testsupport::TempDirectory root{"pelmora-app-test"};
    std::shared_ptr<platform::defaults::MemoryStore> store = std::make_shared<platform::defaults::MemoryStore>();
    sharedmodel::GroupDefaults defaults{store};
    std::shared_ptr<platform::loginitems::FakeLoginItems> loginItems =
        std::make_shared<platform::loginitems::FakeLoginItems>();
    std::shared_ptr<FakeWebView> web = std::make_shared<FakeWebView>();
    std::shared_ptr<sharedmodel::AlertCapture> alerts = std::make_shared<sharedmodel::AlertCapture>();
    std::shared_ptr<pelmora::RecordingUserAttention> attention = std::make_shared<pelmora::RecordingUserAttention>();
    std::vector<pelmora::AboutPanelOptions> aboutPanels;
    int terminations = 0;
    bool hasMainWindow = true;
    std::map<std::string, std::string> processEnvironment;
    std::shared_ptr<gearkeeper::Gearkeeper> keeper;
    std::shared_ptr<pelmora::AppDelegate> delegate;
    pelmora::MainWindow* window = nullptr;
    LogCapture logs;

private:
    pelmora::AppEnvironment environment_;
};

}  // namespace pelmoratest
