/*
 * Checks that the connection interfaces describe the gearbase protocols as the wire name tables
 * list them, and that values pass or fail the slots they declare. The first tests compare
 * selectors and reply shapes by position, so the order of a table matters as well as its content.
 * The later ones look up a method by selector and run values through its slots, one of them
 * through a full archive and back.
 */
#include <gtest/gtest.h>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Wire.h"
#include "SharedModel/GearbaseInterface.h"

namespace {

using platform::xpc::Values;
using namespace gearbase;

TEST(GearbaseInterface, HasEveryRequestButTheDelegatePropertyInProtocolOrder) {
    auto interface = sharedmodel::interfaceForGearbase();
    ASSERT_EQ(interface->methods().size(), kGearbaseWireNames.size() - 2);
    // The first two wire names have no method here, so name 2 belongs to method 0, name 3 to
    // method 1, and so on.
    for (std::size_t i = 2; i < kGearbaseWireNames.size(); ++i)
        EXPECT_EQ(interface->methods()[i - 2].selector, kGearbaseWireNames[i]);
    EXPECT_FALSE(interface->find("initializeWithVersion:mmiProvider:sysProvider:")->hasReply);
    // Starts at 1 because the initialize request, at index 0, is one-way. The others end their
    // reply with an error object.
    for (std::size_t i = 1; i < interface->methods().size(); ++i) {
        const auto& m = interface->methods()[i];
        EXPECT_TRUE(m.hasReply) << m.selector;
        // Must stop the test: back() on an empty reply is undefined.
        ASSERT_FALSE(m.reply.empty());
        EXPECT_EQ(m.reply.back().kind, platform::xpc::Kind::object) << m.selector;
        EXPECT_TRUE(m.reply.back().classes.contains(platform::archive::classNameOf<platform::archive::ErrorObject>()))
            << m.selector;
    }
}

TEST(GearbaseInterface, DelegateHasTheSixOneWayEvents) {
    auto interface = sharedmodel::interfaceForGearbaseDelegate();
    ASSERT_EQ(interface->methods().size(), kGearbaseDelegateWireNames.size());
    for (std::size_t i = 0; i < kGearbaseDelegateWireNames.size(); ++i) {
        EXPECT_EQ(interface->methods()[i].selector, kGearbaseDelegateWireNames[i]);
        EXPECT_FALSE(interface->methods()[i].hasReply);
    }
}

// A settings reply carries nested records of other classes; the slot names only
// the top-level class and the nested ones still arrive.
TEST(GearbaseInterface, SettingsReplyRoundTripsWithNestedRecords) {
    auto settings = std::make_shared<DeviceSettings>(
        nullptr, std::make_shared<LEDSettings>(std::make_shared<WiredHSLED>(LedColorsType::red, std::nullopt)), nullptr,
        std::vector<std::int64_t>{1031}, std::vector<std::string>{""});
    settings->setDeviceId(DeviceID::fromSerialNumber("0123456789ABCDEF"));
    const auto* method = sharedmodel::interfaceForGearbase()->find("settingsFor:completion:");
    ASSERT_NE(method, nullptr);
    // The reply has the settings in slot 0 and, for success, nil in the error slot 1.
    Values reply{platform::xpc::ObjectPtr(settings), platform::xpc::Nil{}};
    // An empty text means that the values fit their slots; otherwise it holds the complaint.
    ASSERT_EQ(platform::xpc::checkValues(method->reply, reply), "");
    std::string error;
    auto back = platform::xpc::wire::unarchiveValues(platform::xpc::wire::archiveValues(reply), method->reply, &error);
    ASSERT_TRUE(back) << error;
    auto decoded = back->object<DeviceSettings>(0);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->deviceId());
    // The key is the first ten characters of the sixteen-character serial number.
    EXPECT_EQ(decoded->deviceId()->key(), "0123456789");
    ASSERT_TRUE(decoded->ledSettings() && decoded->ledSettings()->wiredHSLED());
    EXPECT_EQ(decoded->ledSettings()->wiredHSLED()->callLED(), LedColorsType::red);
    // A list with one empty name must not come back as an empty list.
    EXPECT_EQ(decoded->phoneNames(), std::vector<std::string>{""});
    EXPECT_TRUE(back->isNil(1));
}

// A record of a class the slot does not name is refused.
TEST(GearbaseInterface, RefusesARecordOfAnotherClass) {
    const auto* method = sharedmodel::interfaceForGearbase()->find("deviceFor:completion:");
    ASSERT_NE(method, nullptr);
    Values arguments{platform::xpc::ObjectPtr(std::make_shared<DeviceCall>())};
    EXPECT_NE(platform::xpc::checkValues(method->arguments, arguments), "");
}

}  // namespace
