// The app-group defaults: typed settings, the device additions with their hash,
// the resets, observation, and the process's shared instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "SharedModel/DeviceAdditions.h"
#include "SharedModel/GroupDefaults.h"

namespace sharedmodel {
namespace {

using platform::defaults::MemoryStore;
using K = UserDefaultsDevicesAdditionsKey;
using namespace std::chrono_literals;

// Sets the key itself, so the tests know the exact name under which a device's entries are stored.
std::shared_ptr<gearbase::DeviceID> device(const char* key) { return gearbase::DeviceID::fromKey(std::string(key)); }

// A GroupDefaults on its own memory store. The store is declared first because the defaults are
// constructed from it, and members are initialized in declaration order.
struct Fixture {
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    GroupDefaults defaults{store};

    // The devices-addition dictionary without its hash.
    DefaultsValue devices() const {
        // Erases from a local copy, so the stored hash stays. Tests can then compare entries
        // without knowing the hash value.
        DefaultsValue d = defaults.devicesAddition();
        d.erase("hash");
        return d;
    }
    // Empty text while there is no hash, as before the first device entry is written.
    std::string hash() const { return defaults.devicesAddition().value("hash", std::string()); }
};

// Reads each setting on an empty store, sets them, and then compares the raw store, so both the
// key names and the stored forms are pinned.
TEST(GroupDefaultsTest, SettingsReadTheirDefaultsUntilSet) {
    Fixture f;
    auto& d = f.defaults;
    EXPECT_EQ(d.serverBaseURI(), std::nullopt);
    EXPECT_EQ(d.udid(), std::nullopt);
    EXPECT_EQ(d.updateTimeInterval(), NotificationTimeInterval::daily);
    // The one flag here that is true when nothing is stored.
    EXPECT_TRUE(d.showsInMenuBar());
    EXPECT_FALSE(d.isAvayaEquinoxEnabled());
    EXPECT_FALSE(d.isAvayaEquinoxConnected());
    EXPECT_FALSE(d.isMSTeamsConnected());
    // The empty dictionary has no "hash" member either.
    EXPECT_EQ(d.devicesAddition(), DefaultsValue::object());

    d.setServerBaseURI("https://updates.example.test/api");
    d.setServerVersion("3.1");
    d.setUdid("abc");
    d.setToolUpdatesURI("https://feed.example.test/app.xml");
    d.setNewApplicationVersion("2.0");
    d.setSelectedDeviceSerial("1234567890");
    d.setCurrentAppVersionHash("ff");
    d.setUpdateTimeInterval(NotificationTimeInterval::everyMinute);
    d.setShowsInMenuBar(false);
    d.setIsAvayaEquinoxEnabled(true);
    d.setIsAvayaEquinoxConnected(true);
    d.setIsMSTeamsConnected(true);
    // The whole dictionary is compared, so an extra or misspelled key fails too. The interval is
    // stored as its raw number, 7 for everyMinute.
    EXPECT_EQ(f.store->dictionary(), (DefaultsValue{{"serverBaseURI", "https://updates.example.test/api"},
                                                    {"serverVersion", "3.1"},
                                                    {"udid", "abc"},
                                                    {"toolUpdatesURI", "https://feed.example.test/app.xml"},
                                                    {"newApplicationVersion", "2.0"},
                                                    {"selectedDeviceSerial", "1234567890"},
                                                    {"currentAppVersionHash", "ff"},
                                                    {"updateTimeInterval", 7},
                                                    {"showsInMenuBar", false},
                                                    {"isAvayaEquinoxEnabled", true},
                                                    {"isAvayaEquinoxConnected", true},
                                                    {"isMSTeamsConnected", true}}));
    EXPECT_EQ(d.updateTimeInterval(), NotificationTimeInterval::everyMinute);
    EXPECT_FALSE(d.showsInMenuBar());

    // Setting nullopt removes the key; it does not store a null.
    d.setServerBaseURI(std::nullopt);
    EXPECT_FALSE(f.store->value("serverBaseURI").has_value());
}

TEST(GroupDefaultsTest, ValuesOfTheWrongTypeReadAsAbsent) {
    // Each value is close to a valid one, to show that nothing is converted: the number 1 is not
    // true, and the text "7" is not the interval 7.
    auto store = std::make_shared<MemoryStore>(DefaultsValue{{"serverBaseURI", 5},
                                                             {"showsInMenuBar", "no"},
                                                             {"isAvayaEquinoxEnabled", 1},
                                                             {"updateTimeInterval", "7"},
                                                             {"devicesAddition", {1, 2}}});
    GroupDefaults d(store);
    EXPECT_EQ(d.serverBaseURI(), std::nullopt);
    EXPECT_TRUE(d.showsInMenuBar());
    EXPECT_FALSE(d.isAvayaEquinoxEnabled());
    EXPECT_EQ(d.updateTimeInterval(), NotificationTimeInterval::daily);
    EXPECT_EQ(d.devicesAddition(), DefaultsValue::object());
}

TEST(GroupDefaultsTest, AnUnknownStoredIntervalKeepsItsRawValueAndRunsDaily) {
    GroupDefaults d(std::make_shared<MemoryStore>(DefaultsValue{{"updateTimeInterval", 5}}));
    // The raw 5 survives reading, while the seconds fall back to those of a day: 24 * 60 * 60 =
    // 86400.
    EXPECT_EQ(rawValue(d.updateTimeInterval()), 5);
    EXPECT_EQ(asTimeInterval(d.updateTimeInterval()), 86400);
}

// Follows one device's entries through its writers and checks after each stage whether the hash
// moved. The hash covers the devices dictionary as a whole, so a write for any device that changes
// something renews it.
TEST(DeviceAdditionsTest, EntriesArePerDeviceKeyAndEveryChangeRenewsTheHash) {
    Fixture f;
    DeviceAdditions a(*device("AAAAAAAAAA"), f.defaults);
    a.setNewFirmwareVersionFP("1.2");
    // Kept as a copy, because the next write replaces the stored hash.
    const std::string first = f.hash();
    EXPECT_EQ(first.size(), 16u);
    a.setNewFirmwareVersionFPURL("https://files.example.test/fp.bin");
    EXPECT_NE(f.hash(), first);

    // Another object with the same key addresses the same entries.
    DeviceAdditions sameKey(*gearbase::DeviceID::fromKey(std::string("AAAAAAAAAA")), f.defaults);
    EXPECT_EQ(sameKey.newFirmwareVersionFP(), "1.2");
    EXPECT_EQ(sameKey.newFirmwareVersionFPURL(), "https://files.example.test/fp.bin");
    EXPECT_EQ(DeviceAdditions(*device("BBBBBBBBBB"), f.defaults).newFirmwareVersionFP(), std::nullopt);

    // Unchanged writes keep the hash and notify no one.
    const std::string beforeUnchanged = f.hash();
    a.setNewFirmwareVersionFP("1.2");
    // Clearing an entry that a device never had must not create an empty dictionary for that
    // device, which would change the hash.
    f.defaults.setInputVolume(std::nullopt, *device("CCCCCCCCCC"));
    EXPECT_EQ(f.hash(), beforeUnchanged);

    // The entries are written in three ways, through DeviceAdditions, through a typed setter of
    // the defaults and through setDeviceAddition, and all must land in the same device's
    // dictionary.
    a.setConfiguration(DefaultsValue{{"parts", DefaultsValue::object()}});
    a.setFirmwareUpdateInfo(
        DeviceFirmwareUpdateInfo{std::nullopt, FirmwareUpdateInfo{"https://files.example.test/pp.bin", "3.1"}});
    f.defaults.setInputVolume(0.25, *device("AAAAAAAAAA"));
    f.defaults.setDeviceAddition(K::inCallState, DefaultsValue("held"), "AAAAAAAAAA");
    // Just "ppInfo" is stored for the firmware information: the member that was not set is left
    // out, not written as null.
    EXPECT_EQ(f.devices(),
              (DefaultsValue{{"AAAAAAAAAA",
                              {{"newFirmwareVersionFP", "1.2"},
                               {"newFirmwareVersionFPURL", "https://files.example.test/fp.bin"},
                               {"configuration", {{"parts", DefaultsValue::object()}}},
                               {"firmwareUpdateInfo",
                                {{"ppInfo", {{"link", "https://files.example.test/pp.bin"}, {"version", "3.1"}}}}},
                               {"inputVolume", 0.25},
                               {"inCallState", "held"}}}}));
    EXPECT_EQ(f.defaults.inCallState(*device("AAAAAAAAAA")), "held");
    EXPECT_EQ(f.defaults.inputVolume(*device("AAAAAAAAAA")), 0.25);
    EXPECT_EQ(a.configuration(), (DefaultsValue{{"parts", DefaultsValue::object()}}));

    // A device whose last entry goes leaves the dictionary.
    DeviceAdditions b(*device("BBBBBBBBBB"), f.defaults);
    b.setNewFirmwareVersionPP("9");
    EXPECT_TRUE(f.devices().contains("BBBBBBBBBB"));
    b.setNewFirmwareVersionPP(std::nullopt);
    EXPECT_FALSE(f.devices().contains("BBBBBBBBBB"));

    // "hash" is no device.
    EXPECT_FALSE(f.defaults.setDeviceAddition(K::inCallState, DefaultsValue("x"), "hash"));
}

TEST(DeviceAdditionsTest, TheInCallStateHasIndexFive) {
    // Pins the number as well as the name, so inserting or reordering entries in the enum fails
    // here.
    EXPECT_EQ(static_cast<int>(K::inCallState), 5);
    EXPECT_EQ(entryName(K::inCallState), "inCallState");
}

// Checks the typed value in both directions, and then writes raw forms that the typed setter would
// not produce.
TEST(DeviceAdditionsTest, FirmwareUpdateInformationIsTypedAndOtherStoredFormsReadAsNone) {
    Fixture f;
    DeviceAdditions a(*device("AAAAAAAAAA"), f.defaults);
    const DeviceFirmwareUpdateInfo both{FirmwareUpdateInfo{"https://files.example.test/fp.bin", "2.1"},
                                        FirmwareUpdateInfo{"https://files.example.test/pp.bin", "3.0"}};
    a.setFirmwareUpdateInfo(both);
    EXPECT_EQ(a.firmwareUpdateInfo(), both);
    EXPECT_EQ(f.devices()["AAAAAAAAAA"]["firmwareUpdateInfo"],
              (DefaultsValue{{"fpInfo", {{"link", "https://files.example.test/fp.bin"}, {"version", "2.1"}}},
                             {"ppInfo", {{"link", "https://files.example.test/pp.bin"}, {"version", "3.0"}}}}));
    a.setFirmwareUpdateInfo(std::nullopt);
    EXPECT_EQ(a.firmwareUpdateInfo(), std::nullopt);
    // Clearing the device's last entry removes the device as well. A hash may remain, which
    // devices() strips.
    EXPECT_TRUE(f.devices().empty());

    // A raw stored value and what the typed getter must make of it.
    struct Case {
        DefaultsValue stored;
        std::optional<DeviceFirmwareUpdateInfo> read;
    };
    const FirmwareUpdateInfo offer{"https://files.example.test/fp.bin", "2.1"};
    // An empty object is valid information with no offer, which is different from nullopt. An
    // extra member such as "size" is ignored, but an offer with a missing version, or a number for
    // one, makes the whole value read as none.
    const std::vector<Case> cases{
        {DefaultsValue::object(), DeviceFirmwareUpdateInfo{}},
        {{{"fpInfo", {{"link", offer.link}, {"version", offer.version}, {"size", 12}}}},
         DeviceFirmwareUpdateInfo{offer, std::nullopt}},
        {{{"fpInfo", {{"link", offer.link}}}}, std::nullopt},
        {{{"ppInfo", {{"link", offer.link}, {"version", 2}}}}, std::nullopt},
        {{{"fpInfo", "2.1"}}, std::nullopt},
        {DefaultsValue::array(), std::nullopt},
        {"text", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Written raw to get past the typed setter; each case replaces the value of the case
        // before.
        f.defaults.setDeviceAddition(K::firmwareUpdateInfo, cases[i].stored, "AAAAAAAAAA");
        EXPECT_EQ(a.firmwareUpdateInfo(), cases[i].read) << i;
    }
}

TEST(DeviceAdditionsTest, DisplayNameIsTheModelNameOrHeadset) {
    // A model name is returned unchanged; just the empty one is replaced.
    EXPECT_EQ(displayName("Korvel 9400"), "Korvel 9400");
    EXPECT_EQ(displayName(""), "Headset");
}

// Every entry for two devices, both softphone flags on, a new application version.
void fill(GroupDefaults& d) {
    for (const char* key : {"AAAAAAAAAA", "BBBBBBBBBB"}) {
        for (auto entry :
             {K::newFirmwareVersionFP, K::newFirmwareVersionFPURL, K::newFirmwareVersionPP, K::newFirmwareVersionPPURL,
              K::configuration, K::inCallState, K::firmwareUpdateInfo, K::inputVolume}) {
            // The texts name their entry and device, as in "inCallState-AAAAAAAAAA", so no two are
            // alike. firmwareUpdateInfo gets such a text too and would not decode, which is why
            // the reset test looks at raw entries.
            DefaultsValue value = entry == K::inputVolume ? DefaultsValue(0.5)
                                  : entry == K::configuration
                                      ? DefaultsValue{{"c", 1}}
                                      : DefaultsValue(std::string(entryName(entry)) + "-" + key);
            d.setDeviceAddition(entry, value, key);
        }
    }
    d.setIsAvayaEquinoxConnected(true);
    d.setIsMSTeamsConnected(true);
    d.setNewApplicationVersion("3.0");
    // No reset touches this setting; it is there to show that.
    d.setServerBaseURI("https://updates.example.test");
}

// Runs each reset on a full set of defaults and checks both what goes and what stays, then runs it
// again to see that it has nothing left to do.
TEST(GroupDefaultsTest, Resets) {
    // One reset and the state expected after it. The flags tell whether the connected flags are
    // still on and whether the new application version is still there.
    struct Case {
        const char* name;
        std::function<void(GroupDefaults&)> reset;
        std::vector<K> keptA;  // entries of device A that remain
        std::vector<K> keptB;
        bool connectedFlags;
        bool newApplicationVersion;
    };
    const std::vector<K> all{K::newFirmwareVersionFP, K::newFirmwareVersionFPURL,
                             K::newFirmwareVersionPP, K::newFirmwareVersionPPURL,
                             K::configuration,        K::inCallState,
                             K::firmwareUpdateInfo,   K::inputVolume};
    // A device reset drops the four firmware version entries and the configuration, so three of
    // the eight entries remain.
    const std::vector<K> afterDeviceReset{K::inCallState, K::firmwareUpdateInfo, K::inputVolume};
    std::vector<K> noCallState;
    for (K k : all) {
        if (k != K::inCallState) noCallState.push_back(k);
    }
    // Note the last case: the device passed to resetDeviceCallStates is the one that keeps its
    // call state. A keeps all its entries and B loses inCallState.
    const std::vector<Case> cases{
        {"resetDeviceAdditions", [](GroupDefaults& d) { d.resetDeviceAdditions(); }, afterDeviceReset, afterDeviceReset,
         true, true},
        {"resetToolUpdateConfigurations", [](GroupDefaults& d) { d.resetToolUpdateConfigurations(); }, all, all, true,
         false},
        {"resetHelperRuntimeDefaults", [](GroupDefaults& d) { d.resetHelperRuntimeDefaults(); }, noCallState,
         noCallState, false, true},
        {"resetDeviceCallStates(A)", [](GroupDefaults& d) { d.resetDeviceCallStates(*device("AAAAAAAAAA")); }, all,
         noCallState, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh store, so no reset sees the effects of another.
        Fixture f;
        fill(f.defaults);
        const std::string hashBefore = f.hash();
        c.reset(f.defaults);

        // Pairs each device key with a pointer to its list of expected entries, so that one loop
        // serves both devices.
        for (auto [key, kept] : {std::pair{"AAAAAAAAAA", &c.keptA}, std::pair{"BBBBBBBBBB", &c.keptB}}) {
            for (K entry : all) {
                bool expected = std::find(kept->begin(), kept->end(), entry) != kept->end();
                EXPECT_EQ(f.defaults.deviceAddition(entry, key).has_value(), expected)
                    << key << " " << entryName(entry);
            }
        }
        EXPECT_EQ(f.defaults.isAvayaEquinoxConnected(), c.connectedFlags);
        EXPECT_EQ(f.defaults.isMSTeamsConnected(), c.connectedFlags);
        EXPECT_EQ(f.defaults.newApplicationVersion().has_value(), c.newApplicationVersion);
        // Nothing else moves.
        EXPECT_EQ(f.defaults.serverBaseURI(), "https://updates.example.test");
        // The hash must change exactly when an entry was removed. After
        // resetToolUpdateConfigurations both lists still have eight entries, so the hash has to
        // stay; after resetDeviceAdditions they have three, so it has to differ.
        const bool devicesChanged = c.keptA.size() != all.size() || c.keptB.size() != all.size();
        EXPECT_EQ(f.hash() != hashBefore, devicesChanged);

        // A second run changes nothing more, so it writes nothing.
        const DefaultsValue before = f.store->dictionary();
        c.reset(f.defaults);
        EXPECT_EQ(f.store->dictionary(), before);
    }
}

// Makes four kinds of write, two of which must be heard, and checks the order, the content and the
// queue of the notifications.
TEST(GroupDefaultsTest, ObserversHearTheirKeyOnTheirQueue) {
    Fixture f;
    auto queue = platform::dispatch::Queue::serial("observer");
    std::mutex mutex;
    std::vector<std::pair<std::string, DefaultsValue>> seen;
    bool onQueue = true;
    auto record = [&](const platform::defaults::Change& c) {
        // The callback runs on the observer queue while the list belongs to the test's thread, so
        // both take this lock.
        std::lock_guard lock(mutex);
        // Once false it stays false, so a single call off the queue fails the test.
        onQueue = onQueue && queue->isCurrent();
        // A change without a new value is recorded as null.
        seen.emplace_back(c.key, c.newValue.value_or(DefaultsValue()));
    };
    auto o1 = f.defaults.observe(GroupDefaultsKey::isAvayaEquinoxEnabled, queue, record);
    auto o2 = f.defaults.observe(GroupDefaultsKey::devicesAddition, queue, record);
    f.defaults.setIsAvayaEquinoxEnabled(true);
    f.defaults.setIsAvayaEquinoxEnabled(true);  // unchanged: not heard
    f.defaults.setServerVersion("1");           // not observed
    f.defaults.setInputVolume(0.5, *device("AAAAAAAAAA"));
    // The queue is serial, so this empty block runs after the notifications queued before it, and
    // they are finished when sync returns. Without it the checks could run too early.
    queue->sync([] {});
    std::lock_guard lock(mutex);
    // Must stop the test on a wrong count, since the lines below index both elements.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, DefaultsValue>{"isAvayaEquinoxEnabled", true}));
    EXPECT_EQ(seen[1].first, "devicesAddition");
    // The observer of the devices dictionary gets all of it, hash included, and not just the entry
    // that changed.
    EXPECT_EQ(seen[1].second["AAAAAAAAAA"], (DefaultsValue{{"inputVolume", 0.5}}));
    EXPECT_TRUE(seen[1].second.contains("hash"));
    EXPECT_TRUE(onQueue);
}

// Goes through the process-wide instance, first on its file and then on an installed memory store.
// The install stays in force after this test, so a later test in the same process would see the
// memory store.
TEST(GroupDefaultsTest, TheSharedInstanceUsesTheGroupFileUnlessAStoreIsInstalled) {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string and not a constant.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-group-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // The environment variable is set before this call because it decides where the group file
    // lies. No earlier test here uses group(), so none has opened the file at another place.
    GroupDefaults::group().setUdid("from-file");
    // A second store object reads the file, so the value must have reached the disk and not just
    // the memory of the shared instance.
    EXPECT_EQ(platform::defaults::FileStore(folder / "korvel" / "group.json").value("udid"),
              DefaultsValue("from-file"));

    // An instance is never destroyed (threads may still write it as the process
    // ends): a reference taken before an install keeps working on the old store.
    GroupDefaults& before = GroupDefaults::group();
    auto memory = std::make_shared<MemoryStore>();
    GroupDefaults::install(memory);
    // Neither this call nor the DeviceAdditions below is given any defaults, so both must find the
    // newly installed instance.
    toUserDefaults(K::newFirmwareVersionPP, DefaultsValue("2.0"), *device("AAAAAAAAAA"));
    EXPECT_EQ(DeviceAdditions(*device("AAAAAAAAAA")).newFirmwareVersionPP(), "2.0");
    // Installing a store carries nothing over: the udid written to the file is absent here.
    EXPECT_EQ(GroupDefaults::group().udid(), std::nullopt);
    // The install provides another object instead of changing the old one, and the old reference
    // below still reads its file.
    EXPECT_NE(&before, &GroupDefaults::group());
    EXPECT_EQ(before.udid(), "from-file");
    // A failed EXPECT does not end the test, so the folder is removed even then.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace sharedmodel
