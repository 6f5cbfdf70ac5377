// The page as a person meets it, in the real web engine against a Gearkeeper on a
// recording data source: what each view shows and keeps, the messages, the
// confirmations, the settings controls and their writes, the firmware flow's
// states, and the answers that come late or out of order. Each test first sets up
// the situation in which the earlier page went wrong, then checks what shows now.
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWebEngineView>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/EventRecords.h"
#include "Gearbase/GearbaseError.h"
#include "Korvel_Pelmora/Web/LinkOpener.h"
#include "SharedModel/DeviceAdditions.h"
#include "Platform/TestSupport/InheritableDescriptor.h"
#include "SharedModel/JSON.h"
#include "support/PageFixture.h"
#include "testing/FakeUpdateServer/FakeUpdateServer.h"

namespace webtest {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearbase::GearbaseError;

// A desktop opener of the test's own ("xdg-open", a shell script) in a folder put
// first on PATH for as long as it lives.
class OpenerOnPath {
public:
    OpenerOnPath() : path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (bin_.path().string() + ":" + path_).c_str(), 1);
    }
    ~OpenerOnPath() { leavePath(); }
    OpenerOnPath(const OpenerOnPath&) = delete;
    OpenerOnPath& operator=(const OpenerOnPath&) = delete;

    // The opener runs `body` from now on.
    void runs(const std::string& body) {
        const std::filesystem::path opener = bin_.path() / "xdg-open";
        std::ofstream(opener, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    // A file of that name in the opener's folder.
    std::filesystem::path file(const std::string& name) const { return bin_.path() / name; }
    // PATH as it was before.
    void leavePath() { ::setenv("PATH", path_.c_str(), 1); }

private:
    platform::testsupport::TempDirectory bin_{"opener"};
    const std::string path_;
};

class PageTest : public PageFixture {
protected:
    void SetUp() override {
        PageFixture::SetUp();
        // A base with voice prompts, general options of each kind and no desk-phone adapter.
        settings_ = Json{{"audioPrompt", {{"voicePromptLanguage", 1033}, {"registeringVoicePrompt", true}}},
                         {"general", {{"autoAnswer", false}, {"equalizer", "Normal"}, {"ringerVolumeBase", 3}}}};
        languages_ = {1033, 1031};
        adapters_ = {"-", "Desk"};
        refusedWriteTakesValues_ = true;
        notFirmware_ = [](const RecordingGearbase::Call& call) {
            return call.texts.empty() || call.texts[0].find("notes") != std::string::npos;
        };
    }

    // A text that ends in the bare default error type, which tells a person nothing.
    static bool endsWithTheDefaultType(const std::string& shown) {
        const std::string type = "ERROR_UNKNOWN";
        return shown.size() >= type.size() && shown.compare(shown.size() - type.size(), type.size(), type) == 0;
    }
    std::string messageClass() { return js("document.getElementById('message').className").toString().toStdString(); }
    Json lastSettingsWrite() {
        for (const auto& entry : traffic()) {
            if (entry.kind == pelmoraweb::WebBridge::Traffic::Kind::request && entry.name == "updateSettings") {
                lastWrite_ = Json::parse(Json::parse(entry.json)[1].get<std::string>());
            }
        }
        return lastWrite_;
    }
    // "Restart the base" pressed on the base's page, and the base gone from the
    // bus as a restart takes it.
    bool restartedAndAway() {
        open("#/device/" + kKey);
        if (!waitFor("#restart")) return false;
        click("restart");
        if (!waitForText("message", "The base is restarting")) return false;
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
        return waitForText("device-state", "Disconnected");
    }
    // Every base's update state is asked in vain: the device service says the base
    // stopped answering during its update.
    void updatesStopAnswering() {
        failUpdateStates(gearbase::withPayload(GearbaseError::fwuStatus,
                                               "Status received from the FirmwareUpdate component is No response",
                                               {"No response"}));
    }
    // The firmware files, and a text file beside them that is no firmware.
    void firmwareFiles() {
        PageFixture::firmwareFiles();
        notes_ = dir_.path() / "notes.txt";
        std::ofstream(notes_) << "not firmware";
    }

    // The base's page open, a change saved and the save not answered by the base.
    bool aSaveNotAnswered() {
        refuse_ = {"autoAnswer"};
        refuseWith_ = failure(GearbaseError::deviceNotResponding);
        makeController();
        open("#/device/" + kKey);
        if (!waitFor("#setting-general-autoAnswer")) return false;
        click("setting-general-autoAnswer");
        click("save-settings");
        return waitForText("message", "does not answer");
    }
    // The base's page open and the base unplugged, its notice shown.
    bool unplugOnItsPage() {
        open("#/device/" + kKey);
        if (!waitFor("#setting-general-autoAnswer")) return false;
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
        return waitForText("message", "was disconnected");
    }
    // The same, and a list asked after the unplugging that no longer has the base
    // taken in (the page asks for the short forms once it has taken the list).
    bool unplugOnItsPageAndListWithoutIt() {
        if (!unplugOnItsPage()) return false;
        devices_.clear();
        const std::size_t before = requests("getDevicesLite");
        click("nav-refresh");
        return waitForRequests("getDevicesLite", before + 1);
    }

    // Puts text in at the caret of whatever has the keyboard focus, as typing does:
    // text typed while the focus is elsewhere reaches no control.
    void typeText(const std::string& typed) {
        js(QString("document.execCommand('insertText', false, %1); true")
               .arg(QString::fromStdString(Json(typed).dump())));
    }
    // A key pressed and let go on the web view, as from the keyboard.
    void pressKey(Qt::Key key) {
        controller_->activateWindow();
        QWidget* target = controller_->webView()->focusProxy();
        ASSERT_NE(target, nullptr);
        target->setFocus();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QCoreApplication::sendEvent(target, &release);
    }

    // Each character of `typed` pressed and let go on the web view, as from the
    // keyboard, into whatever has the page's focus.
    void typeKeys(const std::string& typed) {
        QWidget* target = controller_->webView()->focusProxy();
        ASSERT_NE(target, nullptr);
        for (char c : typed) {
            const int key = std::isalpha(static_cast<unsigned char>(c))   ? Qt::Key_A + (std::toupper(c) - 'A')
                            : std::isdigit(static_cast<unsigned char>(c)) ? Qt::Key_0 + (c - '0')
                                                                          : static_cast<int>(c);
            const Qt::KeyboardModifiers shift =
                std::isupper(static_cast<unsigned char>(c)) || c == '_' ? Qt::ShiftModifier : Qt::NoModifier;
            QKeyEvent press(QEvent::KeyPress, key, shift, QString(QChar(c)));
            QKeyEvent release(QEvent::KeyRelease, key, shift, QString(QChar(c)));
            QCoreApplication::sendEvent(target, &press);
            QCoreApplication::sendEvent(target, &release);
        }
    }
    // The left mouse button pressed and let go at the middle of the element `id`, as a
    // person clicks: the page's focus moves as it does then (the field left tells its
    // change), and a disabled button takes no click. `hold`: how long the button stays
    // down, the page running meanwhile (a person holds it about a tenth of a second).
    void mouseClick(const std::string& id, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
        ASSERT_TRUE(waitUntil([&] { return drawn(id); })) << "no control " << id;
        const QVariantList at =
            js(QString("(function (el) { el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect();"
                       " return [r.left + r.width / 2, r.top + r.height / 2]; })(document.getElementById('%1'))")
                   .arg(id.c_str()))
                .toList();
        ASSERT_EQ(at.size(), 2);
        QWidget* target = controller_->webView()->focusProxy();
        ASSERT_NE(target, nullptr);
        const QPointF local(at[0].toDouble(), at[1].toDouble());
        const QPointF global = target->mapToGlobal(local);
        QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &move);
        QCoreApplication::sendEvent(target, &press);
        // The button held down: the page goes on (its drawings, the answers that come)
        // until it is let go. Nothing is awaited here; the hold is part of the input.
        if (hold.count() > 0) waitUntil([] { return false; }, hold);
        QCoreApplication::sendEvent(target, &release);
    }

    // Requests of the selectors named are held back unanswered until the test answers
    // them. The interceptor keeps them: it may run after the test's body.
    struct Held {
        std::mutex mutex;
        std::set<std::string> selectors;
        std::vector<RecordingGearbase::Call> calls;
        std::size_t size() {
            std::lock_guard lock(mutex);
            return calls.size();
        }
        std::vector<RecordingGearbase::Call> take() {
            std::lock_guard lock(mutex);
            std::vector<RecordingGearbase::Call> out;
            out.swap(calls);
            return out;
        }
    };
    std::shared_ptr<Held> holdBack(std::set<std::string> selectors) {
        auto held = std::make_shared<Held>();
        held->selectors = std::move(selectors);
        intercept_ = [held](RecordingGearbase::Call& call) {
            std::lock_guard lock(held->mutex);
            if (!held->selectors.contains(call.selector)) return false;
            held->calls.push_back(call);
            return true;
        };
        return held;
    }
    // The update server `server` offers base firmware 1.3.0 (its download "base.fwu"),
    // and the firmware view of the base has asked it and shows the offer.
    bool firmwareOffered(korvel::testing::FakeUpdateServer& server) {
        using korvel::testing::FakeUpdateServer;
        server.answerJSON(
            server.firmwarePath({"Base M44", "usb", kKey, "1.2.3", "IPUI", kKey}),
            Json{{"link", server.url(FakeUpdateServer::downloadPath("base.fwu"))}, {"version", "1.3.0"}}.dump());
        defaults_->setServerBaseURI(server.baseURL());
        makeController();
        open("#/firmware-update/" + kKey);
        click("check-server-firmware");
        return waitForText("firmware-offers", "Base firmware 1.3.0");
    }
    // The firmware file path the last "verifyFirmware" request named.
    std::string lastVerifiedPath() {
        std::string path;
        for (const auto& entry : traffic()) {
            if (entry.kind == pelmoraweb::WebBridge::Traffic::Kind::request && entry.name == "verifyFirmware") {
                path = Json::parse(entry.json)[0].get<std::string>();
            }
        }
        return path;
    }
    std::string selected() {
        return js("(document.getElementById('firmware-device') || {}).value || ''").toString().toStdString();
    }
    void plugIn(const std::string& key) {
        keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(key)));
    }
    void unplug(const std::string& key) {
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(key)));
    }
    bool disabled(const std::string& id) {
        return js(QString("!!document.getElementById('%1').disabled").arg(id.c_str())).toBool();
    }

    Json lastWrite_;
    std::filesystem::path notes_;
};

// A reload answered busy while the base finishes its update keeps the list and marks
// the base as updating (it used to show "No device connected").
TEST_F(PageTest, ABusyAnswerKeepsTheListAndMarksTheBaseUpdating) {
    makeController();
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    auto busy = std::make_shared<std::atomic<bool>>(true);
    // As the device service does: every list is busy, and so is the base that updates.
    answerBusyWhile(busy, kKey, [](const std::string&) { return true; });
    std::size_t before = requests("getDevices");
    click("nav-refresh");
    ASSERT_TRUE(waitForText("device-list", "Updating"));
    EXPECT_NE(text("device-list").find("Base M44"), std::string::npos);
    EXPECT_FALSE(exists("#no-devices"));
    // The update ends: the page asks again by itself, and the base is back once the
    // service answers.
    updateState_ = gearbase::UpdateState::upToDate;
    *busy = false;
    ASSERT_TRUE(waitForRequests("getDevices", before + 2));
    ASSERT_TRUE(waitForText("device-list", "Connected"));
}

// Without its helper the page cannot read the bases: its empty list said that no
// base was plugged in, and asked for one that was.
TEST_F(PageTest, WithoutTheHelperTheEmptyListDoesNotClaimThatNoBaseIsPluggedIn) {
    makeController();
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    keeper_->setUnavailablePayload(gearbase::helperNotRunningPayload());
    keeper_->configure(nullptr);
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("message", "the helper is not running"));
    ASSERT_TRUE(waitFor("#no-devices"));
    EXPECT_EQ(text("no-devices"), "The connected bases cannot be listed while the helper is not running.");
    // Once the helper runs, the list is the bases again.
    keeper_->configure(source_);
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    EXPECT_FALSE(exists("#no-devices"));
}

// While the application starts its helper the page said that the helper was not
// running. It says that the helper starts; once the application says it does not
// run, the page offers to start it, and once it runs the bases are listed and the
// message goes, without a Refresh.
TEST_F(PageTest, WhileTheHelperStartsThePageSaysSoAndListsTheBasesOnceItRuns) {
    keeper_->setUnavailablePayload(gearbase::helperStartingPayload());
    keeper_->configure(nullptr);
    makeController();
    // The helper's line says it starts, on every view, and offers nothing to press.
    ASSERT_TRUE(waitForText("helper", "The helper is starting"));
    EXPECT_TRUE(exists("#helper.helper-starting"));
    ASSERT_TRUE(waitFor("#no-devices"));
    EXPECT_EQ(text("no-devices"), "The connected bases are listed once the helper has started.");
    EXPECT_FALSE(exists("#start-helper"));
    EXPECT_TRUE(exists("#message[hidden]")) << text("message");
    js("location.hash = '#/application-settings'; true");
    ASSERT_TRUE(waitFor("#application-settings"));
    EXPECT_NE(text("helper").find("The helper is starting"), std::string::npos);
    js("location.hash = '#/'; true");

    keeper_->setUnavailablePayload(gearbase::helperNotRunningPayload());
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("message", "the helper is not running"));
    ASSERT_TRUE(waitFor("#start-helper"));
    EXPECT_EQ(text("no-devices"), "The connected bases cannot be listed while the helper is not running.");

    keeper_->configure(source_);
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    EXPECT_FALSE(exists("#no-devices"));
    EXPECT_TRUE(waitFor("#message[hidden]"));
    EXPECT_TRUE(waitFor("#helper[hidden]"));
}

// Settings show as controls of their kind and languages by name; a setting the base
// does not report (no desk-phone adapter) is not offered.
TEST_F(PageTest, SettingsAreControlsOfTheirKindAndOnlyReportedOnesAreOffered) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    EXPECT_EQ(js("document.getElementById('setting-general-autoAnswer').type").toString(), "checkbox");
    EXPECT_EQ(js("document.getElementById('setting-general-ringerVolumeBase').type").toString(), "range");
    EXPECT_EQ(js("document.getElementById('setting-general-ringerVolumeBase').max").toString(), "6");
    EXPECT_EQ(js("document.getElementById('setting-general-equalizer').tagName").toString(), "SELECT");
    EXPECT_NE(text("setting-general-equalizer").find("Treble"), std::string::npos);
    EXPECT_NE(text("setting-audioPrompt-voicePromptLanguage").find("English (United States)"), std::string::npos);
    EXPECT_EQ(text("setting-audioPrompt-voicePromptLanguage").find("1033"), std::string::npos);
    EXPECT_FALSE(exists("#setting-general-ehsSettings-phoneName"));
    EXPECT_FALSE(exists("#setting-general-anc"));
    EXPECT_EQ(text("device").find("HidSuccess"), std::string::npos);
    EXPECT_EQ(text("device").find("{"), std::string::npos);  // no JSON
}

// A setting of each kind changed: only the changed ones go to the base.
TEST_F(PageTest, OnlyChangedSettingsAreSentAndTheBasesValuesShowAfterwards) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    click("setting-general-autoAnswer");
    setValue("setting-general-equalizer", "Bass");
    setValue("setting-general-ringerVolumeBase", "5");
    setValue("setting-audioPrompt-voicePromptLanguage", "1031");
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "Settings saved"));
    EXPECT_EQ(messageClass(), "success");
    EXPECT_EQ(lastSettingsWrite(),
              (Json{{"general", {{"autoAnswer", true}, {"equalizer", "Bass"}, {"ringerVolumeBase", 5}}},
                    {"audioPrompt", {{"voicePromptLanguage", 1031}}}}));
    EXPECT_TRUE(js("document.getElementById('setting-general-autoAnswer').checked").toBool());
    EXPECT_EQ(js("document.getElementById('setting-general-equalizer').value").toString(), "Bass");
}

// A write the base did not take names the setting and shows the base's value (it used
// to say "Settings saved").
TEST_F(PageTest, ARefusedWriteNamesTheSettingAndShowsTheBasesValue) {
    refuse_ = {"equalizer"};
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-equalizer"));
    setValue("setting-general-equalizer", "Treble");
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "Equalizer"));
    EXPECT_EQ(messageClass(), "error");
    EXPECT_NE(text("message").find("Normal"), std::string::npos);
    EXPECT_EQ(text("message").find("saved"), std::string::npos);
    EXPECT_EQ(js("document.getElementById('setting-general-equalizer').value").toString(), "Normal");
    EXPECT_TRUE(exists(".setting.refused[data-path='general.equalizer']"));

    // A write the base refuses outright names the setting too.
    refuse_ = {"ringerVolumeBase"};
    refuseWith_ = failure(GearbaseError::invalidSettingsValue);
    setValue("setting-general-ringerVolumeBase", "6");
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "Base ringer volume"));
    EXPECT_NE(text("message").find("ERROR_INVALID_SETTING_VALUE"), std::string::npos);  // as detail
}

// What the user typed stays when a base is plugged in.
TEST_F(PageTest, TypedTextIsKeptAcrossAnAddDeviceEvent) {
    firmwareFiles();
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#download-firmware-link"));
    js("(function (el) { el.focus(); el.value = 'https://half typed'; el.dispatchEvent(new Event('input', {bubbles: "
       "true})); })"
       "(document.getElementById('download-firmware-link')); true");
    std::size_t before = requests("getDevices");
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForRequests("getDevices", before + 1));
    ASSERT_TRUE(waitForText("firmware-device", "Base M48"));  // redrawn
    EXPECT_EQ(js("document.getElementById('download-firmware-link').value").toString(), "https://half typed");
}

// Two loads of the list in flight: the newer answer stands, whichever comes last.
TEST_F(PageTest, TwoOverlappingLoadsEndInTheNewerAnswer) {
    makeController();
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    std::vector<Gearbase::DevicesCompletion> held;
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector != "devicesWithCompletion:") return false;
        held.push_back(std::any_cast<Gearbase::DevicesCompletion>(call.completion));
        return true;
    };
    std::size_t before = requests("getDevices");
    click("nav-refresh");
    ASSERT_TRUE(waitForRequests("getDevices", before + 1));
    click("nav-refresh");
    ASSERT_TRUE(waitForRequests("getDevices", before + 2));
    ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
    const std::size_t answered = handledReplies("getDevices");
    held[1]({device(kOther, "Newer Base", "2.0.0")}, std::nullopt);
    ASSERT_TRUE(waitForText("device-list", "Newer Base"));
    held[0]({device(kKey, "Older Base", "1.0.0")}, std::nullopt);
    ASSERT_TRUE(waitForHandledReplies("getDevices", answered + 2));
    EXPECT_EQ(text("device-list").find("Older Base"), std::string::npos);
    EXPECT_NE(text("device-list").find("Newer Base"), std::string::npos);
}

// A base unplugged while its page is open greys out at once with its notice at the top
// (it kept live buttons and the notice was out of sight); leaving the view clears the
// message.
TEST_F(PageTest, AnUnpluggedBaseGreysOutAtOnceWithANoticeAtTheTop) {
    makeController();
    ASSERT_TRUE(unplugOnItsPage());
    EXPECT_EQ(messageClass(), "error");
    // The message area sits above the view.
    EXPECT_TRUE(js("!!(document.getElementById('message').compareDocumentPosition(document.getElementById('view')) & "
                   "Node.DOCUMENT_POSITION_FOLLOWING)")
                    .toBool());
    EXPECT_NE(text("device-state").find("Disconnected"), std::string::npos);
    EXPECT_TRUE(js("document.getElementById('restart').disabled && document.getElementById('factory-reset').disabled")
                    .toBool());
    EXPECT_TRUE(js("document.getElementById('group-general').disabled").toBool());
    // Leaving the view clears the message.
    open("#/devices");
    ASSERT_TRUE(waitUntil([&] { return !messageShown(); }));
    EXPECT_TRUE(exists(".device-card.disconnected"));
}

// A list asked before a base was unplugged and answered after it may still name
// the base: it stays greyed out until a list asked after the unplugging.
TEST_F(PageTest, AListAskedBeforeAnUnplugKeepsTheBaseGreyedOut) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    std::vector<Gearbase::DevicesCompletion> held;
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector != "devicesWithCompletion:") return false;
        held.push_back(std::any_cast<Gearbase::DevicesCompletion>(call.completion));
        return true;
    };
    const std::size_t before = requests("getDevices");
    click("nav-refresh");
    ASSERT_TRUE(waitForRequests("getDevices", before + 1));
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("device-state", "Disconnected"));
    intercept_ = nullptr;
    const std::size_t answered = handledReplies("getDevices");
    held[0]({device(kKey, "Base M44", "1.0.0")}, std::nullopt);
    ASSERT_TRUE(waitForHandledReplies("getDevices", answered + 1));
    EXPECT_NE(text("device-state").find("Disconnected"), std::string::npos) << text("device-state");
    click("nav-refresh");
    ASSERT_TRUE(waitUntil([&] { return text("device-state").find("Disconnected") == std::string::npos; }))
        << text("device-state");
}

// The page of a base that was unplugged, and a later list without it: the base stays
// disconnected, its controls off, until it is back.
TEST_F(PageTest, ABaseALaterListNoLongerHasStaysDisconnectedOnItsPage) {
    makeController();
    ASSERT_TRUE(unplugOnItsPageAndListWithoutIt());
    EXPECT_NE(text("device-state").find("Disconnected"), std::string::npos) << text("device-state");
    EXPECT_TRUE(js("document.getElementById('restart').disabled && document.getElementById('factory-reset').disabled")
                    .toBool());
    EXPECT_NE(text("device").find("not connected any more"), std::string::npos);
    devices_.push_back(device(kKey, "Base M44", "1.2.3"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("device-state", "Connected"));
    EXPECT_EQ(text("device-state").find("Disconnected"), std::string::npos);
    EXPECT_FALSE(js("document.getElementById('restart').disabled").toBool());
}

// The firmware view of the second of two bases, that base unplugged: the selector and
// the status shown stay with one base. Greyed out (and marked so in the selector), also
// once a list asked after the unplugging no longer has it, until the other base is
// chosen; then both show the base that is there, and the buttons act on it; the
// unplugged base, back, is offered again with its status as it was.
TEST_F(PageTest, TheFirmwareViewsSelectorAndStatusStayWithOneBaseWhenItsBaseIsUnplugged) {
    firmwareFiles();
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    makeController();
    auto selected = [&] { return js("document.getElementById('firmware-device').value").toString().toStdString(); };
    auto enabled = [&](const char* id) {
        return js(QString("!document.getElementById('%1').disabled").arg(id)).toBool();
    };
    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(waitUntil([&] { return exists("#firmware-device") && selected() == kOther; })) << selected();
    ASSERT_TRUE(firmwareFileChosen());
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed on Base M48"));

    // Unplugged: greyed out, still the one selected, marked in the selector.
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForText("message", "was disconnected"));
    EXPECT_EQ(selected(), kOther);
    EXPECT_NE(
        js("document.getElementById('firmware-device').selectedOptions[0].text").toString().indexOf("Disconnected"), -1)
        << text("firmware-device");
    EXPECT_NE(text("firmware-status").find("Base M48"), std::string::npos);
    EXPECT_FALSE(enabled("check-server-firmware"));
    EXPECT_FALSE(enabled("install-file"));

    // A list asked after the unplugging no longer has it: the view stays with it.
    devices_.erase(devices_.begin() + 1);
    const std::size_t lists = requests("getDevicesLite");
    click("nav-refresh");
    ASSERT_TRUE(waitForRequests("getDevicesLite", lists + 1));
    EXPECT_EQ(selected(), kOther);
    EXPECT_NE(text("firmware-status").find("Base M48"), std::string::npos);
    EXPECT_FALSE(enabled("install-file"));
    // The other base chosen: selector and status show it.
    setValue("firmware-device", kKey);
    ASSERT_TRUE(waitForText("firmware-current", "1.2.3"));
    EXPECT_EQ(selected(), kKey);
    EXPECT_FALSE(exists("#firmware-status"));  // that base has no update status yet
    EXPECT_EQ(text("firmware").find("Base M48"), std::string::npos) << text("firmware");
    EXPECT_EQ(js("document.getElementById('firmware-device').options.length").toInt(), 1);
    EXPECT_EQ(text("firmware-device").find("Disconnected"), std::string::npos);
    EXPECT_EQ(js("location.hash").toString().toStdString(), "#/firmware-update/" + kKey);
    // What the buttons do is about the base shown.
    ASSERT_TRUE(firmwareFileChosen());
    ASSERT_TRUE(enabled("install-file"));
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed on Base M44"));
    std::vector<Json> started;
    for (const auto& entry : traffic()) {
        if (entry.kind == pelmoraweb::WebBridge::Traffic::Kind::request && entry.name == "startFirmwareUpdate")
            started.push_back(Json::parse(entry.json));
    }
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0][0], kOther);
    EXPECT_EQ(started[1][0], kKey);

    // Back: offered again, while the view stays with the base shown; chosen, its status is as it was.
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForText("firmware-device", "Base M48"));
    EXPECT_EQ(text("firmware-device").find("Disconnected"), std::string::npos);
    EXPECT_EQ(selected(), kKey);
    EXPECT_NE(text("firmware-status").find("Firmware installed on Base M44"), std::string::npos);
    setValue("firmware-device", kOther);
    ASSERT_TRUE(waitUntil([&] { return text("firmware-current").find("2.0.0") != std::string::npos; }))
        << text("firmware-current");
    EXPECT_EQ(selected(), kOther);
    EXPECT_NE(text("firmware-status").find("Firmware installed on Base M48"), std::string::npos)
        << text("firmware-status");
    EXPECT_TRUE(enabled("check-server-firmware"));
}

// Opened for the base the agent asked for (no base in the address): that base shows;
// unplugged, and a later list without it, the view moves to the base that is there.
TEST_F(PageTest, TheFirmwareViewOpenedForTheAgentsBaseFollowsItsUnplugging) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    defaults_->setSelectedDeviceSerial(kOther);
    makeController();
    auto selected = [&] { return js("document.getElementById('firmware-device').value").toString().toStdString(); };
    open("#/firmware-update");
    ASSERT_TRUE(waitUntil([&] { return text("firmware-current").find("2.0.0") != std::string::npos; }))
        << text("firmware-current");
    EXPECT_EQ(selected(), kOther);
    EXPECT_EQ(js("location.hash").toString().toStdString(), "#/firmware-update");
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForText("firmware-device", "Disconnected"));
    devices_.erase(devices_.begin() + 1);
    click("nav-refresh");
    ASSERT_TRUE(waitUntil([&] { return text("firmware-current").find("1.2.3") != std::string::npos; }))
        << text("firmware-current");
    EXPECT_EQ(selected(), kKey);
    EXPECT_EQ(js("location.hash").toString().toStdString(), "#/firmware-update/" + kKey);
}

// A base restarts at the end of its update and drops off the bus meanwhile: the view
// stays with it and its progress, also through a list that does not have it.
TEST_F(PageTest, TheFirmwareViewStaysWithABaseThatRestartsDuringItsUpdate) {
    firmwareFiles();
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(firmwareFileChosen());
    percent_ = 90;
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForText("message", "restarts to finish its firmware update"));
    devices_.erase(devices_.begin() + 1);
    // The short forms are asked once the list is in.
    const std::size_t before = requests("getDevicesLite");
    click("nav-refresh");
    ASSERT_TRUE(waitForRequests("getDevicesLite", before + 1));
    updateState_ = gearbase::UpdateState::deviceRestarting;
    ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
    EXPECT_EQ(js("document.getElementById('firmware-device').value").toString().toStdString(), kOther);
    EXPECT_NE(text("firmware-device").find("Base M48"), std::string::npos);
    EXPECT_EQ(js("location.hash").toString().toStdString(), "#/firmware-update/" + kOther);
    devices_.push_back(device(kOther, "Base M48", "2.1.0"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed on Base M48"));
    EXPECT_EQ(js("document.getElementById('firmware-device').value").toString().toStdString(), kOther);
}

// A base that comes back takes its notice away: the one of its unplugging and that
// of a read of it that failed while it was gone; a message about another base stays.
TEST_F(PageTest, ABaseThatComesBackTakesItsMessageAway) {
    makeController();
    ASSERT_TRUE(unplugOnItsPage());
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitUntil([&] { return !messageShown(); })) << text("message");

    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector != "deviceFor:completion:") return false;
        std::any_cast<Gearbase::DeviceCompletion>(call.completion)(
            nullptr, failure(GearbaseError::deviceNotFound, "Device with this key was not found!"));
        return true;
    };
    keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        DeviceID::fromKey(kKey), gearbase::ConfigMessageType::configSettingChanged));
    ASSERT_TRUE(waitForText("message", "could not be read"));
    intercept_ = nullptr;
    const std::size_t before = requests("getDevices");
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForRequests("getDevices", before + 1));
    EXPECT_TRUE(messageShown());
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitUntil([&] { return !messageShown(); })) << text("message");
}

// A read of a base after its unplugging finds no base: its disconnect notice stays
// (the read's failure would name no base, and the page may show another by then).
// Another failure of it is still told.
TEST_F(PageTest, AReadOfAnUnpluggedBaseKeepsItsDisconnectNotice) {
    makeController();
    ASSERT_TRUE(unplugOnItsPage());
    GearbaseError error = GearbaseError::deviceNotFound;
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector != "deviceFor:completion:") return false;
        std::any_cast<Gearbase::DeviceCompletion>(call.completion)(nullptr, failure(error, "No such base."));
        return true;
    };
    std::size_t before = requests("getDevice");
    const std::size_t registrations = requests("getRegistrations");
    keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        DeviceID::fromKey(kKey), gearbase::ConfigMessageType::configSettingChanged));
    ASSERT_TRUE(waitForRequests("getDevice", before + 1));
    // The read goes on to the registrations once the device's answer is handled.
    ASSERT_TRUE(waitForRequests("getRegistrations", registrations + 1));
    EXPECT_NE(text("message").find("was disconnected"), std::string::npos) << text("message");
    EXPECT_EQ(text("message").find("could not be read"), std::string::npos) << text("message");

    error = GearbaseError::deviceNotResponding;
    before = requests("getDevice");
    keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        DeviceID::fromKey(kKey), gearbase::ConfigMessageType::configSettingChanged));
    ASSERT_TRUE(waitForRequests("getDevice", before + 1));
    ASSERT_TRUE(waitForText("message", "does not answer"));
}

// The same once a list asked after the unplugging has dropped the base: after a
// finished update, the list and the base's read go out together, and the read's
// "not found" came after the list.
TEST_F(PageTest, ANotFoundReadOfABaseTheListNoLongerHasShowsNoReadFailure) {
    makeController();
    ASSERT_TRUE(unplugOnItsPageAndListWithoutIt());
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector != "deviceFor:completion:") return false;
        std::any_cast<Gearbase::DeviceCompletion>(call.completion)(
            nullptr, failure(GearbaseError::deviceNotFound, "No such base."));
        return true;
    };
    const std::size_t registrations = requests("getRegistrations");
    keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        DeviceID::fromKey(kKey), gearbase::ConfigMessageType::configSettingChanged));
    // The read goes on to the registrations once the device's answer is handled.
    ASSERT_TRUE(waitForRequests("getRegistrations", registrations + 1));
    EXPECT_EQ(text("message").find("could not be read"), std::string::npos) << text("message");
}

TEST_F(PageTest, ASuccessReplacesAnEarlierErrorAndLooksDifferent) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#restart"));
    bool fail = true;
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector.rfind("restartFor", 0) != 0 || !fail) return false;
        std::any_cast<Gearbase::ErrorCompletion>(call.completion)(
            failure(GearbaseError::deviceNotResponding, "The base does not answer."));
        return true;
    };
    click("restart");
    ASSERT_TRUE(waitForText("message", "does not answer"));
    EXPECT_EQ(messageClass(), "error");
    fail = false;
    click("restart");
    ASSERT_TRUE(waitForText("message", "restarting"));
    EXPECT_EQ(messageClass(), "success");
    EXPECT_EQ(text("message").find("does not answer"), std::string::npos);
}

// Three bases of one model, the second one's update failing: its failure shows on
// its card and its pages (in the firmware view beside the progress, once), and at the
// top of its own page only; the first one's page
// shows no message of another base. Messages and dialogs tell the bases apart by the
// ends of their serial numbers.
TEST_F(PageTest, ABasesFailureShowsOnlyWhereThatBaseIsShownAndNamesItBySerial) {
    const std::string second = "ABCDEF0456";
    const std::string third = "ABCDEF0789";
    firmwareFiles();
    devices_ = {device(kKey, "M44", "1.2.3"), device(second, "M44", "1.2.3"), device(third, "M44", "1.2.3")};
    failUpdateStates(failure(GearbaseError::fwuStatus, "No response"), second);
    makeController();
    ASSERT_TRUE(install(second));
    ASSERT_TRUE(waitForText("firmware-status", "failed"));
    // The firmware view of that base names it by its serial number's end.
    EXPECT_NE(text("firmware-status").find("M44 (…0456)"), std::string::npos) << text("firmware-status");
    EXPECT_FALSE(messageShown()) << text("message");

    // The first base's settings page: no message of the second base.
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    EXPECT_FALSE(messageShown()) << text("message");
    EXPECT_EQ(text("device").find("0456"), std::string::npos) << text("device");

    // The list: the failure on the second base's card only, no message at the top.
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + second + "'] .card-message"));
    EXPECT_NE(
        js(QString::fromStdString("document.querySelector(\".device-card[data-key='" + second + "']\").textContent"))
            .toString()
            .indexOf("failed"),
        -1);
    EXPECT_EQ(js("document.querySelectorAll('.device-card .card-message').length").toInt(), 1);
    EXPECT_FALSE(messageShown()) << text("message");

    // The second base's page shows it again.
    open("#/device/" + second);
    ASSERT_TRUE(waitForText("message", "M44 (…0456) failed"));

    // A dialog about the third base names it too.
    open("#/device/" + third);
    ASSERT_TRUE(waitForText("device-serial", third));
    EXPECT_FALSE(messageShown()) << text("message");
    click("factory-reset");
    ASSERT_TRUE(waitForText("confirm-question", "M44 (…0789)"));
    click("confirm-no");
}

// A base that takes a write and answers nothing: it is not said to refuse the setting
// (no read-back is asked of it), the change stays to be saved again, and its card and
// page say that it does not answer until it answers again.
TEST_F(PageTest, ABaseThatDoesNotAnswerIsNotSaidToRefuseASetting) {
    refuse_ = {"autoAnswer"};
    refuseWith_ = failure(GearbaseError::deviceNotResponding,
                          "ERROR: getConfigFromDevice() failed with device ID = ABCDEF0123, status = "
                          "USB_CFG_API_STATUS_TIMEOUT");
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    click("setting-general-autoAnswer");
    const std::size_t reads = requests("getSettings");
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "does not answer"));
    EXPECT_EQ(text("message").find("did not take"), std::string::npos) << text("message");
    EXPECT_EQ(text("message").find("getConfigFromDevice"), std::string::npos) << text("message");
    EXPECT_NE(text("message").find("Base M44"), std::string::npos) << text("message");
    EXPECT_EQ(requests("getSettings"), reads);
    EXPECT_FALSE(exists(".setting.refused"));
    EXPECT_TRUE(js("document.getElementById('setting-general-autoAnswer').checked").toBool());
    EXPECT_FALSE(js("document.getElementById('save-settings').disabled").toBool());
    EXPECT_NE(text("device-state").find("Not answering"), std::string::npos) << text("device-state");
    open("#/devices");
    ASSERT_TRUE(waitForText("device-list", "Not answering"));

    // It answers again: saved, and connected.
    refuse_.clear();
    refuseWith_.reset();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    ASSERT_TRUE(waitUntil([&] { return text("device-state").find("Connected") != std::string::npos; }))
        << text("device-state");
    // The change the base did not answer is still there to be saved.
    EXPECT_TRUE(js("document.getElementById('setting-general-autoAnswer').checked").toBool());
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "Settings saved"));
    EXPECT_NE(text("device-state").find("Connected"), std::string::npos);
}

// A base that did not answer a Save and answers the next one, the user staying on its
// page: its badge says "Connected" again as the save succeeds, not "Not answering"
// until something else redraws the page.
TEST_F(PageTest, ABaseThatAnswersAgainIsConnectedOnThePageItDidNotAnswerOn) {
    ASSERT_TRUE(aSaveNotAnswered());
    ASSERT_NE(text("device-state").find("Not answering"), std::string::npos) << text("device-state");

    refuse_.clear();
    refuseWith_.reset();
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "Settings saved"));
    EXPECT_NE(text("device-state").find("Connected"), std::string::npos) << text("device-state");
    // Nor does the restart of a base found not answering keep the badge once it answers.
    refuseWith_ = failure(GearbaseError::deviceNotResponding);
    click("setting-general-autoAnswer");
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "does not answer"));
    ASSERT_NE(text("device-state").find("Not answering"), std::string::npos) << text("device-state");
    click("restart");
    ASSERT_TRUE(waitForText("message", "is restarting"));
    EXPECT_NE(text("device-state").find("Connected"), std::string::npos) << text("device-state");
}

// The list of a base whose update runs says "Updating", also while the base is off the
// bus for its restart (it said "Disconnected", greyed out) and after it came back
// while the update waits for it.
TEST_F(PageTest, TheListSaysUpdatingWhileABasesUpdateRuns) {
    firmwareFiles();
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(firmwareFileChosen());
    percent_ = 50;
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    open("#/devices");
    ASSERT_TRUE(waitForText("device-list", "Updating"));
    updateState_ = gearbase::UpdateState::deviceRestarting;
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("message", "restarts to finish its firmware update"));
    EXPECT_NE(text("device-list").find("Updating"), std::string::npos) << text("device-list");
    EXPECT_EQ(text("device-list").find("Disconnected"), std::string::npos) << text("device-list");
    EXPECT_FALSE(exists(".device-card.disconnected"));
    const std::size_t lists = requests("getDevicesLite");
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForRequests("getDevicesLite", lists + 1));
    ASSERT_TRUE(waitForText("device-list", "Updating"));
    EXPECT_EQ(text("device-list").find("Connected"), std::string::npos) << text("device-list");
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("device-list", "Connected"));
}

// The base's last update failed and the user installs again: while the new update
// runs, the old failure no longer shows at the top or on the base's card, where it
// read as the failure of the update under way.
TEST_F(PageTest, ANewUpdateTakesAwayTheFailureOfTheLastOne) {
    firmwareFiles();
    updatesStopAnswering();
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "stopped answering"));

    intercept_ = nullptr;
    percent_ = 50;
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    EXPECT_EQ(text("message").find("failed"), std::string::npos) << text("message");
    open("#/devices");
    ASSERT_TRUE(waitForText("device-list", "Updating"));
    EXPECT_EQ(text("device-list").find("failed"), std::string::npos) << text("device-list");
    // Its own end shows as before.
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("device-list", "Connected"));
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
}

// A base pulled just after its update succeeded (the page reads the list at the end
// of the update, without it): the firmware view stays with it, marked disconnected,
// with its success, and another base's old failure does not show there.
TEST_F(PageTest, ABasePulledAfterItsUpdateStaysInTheFirmwareView) {
    firmwareFiles();
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    // The first base's update failed earlier.
    failUpdateStates(failure(GearbaseError::fwuStatus, "No response"), kKey);
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "failed"));

    // The other base's update ends well; the base is pulled as it ends.
    intercept_ = nullptr;
    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(waitUntil(
        [&] { return js("document.getElementById('firmware-device').value").toString().toStdString() == kOther; }));
    ASSERT_TRUE(firmwareFileChosen());
    percent_ = 90;
    updateState_ = gearbase::UpdateState::writing;
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    devices_.pop_back();
    // Counted before the update can end: the list read at the end goes out as the
    // success shows.
    const std::size_t lists = requests("getDevicesLite");
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed on Base M48"));
    ASSERT_TRUE(waitForRequests("getDevicesLite", lists + 1));  // the list read at the end, without it
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_EQ(js("document.getElementById('firmware-device').value").toString().toStdString(), kOther);
    EXPECT_EQ(js("location.hash").toString().toStdString(), "#/firmware-update/" + kOther);
    EXPECT_NE(
        js("document.getElementById('firmware-device').selectedOptions[0].text").toString().indexOf("Disconnected"), -1)
        << text("firmware-device");
    EXPECT_NE(text("firmware-status").find("Firmware installed on Base M48"), std::string::npos);
    EXPECT_EQ(text("firmware").find("failed"), std::string::npos) << text("firmware");
    EXPECT_EQ(text("message").find("failed"), std::string::npos) << text("message");
    EXPECT_TRUE(js("document.getElementById('install-file').disabled").toBool());
}

// A base back on the bus while its update waits for the restart that ends it, and
// that reports nothing of the update (it was pulled during the restart): the page
// sent a Stop of its own after a moment, which a service calls "stopped" once the
// firmware is written, and told the end by comparing firmware versions. The device
// service tells that end (by the firmware the base runs back on the bus): the page
// shows it and sends no Stop. Also when the base left and came back before the
// page's poll of the update told of the restart.
TEST_F(PageTest, AnUpdateWhoseBaseComesBackEndsAsTheDeviceServiceSays) {
    firmwareFiles();
    struct Case {
        const char* versionBack;
        std::optional<platform::archive::ErrorObject> failure;  // the service's end: else up to date
        const char* shown;
        bool backBeforeThePoll;
    };
    const auto oldFirmware = gearbase::withPayload(
        GearbaseError::fwuStatus,
        "The device came back after the restart that ends its firmware update running the firmware it had before: "
        "1.2.3.",
        {"1.2.3"});
    for (const Case& c : {Case{"1.3.0", std::nullopt, "Firmware installed on Base M44", false},
                          Case{"1.2.3", oldFirmware, "running the firmware it had before: 1.2.3", false},
                          Case{"1.2.3", oldFirmware, "running the firmware it had before: 1.2.3", true}}) {
        SCOPED_TRACE(std::string(c.versionBack) + (c.backBeforeThePoll ? ", back before the poll" : ""));
        intercept_ = nullptr;
        devices_ = {device(kKey, "Base M44", "1.2.3")};
        updateState_ = gearbase::UpdateState::writing;
        percent_ = 60;
        if (!controller_) makeController();
        open("#/devices");
        ASSERT_TRUE(waitFor(".device-card"));
        open("#/firmware-update/" + kKey);
        ASSERT_TRUE(waitUntil([&] { return text("firmware-current").find("1.2.3") != std::string::npos; }))
            << text("firmware-current");
        ASSERT_TRUE(firmwareFileChosen());
        click("install-file");
        ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
        const std::size_t stops = requests("stopFirmwareUpdate");
        if (c.backBeforeThePoll) {
            unplug(kKey);
            ASSERT_TRUE(waitForText("message", "restarts to finish its firmware update"));
            devices_ = {device(kKey, "Base M44", c.versionBack)};
            const std::size_t lists = requests("getDevicesLite");
            plugIn(kKey);
            ASSERT_TRUE(waitForRequests("getDevicesLite", lists + 1));
            updateState_ = gearbase::UpdateState::deviceRestarting;
            percent_ = 98;
        } else {
            updateState_ = gearbase::UpdateState::deviceRestarting;
            percent_ = 98;
            ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
            unplug(kKey);
            ASSERT_TRUE(waitForText("message", "restarts to finish its firmware update"));
            devices_ = {device(kKey, "Base M44", c.versionBack)};
            plugIn(kKey);
        }
        ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
        // Back, and quiet for longer than the page waited before it sent its Stop.
        ASSERT_TRUE(waitForAllAnswersHandled());
        const std::size_t polls = handledReplies("getFirmwareUpdateStatus");
        ASSERT_TRUE(waitForHandledReplies("getFirmwareUpdateStatus", polls + 8));
        EXPECT_FALSE(exists("#firmware-status.result")) << text("firmware-status");
        if (c.failure) failUpdateStates(*c.failure);
        else updateState_ = gearbase::UpdateState::upToDate;
        ASSERT_TRUE(waitFor("#firmware-status.result"));
        EXPECT_NE(text("firmware-status").find(c.shown), std::string::npos) << text("firmware-status");
        EXPECT_EQ(requests("stopFirmwareUpdate"), stops);
        ASSERT_TRUE(waitUntil([&] { return text("firmware-current").find(c.versionBack) != std::string::npos; }))
            << text("firmware-current");
    }
}

// A base that leaves while its update runs is restarting to end it (the removal
// often comes before the page's next poll tells of the restart): it showed as a red
// "was disconnected" for as long as it was away. One that does not come back is told
// by the update's own end, and the restart notice goes then.
TEST_F(PageTest, ABaseLeavingDuringItsUpdateIsShownRestartingNotDisconnected) {
    firmwareFiles();
    makeController();
    for (bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "comes back" : "stays away");
        intercept_ = nullptr;
        devices_ = {device(kKey, "Base M44", "1.2.3")};
        updateState_ = gearbase::UpdateState::writing;
        percent_ = 60;
        open("#/firmware-update/" + kKey);
        ASSERT_TRUE(waitFor("#firmware-path"));
        ASSERT_TRUE(firmwareFileChosen());
        click("install-file");
        ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
        open("#/devices");
        ASSERT_TRUE(waitForText("device-list", "Updating"));
        // The last poll said "writing".
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
        ASSERT_TRUE(waitForText("message", "restarts to finish its firmware update"));
        EXPECT_EQ(text("message").find("was disconnected"), std::string::npos) << text("message");
        EXPECT_EQ(text("device-list").find("Disconnected"), std::string::npos) << text("device-list");
        EXPECT_NE(messageClass(), "error");
        if (comesBack) {
            devices_ = {device(kKey, "Base M44", "1.3.0")};
            keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
            updateState_ = gearbase::UpdateState::upToDate;
            ASSERT_TRUE(waitForText("device-list", "Connected"));
        } else {
            // The service ends the update when the base does not come back in time.
            failUpdateStates(failure(GearbaseError::deviceNotResponding,
                                     "The device did not come back after the restart that ends its firmware update."));
            ASSERT_TRUE(waitForText("device-list", "failed"));
        }
        EXPECT_TRUE(waitUntil([&] { return !messageShown(); })) << text("message");
    }
}

// A failed update advised to unplug the base and plug it in again; once that was
// done the advice still showed. The failure stays the base's last result, without it.
TEST_F(PageTest, AFailedUpdateNoLongerAdvisesToReplugOnceTheBaseWasReplugged) {
    firmwareFiles();
    GearbaseError error = GearbaseError::fwuStatus;
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector.find("firmwareUpdateState") != 0) return false;
        std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(nullptr, failure(error, "No response"));
        return true;
    };
    makeController();
    for (GearbaseError e : {GearbaseError::fwuStatus, GearbaseError::deviceNotResponding}) {
        error = e;
        SCOPED_TRACE(static_cast<int>(e));
        open("#/firmware-update/" + kKey);
        ASSERT_TRUE(waitFor("#firmware-path"));
        ASSERT_TRUE(firmwareFileChosen());
        click("install-file");
        ASSERT_TRUE(waitForText("firmware-status", "Unplug"));
        EXPECT_NE(text("firmware-status").find("failed"), std::string::npos) << text("firmware-status");
        const std::string before = text("firmware-status");

        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
        ASSERT_TRUE(waitForText("firmware-device", "Disconnected"));
        EXPECT_NE(text("firmware-status").find("Unplug"), std::string::npos) << text("firmware-status");
        keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
        ASSERT_TRUE(waitUntil([&] { return text("firmware-status").find("Unplug") == std::string::npos; }))
            << text("firmware-status");
        EXPECT_NE(text("firmware-status").find("The firmware update of Base M44"), std::string::npos)
            << text("firmware-status");
        EXPECT_NE(text("firmware-status").find("Install again"), std::string::npos) << text("firmware-status");
        EXPECT_NE(text("firmware-status"), before);
        // Said beside the progress alone; on the base's page at the top.
        EXPECT_EQ(text("message").find("failed"), std::string::npos) << text("message");
        open("#/device/" + kKey);
        ASSERT_TRUE(waitForText("message", "failed"));
        EXPECT_EQ(text("message").find("Unplug"), std::string::npos) << text("message");
        open("#/devices");
        ASSERT_TRUE(waitForText("device-list", "failed"));
        EXPECT_EQ(text("device-list").find("Unplug"), std::string::npos) << text("device-list");
    }
}

// The device service was started again: the old service's bases are gone, the new
// one's are to be read. The application tells the page, which then lists only the
// bases there are; the page of a base that is gone says so and greys out.
TEST_F(PageTest, AfterTheDeviceServiceRestartedTheListHoldsOnlyTheBasesThereAre) {
    const std::string second = "ABCDEF0456";
    const std::string fresh = "D000010001";
    devices_ = {device(kKey, "M44", "1.2.3"), device(second, "M44", "1.2.3")};
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    devices_ = {device(fresh, "M44", "1.1A")};
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("device-state", "Disconnected"));
    EXPECT_NE(text("device").find("not connected any more"), std::string::npos) << text("device");
    EXPECT_TRUE(js("document.getElementById('restart').disabled").toBool());
    open("#/devices");
    ASSERT_TRUE(waitForText("device-list", fresh));
    EXPECT_EQ(text("device-list").find(kKey), std::string::npos) << text("device-list");
    EXPECT_EQ(text("device-list").find(second), std::string::npos) << text("device-list");
}

// The cards show the serial number, the firmware and its build date, and the state;
// the application settings show the application's version.
TEST_F(PageTest, CardsShowSerialNumberFirmwareAndState) {
    defaults_->setAppVersionProvider([] { return std::optional<std::string>("1.0.0"); });
    makeController();
    ASSERT_TRUE(waitForText("device-list", kKey));
    EXPECT_NE(text("device-list").find("2026-01-01"), std::string::npos);
    EXPECT_NE(text("device-list").find("4.5.6"), std::string::npos);
    EXPECT_NE(text("device-list").find("Connected"), std::string::npos);
    open("#/application-settings");
    ASSERT_TRUE(waitForText("app-version", "1.0.0"));
}

// Factory reset and clearing registrations ask first and run only on "yes".
TEST_F(PageTest, FactoryResetAndClearingRegistrationsAskFirst) {
    makeController();
    open("#/device/" + kKey);
    for (auto [id, request] :
         {std::pair{"factory-reset", "factoryReset"}, std::pair{"clear-registrations", "clearRegistrations"}}) {
        click(id);
        ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('dialog').hidden").toBool(); }));
        EXPECT_NE(text("confirm-question").find("Base M44"), std::string::npos);
        click("confirm-no");
        fence();  // what the click sent has arrived
        EXPECT_EQ(requests(request), 0u) << request;
        click(id);
        click("confirm-yes");
        ASSERT_TRUE(waitForRequests(request, 1));
    }
}

// Errors read as words a person can act on, with the error's kind only as detail.
TEST_F(PageTest, ErrorsAreWordsWithTheKindAsDetail) {
    firmwareFiles();
    environment_.openUrl = [](const QUrl&) { return false; };  // no browser
    makeController();
    open("#/application-settings");
    click("open-support");
    ASSERT_TRUE(waitForText("message", "no web browser"));
    EXPECT_FALSE(endsWithTheDefaultType(text("message"))) << text("message");
    click("check-app-update");
    ASSERT_TRUE(waitForText("message", "No application update feed is set"));

    open("#/firmware-update/" + kKey);
    click("check-server-firmware");
    ASSERT_TRUE(waitForText("message", "No update server is set"));
    EXPECT_EQ(requests("checkFirmwareUpdate"), 0u);
    click("start-download");
    ASSERT_TRUE(waitForText("message", "Enter both links"));
    EXPECT_EQ(requests("startFileDownload"), 0u);

    // A signature that does not match: words first, the library's text only as detail.
    failVerificationWith(failure(GearbaseError::fwuVerificationFail, "error:02000068:rsa routines::bad signature"));
    ASSERT_TRUE(firmwareFileChosen());
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "do not match"));
    const std::string shown = text("firmware-status");
    EXPECT_LT(shown.find("do not match"), shown.find("Details:"));
    EXPECT_GT(shown.find("rsa routines"), shown.find("Details:"));
    EXPECT_NE(shown.find("ERROR_FWU_VERIFICATION_FAIL"), std::string::npos);
    EXPECT_NE(shown.find("failed"), std::string::npos);

    // A stopped device service: the table's words; the payload's own message is detail.
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector != "devicesWithCompletion:") return false;
        std::any_cast<Gearbase::DevicesCompletion>(call.completion)(
            {}, platform::archive::ErrorObject(
                    "Platform.ConnectionError", 1,
                    gearbase::payloadOf("ERROR_SERVICE_STOPPED", "The device service stopped; trying again")));
        return true;
    };
    open("#/devices");
    click("nav-refresh");
    ASSERT_TRUE(waitForText("message", "The device service stopped; it is started again"));
    EXPECT_GT(text("message").find("ERROR_SERVICE_STOPPED"), text("message").find("Details:"));
    EXPECT_EQ(messageClass(), "error");
}

// The firmware file: a typed path is read at once; a new file brings its own
// signature; a file that is no firmware clears the old one; Install verifies, then starts.
TEST_F(PageTest, TheFirmwareFileIsReadAtOnceAndInstallVerifiesThenStarts) {
    firmwareFiles();
    const std::filesystem::path other = dir_.path() / "other.fwu";
    std::ofstream(other) << "other firmware";
    environment_.chooseFirmwareFile = [other](QWidget*, const QString&, const QStringList&,
                                              pelmoraweb::FileChooserDone done) {
        done(pelmoraweb::FileChooserResponse::ok, {other.string()});
    };
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(firmwareFileChosen());
    EXPECT_NE(text("firmware-info").find("2026-02-02 10:00"), std::string::npos);
    EXPECT_EQ(js("document.getElementById('firmware-signature').value").toString().toStdString(),
              firmware_.string() + ".sig");
    // A signature named by hand, then another file chosen: the signature follows the new
    // file, which has none beside it.
    setValue("firmware-signature", (dir_.path() / "elsewhere.sig").string());
    click("choose-firmware");
    ASSERT_TRUE(waitForText("firmware-signature-hint", "No signature file was found"));
    EXPECT_EQ(js("document.getElementById('firmware-signature').value").toString().toStdString(), "");
    EXPECT_EQ(js("document.getElementById('firmware-path').value").toString().toStdString(), other.string());
    setValue("firmware-path", notes_.string());
    ASSERT_TRUE(waitForText("firmware-file-problem", "not a firmware file"));
    EXPECT_FALSE(exists("#firmware-info"));
    EXPECT_TRUE(js("document.getElementById('install-file').disabled").toBool());

    ASSERT_TRUE(firmwareFileChosen());
    click("install-file");
    ASSERT_TRUE(waitForRequests("startFirmwareUpdate", 1));
    EXPECT_EQ(requests("verifyFirmware"), 1u);
    // The bar follows the polled state.
    percent_ = 40;
    ASSERT_TRUE(waitUntil([&] {
        return js("document.getElementById('firmware-progress') && "
                  "document.getElementById('firmware-progress').value == 40")
            .toBool();
    }));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    percent_ = 80;
    updateState_ = gearbase::UpdateState::verifying;
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('firmware-progress').value == 80").toBool(); }));
    // The end state is the last truth: a failure after progress is not "up to date".
    failUpdateStates(failure(GearbaseError::fwuStatus, "The base stopped the update."));
    ASSERT_TRUE(waitForText("firmware-status", "The base stopped the update."));
    EXPECT_EQ(text("firmware-status").find("UpToDate"), std::string::npos);
    // The end names the base; at the top of the base's page too.
    EXPECT_NE(text("firmware-status").find("The firmware update of Base M44 (ABCDEF0123) failed"), std::string::npos)
        << text("firmware-status");
    open("#/device/" + kKey);
    ASSERT_TRUE(waitForText("message", "The firmware update of Base M44 (ABCDEF0123) failed"));
}

// What the update server found reaches the page with the device record.
TEST_F(PageTest, TheServersFindComesWithTheDeviceAndOffersAnInstall) {
    defaults_->setServerBaseURI("https://updates.example");
    sharedmodel::DeviceAdditions additions(*DeviceID::fromKey(kKey), *defaults_);
    additions.setNewFirmwareVersionFP("1.3.0");
    additions.setNewFirmwareVersionFPURL("https://updates.example/base-1.3.0.fwu");
    makeController();
    auto answer = callFromPage("getDevice", Json(kKey));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["newFirmwareVersionFP"], "1.3.0");
    EXPECT_EQ((*answer)["newFirmwareVersionFPURL"], "https://updates.example/base-1.3.0.fwu");
    EXPECT_FALSE(answer->contains("newFirmwareVersionPP"));
    auto list = callFromPage("getDevices", std::nullopt);
    ASSERT_TRUE(list && list->is_array());
    EXPECT_EQ((*list)[0]["newFirmwareVersionFP"], "1.3.0");
}

// From the server's find to an installed firmware without typing a link: the check
// shows the version found, "Install" downloads (the bar moving), verifies, starts.
TEST_F(PageTest, AFirmwareFoundByTheServerIsDownloadedVerifiedAndInstalled) {
    using korvel::testing::FakeUpdateServer;
    FakeUpdateServer server;
    for (const char* name : {"base.fwu", "base.fwu.sig"}) {
        FakeUpdateServer::Answer body =
            FakeUpdateServer::Answer::with(200, std::string(20000, 'x'), "application/octet-stream");
        body.chunkBytes = 10000;
        body.chunkDelay = std::chrono::milliseconds(1500);  // half at once, half after a pause the page polls through
        server.answer("GET", FakeUpdateServer::downloadPath(name), body);
    }
    ASSERT_TRUE(firmwareOffered(server));
    EXPECT_FALSE(js("document.getElementById('firmware-advanced').open").toBool());  // links stay out of sight
    percent_ = 30;
    click("install-offer-FP");
    ASSERT_TRUE(waitForText("firmware-status", "Downloading"));
    ASSERT_TRUE(waitUntil([&] {
        return js("(function (p) { return !!p && p.value > 0 && p.value < 100; })"
                  "(document.getElementById('firmware-progress'))")
            .toBool();
    }));
    ASSERT_TRUE(waitForRequests("startFirmwareUpdate", 1));
    EXPECT_EQ(requests("verifyFirmware"), 1u);
    EXPECT_EQ(requests("firmwareInfo"), 1u);
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    EXPECT_EQ(js("document.getElementById('firmware-progress').value").toInt(), 100);
}

// The application settings follow changes made elsewhere and Save sends only what the
// user changed (the tray's "Hide from Menu Bar" used to be undone by the next Save).
TEST_F(PageTest, ApplicationSettingsFollowChangesAndSaveOnlyWhatTheUserChanged) {
    makeController();
    open("#/application-settings");
    ASSERT_TRUE(waitUntil([&] {
        return js("!!document.getElementById('app-menu-bar') && document.getElementById('app-menu-bar').checked")
            .toBool();
    }));
    defaults_->setShowsInMenuBar(false);           // the tray's menu
    defaults_->setNewApplicationVersion("2.0.0");  // any observed change sends the settings
    ASSERT_TRUE(waitForText("new-version", "2.0.0"));
    EXPECT_FALSE(js("document.getElementById('app-menu-bar').checked").toBool());
    setValue("app-interval", "4");
    click("save-app-settings");
    ASSERT_TRUE(waitForText("message", "Application settings saved"));
    EXPECT_FALSE(defaults_->showsInMenuBar());
    std::string sent;
    for (const auto& entry : traffic()) {
        if (entry.kind == pelmoraweb::WebBridge::Traffic::Kind::request && entry.name == "updateApplicationSettings")
            sent = entry.json;
    }
    EXPECT_EQ(Json::parse(Json::parse(sent).get<std::string>()), (Json{{"updateTimeInterval", 4}}));
}

// Call control lives under Diagnostics, not in the main navigation.
TEST_F(PageTest, CallControlLivesUnderDiagnostics) {
    makeController();
    EXPECT_EQ(text("nav-devices"), "Devices");
    EXPECT_EQ(js("document.querySelector('nav').textContent.indexOf('Call')").toInt(), -1);
    open("#/application-settings");
    click("nav-diagnostics");
    ASSERT_TRUE(waitFor("#call-ringOn"));
    EXPECT_NE(text("diagnostics").find("Diagnostics"), std::string::npos);
}

// The page's texts come from its table; "?lang=" picks another one when it exists.
TEST_F(PageTest, TextsComeFromTheStringTable) {
    makeController();
    ASSERT_TRUE(waitForText("nav-firmware", "Firmware update"));
    EXPECT_EQ(js("Object.keys(window.korvelStringTables)").toStringList(), QStringList{"en"});
    EXPECT_TRUE(js("!!window.korvelSettingsSchema && window.korvelSettingsSchema.groups.length === 3").toBool());
}

// ---- the page's texts, links, stale messages, redraws and dialogs ----------------------------

// Every error payload the page can get has words a person can act on, from the
// string table's one list; the payload's type, message and parameters are detail.
TEST_F(PageTest, EveryErrorTypeHasWordsInTheTable) {
    makeController();
    std::vector<std::string> types;
    for (std::size_t i = 0; i < gearbase::kGearbaseErrorCount; ++i)
        types.push_back(gearbase::typeFromError(static_cast<GearbaseError>(i)));
    for (const char* link :
         {"ERROR_HELPER_NOT_RUNNING", "ERROR_HELPER_STARTING", "ERROR_HELPER_STOPPED", "ERROR_SERVICE_STOPPED"})
        types.push_back(link);
    for (const auto& type : types) {
        const QString words = js(QString("window.korvelStringTables.en[%1] || ''")
                                     .arg(QString::fromStdString(Json("error." + type).dump())))
                                  .toString();
        EXPECT_FALSE(words.isEmpty()) << type;
        EXPECT_FALSE(words.contains("Something went wrong")) << type;
    }
}

// An unreachable update server, a refused download link and a base that stopped
// answering during its update showed "Something went wrong" or the device service's
// own text; a file that is no firmware showed a banner above the inline text saying so.
TEST_F(PageTest, ErrorPayloadsShowWordsToActOnWithTheirTypeAsDetail) {
    using korvel::testing::FakeUpdateServer;
    firmwareFiles();
    FakeUpdateServer server;
    server.answer("GET", server.firmwarePath({"Base M44", "usb", kKey, "1.2.3", "IPUI", kKey}),
                  FakeUpdateServer::Answer::with(500, "down for maintenance"));
    defaults_->setServerBaseURI(server.baseURL());
    makeController();
    open("#/firmware-update/" + kKey);

    // The update server answers with an error.
    click("check-server-firmware");
    ASSERT_TRUE(waitForText("message", "The update server could not be asked"));
    std::string shown = text("message");
    EXPECT_NE(shown.find("Check the network connection and the server address"), std::string::npos) << shown;
    EXPECT_GT(shown.find("ERROR_UPDATE_SERVER"), shown.find("Details:")) << shown;
    EXPECT_EQ(shown.find("Something went wrong"), std::string::npos) << shown;

    // A link the application does not fetch.
    click("firmware-advanced");
    setValue("download-firmware-link", "ftp://files.example/base.fwu");
    setValue("download-signature-link", "ftp://files.example/base.fwu.sig");
    click("start-download");
    ASSERT_TRUE(waitForText("firmware-link-problem", "The link was not taken"));
    shown = text("firmware-link-problem");
    EXPECT_NE(shown.find("https://"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Something went wrong"), std::string::npos) << shown;

    // A base that stops answering during its update: the device service's text is detail.
    updatesStopAnswering();
    ASSERT_TRUE(firmwareFileChosen());
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "stopped answering"));
    shown = text("firmware-status");
    EXPECT_GT(shown.find("FirmwareUpdate component"), shown.find("Details:")) << shown;
    EXPECT_LT(shown.find("Unplug the base"), shown.find("Details:")) << shown;
    intercept_ = nullptr;

    // A file that is no firmware: said beside the file, with no banner above it.
    js("document.getElementById('message').hidden = true; true");
    setValue("firmware-path", notes_.string());
    ASSERT_TRUE(waitForText("firmware-file-problem", "not a firmware file"));
    EXPECT_FALSE(messageShown()) << text("message");
    EXPECT_NE(text("firmware-file-problem").find("Details:"), std::string::npos) << text("firmware-file-problem");
}

// A download from links the user entered that the links' server fails: the words are
// about the link, not about the update server's address under Application settings
// (which the links need not have anything to do with).
TEST_F(PageTest, ADownloadThatTheLinksServerFailsSaysToCheckTheLink) {
    using korvel::testing::FakeUpdateServer;
    FakeUpdateServer server;
    server.answer("GET", FakeUpdateServer::downloadPath("broken.fwu"),
                  FakeUpdateServer::Answer::with(500, "down for maintenance"));
    server.answer("GET", FakeUpdateServer::downloadPath("broken.fwu.sig"),
                  FakeUpdateServer::Answer::with(500, "down for maintenance"));
    makeController();
    open("#/firmware-update/" + kKey);
    click("firmware-advanced");
    struct Case {
        std::string name;  // of the file the links name
        std::string says;
    };
    for (const Case& c : {Case{"broken.fwu", "the server of the link could not be reached"},
                          Case{"missing.fwu", "The server of the link does not have this file"}}) {
        SCOPED_TRACE(c.name);
        setValue("download-firmware-link", server.url(FakeUpdateServer::downloadPath(c.name)));
        setValue("download-signature-link", server.url(FakeUpdateServer::downloadPath(c.name + ".sig")));
        click("start-download");
        ASSERT_TRUE(waitForText("firmware-status", c.says));
        const std::string shown = text("firmware-status");
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        EXPECT_NE(shown.find("Check the link"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Application settings"), std::string::npos) << shown;
        EXPECT_GT(shown.find("ERROR_UPDATE_SERVER"), shown.find("Details:")) << shown;
    }
}

// With no browser set up, the desktop's opener fails; the page said nothing,
// since the opener's start was taken for the link's opening.
TEST_F(PageTest, ALinkThatNoBrowserOpensSaysSoOnThePage) {
    OpenerOnPath opener;
    environment_.openUrl = nullptr;  // the desktop's opener
    makeController();
    open("#/application-settings");

    opener.runs("echo 'xdg-open: no method available for opening' >&2; exit 3");
    click("open-support");
    EXPECT_TRUE(waitForText("message", "no web browser is set up"));
    EXPECT_EQ(messageClass(), "error");
    EXPECT_EQ(callFromPage("openUrl", Json("https://support.korvel.example/")), defaultPayload());

    opener.runs("exit 0");
    EXPECT_EQ(callFromPage("openUrl", Json("https://support.korvel.example/")), Json("Success"));
}

// An opener that keeps running is running the browser: the link was opened.
TEST(LinkOpenerTest, AnOpenerStillRunningAfterThePatienceOpenedTheLink) {
    OpenerOnPath opener;
    const std::filesystem::path pidFile = opener.file("pid");
    opener.runs("echo $$ > '" + pidFile.string() + ".new'\nmv '" + pidFile.string() + ".new' '" + pidFile.string() +
                "'\nsleep 1\nexit 3");
    std::vector<bool> answers;
    pelmoraweb::openLinkWithDesktop(
        QUrl("https://korvel.example/"), [&](bool opened) { answers.push_back(opened); },
        std::chrono::milliseconds(100));
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<bool>{true});
    // The opener ends: once it is gone (reaped, which is when its end is reported),
    // there is no second answer.
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream in(pidFile);
        pid_t pid = 0;
        return (in >> pid) && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    })) << "the opener did not end";
    EXPECT_EQ(answers, std::vector<bool>{true});
}

// The opener (and the browser it starts, which may outlive the application) gets
// none of the application's descriptors beyond the standard three.
TEST(LinkOpenerTest, TheOpenerGetsNoDescriptorOfTheApplication) {
    OpenerOnPath opener;
    const std::filesystem::path listing = opener.file("descriptors");
    opener.runs("ls -l /proc/$$/fd > '" + listing.string() + ".tmp'\nmv '" + listing.string() + ".tmp' '" +
                listing.string() + "'");
    const platform::testsupport::InheritableDescriptor ours;
    std::vector<bool> answers;
    pelmoraweb::openLinkWithDesktop(QUrl("https://korvel.example/"), [&](bool opened) { answers.push_back(opened); });
    ASSERT_TRUE(waitUntil([&] { return !answers.empty() && std::filesystem::exists(listing); }));
    opener.leavePath();
    EXPECT_EQ(answers, std::vector<bool>{true});
    std::ifstream in(listing);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(held.find(" 1 -> "), std::string::npos) << held;
    EXPECT_EQ(held.find(ours.name()), std::string::npos) << held;
}

// After a file that is no firmware, a good one took the page's message about
// it away only partly; "Found beside the firmware file" showed where no signature
// file was, and the Signature field offered the missing file, with Install enabled.
TEST_F(PageTest, TheFirmwareFilesTextsAreAboutTheFileShown) {
    firmwareFiles();
    const std::filesystem::path unsigned_ = dir_.path() / "unsigned.fwu";
    std::ofstream(unsigned_) << "firmware without signature";
    makeController();
    open("#/firmware-update/" + kKey);
    setValue("firmware-path", notes_.string());
    ASSERT_TRUE(waitForText("firmware-file-problem", "not a firmware file"));
    EXPECT_FALSE(messageShown()) << text("message");
    ASSERT_TRUE(firmwareFileChosen());
    EXPECT_FALSE(exists("#firmware-file-problem")) << text("firmware-file-problem");
    EXPECT_FALSE(exists("#firmware-status")) << text("firmware-status");
    EXPECT_FALSE(messageShown()) << text("message");
    EXPECT_NE(text("firmware-signature-hint").find("Found beside the firmware file"), std::string::npos);

    setValue("firmware-path", unsigned_.string());
    ASSERT_TRUE(waitForText("firmware-signature-hint", "No signature file was found"));
    EXPECT_EQ(text("firmware-signature-hint").find("Found beside"), std::string::npos);
    EXPECT_EQ(js("document.getElementById('firmware-signature').value").toString().toStdString(), "");
    EXPECT_TRUE(disabled("install-file"));
    setValue("firmware-signature", firmware_.string() + ".sig");
    ASSERT_TRUE(waitUntil([&] { return !disabled("install-file"); }));

    // The file's version, beside the base's.
    EXPECT_NE(text("firmware-built").find("2026-02-02 10:00"), std::string::npos) << text("firmware-built");
    EXPECT_NE(text("firmware-built").find("1.2.3"), std::string::npos) << text("firmware-built");
}

// "The address was not taken" named no field, and a refused address left in
// the feed field made a later Save, which only cleared the server field, fail too.
TEST_F(PageTest, ARefusedAddressIsNamedAndDoesNotHoldBackTheOtherChanges) {
    defaults_->setServerBaseURI("https://updates.example");
    makeController();
    open("#/application-settings");
    ASSERT_TRUE(waitUntil([&] {
        return js("(document.getElementById('app-server') || {}).value === 'https://updates.example'").toBool();
    }));
    setValue("app-feed", "ftp://feed.example/appcast.xml");
    click("save-app-settings");
    ASSERT_TRUE(waitForText("message", "was not taken"));
    EXPECT_NE(text("message").find("“Application update feed”"), std::string::npos) << text("message");
    EXPECT_EQ(text("message").find("“Update server”"), std::string::npos) << text("message");
    EXPECT_TRUE(exists("#app-feed.refused"));
    EXPECT_FALSE(exists("#app-server.refused"));

    setValue("app-server", "");
    click("save-app-settings");
    ASSERT_TRUE(waitForText("message", "other changes were saved"));
    EXPECT_FALSE(defaults_->serverBaseURI().has_value());
    EXPECT_FALSE(defaults_->toolUpdatesURI().has_value());
    EXPECT_NE(text("message").find("“Application update feed”"), std::string::npos) << text("message");
    EXPECT_EQ(js("document.getElementById('app-feed').value").toString().toStdString(),
              "ftp://feed.example/appcast.xml");

    setValue("app-feed", "https://feed.example/appcast.xml");
    click("save-app-settings");
    ASSERT_TRUE(waitForText("message", "Application settings saved"));
    EXPECT_EQ(defaults_->toolUpdatesURI(), std::optional<std::string>("https://feed.example/appcast.xml"));
    EXPECT_FALSE(exists("#app-feed.refused"));
}

// Application settings the disk did not take were answered as saved (and read
// back as they were, "A value was not taken."): the page says why, asks once,
// and the values stay in their fields, not marked as refused.
TEST_F(PageTest, ApplicationSettingsTheDiskDoesNotTakeSayWhyAndStayInTheirFields) {
    useFullDisk(Json{{"updateTimeInterval", 2}, {"serverBaseURI", "https://updates.example"}});
    makeController();
    open("#/application-settings");
    ASSERT_TRUE(waitUntil([&] {
        return js("(document.getElementById('app-server') || {}).value === 'https://updates.example'").toBool();
    }));
    setValue("app-interval", "7");
    setValue("app-server", "https://other.example");
    click("save-app-settings");
    ASSERT_TRUE(waitForText("message", "The settings could not be saved: No space left on device.")) << text("message");
    EXPECT_EQ(requests("updateApplicationSettings"), 1u);
    EXPECT_EQ(text("message").find("not taken"), std::string::npos) << text("message");
    EXPECT_FALSE(exists("#app-server.refused"));
    EXPECT_EQ(js("document.getElementById('app-server').value").toString().toStdString(), "https://other.example");
    EXPECT_EQ(js("document.getElementById('app-interval').value").toString().toStdString(), "7");
}

// A base plugged in or pulled while the user typed into the firmware file's
// path took the keyboard focus away, and what was typed next was lost.
TEST_F(PageTest, FocusCaretAndTypedTextSurviveARedrawOfTheFirmwareView) {
    firmwareFiles();
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#firmware-path"));
    js("document.getElementById('firmware-path').focus(); true");
    typeText("/home/user/firm");
    js("document.getElementById('firmware-path').setSelectionRange(6, 6); true");  // the caret after "/home/"
    const std::size_t before = requests("getDevices");
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForRequests("getDevices", before + 1));
    ASSERT_TRUE(waitForText("firmware-device", "Base M48"));  // redrawn
    EXPECT_EQ(js("document.activeElement.id").toString().toStdString(), "firmware-path");
    typeText("me/");
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitForText("firmware-device", "Disconnected"));
    typeText("x");
    EXPECT_EQ(js("document.getElementById('firmware-path').value").toString().toStdString(), "/home/me/xuser/firm");
    EXPECT_EQ(js("document.activeElement.id").toString().toStdString(), "firmware-path");
}

// After an update had ended, what was typed into the link field under
// "Advanced" was gone: the base restarts, the view has no base to show for a while,
// and when the base was back its form came back with "Advanced" closed and no focus.
TEST_F(PageTest, TypedLinksSurviveTheRestartThatEndsAnUpdate) {
    firmwareFiles();
    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    js("document.querySelector('#firmware-advanced summary').click(); true");
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('firmware-advanced').open").toBool(); }));
    js("document.getElementById('download-firmware-link').focus(); true");
    typeText("https://files.example/");

    // The base restarts: gone from the bus and from a list, then back.
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    const auto base = devices_;
    devices_.clear();
    const std::size_t lists = requests("getDevicesLite");
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForRequests("getDevicesLite", lists + 1));
    devices_ = base;
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitUntil([&] {
        return js("(document.getElementById('firmware-device') || {}).value").toString().toStdString() == kKey;
    }));
    EXPECT_TRUE(js("document.getElementById('firmware-advanced').open").toBool());
    EXPECT_EQ(js("document.activeElement.id").toString().toStdString(), "download-firmware-link");
    typeText("base.fwu");
    EXPECT_EQ(js("document.getElementById('download-firmware-link').value").toString().toStdString(),
              "https://files.example/base.fwu");
}

// A redraw happens only when what the view shows changed: the same list again, or a
// status that is the same, leaves the view's elements as they are.
TEST_F(PageTest, TheViewIsRedrawnOnlyWhenWhatItShowsChanged) {
    makeController();
    for (const std::string& view : std::vector<std::string>{
             "#/devices", "#/device/" + kKey, "#/firmware-update/" + kKey, "#/application-settings", "#/diagnostics"}) {
        open(view);
        // Its reads come in: the view is marked once the page has taken in their answers.
        ASSERT_TRUE(waitForAllAnswersHandled()) << view;
        js("document.getElementById('view').firstChild.korvelMark = 'kept'; true");
        const std::size_t before = requests("getDevices");
        const std::size_t told = handledEvents("refreshDevices");
        controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
        ASSERT_TRUE(waitForHandledEvents("refreshDevices", told + 1));
        ASSERT_TRUE(waitForRequests("getDevices", before + 1));
        ASSERT_TRUE(waitForAllAnswersHandled()) << view;
        EXPECT_EQ(js("document.getElementById('view').firstChild.korvelMark || ''").toString().toStdString(), "kept")
            << view;
    }
    // What changed is drawn.
    open("#/devices");
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("device-list", "Base M48"));
}

// Dialogs took no focus, Escape did nothing, and the page behind them stayed usable.
TEST_F(PageTest, DialogsTakeTheFocusCloseOnEscapeAndKeepThePageBehindThemOut) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    // Whether the page's "Restart the base" is what lies under the pointer at its middle.
    auto restartUnderPointer = [&] {
        return js("(function (el) { const r = el.getBoundingClientRect();"
                  " return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el; })"
                  "(document.getElementById('restart'))")
            .toBool();
    };
    click("factory-reset");
    ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('dialog').hidden").toBool(); }));
    EXPECT_EQ(js("document.activeElement.id").toString().toStdString(), "confirm-no");
    // What lies under the pointer is the dialog's backdrop, not the page's control.
    EXPECT_FALSE(restartUnderPointer());
    pressKey(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('dialog').hidden").toBool(); }));
    EXPECT_EQ(requests("factoryReset"), 0u);
    EXPECT_TRUE(restartUnderPointer());
}

// Closing always warned that a firmware update goes on, also when none ran.
TEST_F(PageTest, ClosingWarnsOfAnUpdateOnlyWhileOneRuns) {
    firmwareFiles();
    makeController();
    controller_->callWebHandler(pelmoraweb::WebViewHandler::confirmApplicationClosing);
    ASSERT_TRUE(waitForText("dialog", "Close the application?"));
    EXPECT_EQ(text("dialog").find("update"), std::string::npos) << text("dialog");
    EXPECT_EQ(js("document.activeElement.id").toString().toStdString(), "close-cancel");
    click("close-cancel");

    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    controller_->callWebHandler(pelmoraweb::WebViewHandler::confirmApplicationClosing);
    ASSERT_TRUE(waitForText("dialog", "firmware update in progress goes on"));
}

// Buttons and lists were drawn in a serif font; the message, stuck at the top, slid
// under the header when the page was scrolled.
TEST_F(PageTest, ControlsUseThePagesFontAndTheMessageStaysBelowTheHeader) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-equalizer"));
    const std::string font = js("getComputedStyle(document.body).fontFamily").toString().toStdString();
    for (const char* id : {"restart", "setting-general-equalizer", "nav-refresh"}) {
        EXPECT_EQ(
            js(QString("getComputedStyle(document.getElementById('%1')).fontFamily").arg(id)).toString().toStdString(),
            font)
            << id;
    }
    controller_->resize(1024, 300);
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("message", "was disconnected"));
    js("window.scrollTo(0, document.body.scrollHeight); true");
    ASSERT_TRUE(waitUntil([&] { return js("window.scrollY > 100").toBool(); }));
    EXPECT_GE(js("document.getElementById('message').getBoundingClientRect().top").toDouble(),
              js("document.querySelector('header').getBoundingClientRect().bottom").toDouble() - 0.5);
}

// "Restart the base" showed its success, then the base's expected disconnect as a red
// "was disconnected".
TEST_F(PageTest, ARestartsDisconnectIsNoError) {
    makeController();
    ASSERT_TRUE(restartedAndAway());
    EXPECT_EQ(messageClass(), "success");
    EXPECT_NE(text("device-gone").find("can take up to a minute to come back"), std::string::npos)
        << text("device-gone");
    EXPECT_EQ(text("message").find("was disconnected"), std::string::npos) << text("message");
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("device-state", "Connected"));
    // A later unplugging is one again.
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("message", "was disconnected"));
    EXPECT_EQ(messageClass(), "error");
}

// "The base is restarting." stayed at the top after the restarted base was back and
// shown Connected. It goes, and the page says that the base is back.
TEST_F(PageTest, TheRestartNoticeGoesWhenTheBaseIsBack) {
    makeController();
    ASSERT_TRUE(restartedAndAway());
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("device-state", "Connected"));
    EXPECT_TRUE(waitUntil([&] { return text("message").find("restarting") == std::string::npos; })) << text("message");
    EXPECT_NE(text("message").find("is back after its restart"), std::string::npos) << text("message");
}

// "Find a base by its name" with a name no base has showed "–" and nothing else.
TEST_F(PageTest, ALookUpThatFindsNoBaseSaysSo) {
    makeController();
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (call.selector.find("getDeviceIdFromFriendlyName") != 0) return false;
        std::any_cast<Gearbase::DeviceIDCompletion>(call.completion)(nullptr, std::nullopt);
        return true;
    };
    open("#/diagnostics");
    setValue("friendly-name", "Base M99");
    click("look-up");
    ASSERT_TRUE(waitForText("look-up-result", "No base has the name “Base M99”"));
    intercept_ = nullptr;
    click("look-up");
    ASSERT_TRUE(waitForText("look-up-result", kKey));
    EXPECT_NE(text("look-up-result").find("Base M44"), std::string::npos) << text("look-up-result");
}

// Diagnostics › Find: Enter did nothing, an empty name was asked for ("No base has the
// name “”"), and "M44" found nothing while "Headset Base M44", a name the page never
// shows, did. The names the page shows (model, serial number) find their base, Enter
// finds as the button does, and only a name the page does not know is asked of the
// device service.
TEST_F(PageTest, FindTakesTheNamesThePageShowsAndEnter) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    intercept_ = [](RecordingGearbase::Call& call) {
        if (call.selector.find("getDeviceIdFromFriendlyName") != 0) return false;
        const bool known = !call.texts.empty() && call.texts[0] == "Headset Base M44";
        std::any_cast<Gearbase::DeviceIDCompletion>(call.completion)(known ? DeviceID::fromKey(kKey) : nullptr,
                                                                     std::nullopt);
        return true;
    };
    makeController();
    open("#/diagnostics");
    ASSERT_TRUE(waitForText("call-device", "Base M48"));
    struct Case {
        std::string typed;
        bool enter;
        std::string shown;
        std::size_t asked;  // requests to the device service for the name
    };
    const std::vector<Case> cases{
        {"", false, "Enter the name of a base first", 0},
        {"m44", true, "Base M44 (ABCDEF0123)", 0},
        {kOther, true, "Base M48 (0123456789)", 0},
        {"Base", true, "Base M44 (ABCDEF0123), Base M48 (0123456789)", 0},
        {"Headset Base M44", true, "Base M44 (ABCDEF0123)", 1},
        {"Desk Phone", false, "No base has the name “Desk Phone”", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::size_t before = requests("serialKeyFromFriendlyName");
        setValue("friendly-name", c.typed);
        js("document.getElementById('look-up-result').textContent = ''; true");
        if (c.enter) {
            js("document.getElementById('friendly-name').focus(); true");
            pressKey(Qt::Key_Return);
        } else {
            click("look-up");
        }
        ASSERT_TRUE(waitForText("look-up-result", c.shown));
        EXPECT_EQ(text("look-up-result").rfind(c.shown, 0), 0u) << text("look-up-result");
        fence();
        EXPECT_EQ(requests("serialKeyFromFriendlyName") - before, c.asked);
    }
}

// Screenshots of the main views with demo data, for a person to look at: written
// into the build folder (screenshots/), one PNG per view.
TEST_F(PageTest, ScreenshotsOfTheMainViews) {
    firmwareFiles();
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    settings_["general"]["powerLevelsFP"] = "Adaptive";
    settings_["general"]["silentMode"] = "Normal";
    settings_["general"]["anc"] = true;
    settings_["general"]["ehsSettings"] = {{"phoneName", "Desk"}, {"ringerVolumeHeadset", 4}};
    sharedmodel::DeviceAdditions(*DeviceID::fromKey(kOther), *defaults_).setNewFirmwareVersionFP("2.1.0");
    makeController();
    controller_->resize(1024, 760);
    controller_->show();
    const std::filesystem::path folder = KORVEL_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    auto shoot = [&](const std::string& name) {
        // The engine paints: two frames of the page have begun since the view changed.
        js("window.__frames = 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.__frames = 2; }));"
           " true");
        ASSERT_TRUE(waitUntil([&] { return js("window.__frames === 2").toBool(); })) << name << " was not painted";
        QImage image = controller_->grab().toImage();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));
        // Something was drawn: more than one colour.
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 16)
            for (int x = 0; x < image.width(); x += 16) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 3u) << name;
    };
    ASSERT_TRUE(waitForText("device-list", "Base M48"));
    shoot("devices");
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    click("setting-general-autoAnswer");
    shoot("device-settings");
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(firmwareFileChosen());
    percent_ = 45;
    click("install-file");
    ASSERT_TRUE(waitUntil([&] {
        return js("document.getElementById('firmware-progress') && "
                  "document.getElementById('firmware-progress').value == 45")
            .toBool();
    }));
    shoot("firmware-update");
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-equalizer"));
    refuse_ = {"equalizer"};
    setValue("setting-general-equalizer", "Treble");
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "Equalizer"));
    shoot("error");
    // A confirmation over the page it keeps out.
    click("factory-reset");
    ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('dialog').hidden").toBool(); }));
    shoot("dialog");
    click("confirm-no");
    // A file that is no firmware, said beside the file.
    open("#/firmware-update/" + kOther);
    setValue("firmware-path", notes_.string());
    ASSERT_TRUE(waitForText("firmware-file-problem", "not a firmware file"));
    shoot("firmware-file-error");

    // Three bases of one model, the second one's update failed: the list, that base's
    // page, another base's page (no message of the second), and the page of a base
    // whose device service was started again (the new service has a base of its own).
    const std::string second = "ABCDEF0456";
    const std::string third = "ABCDEF0789";
    refuse_.clear();
    devices_ = {device(kKey, "M44", "1.2.3"), device(second, "M44", "1.2.3"), device(third, "M44", "1.2.3")};
    failUpdateStates(failure(GearbaseError::fwuStatus, "No response"), second);
    // A page that starts afresh, without the update and the refusal above.
    js("window.__stale = true; location.hash = '#/devices'; location.reload(); true");
    ASSERT_TRUE(waitUntil([&] {
        return js("!window.__stale && !!window.korvelBridge && window.korvelBridge.connected === true").toBool();
    }));
    ASSERT_TRUE(waitForText("device-list", third));
    open("#/firmware-update/" + second);
    ASSERT_TRUE(waitUntil(
        [&] { return js("document.getElementById('firmware-device').value").toString().toStdString() == second; }));
    ASSERT_TRUE(firmwareFileChosen());
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "failed"));
    open("#/devices");
    ASSERT_TRUE(waitFor(".card-message"));
    shoot("devices-one-update-failed");
    open("#/device/" + second);
    ASSERT_TRUE(waitForText("message", "failed"));
    shoot("failed-base");
    open("#/device/" + third);
    ASSERT_TRUE(waitForText("device-serial", third));
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    EXPECT_FALSE(messageShown()) << text("message");
    shoot("other-base");
    devices_ = {device("D000010001", "M44", "1.1A")};
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("device-state", "Disconnected"));
    shoot("service-restarted");
}

// The device service stopped during an update and was started again: the new one
// knows nothing of the update (its state has none) and answers lists. The update's
// end is not known, which is said with why, and the view is free again; it did show
// "Writing the new firmware… 0 %" and Stop, with the selector and Install greyed out.
TEST_F(PageTest, AnUpdateThatTheDeviceServiceDroppedEndsUnknownAndFreesTheView) {
    firmwareFiles();
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    ASSERT_TRUE(js("document.getElementById('firmware-device').disabled").toBool());

    intercept_ = [](RecordingGearbase::Call& call) {
        if (call.selector.find("firmwareUpdateState") != 0) return false;
        std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(
            std::make_shared<gearbase::FirmwareUpdateState>(0, std::nullopt), std::nullopt);
        return true;
    };
    devices_.clear();
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("firmware-status", "The device service stopped during the firmware update of Base M44"))
        << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("is not known"), std::string::npos) << text("firmware-status");
    EXPECT_NE(text("firmware-status").find("install again"), std::string::npos) << text("firmware-status");
    EXPECT_FALSE(exists("#stop-firmware-update"));
    EXPECT_FALSE(js("document.getElementById('firmware-device').disabled").toBool());
    EXPECT_FALSE(js("document.getElementById('choose-firmware').disabled").toBool());
}

// A base found not answering is well again when a list read after that says so (the
// Refresh button), and a base unplugged after a failed write and plugged back shows
// what the list says of it, not the write error from before.
TEST_F(PageTest, AListThatFindsTheBaseWellEndsItsNotAnswering) {
    ASSERT_TRUE(aSaveNotAnswered());
    open("#/devices");
    ASSERT_TRUE(waitForText("device-list", "Not answering"));
    refuse_.clear();
    refuseWith_.reset();
    click("nav-refresh");
    ASSERT_TRUE(waitForText("device-list", "Connected")) << text("device-list");
    EXPECT_EQ(text("device-list").find("Not answering"), std::string::npos) << text("device-list");

    keeper_->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
        DeviceID::fromKey(kKey),
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidWriteError, 0)));
    ASSERT_TRUE(waitForText("device-list", "write error"));
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("device-list", "Disconnected"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("device-list", "Connected")) << text("device-list");
    EXPECT_EQ(text("device-list").find("write error"), std::string::npos) << text("device-list");
}

// Save, and the base's commands, say on their button what runs and take no second
// click until the base answers; nothing showed until then (up to 44 s on a base that
// does not answer).
TEST_F(PageTest, WhatRunsOnABaseShowsOnItsButtonUntilTheAnswer) {
    std::mutex mutex;
    std::vector<RecordingGearbase::Call> held;
    std::atomic<bool> hold{true};
    intercept_ = [&](RecordingGearbase::Call& call) {
        if (!hold ||
            (call.selector != "updateSettingsFor:with:completion:" && call.selector != "restartFor:completion:"))
            return false;
        std::lock_guard lock(mutex);
        held.push_back(call);
        return true;
    };
    auto heldCount = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    auto release = [&] {
        std::vector<RecordingGearbase::Call> calls;
        {
            std::lock_guard lock(mutex);
            calls.swap(held);
        }
        for (auto& call : calls) answer(call);
    };
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    click("setting-general-autoAnswer");
    click("save-settings");
    ASSERT_TRUE(waitUntil([&] { return heldCount() == 1; }));
    ASSERT_TRUE(waitForText("save-settings", "Saving…")) << text("save-settings");
    EXPECT_TRUE(js("document.getElementById('save-settings').disabled").toBool());
    release();
    ASSERT_TRUE(waitForText("message", "Settings saved"));
    EXPECT_EQ(text("save-settings"), "Save changes");

    click("restart");
    ASSERT_TRUE(waitUntil([&] { return heldCount() == 1; }));
    ASSERT_TRUE(waitForText("restart", "Restarting…")) << text("restart");
    EXPECT_TRUE(js("document.getElementById('restart').disabled").toBool());
    hold = false;
    release();
    ASSERT_TRUE(waitForText("message", "The base is restarting"));
    EXPECT_EQ(text("restart"), "Restart the base");
}

// A base plugged in while another base updates (the service answers every list busy):
// its card shows at once, read by itself and named by its model (it was titled by its
// key, "D070680007", until the update ended).
// The busy answer marks only the base that updates (the service answers it busy) as
// updating, and the closing question warns of an update only while one runs.
TEST_F(PageTest, ABasePluggedInDuringAnotherBasesUpdateShowsAtOnce) {
    const std::string third = "ABCDEF0789";
    devices_ = {device(kKey, "Base M44", "1.2.3"), device(third, "Base M48", "2.0.0")};
    auto busy = std::make_shared<std::atomic<bool>>(false);
    answerBusyWhile(busy);
    makeController();
    ASSERT_TRUE(waitForText("device-list", "Base M48"));
    *busy = true;
    click("nav-refresh");
    const std::string updating = ".device-card[data-key='" + kKey + "']";
    const std::string other = ".device-card[data-key='" + third + "']";
    const std::string plugged = ".device-card[data-key='" + kOther + "']";
    auto cardText = [&](const std::string& selector) {
        return js(QString::fromStdString("(document.querySelector(\"" + selector + "\") || {}).textContent || ''"))
            .toString()
            .toStdString();
    };
    ASSERT_TRUE(waitUntil([&] { return cardText(updating).find("Updating") != std::string::npos; }))
        << cardText(updating);
    EXPECT_EQ(cardText(other).find("Updating"), std::string::npos) << cardText(other);

    // The base plugged in is read by itself (the service answers every base but the one
    // that updates): named by its model and serial number at once, not by its key.
    devices_.push_back(device(kOther, "Base M40", "3.0.0"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kOther)));
    ASSERT_TRUE(waitFor(plugged));
    ASSERT_TRUE(waitUntil([&] { return cardText(plugged).find("Base M40") != std::string::npos; }))
        << cardText(plugged);
    EXPECT_EQ(js(QString::fromStdString("document.querySelector(\"" + plugged + " .model\").textContent"))
                  .toString()
                  .toStdString(),
              "Base M40");
    EXPECT_NE(cardText(plugged).find("3.0.0"), std::string::npos) << cardText(plugged);
    EXPECT_EQ(cardText(plugged).find("Updating"), std::string::npos) << cardText(plugged);
    controller_->callWebHandler(pelmoraweb::WebViewHandler::confirmApplicationClosing);
    ASSERT_TRUE(waitForText("dialog", "firmware update in progress goes on"));
    click("close-cancel");

    // The update ends: the lists are answered again, with the new base.
    updateState_ = gearbase::UpdateState::upToDate;
    *busy = false;
    ASSERT_TRUE(waitUntil([&] { return cardText(plugged).find("Base M40") != std::string::npos; }))
        << cardText(plugged);
    ASSERT_TRUE(waitUntil([&] { return cardText(updating).find("Connected") != std::string::npos; }))
        << cardText(updating);
    controller_->callWebHandler(pelmoraweb::WebViewHandler::confirmApplicationClosing);
    ASSERT_TRUE(waitForText("dialog", "Close the application?"));
    EXPECT_EQ(text("dialog").find("update"), std::string::npos) << text("dialog");
    click("close-cancel");
}

// Texts of the firmware view that outlived what they were about: the failure for a
// file without its signature beside a newer file's own; a success seen before, shown
// again on the next visit; the version from before an update beside its success when
// the base was pulled as the update ended; the notice of an application check after
// the application's own window told its end.
TEST_F(PageTest, TheFirmwareViewsTextsEndWithWhatTheyAreAbout) {
    firmwareFiles();
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(firmwareFileChosen());
    failVerificationWith(failure(GearbaseError::fwuVerificationMissingSignatureFile));
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "signature file was not found"));
    intercept_ = nullptr;
    const auto other = dir_.path() / "other.fwu";
    std::ofstream(other) << "firmware";
    std::ofstream(other.string() + ".sig") << "signature";
    setValue("firmware-path", other.string());
    ASSERT_TRUE(waitForText("firmware-signature-hint", "Found beside the firmware file"));
    EXPECT_EQ(text("message").find("signature file was not found"), std::string::npos) << text("message");
    EXPECT_EQ(text("firmware-status").find("signature file was not found"), std::string::npos)
        << text("firmware-status");

    // Installed and seen; the view left and opened again.
    percent_ = 50;
    updateState_ = gearbase::UpdateState::writing;
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    open("#/devices");
    ASSERT_TRUE(waitFor("#device-list"));
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#firmware-current"));
    EXPECT_EQ(text("firmware").find("Firmware installed"), std::string::npos) << text("firmware");

    // Pulled as the update ends: the version the page read before does not stand as
    // the installed one.
    updateState_ = gearbase::UpdateState::writing;
    ASSERT_TRUE(firmwareFileChosen());
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    devices_.clear();
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    ASSERT_TRUE(waitForText("firmware-current", "shows once the base is back")) << text("firmware-current");
    EXPECT_EQ(text("firmware-current").find("1.2.3"), std::string::npos) << text("firmware-current");
    devices_ = {device(kKey, "Base M44", "1.3.0")};
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("firmware-current", "1.3.0")) << text("firmware-current");

    // The application's check: its window says what came of it; the page's notice
    // goes when the page has the focus again.
    defaults_->setToolUpdatesURI("https://updates.korvel.example/feed");
    open("#/application-settings");
    ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('app-feed').value").toString().isEmpty(); }));
    click("check-app-update");
    ASSERT_TRUE(waitForText("message", "check for a new version was started"));
    js("window.dispatchEvent(new Event('focus')); true");
    ASSERT_TRUE(waitUntil([&] { return !messageShown(); })) << text("message");
}

// Words: a file and a signature that do not match may be either's fault; a link the
// application does not take is no failed update and stays off the base's card; no
// message ends in the bare default type.
TEST_F(PageTest, FailuresSayWhatWasAskedAndWhatIsKnown) {
    firmwareFiles();
    environment_.openUrl = [](const QUrl&) { return false; };  // no browser
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(firmwareFileChosen());
    failVerificationWith(failure(GearbaseError::fwuVerificationFail, "error:02000068:rsa routines::bad signature"));
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "do not match"));
    EXPECT_NE(text("firmware-status").find("the file may be damaged, or the signature belongs to another file"),
              std::string::npos)
        << text("firmware-status");
    EXPECT_EQ(text("firmware-status").find("Use the signature file that came with this firmware"), std::string::npos)
        << text("firmware-status");
    intercept_ = nullptr;

    click("firmware-advanced");
    setValue("download-firmware-link", "ftp://files.example/base.fwu");
    setValue("download-signature-link", "ftp://files.example/base.fwu.sig");
    click("start-download");
    ASSERT_TRUE(waitForText("firmware-link-problem", "The link was not taken"));
    EXPECT_EQ(text("firmware-link-problem").find("firmware update"), std::string::npos)
        << text("firmware-link-problem");
    EXPECT_EQ(text("message").find("firmware update"), std::string::npos) << text("message");
    EXPECT_FALSE(endsWithTheDefaultType(text("firmware-link-problem"))) << text("firmware-link-problem");
    open("#/devices");
    ASSERT_TRUE(waitFor("#device-list"));
    EXPECT_FALSE(exists(".card-message")) << text("device-list");

    open("#/application-settings");
    click("open-support");
    ASSERT_TRUE(waitForText("message", "no web browser"));
    EXPECT_FALSE(endsWithTheDefaultType(text("message"))) << text("message");
}

// Bases of one model named by their serial number's end: a message keeps its base
// apart from a base plugged in while it stands (both ended alike in "…00A1").
TEST_F(PageTest, ABaseNamedInAMessageStaysApartFromABasePluggedInLater) {
    const std::string first = "KV100000A1";
    const std::string second = "KV211111A1";
    const std::string later = "KV300000A1";
    firmwareFiles();
    devices_ = {device(first, "M44", "1.2.3"), device(second, "M44", "1.2.3")};
    failUpdateStates(failure(GearbaseError::fwuStatus, "No response"), first);
    makeController();
    ASSERT_TRUE(install(first));
    ASSERT_TRUE(waitForText("firmware-status", "The firmware update of M44 (…00A1) failed"));
    devices_.push_back(device(later, "M44", "1.2.3"));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(later)));
    ASSERT_TRUE(waitForText("firmware-status", "The firmware update of M44 (…100000A1) failed"));
    open("#/device/" + first);
    ASSERT_TRUE(waitForText("message", "The firmware update of M44 (…100000A1) failed")) << text("message");
}

// The application told the page that the device service was started again during an
// update: the page called the update failed and stopped following it while it went
// on. It is followed until the service says that none runs (or the poll finds the
// service gone); its end is then not known, which is said without blaming the base
// (the page reads no firmware version to guess it).
TEST_F(PageTest, AnUpdateIsFollowedThroughADeviceServiceStartedAgainUntilNoneRuns) {
    firmwareFiles();
    enum class After { runsOn, noneRuns, serviceGone, noneRunsBaseGone };
    struct Case {
        const char* name;
        After after;
        const char* shown;
    };
    makeController();
    for (const Case& c :
         {Case{"the new service runs it", After::runsOn, "Firmware installed on Base M44"},
          Case{"none runs", After::noneRuns, "how the update ended is not known"},
          Case{"the service is gone", After::serviceGone, "how the update ended is not known"},
          Case{"none runs, the base is not there", After::noneRunsBaseGone, "how the update ended is not known"}}) {
        SCOPED_TRACE(c.name);
        intercept_ = nullptr;
        updateState_ = gearbase::UpdateState::writing;
        percent_ = 40;
        ASSERT_TRUE(install(kKey));
        ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
        if (c.after == After::serviceGone) {
            failUpdateStates(platform::archive::ErrorObject(
                "Platform.ConnectionError", 1,
                gearbase::payloadOf("ERROR_SERVICE_STOPPED", "The device service stopped")));
        } else if (c.after != After::runsOn) {
            // A service that runs no update answers its state with none.
            updateState_.reset();
            percent_ = 0;
            if (c.after == After::noneRunsBaseGone) devices_.clear();
        }
        const std::size_t polled = handledReplies("getFirmwareUpdateStatus");
        controller_->callWebHandler(pelmoraweb::WebViewHandler::deviceServiceRestarted);
        if (c.after == After::runsOn) {
            ASSERT_TRUE(waitForHandledReplies("getFirmwareUpdateStatus", polled + 3));
            EXPECT_NE(text("firmware-status").find("Writing the new firmware"), std::string::npos)
                << text("firmware-status");
            EXPECT_TRUE(exists("#stop-firmware-update"));
            updateState_ = gearbase::UpdateState::upToDate;
        }
        ASSERT_TRUE(waitForText("firmware-status", c.shown));
        if (c.after != After::runsOn) {
            EXPECT_NE(text("firmware-status").find("The device service stopped during the firmware update of Base M44"),
                      std::string::npos)
                << text("firmware-status");
            EXPECT_NE(text("firmware-status").find("install again"), std::string::npos) << text("firmware-status");
            EXPECT_EQ(text("firmware-status").find("not found"), std::string::npos) << text("firmware-status");
        }
        EXPECT_FALSE(exists("#stop-firmware-update"));
    }
}

// Stop did nothing while the file was checked or the update started: the move to
// "stopped" was refused, nothing was said and the update went on. It is honoured in
// each state it shows in; the end is said once, beside the progress, as no failure.
TEST_F(PageTest, StopIsHonouredInEachStateItShowsIn) {
    firmwareFiles();
    makeController();
    const std::string verify = "verifyFirmwareAtBookmark:with:completion:";
    const std::string start = "startFirmwareUpdateFor:withBookmark:completion:";
    struct Case {
        const char* state;
        std::string held;  // the request still unanswered when Stop is pressed
        bool started;      // the update was started and is stopped by the device service
    };
    for (const Case& c : {Case{"verifying", verify, false}, Case{"starting", start, true}, Case{"running", "", true}}) {
        SCOPED_TRACE(c.state);
        updateState_ = gearbase::UpdateState::writing;
        percent_ = 40;
        auto held = holdBack({c.held});
        open("#/firmware-update/" + kKey);
        ASSERT_TRUE(firmwareFileChosen());
        const std::size_t starts = requests("startFirmwareUpdate");
        const std::size_t stops = requests("stopFirmwareUpdate");
        click("install-file");
        if (c.held.empty()) {
            ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
        } else {
            ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
        }
        click("stop-firmware-update");
        if (c.held == start) {
            // The start's answer decides: the button says what runs meanwhile.
            ASSERT_TRUE(waitForText("stop-firmware-update", "Stopping"));
            EXPECT_TRUE(disabled("stop-firmware-update"));
        } else {
            ASSERT_TRUE(waitForText("firmware-status", "was stopped"));
        }
        for (auto& call : held->take()) answer(call);
        ASSERT_TRUE(waitForText("firmware-status", "was stopped"));
        ASSERT_TRUE(waitForAllAnswersHandled());
        EXPECT_EQ(requests("startFirmwareUpdate"), starts + (c.held == verify ? 0 : 1));
        EXPECT_EQ(requests("stopFirmwareUpdate"), stops + (c.started ? 1 : 0));
        EXPECT_TRUE(exists("#firmware-status.notice")) << text("firmware-progress-area");
        EXPECT_FALSE(exists("#stop-firmware-update"));
        EXPECT_FALSE(messageShown()) << text("message");  // said once
        intercept_ = nullptr;
    }

    // A base that restarts has its new firmware written: no Stop is offered.
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    updateState_ = gearbase::UpdateState::deviceRestarting;
    ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
    EXPECT_FALSE(exists("#stop-firmware-update"));
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
}

// A Stop the device service refused had already ended the poll: the view stayed at
// its last percentage, "running", and nothing was said in the view. The refusal is
// said beside the progress and the update is followed to its end.
TEST_F(PageTest, AStopTheServiceRefusesIsSaidAndTheUpdateIsFollowedOn) {
    firmwareFiles();
    intercept_ = [](RecordingGearbase::Call& call) {
        if (call.selector != "stopFirmwareUpdateFor:completion:") return false;
        std::any_cast<Gearbase::ErrorCompletion>(call.completion)(failure(GearbaseError::fwuStop, "Not stopped"));
        return true;
    };
    percent_ = 40;
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    click("stop-firmware-update");
    ASSERT_TRUE(waitForText("firmware-stop-refused", "could not be stopped"));
    EXPECT_NE(text("firmware-stop-refused").find("ERROR_FWU_STOP"), std::string::npos) << text("firmware-stop-refused");
    percent_ = 60;
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('firmware-progress').value == 60").toBool(); }));
    EXPECT_TRUE(exists("#stop-firmware-update"));
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    EXPECT_FALSE(exists("#firmware-stop-refused"));
}

// A Stop during a download, and while the downloaded file was read: the file was read
// and installed anyway. Nothing is installed and the downloads go with their files.
// While the firmware file downloads, the bar shows its share (it averaged the file with
// its small signature, which made a file half done look three quarters done).
TEST_F(PageTest, AStopDuringADownloadInstallsNothingAndTheBarShowsTheFile) {
    using korvel::testing::FakeUpdateServer;
    FakeUpdateServer server;
    server.answer("GET", FakeUpdateServer::downloadPath("base.fwu.sig"),
                  FakeUpdateServer::Answer::with(200, "signature", "application/octet-stream"));
    ASSERT_TRUE(firmwareOffered(server));
    for (bool whileRead : {false, true}) {
        SCOPED_TRACE(whileRead ? "while the file is read" : "while it downloads");
        FakeUpdateServer::Answer file =
            FakeUpdateServer::Answer::with(200, std::string(20000, 'x'), "application/octet-stream");
        if (!whileRead) {
            // Half at once, the rest long after the test has ended the download.
            file.chunkBytes = 10000;
            file.chunkDelay = std::chrono::seconds(60);
        }
        server.answer("GET", FakeUpdateServer::downloadPath("base.fwu"), file);
        auto held = holdBack({whileRead ? "firmwareInfoFor:completion:" : ""});
        const std::size_t verifies = requests("verifyFirmware");
        const std::size_t reads = requests("firmwareInfo");
        click("install-offer-FP");
        if (whileRead) {
            ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
            ASSERT_TRUE(waitForText("firmware-status", "Reading the file"));
        } else {
            ASSERT_TRUE(waitForText("firmware-percent", " 50 %"));
        }
        click("stop-firmware-update");
        ASSERT_TRUE(waitForText("firmware-status", "was stopped"));
        for (auto& call : held->take()) answer(call);
        ASSERT_TRUE(waitForAllAnswersHandled());
        EXPECT_EQ(requests("verifyFirmware"), verifies);
        EXPECT_EQ(requests("firmwareInfo"), reads + (whileRead ? 1 : 0));
        EXPECT_TRUE(cloudkeeper_->firmwareDownloadings().empty());
        EXPECT_FALSE(exists("#stop-firmware-update"));
        intercept_ = nullptr;
    }
}

// Install took another file than the field showed: a path typed after a file was
// read, and a base plugged in before Enter (the field, drawn anew, tells no change
// of its own), left the old file's details and signature, and Install installed the
// old file; with a text file's path Install stayed enabled. A changed path ends what
// was read of the old file until the new one is read (Enter, or Install, reads it);
// a path read and found to be no firmware file greys Install out, with the reason
// beside the field.
TEST_F(PageTest, InstallTakesTheFileThePathFieldShows) {
    firmwareFiles();
    const std::filesystem::path other = dir_.path() / "other.fwu";
    std::ofstream(other) << "other firmware";
    std::ofstream(other.string() + ".sig") << "other signature";
    makeController();
    for (const std::filesystem::path& typed : {notes_, other}) {
        SCOPED_TRACE(typed.filename().string());
        devices_ = {device(kKey, "Base M44", "1.2.3")};
        open("#/firmware-update/" + kKey);
        ASSERT_TRUE(firmwareFileChosen());
        js("(function (el) { el.focus(); el.select(); })(document.getElementById('firmware-path')); true");
        typeText(typed.string());
        ASSERT_TRUE(waitUntil([&] { return !exists("#firmware-info"); })) << text("firmware-info");
        EXPECT_FALSE(disabled("install-file"));
        EXPECT_EQ(js("document.getElementById('firmware-signature').value").toString().toStdString(), "");
        // Another base plugged in: the view is drawn anew, the typing kept.
        devices_.push_back(device(kOther, "Base M48", "2.0.0"));
        plugIn(kOther);
        ASSERT_TRUE(waitForText("firmware-device", "Base M48"));
        EXPECT_EQ(js("document.getElementById('firmware-path').value").toString().toStdString(), typed.string());
        const std::size_t reads = requests("getFirmwareFileInfo");
        pressKey(Qt::Key_Return);
        ASSERT_TRUE(waitForRequests("getFirmwareFileInfo", reads + 1));
        if (typed == notes_) {
            ASSERT_TRUE(waitForText("firmware-file-problem", "not a firmware file"));
            EXPECT_TRUE(disabled("install-file"));
            unplug(kOther);
            continue;
        }
        ASSERT_TRUE(waitForText("firmware-info", "other.fwu"));
        EXPECT_EQ(js("document.getElementById('firmware-signature').value").toString().toStdString(),
                  other.string() + ".sig");
        const std::size_t verifies = requests("verifyFirmware");
        click("install-file");
        ASSERT_TRUE(waitForRequests("verifyFirmware", verifies + 1));
        EXPECT_EQ(lastVerifiedPath(), other.string());
        ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
        updateState_ = gearbase::UpdateState::upToDate;
        ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    }
}

// A firmware file's path typed or pasted into its field, then one click on Install:
// nothing happened. The path was read only on Enter or when the field was left, and
// Install stayed greyed with no word of why, so the click (on a disabled button)
// left the focus in the field, the second click too. With real key and mouse input and
// no Enter: one click reads the file, verifies it and starts the update; a path that
// names no firmware file says why beside the field.
TEST_F(PageTest, APathTypedAndOneClickOnInstallStartTheUpdate) {
    firmwareFiles();
    makeController();
    for (const std::filesystem::path& typed : {firmware_, notes_}) {
        SCOPED_TRACE(typed.filename().string());
        open("#/firmware-update/" + kKey);
        ASSERT_TRUE(waitFor("#firmware-path"));
        mouseClick("firmware-path");
        ASSERT_TRUE(waitUntil([&] { return js("document.activeElement.id").toString() == "firmware-path"; }));
        js("document.getElementById('firmware-path').select(); true");
        typeKeys(typed.string());
        ASSERT_TRUE(waitUntil([&] {
            return js("document.getElementById('firmware-path').value").toString().toStdString() == typed.string();
        })) << js("document.getElementById('firmware-path').value").toString().toStdString();
        settle();
        EXPECT_FALSE(disabled("install-file"));
        const std::size_t starts = requests("startFirmwareUpdate");
        const std::size_t verifies = requests("verifyFirmware");
        mouseClick("install-file");
        if (typed == notes_) {
            ASSERT_TRUE(waitForText("firmware-file-problem", "not a firmware file"));
            EXPECT_TRUE(disabled("install-file"));
            EXPECT_EQ(requests("verifyFirmware"), verifies);
            continue;
        }
        ASSERT_TRUE(waitForRequests("startFirmwareUpdate", starts + 1));
        EXPECT_EQ(lastVerifiedPath(), firmware_.string());
        ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
        updateState_ = gearbase::UpdateState::upToDate;
        ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    }
    EXPECT_EQ(requests("startFirmwareUpdate"), 1u);
}

// During one base's restart wait the firmware view showed another base with Install
// enabled, and the base that updated was "(Disconnected)" in the selector, and greyed
// out or gone in the Devices list. It is said to update on every view, the view opens
// on it, and no other base is offered an install until its update has ended.
TEST_F(PageTest, TheBaseThatUpdatesShowsSoEverywhereAndNoSecondInstallIsOffered) {
    firmwareFiles();
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    updateState_ = gearbase::UpdateState::deviceRestarting;
    ASSERT_TRUE(waitForText("firmware-status", "The base restarts"));
    unplug(kKey);
    ASSERT_TRUE(waitForText("message", "restarts to finish its firmware update"));
    devices_.erase(devices_.begin());
    const std::size_t lists = requests("getDevicesLite");
    click("nav-refresh");
    ASSERT_TRUE(waitForRequests("getDevicesLite", lists + 1));  // the list without it is in

    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    const QString card = QString::fromStdString("document.querySelector(\".device-card[data-key='" + kKey + "']\")");
    EXPECT_NE(js(card + ".textContent").toString().indexOf("Updating"), -1) << text("device-list");
    EXPECT_FALSE(js(card + ".classList.contains('disconnected')").toBool());

    open("#/firmware-update");
    ASSERT_TRUE(waitUntil([&] { return selected() == kKey; })) << selected();
    const std::string option =
        js("document.getElementById('firmware-device').selectedOptions[0].text").toString().toStdString();
    EXPECT_NE(option.find("(Updating)"), std::string::npos) << option;
    EXPECT_EQ(option.find("Disconnected"), std::string::npos) << option;

    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(waitUntil([&] { return selected() == kOther; })) << selected();
    ASSERT_TRUE(firmwareFileChosen());
    EXPECT_TRUE(disabled("install-file"));
    EXPECT_NE(text("firmware-other-update").find("Base M44"), std::string::npos) << text("firmware");
    EXPECT_NE(text("firmware-device").find("(Updating)"), std::string::npos) << text("firmware-device");

    open("#/device/" + kKey);
    ASSERT_TRUE(waitForText("device-state", "Updating"));

    // Back with its new firmware, its update ends: the other base's Install is offered.
    devices_.insert(devices_.begin(), device(kKey, "Base M44", "1.3.0"));
    plugIn(kKey);
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("device-state", "Connected"));
    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(
        waitUntil([&] { return selected() == kOther && exists("#install-file") && !disabled("install-file"); }));
    EXPECT_FALSE(exists("#firmware-other-update"));
}

// Opened while a firmware update ran (the window closed during it and opened again),
// the page said "Looking for connected bases…" until the update ended: the device
// service answers every list busy meanwhile. It shows the base that updates, says that
// the other bases show once the update has ended, and they do.
TEST_F(PageTest, OpenedDuringAnUpdateThePageSaysWhyNoBaseShowsYet) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy);
    makeController();
    ASSERT_TRUE(
        waitForText("others-after-update", "The other connected bases show once the firmware update has ended"));
    EXPECT_NE(text("device-list").find("Base M44"), std::string::npos) << text("devices");
    EXPECT_FALSE(exists("#no-devices"));
    updateState_ = gearbase::UpdateState::upToDate;
    *busy = false;
    ASSERT_TRUE(waitForText("device-list", "Base M48"));
    EXPECT_FALSE(exists("#others-after-update"));
}

// Text typed into the firmware file field for one base showed in the field of another.
TEST_F(PageTest, TextTypedAsOneBasesFirmwareFileStaysWithThatBase) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitUntil([&] { return selected() == kKey; }));
    js("document.getElementById('firmware-path').focus(); true");
    typeText("/home/user/for-the-first.fwu");
    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(waitUntil([&] { return selected() == kOther; }));
    EXPECT_EQ(js("document.getElementById('firmware-path').value").toString().toStdString(), "");
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitUntil([&] { return selected() == kKey; }));
    EXPECT_EQ(js("document.getElementById('firmware-path').value").toString().toStdString(),
              "/home/user/for-the-first.fwu");
}

// Each answer drew the whole page several times, and the firmware and device views
// wrote the store while they drew (the end of an update "seen", the base shown, a
// record for a base the page did not know). Transitions ask for a drawing, one comes
// per frame, and a view drawn changes nothing the page knows.
TEST_F(PageTest, OneDrawingPerFrameFromViewsThatOnlyRead) {
    firmwareFiles();
    makeController();
    // An update that ends while another view is shown: its end is not seen yet.
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    open("#/devices");
    ASSERT_TRUE(waitFor("#device-list"));
    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    ASSERT_TRUE(waitUntil([&] { return text("device-list").find("Updating") == std::string::npos; }));
    ASSERT_TRUE(waitForAllAnswersHandled());

    // Each view drawn straight from the store, twice: the store is as it was.
    const QString store = "JSON.stringify(korvelPage.store, function (k, v) { return v instanceof Map ? [...v] : v; })";
    for (const std::string& route :
         std::vector<std::string>{"devices", "device/" + kKey, "device/NOTABASE01", "firmware-update/" + kKey,
                                  "application-settings", "diagnostics"}) {
        const std::string page = route.substr(0, route.find('/'));
        const std::string key = route.find('/') == std::string::npos ? "" : route.substr(route.find('/') + 1);
        const QString before = js(store).toString();
        js(QString(
               "(function () { const r = {page: %1, key: %2}; korvelPage.views[r.page](r); korvelPage.views[r.page](r);"
               " return true; })()")
               .arg(QString::fromStdString(Json(page).dump()),
                    key.empty() ? QString("null") : QString::fromStdString(Json(key).dump())));
        EXPECT_EQ(js(store).toString().toStdString(), before.toStdString()) << route;
    }

    // Three transitions in one task: no drawing at once, one with the next frame.
    js("window.__draws = 0; (function (K) { const draw = K.views.devices;"
       " K.views.devices = function (r) { window.__draws++; return draw(r); }; })(korvelPage); true");
    EXPECT_EQ(js("korvelPage.render(); korvelPage.render(); korvelPage.render(); window.__draws").toInt(), 0);
    ASSERT_TRUE(waitUntil([&] { return js("window.__draws").toInt() >= 1; }));
    js("window.__frames = 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.__frames = 2; })); true");
    ASSERT_TRUE(waitUntil([&] { return js("window.__frames === 2").toBool(); }));
    EXPECT_EQ(js("window.__draws").toInt(), 1);

    // An answer that changes the list, its badge and the message: drawn once.
    js("window.__draws = 0; true");
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("message", "was disconnected"));
    EXPECT_EQ(js("window.__draws").toInt(), 1);
}

// The Firmware update view opened on the first base, not on the one last used there.
TEST_F(PageTest, TheFirmwareViewOpensOnTheBaseLastUsed) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    auto selected = [&] {
        return js("(document.getElementById('firmware-device') || {}).value").toString().toStdString();
    };
    ASSERT_TRUE(waitForText("device-list", "Base M48"));
    click("nav-firmware");
    ASSERT_TRUE(waitForText("firmware-current", "1.2.3"));  // none used yet: the first
    EXPECT_EQ(selected(), kKey);
    struct Case {
        std::string how;
        std::function<void()> use;  // the firmware view used for a base
        std::string key, version;
        std::string away, section;  // another view, and its section
    };
    const std::vector<Case> cases{
        {"chosen in the selector", [&] { setValue("firmware-device", kOther); }, kOther, "2.0.0", "nav-devices",
         "#device-list"},
        {"opened from the base's page",
         [&] {
             open("#/device/" + kKey);
             ASSERT_TRUE(waitForText("device-serial", kKey));
             click("update-firmware-link");
         },
         kKey, "1.2.3", "nav-settings", "#application-settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.use();
        ASSERT_TRUE(waitForText("firmware-current", c.version));
        click(c.away);
        ASSERT_TRUE(waitFor(c.section));
        click("nav-firmware");
        ASSERT_TRUE(waitFor("#firmware-current"));
        EXPECT_EQ(selected(), c.key);
        EXPECT_NE(text("firmware-current").find(c.version), std::string::npos) << text("firmware-current");
    }
}

// Bases were named by their internal keys: the Diagnostics selector showed
// "M44 — D294430001". A base is named as everywhere else, by model and serial number.
TEST_F(PageTest, BasesAreNamedByModelAndSerialNumberEverywhere) {
    const auto id = DeviceID::fromSerialNumber("D2944300010007");
    ASSERT_EQ(id->key(), "D294430001");
    devices_ = {std::make_shared<gearbase::Device>(
        id, nullptr, "M44", std::string("Headset M40"), std::nullopt, "1.2.3", std::string("4.5.6"), "2026-01-01",
        std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt)};
    makeController();
    ASSERT_TRUE(waitForText("device-list", "D2944300010007"));
    EXPECT_EQ(text("device-list").find("D294430001 "), std::string::npos) << text("device-list");
    open("#/diagnostics");
    ASSERT_TRUE(waitForText("call-device", "M44"));
    EXPECT_EQ(js("document.getElementById('call-device').options[0].text").toString().toStdString(),
              "M44 (D2944300010007)");
    open("#/firmware-update/D294430001");
    ASSERT_TRUE(waitForText("firmware-device", "M44"));
    EXPECT_EQ(js("document.getElementById('firmware-device').options[0].text").toString().toStdString(),
              "M44 (D2944300010007)");
}

// The menu's checks put a dialog on top of the page's own word (the firmware check a
// dialog, the configuration check one too, besides the page's banner). The page says
// both alike at the top: that the check runs, then what came of it, or why none ran.
TEST_F(PageTest, TheMenusChecksAreSaidAtTheTopOfThePageAlike) {
    makeController();
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    // No update server: said by the page for either check.
    controller_->callWebHandler(pelmoraweb::WebViewHandler::checkForFirmwareUpdates);
    ASSERT_TRUE(waitForText("message", "No update server is set"));
    controller_->callWebHandler(pelmoraweb::WebViewHandler::checkForConfigurationUpdates);
    ASSERT_TRUE(waitForText("message", "Asking the update server for new settings"));
    controller_->callWebHandler(pelmoraweb::WebViewHandler::configurationCheckDone,
                                Json{{"result", "failed"}, {"reason", "no-update-server"}, {"devices", Json::array()}});
    ASSERT_TRUE(waitForText("message", "No update server is set"));
    // Without the helper, the configuration check says so and offers to start it.
    controller_->callWebHandler(
        pelmoraweb::WebViewHandler::configurationCheckDone,
        Json{{"result", "failed"}, {"reason", "helper-not-running"}, {"devices", Json::array()}});
    ASSERT_TRUE(waitForText("message", "helper is not running"));
    EXPECT_TRUE(exists("#start-helper"));
    controller_->callWebHandler(pelmoraweb::WebViewHandler::checkForFirmwareUpdates);
    ASSERT_TRUE(waitForText("message", "while the helper is not running"));
    EXPECT_TRUE(exists("#start-helper"));
}

// A settings read that failed left "Loading…" under Settings for good, beside the
// message that the read failed; a read that then works shows the settings.
// Whatever the failure (a base not found, or one the service cannot name, as the
// first read of a base that stopped answering gets), its message ends with the
// read that worked.
class SettingsReadFailureTest : public PageTest, public ::testing::WithParamInterface<GearbaseError> {};

TEST_P(SettingsReadFailureTest, SaysSoUntilARefreshReadsThem) {
    bool fail = true;
    intercept_ = [&](RecordingGearbase::Call& call) {
        auto* f = std::any_cast<Gearbase::SettingsAndListsCompletion>(&call.completion);
        if (!f || !fail) return false;
        (*f)(nullptr, {}, {}, failure(GetParam()));
        return true;
    };
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitForText("device", "could not be read. Refresh")) << text("device");
    EXPECT_EQ(text("device").find("Loading"), std::string::npos) << text("device");
    ASSERT_TRUE(waitForText("message", "could not be read")) << text("message");
    fail = false;
    click("nav-refresh");
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    EXPECT_EQ(text("device").find("could not be read. Refresh"), std::string::npos) << text("device");
    EXPECT_TRUE(waitUntil([&] { return text("message").find("could not be read") == std::string::npos; }))
        << text("message");
}

INSTANTIATE_TEST_SUITE_P(Failures, SettingsReadFailureTest,
                         ::testing::Values(GearbaseError::deviceNotFound, GearbaseError::unknown));

// The README's path of the demo firmware, typed as it stands, read "not a firmware file
// … or cannot be read": the application looked for it from its own folder. A path that
// does not start with "/" is said to need the full path, read with Enter or Install.
TEST_F(PageTest, APathThatIsNotFullIsSaidToNeedTheFullPath) {
    firmwareFiles();
    makeController();
    for (bool byEnter : {true, false}) {
        SCOPED_TRACE(byEnter ? "Enter" : "Install");
        open("#/firmware-update/" + kKey);
        ASSERT_TRUE(waitFor("#firmware-path"));
        setValue("firmware-path", "");
        const std::size_t reads = requests("getFirmwareFileInfo");
        js(QString(
            "(function (el) { el.focus(); el.value = 'build-run/demo/firmware/emulated_base.fwu';"
            " el.dispatchEvent(new Event('input', {bubbles: true})); })(document.getElementById('firmware-path'));"
            " true"));
        if (byEnter) pressKey(Qt::Key_Return);
        else click("install-file");
        ASSERT_TRUE(waitForText("firmware-file-problem", "full path")) << text("firmware");
        EXPECT_EQ(text("firmware-file-problem").find("not a firmware file"), std::string::npos);
        EXPECT_TRUE(disabled("install-file"));
        ASSERT_TRUE(waitForAllAnswersHandled());
        EXPECT_EQ(requests("getFirmwareFileInfo"), reads);
        EXPECT_EQ(requests("verifyFirmware"), 0u);
    }
}

// A firmware file deleted after it was chosen read "the file may be damaged", and so
// did no room to copy it for its check: the type of the error is the same for each.
// The words say the cause the error's own words give, and the Details keep those
// words below a sentence of ours.
TEST_F(PageTest, AFailedCheckOfTheFileSaysItsCause) {
    firmwareFiles();
    makeController();
    struct Case {
        const char* message;
        const char* words;
        const char* notSaid;
    };
    const Case cases[] = {
        {"Missing firmware file", "no longer where it was chosen", "damaged"},
        {"The firmware file could not be copied into /var/tmp/korvel-fwu: No space left on device",
         "no room on the disk to copy the firmware file for its check (in /var/tmp/korvel-fwu)", "damaged"},
        {"SecurityWrapper.verifySignature() returned: false", "may be damaged", "no room"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        failVerificationWith(failure(GearbaseError::fwuVerificationFail, c.message));
        ASSERT_TRUE(install(kKey));
        ASSERT_TRUE(waitForText("firmware-status", "failed")) << text("firmware-status");
        const std::string shown = text("firmware-status");
        EXPECT_NE(shown.find(c.words), std::string::npos) << shown;
        EXPECT_EQ(shown.find(c.notSaid), std::string::npos) << shown;
        // The system's own words in the Details, below ours.
        const std::size_t ours = shown.find("in its own words");
        const std::size_t theirs = shown.find(c.message);
        EXPECT_NE(ours, std::string::npos) << shown;
        EXPECT_NE(theirs, std::string::npos) << shown;
        EXPECT_LT(ours, theirs) << shown;
        EXPECT_NE(shown.find("ERROR_FWU_VERIFICATION_FAIL"), std::string::npos) << shown;
        intercept_ = nullptr;
    }
}

// "It comes back in a few seconds" stayed up for a minute while a base restarted: the
// wait is said as it is.
TEST_F(PageTest, ARestartsWaitIsSaidAsItIs) {
    makeController();
    ASSERT_TRUE(restartedAndAway());
    EXPECT_NE(text("message").find("up to a minute"), std::string::npos) << text("message");
    EXPECT_EQ(text("message").find("few seconds"), std::string::npos) << text("message");
    EXPECT_NE(text("device-gone").find("up to a minute"), std::string::npos) << text("device-gone");
}

// Two bases of the same model showed identical cards: each is named by its serial too.
TEST_F(PageTest, TwoBasesOfOneModelHaveCardsThatTellThemApart) {
    devices_.push_back(device(kOther, "Base M44", "1.2.3"));
    makeController();
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kOther + "'] .model"));
    const auto title = [&](const std::string& key) {
        return js(QString::fromStdString("document.querySelector(\".device-card[data-key='" + key +
                                         "'] .model\").textContent"))
            .toString()
            .toStdString();
    };
    EXPECT_NE(title(kKey), title(kOther));
    EXPECT_NE(title(kKey).find("0123"), std::string::npos) << title(kKey);
    EXPECT_NE(title(kOther).find("6789"), std::string::npos) << title(kOther);
}

// A base pulled during its update lost its card, and the update's end with it: the end
// stays in sight, through later lists, until it is dismissed.
TEST_F(PageTest, TheEndOfAnUpdateWhoseBaseWasPulledStaysUntilDismissed) {
    firmwareFiles();
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    unplug(kKey);
    devices_.clear();
    updatesStopAnswering();
    ASSERT_TRUE(waitForText("update-outcomes", "failed")) << text("devices");
    for (int list = 0; list < 2; ++list) {
        const std::size_t lists = requests("getDevicesLite");
        click("nav-refresh");
        ASSERT_TRUE(waitForRequests("getDevicesLite", lists + 1));
        ASSERT_TRUE(waitForAllAnswersHandled());
        EXPECT_NE(text("update-outcomes").find("failed"), std::string::npos) << text("devices");
    }
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitForText("firmware-status", "failed"));
    open("#/devices");
    ASSERT_TRUE(waitForText("update-outcomes", "failed")) << text("devices");
    click("dismiss-outcome-" + kKey);
    ASSERT_TRUE(waitUntil([&] { return !exists("#update-outcomes"); })) << text("devices");
}

// The file field was sometimes emptied on a switch between bases: each base keeps the
// path typed for it, also when the switch comes while the field has the focus.
TEST_F(PageTest, TheFileFieldKeepsEachBasesPathOnASwitch) {
    firmwareFiles();
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    open("#/firmware-update/" + kOther);
    ASSERT_TRUE(waitUntil([&] { return selected() == kOther; }));
    ASSERT_TRUE(firmwareFileChosen());  // read for the other base
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitUntil([&] { return selected() == kKey; }));
    mouseClick("firmware-path");
    ASSERT_TRUE(waitUntil([&] { return js("document.activeElement.id").toString() == "firmware-path"; }));
    typeKeys("/home/user/first.fwu");
    const auto field = [&] { return js("document.getElementById('firmware-path').value").toString().toStdString(); };
    ASSERT_TRUE(waitUntil([&] { return field() == "/home/user/first.fwu"; })) << field();
    // Switched with the selector while the field has the focus.
    setValue("firmware-device", kOther);
    ASSERT_TRUE(waitUntil([&] { return selected() == kOther; }));
    settle();
    EXPECT_EQ(field(), firmware_.string());
    setValue("firmware-device", kKey);
    ASSERT_TRUE(waitUntil([&] { return selected() == kKey; }));
    settle();
    EXPECT_EQ(field(), "/home/user/first.fwu");
    setValue("firmware-device", kOther);
    ASSERT_TRUE(waitUntil([&] { return selected() == kOther; }));
    settle();
    EXPECT_EQ(field(), firmware_.string());
}

// A base that stopped answering after it was listed stayed "Connected" for 50 s and
// more, with "No headset is registered to this base." from a read made before, and a
// list that waited for it blamed the device service. Nothing asked of it by the
// person, it reads "Not answering" within 20 s, its registrations could not be read,
// and a list that waits meanwhile names the base.
TEST_F(PageTest, ABaseSilentAfterItWasListedReadsNotAnsweringWithinTheBound) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitForText("device-state", "Connected"));
    ASSERT_TRUE(waitForText("registrations", "No headset is registered"));
    silence(kKey);
    EXPECT_TRUE(waitUntil([&] { return text("device-state").find("Not answering") != std::string::npos; },
                          std::chrono::seconds(20)))
        << text("device-state");
    EXPECT_NE(text("registrations").find("could not be read"), std::string::npos) << text("registrations");
    EXPECT_EQ(text("registrations").find("No headset"), std::string::npos) << text("registrations");

    // A list that waits for it names it, not the device service.
    hold({"devicesWithCompletion:"});
    click("nav-refresh");
    ASSERT_TRUE(waitForText("service-wait", "Base M44")) << text("service-wait");
    EXPECT_EQ(text("service-wait").find("device service"), std::string::npos) << text("service-wait");
    talk(kKey);
    release();
    ASSERT_TRUE(waitForText("device-state", "Connected"));
    ASSERT_TRUE(waitForText("registrations", "No headset is registered"));
}

// A green "Settings saved." stayed beside "Waiting for: saving…" of the next save.
// The next save takes it away when it starts.
TEST_F(PageTest, ASecondSaveTakesAwayTheFirstSavesSettingsSaved) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    click("setting-general-autoAnswer");
    click("save-settings");
    ASSERT_TRUE(waitForText("message", "Settings saved."));
    hold({"updateSettingsFor:with:completion:"});
    click("setting-general-autoAnswer");
    click("save-settings");
    ASSERT_TRUE(waitForText("save-settings", "Saving"));
    EXPECT_EQ(text("message").find("Settings saved."), std::string::npos) << text("message");
    release();
    ASSERT_TRUE(waitForText("message", "Settings saved."));
}

// "Restart the base" said nothing of the restart's end. It says that the base restarts,
// and that it is back once it is, or that it did not come back in time.
TEST_F(PageTest, ARestartIsSaidAndSoIsItsReturnOrThatItDidNotComeBack) {
    makeController();
    for (bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "comes back" : "does not come back");
        if (!comesBack) js("korvelPage.restartWaitMs = 1500; true");
        ASSERT_TRUE(restartedAndAway());
        if (comesBack) {
            plugIn(kKey);
            ASSERT_TRUE(waitForText("message", "is back after its restart")) << text("message");
            EXPECT_NE(text("message").find("Base M44"), std::string::npos) << text("message");
            ASSERT_TRUE(waitForText("device-state", "Connected"));
        } else {
            ASSERT_TRUE(waitForText("message", "did not come back")) << text("message");
            EXPECT_NE(text("message").find("Base M44"), std::string::npos) << text("message");
            EXPECT_TRUE(exists("#message.error"));
        }
    }
}

// A path typed into the file field and one click on Install with a real mouse started
// nothing when the button was held as a person holds it: the press took the focus from
// the field, whose change read the file meanwhile, and the release found no click to
// tell. The button held 150 ms and let go starts the update.
TEST_F(PageTest, InstallHeldDownAfterATypedPathStartsTheUpdate) {
    firmwareFiles();
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#firmware-path"));
    mouseClick("firmware-path");
    ASSERT_TRUE(waitUntil([&] { return js("document.activeElement.id").toString() == "firmware-path"; }));
    typeKeys(firmware_.string());
    ASSERT_TRUE(waitUntil([&] {
        return js("document.getElementById('firmware-path').value").toString().toStdString() == firmware_.string();
    }));
    settle();
    mouseClick("install-file", std::chrono::milliseconds(150));
    ASSERT_TRUE(waitForRequests("startFirmwareUpdate", 1)) << text("firmware");
    EXPECT_EQ(lastVerifiedPath(), firmware_.string());
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    EXPECT_EQ(requests("startFirmwareUpdate"), 1u);
}

// A base that read its file while the update of another base was taken up (a busy
// answer named that base) stayed "Reading the file…" for good: its install was
// dropped without a word. It leaves the step and says why nothing started.
TEST_F(PageTest, ABaseReadingItsFileWhenAnotherBasesUpdateIsTakenUpLeavesReading) {
    firmwareFiles();
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitUntil([&] { return selected() == kKey; }));
    hold({"firmwareInfoFor:completion:"});
    js(QString("(function (el) { el.value = %1; el.dispatchEvent(new Event('input', {bubbles: true})); })"
               "(document.getElementById('firmware-path')); true")
           .arg(QString::fromStdString(Json(firmware_.string()).dump())));
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "Reading the file"));
    // Another client's update of the other base: the next list is answered busy.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy, kOther);
    click("nav-refresh");
    ASSERT_TRUE(waitForText("firmware-other-update", "Base M48"));
    release();
    ASSERT_TRUE(waitForText("firmware-file-problem", "Base M48")) << text("firmware");
    EXPECT_FALSE(exists("#firmware-status")) << text("firmware-status");
    EXPECT_EQ(requests("verifyFirmware"), 0u);
    EXPECT_EQ(requests("startFirmwareUpdate"), 0u);
    *busy = false;
}

// Every step of an update that waits for an answer ends, by the answer or by its time
// limit with words: a request that is never answered left the step on the page for good.
TEST_F(PageTest, EveryStepThatWaitsEndsWithWordsWhenNoAnswerComes) {
    firmwareFiles();
    makeController();
    struct Case {
        const char* step;
        std::string held;  // the request that never answers
        const char* words;
    };
    const Case cases[] = {
        {"reading", "firmwareInfoFor:completion:", "no answer came"},
        {"verifying", "verifyFirmwareAtBookmark:with:completion:", "no answer came"},
        {"starting", "startFirmwareUpdateFor:withBookmark:completion:", "no answer came"},
        {"stopping", "stopFirmwareUpdateFor:completion:", "no answer came"},
    };
    // The steps' limits, shortened for the test (a step waits up to a minute).
    js("for (const step of Object.keys(korvelPage.updateWaitLimits)) korvelPage.updateWaitLimits[step] = 1500; true");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        updateState_ = gearbase::UpdateState::writing;
        percent_ = 30;
        auto held = holdBack({c.held});
        open("#/firmware-update/" + kKey);
        if (std::string(c.step) == "reading") {
            setValue("firmware-path", "");
            js(QString("(function (el) { el.value = %1; el.dispatchEvent(new Event('input', {bubbles: true})); })"
                       "(document.getElementById('firmware-path')); true")
                   .arg(QString::fromStdString(Json(firmware_.string()).dump())));
        } else {
            ASSERT_TRUE(firmwareFileChosen());
        }
        click("install-file");
        if (std::string(c.step) == "stopping") {
            ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
            click("stop-firmware-update");
        }
        ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
        ASSERT_TRUE(waitForText("firmware", c.words)) << text("firmware");
        if (std::string(c.step) == "stopping") {
            // The update goes on: it is followed to its end.
            EXPECT_TRUE(exists("#firmware-stop-refused"));
            updateState_ = gearbase::UpdateState::upToDate;
            ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
        } else {
            EXPECT_TRUE(waitUntil([&] { return !disabled("install-file"); })) << text("firmware");
        }
        intercept_ = nullptr;
        for (auto& call : held->take()) answer(call);
        ASSERT_TRUE(waitForAllAnswersHandled());
    }
}

// Stop was offered once a combined image's base part was written (its state passes
// "update pending" at 50 %, into the headset half), and the service refused it there.
// It goes once the firmware is written, and does not come back in the headset half.
TEST_F(PageTest, StopIsNotOfferedOnceTheFirmwareIsWritten) {
    firmwareFiles();
    makeController();
    struct Step {
        gearbase::UpdateState state;
        std::int64_t percent;
        bool stop;  // Stop offered
    };
    const std::vector<std::vector<Step>> updates = {
        // A combined image: the base part, then the headset part.
        {{gearbase::UpdateState::writing, 30, true},
         {gearbase::UpdateState::updatePending, 50, false},
         {gearbase::UpdateState::writing, 70, false},
         {gearbase::UpdateState::verifying, 90, false}},
        // A plain image, written up to three quarters, then restarting.
        {{gearbase::UpdateState::updatePending, 3, true},
         {gearbase::UpdateState::writing, 70, true},
         {gearbase::UpdateState::deviceRestarting, 98, false},
         {gearbase::UpdateState::verifying, 98, false}},
    };
    for (const auto& steps : updates) {
        updateState_ = steps.front().state;
        percent_ = steps.front().percent;
        ASSERT_TRUE(install(kKey));
        for (const Step& step : steps) {
            SCOPED_TRACE(std::to_string(step.percent));
            updateState_ = step.state;
            percent_ = step.percent;
            ASSERT_TRUE(waitUntil([&] {
                return js(QString("(document.getElementById('firmware-progress') || {}).value == %1").arg(step.percent))
                    .toBool();
            })) << text("firmware-progress-area");
            settle();
            EXPECT_EQ(exists("#stop-firmware-update"), step.stop) << text("firmware-progress-area");
        }
        updateState_ = gearbase::UpdateState::upToDate;
        ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    }
}

}  // namespace
}  // namespace webtest
