// The page on the paths where something goes wrong, in the real web engine against
// a Gearkeeper on a recording data source: a device service that ends during an
// update, a base that does not answer and answers again, a base plugged in while
// another one updates, work in progress that takes its time, texts left from
// before, words for failures, and bases whose serial numbers end alike. Each test
// sets up the situation and checks what a person sees; where the words are the
// page's to choose, only their key part is checked.
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/EventRecords.h"
#include "Gearbase/GearbaseError.h"
#include "Gearkeeper/LostPeer.h"
#include "Platform/Xpc/Connection.h"
#include "SharedModel/JSON.h"
#include "support/PageFixture.h"
#include "testing/FakeUpdateServer/FakeUpdateServer.h"

namespace webtest {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearbase::GearbaseError;
using pelmoraweb::WebViewHandler;

// Whether `text` has a match of the ECMAScript pattern, letter case aside.
bool has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern, std::regex::ECMAScript | std::regex::icase));
}

class FailurePathTest : public PageFixture {
protected:
    void SetUp() override {
        PageFixture::SetUp();
        settings_ = Json{{"general", {{"autoAnswer", false}, {"equalizer", "Normal"}, {"ringerVolumeBase", 3}}}};
        percent_ = 40;
    }

    // Waits (bounded) until the text of element `id` matches `pattern`.
    bool waitForMatch(const std::string& id, const std::string& pattern,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        bool found = waitUntil([&] { return has(text(id), pattern); }, timeout);
        if (!found) ADD_FAILURE() << id << " never matched /" << pattern << "/ (shows \"" << text(id) << "\")";
        return found;
    }
    bool enabled(const std::string& id) {
        return js(QString("(function (el) { return !!el && !el.disabled; })(document.getElementById('%1'))")
                      .arg(id.c_str()))
            .toBool();
    }
    std::string shownMessage() { return messageShown() ? text("message") : std::string(); }
    // The text of a base's card in the Devices view ("" without one).
    std::string card(const std::string& key) {
        return js(QString::fromStdString("(document.querySelector(\".device-card[data-key='" + key +
                                         "']\") || {}).textContent || ''"))
            .toString()
            .toStdString();
    }
    bool hasCard(const std::string& key) { return exists(".device-card[data-key='" + key + "']"); }
    void plugIn(const std::string& key) {
        keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(key)));
    }
    void unplug(const std::string& key) {
        keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(key)));
    }
    // The question asked on closing, and the dialog closed again.
    std::string closingQuestion() {
        const std::size_t before = handledEvents("confirmApplicationClosing");
        controller_->callWebHandler(WebViewHandler::confirmApplicationClosing);
        if (!waitForHandledEvents("confirmApplicationClosing", before + 1)) return {};
        waitUntil([&] { return !js("document.getElementById('dialog').hidden").toBool(); });
        const std::string question = text("dialog");
        click("close-cancel");
        return question;
    }

    // The firmware view of `key`, its file chosen and Install pressed: the update runs.
    bool updateRuns(const std::string& key) {
        open("#/firmware-update/" + key);
        if (!waitUntil([&] {
                return js("(document.getElementById('firmware-device') || {}).value").toString().toStdString() == key;
            })) {
            ADD_FAILURE() << "the firmware view did not show " << key;
            return false;
        }
        if (!firmwareFileChosen()) return false;
        click("install-file");
        return waitForText("firmware-status", "Writing the new firmware");
    }

    // Follows the page's timers (setTimeout, setInterval): from now on, what the page
    // sets is noted until it ran or was cleared.
    void watchTimers() {
        js(R"JS((function () {
  if (window.__timers) return true;
  const w = window.__timers = { seq: 0, pending: new Map() };
  const set = window.setTimeout.bind(window), clear = window.clearTimeout.bind(window);
  const every = window.setInterval.bind(window), stop = window.clearInterval.bind(window);
  window.setTimeout = function (fn, ms) {
    const args = Array.prototype.slice.call(arguments, 2);
    const entry = { seq: ++w.seq, ms: Number(ms) || 0 };
    const id = set(function () { w.pending.delete(id); if (typeof fn === 'function') fn.apply(window, args); }, ms);
    w.pending.set(id, entry);
    return id;
  };
  window.clearTimeout = function (id) { w.pending.delete(id); clear(id); };
  window.setInterval = function (fn, ms) {
    const args = Array.prototype.slice.call(arguments, 2);
    const id = every(function () { if (typeof fn === 'function') fn.apply(window, args); }, ms);
    w.pending.set(id, { seq: ++w.seq, ms: Number(ms) || 0 });
    return id;
  };
  window.clearInterval = function (id) { w.pending.delete(id); stop(id); };
  return true;
})())JS");
    }
    // Waits until each timer of up to `within` that the page had set by now has run
    // (or was cleared), then until what it sent has reached the application. A timer
    // that repeats never runs out: the wait fails.
    bool waitForTimersSetByNow(std::chrono::milliseconds within = std::chrono::seconds(3)) {
        const int upTo = js("window.__timers.seq").toInt();
        const QString pending =
            QString("Array.from(window.__timers.pending.values()).filter(e => e.seq <= %1 && e.ms <= %2).length")
                .arg(upTo)
                .arg(within.count());
        bool ran = waitUntil([&] { return js(pending).toInt() == 0; });
        if (!ran) ADD_FAILURE() << js(pending).toInt() << " timers of the page still run";
        fence();
        return ran;
    }
};

// ---- the device service ends during an update ---------------------------------------------

// The device service was killed while it wrote a base's firmware and was started
// again: the view kept "Writing the new firmware… 0 %" with Stop, polled the new
// service (which knows no update) for minutes and kept the selector, Install and
// Check greyed out. The update ends, saying that the device service stopped during
// it so that its end is not known, and what to do; the view is free and the polling
// ends.
TEST_F(FailurePathTest, AnUpdateTheDeviceServiceStoppedDuringEndsAndFreesTheView) {
    firmwareFiles();
    makeController();
    watchTimers();
    ASSERT_TRUE(updateRuns(kKey));

    // The service is started again: the new one has the base (it is still plugged in)
    // and answers the update's state with none, as a service that runs no update does.
    updateState_.reset();
    percent_ = 0;
    const std::size_t told = handledEvents("deviceServiceRestarted");
    controller_->callWebHandler(WebViewHandler::deviceServiceRestarted);
    controller_->callWebHandler(WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForHandledEvents("deviceServiceRestarted", told + 1));

    ASSERT_TRUE(waitForMatch("firmware-status", "device service"));
    const std::string status = text("firmware-status");
    EXPECT_TRUE(has(status, "not known")) << status;
    EXPECT_TRUE(has(status, "again")) << "says what to do: " << status;  // install again
    EXPECT_FALSE(exists("#stop-firmware-update"));
    for (const char* id : {"firmware-device", "install-file", "check-server-firmware"}) EXPECT_TRUE(enabled(id)) << id;
    EXPECT_FALSE(has(text("firmware"), "Writing the new firmware")) << text("firmware");

    // No more polling: every answer the page had asked for is in, and every timer it
    // had set has run, without a further question about the update.
    fence();
    ASSERT_TRUE(
        waitUntil([&] { return handledReplies("getFirmwareUpdateStatus") == requests("getFirmwareUpdateStatus"); }));
    const std::size_t polls = requests("getFirmwareUpdateStatus");
    waitForTimersSetByNow();
    EXPECT_EQ(requests("getFirmwareUpdateStatus"), polls);

    // The list says the same of the base: not updating.
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    EXPECT_FALSE(has(card(kKey), "Updating")) << card(kKey);
}

// ---- a base that does not answer, then does -----------------------------------------------

// "Not answering" stayed on the Devices card after the base answered again, even
// after Refresh; "Not answering (write error)" stayed on a base unplugged during a
// write and plugged back in. A list, or an insert and the list read after it, that
// says the base is fine wins over what was known of it before.
TEST_F(FailurePathTest, AListOrAnInsertThatSaysTheBaseIsFineEndsNotAnswering) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();

    // Silent on a Save, then answering again: Refresh on the Devices view.
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    click("setting-general-autoAnswer");
    refuseWith_ = failure(GearbaseError::deviceNotResponding);
    click("save-settings");
    ASSERT_TRUE(waitForText("device-state", "Not answering"));
    refuseWith_.reset();
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    ASSERT_TRUE(has(card(kKey), "Not answering")) << card(kKey);
    std::size_t lists = handledReplies("getDevices");
    click("nav-refresh");
    ASSERT_TRUE(waitForHandledReplies("getDevices", lists + 1));
    EXPECT_TRUE(has(card(kKey), "Connected")) << card(kKey);
    EXPECT_FALSE(has(card(kKey), "Not answering|does not answer")) << card(kKey);

    // The other base: a write error, the base unplugged and plugged back in.
    const std::size_t statuses = handledEvents("deviceStatusDidChange");
    keeper_->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
        DeviceID::fromKey(kOther),
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidWriteError, 0)));
    ASSERT_TRUE(waitForHandledEvents("deviceStatusDidChange", statuses + 1));
    ASSERT_TRUE(has(card(kOther), "Not answering \\(write error\\)")) << card(kOther);
    unplug(kOther);
    ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "Disconnected"); })) << card(kOther);
    lists = handledReplies("getDevices");
    plugIn(kOther);
    ASSERT_TRUE(waitForHandledReplies("getDevices", lists + 1));
    EXPECT_TRUE(has(card(kOther), "Connected")) << card(kOther);
    EXPECT_FALSE(has(card(kOther), "Not answering")) << card(kOther);
    open("#/device/" + kOther);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    EXPECT_TRUE(has(text("device-state"), "Connected")) << text("device-state");
}

// A base that stops answering is left out of the device service's lists, and what is
// asked of it answers "not responding". Devices and Refresh took its card away (the
// list taking its time with no sign of work), and on its page Refresh said
// "Disconnected" and "Plug it in again". Still plugged in, it stays listed as not
// answering with what the page knew of it; Refresh says that it works while it waits.
TEST_F(FailurePathTest, ABaseThatDoesNotAnswerStaysListedAsNotAnswering) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    open("#/devices");
    ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "Base M48"); })) << card(kOther);

    silence(kOther);
    hold({"devicesWithCompletion:"});  // the list waits out the base's answer
    click("nav-refresh");
    ASSERT_TRUE(waitForText("nav-refresh", "Refreshing"));
    EXPECT_EQ(js("document.getElementById('nav-refresh').getAttribute('aria-busy')").toString().toStdString(), "true");
    release();
    ASSERT_TRUE(waitForMatch("devices", "Not answering"));
    ASSERT_TRUE(waitForText("nav-refresh", "Refresh"));
    EXPECT_EQ(text("nav-refresh"), "Refresh");
    EXPECT_TRUE(has(card(kOther), "^Base M48 *Not answering")) << card(kOther);
    EXPECT_TRUE(has(card(kOther), "2\\.0\\.0")) << card(kOther);
    // The list that leaves it out marks it; the sentence comes with the answer to
    // the page's own question to the base, a moment later.
    EXPECT_TRUE(waitUntil([&] { return has(card(kOther), "does not answer"); })) << card(kOther);
    EXPECT_FALSE(has(card(kOther), "Disconnected")) << card(kOther);
    EXPECT_FALSE(exists(".device-card.disconnected"));
    EXPECT_TRUE(has(card(kKey), "Connected")) << card(kKey);

    // Its page: Refresh says that it does not answer, not that it is unplugged.
    open("#/device/" + kOther);
    ASSERT_TRUE(waitForText("device-serial", kOther));
    click("nav-refresh");
    ASSERT_TRUE(waitForAllAnswersHandled());
    EXPECT_TRUE(has(text("device-state"), "Not answering")) << text("device-state");
    EXPECT_FALSE(exists("#device-gone"));
    EXPECT_FALSE(has(text("device"), "not connected any more|Plug it in again|Disconnected")) << text("device");
    EXPECT_TRUE(has(shownMessage(), "does not answer")) << shownMessage();
    EXPECT_FALSE(has(shownMessage(), "disconnected")) << shownMessage();
    EXPECT_TRUE(enabled("restart"));
}

// "Not answering" stayed after the base answered again, until Refresh. The page learns
// it by itself: from an event of the base, or by asking a base marked not answering
// again while it is shown.
TEST_F(FailurePathTest, ABaseAnsweringAgainIsSeenWithoutRefresh) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    open("#/devices");
    ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "Base M48"); })) << card(kOther);
    const std::vector<std::pair<std::string, std::function<void()>>> ways{
        {"a status event of the base",
         [&] {
             keeper_->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
                 DeviceID::fromKey(kOther),
                 std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0)));
         }},
        {"a configuration message of the base",
         [&] {
             keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
                 DeviceID::fromKey(kOther), gearbase::ConfigMessageType::registrationsStatus));
         }},
        {"nothing but the page asking again", [] {}},
    };
    for (const auto& [way, tell] : ways) {
        SCOPED_TRACE(way);
        silence(kOther);
        click("nav-refresh");
        ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "Not answering"); })) << card(kOther);
        const std::size_t refreshes = requests("getDevices");
        talk(kOther);
        tell();
        ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "Connected"); })) << card(kOther);
        EXPECT_FALSE(has(card(kOther), "does not answer")) << card(kOther);
        EXPECT_TRUE(has(card(kOther), "Base M48")) << card(kOther);
        // The event's list aside, nothing was refreshed by hand.
        EXPECT_LE(requests("getDevices"), refreshes + 2);
    }

    // On its page: what could not be read while it did not answer is read once it does.
    silence(kOther);
    open("#/device/" + kOther);
    ASSERT_TRUE(waitForMatch("device-state", "Not answering"));
    ASSERT_TRUE(waitForMatch("device", "settings could not be read"));
    talk(kOther);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    EXPECT_TRUE(has(text("device-state"), "Connected")) << text("device-state");
}

// The page asks a base that does not answer again every few seconds, and each ask
// wrote its "does not answer" notice to the log at the error level. That it does not
// answer is logged once when it begins and once when it ends, below the error
// level, naming the base by its serial.
TEST_F(FailurePathTest, ABaseThatDoesNotAnswerIsLoggedWhenItStopsAndWhenItAnswersAgain) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    open("#/devices");
    ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "Base M48"); })) << card(kOther);
    gearkeepertest::clearLogLines();
    auto pageLines = [](const std::string& part) {
        std::vector<std::string> lines;
        for (const auto& line : logged())
            if (line.starts_with("[JS] ") && line.find(part) != std::string::npos) lines.push_back(line);
        return lines;
    };

    silence(kOther);
    for (int ask = 0; ask < 3; ++ask) {
        const std::size_t asked = requests("getDevice");
        click("nav-refresh");
        ASSERT_TRUE(waitForRequests("getDevice", asked + 1));
        ASSERT_TRUE(waitForAnswersHandled("getDevice"));
        ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "does not answer"); })) << card(kOther);
    }
    fence();
    ASSERT_TRUE(waitForAllAnswersHandled());
    // The list that leaves it out tells it first.
    const std::vector<std::string> began{"[JS] Base " + kOther +
                                         " does not answer (left out of the list); the page asks it again every "
                                         "few seconds while it is shown"};
    EXPECT_EQ(pageLines("not answer"), began);
    for (const std::string& line : gearkeepertest::errorLogLines())
        EXPECT_EQ(line.find("[JS] "), std::string::npos) << line;

    talk(kOther);
    click("nav-refresh");
    ASSERT_TRUE(waitUntil([&] { return has(card(kOther), "Connected"); })) << card(kOther);
    const std::vector<std::string> ended{"[JS] Base " + kOther + " answers again after it did not answer"};
    ASSERT_TRUE(waitUntil([&] { return !pageLines("answers again").empty(); }));
    click("nav-refresh");
    ASSERT_TRUE(waitForAllAnswersHandled());
    fence();
    EXPECT_EQ(pageLines("not answer"), (std::vector<std::string>{began[0], ended[0]}));
}

// Korvel › Stop Agent, then Devices: a plain line said that the helper was not
// running, without its "Start the helper", until Refresh. The helper's state is one
// field, and every view offers to start it while it does not run.
TEST_F(FailurePathTest, EveryViewOffersToStartTheHelperWhileItDoesNotRun) {
    makeController();
    ASSERT_TRUE(waitUntil([&] { return hasCard(kKey); }));
    keeper_->setUnavailablePayload(gearbase::helperNotRunningPayload());
    keeper_->configure(nullptr);
    controller_->callWebHandler(WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitFor("#start-helper"));
    const std::vector<std::pair<std::string, std::string>> views{
        {"#/devices", "#devices"},          {"#/device/" + kKey, "#device"},
        {"#/firmware-update", "#firmware"}, {"#/application-settings", "#application-settings"},
        {"#/diagnostics", "#diagnostics"},  {"#/devices", "#devices"},
    };
    for (const auto& [view, section] : views) {
        open(view);
        ASSERT_TRUE(waitFor(section)) << view;
        ASSERT_TRUE(waitForAllAnswersHandled()) << view;
        EXPECT_TRUE(exists("#start-helper")) << view;
        EXPECT_TRUE(has(text("helper"), "helper is not running")) << view << ": " << text("helper");
    }
    // The helper runs again: the bases are read, and the offer goes.
    keeper_->configure(source_);
    controller_->callWebHandler(WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitUntil([&] { return hasCard(kKey); }));
    EXPECT_FALSE(exists("#start-helper"));
    EXPECT_TRUE(js("document.getElementById('helper').hidden").toBool());
}

// The device service stopped (SIGSTOP) for 40 s during Refresh and Save: the page
// showed the old cards and no message for 38 s. After a few seconds it says that the
// device service has not answered yet, and what waits; the notice goes with the answers.
TEST_F(FailurePathTest, ADeviceServiceThatDoesNotAnswerIsSaidWithWhatWaits) {
    makeController();
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    click("setting-general-autoAnswer");
    hold({"devicesWithCompletion:", "updateSettingsFor:with:completion:"});
    click("nav-refresh");
    click("save-settings");
    ASSERT_TRUE(waitForMatch("service-wait", "device service has not answered", std::chrono::seconds(30)));
    ASSERT_TRUE(waitForMatch("service-wait", "saving the settings of Base M44", std::chrono::seconds(30)));
    EXPECT_TRUE(has(text("service-wait"), "the list of bases")) << text("service-wait");
    EXPECT_TRUE(has(text("save-settings"), "Saving")) << text("save-settings");
    release();
    ASSERT_TRUE(waitForText("message", "Settings saved"));
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('service-wait').hidden").toBool(); }))
        << text("service-wait");
}

// A window closed while the device service still owed it an answer that goes back
// to the window's thread (an update's state): the answer's completion reached for
// the window through the window's request table, which had gone with it. The
// answer is dropped, and a new window works.
TEST_F(FailurePathTest, AnAnswerThatComesAfterItsWindowClosedIsDropped) {
    makeController();
    ASSERT_TRUE(waitUntil([&] { return hasCard(kKey); }));
    hold({"firmwareUpdateStateFor:completion:"});
    js(QString("korvelBridge.callHandler('getFirmwareUpdateStatus', %1, function () {}); true")
           .arg(QString::fromStdString(Json(kKey).dump())));
    ASSERT_TRUE(waitUntil([&] { return heldCount() == 1; }));
    controller_.reset();
    release();
    ASSERT_TRUE(waitUntil([&] { return keeper_->pendingCount() == 0; }));
    makeController();
    EXPECT_TRUE(waitUntil([&] { return hasCard(kKey); }));
}

// The device service could not be reached (an older one still held its instance
// lock, or it was full and refused the helper's link): the list failed with "The
// bases could not be read: Try again…". It says now that the device service cannot
// be reached and that the helper keeps trying. Once the service answered, the page
// was told to read the bases (as after a restart) and listed the base, with the
// failure still beside the list. A list read well ends it.
TEST_F(FailurePathTest, AListReadAfterTheServiceCouldNotBeReachedTakesAwayItsFailure) {
    auto unreachable = std::make_shared<std::atomic<bool>>(true);
    intercept_ = [unreachable](RecordingGearbase::Call& call) {
        if (!*unreachable || call.selector.rfind("devices", 0) != 0) return false;
        return failWith(call, gearkeeper::withLostPeerPayload(gearkeeper::Peer::deviceService,
                                                              platform::archive::toErrorObject(
                                                                  platform::xpc::ConnectionError::serviceUnavailable)));
    };
    makeController();
    ASSERT_TRUE(waitForMatch("message", "bases could not be read"));
    EXPECT_TRUE(has(shownMessage(), "device service cannot be reached")) << shownMessage();
    EXPECT_TRUE(has(shownMessage(), "keeps trying")) << shownMessage();
    EXPECT_FALSE(hasCard(kKey));

    // The service answers now: the application has the page read the bases.
    *unreachable = false;
    const std::size_t lists = handledReplies("getDevices");
    controller_->callWebHandler(WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForHandledReplies("getDevices", lists + 1));
    ASSERT_TRUE(waitUntil([&] { return hasCard(kKey); }));
    EXPECT_FALSE(has(shownMessage(), "could not be read")) << shownMessage();
}

// ---- work in progress shows ---------------------------------------------------------------

// Save on a base that does not answer showed nothing until the answer came, 15 to 44
// seconds later. Save, Restart the base, Factory reset and Clear registrations say
// at once what runs and are disabled until the answer; then they are as before.
TEST_F(FailurePathTest, AControlSaysWhatRunsAndIsDisabledUntilTheAnswer) {
    struct Case {
        std::string id;
        std::string selector;  // of the request held
        std::string says;      // a pattern for the control's text while it runs
        bool confirm;
    };
    makeController();
    // The request of the selector `holding` is held until the test answers it.
    struct Held {
        std::mutex mutex;
        std::string holding;
        std::vector<std::function<void()>> answers;
    };
    auto held = std::make_shared<Held>();
    intercept_ = [held](RecordingGearbase::Call& call) {
        std::lock_guard lock(held->mutex);
        if (held->holding.empty() || call.selector.rfind(held->holding, 0) != 0) return false;
        // Answered later: not answering for a write, done for a command.
        if (auto* f = std::any_cast<Gearbase::SettingsCompletion>(&call.completion)) {
            held->answers.push_back([f = *f] { f(nullptr, failure(GearbaseError::deviceNotResponding)); });
        } else {
            held->answers.push_back(
                [f = std::any_cast<Gearbase::ErrorCompletion>(call.completion)] { f(std::nullopt); });
        }
        return true;
    };
    for (const Case& c : {Case{"save-settings", "updateSettingsFor", "Saving", false},
                          Case{"restart", "restartFor", "Restarting", false},
                          Case{"clear-registrations", "clearRegistrationsFor", "…", true},
                          Case{"factory-reset", "factoryResetFor", "…", true}}) {
        SCOPED_TRACE(c.id);
        open("#/device/" + kKey);
        ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
        if (c.id == "save-settings") click("setting-general-autoAnswer");
        ASSERT_TRUE(waitUntil([&] { return enabled(c.id); }));
        const std::string idle = text(c.id);
        {
            std::lock_guard lock(held->mutex);
            held->holding = c.selector;
            held->answers.clear();
        }
        click(c.id);
        if (c.confirm) click("confirm-yes");
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(held->mutex);
            return !held->answers.empty();
        })) << "the request was not sent";
        EXPECT_TRUE(waitUntil([&] { return text(c.id) != idle && has(text(c.id), c.says); }, std::chrono::seconds(10)))
            << "shows \"" << text(c.id) << "\"";
        EXPECT_FALSE(enabled(c.id));
        std::function<void()> answer;
        {
            std::lock_guard lock(held->mutex);
            held->holding.clear();
            answer = held->answers.front();
        }
        answer();
        EXPECT_TRUE(waitUntil([&] { return text(c.id) == idle && enabled(c.id); }))
            << "after the answer: \"" << text(c.id) << "\"";
    }
}

// ---- a base plugged in while another one updates ------------------------------------------

// The device service answers every list "Device is being updated, try again later"
// while an update runs: a base plugged in meanwhile did not show until the update
// ended. The new base shows from its insert event as a new base (not by its key) with
// "details after the update", and is read when the update ends; only the updating base is "Updating"; closing
// warns of an update only while one runs.
TEST_F(FailurePathTest, ABasePluggedInDuringAnotherBasesUpdateShowsAtOnce) {
    firmwareFiles();
    const std::string third = "ABCDEF0789";
    devices_.push_back(device(third, "Base M45", "3.0.0"));
    makeController();
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + third + "']"));
    ASSERT_TRUE(updateRuns(kKey));
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy, kKey, [](const std::string& key) { return key != kKey; });
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    const std::size_t inserts = handledEvents("addDevice");
    plugIn(kOther);
    ASSERT_TRUE(waitForHandledEvents("addDevice", inserts + 1));
    open("#/devices");
    ASSERT_TRUE(waitUntil([&] { return hasCard(kOther); }, std::chrono::seconds(10)))
        << "no card for the base plugged in: " << text("devices");
    // Its key is no name: a base the service does not describe yet is a new base.
    EXPECT_FALSE(has(card(kOther), kOther)) << card(kOther);
    EXPECT_TRUE(has(card(kOther), "New base")) << card(kOther);
    EXPECT_TRUE(has(card(kOther), "after the update")) << card(kOther);
    EXPECT_FALSE(has(card(kOther), "Updating")) << card(kOther);
    EXPECT_TRUE(has(card(kKey), "Updating")) << card(kKey);
    EXPECT_FALSE(has(card(third), "Updating")) << card(third);
    EXPECT_TRUE(has(closingQuestion(), "update"));

    // The update ends, and the service answers lists again: the new base is read, no
    // base is "Updating", and closing does not warn of an update.
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed on Base M44"));
    *busy = false;
    open("#/devices");
    EXPECT_TRUE(waitUntil([&] { return has(card(kOther), "Base M48"); })) << card(kOther);
    EXPECT_TRUE(has(card(kOther), "2\\.0\\.0")) << card(kOther);
    EXPECT_FALSE(has(card(kOther), "after the update")) << card(kOther);
    ASSERT_TRUE(waitForAllAnswersHandled());
    for (const std::string& key : {kKey, kOther, third}) EXPECT_FALSE(has(card(key), "Updating")) << card(key);
    EXPECT_FALSE(has(closingQuestion(), "update"));
}

// ---- the terminal -------------------------------------------------------------------------

// A list the device service answered busy during an update was asked again every
// 1.5 s until the update ended, each refusal an error line of the service; the read of
// the updating base that the Firmware view makes on opening said "could not be read"
// and logged it as an error; a file that is no firmware was logged as an error with an
// empty reason, and the page's advice ("Enter both links first.") as an error too. The
// end of the update the page follows reads the list again; advice and a file that
// cannot be used are notices, logged with their reason.
TEST_F(FailurePathTest, NothingIsAskedEveryMomentDuringAnUpdateAndNoticesAreNoErrors) {
    firmwareFiles();
    const std::filesystem::path notes = dir_.path() / "notes.txt";
    std::ofstream(notes) << "not firmware";
    notFirmware_ = [](const RecordingGearbase::Call& call) {
        return !call.texts.empty() && call.texts[0].find("notes") != std::string::npos;
    };
    makeController();
    watchTimers();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#start-download"));
    click("start-download");
    ASSERT_TRUE(waitForMatch("message", "both links"));
    setValue("firmware-path", notes.string());
    ASSERT_TRUE(waitForMatch("firmware-file-problem", "not a firmware file"));
    ASSERT_TRUE(waitUntil([&] {
        return std::ranges::any_of(logged(), [](const std::string& l) {
            return l.starts_with("[JS] The firmware file could not be read (ERROR_FWU_VERIFICATION_FAIL");
        });
    }));
    for (const std::string& line : gearkeepertest::errorLogLines())
        EXPECT_EQ(line.find("[JS] "), std::string::npos) << line;

    ASSERT_TRUE(updateRuns(kKey));
    auto busy = std::make_shared<std::atomic<bool>>(true);
    answerBusyWhile(busy, kKey, [](const std::string&) { return true; });
    open("#/devices");
    ASSERT_TRUE(waitFor("#device-list"));
    const std::size_t reads = requests("getDevice");
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitForRequests("getDevice", reads + 1));
    ASSERT_TRUE(waitForAnswersHandled("getDevice"));
    EXPECT_FALSE(messageShown()) << text("message");
    const std::size_t lists = requests("getDevices");
    controller_->callWebHandler(WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForRequests("getDevices", lists + 1));
    ASSERT_TRUE(waitForAnswersHandled("getDevices"));
    waitForTimersSetByNow();
    EXPECT_EQ(requests("getDevices"), lists + 1);
    for (const std::string& line : gearkeepertest::errorLogLines())
        EXPECT_EQ(line.find("[JS] "), std::string::npos) << line;

    // The update's end reads the list.
    *busy = false;
    updateState_ = gearbase::UpdateState::upToDate;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    ASSERT_TRUE(waitForRequests("getDevices", lists + 2));
}

// ---- the update checks of the menu --------------------------------------------------------

// Korvel › Check for Firmware Updates said "A base with newer firmware shows it on its
// card"; with an unreachable server the failure was only in the agent's log. The
// application has the page check each base, and the page says what came of it: what
// was found, that nothing is newer, or why the check failed.
TEST_F(FailurePathTest, AFirmwareCheckFromTheMenuSaysWhatCameOfIt) {
    using korvel::testing::FakeUpdateServer;
    FakeUpdateServer server;
    defaults_->setServerBaseURI(server.baseURL());
    const std::string path = server.firmwarePath({"Base M44", "usb", kKey, "1.2.3", "IPUI", kKey});
    struct Case {
        std::string name;
        std::function<void()> serverAnswers;
        std::string says;   // a pattern for the message
        std::string words;  // words the message holds
    };
    const std::vector<Case> cases{
        {"unreachable", [&] { server.answer("GET", path, FakeUpdateServer::Answer::with(500, "down")); },
         "update server.*(reach|answer)", "The update server could not be asked"},
        {"nothing newer", [&] { server.answer("GET", path, FakeUpdateServer::Answer::with(404, "")); },
         "no newer|up to date|nothing new", "has no newer firmware"},
        {"found",
         [&] {
             server.answerJSON(
                 path,
                 Json{{"link", server.url(FakeUpdateServer::downloadPath("base.fwu"))}, {"version", "1.3.0"}}.dump());
         },
         "1\\.3\\.0", "New firmware for Base M44 (ABCDEF0123): 1.3.0"},
    };
    makeController();
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.serverAnswers();
        const std::size_t checks = requests("checkFirmwareUpdate");
        const std::size_t told = handledEvents("checkForFirmwareUpdates");
        controller_->callWebHandler(WebViewHandler::checkForFirmwareUpdates);
        ASSERT_TRUE(waitForHandledEvents("checkForFirmwareUpdates", told + 1));
        ASSERT_TRUE(waitForRequests("checkFirmwareUpdate", checks + 1)) << "the page did not check the base";
        ASSERT_TRUE(waitForAnswersHandled("checkFirmwareUpdate"));
        EXPECT_TRUE(waitForMatch("message", c.says));
        EXPECT_TRUE(waitForText("message", c.words));
        EXPECT_FALSE(has(shownMessage(), "shows it on its card")) << shownMessage();
    }
}

// Korvel › Check for Configuration Updates said nothing at all. The application hands
// the helper's outcome of the check to the page, which says it: no update server, a
// check that failed and why, per base what was written or why not, or nothing new.
TEST_F(FailurePathTest, AConfigurationCheckFromTheMenuSaysWhatCameOfIt) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    struct Case {
        std::string name;
        Json summary;
        std::string says;  // a pattern for the message
        std::string kind;  // the message's class
    };
    const Json none = Json::array();
    const std::vector<Case> cases{
        {"no update server",
         {{"result", "failed"}, {"reason", "no-update-server"}, {"devices", none}},
         "No update server is set",
         "error"},
        {"the check failed",
         {{"result", "failed"}, {"reason", "server-unreachable"}, {"devices", none}},
         "check for new settings failed.*update server could not be reached",
         "error"},
        {"one base updated, one failed",
         {{"result", "checked"},
          {"devices",
           {{{"key", kKey}, {"serialNumber", kKey}, {"result", "updated"}},
            {{"key", kOther}, {"serialNumber", kOther}, {"result", "failed"}, {"reason", "base-refused"}}}}},
         "written to 1 of 2 bases.*Base M48 \\(0123456789\\): the base did not take the new settings",
         "error"},
        {"nothing new",
         {{"result", "checked"},
          {"devices",
           {{{"key", kKey}, {"serialNumber", kKey}, {"result", "nothing-new"}},
            {{"key", kOther}, {"serialNumber", kOther}, {"result", "nothing-new"}}}}},
         "no new settings",
         "success"},
    };
    makeController();
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kOther + "']"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t told = handledEvents("configurationCheckDone");
        controller_->callWebHandler(WebViewHandler::configurationCheckDone, c.summary);
        ASSERT_TRUE(waitForHandledEvents("configurationCheckDone", told + 1));
        EXPECT_TRUE(waitForMatch("message", c.says));
        EXPECT_EQ(js("document.getElementById('message').className").toString().toStdString(), c.kind);
    }
}

// ---- texts left from before ---------------------------------------------------------------

// "The signature file was not found" of the last file stayed at the top while the
// next file showed "Found beside the firmware file".
TEST_F(FailurePathTest, ANewFileTakesAwayTheNoticeAboutTheLastFilesSignature) {
    firmwareFiles();
    const std::filesystem::path unsigned_ = dir_.path() / "unsigned.fwu";
    std::ofstream(unsigned_) << "firmware without signature";
    intercept_ = [](RecordingGearbase::Call& call) {
        if (call.selector.rfind("verifyFirmware", 0) != 0) return false;
        std::any_cast<Gearbase::ErrorCompletion>(call.completion)(
            failure(GearbaseError::fwuVerificationMissingSignatureFile, "No signature file"));
        return true;
    };
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(firmwareFileChosen(unsigned_));
    // None was found beside it: the user names one that is not there.
    setValue("firmware-signature", unsigned_.string() + ".sig");
    click("install-file");
    ASSERT_TRUE(waitForMatch("firmware-status", "signature file was not found"));
    intercept_ = nullptr;
    const std::size_t reads = handledReplies("getFirmwareFileInfo");
    ASSERT_TRUE(firmwareFileChosen());
    ASSERT_TRUE(waitForHandledReplies("getFirmwareFileInfo", reads + 1));
    ASSERT_TRUE(waitForText("firmware-signature-hint", "Found beside the firmware file"));
    EXPECT_FALSE(has(shownMessage(), "signature file was not found")) << shownMessage();
    EXPECT_FALSE(has(text("firmware"), "signature file was not found")) << text("firmware");
}

// A "Firmware installed on …" seen minutes before showed again each time the
// Firmware view was opened.
TEST_F(FailurePathTest, AnInstalledNoticeSeenDoesNotShowAgainWhenTheViewIsOpenedAgain) {
    firmwareFiles();
    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed on Base M44"));
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#firmware-path"));
    // What the view read on opening is in.
    ASSERT_TRUE(waitForAnswersHandled("getDevice"));
    ASSERT_TRUE(waitForAnswersHandled("getApplicationSettings"));
    EXPECT_FALSE(has(text("firmware"), "Firmware installed")) << text("firmware");
    EXPECT_FALSE(has(shownMessage(), "Firmware installed")) << shownMessage();
}

// A base pulled as its update ended: "Installed: base 1.2.3" (the old version) stood
// beside "Firmware installed". The view says that the version shows once the base is
// back, and shows it then.
TEST_F(FailurePathTest, AfterALateUnplugTheInstalledVersionShowsOnceTheBaseIsBack) {
    firmwareFiles();
    percent_ = 90;
    makeController();
    ASSERT_TRUE(updateRuns(kKey));
    unplug(kKey);
    devices_.clear();
    ASSERT_TRUE(waitForText("message", "restarts to finish its firmware update"));
    updateState_ = gearbase::UpdateState::upToDate;
    percent_ = 100;
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed on Base M44"));
    EXPECT_FALSE(has(text("firmware-current"), "1\\.2\\.3")) << text("firmware-current");
    EXPECT_TRUE(has(text("firmware-current"), "back")) << text("firmware-current");

    devices_ = {device(kKey, "Base M44", "1.3.0")};
    plugIn(kKey);
    EXPECT_TRUE(waitUntil([&] { return has(text("firmware-current"), "1\\.3\\.0"); })) << text("firmware-current");
}

// "Looking for a new version…" stayed after the application's own dialog had said
// what came of the check (the page is told nothing of its end): once the check's
// request is answered, no notice says that a check still runs.
TEST_F(FailurePathTest, TheApplicationUpdateCheckLeavesNoRunningNoticeBehind) {
    defaults_->setToolUpdatesURI("https://feed.example/appcast.xml");
    int checks = 0;
    environment_.checkForUpdates = [&checks] { ++checks; };
    makeController();
    open("#/application-settings");
    ASSERT_TRUE(waitUntil([&] {
        return js("(document.getElementById('app-feed') || {}).value === 'https://feed.example/appcast.xml'").toBool();
    }));
    click("check-app-update");
    ASSERT_TRUE(waitForHandledReplies("checkApplicationUpdate", 1));
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(has(shownMessage(), "Looking for")) << shownMessage();
    EXPECT_FALSE(has(shownMessage(), "…$")) << shownMessage();
}

// ---- words --------------------------------------------------------------------------------

// A firmware file with one byte changed got "Use the signature file that came with this
// firmware"; the check cannot tell which of the two is wrong.
TEST_F(FailurePathTest, AFileThatDoesNotMatchItsSignatureSaysEitherMayBeWrong) {
    firmwareFiles();
    intercept_ = [](RecordingGearbase::Call& call) {
        if (call.selector.rfind("verifyFirmware", 0) != 0) return false;
        std::any_cast<Gearbase::ErrorCompletion>(call.completion)(
            failure(GearbaseError::fwuVerificationFail, "error:02000068:rsa routines::bad signature"));
        return true;
    };
    makeController();
    ASSERT_TRUE(install(kKey));
    ASSERT_TRUE(waitForMatch("firmware-status", "do not match"));
    for (const std::string& shown : {text("firmware-status"), shownMessage()}) {
        if (shown.empty()) continue;
        EXPECT_TRUE(has(shown, "damaged")) << shown;
        EXPECT_TRUE(has(shown, "(another|other|different) file")) << shown;
        EXPECT_FALSE(has(shown, "Use the signature file that came with this firmware")) << shown;
    }
}

// A download link the application does not take (not https) read "The firmware
// update of … failed: The link was not taken", and stayed on the base's card.
TEST_F(FailurePathTest, ARefusedDownloadLinkIsNoFailedUpdateAndStaysOffTheCard) {
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#download-firmware-link"));
    click("firmware-advanced");
    setValue("download-firmware-link", "ftp://files.example/base.fwu");
    setValue("download-signature-link", "ftp://files.example/base.fwu.sig");
    click("start-download");
    ASSERT_TRUE(waitForHandledReplies("startFileDownload", 1));
    ASSERT_TRUE(waitUntil([&] { return has(text("firmware") + shownMessage(), "link"); }))
        << text("firmware") << " / " << shownMessage();
    for (const std::string& shown : {text("firmware"), shownMessage()}) {
        EXPECT_FALSE(has(shown, "firmware update[^.]*failed")) << shown;
        EXPECT_FALSE(has(shown, "Details: ERROR_UNKNOWN")) << shown;
    }
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + kKey + "']"));
    EXPECT_FALSE(has(card(kKey), "link")) << card(kKey);
    EXPECT_FALSE(exists(".device-card[data-key='" + kKey + "'] .card-message"));
}

// A failure whose cause is not known ended in "Details: ERROR_UNKNOWN": the message
// says what was asked and that it failed.
TEST_F(FailurePathTest, NoMessageEndsInAnUnknownErrorsType) {
    makeController();
    // A link that no browser opens.
    open("#/application-settings");
    click("open-support");
    ASSERT_TRUE(waitForHandledReplies("openUrl", 1));
    ASSERT_TRUE(waitUntil([&] { return messageShown(); }));
    EXPECT_FALSE(has(text("message"), "Details: ERROR_UNKNOWN\\s*$")) << text("message");

    // A restart the base failed without a cause.
    intercept_ = [](RecordingGearbase::Call& call) {
        if (call.selector.rfind("restartFor", 0) != 0) return false;
        std::any_cast<Gearbase::ErrorCompletion>(call.completion)(failure(GearbaseError::unknown));
        return true;
    };
    open("#/device/" + kKey);
    ASSERT_TRUE(waitFor("#restart"));
    const std::size_t answers = handledReplies("restart");
    click("restart");
    ASSERT_TRUE(waitForHandledReplies("restart", answers + 1));
    ASSERT_TRUE(waitUntil([&] { return messageShown(); }));
    EXPECT_FALSE(has(text("message"), "Details: ERROR_UNKNOWN\\s*$")) << text("message");
    EXPECT_TRUE(has(text("message"), "restart")) << "names what was asked: " << text("message");
}

// ---- the page says only what it knows -----------------------------------------------------

// The page of a base that did not answer said "No headset is registered to this base."
// though its registrations had never been read, and so did the page of any base until
// their read came. The page says that they are being read, or that they could not be,
// until a read tells what they are.
TEST_F(FailurePathTest, RegistrationsAreToldOnlyOnceAReadOfThemTellsThem) {
    devices_.push_back(device(kOther, "Base M48", "2.0.0"));
    makeController();
    ASSERT_TRUE(waitUntil([&] { return hasCard(kKey) && hasCard(kOther); }));

    // Being read.
    hold({"registrationsFor:completion:"});
    open("#/device/" + kKey);
    ASSERT_TRUE(waitForText("device-serial", kKey));
    ASSERT_TRUE(waitForRequests("getRegistrations", 1));
    EXPECT_TRUE(has(text("registrations"), "Reading the registered headsets")) << text("registrations");
    release();
    ASSERT_TRUE(waitForMatch("registrations", "No headset is registered to this base"));

    // A base that does not answer: its registrations were never read.
    silence(kOther);
    open("#/device/" + kOther);
    ASSERT_TRUE(waitForMatch("device-state", "Not answering"));
    ASSERT_TRUE(waitForMatch("registrations", "headsets registered to this base could not be read"));
    EXPECT_FALSE(has(text("device"), "No headset")) << text("device");

    // It answers again: the read that works tells what they are.
    talk(kOther);
    ASSERT_TRUE(waitForMatch("registrations", "No headset is registered to this base", std::chrono::seconds(30)));
}

// Save on a base that does not answer said "The device service has not answered for
// 12 s", and so did a list the helper kept waiting right after its start ("… for 56
// s"). The line names the part that keeps the page waiting, as far as the page knows
// it: the helper while it is not known to run, a base known not to answer, a base or
// the device service (which waits for the base) for a request about a base, and
// otherwise the device service.
TEST_F(FailurePathTest, AWaitNamesThePartThatKeepsThePageWaiting) {
    auto helperAway = [&](platform::archive::UserInfo payload, const std::string& says) {
        keeper_->setUnavailablePayload(std::move(payload));
        keeper_->configure(nullptr);
        controller_->callWebHandler(WebViewHandler::refreshDevices);
        ASSERT_TRUE(waitForMatch("helper", says));
        // The helper is linked: the application asks the page to read the bases again.
        keeper_->configure(source_);
    };
    auto refreshDevices = [&] { controller_->callWebHandler(WebViewHandler::refreshDevices); };
    auto restart = [&] {
        open("#/device/" + kKey);
        ASSERT_TRUE(waitForText("device-serial", kKey));
        click("restart");
    };
    struct Case {
        std::string name;
        std::function<void()> before;
        std::set<std::string> held;
        std::function<void()> ask;
        std::string says;  // a pattern for the whole line
    };
    const std::vector<Case> cases{
        {"the device service, for a list",
         [] {},
         {"devicesWithCompletion:"},
         refreshDevices,
         "^The device service has not answered for \\d+ s\\. Waiting for: the list of bases\\.$"},
        {"a base, or the device service that waits for it",
         [] {},
         {"restartFor:completion:"},
         restart,
         "^No answer has come from Base M44 \\(ABCDEF0123\\) through the device service for \\d+ s\\. "
         "Waiting for: the restart of Base M44 \\(ABCDEF0123\\)\\.$"},
        {"a base known not to answer",
         [&] {
             open("#/device/" + kKey);
             ASSERT_TRUE(waitForText("device-serial", kKey));
             silence(kKey);
             click("nav-refresh");
             ASSERT_TRUE(waitForMatch("device-state", "Not answering"));
         },
         {"restartFor:completion:"},
         restart,
         "^Base M44 \\(ABCDEF0123\\) has not answered for \\d+ s\\. Waiting for: the restart of Base M44"},
        {"the helper that starts",
         [&] { helperAway(gearbase::helperStartingPayload(), "helper is starting"); },
         {"devicesWithCompletion:"},
         refreshDevices,
         "^The helper has not answered for \\d+ s\\. Waiting for: the list of bases\\.$"},
        {"the helper that was not running",
         [&] { helperAway(gearbase::helperNotRunningPayload(), "helper is not running"); },
         {"devicesWithCompletion:"},
         refreshDevices,
         "^The helper has not answered for \\d+ s\\. Waiting for: the list of bases\\.$"},
    };
    makeController();
    ASSERT_TRUE(waitUntil([&] { return hasCard(kKey); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        hold(c.held);
        c.ask();
        ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('service-wait').hidden").toBool(); }));
        EXPECT_TRUE(has(text("service-wait"), c.says)) << text("service-wait");
        talk(kKey);
        release();
        ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('service-wait').hidden").toBool(); }))
            << text("service-wait");
    }
}

// After a download from links (links typed under Advanced; the update server's offer
// downloads alike) the Signature field held the downloaded signature and Install was
// offered, while the hint beside it said "No signature file was found beside the
// firmware file. Enter the path of the signature file …". The hint says where the
// signature in the field comes from.
TEST_F(FailurePathTest, AfterADownloadTheSignatureHintAgreesWithTheField) {
    using korvel::testing::FakeUpdateServer;
    FakeUpdateServer server;
    for (const char* name : {"base.fwu", "base.fwu.sig"}) {
        server.answer("GET", FakeUpdateServer::downloadPath(name),
                      FakeUpdateServer::Answer::with(200, std::string(2000, 'x'), "application/octet-stream"));
    }
    makeController();
    open("#/firmware-update/" + kKey);
    ASSERT_TRUE(waitFor("#download-firmware-link"));
    click("firmware-advanced");
    setValue("download-firmware-link", server.url(FakeUpdateServer::downloadPath("base.fwu")));
    setValue("download-signature-link", server.url(FakeUpdateServer::downloadPath("base.fwu.sig")));
    click("start-download");
    ASSERT_TRUE(waitForHandledReplies("firmwareInfo", 1));
    ASSERT_TRUE(waitUntil([&] { return enabled("install-file"); }));
    const std::string signature = js("document.getElementById('firmware-signature').value").toString().toStdString();
    EXPECT_FALSE(signature.empty());
    EXPECT_FALSE(has(text("firmware"), "No signature file was found")) << text("firmware");
    EXPECT_TRUE(has(text("firmware-signature-hint"), "Downloaded from the signature link"))
        << text("firmware-signature-hint");
}

// An update server's failure stayed on a base's card through an unplug and a replug,
// and "The base was reset to its factory settings." came back at the top of its page
// once it was plugged in again. A base plugged in again starts without what was said
// of it before; only the end of a failed firmware update stays in sight.
TEST_F(FailurePathTest, ABasePluggedInAgainStartsWithoutTheNoticesOfBefore) {
    using korvel::testing::FakeUpdateServer;
    FakeUpdateServer server;
    server.answer("GET", server.firmwarePath({"Base M44", "usb", kKey, "1.2.3", "IPUI", kKey}),
                  FakeUpdateServer::Answer::with(500, "down for maintenance"));
    defaults_->setServerBaseURI(server.baseURL());
    firmwareFiles();
    auto onItsPage = [&] { return shownMessage(); };
    auto onItsCard = [&] { return card(kKey); };
    struct Case {
        std::string name;
        std::function<void()> say;
        std::string view;  // where it shows, and where the base is unplugged and plugged in again
        std::function<std::string()> shown;
        std::string words;
        bool stays;
    };
    const std::vector<Case> cases{
        {"an update server's failure",
         [&] {
             open("#/firmware-update/" + kKey);
             ASSERT_TRUE(waitFor("#check-server-firmware"));
             click("check-server-firmware");
             ASSERT_TRUE(waitForHandledReplies("checkFirmwareUpdate", 1));
         },
         "#/devices", onItsCard, "The update server could not be asked", false},
        {"a factory reset done",
         [&] {
             open("#/device/" + kKey);
             ASSERT_TRUE(waitFor("#factory-reset"));
             click("factory-reset");
             click("confirm-yes");
         },
         "#/device/" + kKey, onItsPage, "reset to its factory settings", false},
        {"a failed firmware update",
         [&] {
             failUpdateStates(failure(GearbaseError::fwuStatus, "No response"), kKey);
             ASSERT_TRUE(install(kKey));
             ASSERT_TRUE(waitForMatch("firmware-status", "failed"));
         },
         "#/devices", onItsCard, "The firmware update of Base M44 .* failed", true},
    };
    makeController();
    ASSERT_TRUE(waitUntil([&] { return hasCard(kKey); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.say();
        open(c.view);
        ASSERT_TRUE(waitUntil([&] { return has(c.shown(), c.words); })) << c.shown();
        // The badge of the base, on its card or its page.
        auto state = [&] { return c.view == "#/devices" ? card(kKey) : text("device-state"); };
        unplug(kKey);
        ASSERT_TRUE(waitUntil([&] { return has(state(), "Disconnected"); })) << state();
        const std::size_t lists = handledReplies("getDevices");
        plugIn(kKey);
        ASSERT_TRUE(waitForHandledReplies("getDevices", lists + 1));
        ASSERT_TRUE(waitUntil([&] { return has(state(), "Connected"); })) << state();
        ASSERT_TRUE(waitForAllAnswersHandled());
        if (c.stays) {
            EXPECT_TRUE(has(c.shown(), c.words)) << c.shown();
        } else {
            EXPECT_FALSE(has(c.shown(), c.words)) << c.shown();
        }
    }
}

// With three bases of one model plugged in, one was named "M44 (…110001A1)" where
// "M44 (…01A1)" tells it apart from them: a base long gone whose serial number ended
// alike was still told apart. Names are told apart among the bases listed now.
TEST_F(FailurePathTest, NamesAreToldApartOnlyFromTheBasesListedNow) {
    const std::string first = "KV110001A1";
    const std::string gone = "KV210001A1";
    devices_ = {device(first, "M44", "1.2.3"), device(gone, "M44", "1.2.3"), device("KV3000B2B2", "M44", "1.2.3"),
                device("KV4000C3C3", "M44", "1.2.3")};
    makeController();
    open("#/firmware-update/" + first);
    const QString option = QString::fromStdString(
        "(Array.from(document.querySelectorAll('#firmware-device option')).find(function (o) { return o.value === '" +
        first + "'; }) || {}).text || ''");
    auto named = [&] { return js(option).toString().toStdString(); };
    ASSERT_TRUE(waitUntil([&] { return named() == "M44 (…110001A1)"; })) << named();

    // Unplugged, and the list no longer has it.
    devices_.erase(devices_.begin() + 1);
    unplug(gone);
    const std::size_t lists = handledReplies("getDevices");
    click("nav-refresh");
    ASSERT_TRUE(waitForHandledReplies("getDevices", lists + 1));
    EXPECT_TRUE(waitUntil([&] { return named() == "M44 (…01A1)"; })) << named();
}

// ---- bases whose serial numbers end alike -------------------------------------------------

// A message names a base by the end of its serial number, as much of it as tells it
// apart from the other bases of its model. Made while a base whose serial ends alike
// was not yet there, "M44 (…00A1)" then named two bases: the name is told apart for
// as long as the message stands.
TEST_F(FailurePathTest, BasesWhoseSerialsEndAlikeAreToldApartWhileTheMessageStands) {
    const std::string first = "D0000100A1";
    const std::string second = "D0000200A1";
    const std::string third = "D0000300C3";
    firmwareFiles();
    devices_ = {device(first, "M44", "1.2.3"), device(third, "M44", "1.2.3")};
    // The first base's update fails: its message stands until its next update.
    intercept_ = [first](RecordingGearbase::Call& call) {
        if (call.selector.rfind("firmwareUpdateState", 0) != 0 || call.deviceKey != first) return false;
        std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(call.completion)(
            nullptr, failure(GearbaseError::fwuStatus, "No response"));
        return true;
    };
    makeController();
    open("#/firmware-update/" + first);
    ASSERT_TRUE(waitUntil([&] {
        return js("(document.getElementById('firmware-device') || {}).value").toString().toStdString() == first;
    }));
    ASSERT_TRUE(firmwareFileChosen());
    click("install-file");
    ASSERT_TRUE(waitForText("firmware-status", "M44 (…00A1)"));
    open("#/device/" + first);
    ASSERT_TRUE(waitFor("#setting-general-autoAnswer"));
    ASSERT_TRUE(waitForText("message", "M44 (…00A1)"));

    devices_.push_back(device(second, "M44", "1.2.3"));
    const std::size_t lists = handledReplies("getDevices");
    plugIn(second);
    ASSERT_TRUE(waitForHandledReplies("getDevices", lists + 1));
    EXPECT_TRUE(waitUntil([&] { return has(text("message"), "100A1"); }, std::chrono::seconds(10))) << text("message");
    open("#/devices");
    ASSERT_TRUE(waitFor(".device-card[data-key='" + second + "']"));
    EXPECT_TRUE(has(card(first), "100A1")) << card(first);
}

}  // namespace
}  // namespace webtest
