/*
 * Tests the configuration check from its start to the completion's summary, with a fake server
 * answering the HTTP requests and a device double answering the calls the recording data source
 * receives. A test scripts server answers and device settings, runs a check, then compares the
 * requested targets, the updates sent, the stored record and what the device holds. The check's
 * work moves between the main queue and the server client's queue, so both have to be drained
 * before results are compared. The final test needs neither server nor devices: it drives the
 * tally and its shares by hand.
 */
#include "Cloudkeeper/Cloudkeeper.h"
#include "Cloudkeeper/ConfigurationCheck.h"

#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "Gearbase/GearbaseError.h"
#include "SharedModel/DeviceAdditions.h"
#include "support/Fixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace cloudkeeper {
namespace {

using gearbase::DeviceID;
using gearbase::Gearbase;
using gearkeepertest::RecordingGearbase;
using korvel::testing::FakeUpdateServer;
using Case = ConfigurationCheckResult::Case;

// The same strings serve as device keys, as components of the request paths and as keys of the
// stored record's entries, so the tests compare them directly.
constexpr const char* kBase = "AB12345678";
constexpr const char* kHeadset = "0123456789";

// With a headset the device has two parts, M44 for the base and M40 for the headset, and a check
// asks for a configuration for both. Without one, headset ID and headset model are both absent, so
// the base is the only part.
std::shared_ptr<gearbase::Device> makeDevice(const std::string& key, bool withHeadset) {
    return std::make_shared<gearbase::Device>(
        DeviceID::fromKey(key), withHeadset ? DeviceID::fromKey(std::string(kHeadset)) : nullptr, "M44",
        withHeadset ? std::optional<std::string>("M40") : std::nullopt, std::nullopt, "1.0", std::nullopt, "2024",
        std::nullopt, gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

// The devices behind the recording data source: their list, and per device the
// settings it holds, which an update changes as a device would.
class DeviceDouble {
public:
    // Adding a key twice would list the device twice but keep one settings entry, the later one.
    void add(std::shared_ptr<gearbase::Device> device, const char* settings) {
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
        settings_[device->deviceId()->key()] = Json::parse(settings);
    }
    // The user changes a value on the device.
    void set(const std::string& key, const char* settings) {
        std::lock_guard lock(mutex_);
        settings_[key] = Json::parse(settings);
    }
    // Returns a copy, so the caller can compare it after the lock is gone. A key that was not
    // added makes at() throw.
    Json settingsOf(const std::string& key) {
        std::lock_guard lock(mutex_);
        return settings_.at(key);
    }
    // Applies to the updates of all devices until it is called again with false.
    void failUpdates(bool fail) {
        std::lock_guard lock(mutex_);
        failUpdates_ = fail;
    }
    // Only this device refuses updates.
    void failUpdatesOf(const std::string& key) {
        std::lock_guard lock(mutex_);
        refusing_ = key;
    }
    void failList(bool fail) {
        std::lock_guard lock(mutex_);
        failList_ = fail;
    }

    // Plays the device service for one recorded call, chosen by selector; a selector not listed
    // here gets no reply. The any_cast must name the exact completion type stored in the call, or
    // it throws. Completions run after the lock is released, because a completion may lead
    // straight to another call that lands here, and std::mutex cannot be locked twice by one
    // thread.
    void respond(RecordingGearbase::Call& call) {
        std::unique_lock lock(mutex_);
        if (call.selector == "devicesWithCompletion:") {
            // The list and the flag are copied under the lock, as the completion uses them after
            // it is released.
            auto devices = devices_;
            const bool fail = failList_;
            lock.unlock();
            // A failing list reply carries an error together with an empty list, even when devices
            // were added.
            if (fail)
                return std::any_cast<Gearbase::DevicesCompletion>(call.completion)(
                    {}, gearbase::withPayload(gearbase::GearbaseError::deviceNotResponding, "", {}));
            std::any_cast<Gearbase::DevicesCompletion>(call.completion)(devices, std::nullopt);
        } else if (call.selector == "deviceFor:completion:" || call.selector == "factoryResetFor:completion:") {
            // An unknown key leaves this null, and the completion then gets null without an error.
            // A factory reset takes the same branch and reports success, but leaves settings_
            // untouched: what a test sees change afterwards is the stored record.
            std::shared_ptr<gearbase::Device> found;
            for (const auto& d : devices_)
                if (d->deviceId()->key() == call.deviceKey) found = d;
            lock.unlock();
            if (call.selector == "deviceFor:completion:")
                std::any_cast<Gearbase::DeviceCompletion>(call.completion)(found, std::nullopt);
            else std::any_cast<Gearbase::ErrorCompletion>(call.completion)(std::nullopt);
        } else if (call.selector == "settingsFor:completion:") {
            // The stored JSON holds no device ID, so it is put on the object here; the update
            // branch strips it again before storing.
            auto settings = sharedmodel::object<gearbase::DeviceSettings>(settings_.at(call.deviceKey));
            settings->setDeviceId(DeviceID::fromKey(call.deviceKey));
            lock.unlock();
            std::any_cast<Gearbase::SettingsCompletion>(call.completion)(settings, std::nullopt);
        } else if (call.selector == "updateSettingsFor:with:completion:") {
            // Refuses before anything is written, so the device keeps its former settings and a
            // test can tell a refused update from one that took effect.
            if (failUpdates_ || call.deviceKey == refusing_) {
                lock.unlock();
                std::any_cast<Gearbase::SettingsCompletion>(call.completion)(
                    nullptr, gearbase::withPayload(gearbase::GearbaseError::deviceNotResponding, "", {}));
                return;
            }
            // The update replaces the whole entry and merges nothing. A value the caller leaves
            // out would be gone, so the tests that expect autoAnswer to survive also prove that
            // full settings are sent.
            Json written = sharedmodel::jsonFrom(*call.settings, true);
            // Without this the entry would hold a deviceId that the expected texts in the tests do
            // not have, and the comparisons would fail.
            written.erase("deviceId");
            settings_[call.deviceKey] = written;
            lock.unlock();
            std::any_cast<Gearbase::SettingsCompletion>(call.completion)(call.settings, std::nullopt);
        }
    }

private:
    // Guards all the fields below; every method takes it first.
    std::mutex mutex_;
    std::vector<std::shared_ptr<gearbase::Device>> devices_;
    // Settings by device key, without the device ID.
    std::map<std::string, Json> settings_;
    bool failUpdates_ = false;
    std::string refusing_;
    bool failList_ = false;
};

// Joins the fake server, the device double and a real Cloudkeeper on top of the defaults, data
// source and keeper of the base fixture.
class ConfigurationCheckTest : public gearkeepertest::GearkeeperFixture {
protected:
    // The base fixture comes first because the lines after it use its members. Server address,
    // version answer and responder are in place before the Cloudkeeper is created, so whatever it
    // asks from then on finds an answer.
    void SetUp() override {
        GearkeeperFixture::SetUp();
        defaults_->setServerBaseURI(server_.baseURL());
        // A check stores this version in the defaults, where the first whole-check test looks for
        // it.
        server_.answerVersion("3.1");
        source_->setResponder([this](RecordingGearbase::Call& call) { devices_.respond(call); });
        ServerClient::Options options;
        options.defaults = defaults_.get();
        options.gearkeeper = keeper_;
        options.headers = Headers{{"appName", "Korvel"}, {"UDID", "udid-1"}};
        cloudkeeper_ = Cloudkeeper::create(options);
    }

    ServerClient& client() { return *cloudkeeper_->serverClient(); }

    // Runs a whole check: the device list reply (on the main queue), then every
    // operation the chains of the devices add to the server client's queue.
    void check() {
        cloudkeeper_->checkConfigurations();
        drainMain();
        // An empty sync returns once the work queued ahead of it is done, but that work may have
        // queued more behind it. One round is therefore not enough; ten leave room beyond the
        // three operations a device's chain has.
        for (int i = 0; i < 10; ++i) client().queue()->sync([] {});
    }

    // Runs a check with a completion: waits for its call, then for everything the
    // devices' chains queued (so a second call would have come), and returns the
    // summary's JSON (null when there was no call).
    nlohmann::json summaryOfCheck() {
        // Shared with the completion, which could still run after this method has given up waiting
        // and returned.
        auto calls = std::make_shared<Calls>();
        cloudkeeper_->checkConfigurations([calls](ConfigurationCheckSummary summary) { calls->add(summary); });
        EXPECT_TRUE(gearkeepertest::waitUntil([&] { return calls->count() > 0; }));
        drainMain();
        for (int i = 0; i < 10; ++i) client().queue()->sync([] {});
        drainMain();
        EXPECT_EQ(calls->count(), 1u);
        // A failed EXPECT does not leave the method, so the count is asked again before first()
        // reads the list.
        return calls->count() > 0 ? calls->first().toJSON() : nlohmann::json();
    }

    // Collects the summaries under a lock, since the completion may run on a different thread from
    // the one polling count().
    struct Calls {
        std::mutex mutex;
        std::vector<ConfigurationCheckSummary> summaries;
        void add(ConfigurationCheckSummary summary) {
            std::lock_guard lock(mutex);
            summaries.push_back(std::move(summary));
        }
        std::size_t count() {
            std::lock_guard lock(mutex);
            return summaries.size();
        }
        // Needs at least one summary, as front() on an empty vector is undefined.
        ConfigurationCheckSummary first() {
            std::lock_guard lock(mutex);
            return summaries.front();
        }
    };

    // The device component is the base's key even when the part is the headset: M40, kBase, h1,
    // kHeadset asks for the headset's configuration. The checksum component is the stored one, or
    // "no-checksum" when the record has no entry for the part.
    std::string configsPath(const std::string& model, const std::string& device, const std::string& checksum,
                            const std::string& part) {
        return server_.configsPath({model, device, checksum, "IPUI", part});
    }

    // Scripts a part's configuration answer and the linked file with its settings.
    void answerConfiguration(const std::string& path, const std::string& checkSum, const std::string& file,
                             const char* settings) {
        // The link leads back to this fake server, so the file fetch shows up in targets() too.
        // The settings text is spliced in as it stands and must be valid JSON by itself.
        server_.answerJSON(
            path, Json{{"link", server_.url(FakeUpdateServer::filePath(file))}, {"checkSum", checkSum}}.dump());
        server_.answerJSON(FakeUpdateServer::filePath(file), std::string(R"({"deviceSettings":)") + settings + "}");
    }

    // Reads from the defaults, so it shows what a check has persisted and not what it held while
    // running.
    std::optional<sharedmodel::DeviceConfiguration> stored(const gearbase::Device& device) {
        return sharedmodel::configuration(device, *defaults_);
    }

    // Counts attempts, refused ones included, over the whole test. The list grows from check to
    // check: one key after the first update, two after the second.
    std::vector<std::string> updates() {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < source_->count(); ++i)
            if (source_->call(i).selector == "updateSettingsFor:with:completion:")
                keys.push_back(source_->call(i).deviceKey);
        return keys;
    }

    // Gives the targets since the last clearRequests() in order of arrival and as sent, with
    // escapes such as %20 still in them.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }

    FakeUpdateServer server_;
    DeviceDouble devices_;
    // Declared last and so destroyed first, while the server and the devices it talks to still
    // exist.
    std::shared_ptr<Cloudkeeper> cloudkeeper_;
};

// Key order aside.
nlohmann::json plain(const Json& json) { return nlohmann::json::parse(json.dump()); }
nlohmann::json plain(const char* text) { return nlohmann::json::parse(text); }

// Matches part of a line, so the bare prefix "Check config failed: " finds a failure of whatever
// kind.
bool logged(const std::string& text) {
    for (const auto& line : gearkeepertest::logLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// ---- one part -------------------------------------------------------------------------------

TEST_F(ConfigurationCheckTest, OnePartIsAnsweredByItsConfigurationRequestAndTheLinkedFile) {
    auto device = makeDevice(kBase, true);
    // The headset is the part asked about, while the device is the base it belongs to, so both
    // keys appear in the path.
    const DeviceInfo headsetPart{DeviceID::fromKey(std::string(kHeadset)), "M40"};
    const std::string path = configsPath("M40", kBase, "c0", kHeadset);
    const std::string target = path;  // nothing to escape in these components
    auto file = [&](const std::string& name) { return server_.url(FakeUpdateServer::filePath(name)); };
    auto config = [](const std::string& link, const std::string& sum) {
        return Json{{"link", link}, {"checkSum", sum}}.dump();
    };
    // "other" sits beside deviceSettings and must not reach the result, which is compared with the
    // inner object alone.
    const std::string settings = R"({"deviceSettings":{"general":{"anc":true}},"other":1})";

    // One exchange with what should come of it. The rows share one server, and a file scripted by
    // one row stays there for the next, so a row that needs a missing file uses a name no other
    // row scripts, such as gone.json.
    struct Row {
        std::string name;
        FakeUpdateServer::Answer configAnswer;
        std::string filePath;  // where the file is scripted ("" for none)
        FakeUpdateServer::Answer fileAnswer;
        Case expected;
        std::vector<std::string> fetched;  // targets after the configuration request
        std::string log;                   // "" for no failure line
    };
    using A = FakeUpdateServer::Answer;
    // A 404 means notFound just for the configuration request; for the linked file it is a
    // failure. A 304 means unchanged for both, though it still logs a failure line. The link rows
    // pin the escaping: a space is sent as %20, while an escape already present stays %2F and does
    // not become %252F. A link that is relative or not https fails without a fetch.
    std::vector<Row> rows = {
        {"configuration 404", A::with(404, "{}"), "", {}, Case::notFound, {}, "Check config failed: "},
        {"configuration 304", A::with(304, ""), "", {}, Case::unchanged, {}, "Check config failed: "},
        {"configuration 500", A::with(500, "{}"), "", {}, Case::failed, {}, "Check config failed: "},
        {"configuration not decodable",
         A::with(200, R"({"link":"x"})"),
         "",
         {},
         Case::failed,
         {},
         "Check config failed: "},
        {"same checksum", A::with(200, config(file("a.json"), "c0")), "", {}, Case::unchanged, {}, ""},
        {"new configuration",
         A::with(200, config(file("a.json"), "c1")),
         "/files/a.json",
         A::with(200, settings),
         Case::newConfiguration,
         {"/files/a.json"},
         ""},
        {"file 404",
         A::with(200, config(file("gone.json"), "c1")),
         "",
         {},
         Case::failed,
         {"/files/gone.json"},
         "Check config failed: "},
        {"file 304",
         A::with(200, config(file("same.json"), "c1")),
         "/files/same.json",
         A::with(304, ""),
         Case::unchanged,
         {"/files/same.json"},
         "Check config failed: "},
        {"file without settings",
         A::with(200, config(file("b.json"), "c1")),
         "/files/b.json",
         A::with(200, R"({"settings":{}})"),
         Case::failed,
         {"/files/b.json"},
         "Check config failed: unableToGetDeviceSettingsFromJSON"},
        {"file is a list",
         A::with(200, config(file("c.json"), "c1")),
         "/files/c.json",
         A::with(200, R"([1])"),
         Case::failed,
         {"/files/c.json"},
         "Check config failed: unableToGetDeviceSettingsFromJSON"},
        {"link with a space",
         A::with(200, config(file("base config.json"), "c1")),
         "/files/base config.json",
         A::with(200, settings),
         Case::newConfiguration,
         {"/files/base%20config.json"},
         ""},
        {"link holding an escape",
         A::with(200, config(file("a%2Fb.json"), "c1")),
         "/files/a/b.json",
         A::with(200, settings),
         Case::newConfiguration,
         {"/files/a%2Fb.json"},
         ""},
        {"link not https",
         A::with(200, config("http://example.com/a.json", "c1")),
         "",
         {},
         Case::failed,
         {},
         "Check config failed: unableToCreateURLFromLink"},
        {"link not absolute",
         A::with(200, config("files/a.json", "c1")),
         "",
         {},
         Case::failed,
         {},
         "Check config failed: unableToCreateURLFromLink"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.answer("GET", path, row.configAnswer);
        if (!row.filePath.empty()) server_.answer("GET", row.filePath, row.fileAnswer);
        // Requests and log lines are cleared per row, or the exact comparisons below would see
        // those of earlier rows.
        server_.clearRequests();
        gearkeepertest::clearLogLines();

        // "c0" plays the checksum already held. It goes into the path, and an answer with the same
        // value ends as unchanged before a file is fetched; "c1" differs and leads on to the link.
        auto result = checkConfiguration(client(), headsetPart, *device, "c0", server_.baseURL());

        EXPECT_EQ(result.kind, row.expected);
        if (row.expected == Case::newConfiguration) {
            EXPECT_EQ(result.checkSum, "c1");
            EXPECT_EQ(result.deviceSettings, Json::parse(R"({"general":{"anc":true}})"));
        }
        // The whole list is compared, so an unexpected extra request fails the row as well as a
        // missing one.
        std::vector<std::string> expectedTargets{target};
        expectedTargets.insert(expectedTargets.end(), row.fetched.begin(), row.fetched.end());
        EXPECT_EQ(targets(), expectedTargets);
        if (row.log.empty()) EXPECT_FALSE(logged("Check config failed: "));
        else EXPECT_TRUE(logged(row.log)) << row.log;
    }
}

// ---- whole checks ---------------------------------------------------------------------------

TEST_F(ConfigurationCheckTest, ADeviceIsAskedPerPartGetsTheServerSettingsAndIsSetBackWhenTheUserChangesThem) {
    auto device = makeDevice(kBase, true);
    // The three values take different ways: anc goes from false to the base configuration's true,
    // autoAnswer is in no server settings and must stay, and ringerVolumeBase goes from 2 to 5,
    // because the headset's 5 is laid over the base's 4.
    devices_.add(device, R"({"general":{"anc":false,"autoAnswer":false,"ringerVolumeBase":2}})");
    answerConfiguration(configsPath("M44", kBase, "no-checksum", kBase), "b1", "base.json",
                        R"({"general":{"anc":true,"ringerVolumeBase":4}})");
    answerConfiguration(configsPath("M40", kBase, "no-checksum", kHeadset), "h1", "headset.json",
                        R"({"general":{"ringerVolumeBase":5}})");

    check();
    EXPECT_EQ(targets(),
              (std::vector<std::string>{
                  "/update",                                                   // first operation
                  "/update", configsPath("M44", kBase, "no-checksum", kBase),  // second operation
                  "/files/base.json", configsPath("M40", kBase, "no-checksum", kHeadset), "/files/headset.json",
                  "/update",  // third operation
              }));
    // Two parts brought new settings, yet the device gets a single update with both merged.
    EXPECT_EQ(updates(), (std::vector<std::string>{kBase}));
    EXPECT_EQ(plain(devices_.settingsOf(kBase)),
              plain(R"({"general":{"anc":true,"autoAnswer":false,"ringerVolumeBase":5}})"));
    auto record = stored(*device);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->configs().at(kBase).checkSum, "b1");
    EXPECT_EQ(record->configs().at(kHeadset).checkSum, "h1");
    // The entry keeps the headset's own settings and not the merged result, so a part can later
    // change or go without touching the other.
    EXPECT_EQ(record->configs().at(kHeadset).settings, Json::parse(R"({"general":{"ringerVolumeBase":5}})"));
    EXPECT_EQ(defaults_->serverVersion(), "3.1");

    // The user turns noise cancelling off again; the next check asks with the stored
    // checksums, fetches no file, and sets the device back.
    devices_.set(kBase, R"({"general":{"anc":false,"autoAnswer":true,"ringerVolumeBase":5}})");
    // The checksum equals the one in the path, so the link is not followed and the settings to
    // compare with come from the stored record.
    server_.answerJSON(configsPath("M44", kBase, "b1", kBase),
                       R"({"link":"https://example.invalid/x","checkSum":"b1"})");
    server_.answerJSON(configsPath("M40", kBase, "h1", kHeadset),
                       R"({"link":"https://example.invalid/y","checkSum":"h1"})");
    server_.clearRequests();
    check();
    EXPECT_EQ(targets(), (std::vector<std::string>{"/update", "/update", configsPath("M44", kBase, "b1", kBase),
                                                   configsPath("M40", kBase, "h1", kHeadset), "/update"}));
    EXPECT_EQ(updates(), (std::vector<std::string>{kBase, kBase}));
    // anc is set back to true, while autoAnswer keeps the user's new value, since the server has
    // no say in it.
    EXPECT_EQ(plain(devices_.settingsOf(kBase)),
              plain(R"({"general":{"anc":true,"autoAnswer":true,"ringerVolumeBase":5}})"));

    // Nothing differs now: no update.
    server_.clearRequests();
    check();
    // Still the two updates of the earlier checks, as updates() covers the whole test.
    EXPECT_EQ(updates().size(), 2u);
}

TEST_F(ConfigurationCheckTest, AFailedUpdateStillStoresTheRecordAndAFactoryResetDeviceIsAskedWithoutChecksum) {
    auto device = makeDevice(kBase, false);
    devices_.add(device, R"({"general":{"anc":false}})");
    answerConfiguration(configsPath("M44", kBase, "no-checksum", kBase), "b1", "base.json",
                        R"({"general":{"anc":true}})");
    devices_.failUpdates(true);
    check();
    // The refused attempt is counted, though the device's settings stay as they were.
    EXPECT_EQ(updates().size(), 1u);
    EXPECT_EQ(plain(devices_.settingsOf(kBase)), plain(R"({"general":{"anc":false}})"));
    auto record = stored(*device);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->configs().at(kBase).checkSum, "b1");

    // The factory reset goes through the controller, which empties the record.
    std::promise<gearbase::OptionalError> reset;
    // The double answers without an error and leaves the device's settings alone, so the emptied
    // record below is the keeper's doing.
    keeper_->factoryReset(device->deviceId(), [&](gearbase::OptionalError e) { reset.set_value(e); });
    // get() blocks until the completion has run; an empty error means success.
    EXPECT_FALSE(reset.get_future().get());
    // The record itself remains and just has no entries, which is why the next check asks with
    // "no-checksum" again.
    ASSERT_TRUE(stored(*device));
    EXPECT_TRUE(stored(*device)->configs().empty());

    devices_.failUpdates(false);
    server_.clearRequests();
    check();
    auto asked = server_.requestsTo(configsPath("M44", kBase, "no-checksum", kBase));
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(plain(devices_.settingsOf(kBase)), plain(R"({"general":{"anc":true}})"));
}

TEST_F(ConfigurationCheckTest, OnlyTheConfigurationRequestsOwn404RemovesAStoredEntry) {
    auto device = makeDevice(kBase, true);
    devices_.add(device, R"({"general":{"anc":false,"ringerVolumeBase":2}})");
    // Seeds the record as an earlier check would have left it, so this check asks with b1 and h1.
    sharedmodel::setConfiguration(
        *device,
        sharedmodel::DeviceConfiguration(device->deviceId(),
                                         {{kBase, {"b1", Json::parse(R"({"general":{"anc":true}})")}},
                                          {kHeadset, {"h1", Json::parse(R"({"general":{"ringerVolumeBase":5}})")}}}),
        *defaults_);
    // The base's file is gone (its entry stays); the headset's configuration is gone
    // (its entry goes).
    server_.answerJSON(configsPath("M44", kBase, "b1", kBase),
                       Json{{"link", server_.url("/files/missing.json")}, {"checkSum", "b2"}}.dump());
    server_.answer("GET", configsPath("M40", kBase, "h1", kHeadset), FakeUpdateServer::Answer::with(404, "{}"));

    check();
    auto record = stored(*device);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->configs().size(), 1u);
    EXPECT_EQ(record->configs().at(kBase).checkSum, "b1");
    EXPECT_EQ(record->configs().count(kHeadset), 0u);
    // anc becomes true from the base's old b1 entry, as the b2 file could not be fetched.
    // ringerVolumeBase stays at the device's 2 and does not become 5, because the headset's entry
    // no longer counts. The anc difference causes an update, and with it the shortened record is
    // stored.
    EXPECT_EQ(plain(devices_.settingsOf(kBase)), plain(R"({"general":{"anc":true,"ringerVolumeBase":2}})"));
}

TEST_F(ConfigurationCheckTest, ARemovedEntryIsStoredOnlyWhenTheSameCheckSendsAnUpdate) {
    auto device = makeDevice(kBase, false);
    // The device already holds the value of the seeded entry, so there is no difference that could
    // cause an update.
    devices_.add(device, R"({"general":{"anc":true}})");
    sharedmodel::setConfiguration(
        *device,
        sharedmodel::DeviceConfiguration(device->deviceId(),
                                         {{kBase, {"b1", Json::parse(R"({"general":{"anc":true}})")}}}),
        *defaults_);
    server_.answer("GET", configsPath("M44", kBase, "b1", kBase), FakeUpdateServer::Answer::with(404, "{}"));
    check();
    // Nothing to send, so the record is not written back.
    EXPECT_TRUE(updates().empty());
    ASSERT_TRUE(stored(*device));
    // The entry outlives its 404, still with checksum b1.
    EXPECT_EQ(stored(*device)->configs().count(kBase), 1u);
}

TEST_F(ConfigurationCheckTest, ServerSettingsThatAreNotSettingsLeaveThePartsEntryAsItWas) {
    auto device = makeDevice(kBase, false);
    devices_.add(device, R"({"general":{"anc":false}})");
    sharedmodel::setConfiguration(
        *device,
        sharedmodel::DeviceConfiguration(device->deviceId(),
                                         {{kBase, {"b1", Json::parse(R"({"general":{"anc":true}})")}}}),
        *defaults_);
    // The file is sound JSON with a deviceSettings object, but anc is a text where a boolean
    // belongs. The fetch therefore succeeds without a failure line, and the settings are turned
    // down only afterwards.
    answerConfiguration(configsPath("M44", kBase, "b1", kBase), "b2", "base.json", R"({"general":{"anc":"on"}})");
    check();
    EXPECT_FALSE(logged("Check config failed: "));
    // The old entry still holds, so the device is set to its value.
    EXPECT_EQ(plain(devices_.settingsOf(kBase)), plain(R"({"general":{"anc":true}})"));
    auto record = stored(*device);
    ASSERT_TRUE(record);
    // Keeping b1 and not b2 matters: with b2 stored, the server's settings would count as taken
    // over although they were not.
    EXPECT_EQ(record->configs().at(kBase).checkSum, "b1");
}

TEST_F(ConfigurationCheckTest, DevicesRunTheirFirstThenSecondThenThirdOperationsInTurn) {
    const std::vector<std::string> keys = {"1111111111", "2222222222", "3333333333"};
    for (const auto& key : keys) devices_.add(makeDevice(key, false), R"({"general":{"anc":true}})");
    check();
    // Three devices make twelve targets: 3 first operations, 3 times 2 for the second ones with
    // their configuration request, and 3 third ones. One device's second operation does not start
    // until all the first ones are done.
    std::vector<std::string> expected = {"/update", "/update", "/update"};
    for (const auto& key : keys) {
        expected.push_back("/update");
        expected.push_back(configsPath("M44", key, "no-checksum", key));
    }
    expected.insert(expected.end(), {"/update", "/update", "/update"});
    EXPECT_EQ(targets(), expected);
    std::vector<std::string> settingsAsked;
    // Settings are read once per device, in the order of the device list.
    for (std::size_t i = 0; i < source_->count(); ++i)
        if (source_->call(i).selector == "settingsFor:completion:") settingsAsked.push_back(source_->call(i).deviceKey);
    EXPECT_EQ(settingsAsked, keys);
}

TEST_F(ConfigurationCheckTest, NoServerAddressOrNoDevicesMeansNoRequest) {
    check();  // no devices
    EXPECT_TRUE(server_.requests().empty());
    devices_.add(makeDevice(kBase, false), R"({"general":{"anc":true}})");
    // Without an address the check stops before it asks for the device list, so the data source's
    // count stays at one.
    defaults_->setServerBaseURI(std::nullopt);
    cloudkeeper_->checkConfigurations();
    drainMain();
    client().queue()->sync([] {});
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(source_->count(), 1u);  // only the first check's device list
}

// ---- what a check came to ------------------------------------------------------------------

nlohmann::json base(const std::string& key, const char* result, const char* reason = nullptr) {
    // The devices made here have a serial number equal to their key. The reason is left out when
    // there is none, as a null value would not compare equal to a missing one.
    nlohmann::json entry{{"key", key}, {"serialNumber", key}, {"result", result}};
    if (reason) entry["reason"] = reason;
    return entry;
}

// Korvel › Check for Configuration Updates told the user nothing: the check's
// completion gets, per base, whether it was updated, nothing was new, or why it
// failed.
TEST_F(ConfigurationCheckTest, TheCompletionSaysPerBaseWhatCameOfTheCheck) {
    // Five bases with five different courses, run in one check to show that one base's failure
    // does not spill over to the others.
    const std::string nothing = "1111111111", updated = "2222222222", erring = "3333333333", refusing = "4444444444",
                      same = "5555555555";
    for (const auto& key : {nothing, updated, erring, refusing, same})
        devices_.add(makeDevice(key, false), R"({"general":{"anc":false}})");
    server_.answer("GET", configsPath("M44", nothing, "no-checksum", nothing),
                   FakeUpdateServer::Answer::with(404, "{}"));
    answerConfiguration(configsPath("M44", updated, "no-checksum", updated), "u1", "updated.json",
                        R"({"general":{"anc":true}})");
    server_.answer("GET", configsPath("M44", erring, "no-checksum", erring), FakeUpdateServer::Answer::with(500, "{}"));
    answerConfiguration(configsPath("M44", refusing, "no-checksum", refusing), "r1", "refusing.json",
                        R"({"general":{"anc":true}})");
    // A new checksum and file alone are not an update: the settings match what the device holds,
    // so the base reports nothing new.
    answerConfiguration(configsPath("M44", same, "no-checksum", same), "s1", "same.json",
                        R"({"general":{"anc":false}})");
    // This base fetches its configuration like the updated one and fails only when the settings
    // are sent to it.
    devices_.failUpdatesOf(refusing);

    // The overall result is "checked" despite two failed bases; failures stand per base, in the
    // order the devices were listed.
    EXPECT_EQ(summaryOfCheck(),
              (nlohmann::json{
                  {"result", "checked"},
                  {"devices",
                   {base(nothing, "nothing-new"), base(updated, "updated"), base(erring, "failed", "server-error"),
                    base(refusing, "failed", "base-refused"), base(same, "nothing-new")}}}));
    EXPECT_EQ(plain(devices_.settingsOf(updated)), plain(R"({"general":{"anc":true}})"));

    // Asked again: the updated base holds the server's settings now, nothing is new.
    server_.answerJSON(configsPath("M44", updated, "u1", updated),
                       R"({"link":"https://example.invalid/x","checkSum":"u1"})");
    auto again = summaryOfCheck();
    // Looks at the second base alone. Its record now holds u1, so the request uses the path
    // scripted just above.
    EXPECT_EQ(again["devices"][1], base(updated, "nothing-new"));
}

TEST_F(ConfigurationCheckTest, AServerThatCannotBeReachedFailsEveryBase) {
    devices_.add(makeDevice("1111111111", false), R"({"general":{"anc":false}})");
    // Has two parts but gets one entry below, as results are given per base.
    devices_.add(makeDevice("2222222222", true), R"({"general":{"anc":false}})");
    std::string gone;
    {
        // Its life ends with the block, which leaves a well-formed address where nothing listens
        // any more.
        FakeUpdateServer closed;
        gone = closed.baseURL();
    }
    defaults_->setServerBaseURI(gone);
    EXPECT_EQ(summaryOfCheck(), (nlohmann::json{{"result", "checked"},
                                                {"devices",
                                                 {base("1111111111", "failed", "server-unreachable"),
                                                  base("2222222222", "failed", "server-unreachable")}}}));
}

TEST_F(ConfigurationCheckTest, ACheckThatCannotStartSaysWhy) {
    // No bases: checked, nothing to say per base.
    EXPECT_EQ(summaryOfCheck(), (nlohmann::json{{"result", "checked"}, {"devices", nlohmann::json::array()}}));

    devices_.add(makeDevice(kBase, false), R"({"general":{"anc":true}})");
    // A device exists, yet the devices array stays empty: without the list there are no bases to
    // report on.
    devices_.failList(true);
    EXPECT_EQ(
        summaryOfCheck(),
        (nlohmann::json{{"result", "failed"}, {"reason", "device-list-failed"}, {"devices", nlohmann::json::array()}}));

    // Without a server address the completion runs at once, before the call returns.
    defaults_->setServerBaseURI(std::nullopt);
    // Captured by reference and looked at without waiting, so a completion that came later would
    // fail the assertion.
    std::optional<ConfigurationCheckSummary> answered;
    cloudkeeper_->checkConfigurations([&](ConfigurationCheckSummary summary) { answered = std::move(summary); });
    ASSERT_TRUE(answered);
    EXPECT_EQ(
        answered->toJSON(),
        (nlohmann::json{{"result", "failed"}, {"reason", "no-update-server"}, {"devices", nlohmann::json::array()}}));
    // Covers all three checks of this test, as the requests were not cleared in between.
    EXPECT_TRUE(server_.requests().empty());
}

// A base's chain that is dropped (an operation or the device service's reply never
// run, the client ending) still ends the check, once, with that base failed.
TEST(ConfigurationCheckTallyTest, EndsOnceWhenEveryShareReportedOrWent) {
    using Summary = ConfigurationCheckSummary;
    int calls = 0;
    Summary got;
    // The completion writes to locals declared before the tally, so they are still there when the
    // tally calls it.
    auto tally = std::make_shared<ConfigurationCheckTally>([&](Summary summary) {
        ++calls;
        got = std::move(summary);
    });
    // Names the bases as key and serial number; the index given to a share is the position in this
    // list.
    tally->start({{"A", "a"}, {"B", "b"}, {"C", "c"}});
    auto a = std::make_shared<ConfigurationCheckShare>(tally, 0);
    auto b = std::make_shared<ConfigurationCheckShare>(tally, 1);
    auto c = std::make_shared<ConfigurationCheckShare>(tally, 2);
    // From here the shares alone keep the tally alive, as the running chains of a check would.
    tally.reset();
    // Notes a reason without ending the share. The finish(true) that follows would mean updated,
    // but the noted reason turns it into failed with server-error.
    a->partFailed(Summary::Reason::serverError);
    a->finish(true);
    a->fail(Summary::Reason::baseRefused);  // the first outcome holds
    b->finish(true);
    // Two of three shares have reported, so the tally is still waiting.
    EXPECT_EQ(calls, 0);
    // Letting go of a share without an outcome reports it as failed with check-ended, and as the
    // last one open it ends the check.
    c.reset();  // dropped without an outcome
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.toJSON()["devices"],
              (nlohmann::json{{{"key", "A"}, {"serialNumber", "a"}, {"result", "failed"}, {"reason", "server-error"}},
                              {{"key", "B"}, {"serialNumber", "b"}, {"result", "updated"}},
                              {{"key", "C"}, {"serialNumber", "c"}, {"result", "failed"}, {"reason", "check-ended"}}}));
    // These shares have reported already. Releasing them also releases the tally, and neither may
    // cause a second call.
    a.reset();
    b.reset();
    EXPECT_EQ(calls, 1);

    // A tally that never got its bases (the device list's reply dropped) ends when it goes.
    calls = 0;
    {
        // The block holds the sole reference, so the tally is destroyed at its end without start()
        // having been called.
        auto unstarted = std::make_shared<ConfigurationCheckTally>([&](Summary summary) {
            ++calls;
            got = std::move(summary);
        });
    }
    EXPECT_EQ(calls, 1);
    // The reason is on the summary itself and not on a base, since no bases were named.
    EXPECT_EQ(got.toJSON()["reason"], "check-ended");
}

}  // namespace
}  // namespace cloudkeeper
