// How the page follows a firmware update to its end: the end the device service
// answers (also for an update another client ended), a Stop whose answer was lost, an
// update whose base stays off the bus, and a window opened while an update runs, in a
// new application process too. The page runs in the real web engine against a
// Gearkeeper on the recording data source, which answers as the device service does.
#include <any>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "Gearbase/EventRecords.h"
#include "Gearbase/GearbaseError.h"
#include "support/PageFixture.h"
#include "testing/FakeUpdateServer/FakeUpdateServer.h"

namespace webtest {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearbase::GearbaseError;
using pelmoraweb::WebViewHandler;

// What the device service answers for the state of an update that was stopped or
// completed before its end, by any client.
platform::archive::ErrorObject closedEarly() {
    return failure(GearbaseError::fwuStop,
                   "The firmware update was stopped before it ended; the base keeps its firmware.");
}

class UpdateFollowTest : public PageFixture {
protected:
    void SetUp() override {
        PageFixture::SetUp();
        firmwareFiles();
        percent_ = 26;
    }

    // Install pressed on `key`'s firmware view, and the update seen writing.
    bool writing(const std::string& key) {
        updateState_ = gearbase::UpdateState::writing;
        return install(key) && waitForText("firmware-status", "Writing the new firmware");
    }
    bool ended() { return waitFor("#firmware-status.result"); }
    void unplug(const std::string& key) {
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(key)));
    }
    void plugIn(const std::string& key) {
        keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(key)));
    }
    // The page reads the list (as after Refresh), and has handled the answer.
    bool listRead() {
        const std::size_t lists = handledReplies("getDevices");
        controller_->callWebHandler(WebViewHandler::refreshDevices);
        return waitForHandledReplies("getDevices", lists + 1);
    }
};

// ---- the one table ---------------------------------------------------------------------------------

// The update's state was written past its table: a window that took up an update set
// it to running, one that let it go set it to idle, each by hand. Every write of it
// goes through the table: the page's scripts hold no other (none assigns a `state`,
// none hands one to Object.assign), a write by hand is refused and changes nothing,
// and the table refuses a move it does not have.
TEST_F(UpdateFollowTest, EveryWriteOfAnUpdatesStateGoesThroughItsTable) {
    const std::regex assigned(R"(\.state\s*=[^=]|\[\s*['"]state['"]\s*\]\s*=[^=])");
    const std::regex assignedAlong(R"(Object\.assign\([^;]*\bstate\s*:)");
    std::size_t scripts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(builtWwwFolder())) {
        const auto name = entry.path().filename().string();
        if (entry.path().extension() != ".js" || name.starts_with("strings-") || name == "settings-schema.js") continue;
        ++scripts;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const auto code = line.substr(0, line.find("//"));
            EXPECT_FALSE(std::regex_search(code, assigned)) << name << ":" << number << ": " << line;
            EXPECT_FALSE(std::regex_search(code, assignedAlong)) << name << ":" << number << ": " << line;
        }
    }
    EXPECT_GE(scripts, 10u);

    makeController();
    ASSERT_TRUE(writing(kKey));
    const QString record = QString::fromStdString("korvelPage.flow('" + kKey + "')");
    for (const QString& write : {record + ".state = 'idle'", record + "['state'] = 'installed'",
                                 "Object.assign(" + record + ", {state: 'idle'})"}) {
        SCOPED_TRACE(write.toStdString());
        EXPECT_EQ(js("(function () { try { " + write + "; return 'written'; } catch (e) { return 'refused'; } })()")
                      .toString()
                      .toStdString(),
                  "refused");
        EXPECT_EQ(js(record + ".state").toString().toStdString(), "running");
    }
    // Moves the table does not have: a running update does not go back to idle, nor
    // to a file's read.
    for (const char* move : {"idle", "reading", "verifying"}) {
        SCOPED_TRACE(move);
        EXPECT_FALSE(js(QString("korvelPage.updateTo('%1', '%2')").arg(kKey.c_str(), move)).toBool());
        EXPECT_EQ(js(record + ".state").toString().toStdString(), "running");
    }
    settle();
    EXPECT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    updateState_ = gearbase::UpdateState::upToDate;
    EXPECT_TRUE(waitForText("firmware-status", "Firmware installed"));
}

// ---- the end the device service answers ---------------------------------------------------------

// The page worked out how an update ended: by the firmware the base ran before and
// after, by a list answered while it wrote, by a Stop of its own once the base came
// back. The end shown is the one the device service answers, whatever the base or a
// list says meanwhile, and the page sends no Stop of its own. A state with none (the
// device service was started again) says that the end is not known, and blames no
// base: its Details read "ERROR_DEVICE_NOT_FOUND … was not found!".
TEST_F(UpdateFollowTest, TheEndShownIsTheOneTheDeviceServiceAnswers) {
    makeController();
    struct Case {
        const char* name;
        std::optional<gearbase::UpdateState> phase;  // where the update was
        std::function<void()> ends;                  // the service's answer from then on
        const char* shown;
        const char* kind;
    };
    auto answers = [this](platform::archive::ErrorObject error) { return [this, error] { failUpdateStates(error); }; };
    const auto notBack = failure(GearbaseError::deviceNotResponding,
                                 "The device did not come back after the restart that ends its firmware update.");
    const auto oldFirmware = failure(GearbaseError::fwuStatus, "The base came back running its firmware 1.2.3.");
    for (const Case& c :
         {Case{"installed", gearbase::UpdateState::deviceRestarting,
               [this] { updateState_ = gearbase::UpdateState::upToDate; }, "Firmware installed on Base M44", "success"},
          Case{"stopped while written", gearbase::UpdateState::writing, answers(closedEarly()),
               "was stopped before it ended", "notice"},
          Case{"not back", gearbase::UpdateState::deviceRestarting, answers(notBack),
               "failed: The base does not answer", "error"},
          Case{"back with the old firmware", gearbase::UpdateState::deviceRestarting, answers(oldFirmware),
               "The base came back running its firmware 1.2.3.", "error"},
          Case{"device service started again", gearbase::UpdateState::writing, [this] { updateState_.reset(); },
               "how the update ended is not known", "error"}}) {
        SCOPED_TRACE(c.name);
        intercept_ = nullptr;
        devices_ = {device(kKey, "Base M44", "1.2.3")};
        ASSERT_TRUE(writing(kKey));
        const std::size_t stops = requests("stopFirmwareUpdate");
        updateState_ = c.phase;
        if (c.phase == gearbase::UpdateState::deviceRestarting) {
            ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
            EXPECT_FALSE(exists("#stop-firmware-update"));
            // The base leaves for its restart and comes back with another firmware.
            unplug(kKey);
            devices_ = {device(kKey, "Base M44", "1.3.0")};
            plugIn(kKey);
        }
        // A list answered meanwhile (the service runs no update as far as it goes)
        // ends nothing: the update is followed on.
        ASSERT_TRUE(listRead());
        settle();
        EXPECT_FALSE(exists("#firmware-status.result")) << text("firmware-status");
        c.ends();
        ASSERT_TRUE(ended());
        EXPECT_TRUE(waitForText("firmware-status", c.shown));
        EXPECT_TRUE(exists(std::string("#firmware-status.") + c.kind)) << text("firmware-status");
        EXPECT_NE(text("firmware-status").find("Base M44"), std::string::npos) << text("firmware-status");
        EXPECT_EQ(text("firmware-status").find("not found"), std::string::npos) << text("firmware-status");
        EXPECT_EQ(requests("stopFirmwareUpdate"), stops);
        EXPECT_FALSE(exists("#stop-firmware-update"));
        EXPECT_FALSE(js("document.getElementById('firmware-device').disabled").toBool());
        // A bar shows only an installed update's: a stopped or failed one's share is no progress.
        EXPECT_EQ(exists("#firmware-progress"), std::string(c.kind) == "success");
    }
}

// The page's Stop was answered with the loss of the helper (it was started again
// meanwhile): the page said that the update could not be stopped and followed the
// closed update as running for good. It says nothing of a refusal, and the state
// tells that the update was stopped.
TEST_F(UpdateFollowTest, AStopWhoseAnswerWasLostEndsByTheStateOfTheUpdate) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    intercept_ = [closed](RecordingGearbase::Call& call) {
        if (call.selector == "stopFirmwareUpdateFor:completion:") {
            *closed = true;
            std::any_cast<Gearbase::ErrorCompletion>(call.completion)(platform::archive::ErrorObject(
                "Platform.ConnectionError", 1, gearbase::payloadOf("ERROR_HELPER_STOPPED", "The helper stopped")));
            return true;
        }
        if (call.selector.find("firmwareUpdateState") != 0 || !*closed) return false;
        std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(nullptr, closedEarly());
        return true;
    };
    makeController();
    ASSERT_TRUE(writing(kKey));
    click("stop-firmware-update");
    ASSERT_TRUE(waitForText("firmware-status", "was stopped before it ended"));
    EXPECT_FALSE(exists("#firmware-stop-refused")) << text("firmware-progress-area");
    EXPECT_EQ(text("firmware-status").find("could not be stopped"), std::string::npos) << text("firmware-status");
    for (const auto& line : logged()) EXPECT_EQ(line.find("could not be stopped"), std::string::npos) << line;
}

// ---- the end of an update whose base is off the bus ---------------------------------------------

class TwoBasesUpdateTest : public UpdateFollowTest {
protected:
    void SetUp() override {
        UpdateFollowTest::SetUp();
        devices_.push_back(device(kOther, "Base M48", "2.0.0"));
        // An update server that is down for the other base: its check fails.
        server_.answer("GET", server_.firmwarePath({"Base M48", "usb", kOther, "2.0.0", "IPUI", kOther}),
                       korvel::testing::FakeUpdateServer::Answer::with(500, "down for maintenance"));
        defaults_->setServerBaseURI(server_.baseURL());
    }
    std::string selected() {
        return js("(document.getElementById('firmware-device') || {}).value").toString().toStdString();
    }
    std::string outcomes() { return exists("#update-outcomes") ? text("update-outcomes") : std::string(); }
    // The other base's check of the update server failed: its failure stays with it.
    bool otherBaseCheckFailed() {
        open("#/firmware-update/" + kOther);
        if (!waitUntil([&] { return selected() == kOther; })) return false;
        click("check-server-firmware");
        return waitForText("message", "The update server could not be asked");
    }

    korvel::testing::FakeUpdateServer server_;
};

// A base unplugged during its update, which then failed: the Firmware view moved to
// the other base with no notice, the Devices view had no card for it, and only the
// log said how it ended. The end stays in sight, naming the base, in each view; the
// other base, shown again, does not show its old failure at the top as news.
TEST_F(TwoBasesUpdateTest, TheFailureOfABaseOffTheBusStaysInSightUntilItIsBack) {
    makeController();
    ASSERT_TRUE(otherBaseCheckFailed());
    ASSERT_TRUE(writing(kKey));
    unplug(kKey);
    devices_.erase(devices_.begin());
    failUpdateStates(failure(GearbaseError::fwuStatus, "The base was disconnected."));
    ASSERT_TRUE(ended());
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_EQ(selected(), kKey);
    EXPECT_NE(text("firmware-status").find("Base M44"), std::string::npos) << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("failed"), std::string::npos) << text("firmware-status");
    EXPECT_TRUE(exists("#dismiss-outcome-" + kKey));
    EXPECT_EQ(text("message").find("could not be asked"), std::string::npos) << text("message");

    open("#/devices");
    ASSERT_TRUE(waitFor("#update-outcomes"));
    EXPECT_NE(outcomes().find("Base M44"), std::string::npos) << outcomes();
    EXPECT_NE(outcomes().find("failed"), std::string::npos) << outcomes();
    EXPECT_TRUE(exists(".device-card[data-key='" + kOther + "']"));

    // The other base, chosen in the Firmware view: its old failure is no news there.
    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(waitUntil([&] { return selected() == kOther; }));
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_FALSE(messageShown() && text("message").find("could not be asked") != std::string::npos) << text("message");

    // Back on the bus: its card says it, and the line above the cards goes.
    devices_.insert(devices_.begin(), device(kKey, "Base M44", "1.2.3"));
    plugIn(kKey);
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "'] .card-message"));
    EXPECT_TRUE(waitUntil([&] { return !exists("#update-outcomes"); })) << outcomes();
}

// A base that stays away after the restart that ends its update: its card went after
// a minute without a word, and the Firmware view switched to another base. The end,
// naming the base, stays in both views until a person dismisses it.
TEST_F(TwoBasesUpdateTest, TheEndOfAnUpdateWhoseBaseStaysAwayStaysUntilDismissed) {
    makeController();
    ASSERT_TRUE(writing(kKey));
    updateState_ = gearbase::UpdateState::deviceRestarting;
    ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
    unplug(kKey);
    devices_.erase(devices_.begin());
    // The device service gives the restart up and ends the update.
    failUpdateStates(failure(GearbaseError::deviceNotResponding,
                             "The device did not come back after the restart that ends its firmware update."));
    ASSERT_TRUE(ended());
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_EQ(selected(), kKey);
    EXPECT_NE(text("firmware-status").find("Base M44"), std::string::npos) << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("did not come back"), std::string::npos) << text("firmware-status");

    open("#/devices");
    ASSERT_TRUE(waitFor("#update-outcomes"));
    EXPECT_NE(outcomes().find("Base M44"), std::string::npos) << outcomes();
    click("dismiss-outcome-" + kKey);
    ASSERT_TRUE(waitUntil([&] { return !exists("#update-outcomes"); })) << outcomes();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitUntil([&] { return selected() == kKey; }));
    EXPECT_FALSE(exists("#firmware-status.result")) << text("firmware-progress-area");
}

// ---- a window opened during an update ---------------------------------------------------------

// A window of a new application process opened while an update runs (the window
// closed and the tray's Open, or the application started again; its web engine keeps
// nothing of the last one's) said only "A firmware update runs on a base", offered no
// Stop, and its end read "The firmware update of a base failed". The device service's
// busy answer names the base: the window names it on its card and in the Firmware
// view, follows its state by its key, offers Stop until the base restarts, and says its
// end, on the card and beside the progress. The other bases show once the update has
// ended.
TEST_F(UpdateFollowTest, AWindowOfANewProcessNamesTheBaseThatUpdatesFollowsItAndSaysItsEnd) {
    struct Case {
        const char* name;
        std::function<void()> ends;
        const char* shown;
    };
    for (const Case& c : {Case{"installed", [this] { updateState_ = gearbase::UpdateState::upToDate; },
                               "Firmware installed on Base M44"},
                          Case{"stopped elsewhere", [this] { failUpdateStates(closedEarly()); },
                               "The firmware update of Base M44 (ABCDEF0123) was stopped"},
                          Case{"failed", [this] { failUpdateStates(failure(GearbaseError::fwuStatus, "No response")); },
                               "The firmware update of Base M44 (ABCDEF0123) failed"}}) {
        SCOPED_TRACE(c.name);
        devices_ = {device(kKey, "Base M44", "1.2.3"), device(kOther, "Base M48", "2.0.0")};
        updateState_ = gearbase::UpdateState::writing;
        percent_ = 26;
        auto busy = std::make_shared<std::atomic<bool>>(true);
        if (controller_) js("localStorage.clear(); true");
        controller_.reset();
        answerBusyWhile(busy);
        makeController();
        const std::string card = ".device-card[data-key='" + kKey + "']";
        ASSERT_TRUE(waitFor(card));
        ASSERT_TRUE(waitForText("device-list", "Writing the new firmware… 26 %"));
        EXPECT_NE(text("device-list").find("Base M44"), std::string::npos) << text("device-list");
        EXPECT_NE(text("device-list").find("Updating"), std::string::npos) << text("device-list");
        EXPECT_EQ(text("device-list").find("Base M48"), std::string::npos) << text("device-list");
        EXPECT_TRUE(waitForText("others-after-update", "The other connected bases show once"));

        open("#/firmware-update");
        ASSERT_TRUE(waitForText("firmware-percent", "26 %"));
        EXPECT_EQ(js("document.getElementById('firmware-device').value").toString().toStdString(), kKey);
        EXPECT_NE(text("firmware-device").find("Base M44"), std::string::npos) << text("firmware-device");
        ASSERT_TRUE(waitFor("#stop-firmware-update"));
        updateState_ = gearbase::UpdateState::deviceRestarting;
        percent_ = 98;
        ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
        EXPECT_FALSE(exists("#stop-firmware-update"));
        open("#/devices");
        ASSERT_TRUE(waitForText("device-list", "The base restarts… 98 %"));

        c.ends();
        ASSERT_TRUE(waitForText("device-list", c.shown));
        EXPECT_EQ(text("device-list").find("a base"), std::string::npos) << text("device-list");
        open("#/firmware-update");
        ASSERT_TRUE(waitForText("firmware-status", c.shown));
        open("#/devices");
        *busy = false;
        ASSERT_TRUE(waitForText("device-list", "Base M48"));
        EXPECT_TRUE(waitUntil([&] { return !exists("#others-after-update"); }));
        intercept_ = nullptr;
    }
}

// A window opened during an update shows a base's view before it has learnt which base
// updates: the device service answers that base busy, which is how it says the base
// updates, not that it could not be read.
TEST_F(UpdateFollowTest, ABaseAnsweredBusyOnItsOwnViewIsTheBaseThatUpdatesNoFailure) {
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy);
    makeController();
    ASSERT_TRUE(waitForText("device-list", "Writing the new firmware… 26 %"));
    const std::size_t reads = handledReplies("getDevice");
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitForHandledReplies("getDevice", reads + 1));
    settle();
    const std::string page = js("document.body.innerText").toString().toStdString();
    EXPECT_EQ(page.find("could not be read"), std::string::npos) << page;
}

// The window that started an update is closed and opened again while it runs: the new
// one names the base that updates (the service answers it busy), shows its progress and
// offers Stop, which stops it.
TEST_F(UpdateFollowTest, AWindowOpenedAgainNamesTheBaseThatUpdatesAndOffersStop) {
    makeController();
    ASSERT_TRUE(writing(kKey));
    controller_.reset();
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy);
    // As the device service does: a stop ends the update, whose state then says so,
    // and the lists are answered again.
    intercept_ = [busy, answerBusy = intercept_](RecordingGearbase::Call& call) {
        if (call.selector == "stopFirmwareUpdateFor:completion:") *busy = false;
        if (*busy || call.selector.find("firmwareUpdateState") != 0) return answerBusy(call);
        std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(nullptr, closedEarly());
        return true;
    };
    makeController();
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    EXPECT_TRUE(waitForText("device-list", "Updating"));
    EXPECT_NE(text("device-list").find("Base M44"), std::string::npos) << text("device-list");
    open("#/firmware-update");
    ASSERT_TRUE(waitForText("firmware-percent", "26 %"));
    EXPECT_EQ(js("document.getElementById('firmware-device').value").toString().toStdString(), kKey);
    ASSERT_TRUE(waitFor("#stop-firmware-update"));
    const std::size_t stops = requests("stopFirmwareUpdate");
    click("stop-firmware-update");
    ASSERT_TRUE(waitForText("firmware-status", "was stopped"));
    EXPECT_EQ(requests("stopFirmwareUpdate"), stops + 1);
    EXPECT_NE(text("firmware-status").find("Base M44"), std::string::npos) << text("firmware-status");
}

}  // namespace
}  // namespace webtest
