// The web interface's settings dictionary and its validated save.
#include <gtest/gtest.h>

#include "SharedModel/GroupDefaults.h"

namespace sharedmodel {
namespace {

using platform::defaults::MemoryStore;

TEST(WebUIDefaultsTest, RepresentationHoldsEveryKeyWithAbsentValuesAsNull) {
    auto store = std::make_shared<MemoryStore>();
    GroupDefaults d(store);
    EXPECT_EQ(d.webUIDefaultsDictionaryRepresentation(), (DefaultsValue{{"updateTimeInterval", 2},
                                                                        {"showsInMenuBar", true},
                                                                        {"serverBaseURI", nullptr},
                                                                        {"toolUpdatesURI", nullptr},
                                                                        {"isAvayaEquinoxEnabled", false},
                                                                        {"isAvayaEquinoxConnected", false},
                                                                        {"isMSTeamsConnected", false},
                                                                        {"newApplicationVersion", nullptr},
                                                                        {"selectedDeviceSerial", nullptr},
                                                                        {"appVersion", nullptr}}));

    d.setUpdateTimeInterval(NotificationTimeInterval::weekly);
    d.setShowsInMenuBar(false);
    d.setServerBaseURI("https://updates.example.test");
    d.setToolUpdatesURI("https://feed.example.test/appcast.xml");
    d.setIsAvayaEquinoxEnabled(true);
    d.setIsAvayaEquinoxConnected(true);
    d.setIsMSTeamsConnected(true);
    d.setNewApplicationVersion("2.1");
    d.setSelectedDeviceSerial("1234567890");
    d.setAppVersionProvider([] { return std::optional<std::string>("2.0.3"); });
    EXPECT_EQ(d.webUIDefaultsDictionaryRepresentation(),
              (DefaultsValue{{"updateTimeInterval", 3},
                             {"showsInMenuBar", false},
                             {"serverBaseURI", "https://updates.example.test"},
                             {"toolUpdatesURI", "https://feed.example.test/appcast.xml"},
                             {"isAvayaEquinoxEnabled", true},
                             {"isAvayaEquinoxConnected", true},
                             {"isMSTeamsConnected", true},
                             {"newApplicationVersion", "2.1"},
                             {"selectedDeviceSerial", "1234567890"},
                             {"appVersion", "2.0.3"}}));
}

// Stored before every case.
const DefaultsValue kBefore{{"updateTimeInterval", 2},
                            {"showsInMenuBar", true},
                            {"serverBaseURI", "https://old.example.test"},
                            {"toolUpdatesURI", "https://old.example.test/feed.xml"},
                            {"isAvayaEquinoxEnabled", false},
                            {"newApplicationVersion", "1.0"}};

DefaultsValue with(std::initializer_list<std::pair<const std::string, DefaultsValue>> changes) {
    DefaultsValue j = kBefore;
    for (auto& [k, v] : changes) {
        if (v.is_null()) {
            j.erase(k);
        } else {
            j[k] = v;
        }
    }
    return j;
}

TEST(WebUIDefaultsTest, AcceptedSaves) {
    struct Case {
        const char* name;
        DefaultsValue page;
        DefaultsValue stored;
    };
    const std::vector<Case> cases{
        {"all four",
         DefaultsValue{{"updateTimeInterval", 7},
                       {"showsInMenuBar", false},
                       {"serverBaseURI", "https://new.example.test/api/"},
                       {"toolUpdatesURI", "https://new.example.test:8443/feed.xml?x=1#y"}},
         with({{"updateTimeInterval", 7},
               {"showsInMenuBar", false},
               {"serverBaseURI", "https://new.example.test/api/"},
               {"toolUpdatesURI", "https://new.example.test:8443/feed.xml?x=1#y"}})},
        {"only the interval", DefaultsValue{{"updateTimeInterval", 0}}, with({{"updateTimeInterval", 0}})},
        {"every known interval", DefaultsValue{{"updateTimeInterval", 4}}, with({{"updateTimeInterval", 4}})},
        {"null clears an address", DefaultsValue{{"serverBaseURI", nullptr}, {"toolUpdatesURI", nullptr}},
         with({{"serverBaseURI", nullptr}, {"toolUpdatesURI", nullptr}})},
        {"read-only keys are ignored",
         DefaultsValue{{"isAvayaEquinoxEnabled", true},
                       {"isMSTeamsConnected", true},
                       {"newApplicationVersion", "9"},
                       {"selectedDeviceSerial", "x"},
                       {"appVersion", "9"},
                       {"somethingElse", 1}},
         kBefore},
        {"http to localhost", DefaultsValue{{"serverBaseURI", "http://localhost:8080/api"}},
         with({{"serverBaseURI", "http://localhost:8080/api"}})},
        {"http to 127.0.0.1", DefaultsValue{{"serverBaseURI", "http://127.0.0.1:5000"}},
         with({{"serverBaseURI", "http://127.0.0.1:5000"}})},
        {"http to [::1]", DefaultsValue{{"toolUpdatesURI", "http://[::1]:9000/feed.xml"}},
         with({{"toolUpdatesURI", "http://[::1]:9000/feed.xml"}})},
        {"scheme in capitals", DefaultsValue{{"serverBaseURI", "HTTPS://Updates.Example.Test"}},
         with({{"serverBaseURI", "HTTPS://Updates.Example.Test"}})},
        {"empty dictionary", DefaultsValue::object(), kBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryStore>(kBefore);
        GroupDefaults d(store);
        EXPECT_TRUE(d.saveWebUIDefaults(c.page));
        EXPECT_EQ(store->dictionary(), c.stored);
    }
}

TEST(WebUIDefaultsTest, RefusedSavesStoreNothing) {
    struct Case {
        const char* name;
        DefaultsValue page;
    };
    const std::vector<Case> cases{
        {"not a dictionary", DefaultsValue::array({1})},
        {"interval as text", DefaultsValue{{"updateTimeInterval", "2"}}},
        {"interval as fraction", DefaultsValue{{"updateTimeInterval", 2.5}}},
        {"unknown interval 5", DefaultsValue{{"updateTimeInterval", 5}}},
        {"unknown interval -1", DefaultsValue{{"updateTimeInterval", -1}}},
        {"interval null", DefaultsValue{{"updateTimeInterval", nullptr}}},
        {"menu bar as number", DefaultsValue{{"showsInMenuBar", 1}}},
        {"menu bar null", DefaultsValue{{"showsInMenuBar", nullptr}}},
        {"address as number", DefaultsValue{{"serverBaseURI", 443}}},
        {"empty address", DefaultsValue{{"serverBaseURI", ""}}},
        {"relative address", DefaultsValue{{"serverBaseURI", "updates.example.test/api"}}},
        {"plain http outside loopback", DefaultsValue{{"serverBaseURI", "http://updates.example.test"}}},
        {"http to a host that only starts like loopback",
         DefaultsValue{{"serverBaseURI", "http://127.0.0.1.evil.test"}}},
        {"user information to hide the host", DefaultsValue{{"toolUpdatesURI", "http://localhost@evil.test/feed"}}},
        {"credentials", DefaultsValue{{"serverBaseURI", "https://user:secret@updates.example.test"}}},
        {"other scheme", DefaultsValue{{"toolUpdatesURI", "file:///etc/passwd"}}},
        {"no host", DefaultsValue{{"serverBaseURI", "https:///path"}}},
        {"white space", DefaultsValue{{"serverBaseURI", "https://updates.example.test/a b"}}},
        {"bad port", DefaultsValue{{"serverBaseURI", "https://updates.example.test:99999"}}},
        {"empty port", DefaultsValue{{"serverBaseURI", "https://updates.example.test:"}}},
        // One bad value refuses the good ones beside it.
        {"good interval, bad address",
         DefaultsValue{{"updateTimeInterval", 3}, {"showsInMenuBar", false}, {"serverBaseURI", "ftp://x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryStore>(kBefore);
        GroupDefaults d(store);
        EXPECT_FALSE(d.saveWebUIDefaults(c.page));
        EXPECT_EQ(store->dictionary(), kBefore);
    }
}

}  // namespace
}  // namespace sharedmodel
