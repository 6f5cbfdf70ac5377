// The two status-to-error tables of the request pattern.
#include "EarbaseTestSupport.h"

namespace earbase::testing {
namespace {

using EarbaseErrorsTest = EarbaseFixture;

// Takes the error itself, not the optional, so the caller must first make sure there is one.
std::vector<std::string> parametersOf(const ErrorObject& error) {
    auto payload = gearbase::gearbaseErrorPayloadOrDefault(error);
    return payload.at("messageParams").get<std::vector<std::string>>();
}

// Calls the mapping directly with each status, so no base is plugged in.
TEST_F(EarbaseErrorsTest, ConfigurationStatusesMapToTheirErrors) {
    start();
    struct Case {
        int status;
        UsbCfgApiSettingsTypeVeneer setting;
        const char* type;  // null: no error
        std::vector<std::string> parameters;
    };
    const auto none = Earbase::kNoSetting;
    // Setting 8 is the one the mapping names USB_CFG_API_SETTINGS_RINGER_VOLUME in its parameters
    // and log line.
    const auto ringerVolume = static_cast<UsbCfgApiSettingsTypeVeneer>(8);
    // Statuses 131 and 132 appear twice because their result depends on the setting. With one, the
    // error carries the value and the setting's name, here "7" and the ringer volume; with
    // kNoSetting the same status becomes ERROR_UNKNOWN without parameters.
    const std::vector<Case> cases = {
        {0, none, nullptr, {}},
        {128, none, "ERROR_DEVICE_NOT_FOUND", {}},
        {129, none, "ERROR_DEVICE_NOT_FOUND", {}},
        {130, none, "ERROR_CONFIG_API_MISMATCH", {}},
        {131, ringerVolume, "ERROR_INVALID_SETTING_VALUE", {"7", "USB_CFG_API_SETTINGS_RINGER_VOLUME"}},
        {131, none, "ERROR_UNKNOWN", {}},
        {132, ringerVolume, "ERROR_INVALID_SETTING", {"7", "USB_CFG_API_SETTINGS_RINGER_VOLUME"}},
        {132, none, "ERROR_UNKNOWN", {}},
        {133, none, "ERROR_UNKNOWN", {}},
        {135, none, "ERROR_COMMAND_UNSUCCESSFUL", {}},
        {136, none, "ERROR_UNKNOWN", {}},
        {137, none, "ERROR_DEVICE_NOT_RESPONDING", {}},
        {139, none, "ERROR_EHS_PHONEMODEL_NOT_FOUND", {}},
        {140, none, "ERROR_EHS_SETTINGS_NOT_SET", {}},
        {141, none, "ERROR_EHS_PHONENAME_NOT_FOUND", {}},
        {142, none, "ERROR_EHS_SLIDER_POSITION_NOT_FOUND", {}},
        {144, none, "ERROR_UNKNOWN", {}},
        {148, none, "ERROR_VP_LANGUAGE_MAP_INVALID", {}},
        {149, none, "ERROR_VP_LCID_NOT_FOUND", {}},
        {150, none, "ERROR_VP_LANGUAGE_NOT_FOUND", {}},
        {151, none, "ERROR_UNKNOWN", {}},
        {200, none, "ERROR_UNKNOWN", {}},
    };
    for (const auto& c : cases) {
        const auto status = static_cast<UsbCfgApiStatusTypeVeneer>(c.status);
        // The value 7 is passed in each case, so the empty parameter lists also show that it is
        // left out where it has no meaning.
        auto error = earbase->configurationError(status, "the line", c.setting, 7);
        // Only status 0 has a null type; it must give no error, and the checks below would have
        // nothing to read.
        if (!c.type) {
            EXPECT_FALSE(error) << c.status;
            continue;
        }
        // ASSERT rather than EXPECT, since parametersOf dereferences the error further down.
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(typeOf(error), c.type) << c.status;
        EXPECT_EQ(messageOf(error), "the line") << c.status;
        EXPECT_EQ(parametersOf(*error), c.parameters) << c.status;
    }
    // This line comes from the row with status 131 and the ringer volume.
    EXPECT_TRUE(logs.contains(line("developerMessage=the line, statusCode=USB_CFG_API_STATUS_INVALID_VALUE, "
                                   "settingId=USB_CFG_API_SETTINGS_RINGER_VOLUME, settingValue=7"),
                              4));
}

// Runs through statuses 0 to 10 and expects an error for 8 alone; the other values, success or
// not, are passed over by this mapping.
TEST_F(EarbaseErrorsTest, OnlyAnUnsuccessfulCallControlCommandIsAnError) {
    start();
    for (int status = 0; status <= 10; ++status) {
        auto error = earbase->callControlError(static_cast<UsbCcApiStatusTypeVeneer>(status), "call line");
        if (status == 8) {
            EXPECT_EQ(typeOf(error), "ERROR_COMMAND_UNSUCCESSFUL");
            EXPECT_EQ(messageOf(error), "call line");
        } else {
            EXPECT_FALSE(error) << status;
        }
    }
    EXPECT_TRUE(
        logs.contains(line("developerMessage=call line, statusCode=USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL"), 4));
}

}  // namespace
}  // namespace earbase::testing
