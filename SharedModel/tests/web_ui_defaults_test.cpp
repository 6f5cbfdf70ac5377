// The web interface's settings dictionary and its validated save.
#include <gtest/gtest.h>

#include "SharedModel/GroupDefaults.h"

namespace sharedmodel {
namespace {

using platform::defaults::MemoryStore;

TEST(WebUIDefaultsTest, RepresentationHoldsEveryKeyWithAbsentValuesAsNull) {
    auto store = std::make_shared<MemoryStore>();
    GroupDefaults d(store);
    EXPECT_EQ(d.webUIDefaultsDictionaryRepresentation(), (Json{{"updateTimeInterval", 2},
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
              (Json{{"updateTimeInterval", 3},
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
const Json kBefore{{"updateTimeInterval", 2},
                   {"showsInMenuBar", true},
                   {"serverBaseURI", "https://old.example.test"},
                   {"toolUpdatesURI", "https://old.example.test/feed.xml"},
                   {"isAvayaEquinoxEnabled", false},
                   {"newApplicationVersion", "1.0"}};

Json with(std::initializer_list<std::pair<const std::string, Json>> changes) {
    Json j = kBefore;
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
        Json page;
        Json stored;
    };
    const std::vector<Case> cases{
        {"all four", Json{{"updateTimeInterval", 7}, {"showsInMenuBar", false},
                          {"serverBaseURI", "https://new.example.test/api/"},
                          {"toolUpdatesURI", "https://new.example.test:8443/feed.xml?x=1#y"}},
         with({{"updateTimeInterval", 7}, {"showsInMenuBar", false},
               {"serverBaseURI", "https://new.example.test/api/"},
               {"toolUpdatesURI", "https://new.example.test:8443/feed.xml?x=1#y"}})},
        {"only the interval", Json{{"updateTimeInterval", 0}}, with({{"updateTimeInterval", 0}})},
        {"every known interval", Json{{"updateTimeInterval", 4}}, with({{"updateTimeInterval", 4}})},
        {"null clears an address", Json{{"serverBaseURI", nullptr}, {"toolUpdatesURI", nullptr}},
         with({{"serverBaseURI", nullptr}, {"toolUpdatesURI", nullptr}})},
        {"read-only keys are ignored",
         Json{{"isAvayaEquinoxEnabled", true}, {"isMSTeamsConnected", true}, {"newApplicationVersion", "9"},
              {"selectedDeviceSerial", "x"}, {"appVersion", "9"}, {"somethingElse", 1}},
         kBefore},
        {"http to localhost", Json{{"serverBaseURI", "http://localhost:8080/api"}},
         with({{"serverBaseURI", "http://localhost:8080/api"}})},
        {"http to 127.0.0.1", Json{{"serverBaseURI", "http://127.0.0.1:5000"}},
         with({{"serverBaseURI", "http://127.0.0.1:5000"}})},
        {"http to [::1]", Json{{"toolUpdatesURI", "http://[::1]:9000/feed.xml"}},
         with({{"toolUpdatesURI", "http://[::1]:9000/feed.xml"}})},
        {"scheme in capitals", Json{{"serverBaseURI", "HTTPS://Updates.Example.Test"}},
         with({{"serverBaseURI", "HTTPS://Updates.Example.Test"}})},
        {"empty dictionary", Json::object(), kBefore},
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
        Json page;
    };
    const std::vector<Case> cases{
        {"not a dictionary", Json::array({1})},
        {"interval as text", Json{{"updateTimeInterval", "2"}}},
        {"interval as fraction", Json{{"updateTimeInterval", 2.5}}},
        {"unknown interval 5", Json{{"updateTimeInterval", 5}}},
        {"unknown interval -1", Json{{"updateTimeInterval", -1}}},
        {"interval null", Json{{"updateTimeInterval", nullptr}}},
        {"menu bar as number", Json{{"showsInMenuBar", 1}}},
        {"menu bar null", Json{{"showsInMenuBar", nullptr}}},
        {"address as number", Json{{"serverBaseURI", 443}}},
        {"empty address", Json{{"serverBaseURI", ""}}},
        {"relative address", Json{{"serverBaseURI", "updates.example.test/api"}}},
        {"plain http outside loopback", Json{{"serverBaseURI", "http://updates.example.test"}}},
        {"http to a host that only starts like loopback", Json{{"serverBaseURI", "http://127.0.0.1.evil.test"}}},
        {"user information to hide the host", Json{{"toolUpdatesURI", "http://localhost@evil.test/feed"}}},
        {"credentials", Json{{"serverBaseURI", "https://user:secret@updates.example.test"}}},
        {"other scheme", Json{{"toolUpdatesURI", "file:///etc/passwd"}}},
        {"no host", Json{{"serverBaseURI", "https:///path"}}},
        {"white space", Json{{"serverBaseURI", "https://updates.example.test/a b"}}},
        {"bad port", Json{{"serverBaseURI", "https://updates.example.test:99999"}}},
        {"empty port", Json{{"serverBaseURI", "https://updates.example.test:"}}},
        // One bad value refuses the good ones beside it.
        {"good interval, bad address",
         Json{{"updateTimeInterval", 3}, {"showsInMenuBar", false}, {"serverBaseURI", "ftp://x"}}},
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
