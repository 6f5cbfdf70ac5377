// A scripted tour of the application's own page in the real web engine: it clicks
// through the page's controls (never calling the bridge itself) against a
// Gearkeeper on a data source that answers every request, the fake update server
// and the dialog doubles, and checks the traffic: each of the 40 requests with a
// well-formed payload and its answer reaching the page, and each of the 10 calls
// into the page changing what the page shows or does.
#include <fstream>
#include <map>
#include <set>

#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "Gearbase/DeviceRecords.h"
#include "Gearbase/EventRecords.h"
#include "Gearbase/GearbaseError.h"
#include "SharedModel/JSON.h"
#include "support/WebFixture.h"

namespace webtest {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using korvel::testing::FakeUpdateServer;
using Kind = pelmoraweb::WebBridge::Traffic::Kind;

// The one base this data source lists. wellFormed demands exactly this key of each request that
// names a base, so a request for another base fails the tour.
const std::string kKey = "ABCDEF0123";

// A new object for each answer, always with a hidSuccess status. A state such as "read error" on
// the page can therefore come only from an event, not from a list read.
std::shared_ptr<gearbase::Device> device() {
    return std::make_shared<gearbase::Device>(
        DeviceID::fromKey(kKey), nullptr, "Base M44", std::string("Headset M40"), std::nullopt, "1.2.3",
        std::string("4.5.6"), "2026-01-01", std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

// Carries just the two settings the tour relies on; the language is a parameter so that a read
// after a save can give back what was saved.
std::shared_ptr<gearbase::DeviceSettings> settings(std::int64_t language = 1033) {
    return sharedmodel::object<gearbase::DeviceSettings>(Json{{"audioPrompt", {{"voicePromptLanguage", language}}},
                                                              {"general", {{"ehsSettings", {{"phoneName", "Desk"}}}}}});
}

// Replaces the outside world with counters and canned answers: the file dialog, links,
// termination, the update check and the helper are functions in environment_, and the device side
// is answer(). The test drives the page and then reads these members to see what got through.
class TourTest : public WebFixture {
protected:
    void SetUp() override {
        // Has to run first: it creates source_ and fills environment_, and the lines below
        // override some of its entries before the controller is constructed.
        WebFixture::SetUp();
        firmware_ = dir_.path() / "chosen.fwu";
        std::ofstream(firmware_) << "chosen firmware";
        // The signature sits beside the firmware under the full name plus ".sig", here
        // chosen.fwu.sig.
        std::ofstream(firmware_.string() + ".sig") << "chosen signature";
        // 1 << 20 is 1,048,576, well above the 20,000 bytes of each file the server below sends.
        environment_.maxFirmwareFileSize = 1 << 20;
        // Answers at once with firmware_, as if the user had picked it, so no dialog opens and
        // nothing waits for a person.
        environment_.chooseFirmwareFile = [this](QWidget*, const QString&, const QStringList&,
                                                 pelmoraweb::FileChooserDone done) {
            done(pelmoraweb::FileChooserResponse::ok, {firmware_.string()});
        };
        environment_.openUrl = [this](const QUrl& url) {
            opened_.push_back(url.toString().toStdString());
            return true;
        };
        // Only counted, so the program survives the closing step and the tour can go on after it.
        environment_.terminateApplication = [this] { ++terminations_; };
        environment_.checkForUpdates = [this] { ++updateChecks_; };
        environment_.startHelper = [this] { ++helperStarts_; };
        source_->setResponder([this](RecordingGearbase::Call& call) { answer(call); });
        for (const char* name : {"tour.fwu", "tour.sig"}) {
            // 20,000 bytes in chunks of 10,000 make two pieces. Between them the transfer stands
            // at half, which gives the tour a bar value strictly between 0 and 100 to see.
            FakeUpdateServer::Answer body =
                FakeUpdateServer::Answer::with(200, std::string(20000, 'x'), "application/octet-stream");
            // Half at once, the rest after a pause long enough for the page to poll.
            body.chunkBytes = 10000;
            body.chunkDelay = std::chrono::milliseconds(3000);
            server_.answer("GET", FakeUpdateServer::downloadPath(name), body);
        }
    }

    // Answers every request as a working device would.
    void answer(RecordingGearbase::Call& call) {
        // The answer is chosen by the type of the completion, not by the selector: the pointer
        // form of any_cast gives null unless the stored type is exactly the one asked for, so one
        // branch can serve several requests.
        const std::any& c = call.completion;
        // Requests that report nothing but success or failure all succeed.
        if (auto* f = std::any_cast<Gearbase::ErrorCompletion>(&c)) return (*f)(std::nullopt);
        if (auto* f = std::any_cast<Gearbase::DevicesCompletion>(&c)) return (*f)({device()}, std::nullopt);
        if (auto* f = std::any_cast<Gearbase::DevicesLiteCompletion>(&c)) {
            return (*f)({std::make_shared<gearbase::DeviceLite>(DeviceID::fromKey(kKey), "Base M44", nullptr)},
                        std::nullopt);
        }
        if (auto* f = std::any_cast<Gearbase::DeviceCompletion>(&c)) return (*f)(device(), std::nullopt);
        if (auto* f = std::any_cast<Gearbase::SettingsCompletion>(&c)) {
            // The base takes the language it is sent.
            if (call.settings && call.settings->audioPrompt() && call.settings->audioPrompt()->voicePromptLanguage()) {
                // Remembered so that later settings reads return the saved language: after the
                // tour saves 1031, settings(language_) carries 1031 instead of 1033.
                language_ = *call.settings->audioPrompt()->voicePromptLanguage();
            }
            // A write gets back the settings it sent; a plain read, which carries none, gets
            // settings built from language_.
            return (*f)(call.settings ? call.settings : settings(language_), std::nullopt);
        }
        if (auto* f = std::any_cast<Gearbase::SettingsAndListsCompletion>(&c)) {
            // Two languages, which is why the tour waits for exactly two options in the language
            // list.
            return (*f)(settings(language_), std::vector<std::int64_t>{1033, 1031},
                        std::vector<std::string>{"-", "Desk"}, std::nullopt);
        }
        if (auto* f = std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(&c)) {
            // Writing until the test lets the update end, then the restart, then up to date.
            const bool done = finishUpdate_ && ++statePolls_ > 2;
            // The polls are counted only once finishUpdate_ is set, because && stops before the
            // increment. Until then each answer is 50 and writing; after it, polls 1 and 2 say 50
            // and restarting, and poll 3 onwards says 100 and up to date.
            return (*f)(std::make_shared<gearbase::FirmwareUpdateState>(
                            done ? 100 : 50, done            ? gearbase::UpdateState::upToDate
                                             : finishUpdate_ ? gearbase::UpdateState::deviceRestarting
                                                             : gearbase::UpdateState::writing),
                        std::nullopt);
        }
        if (auto* f = std::any_cast<Gearbase::FirmwareInfoCompletion>(&c)) {
            // The same details for whatever file is asked about, so the made-up contents of the
            // chosen and downloaded files do not matter.
            return (*f)(std::make_shared<gearbase::FirmwareInfo>("M44", "Base M44", "2026-02-02"), std::nullopt);
        }
        if (auto* f = std::any_cast<Gearbase::TextsCompletion>(&c)) {
            return (*f)(std::vector<std::string>{"-", "Desk"}, std::nullopt);
        }
        if (auto* f = std::any_cast<Gearbase::DeviceIDCompletion>(&c))
            return (*f)(DeviceID::fromKey(kKey), std::nullopt);
        if (auto* f = std::any_cast<Gearbase::IntegersCompletion>(&c)) {
            return (*f)(std::vector<std::int64_t>{1033, 1031}, std::nullopt);
        }
        if (auto* f = std::any_cast<Gearbase::RegistrationsCompletion>(&c)) {
            return (*f)(
                {std::make_shared<gearbase::Registration>("Headset M40", DeviceID::fromKey("0011223344"), true)},
                std::nullopt);
        }
        // A completion type not handled above fails the test by name here, instead of showing up
        // later as an answer that never came.
        ADD_FAILURE() << "no answer for " << call.selector;
    }

    // The names whose answers reached the page's callbacks.
    std::set<std::string> answeredInPage() {
        // Reads the list that the test's wrapper around callHandler fills. A set is enough, since
        // the final check asks only whether a name was answered at least once.
        QVariant list = js("JSON.stringify(window.__answered || [])");
        std::set<std::string> names;
        for (const auto& name : Json::parse(list.toString().toStdString())) names.insert(name.get<std::string>());
        return names;
    }

    platform::testsupport::TempDirectory dir_;
    std::filesystem::path firmware_;
    FakeUpdateServer server_;
    std::vector<std::string> opened_;
    int terminations_ = 0;
    int updateChecks_ = 0;
    int helperStarts_ = 0;
    int statePolls_ = 0;
    // Stays false through the first install, so that update can end only by being stopped; the
    // test sets it before the second.
    bool finishUpdate_ = false;
    std::int64_t language_ = 1033;
};

// The payload form each request must carry.
bool wellFormed(const std::string& name, const std::string& text) {
    // Requests that must carry no data at all: the recorded text has to be empty.
    static const std::set<std::string> none{"getDevices",
                                            "getDevicesLite",
                                            "phoneNames",
                                            "getApplicationSettings",
                                            "openFirmwareFile",
                                            "closeApplication",
                                            "checkApplicationUpdate",
                                            "getThirdPartyLicenses",
                                            "startHelper"};
    // Requests whose whole payload is the base's key as a JSON string.
    static const std::set<std::string> keyed{"getDevice",
                                             "getSettings",
                                             "clearRegistrations",
                                             "factoryReset",
                                             "restart",
                                             "getFirmwareUpdateStatus",
                                             "stopFirmwareUpdate",
                                             "voicePromptLanguages",
                                             "getRegistrations",
                                             "checkFirmwareUpdate"};
    // Requests with one non-empty string; what the string says is not checked here.
    static const std::set<std::string> texts{
        "firmwareInfo", "serialKeyFromFriendlyName", "updateApplicationSettings", "getFirmwareFileInfo",
        "openUrl",      "startFileDownload",         "getFileDownloadStatus",     "cancelFileDownload"};
    // Call control sends a pair, the base's key and an unsigned call identifier, for example
    // ["ABCDEF0123", 42].
    static const std::set<std::string> calls{"ringOn", "ringOff", "hookOn", "hookOff",
                                             "muteOn", "muteOff", "hold",   "unhold"};
    // Tested before parsing, because empty text is right for these names and is not a payload the
    // code below could accept.
    if (none.contains(name)) return text.empty();
    auto data = pelmoraweb::parseBridgeJSON(text);
    if (!data) return false;
    if (keyed.contains(name)) return data->is_string() && data->get<std::string>() == kKey;
    if (texts.contains(name)) return data->is_string() && !data->get<std::string>().empty();
    // The names that remain all send an array of exactly two elements.
    if (!data->is_array() || data->size() != 2) return false;
    const Json& a = (*data)[0];
    const Json& b = (*data)[1];
    if (calls.contains(name)) return a == kKey && pelmoraweb::asUnsigned(b).has_value();
    // The settings travel as JSON text inside a JSON string, so the second element is parsed again
    // and must be a dictionary.
    if (name == "updateSettings")
        return a == kKey && b.is_string() && sharedmodel::jsonDictionary(b.get<std::string>());
    // The firmware path must be absolute; of the second element only its being a string is asked.
    if (name == "verifyFirmware") return a.is_string() && b.is_string() && a.get<std::string>().starts_with('/');
    if (name == "startFirmwareUpdate") return a == kKey && b.is_string() && b.get<std::string>().starts_with('/');
    if (name == "updateSoftphoneState") return a.is_string() && b.is_boolean();
    // The first element must be a level name that logsLevel knows.
    if (name == "writeLog") return a.is_string() && sharedmodel::logsLevel(a.get<std::string>()) && b.is_string();
    // A name in no group above is refused, so a new request has to be given its payload form here
    // before the tour can pass.
    return false;
}

// One long test on a single page, so the steps depend on their order: the saved language, the
// server address and the download entries carry over from one part to the next. The ASSERT waits
// stop the tour at the first step that fails, since the later ones would have nothing to act on.
TEST_F(TourTest, ThePagesControlsUseEveryRequestAndEveryEventChangesThePage) {
    defaults_->setSelectedDeviceSerial(kKey);
    defaults_->setAppVersionProvider([] { return std::optional<std::string>("1.0.0"); });
    // Requests sent during this load are in traffic() but not in window.__answered, because the
    // wrapper below is put in only after the load. A name therefore needs an answer to a request
    // made after that.
    makeController();
    // Records, in the page, each request whose answer reached its callback.
    js("window.__answered = []; (function () { const call = korvelBridge.callHandler;"
       " korvelBridge.callHandler = function (name, data, callback) {"
       "  if (typeof data === 'function' && callback === undefined) { callback = data; data = undefined; }"
       "  const done = function (a) { window.__answered.push(name); if (callback) callback(a); };"
       "  if (data === undefined) return call(name, done); return call(name, data, done); }; })(); true");

    // Devices: one card per base.
    ASSERT_TRUE(waitForText("device-list", "Base M44"));
    EXPECT_NE(text("device-list").find(kKey), std::string::npos);  // the serial number
    click("nav-refresh");
    // Counts run from the page's load, so a wait for 1 could be met by a request made before the
    // click.
    ASSERT_TRUE(waitForRequests("getDevices", 2));
    // The button on a card is found by its class, so click(), which takes an id, cannot be used;
    // this opens the first card.
    js("document.querySelector('.open-device').click(); true");
    ASSERT_TRUE(waitForText("device-model", "Base M44"));
    ASSERT_TRUE(waitForText("registrations", "Headset M40"));
    const std::string language = "setting-audioPrompt-voicePromptLanguage";
    // The options come with an answer from the data source. A select takes only a value it has an
    // option for, so setting 1031 any earlier would choose nothing.
    ASSERT_TRUE(waitUntil([&] {
        return js(QString("!!document.getElementById('%1') && document.getElementById('%1').options.length == 2")
                      .arg(language.c_str()))
            .toBool();
    }));
    EXPECT_NE(text(language).find("German (Germany)"), std::string::npos);
    setValue(language, "1031");
    click("save-settings");
    ASSERT_TRUE(waitForRequests("updateSettings", 1));
    ASSERT_TRUE(waitForText("message", "Settings saved"));
    click("restart");
    ASSERT_TRUE(waitForText("message", "restarting"));
    // Both actions ask for confirmation first, so the request is expected only after confirm-yes.
    for (const char* id : {"clear-registrations", "factory-reset"}) {
        click(id);
        click("confirm-yes");
        ASSERT_TRUE(waitForRequests(std::string(id) == "factory-reset" ? "factoryReset" : "clearRegistrations", 1));
    }

    // The ten calls into the page, each with what it changes.
    std::size_t devicesBefore = requests("getDevices");
    // Events enter through Gearkeeper as a data source would deliver them, so the whole way to the
    // page is covered. The count is taken beforehand because earlier steps have already sent
    // getDevices.
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForRequests("getDevices", devicesBefore + 1));  // addDevice reloads the list
    // The data source goes on answering hidSuccess, so the words "read error" show that the event
    // itself reached the page.
    keeper_->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
        DeviceID::fromKey(kKey),
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidReadError, 0)));
    ASSERT_TRUE(waitForText("device-state", "read error"));
    std::size_t settingsBefore = requests("getSettings");
    // The type of the message decides what the page reads again: configSettingChanged leads to
    // getSettings, registrationsStatus to getDevice and smartReleaseStatus to getDevices.
    keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        DeviceID::fromKey(kKey), gearbase::ConfigMessageType::configSettingChanged));
    ASSERT_TRUE(waitForRequests("getSettings", settingsBefore + 1));  // refreshDeviceSettings
    std::size_t deviceBefore = requests("getDevice");
    keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        DeviceID::fromKey(kKey), gearbase::ConfigMessageType::registrationsStatus));
    ASSERT_TRUE(waitForRequests("getDevice", deviceBefore + 1));  // refreshDevicesAndSettings
    devicesBefore = requests("getDevices");
    keeper_->configMessageDidReceive(std::make_shared<gearbase::DeviceConfigMessage>(
        DeviceID::fromKey(kKey), gearbase::ConfigMessageType::smartReleaseStatus));
    ASSERT_TRUE(waitForRequests("getDevices", devicesBefore + 1));  // refreshDevices
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("message", "was disconnected"));  // removeDevice
    ASSERT_TRUE(waitForText("device-state", "Disconnected"));
    // Plugged in again: the insert and the list read after it say how it is now.
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey(kKey)));
    ASSERT_TRUE(waitForText("device-state", "Connected"));
    // The menu's firmware check: the page asks the update server about each base.
    const std::size_t told = handledEvents("refreshApplicationSettings");
    defaults_->setServerBaseURI(server_.baseURL());
    // Changing the server address sends the page a refreshApplicationSettings event. The check is
    // started only after the page has handled it, so that it works with the new address.
    ASSERT_TRUE(waitForHandledEvents("refreshApplicationSettings", told + 1));
    const std::size_t checksBefore = requests("checkFirmwareUpdate");
    controller_->callWebHandler(pelmoraweb::WebViewHandler::checkForFirmwareUpdates);
    ASSERT_TRUE(waitForRequests("checkFirmwareUpdate", checksBefore + 1));
    // A device service started again: the page takes it in (no update of its runs).
    controller_->callWebHandler(pelmoraweb::WebViewHandler::deviceServiceRestarted);
    // Seen through the page's own log line, which it writes for an event it handles.
    ASSERT_TRUE(waitUntil([&] { return loggedCount("[JS] Event deviceServiceRestarted") >= 1; }));
    controller_->callWebHandler(pelmoraweb::WebViewHandler::confirmApplicationClosing);
    // The event only opens the dialog; termination is expected after the click on close-confirm.
    ASSERT_TRUE(waitUntil([&] { return !js("document.getElementById('dialog').hidden").toBool(); }));
    click("close-confirm");
    ASSERT_TRUE(waitUntil([&] { return terminations_ == 1; }));
    EXPECT_TRUE(controller_->shouldTerminateApp);

    // Application settings.
    click("nav-settings");
    ASSERT_TRUE(waitForText("app-version", "1.0.0"));
    setValue("app-server", server_.baseURL());
    setValue("app-feed", server_.baseURL() + "/feed");
    setValue("app-interval", "3");
    click("save-app-settings");
    ASSERT_TRUE(waitForText("message", "Application settings saved"));
    // Read from the application's store, which shows that the save went past the page.
    EXPECT_EQ(defaults_->serverBaseURI(), server_.baseURL());
    click("softphone-enabled");
    // Waits on the stored setting, because the click returns before the request has crossed the
    // bridge.
    ASSERT_TRUE(waitUntil([&] { return defaults_->isAvayaEquinoxEnabled(); }));
    click("check-app-update");
    ASSERT_TRUE(waitUntil([&] { return updateChecks_ == 1; }));
    // Set on the application's side with no action on the page, so the new text can appear only if
    // the change is announced to it.
    defaults_->setNewApplicationVersion("9.9.9.9");  // refreshApplicationSettings
    ASSERT_TRUE(waitForText("new-version", "9.9.9.9"));
    click("show-licences");
    ASSERT_TRUE(waitForText("licences", "Qt"));
    js("document.querySelector('#licences button').click(); true");
    click("open-support");
    // One link from the button in the licences and one from open-support.
    ASSERT_TRUE(waitUntil([&] { return opened_.size() == 2; }));

    // Firmware: a chosen file, a typed path, the server check, then a download and an install.
    js("location.hash = '#/device/" + QString::fromStdString(kKey) + "'; true");
    // The route was changed by the hash just above; click waits for the control, so the new view
    // needs no wait of its own.
    click("update-firmware-link");
    ASSERT_TRUE(waitForText("firmware-device", kKey));
    click("choose-firmware");
    ASSERT_TRUE(waitForText("firmware-info", "Base M44"));
    setValue("firmware-path", firmware_.string());
    ASSERT_TRUE(waitForRequests("getFirmwareFileInfo", 1));
    click("check-server-firmware");
    ASSERT_TRUE(waitForRequests("checkFirmwareUpdate", 1));
    // The links are kept in variables because firmwareDownloadings is looked up by them after the
    // install.
    const std::string firmwareLink = server_.url(FakeUpdateServer::downloadPath("tour.fwu"));
    const std::string signatureLink = server_.url(FakeUpdateServer::downloadPath("tour.sig"));
    setValue("download-firmware-link", firmwareLink);
    setValue("download-signature-link", signatureLink);
    click("start-download");
    // The bar moves while the transfer runs.
    ASSERT_TRUE(waitUntil([&] {
        // Strictly between 0 and 100, so neither an empty bar nor a finished one passes; the
        // server's pause after the first half leaves time to see it.
        return js("(function (p) { return !!p && p.value > 0 && p.value < 100; "
                  "})(document.getElementById('firmware-progress'))")
            .toBool();
    }));
    ASSERT_TRUE(waitForRequests("firmwareInfo", 1));
    ASSERT_TRUE(waitForText("firmware-info", "Base M44"));
    // One entry for the firmware and one for the signature; both are still there before the
    // install uses them.
    ASSERT_EQ(cloudkeeper_->firmwareDownloadings().size(), 2u);
    // Install is offered once the downloaded file has been read.
    ASSERT_TRUE(waitUntil([&] { return js("!document.getElementById('install-file').disabled").toBool(); }));
    click("install-file");
    // finishUpdate_ is still false, so each poll answers writing and the update is sure to be
    // running when it is stopped below.
    ASSERT_TRUE(waitForText("firmware-status", "Writing the new firmware"));
    // The signature's entry went once the device side had answered the verification.
    EXPECT_EQ(cloudkeeper_->firmwareDownloadings().count(signatureLink), 0u);
    EXPECT_EQ(cloudkeeper_->firmwareDownloadings().count(firmwareLink), 0u);
    click("stop-firmware-update");
    ASSERT_TRUE(waitForText("firmware-status", "stopped"));
    // Installed again from the chosen file (the downloaded copies went with their entries).
    finishUpdate_ = true;
    setValue("firmware-path", firmware_.string());
    // The count is a total, so 2 waits for the request this second typing causes.
    ASSERT_TRUE(waitForRequests("getFirmwareFileInfo", 2));
    ASSERT_TRUE(waitUntil([&] { return js("!document.getElementById('install-file').disabled").toBool(); }));
    click("install-file");
    // Reached at the third poll after finishUpdate_ was set, once two have answered restarting.
    ASSERT_TRUE(waitForText("firmware-status", "Firmware installed"));
    // Said once, beside the progress; at the top of the base's page.
    EXPECT_EQ(text("message").find("Firmware installed"), std::string::npos) << text("message");
    // Lets the work already on the main queue finish, so that a second completion call would be
    // recorded before the exact count is taken.
    platform::dispatch::mainQueue()->sync([] {});
    // Exactly one over the whole tour: the update that ran to its end completes, and the stopped
    // one must not.
    EXPECT_EQ(std::ranges::count(source_->selectors(), "completeFirmwareUpdateFor:completion:"), 1);
    click("cancel-download");
    ASSERT_TRUE(waitForRequests("cancelFileDownload", 1));

    // Diagnostics: call control and the name lookup.
    js("location.hash = '#/diagnostics'; true");
    // The diagnostics view fills its list of bases from an answer, and the call buttons need a
    // base to name.
    ASSERT_TRUE(waitUntil([&] {
        return js("document.getElementById('call-device') && "
                  "document.getElementById('call-device').options.length > 0")
            .toBool();
    }));
    setValue("call-identifier", "42");
    for (const char* command : {"ringOn", "ringOff", "hookOn", "hookOff", "muteOn", "muteOff", "hold", "unhold"}) {
        // The ids follow the request names: call-ringOn sends ringOn, and so on for all eight.
        click(std::string("call-") + command);
        ASSERT_TRUE(waitForRequests(command, 1));
    }
    setValue("friendly-name", "Base M44 (1)");
    click("look-up");
    // The device side answers a name lookup with kKey, so the key in the result shows that the
    // answer was used.
    ASSERT_TRUE(waitForText("look-up-result", kKey));

    // The helper stops: the page says so with the payload's words and offers to
    // start it; once it runs and the bases are read, the message goes.
    keeper_->setUnavailablePayload(gearbase::helperNotRunningPayload());
    keeper_->configure(nullptr);
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitForText("message", "the helper is not running"));
    click("start-helper");
    // The double only counts the start; the test itself brings the data source back on the next
    // line.
    ASSERT_TRUE(waitUntil([&] { return helperStarts_ == 1; }));
    keeper_->configure(source_);
    controller_->callWebHandler(pelmoraweb::WebViewHandler::refreshDevices);
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('message').hidden").toBool(); }));

    // Every request went out well formed, and its answer reached the page.
    ASSERT_TRUE(waitForAllAnswersHandled());
    std::map<std::string, bool> seen;
    for (const auto& entry : traffic()) {
        if (entry.kind != Kind::request) continue;
        // Each request on record is checked, not just the first of its name, so one malformed
        // repeat is enough to fail the tour.
        bool ok = wellFormed(entry.name, entry.json);
        EXPECT_TRUE(ok) << entry.name << " " << entry.json;
        seen[entry.name] = seen[entry.name] || ok;
    }
    auto answered = answeredInPage();
    std::size_t requestNames = 0;
    for (auto handler : pelmoraweb::allWebViewHandlers()) {
        // The list of handlers holds both directions; calls into the page are left out here, as
        // they were checked by their effects above.
        if (pelmoraweb::direction(handler) != pelmoraweb::WebViewHandlerDirection::webToNative) continue;
        ++requestNames;
        const std::string name(pelmoraweb::rawValue(handler));
        EXPECT_TRUE(seen[name]) << "the tour never sent " << name;
        // For writeLog it is enough that it was sent; its answer is not asked for.
        if (name != "writeLog") EXPECT_TRUE(answered.contains(name)) << "no answer reached the page for " << name;
    }
    // The same total as the forms in wellFormed: 9 without data, 10 with a key, 8 with a text, 8
    // for call control and 5 checked one by one. A new request changes this number as well as that
    // function.
    EXPECT_EQ(requestNames, 40u);
    // The page logged each event it handled, with the device key.
    EXPECT_GE(loggedCount("[JS] Event addDevice for " + kKey), 1u);
    EXPECT_GE(loggedCount("[JS] Event deviceStatusDidChange for " + kKey), 1u);
    // No request was refused as malformed on the way.
    for (const auto& entry : traffic()) {
        // The default payload stands for a refusal here, so no reply may equal it;
        // checkFirmwareUpdate is left out of the comparison.
        if (entry.kind == Kind::reply && entry.name != "checkFirmwareUpdate") {
            EXPECT_NE(Json::parse(entry.json), defaultPayload()) << entry.name;
        }
    }
}

}  // namespace
}  // namespace webtest
