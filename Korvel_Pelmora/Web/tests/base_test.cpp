// The page against an emulated base: the demo device service as its own process (one
// emulated base), reached by the page's Gearkeeper as the application reaches the
// service. Settings of each control kind are changed on the page and read back from
// the base; a signed firmware file is installed from the page with the bar moving.
#include <signal.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "Gearbase/DeviceID.h"
#include "Platform/TestSupport/LineSocket.h"
#include "support/DemoServiceProcess.h"
#include "support/WebFixture.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceName = "Korvel_Gearbase_Service_Demo";
constexpr std::int64_t kEveryProvider = 81;

class BaseTest : public WebFixture {
protected:
    void SetUp() override {
        demo_.emplace(GEARBASE_DEMO_SERVICE, kServiceName, "web-base-test");
        WebFixture::SetUp();
        ASSERT_TRUE(demo_->start(serviceArguments())) << "the demo service never listened";
        gearkeeper::Gearkeeper::Environment keeperEnvironment;
        keeperEnvironment.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
            {{"EarlinkAppVersion", "0.1.0.0"}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", kServiceName}}));
        keeperEnvironment.defaults = defaults_.get();
        keeperEnvironment.connection.launchTimeout = std::chrono::seconds(60);
        keeper_ = gearkeeper::Gearkeeper::create(true, "Common", kEveryProvider, kEveryProvider, keeperEnvironment);
        ASSERT_TRUE(keeper_->connection());
        environment_.gearkeeper = keeper_;
        environment_.maxFirmwareFileSize = 64 << 20;
    }

    void TearDown() override {
        controller_.reset();
        if (keeper_) keeper_->closeServiceConnection();
        // Also the services the connection started on demand: none outlives the test.
        if (demo_) EXPECT_EQ(demo_->stop(), 0u) << "a service started on demand did not end";
        WebFixture::TearDown();
        keeper_.reset();
        demo_.reset();
    }

    // The key of the emulated base once the page lists it.
    std::string baseKey() {
        std::string key;
        waitUntil(
            [&] {
                key = js("(document.querySelector('.device-card') || {dataset: {}}).dataset.key || ''")
                          .toString()
                          .toStdString();
                return !key.empty();
            },
            std::chrono::seconds(60));
        return key;
    }

    virtual std::vector<std::string> serviceArguments() const { return {"--bases", "1"}; }

    // One line to the demo's control socket, its answer.
    std::string control(const std::string& line) {
        return platform::testsupport::socketCommand(demo_->controlPath(), line);
    }
    // The serial number of the one emulated base.
    std::string baseSerial() {
        const std::string listed = control("list");
        return listed.rfind("ok ", 0) == 0 ? listed.substr(3, listed.find(' ', 3) - 3) : std::string();
    }

    std::optional<gearkeepertest::DemoServiceProcess> demo_;
};

// One control of each kind the base reports gets a new value; after the save the
// page reads the settings again from the base, and a reload shows the new values.
TEST_F(BaseTest, ASettingOfEachControlKindIsWrittenAndReadBackFromTheBase) {
    makeController();
    const std::string key = baseKey();
    ASSERT_FALSE(key.empty());
    js(QString("location.hash = '#/device/%1'; true").arg(QString::fromStdString(key)));
    ASSERT_TRUE(waitUntil([&] { return js("document.querySelectorAll('#settings [data-kind]').length > 0").toBool(); },
                          std::chrono::seconds(60)));
    // For each kind, the first control: its id and a value other than its own.
    const QString pick =
        "JSON.stringify(['switch', 'choice', 'range', 'language'].map(function (kind) {"
        "  const el = document.querySelector('#settings [data-kind=' + kind + ']');"
        "  if (!el) return null;"
        "  let value;"
        "  if (kind === 'switch') value = el.checked ? '' : 'on';"
        "  else if (kind === 'range') value = String(Number(el.value) === Number(el.max) ? Number(el.min) : "
        "Number(el.value) + 1);"
        "  else { const o = Array.from(el.options).find(function (o) { return o.value !== el.value; }); if (!o) return "
        "null; value = o.value; }"
        "  return {kind: kind, id: el.id, value: value};"
        "}).filter(Boolean))";
    Json chosen = Json::parse(js(pick).toString().toStdString());
    std::set<std::string> kinds;
    for (const auto& c : chosen) kinds.insert(c["kind"].get<std::string>());
    EXPECT_TRUE(kinds.contains("switch") && kinds.contains("choice") && kinds.contains("range") &&
                kinds.contains("language"))
        << chosen.dump();
    for (const auto& c : chosen) {
        const std::string id = c["id"].get<std::string>();
        if (c["kind"] == "switch") click(id);
        else setValue(id, c["value"].get<std::string>());
    }
    click("save-settings");
    ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('message').hidden").toBool(); },
                          std::chrono::seconds(150)));
    EXPECT_EQ(js("document.getElementById('message').className").toString(), "success") << text("message");
    // Read again from the base by a page that starts afresh.
    std::size_t before = requests("getSettings");
    js("window.__stale = true; location.reload(); true");
    ASSERT_TRUE(waitUntil([&] {
        return js("!window.__stale && !!window.korvelBridge && window.korvelBridge.connected === true").toBool();
    }));
    ASSERT_TRUE(waitForRequests("getSettings", before + 1));
    for (const auto& c : chosen) {
        const std::string id = c["id"].get<std::string>();
        const QString read = c["kind"] == "switch"
                                 ? QString("(document.getElementById('%1') || {}).checked ? 'on' : ''").arg(id.c_str())
                                 : QString("(document.getElementById('%1') || {}).value").arg(id.c_str());
        EXPECT_TRUE(waitUntil([&] { return js(read).toString().toStdString() == c["value"].get<std::string>(); },
                              std::chrono::seconds(60)))
            << id << " shows " << js(read).toString().toStdString() << ", not " << c["value"];
    }
}

// A signed firmware file for the emulated base, chosen by its path: read at once,
// installed with the bar moving, ending in success.
TEST_F(BaseTest, AFirmwareFileIsInstalledWithTheBarMoving) {
    const fs::path firmware = demo_->folder() / "demo.fwu";
    ASSERT_EQ(std::system((std::string(KORVEL_DEMO_FIRMWARE) + " " + firmware.string() + " >/dev/null").c_str()), 0);
    makeController();
    const std::string key = baseKey();
    ASSERT_FALSE(key.empty());
    js(QString("location.hash = '#/firmware-update/%1'; true").arg(QString::fromStdString(key)));
    setValue("firmware-path", firmware.string());
    ASSERT_TRUE(
        waitUntil([&] { return js("!!document.getElementById('firmware-info')").toBool(); }, std::chrono::seconds(60)))
        << text("message");
    EXPECT_EQ(js("document.getElementById('firmware-signature').value").toString().toStdString(),
              firmware.string() + ".sig");
    click("install-file");
    std::set<int> seen;
    bool ended = waitUntil(
        [&] {
            QVariant v =
                js("(function (p) { return p ? p.value : -1; })(document.getElementById('firmware-progress'))");
            if (js("!!document.querySelector('#firmware-status.result')").toBool()) return true;
            if (v.toInt() >= 0) seen.insert(v.toInt());
            return false;
        },
        std::chrono::seconds(200));
    ASSERT_TRUE(ended) << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("Firmware installed"), std::string::npos)
        << text("firmware-status") << " " << text("message");
    // From where it started (0, or a step the polls caught) to full. The emulated base
    // takes about a second, so the steps between are shown by the page tests' states.
    EXPECT_LT(*seen.begin(), 100) << "the bar never showed the update under way";
    EXPECT_EQ(js("document.getElementById('firmware-progress').value").toInt(), 100);
    // The base's record is read again: the new version shows, not the one it had (1.1A).
    EXPECT_TRUE(
        waitUntil([&] { return text("firmware-current").find("1.1B") != std::string::npos; }, std::chrono::seconds(60)))
        << text("firmware-current");
    EXPECT_EQ(text("firmware-current").find("1.1A"), std::string::npos) << text("firmware-current");
}

// The device service ends and its connection starts it again: the new service knows
// none of the old one's bases and has one of its own. The controller says so (the
// agent passes it on to the application, which tells the page): the page then lists
// the new base only, and the page of the old one says that it is gone.
TEST_F(BaseTest, AfterTheDeviceServiceRestartsThePageListsOnlyTheNewServicesBase) {
    // Shared with the handler, which the connection keeps.
    auto restarts = std::make_shared<std::atomic<int>>(0);
    makeController();
    keeper_->setServiceRestartHandler([this, restarts] {
        ++*restarts;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this] {
                // As the application passes it on: told, then asked to read the bases.
                if (!controller_) return;
                controller_->callWebHandler(pelmoraweb::WebViewHandler::deviceServiceRestarted);
                controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
            },
            Qt::QueuedConnection);
    });
    const std::string key = baseKey();
    ASSERT_FALSE(key.empty());
    js(QString("location.hash = '#/device/%1'; true").arg(QString::fromStdString(key)));
    ASSERT_TRUE(waitUntil([&] { return js("document.querySelectorAll('#settings [data-kind]').length > 0").toBool(); },
                          std::chrono::seconds(60)));
    const auto firstPeer = keeper_->connection()->peerCredentials();
    ASSERT_TRUE(firstPeer);
    ASSERT_EQ(::kill(demo_->process().pid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return *restarts > 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto peer = keeper_->connection()->peerCredentials();
            return peer && peer->pid != firstPeer->pid;
        },
        std::chrono::seconds(60)));
    // Nobody pressed Refresh.
    ASSERT_TRUE(waitUntil([&] { return text("device-state").find("Disconnected") != std::string::npos; },
                          std::chrono::seconds(60)))
        << text("device-state");
    EXPECT_NE(text("device").find("not connected any more"), std::string::npos) << text("device");
    js("location.hash = '#/devices'; true");
    std::string fresh;
    ASSERT_TRUE(waitUntil(
        [&] {
            fresh = js("(document.querySelector('.device-card') || {dataset: {}}).dataset.key || ''")
                        .toString()
                        .toStdString();
            return !fresh.empty() && fresh != key;
        },
        std::chrono::seconds(60)))
        << text("devices");
    EXPECT_EQ(js("document.querySelectorAll('.device-card').length").toInt(), 1);
    EXPECT_EQ(text("devices").find(key), std::string::npos) << text("devices");
}

// A base that takes mails and answers nothing: Save says that it does not answer,
// not that it refused the setting, and its state says so; Refresh keeps it listed as
// not answering, and the page sees by itself when it answers again.
TEST_F(BaseTest, ASilentBaseIsReportedAsNotAnswering) {
    makeController();
    const std::string key = baseKey();
    ASSERT_FALSE(key.empty());
    js(QString("location.hash = '#/device/%1'; true").arg(QString::fromStdString(key)));
    ASSERT_TRUE(waitUntil([&] { return js("!!document.querySelector('#settings [data-kind=switch]')").toBool(); },
                          std::chrono::seconds(60)));
    const std::string serial = baseSerial();
    ASSERT_FALSE(serial.empty());
    ASSERT_EQ(control("fault " + serial + " silent"), "ok");
    js("document.querySelector('#settings [data-kind=switch]').click(); true");
    click("save-settings");
    ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('message').hidden").toBool(); },
                          std::chrono::seconds(150)));
    EXPECT_NE(text("message").find("does not answer"), std::string::npos) << text("message");
    EXPECT_EQ(text("message").find("did not take"), std::string::npos) << text("message");
    EXPECT_NE(text("device-state").find("Not answering"), std::string::npos) << text("device-state");

    // Refresh: the service's list leaves the base out, and the base stays, not
    // answering, on its page and on the Devices view (it was called unplugged).
    const std::size_t lists = handledReplies("getDevices");
    click("nav-refresh");
    ASSERT_TRUE(waitUntil([&] { return handledReplies("getDevices") > lists; }, std::chrono::seconds(150)));
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_NE(text("device-state").find("Not answering"), std::string::npos) << text("device-state");
    EXPECT_FALSE(js("!!document.getElementById('device-gone')").toBool()) << text("device");
    js("location.hash = '#/devices'; true");
    auto card = [&] {
        return js("(document.querySelector('.device-card') || {}).textContent || ''").toString().toStdString();
    };
    ASSERT_TRUE(waitUntil([&] { return card().find("Not answering") != std::string::npos; })) << card();
    EXPECT_EQ(card().find("Disconnected"), std::string::npos) << card();

    // It answers again: the page sees it by itself.
    ASSERT_EQ(control("fault " + serial + " talk"), "ok");
    EXPECT_TRUE(waitUntil([&] { return card().find("Connected") != std::string::npos; }, std::chrono::seconds(60)))
        << card();
}

// A base pulled during the restart that ends its update (it stays away) and plugged
// back a moment later, with its old firmware: the update ends by what the base
// runs, not after the service's wait for the restart. The device service tells
// that end (the base runs another build than the file's), and the page says it; it
// sends no Stop of its own.
TEST_F(BaseTest, AnUpdateWhoseBaseIsPluggedBackEndsAtOnce) {
    const fs::path firmware = demo_->folder() / "demo.fwu";
    ASSERT_EQ(std::system((std::string(KORVEL_DEMO_FIRMWARE) + " " + firmware.string() + " >/dev/null").c_str()), 0);
    makeController();
    const std::string key = baseKey();
    ASSERT_FALSE(key.empty());
    const std::string serial = baseSerial();
    ASSERT_EQ(control("fault " + serial + " stay-away-after-restart"), "ok");
    js(QString("location.hash = '#/firmware-update/%1'; true").arg(QString::fromStdString(key)));
    setValue("firmware-path", firmware.string());
    ASSERT_TRUE(
        waitUntil([&] { return js("!!document.getElementById('firmware-info')").toBool(); }, std::chrono::seconds(60)))
        << text("message");
    click("install-file");
    // The base leaves for its restart (it still updates).
    ASSERT_TRUE(waitUntil([&] { return text("message").find("restarts to finish") != std::string::npos; },
                          std::chrono::seconds(200)))
        << text("firmware-status");
    // The page learns of the restart by its next poll of the update, after the base left.
    EXPECT_TRUE(waitUntil([&] { return text("firmware-status").find("The base restarts") != std::string::npos; },
                          std::chrono::seconds(30)))
        << text("firmware-status");
    ASSERT_EQ(control("remove " + serial), "ok");
    ASSERT_EQ(control("insert " + serial), "ok " + serial);
    ASSERT_TRUE(waitUntil([&] { return js("!!document.querySelector('#firmware-status.result')").toBool(); },
                          std::chrono::seconds(50)))
        << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("failed"), std::string::npos) << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("running build 1.1A"), std::string::npos) << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("not the file's build"), std::string::npos) << text("firmware-status");
    EXPECT_EQ(requests("stopFirmwareUpdate"), 0u);
}

// Two emulated bases of one model, the firmware engine's waits short.
class TwoBasesTest : public BaseTest {
protected:
    std::vector<std::string> serviceArguments() const override { return {"--bases", "2", "--firmware-waits", "500"}; }

    // The page started and listing both bases: their serial numbers, as the demo
    // lists them (empty ones when it does not).
    std::pair<std::string, std::string> listedBases() {
        makeController();
        if (!waitUntil([&] { return js("document.querySelectorAll('.device-card').length").toInt() == 2; },
                       std::chrono::seconds(60)))
            return {};
        const std::string listed = control("list");
        if (listed.rfind("ok ", 0) != 0) return {};
        std::istringstream words(listed.substr(3));
        std::string first, second;
        words >> first >> second;
        return {first, second};
    }
    // The demo's firmware file made, read in the firmware view of the base `serial`,
    // and Install pressed.
    bool installPressed(const std::string& serial) {
        const fs::path firmware = demo_->folder() / "demo.fwu";
        if (std::system((std::string(KORVEL_DEMO_FIRMWARE) + " " + firmware.string() + " >/dev/null").c_str()) != 0)
            return false;
        const std::string key = gearbase::DeviceID::fromSerialNumber(serial)->key();
        js(QString("location.hash = '#/firmware-update/%1'; true").arg(QString::fromStdString(key)));
        setValue("firmware-path", firmware.string());
        if (!waitUntil([&] { return js("!!document.getElementById('firmware-info')").toBool(); },
                       std::chrono::seconds(60)))
            return false;
        click("install-file");
        return true;
    }
};

// The second base stops answering during its update: its failure, naming it by the
// end of its serial number, shows on its card and its pages; the first base's page
// shows no message of it.
TEST_F(TwoBasesTest, AStalledUpdateOfOneBaseShowsOnlyWhereThatBaseIsShown) {
    const auto [first, second] = listedBases();
    ASSERT_FALSE(second.empty());
    const std::string firstKey = gearbase::DeviceID::fromSerialNumber(first)->key();
    const std::string secondKey = gearbase::DeviceID::fromSerialNumber(second)->key();
    ASSERT_EQ(control("fault " + second + " firmware-silent-from 2048"), "ok");
    ASSERT_TRUE(installPressed(second)) << text("message");
    ASSERT_TRUE(waitUntil([&] { return js("!!document.querySelector('#firmware-status.result')").toBool(); },
                          std::chrono::seconds(200)))
        << text("firmware-status");
    const std::string failure = text("firmware-status");
    EXPECT_NE(failure.find("failed"), std::string::npos) << failure;
    // Named by what tells it from the first base: the end of its serial number.
    std::size_t same = 0;
    while (same < first.size() && first[first.size() - 1 - same] == second[second.size() - 1 - same]) ++same;
    const std::string end = second.substr(second.size() - std::max<std::size_t>(same + 1, 4));
    EXPECT_NE(failure.find(end), std::string::npos) << failure << " does not name " << second;

    js(QString("location.hash = '#/device/%1'; true").arg(QString::fromStdString(firstKey)));
    ASSERT_TRUE(waitUntil([&] { return js("document.querySelectorAll('#settings [data-kind]').length > 0").toBool(); },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(js("document.getElementById('message').hidden").toBool()) << text("message");

    js("location.hash = '#/devices'; true");
    ASSERT_TRUE(waitUntil([&] {
        return js(QString::fromStdString("!!document.querySelector(\".device-card[data-key='" + secondKey +
                                         "'] .card-message\")"))
            .toBool();
    }));
    EXPECT_FALSE(js(QString::fromStdString("!!document.querySelector(\".device-card[data-key='" + firstKey +
                                           "'] .card-message\")"))
                     .toBool());
    EXPECT_TRUE(js("document.getElementById('message').hidden").toBool()) << text("message");
}

// A base unplugged while its update stalls: the device service ends the update as
// failed. The Firmware view went to the other base with no notice and the Devices
// view had no card for it; the failure, naming the base, stays in sight in both.
TEST_F(TwoBasesTest, TheFailureOfABaseUnpluggedDuringItsUpdateStaysInSight) {
    const std::string second = listedBases().second;
    ASSERT_FALSE(second.empty());
    const std::string key = gearbase::DeviceID::fromSerialNumber(second)->key();
    ASSERT_EQ(control("fault " + second + " firmware-silent-from 50000"), "ok");
    ASSERT_TRUE(installPressed(second)) << text("message");
    ASSERT_TRUE(waitUntil([&] { return text("firmware-status").find("Writing") != std::string::npos; },
                          std::chrono::seconds(200)))
        << text("firmware-status");
    ASSERT_EQ(control("remove " + second), "ok");
    ASSERT_TRUE(waitUntil([&] { return js("!!document.querySelector('#firmware-status.result')").toBool(); },
                          std::chrono::seconds(200)))
        << text("firmware-status");
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_EQ(js("document.getElementById('firmware-device').value").toString().toStdString(), key);
    const std::string failure = text("firmware-status");
    EXPECT_NE(failure.find("failed"), std::string::npos) << failure;
    EXPECT_NE(failure.find(second.substr(second.size() - 4)), std::string::npos) << failure;

    js("location.hash = '#/devices'; true");
    ASSERT_TRUE(waitUntil([&] { return js("!!document.getElementById('update-outcomes')").toBool(); }))
        << text("devices");
    EXPECT_NE(text("update-outcomes").find("failed"), std::string::npos) << text("update-outcomes");
    EXPECT_NE(text("update-outcomes").find(second.substr(second.size() - 4)), std::string::npos)
        << text("update-outcomes");
}

// One emulated base whose firmware engine waits little, and a plain client of the
// device service (the test client, a process of its own) beside the application.
class PlainClientTest : public BaseTest {
protected:
    std::vector<std::string> serviceArguments() const override { return {"--bases", "1", "--firmware-waits", "500"}; }

    // The demo's firmware file, made in the demo's folder.
    fs::path firmwareFile() {
        const fs::path firmware = demo_->folder() / "demo.fwu";
        if (std::system((std::string(KORVEL_DEMO_FIRMWARE) + " " + firmware.string() + " >/dev/null").c_str()) != 0)
            return {};
        return firmware;
    }
    // The test client running `updates` updates of the base `serial` in a row, each
    // followed to its end and completed by the client.
    std::unique_ptr<platform::testsupport::ChildProcess> client(const std::string& serial, const fs::path& firmware,
                                                                int updates) {
        platform::testsupport::ChildProcess::Options options;
        options.executable = GEARBASE_TEST_CLIENT;
        options.arguments = {"--service", kServiceName, "--firmware-file", firmware.string(),      "--update", serial,
                             "--poll",    serial,       "--updates",       std::to_string(updates)};
        options.captureStdout = true;
        options.stderrFile = demo_->folder() / "client.err";
        return std::make_unique<platform::testsupport::ChildProcess>(options);
    }
    // What the base's card says, or "".
    std::string card(const std::string& key) {
        return js(QString::fromStdString("(document.querySelector(\".device-card[data-key='" + key +
                                         "']\") || {}).textContent || ''"))
            .toString()
            .toStdString();
    }
};

// A plain client ran firmware updates of one base in a row with the application
// open beside it: the application followed each one (the service's busy answers name
// the base) and, reading it up to date, sent the service a complete for an update it
// had not started. Such a complete arrives late and ended the client's next update
// just after its start, stopped with its firmware half written. Every update of the
// client ends up to date, and the application sends no complete; its window names the
// base, shows the update's step on its card and says the end.
TEST_F(PlainClientTest, UpdatesOfAPlainClientEndUpToDateAndTheApplicationCompletesNone) {
    constexpr int kUpdates = 20;
    const fs::path firmware = firmwareFile();
    ASSERT_FALSE(firmware.empty());
    makeController();
    const std::string key = baseKey();
    ASSERT_FALSE(key.empty());
    const std::string serial = baseSerial();
    ASSERT_FALSE(serial.empty());
    auto plain = client(serial, firmware, kUpdates);

    std::vector<std::string> ends;  // the last state the client read of each update
    std::string said;               // what the client printed
    std::string last;
    std::size_t starts = 0, completes = 0;
    bool stepShown = false;
    const bool done = waitUntil(
        [&] {
            while (auto line = plain->readLine(std::chrono::milliseconds(20))) {
                said += *line + "\n";
                if (line->starts_with("poll ")) last = *line;
                if (line->starts_with("reply complete ")) ends.push_back(last);
                if (*line == "reply startFirmwareUpdate started") ++starts;
                if (*line == "reply complete ok") ++completes;
            }
            stepShown = stepShown || js(QString::fromStdString("!!document.querySelector(\".device-card[data-key='" +
                                                               key + "'] .card-update\")"))
                                         .toBool();
            return completes == kUpdates;
        },
        std::chrono::seconds(400));
    ASSERT_TRUE(done) << ends.size() << " updates ended, " << completes << " completed; the client said:\n" << said;
    EXPECT_EQ(starts, static_cast<std::size_t>(kUpdates));
    const std::string upToDate = "poll " + std::to_string(static_cast<int>(gearbase::UpdateState::upToDate)) + " 100";
    for (std::size_t n = 0; n < ends.size(); ++n) EXPECT_EQ(ends[n], upToDate) << "update " << n + 1;

    // The window followed the updates: the card named the base and showed the step,
    // and the end of the last one is said there.
    EXPECT_TRUE(stepShown);
    EXPECT_TRUE(waitUntil([&] { return card(key).find("Firmware installed on") != std::string::npos; },
                          std::chrono::seconds(60)))
        << card(key);
    EXPECT_GT(requests("getFirmwareUpdateStatus"), 0u);
    // The application sent no complete: each update was the client's to end.
    settle();
    EXPECT_EQ(loggedCount("`completeFirmwareUpdate`"), 0u);
}

// The emulated base takes 15 s to restart at the end of its update.
class SlowRestartTest : public PlainClientTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--bases", "1", "--firmware-waits", "500", "--restart-delay", "15000"};
    }
};

// A window of the application opened while a plain client's update of the base
// waits for the base's restart: the device service answers its list busy, naming the
// base. The window names the base on its card with the update's step, offers no Stop
// (the firmware is written), and says the end when the base is back.
TEST_F(SlowRestartTest, AWindowOpenedDuringAnotherClientsUpdateNamesTheBaseAndSaysItsEnd) {
    const fs::path firmware = firmwareFile();
    ASSERT_FALSE(firmware.empty());
    const std::string serial = baseSerial();
    ASSERT_FALSE(serial.empty());
    const std::string key = gearbase::DeviceID::fromSerialNumber(serial)->key();
    auto plain = client(serial, firmware, 1);
    const std::string restarting =
        "poll " + std::to_string(static_cast<int>(gearbase::UpdateState::deviceRestarting)) + " ";
    std::string said;
    auto reads = [&](const std::string& part) {
        while (auto line = plain->readLine(std::chrono::milliseconds(20))) said += *line + "\n";
        return said.find(part) != std::string::npos;
    };
    ASSERT_TRUE(waitUntil([&] { return reads(restarting); }, std::chrono::seconds(60))) << said;

    makeController();
    ASSERT_TRUE(waitUntil([&] { return card(key).find("The base restarts") != std::string::npos; })) << card(key);
    EXPECT_NE(card(key).find(serial), std::string::npos) << card(key);
    EXPECT_NE(card(key).find("Updating"), std::string::npos) << card(key);
    EXPECT_NE(card(key).find("98 %"), std::string::npos) << card(key);
    js(QString::fromStdString("location.hash = '#/firmware-update'; true"));
    ASSERT_TRUE(waitUntil([&] { return text("firmware-status").find("The base restarts") != std::string::npos; }))
        << text("firmware");
    EXPECT_NE(text("firmware-device").find(serial), std::string::npos) << text("firmware-device");
    EXPECT_FALSE(js("!!document.getElementById('stop-firmware-update')").toBool());

    ASSERT_TRUE(waitUntil([&] { return reads("reply complete ok"); }, std::chrono::seconds(120))) << said;
    EXPECT_TRUE(waitUntil([&] { return text("firmware-status").find("Firmware installed on") != std::string::npos; },
                          std::chrono::seconds(60)))
        << text("firmware");
    EXPECT_NE(text("firmware-status").find(serial), std::string::npos) << text("firmware-status");
    EXPECT_EQ(loggedCount("`completeFirmwareUpdate`"), 0u);
}

}  // namespace
}  // namespace webtest
