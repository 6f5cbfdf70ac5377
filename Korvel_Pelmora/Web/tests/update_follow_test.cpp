// How the page follows a firmware update to its end when the end is not its own: an
// update closed before its end by another client (or the device service), a Stop
// whose answer was lost, an update whose base stays off the bus, and a window opened
// while an update runs. The page runs in the real web engine against a Gearkeeper on
// the recording data source, which answers as the device service does.
#include <any>
#include <atomic>
#include <memory>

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

// ---- an update closed before its end ----------------------------------------------------------

// Another client stopped the update (or the device service closed it): the view of
// the page that started it kept "Writing the new firmware… 26 %" with Stop for good.
// The state the service answers says so: a base that was being written keeps its
// firmware; one that restarted with the new firmware written is read to tell.
TEST_F(UpdateFollowTest, AnUpdateClosedElsewhereEndsByWhatTheServiceAndTheBaseTell) {
    makeController();
    enum class Base { writing, backWithNew, backWithOld, away };
    struct Case {
        const char* name;
        Base base;
        const char* shown;
        const char* kind;
    };
    for (const Case& c : {Case{"while written", Base::writing, "was stopped before it ended", "notice"},
                          Case{"restarted, new firmware", Base::backWithNew, "Firmware installed", "success"},
                          Case{"restarted, old firmware", Base::backWithOld, "was stopped before it ended", "notice"},
                          Case{"restarted, not back", Base::away, "has not come back", "error"}}) {
        SCOPED_TRACE(c.name);
        intercept_ = nullptr;
        ASSERT_TRUE(writing(kKey));
        if (c.base != Base::writing) {
            updateState_ = gearbase::UpdateState::deviceRestarting;
            ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
        }
        if (c.base == Base::backWithNew) devices_ = {device(kKey, "Base M44", "1.3.0")};
        if (c.base == Base::away) {
            devices_.clear();
            unplug(kKey);
        }
        failUpdateStates(closedEarly());
        ASSERT_TRUE(ended());
        EXPECT_TRUE(waitForText("firmware-status", c.shown));
        EXPECT_TRUE(exists(std::string("#firmware-status.") + c.kind)) << text("firmware-status");
        // The outcome names its base.
        EXPECT_NE(text("firmware-status").find("Base M44"), std::string::npos) << text("firmware-status");
        EXPECT_FALSE(exists("#stop-firmware-update"));
        EXPECT_FALSE(js("document.getElementById('firmware-device').disabled").toBool());
        if (c.base == Base::away) {
            devices_ = {device(kKey, "Base M44", "1.3.0")};
            plugIn(kKey);
            EXPECT_TRUE(waitForText("firmware-current", "1.3.0"));
        }
    }
}

// The service lists the bases again (it runs no update) yet keeps answering the last
// state of the closed update, as a service does that tells no ERROR_FWU_STOP: the
// page that still followed it as running reads what the base runs.
TEST_F(UpdateFollowTest, AListAnsweredWhileThePageThoughtItWroteEndsTheUpdateByWhatTheBaseRuns) {
    makeController();
    struct Case {
        const char* version;
        const char* shown;
    };
    for (const Case& c : {Case{"1.2.3", "was stopped before it ended"}, Case{"1.3.0", "Firmware installed"}}) {
        SCOPED_TRACE(c.version);
        devices_ = {device(kKey, "Base M44", "1.2.3")};
        ASSERT_TRUE(writing(kKey));
        devices_ = {device(kKey, "Base M44", c.version)};
        ASSERT_TRUE(listRead());
        ASSERT_TRUE(ended());
        EXPECT_TRUE(waitForText("firmware-status", c.shown));
        EXPECT_FALSE(exists("#stop-firmware-update"));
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
    // The device service gives the restart up and closes the update.
    failUpdateStates(closedEarly());
    ASSERT_TRUE(ended());
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_EQ(selected(), kKey);
    EXPECT_NE(text("firmware-status").find("Base M44"), std::string::npos) << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("has not come back"), std::string::npos) << text("firmware-status");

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

// A window opened while an update runs (the device service answers every list busy)
// said only that an update runs: no base, no progress, no end. It follows the update
// that runs, and says its end.
TEST_F(UpdateFollowTest, AWindowOpenedDuringAnUpdateFollowsTheUpdateThatRuns) {
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy);
    makeController();
    ASSERT_TRUE(waitForText("no-devices", "A firmware update runs"));
    ASSERT_TRUE(waitForText("firmware-percent", "26 %"));
    EXPECT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    EXPECT_FALSE(exists("#stop-firmware-update"));  // the base is not known
    open("#/firmware-update");
    ASSERT_TRUE(waitForText("firmware-percent", "26 %"));
    open("#/devices");
    ASSERT_TRUE(waitForText("firmware-percent", "26 %"));

    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    ASSERT_TRUE(waitFor("#update-outcomes"));
    EXPECT_NE(text("update-outcomes").find("Firmware installed on a base"), std::string::npos)
        << text("update-outcomes");
    *busy = false;
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    ASSERT_TRUE(waitFor("#update-outcomes"));
    EXPECT_NE(text("update-outcomes").find("Firmware installed"), std::string::npos) << text("update-outcomes");
    click("dismiss-outcome-unknown");
    EXPECT_TRUE(waitUntil([&] { return !exists("#update-outcomes"); }));
}

// A window opened during an update shows a base's view before it has learnt which base
// updates: the device service answers that base busy, which is how it says the base
// updates, not that it could not be read.
TEST_F(UpdateFollowTest, ABaseAnsweredBusyOnItsOwnViewIsTheBaseThatUpdatesNoFailure) {
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy, [](const std::string& key) { return key == kKey; });
    makeController();
    ASSERT_TRUE(waitForText("firmware-percent", "26 %"));
    const std::size_t reads = handledReplies("getDevice");
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitForHandledReplies("getDevice", reads + 1));
    settle();
    const std::string page = js("document.body.innerText").toString().toStdString();
    EXPECT_EQ(page.find("could not be read"), std::string::npos) << page;
}

// The window that started an update is closed and opened again while it runs: the new
// one names the base that updates (the service answers it busy), shows its progress and
// offers Stop.
TEST_F(UpdateFollowTest, AWindowOpenedAgainNamesTheBaseThatUpdatesAndOffersStop) {
    makeController();
    ASSERT_TRUE(writing(kKey));
    controller_.reset();
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy, [](const std::string& key) { return key == kKey; });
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
