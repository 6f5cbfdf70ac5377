// Device events and settings changes reaching the page, through Gearkeeper's
// event path (main queue, then the GUI thread) and the group defaults'
// observations, in the real web engine.
#include <QCoreApplication>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/EventRecords.h"
#include "Gearbase/GearbaseError.h"
#include "support/WebFixture.h"

namespace webtest {
namespace {

using gearbase::ConfigMessageType;
using gearbase::DeviceID;
using gearbase::Gearbase;
using Calls = std::vector<std::pair<std::string, std::string>>;

class EventsTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        environment_.observationQueue = observations_;
        makeController();
        settle();
        clearTraffic();
    }
    // Returns once every event and settings change made before the call has reached
    // the page: the events come through the main queue, the settings changes through
    // the controller's observation queue, both then as posted events to the GUI
    // thread, where the page is called.
    void settle() {
        platform::dispatch::mainQueue()->sync([] {});
        observations_->sync([] {});
        QCoreApplication::sendPostedEvents();
    }
    Calls waitForCalls(std::size_t n) {
        EXPECT_TRUE(waitUntil([&] { return calls().size() >= n; })) << "expected " << n << " calls";
        settle();
        return calls();
    }
    std::shared_ptr<gearbase::DeviceConfigMessage> message(ConfigMessageType type) {
        return std::make_shared<gearbase::DeviceConfigMessage>(DeviceID::fromKey("ABCDEF0123"), type);
    }

    std::shared_ptr<platform::dispatch::Queue> observations_ = platform::dispatch::Queue::serial("test observations");
};

TEST_F(EventsTest, ConfigurationMessagesGiveOneRefreshByKind) {
    struct Case {
        ConfigMessageType type;
        Calls expected;
        const char* line;
    };
    const std::vector<Case> cases{
        {ConfigMessageType::smartReleaseStatus, {{"refreshDevices", ""}}, "`refreshDevices`"},
        {ConfigMessageType::batteryChargeStatusUpdate, {{"refreshDevices", ""}}, "`refreshDevices`"},
        {ConfigMessageType::configSettingChanged,
         {{"refreshDeviceSettings", "\"ABCDEF0123\""}},
         "`refreshDeviceSettings`"},
        {ConfigMessageType::wirelessHeadsetStatus,
         {{"refreshDevicesAndSettings", "\"ABCDEF0123\""}},
         "`refreshDevicesAndSettings`"},
        {ConfigMessageType::registrationsStatus,
         {{"refreshDevicesAndSettings", "\"ABCDEF0123\""}},
         "`refreshDevicesAndSettings`"},
        {ConfigMessageType::syncTimeDateRequest,
         {{"refreshDevicesAndSettings", "\"ABCDEF0123\""}},
         "`refreshDevicesAndSettings`"},
    };
    for (const auto& c : cases) {
        clearTraffic();
        gearkeepertest::clearLogLines();
        keeper_->configMessageDidReceive(message(c.type));
        EXPECT_EQ(waitForCalls(1), c.expected) << static_cast<int>(c.type);
        EXPECT_EQ(loggedCount(c.line), 1u);
    }
}

TEST_F(EventsTest, InsertRemoveAndStatusReachThePageCallControlDoesNot) {
    js("window.__seen = []; ['addDevice', 'removeDevice', 'deviceStatusDidChange'].forEach(n =>"
       " korvelBridge.registerHandler(n, (d, respond) => { window.__seen.push([n, d]); respond('ignored'); })); true");
    keeper_->callControlMessageDidReceive(std::make_shared<gearbase::DeviceCallControlMessage>(
        DeviceID::fromKey("ABCDEF0123"), gearbase::HeadsetEventType::hookOff, std::nullopt));
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey("ABCDEF0123")));
    keeper_->deviceStatusDidChange(std::make_shared<gearbase::USBDeviceStatusEvent>(
        DeviceID::fromKey("ABCDEF0123"),
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidReadError, 0)));
    keeper_->deviceDidRemove(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey("ABCDEF0123")));
    auto got = waitForCalls(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(std::string("addDevice"), std::string("\"ABCDEF0123\"")));
    EXPECT_EQ(got[1].first, "deviceStatusDidChange");
    auto status = Json::parse(got[1].second);
    EXPECT_EQ(status["deviceId"]["key"], "ABCDEF0123") << status.dump();
    EXPECT_EQ(status["usbStatus"]["category"], "HidReadError") << status.dump();
    EXPECT_EQ(got[2], std::make_pair(std::string("removeDevice"), std::string("\"ABCDEF0123\"")));
    EXPECT_EQ(loggedCount("`callControlMessageDidReceive`"), 1u);
    EXPECT_EQ(loggedCount("`deviceStatusDidChange`"), 1u);
    // The page's handlers got the data; their answers were dropped.
    ASSERT_TRUE(waitUntil([&] { return js("window.__seen.length").toInt() == 3; }));
    EXPECT_EQ(js("JSON.stringify(window.__seen[0])").toString(), R"(["addDevice","ABCDEF0123"])");
}

TEST_F(EventsTest, DevicesAdditionChangeRefreshesDevicesThenOneDevicesSettings) {
    store_->set("devicesAddition", Json{{"hash", "h1"}, {"KEYONE0001", {{"4", {}}}}, {"KEYTWO0002", {{"7", 0.5}}}});
    auto got = waitForCalls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string("refreshDevices"), std::string()));
    EXPECT_EQ(got[1].first, "refreshDeviceSettings");
    EXPECT_TRUE(got[1].second == "\"KEYONE0001\"" || got[1].second == "\"KEYTWO0002\"") << got[1].second;
    EXPECT_EQ(loggedCount("observe value `devicesAddition`"), 1u);

    // Only "hash": the device list alone.
    clearTraffic();
    store_->set("devicesAddition", Json{{"hash", "h2"}});
    EXPECT_EQ(waitForCalls(1), (Calls{{"refreshDevices", ""}}));
}

TEST_F(EventsTest, DevicesAdditionChangeNamesTheDeviceWhoseEntryChanged) {
    store_->set("devicesAddition", Json{{"hash", "h1"}, {"KEYAAAAAA1", {{"4", 1}}}, {"KEYBBBBBB2", {{"7", 0.5}}}});
    waitForCalls(2);
    struct Case {
        const char* name;
        Json value;
        Calls expected;
    };
    const std::vector<Case> cases{
        {"the second entry changed",
         Json{{"hash", "h2"}, {"KEYAAAAAA1", {{"4", 1}}}, {"KEYBBBBBB2", {{"7", 0.75}}}},
         {{"refreshDevices", ""}, {"refreshDeviceSettings", "\"KEYBBBBBB2\""}}},
        {"an entry added behind an unchanged one",
         Json{
             {"hash", "h3"}, {"KEYAAAAAA1", {{"4", 1}}}, {"KEYBBBBBB2", {{"7", 0.75}}}, {"KEYCCCCCC3", Json::object()}},
         {{"refreshDevices", ""}, {"refreshDeviceSettings", "\"KEYCCCCCC3\""}}},
        {"only the hash changed",
         Json{
             {"hash", "h4"}, {"KEYAAAAAA1", {{"4", 1}}}, {"KEYBBBBBB2", {{"7", 0.75}}}, {"KEYCCCCCC3", Json::object()}},
         {{"refreshDevices", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraffic();
        store_->set("devicesAddition", c.value);
        EXPECT_EQ(waitForCalls(c.expected.size()), c.expected);
    }
}

TEST_F(EventsTest, SettingsChangesSendTheCurrentSettings) {
    struct Case {
        std::function<void()> change;
        const char* line;
    };
    const std::vector<Case> cases{
        {[&] { defaults_->setServerBaseURI("https://updates.example.test"); }, "`serverBaseURI` changed"},
        {[&] { defaults_->setToolUpdatesURI("https://feed.example.test"); }, "`toolUpdatesURI` changed"},
        {[&] { defaults_->setIsAvayaEquinoxConnected(true); }, "observe value `isAvayaEquinoxConnected`"},
        {[&] { defaults_->setIsMSTeamsConnected(true); }, "observe value `isMSTeamsConnected`"},
        {[&] { defaults_->setNewApplicationVersion("2.0.0.0"); }, "observe value `newApplicationVersion`"},
    };
    for (const auto& c : cases) {
        clearTraffic();
        gearkeepertest::clearLogLines();
        c.change();
        auto got = waitForCalls(1);
        ASSERT_EQ(got.size(), 1u) << c.line;
        EXPECT_EQ(got[0].first, "refreshApplicationSettings");
        EXPECT_EQ(Json::parse(got[0].second), defaults_->webUIDefaultsDictionaryRepresentation()) << c.line;
        EXPECT_EQ(loggedCount(c.line), 1u);
        EXPECT_EQ(loggedCount("`refreshApplicationSettings`"), 1u);
    }
    // A key that is not observed.
    clearTraffic();
    defaults_->setShowsInMenuBar(false);
    settle();
    EXPECT_TRUE(calls().empty());
}

// Two device loads in flight, one for "addDevice" and a newer one for
// "refreshDevices": the newer one is answered first, the older one last (with
// another list). The page ends with the newer list, in the device list and in the
// diagnostics view.
TEST_F(EventsTest, OverlappingDeviceLoadsEndWithTheNewerList) {
    auto base = [](const std::string& key, const std::string& model) {
        return std::make_shared<gearbase::Device>(
            DeviceID::fromKey(key), nullptr, model, std::nullopt, std::nullopt, "1.0.0", std::nullopt, "2026-01-01",
            std::nullopt, gearbase::SmartReleaseHeadsetType::none,
            std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
            std::nullopt);
    };
    auto lite = [](const std::string& key, const std::string& model) {
        return std::make_shared<gearbase::DeviceLite>(DeviceID::fromKey(key), model, nullptr);
    };
    // The indexes of the recorded calls of one request, oldest first.
    auto callsOf = [&](const std::string& selector) {
        std::vector<std::size_t> found;
        auto selectors = source_->selectors();
        for (std::size_t i = 0; i < selectors.size(); ++i) {
            if (selectors[i] == selector) found.push_back(i);
        }
        return found;
    };
    const std::string devices = "devicesWithCompletion:";
    const std::string devicesLite = "devicesLiteWithCompletion:";
    // Counts, in the page, the requests sent and the answers that reached their callbacks.
    js("window.__sent = {}; window.__answered = {}; (function () { const call = korvelBridge.callHandler;"
       " korvelBridge.callHandler = function (name, data, callback) {"
       "  if (typeof data === 'function' && callback === undefined) { callback = data; data = undefined; }"
       "  window.__sent[name] = (window.__sent[name] || 0) + 1;"
       "  const done = function (a) { window.__answered[name] = (window.__answered[name] || 0) + 1;"
       "   if (callback) callback(a); };"
       "  if (data === undefined) return call(name, done); return call(name, data, done); }; })(); true");
    auto count = [&](const char* table, const char* name) {
        return js(QString("window.%1['%2'] || 0").arg(table, name)).toInt();
    };

    const std::size_t before = callsOf(devices).size();  // the start page's own load, left unanswered
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey("OLDER00001")));
    ASSERT_TRUE(waitUntil([&] { return callsOf(devices).size() == before + 1; }));
    keeper_->configMessageDidReceive(message(ConfigMessageType::smartReleaseStatus));
    ASSERT_TRUE(waitUntil([&] { return callsOf(devices).size() == before + 2; }));
    const std::size_t older = callsOf(devices)[before];
    const std::size_t newer = callsOf(devices)[before + 1];

    // The newer load, answered to its end.
    source_->answer<Gearbase::DevicesCompletion>(newer, std::vector{base("NEWER00002", "Base Newer")}, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return callsOf(devicesLite).size() == 1; }));
    source_->answer<Gearbase::DevicesLiteCompletion>(callsOf(devicesLite)[0],
                                                     std::vector{lite("NEWER00002", "Base Newer")}, std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        return js("(document.getElementById('device-list') || {}).textContent || ''").toString().contains("Base Newer");
    }));
    // The base plugged in is read by itself when its insert comes, and asked again when
    // the newer list does not have it: it is not there any more.
    const std::string device = "deviceFor:completion:";
    ASSERT_TRUE(waitUntil([&] { return callsOf(device).size() == 2; }));
    for (std::size_t call : callsOf(device))
        source_->answer<Gearbase::DeviceCompletion>(
            call, nullptr, gearbase::withPayload(gearbase::GearbaseError::deviceNotFound, "", {}));
    ASSERT_TRUE(waitUntil([&] { return count("__answered", "getDevice") == 2; }));

    // Then the older one: its list, and its device-list request answered at once should it send one.
    source_->setResponder([devicesLite, lite](RecordingGearbase::Call& call) {
        if (call.selector == devicesLite) {
            std::any_cast<Gearbase::DevicesLiteCompletion>(call.completion)({lite("OLDER00001", "Base Older")},
                                                                            std::nullopt);
        }
    });
    source_->answer<Gearbase::DevicesCompletion>(older, std::vector{base("OLDER00001", "Base Older")}, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return count("__answered", "getDevices") == 2; }));
    // The older load has gone on from that answer (a task of its own ran since); whatever it
    // asked has been answered and shown.
    ASSERT_TRUE(waitUntil([&] { return count("__answered", "getDevicesLite") == count("__sent", "getDevicesLite"); }));
    ASSERT_TRUE(waitUntil([&] { return js("document.querySelectorAll('.device-card').length").toInt() == 1; }));

    const QString table = js("document.getElementById('device-list').textContent").toString();
    EXPECT_TRUE(table.contains("NEWER00002")) << table.toStdString();
    EXPECT_FALSE(table.contains("OLDER00001")) << table.toStdString();
    // The diagnostics view reads the short list afresh: from now on the source
    // answers it with the newer list, which the view must show.
    source_->setResponder([devicesLite, lite](RecordingGearbase::Call& call) {
        if (call.selector == devicesLite) {
            std::any_cast<Gearbase::DevicesLiteCompletion>(call.completion)({lite("NEWER00002", "Base Newer")},
                                                                            std::nullopt);
        }
    });
    js("location.hash = '#/diagnostics'; true");
    ASSERT_TRUE(waitUntil([&] {
        return js("!!document.getElementById('call-device') && document.getElementById('call-device').options.length > "
                  "0")
            .toBool();
    }));
    EXPECT_EQ(js("Array.from(document.getElementById('call-device').options).map(o => o.value).join(' ')")
                  .toString()
                  .toStdString(),
              "NEWER00002");
}

TEST_F(EventsTest, AnEndedControllerObservesNothing) {
    controller_.reset();
    gearkeepertest::clearLogLines();
    defaults_->setServerBaseURI("https://updates.example.test");
    defaults_->setToolUpdatesURI("https://feed.example.test");
    defaults_->setIsAvayaEquinoxConnected(true);
    defaults_->setIsMSTeamsConnected(true);
    defaults_->setNewApplicationVersion("2.0.0.0");
    store_->set("devicesAddition", Json{{"hash", "h3"}, {"KEYONE0001", Json::object()}});
    keeper_->deviceDidInsert(std::make_shared<gearbase::USBDeviceEvent>(DeviceID::fromKey("ABCDEF0123")));
    settle();
    for (const auto& line : logged()) {
        EXPECT_FALSE(line.find("observe value") != std::string::npos || line.find("` changed") != std::string::npos ||
                     line == "`refreshDevices`" || line == "`refreshApplicationSettings`")
            << line;
    }
    EXPECT_EQ(keeper_->controllerDelegate(), nullptr);
}

}  // namespace
}  // namespace webtest
