// Page requests and device events from the agent, and the launch environment.
#include <gtest/gtest.h>

#include "Gearbase/EventRecords.h"
#include "support/AppTestSupport.h"

namespace pelmoratest {
namespace {

using gearbase::DeviceID;
using platform::xpc::Nil;
using platform::xpc::Values;

// The web view controller's place as the controller's delegate.
class RecordingControllerDelegate final : public gearkeeper::GearkeeperDelegate {
public:
    // Each callback becomes one short text in arrival order, with the device's key where the
    // callback is given a DeviceID, so a test can compare a whole run of events as strings.
    void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage>) override { record("config"); }
    void callControlMessageDidReceive(std::shared_ptr<DeviceID> d) override { record("callControl " + d->key()); }
    void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent>) override { record("status"); }
    void deviceDidInsert(std::shared_ptr<DeviceID> d) override { record("insert " + d->key()); }
    void deviceDidRemove(std::shared_ptr<DeviceID> d) override { record("remove " + d->key()); }
    // Hands out a copy made under the lock, so callbacks on another thread cannot change the list
    // while a test reads it.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class AppNavigationTest : public AppFixture {
protected:
    // A connected application whose first page has loaded.
    void launchConnected() {
        storeCurrentVersionHash();
        launch();
        // The agent's message and the page's load may come in either order, so both are waited
        // for. Finishing the load then gives the tests an application past its first page.
        ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1 && web->viewLoaded(); }));
        web->finishLoading();
    }
    StandInAgent agent;
};

TEST_F(AppNavigationTest, PageRequestsOfTheAgentLoadTheirPage) {
    // loads pairs a page with the serial it is opened for. An empty list means that the request
    // must be dropped: firmwareUpdate without a serial, or an action other than the two known
    // ones.
    struct Case {
        std::string action;
        std::optional<std::string> payload;
        std::vector<FakeWebView::Load> loads;
        std::string logLine;  // empty: none
    };
    const Case cases[] = {
        {"toolUpdate", std::nullopt, {{"toolUpdate", std::nullopt}}, "goToApplicationSettings()"},
        {"toolUpdate", "ignored", {{"toolUpdate", std::nullopt}}, "goToApplicationSettings()"},
        // The serial is stored before the page starts loading.
        {"firmwareUpdate", "SERIAL0001", {{"firmwareUpdate", "SERIAL0001"}}, "goToFirmwareUpdate()"},
        {"firmwareUpdate", std::nullopt, {}, ""},
        {"none", "SERIAL0002", {}, ""},
        {"settings", "SERIAL0003", {}, ""},
        {"", std::nullopt, {}, ""},
    };
    auto recorder = std::make_shared<RecordingControllerDelegate>();
    keeper->setControllerDelegate(recorder);
    launchConnected();
    // A running total, since the recorder is not cleared between cases: after the third case three
    // markers must have arrived.
    std::size_t markers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        web->clearLoads();
        defaults.setSelectedDeviceSerial(std::nullopt);
        const auto linesBefore = logs.lines().size();
        agent.send("goTo:with:", {c.action, c.payload ? platform::xpc::Argument(*c.payload) : Nil{}});
        // An event behind the request reaches the main queue after the page request.
        agent.send("deviceDidRemove:", {std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey("MARKER0000"))});
        ++markers;
        // Once the marker is in, the request ahead of it has been handled too, so an empty list of
        // loads is a result and not just a request still on its way.
        ASSERT_TRUE(runUntil([&] { return recorder->events().size() == markers; }));
        EXPECT_EQ(web->loads(), c.loads);
        auto lines = logs.lines();
        // Looks at the lines of this case alone; the first two cases log the same text, so a
        // search of the whole log would find the earlier one.
        std::vector<std::string> added(lines.begin() + static_cast<long>(linesBefore), lines.end());
        const bool logged = std::find(added.begin(), added.end(), c.logLine) != added.end();
        EXPECT_EQ(logged, !c.logLine.empty());
        // A dropped request must not store its payload either: SERIAL0002, sent with the action
        // none, leaves the selection empty.
        if (c.loads.empty()) {
            EXPECT_FALSE(defaults.selectedDeviceSerial().has_value());
        }
    }
}

TEST_F(AppNavigationTest, DeviceEventsReachTheControllerDelegateButUpdateStatusMessagesEndThere) {
    auto recorder = std::make_shared<RecordingControllerDelegate>();
    keeper->setControllerDelegate(recorder);
    launchConnected();
    agent.send("updateStatusMessageDidReceive:",
               {std::make_shared<gearbase::DeviceUpdateStatusMessage>(
                   DeviceID::fromKey("BASE000001"), gearbase::DeviceUpdateStatusCommandType::muteOn)});
    agent.send("deviceDidInsert:", {std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey("BASE000001"))});
    agent.send("deviceDidRemove:", {std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey("BASE000001"))});
    ASSERT_TRUE(runUntil([&] { return recorder->events().size() == 2; }));
    // The status message was sent first but leaves no entry. The wait would let a third event show
    // up before the exact comparison.
    runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"insert BASE000001", "remove BASE000001"}));
    EXPECT_TRUE(web->loads().empty());
}

TEST_F(AppNavigationTest, TheLaunchEnvironmentLoadsItsPageAfterTheFirstPage) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<FakeWebView::Load> loads;
    };
    const Case cases[] = {
        {{{"KORVEL_GOTO_ACTION", "toolUpdate"}}, {{"toolUpdate", std::nullopt}}},
        {{{"KORVEL_GOTO_ACTION", "firmwareUpdate"}, {"KORVEL_GOTO_PAYLOAD", "SERIAL0009"}},
         {{"firmwareUpdate", "SERIAL0009"}}},
        // Only the payload: nothing happens.
        {{{"KORVEL_GOTO_PAYLOAD", "SERIAL0009"}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment.size());
        processEnvironment = c.environment;
        web = std::make_shared<FakeWebView>();
        web->defaults = &defaults;
        defaults.setSelectedDeviceSerial(std::nullopt);
        storeCurrentVersionHash();
        makeDelegate();
        launch();
        // The hook is waited for as well, because finishLoading below is what lets the requested
        // page load.
        ASSERT_TRUE(runUntil([&] { return web->viewLoaded() && web->hasHook(); }));
        runFor(std::chrono::milliseconds(30));
        EXPECT_TRUE(web->loads().empty());  // nothing before the first page has loaded
        web->finishLoading();
        if (!c.loads.empty()) {
            ASSERT_TRUE(runUntil([&] { return !web->loads().empty(); }));
        }
        // Runs for the cases without a load too: it gives a page that should not load the time to
        // do so, and a second load of an expected page as well.
        runFor(std::chrono::milliseconds(30));
        EXPECT_EQ(web->loads(), c.loads);
        // The window is a plain pointer of the fixture, so it is deleted by hand after the
        // delegate and set to null: nothing may use or delete it again.
        delegate.reset();
        delete window;
        window = nullptr;
    }
}

}  // namespace
}  // namespace pelmoratest
