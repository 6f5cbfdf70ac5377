// Start-up and the link to the helper agent.
#include <gtest/gtest.h>

#include <algorithm>

#include "Gearbase/GearbaseError.h"
#include "Korvel_Pelmora/App/Splash.h"
#include "SharedModel/DeviceAdditions.h"
#include "support/AppTestSupport.h"

namespace pelmoratest {
namespace {

using platform::loginitems::FakeLoginItems;
using platform::loginitems::StartProgress;
using sharedmodel::AlertCapture;

const AlertCapture::Alert kUnableToLaunch{AlertCapture::Kind::sheet, "Unable to start the Korvel agent",
                                          "Korvel cannot reach its background agent, so your devices cannot be "
                                          "shown. Quit Korvel and open it again."};
const std::string kAgent = "Korvel_Pelmora_Helper";

class AppLaunchTest : public AppFixture {
protected:
    std::filesystem::path agentPath() const { return root.path() / "bundle" / "LoginItems" / kAgent; }
};

// The agent's start is not waited for: the page loads and is told that the helper
// starts. It is told that the helper does not run once the program started has
// ended, or once the start took its limit; an agent that runs after that is
// linked all the same, and the page reads the bases again.
TEST_F(AppLaunchTest, AnAgentStillStartingIsLinkedOnceItRunsWhateverThePageWasToldMeanwhile) {
    // startsAs is what the fake registry reports about the start, limit is how long the
    // application puts up with that, and toldNotRunning is whether the alert and the not-running
    // payload must follow.
    struct Case {
        const char* name;
        StartProgress startsAs;
        std::chrono::milliseconds limit;
        bool toldNotRunning;
    };
    using std::chrono::hours;
    using std::chrono::milliseconds;
    // The hour puts the limit out of reach, so in the first two cases the reported progress alone
    // decides. The third reports the same progress as the first and lets 200 ms run out instead.
    for (const Case c : {Case{"starting", StartProgress::starting, hours(1), false},
                         Case{"ended", StartProgress::ended, hours(1), true},
                         Case{"past the limit", StartProgress::starting, milliseconds(200), true}}) {
        SCOPED_TRACE(c.name);
        StandInAgent agent;
        auto items = std::make_shared<FakeLoginItems>();
        items->setStartsAs(c.startsAs);
        environment().loginItems = items;
        environment().agentStartLimit = c.limit;
        web = std::make_shared<FakeWebView>();
        web->defaults = &defaults;
        // The alert recorder is shared by the turns, so alerts are counted from here: a turn that
        // is told nothing must leave the number as it is, the others add one.
        const std::size_t alertsBefore = alerts->alerts().size();
        storeCurrentVersionHash();
        makeDelegate();
        launch(false);

        ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }));
        ASSERT_EQ(items->calls(), (std::vector<FakeLoginItems::Call>{{kAgent, agentPath(), true}}));
        if (c.toldNotRunning) {
            ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == alertsBefore + 1; }));
            EXPECT_EQ(alerts->alerts().back(), kUnableToLaunch);
            EXPECT_EQ(pageFailure(), gearbase::helperNotRunningPayload());
        } else {
            EXPECT_EQ(pageFailure(), gearbase::helperStartingPayload());
            EXPECT_EQ(alerts->alerts().size(), alertsBefore);
        }
        EXPECT_EQ(agent.count("updateUI"), 0u);
        EXPECT_EQ(delegate->helperConnection(), nullptr);

        // Taken right before the agent runs, so the one extra refresh counted below comes from the
        // link and not from the launch.
        const std::size_t before = pageCalls("refreshDevices");
        items->setRunning(kAgent, true);
        ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1; }));
        EXPECT_EQ(pageCalls("refreshDevices"), before + 1);
        EXPECT_EQ(pageFailure(), std::nullopt);
        EXPECT_EQ(agent.count("devicesWithCompletion:"), 1u);
        // The late link uses the registration made at launch: no second call to the login items,
        // and no further alert.
        EXPECT_EQ(items->calls().size(), 1u);
        EXPECT_EQ(alerts->alerts().size(), alertsBefore + (c.toldNotRunning ? 1 : 0));
        // The delegate goes before the agent and the login items of this turn are destroyed. The
        // keeper outlives the turn, so it is configured with null before the next delegate is
        // made.
        delegate.reset();
        keeper->configure(nullptr);
    }
}

TEST_F(AppLaunchTest, OrdinaryLaunchConnectsTheAgentAndWritesOnlyTheVersionHash) {
    StandInAgent agent;
    storeCurrentVersionHash();
    // A marker value: the path taken after an update clears this setting, so finding 9.9
    // afterwards shows that the ordinary path was taken.
    defaults.setNewApplicationVersion("9.9");
    loginItems->setRunning(kAgent, true);
    launch();
    ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1; }));
    web->finishLoading();

    // No stop: the login item is only enabled.
    EXPECT_EQ(loginItems->calls(), (std::vector<FakeLoginItems::Call>{{kAgent, agentPath(), true}}));
    EXPECT_EQ(defaults.newApplicationVersion(), "9.9");
    EXPECT_EQ(defaults.currentAppVersionHash(), pelmora::bundleVersionHash(bundle()));
    EXPECT_TRUE(alerts->alerts().empty());
    EXPECT_NE(delegate->helper(), nullptr);
    EXPECT_EQ(agent.selectors(), std::vector<std::string>{"updateUI"});

    // The order of the start-up lines.
    EXPECT_TRUE(logs.appearInOrder(
        {"Will finish launching", "Did finish launching", "Helper app launched", "Web view loaded"}));

    // Device requests of the page go through the agent.
    bool answered = false;
    keeper->devices([&](auto, auto error) { answered = !error; });
    ASSERT_TRUE(runUntil([&] { return answered; }));
    EXPECT_EQ(agent.count("devicesWithCompletion:"), 1u);
}

// The page's application settings show the version that About shows.
TEST_F(AppLaunchTest, ThePagesSettingsCarryTheApplicationsVersion) {
    EXPECT_TRUE(defaults.webUIDefaultsDictionaryRepresentation()["appVersion"].is_null());
    auto made = makeDelegate();
    EXPECT_EQ(defaults.webUIDefaultsDictionaryRepresentation()["appVersion"], pelmora::uiAppVersion(bundle()));
    EXPECT_EQ(pelmora::uiAppVersion(bundle()), "1.2.3");
}

TEST_F(AppLaunchTest, FirstLaunchAfterAnUpdateRestartsTheAgentAndResetsTheUpdateSettings) {
    // A relaunch by the self-update keeps the per-device additions, a plain first start after an
    // update drops them. The rest of the outcome is the same for both.
    struct Case {
        bool selfUpdateRelaunched;
        bool additionsKept;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.selfUpdateRelaunched);
        StandInAgent agent;
        auto fresh = std::make_shared<FakeLoginItems>();
        environment().loginItems = fresh;
        environment().selfUpdateRelaunched = c.selfUpdateRelaunched;
        defaults.setCurrentAppVersionHash("hash of the version before");
        defaults.setNewApplicationVersion("1.2.3");
        using sharedmodel::UserDefaultsDevicesAdditionsKey;
        defaults.setDeviceAddition(UserDefaultsDevicesAdditionsKey::newFirmwareVersionFP, std::string("2.0"), "device");
        fresh->setRunning(kAgent, true);
        makeDelegate();
        launch(false);
        ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1; }));

        // Disabled first, then enabled: the reverse order would leave the agent stopped.
        EXPECT_EQ(fresh->calls(),
                  (std::vector<FakeLoginItems::Call>{{kAgent, agentPath(), false}, {kAgent, agentPath(), true}}));
        EXPECT_FALSE(defaults.newApplicationVersion().has_value());
        EXPECT_EQ(defaults.deviceAddition(UserDefaultsDevicesAdditionsKey::newFirmwareVersionFP, "device").has_value(),
                  c.additionsKept);
        EXPECT_EQ(defaults.currentAppVersionHash(), pelmora::bundleVersionHash(bundle()));
        delegate.reset();
    }
}

TEST_F(AppLaunchTest, TheAgentStartsHalfASecondAfterItsStop) {
    StandInAgent agent;
    defaults.setCurrentAppVersionHash("older");
    loginItems->setRunning(kAgent, true);
    environment().agentStartDelay = std::chrono::milliseconds(500);
    launch(false);
    const auto start = std::chrono::steady_clock::now();
    // The old hash makes the first recorded call the stop and the second the start. The time is
    // read once both are there, and just a lower bound is checked, since a slow machine can
    // stretch the wait.
    ASSERT_TRUE(runUntil([&] { return loginItems->calls().size() == 1; }));
    ASSERT_TRUE(runUntil([&] { return loginItems->calls().size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(AppLaunchTest, AMissingAgentShowsOneAlertAndThePageStillReplacesTheSplash) {
    removeAgentBundle();
    storeCurrentVersionHash();
    launch();
    ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }));
    EXPECT_EQ(alerts->alerts(), std::vector<AlertCapture::Alert>{kUnableToLaunch});
    EXPECT_EQ(delegate->helperConnection(), nullptr);
    // The missing file is noticed before the login items are asked, so no registration is
    // attempted.
    EXPECT_TRUE(loginItems->calls().empty());

    web->finishLoading();
    EXPECT_EQ(window->contentViewController(), web->view());

    std::optional<platform::archive::ErrorObject> failure;
    // A request without an agent must end with an error and not hang, and it must not raise a
    // second alert.
    keeper->devices([&](auto, auto error) { failure = error; });
    ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
    EXPECT_TRUE(
        platform::archive::errorIs(*failure, gearkeeper::Gearkeeper::GearkeeperError::connectionWithDataSourceInvalid));
    EXPECT_EQ(alerts->alerts().size(), 1u);
}

TEST_F(AppLaunchTest, ARefusedRegistrationShowsTheSameAlert) {
    loginItems->setRefuses(true);
    storeCurrentVersionHash();
    launch();
    ASSERT_TRUE(runUntil([&] { return web->viewLoaded(); }));
    EXPECT_EQ(alerts->alerts(), std::vector<AlertCapture::Alert>{kUnableToLaunch});
}

TEST_F(AppLaunchTest, AnInterruptedAgentIsInitializedAgainWithoutAlert) {
    StandInAgent agent;
    storeCurrentVersionHash();
    launch();
    ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1; }));
    // Taken after the agent's first message, so the refresh counted below is the one that follows
    // the interruption.
    const auto before = pageCalls("refreshDevices");
    agent.service().killPeer();
    ASSERT_TRUE(runUntil([&] { return logs.count("Helper app `interruptionHandler`") == 1; }));
    // Device events sent meanwhile are lost: the page reads the bases anew.
    ASSERT_TRUE(runUntil([&] { return pageCalls("refreshDevices") == before + 1; })) << pageCalls("refreshDevices");
    ASSERT_TRUE(runUntil([&] { return agent.count("initializeWithVersion:mmiProvider:sysProvider:") == 1; }));
    const auto messages = agent.messages();
    // Refers into the local copy above, so messages must stay alive as long as it is used. Taking
    // the last entry also checks that nothing was sent after the initialize.
    const auto& initialize = messages.back();
    EXPECT_EQ(initialize.selector, "initializeWithVersion:mmiProvider:sysProvider:");
    EXPECT_EQ(initialize.arguments.string(0), "1.2.3.45");
    EXPECT_EQ(initialize.arguments.int64(1), 81);
    EXPECT_EQ(initialize.arguments.int64(2), 82);
    runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(alerts->alerts().empty());
}

TEST_F(AppLaunchTest, AnUpdateUIThatReachesNoAgentAlerts) {
    // No agent runs, and none can be started: the one-way updateUI of the launch
    // is the only message, and it fails through the proxy's error handler.
    storeCurrentVersionHash();
    launch();
    ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == 1; }));
    EXPECT_EQ(alerts->alerts(), std::vector<AlertCapture::Alert>{kUnableToLaunch});
    EXPECT_EQ(logs.count("Helper app launched"), 1u);
}

TEST_F(AppLaunchTest, AFailingMessageFailsThePendingRequestsAndAlertsEachTime) {
    StandInAgent agent;
    agent.service().setRefusesConnections(true);
    storeCurrentVersionHash();
    launch();
    // The refusal invalidates the connection: its handler alerts. The launch's
    // one-way "updateUI" may have gone out before the refusal was read, or may
    // fail and alert through the proxy's error handler as well.
    const std::string proxyError = "Helper app `remoteObjectProxyWithErrorHandler`: ";
    auto proxyErrors = [&] {
        std::size_t n = 0;
        for (const auto& line : logs.lines()) n += line.rfind(proxyError, 0) == 0;
        return n;
    };
    ASSERT_TRUE(runUntil([&] { return logs.count("Helper app `invalidationHandler`") == 1; }));
    // One alert belongs to the invalidation, plus one for each logged proxy error. If updateUI got
    // out in time that is 1 + 0 = 1 alert, otherwise 1 + 1 = 2.
    ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == 1 + proxyErrors(); }));
    EXPECT_LE(proxyErrors(), 1u);

    // Every later message fails: the pending requests fail with its error, and
    // each failure alerts again.
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        // Both counts are taken anew for each attempt, because the launch may already have left
        // one or two alerts.
        const std::size_t alertsBefore = alerts->alerts().size();
        const std::size_t errorsBefore = proxyErrors();
        std::optional<platform::archive::ErrorObject> failure;
        keeper->devices([&](auto, auto error) { failure = error; });
        ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
        EXPECT_EQ(failure->domain, "Platform.Xpc.ConnectionError");
        ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == alertsBefore + 1; }));
        EXPECT_EQ(proxyErrors(), errorsBefore + 1);
        // At least one, not exactly one: if both attempts fail with the same description, the
        // second finds two such lines.
        EXPECT_GE(logs.count(proxyError + failure->description()), 1u);
    }
    for (const auto& alert : alerts->alerts()) EXPECT_EQ(alert, kUnableToLaunch);
}

}  // namespace
}  // namespace pelmoratest
