// The updater's delegate on the fake update feed, the menu actions, the string
// table and one instance per user.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Gearbase/GearbaseError.h"
#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "testing/FakeUpdateServer/TestSigning.h"
#include "Korvel_Pelmora/App/LocalizationKey.h"
#include "Korvel_Pelmora/App/SingleInstance.h"
#include "SharedModel/PelmoraInterfaces.h"
#include "support/AppTestSupport.h"

namespace pelmoratest {
namespace {

using korvel::testing::FakeUpdateServer;
using platform::loginitems::FakeLoginItems;
using sharedmodel::AlertCapture;
namespace kt = korvel::testing;
namespace fs = std::filesystem;

// Follows an update from a signed feed on a local fake server through the updater to the delegate,
// which stores the version for the page, offers the install or shows an alert. AppUpdatesTest owns
// the key that signs feed and package, and SetUp gives the updater the matching certificate before
// the delegate is made. AppMenuTest calls the menu actions directly and compares what reaches the
// agent, the page and the alerts, with and without a linked agent. The last two tests need no
// fixture: one walks the string table, the other claims, raises and releases the single instance.
const std::string kFeedPath = FakeUpdateServer::filePath("appcast.xml");
const std::string kAgent = "Korvel_Pelmora_Helper";

class AppUpdatesTest : public AppFixture {
protected:
    // The order counts: the base fixture provides the root folder and the environment, the
    // certificate must lie in its folder before the updater is created with it, and updater and
    // offerUpdate are put in the environment before makeDelegate.
    void SetUp() override {
        AppFixture::SetUp();
        fs::create_directories(root.path() / "Certificates");
        kt::writeFile(root.path() / "Certificates" / "certificate.der", kt::certificateFor(key.get(), "release"));
        platform::updater::UpdaterConfiguration configuration;
        configuration.downloadFolder = root.path();
        // Stands in for the package installer: it notes the file name and returns installAnswer,
        // where nullopt means success and a text is the reason for a failure. The lock guards the
        // list, because the installer may be called on another thread than the test's.
        configuration.installer = [this](const fs::path& package) -> std::optional<std::string> {
            std::lock_guard lock(installMutex);
            installed.push_back(package.filename().string());
            return installAnswer;
        };
        environment().updater =
            platform::updater::Updater::create({"1.2.3.45", root.path() / "Certificates"}, std::move(configuration));
        // Keeps the install callback and does not call it, so a test plays the user: the install
        // starts when it calls offeredInstall.
        environment().offerUpdate = [this](const std::string& version, std::function<void()> install) {
            offers.push_back(version);
            offeredInstall = std::move(install);
        };
        makeDelegate();
        delegate->awakeFromNib();
    }

    std::size_t installCount() {
        std::lock_guard lock(installMutex);
        return installed.size();
    }

    std::mutex installMutex;
    std::vector<std::string> installed;
    std::optional<std::string> installAnswer;
    std::vector<std::string> offers;
    std::function<void()> offeredInstall;

    // Announces a release whose package is the three bytes abc: size, digest and signature all
    // describe that text. The feed is signed as well, over exactly the XML that is served, so a
    // change to one without the other makes it invalid. The package itself is not served here; a
    // test that installs must add an answer for it.
    void publish(const std::string& version, const std::string& displayVersion) {
        const std::string xml = "<updates><release version=\"" + version + "\" displayVersion=\"" + displayVersion +
                                "\"><package url=\"" + server.url(FakeUpdateServer::downloadPath("p.deb")) +
                                "\" size=\"3\" sha256=\"" + kt::sha256Hex("abc") + "\" signature=\"" +
                                kt::signBase64(key.get(), "abc") + "\"/></release></updates>";
        server.answer("GET", kFeedPath, FakeUpdateServer::Answer::with(200, xml, "application/xml"));
        server.answer("GET", kFeedPath + ".sig",
                      FakeUpdateServer::Answer::with(200, kt::signBase64(key.get(), xml), "text/plain"));
    }

    // Runs one silent check to its end.
    void check() {
        // The updater is idle before a check as well as after it, so isChecking alone could end
        // the wait too early. A request count above the one taken here shows that the check really
        // began.
        const auto requests = server.requestsTo(kFeedPath).size();
        delegate->updater()->checkForUpdateInformation();
        ASSERT_TRUE(runUntil(
            [&] { return server.requestsTo(kFeedPath).size() > requests && !delegate->updater()->isChecking(); }));
        runFor(std::chrono::milliseconds(20));  // the delegate's answer on the main queue
    }

    kt::SigningKey key = kt::makeRsaKey();
    FakeUpdateServer server;
};

TEST_F(AppUpdatesTest, AFoundUpdateIsStoredForThePage) {
    publish("2.0.0.1", "2.0 (autumn)");
    defaults.setToolUpdatesURI(server.url(kFeedPath));
    EXPECT_EQ(delegate->feedURLStringForUpdater(*delegate->updater()), server.url(kFeedPath));
    check();
    EXPECT_EQ(defaults.newApplicationVersion(), "2.0 (autumn)");
    EXPECT_EQ(logs.count("updater(_:didFindValidUpdate:)"), 1u);
}

TEST_F(AppUpdatesTest, NoUpdateOrAnUnusableFeedResetsTheStoredVersionAndOtherAbortsDoNot) {
    defaults.setToolUpdatesURI(server.url(kFeedPath));
    struct Case {
        std::string name;
        std::function<void()> script;
        bool reset;
    };
    const Case cases[] = {
        {"no newer version", [&] { publish("1.0.0.0", "1.0"); }, true},
        {"feed unavailable (1002)", [&] { server.answer("GET", kFeedPath, FakeUpdateServer::Answer::with(500, "")); },
         true},
        {"feed with a bad signature (1002)",
         [&] {
             // A good feed with a newer version comes first, then its signature is replaced. The
             // signature is thus the one thing wrong, and the newer version must still not be
             // stored.
             publish("2.0.0.1", "2.0");
             server.answer("GET", kFeedPath + ".sig", FakeUpdateServer::Answer::with(200, "AAAA", "text/plain"));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew for each case, as the case before has cleared it; without it the check for
        // an empty setting would prove nothing.
        defaults.setNewApplicationVersion("1.9");
        c.script();
        check();
        EXPECT_EQ(defaults.newApplicationVersion().has_value(), !c.reset);
    }

    // No feed address: the updater aborts with 1001, which changes nothing.
    defaults.setToolUpdatesURI(std::nullopt);
    defaults.setNewApplicationVersion("1.9");
    EXPECT_EQ(delegate->feedURLStringForUpdater(*delegate->updater()), std::nullopt);
    // check() cannot be used here: it waits for a request to the feed, and without an address none
    // is sent.
    delegate->updater()->checkForUpdateInformation();
    ASSERT_TRUE(runUntil([&] { return !delegate->updater()->isChecking(); }));
    runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(defaults.newApplicationVersion(), "1.9");
    // Code 1002 of another domain changes nothing either.
    delegate->updaterDidAbortWithError(*delegate->updater(), platform::archive::ErrorObject("Other", 1002));
    EXPECT_EQ(defaults.newApplicationVersion(), "1.9");
}

TEST_F(AppUpdatesTest, AUserStartedCheckShowsItsOutcomeAndOffersTheInstall) {
    defaults.setToolUpdatesURI(server.url(kFeedPath));
    publish("2.0.0.1", "2.0 (autumn)");
    // Must be the same abc that publish describes, or the package would not match its size and
    // digest.
    server.answer("GET", FakeUpdateServer::downloadPath("p.deb"), FakeUpdateServer::Answer::with(200, "abc"));
    storeCurrentVersionHash();

    // Found: offered, nothing installed before the user says so.
    delegate->checkForUpdatesByUser();
    ASSERT_TRUE(runUntil([&] { return offers.size() == 1; }));
    EXPECT_EQ(offers[0], "2.0 (autumn)");
    EXPECT_EQ(installCount(), 0u);
    offeredInstall();
    ASSERT_TRUE(runUntil([&] { return installCount() == 1 && !delegate->updater()->isChecking(); }));
    runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(offers.size(), 1u);  // the install's own run offers nothing again
    EXPECT_TRUE(alerts->alerts().empty());

    // An install that fails is shown.
    installAnswer = "the installer would not start";
    // Offers are added up over the whole test, so this one is the second. installAnswer is read
    // when the installer is called, and the same feed can thus end in success first and in failure
    // now.
    delegate->checkForUpdatesByUser();
    ASSERT_TRUE(runUntil([&] { return offers.size() == 2; }));
    offeredInstall();
    ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == 1; }));
    EXPECT_EQ(alerts->alerts()[0].title, "Unable to install the Korvel update");

    // Nothing newer, and a feed that cannot be loaded.
    publish("1.0.0.0", "1.0");
    delegate->checkForUpdatesByUser();
    ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == 2; }));
    EXPECT_EQ(alerts->alerts()[1], (AlertCapture::Alert{AlertCapture::Kind::informationSheet, "Korvel is up to date",
                                                        "Version 1.2.3 is the newest version available."}));
    server.answer("GET", kFeedPath, FakeUpdateServer::Answer::with(500, ""));
    delegate->checkForUpdatesByUser();
    ASSERT_TRUE(runUntil([&] { return alerts->alerts().size() == 3; }));
    EXPECT_EQ(alerts->alerts()[2].title, "Unable to check for Korvel updates");

    // Silent checks show nothing.
    check();
    // The server still answers 500, which raised an alert a moment ago when the user had asked;
    // the silent check leaves both counts as they were.
    EXPECT_EQ(alerts->alerts().size(), 3u);
    EXPECT_EQ(offers.size(), 2u);
}

class AppMenuTest : public AppFixture {};

TEST_F(AppMenuTest, TheAboutPanelShowsTheVersionWithoutBuild) {
    makeDelegate();
    delegate->showAboutWindow();
    EXPECT_EQ(aboutPanels, (std::vector<pelmora::AboutPanelOptions>{{"1.2.3", ""}}));
}

TEST_F(AppMenuTest, StoppingTwiceFindsNothingTheSecondTimeAndOnlyWritesTheHash) {
    StandInAgent agent;
    storeCurrentVersionHash();
    launch(false);
    ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1; }));

    // The link is given up within the call: connection, helper and data source are gone at once,
    // with no wait in between.
    delegate->stopAgentAction();
    EXPECT_EQ(delegate->helperConnection(), nullptr);
    EXPECT_EQ(delegate->helper(), nullptr);
    EXPECT_EQ(keeper->dataSource(), nullptr);
    const std::filesystem::path bundleAgent = root.path() / "bundle" / "LoginItems" / kAgent;
    EXPECT_EQ(loginItems->calls(),
              (std::vector<FakeLoginItems::Call>{{kAgent, bundleAgent, true}, {kAgent, bundleAgent, false}}));
    // A wrong hash is planted to see the second stop write the right one, although it finds
    // nothing to deregister and makes no third call to the login items.
    defaults.setCurrentAppVersionHash("something else");
    delegate->stopAgentAction();
    EXPECT_EQ(loginItems->calls().size(), 2u);
    EXPECT_EQ(defaults.currentAppVersionHash(), pelmora::bundleVersionHash(bundle()));
    EXPECT_TRUE(alerts->alerts().empty());

    // The checks reach no agent while none is connected (the page says why, below).
    delegate->checkForFirmwareUpdates();
    delegate->checkForConfigurationUpdates();
    runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(agent.count("checkForFirmwareUpdates"), 0u);
    // Without an agent the two checks differ: the page is told to start the firmware check, while
    // for the configuration check it gets the outcome at once, with no call that announces a
    // start.
    EXPECT_EQ(web->handlerCalls(), (std::vector<std::string>{"refreshDevices", "refreshDevices",
                                                             "checkForFirmwareUpdates", "configurationCheckDone"}));
    web->clearHandlerCalls();

    // Device requests fail at once without agent, saying that the helper is not
    // running; each stop asked the page to read its devices again.
    std::optional<platform::archive::ErrorObject> failure;
    keeper->devices([&](auto, auto error) { failure = error; });
    ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
    EXPECT_TRUE(
        platform::archive::errorIs(*failure, gearkeeper::Gearkeeper::GearkeeperError::connectionWithDataSourceInvalid));
    EXPECT_EQ(gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(*failure)),
              (nlohmann::json{{"apiErrorType", "ERROR_HELPER_NOT_RUNNING"},
                              {"apiErrorMessage", "the helper is not running"},
                              {"messageParams", nlohmann::json::array()}}));
    std::optional<nlohmann::json> page;
    keeper->devices(gearkeeper::Gearkeeper::JSONCompletion([&](nlohmann::json answer) { page = std::move(answer); }));
    ASSERT_TRUE(runUntil([&] { return page.has_value(); }));
    EXPECT_EQ((*page)["apiErrorType"], "ERROR_HELPER_NOT_RUNNING");
    EXPECT_TRUE(web->handlerCalls().empty());

    // Relaunched: a new connection, the agent told to update its interface again,
    // the page told to read its devices again, which it now gets from the agent.
    delegate->relaunchAgent();
    ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 2; }));
    EXPECT_NE(delegate->helper(), nullptr);
    EXPECT_EQ(web->handlerCalls(), std::vector<std::string>(2, "refreshDevices"));  // stopped, then linked
    page.reset();
    keeper->devices(gearkeeper::Gearkeeper::JSONCompletion([&](nlohmann::json answer) { page = std::move(answer); }));
    ASSERT_TRUE(runUntil([&] { return page.has_value(); }));
    EXPECT_EQ(*page, nlohmann::json::array());
    delegate->checkForFirmwareUpdates();
    delegate->checkForConfigurationUpdates();
    // The configuration check is sent last, so its arrival means that the firmware check is in as
    // well and can be counted without another wait.
    ASSERT_TRUE(
        runUntil([&] { return agent.count(sharedmodel::kCheckForConfigurationUpdatesWithReplySelector) == 1; }));
    EXPECT_EQ(agent.count("checkForFirmwareUpdates"), 1u);
}

// "Check for Firmware Updates" went to the agent, which answers nothing, and the
// user saw nothing happen; then a dialog came on top of the page's own word. The
// page is told to check and says what came of it, or why it could not run (no
// update server, no helper): no window of the application's own.
TEST_F(AppMenuTest, CheckingForFirmwareUpdatesFromTheMenuIsSaidByThePage) {
    StandInAgent agent;
    storeCurrentVersionHash();
    launch(false);
    ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1; }));
    // The page's calls also hold refreshDevices, so the firmware checks are counted by name. The
    // local copy matters: begin and end must come from the same list.
    auto checksOfThePage = [&] {
        const auto calls = web->handlerCalls();
        return std::count(calls.begin(), calls.end(), std::string("checkForFirmwareUpdates"));
    };

    delegate->checkForFirmwareUpdates();  // no update server set
    ASSERT_TRUE(runUntil([&] { return agent.count("checkForFirmwareUpdates") == 1; }));
    EXPECT_EQ(checksOfThePage(), 1);
    defaults.setServerBaseURI("https://updates.example");
    delegate->checkForFirmwareUpdates();
    ASSERT_TRUE(runUntil([&] { return agent.count("checkForFirmwareUpdates") == 2; }));
    EXPECT_EQ(checksOfThePage(), 2);
    // After the stop the page's count goes from 2 to 3 while the agent's stays at 2: the page is
    // told with or without a link, the agent just when linked.
    delegate->stopAgentAction();
    delegate->checkForFirmwareUpdates();
    EXPECT_EQ(checksOfThePage(), 3);
    EXPECT_EQ(agent.count("checkForFirmwareUpdates"), 2u);
    EXPECT_TRUE(alerts->alerts().empty());
}

// "Check for Configuration Updates" went to the agent, which answered nothing, and the
// user saw nothing happen: the agent's answer now goes on to the page.
TEST_F(AppMenuTest, TheConfigurationCheckFromTheMenuHandsWhatCameOfItToThePage) {
    StandInAgent agent;
    storeCurrentVersionHash();
    launch(false);
    ASSERT_TRUE(runUntil([&] { return agent.count("updateUI") == 1; }));
    using Data = std::vector<std::pair<std::string, nlohmann::json>>;

    const nlohmann::json summary = {
        {"result", "checked"},
        {"devices",
         {{{"key", "AB12345678"}, {"serialNumber", "AB12345678"}, {"result", "updated"}},
          {{"key", "CD12345678"}, {"serialNumber", "CD12345678"}, {"result", "failed"}, {"reason", "base-refused"}}}}};
    agent.answerConfigurationCheck(summary.dump());
    delegate->checkForConfigurationUpdates();
    ASSERT_TRUE(runUntil([&] { return !web->handlerData().empty(); }));
    // handlerData holds just the calls that carried data. The refreshes and the start of the check
    // are missing from it, so its size grows by one per check throughout this test: 1 here, 5 at
    // the end.
    EXPECT_EQ(web->handlerData(), (Data{{"configurationCheckDone", summary}}));
    EXPECT_EQ(agent.count(sharedmodel::kCheckForConfigurationUpdatesWithReplySelector), 1u);

    // No update server set: the agent says so, and so does the page.
    const nlohmann::json noServer = {
        {"result", "failed"}, {"reason", "no-update-server"}, {"devices", nlohmann::json::array()}};
    agent.answerConfigurationCheck(noServer.dump());
    delegate->checkForConfigurationUpdates();
    ASSERT_TRUE(runUntil([&] { return web->handlerData().size() == 2; }));
    EXPECT_EQ(web->handlerData().back().second, noServer);

    // An answer that is no summary is passed on as a failure.
    agent.answerConfigurationCheck("{not json");
    // The text cannot be parsed, so the application makes up a summary of its own in the usual
    // form, and the page need not handle a missing outcome.
    delegate->checkForConfigurationUpdates();
    ASSERT_TRUE(runUntil([&] { return web->handlerData().size() == 3; }));
    EXPECT_EQ(
        web->handlerData().back().second,
        (nlohmann::json{{"result", "failed"}, {"reason", "unreadable-answer"}, {"devices", nlohmann::json::array()}}));
    // With an update server as without one, only the page's word: the page is told that
    // the check runs before it is told what came of it.
    defaults.setServerBaseURI("https://updates.example");
    agent.answerConfigurationCheck(summary.dump());
    delegate->checkForConfigurationUpdates();
    ASSERT_TRUE(runUntil([&] { return web->handlerData().size() == 4; }));
    const auto calls = web->handlerCalls();
    // One start per check made with the agent linked, four so far. The last call being the outcome
    // shows that the start comes first.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("checkForConfigurationUpdates")), 4);
    EXPECT_EQ(calls.back(), "configurationCheckDone");

    // Without the agent the page is told why nothing can run.
    delegate->stopAgentAction();
    delegate->checkForConfigurationUpdates();
    ASSERT_TRUE(runUntil([&] { return web->handlerData().size() == 5; }));
    EXPECT_EQ(web->handlerData().back().first, "configurationCheckDone");
    EXPECT_EQ(
        web->handlerData().back().second,
        (nlohmann::json{{"result", "failed"}, {"reason", "helper-not-running"}, {"devices", nlohmann::json::array()}}));
    EXPECT_TRUE(alerts->alerts().empty());
}

TEST_F(AppMenuTest, AStopThatCannotDeregisterTheAgentAlerts) {
    storeCurrentVersionHash();
    makeDelegate();
    // No launch is needed: the login item counts as running, which gives the stop something to
    // deregister, and the refusal then makes it fail.
    loginItems->setRunning(kAgent, true);
    loginItems->setRefuses(true);
    delegate->stopAgentAction();
    EXPECT_EQ(alerts->alerts(),
              (std::vector<AlertCapture::Alert>{{AlertCapture::Kind::sheet, "Unable to stop the Korvel agent",
                                                 "The background agent could not be stopped. It keeps running "
                                                 "until you log out."}}));
}

TEST(LocalizationKeyTest, SeventeenKeysEachWithItsOwnText) {
    const auto& keys = pelmora::allLocalizationKeys();
    ASSERT_EQ(keys.size(), 17u);
    // A set drops duplicates, so 17 entries at the end mean that no two keys share a raw name.
    std::set<std::string_view> raw;
    for (auto key : keys) {
        raw.insert(pelmora::rawValue(key));
        const auto text = pelmora::localizedString(key);
        EXPECT_FALSE(text.empty());
        // An unknown key comes back as its own name, as the last check shows, so a text equal to
        // the key would mean a missing entry.
        EXPECT_NE(text, pelmora::rawValue(key));
        EXPECT_EQ(pelmora::localizedString(pelmora::rawValue(key)), text);
    }
    EXPECT_EQ(raw.size(), 17u);
    EXPECT_EQ(pelmora::rawValue(pelmora::LocalizationKey::unableToLaunchHelperTitle), "UnableToLaunchHelperTitle");
    EXPECT_EQ(pelmora::rawValue(pelmora::LocalizationKey::didFindValidUpdateUserNotificationSubtitle),
              "DidFindValidUpdateUserNotificationSubtitle");
    EXPECT_EQ(pelmora::localizedString(std::string_view("NoSuchKey")), "NoSuchKey");
}

TEST(SingleInstanceTest, ALaterStartRaisesTheRunningInstance) {
    ensureApplication();
    int activations = 0;
    // The claim lasts as long as the returned object, so it is held in first.
    auto first = pelmora::SingleInstance::claim([&] { ++activations; }, "Korvel_Pelmora_Test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pelmora::SingleInstance::claim([] {}, "Korvel_Pelmora_Test"), nullptr);
    EXPECT_EQ(pelmora::SingleInstance::holder("Korvel_Pelmora_Test"), ::getpid());

    EXPECT_TRUE(pelmora::SingleInstance::activateRunningInstance("Korvel_Pelmora_Test"));
    // Raising the instance is a request to its holder; the callback is waited for and must run
    // once.
    ASSERT_TRUE(runUntil([&] { return activations == 1; }));

    // Dropping the object frees the name: no holder is found, a request to raise finds nobody, and
    // a new claim succeeds.
    first.reset();
    EXPECT_EQ(pelmora::SingleInstance::holder("Korvel_Pelmora_Test"), std::nullopt);
    EXPECT_FALSE(pelmora::SingleInstance::activateRunningInstance("Korvel_Pelmora_Test"));
    EXPECT_NE(pelmora::SingleInstance::claim([] {}, "Korvel_Pelmora_Test"), nullptr);
}

}  // namespace
}  // namespace pelmoratest
