// The configuration channel's data operations against emulated bases.
#include "Earlink/Support/EHSSetting.h"
#include "Earlink/Channels/HsConfiguration.h"
#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"
#include "Gearbase/Hex.h"
#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

namespace earlink::testing {
namespace {

using namespace std::chrono_literals;
namespace prim = simulator::primitive;

// Upper bound for a reply on every channel that channelOn makes. The emulated bases answer by
// themselves, and the one test here about a missing reply provokes the TIMEOUT status with a
// reject instead of letting this minute run out.
constexpr auto kReplyWait = std::chrono::seconds(60);
// Must name a phone that the EHS data knows: the tests look up its blocks, and one expects this
// exact name back for a reported model.
const std::string kPhone = "Orvane DX-200";

// The warning for a tool version that is not four numbers, given on the base `serial`.
std::string unsupportedWarning(const std::string& version, const std::string& serial) {
    // Compared as a whole line in the tests below, so a change in the library's wording, spacing
    // or punctuation has to be repeated here.
    return "[HsConfiguration] Unsupported version format " + version + " for Earlink on base " + serial +
           ": not saved as tool information";
}

// Shared ground for the tests of this file. The emulated base's state is prepared first, then a
// channel is selected on it, then a call runs through onClientQueue, and the test compares the
// status, the channel's own copy of the data and what the emulated base received or now holds.
// Calls made without onClientQueue are those that work on data the channel already has.
class HsConfigurationDataTest : public EmulatedBaseFixture {
protected:
    // A selected channel on `d` (the first base by default) whose GET_HS_INFO was
    // answered, so the library holds the base's device information.
    std::shared_ptr<HsConfiguration> channelOn(std::shared_ptr<HeadsetHIDDevice> d = nullptr,
                                               const platform::locale::LocaleDatabase* locales = nullptr) {
        // The options are complete before the channel is constructed. A null locale database is
        // passed on as it is; one voice prompt test relies on that to reach the platform's own
        // names.
        HsConfiguration::Options options;
        options.replyTimeout = kReplyWait;
        options.localeDatabase = locales;
        auto channel = std::make_shared<HsConfiguration>(d ? d : device, options);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and does not
        // compile in a function that returns one. A failed selection is therefore recorded, and
        // the caller still gets the channel.
        EXPECT_EQ(onClientQueue([&] { return channel->selectDevice(); }), USB_CFG_API_STATUS_SUCCESS);
        return channel;
    }

    // A base of the given family, plugged in, with a selected channel. Callers copy
    // the channel out of the binding: clang 14 lets no lambda capture a binding.
    std::pair<std::size_t, std::shared_ptr<HsConfiguration>> baseOfType(
        std::uint8_t deviceType, std::uint8_t headsetType, std::function<void(simulator::BaseState&)> more = {}) {
        // The state is finished before the base is plugged in, so the selection in channelOn
        // already sees it. Changes made later through updateState reach the channel only when a
        // test reads from the base again.
        simulator::BaseState state;
        state.deviceType = deviceType;
        state.headsetType = headsetType;
        // Runs after the two types are set and can thus override them as well. The check is needed
        // because calling an empty std::function throws.
        if (more) more(state);
        auto& plugged = addBase(state);
        // The index belongs to the base just added. The fixture's own first base comes before it,
        // which is why tests address their base by this index and not by the default of base().
        return {bases.size() - 1, channelOn(plugged.device)};
    }

    // Gives the command numbers of the configuration indications from position `from` on, in order
    // of arrival. A caller notes the number of mails before an action and passes it here: with 3
    // mails noted and 5 present afterwards, mails 3 and 4 are looked at. Other primitives and
    // mails without a decoded command are left out.
    std::vector<std::uint8_t> configCommandsSince(std::size_t baseIndex, std::size_t from) {
        std::vector<std::uint8_t> out;
        // Taken once, so that the size and the elements in the loop belong to the same snapshot
        // even if another mail comes in meanwhile.
        auto mails = base(baseIndex).receivedMails();
        for (std::size_t i = from; i < mails.size(); ++i)
            if (mails[i].decoded.primitive == prim::cfgInd && mails[i].decoded.command)
                out.push_back(*mails[i].decoded.command);
        return out;
    }
};

// Checks the translation of the emulator's default state into the record, and which members stay
// empty for a base of this family.
TEST_F(HsConfigurationDataTest, DeviceInformationOfAWirelessBase) {
    auto channel = channelOn();
    std::optional<DeviceInfo> info;
    ASSERT_EQ(onClientQueue([&] { return channel->getHeadsetDeviceInfo(info); }), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialNumber, serial);
    EXPECT_EQ(info->deviceType, "M44");
    // The version and the build date arrive as text made by the library; the digit pairs behind
    // the date are tested on their own at the end of this file.
    EXPECT_EQ(info->firmwareVersion, "1.1A");
    EXPECT_EQ(info->firmwareBuilddate, "2024-05-17 14:30");
    // Cast to int so that a failure prints a number and not a character. 255 is also what the
    // record holds before an answer, as the reject test below shows.
    EXPECT_EQ(static_cast<int>(info->smartReleaseHeadset), 255);
    // 300 does not fit into one byte and 70000 not into two, so a provider number cut to a
    // narrower type on its way would show up here.
    EXPECT_EQ(info->mmiProvider, 300);
    EXPECT_EQ(info->sysProvider, 70000);
    EXPECT_FALSE(info->batteryCharging);
    EXPECT_FALSE(info->batteryLevel);
    // Only wired bases and dongles report their headset and speakerphone here.
    EXPECT_FALSE(info->deviceTypePP);
    EXPECT_FALSE(info->deviceTypeSpeakerphone);
    // Zero as long as writing to the device works; the scan tests show a code other than zero for
    // a base that refuses its reports.
    EXPECT_EQ(info->hidWriteCode, 0);
}

// A provider number the base leaves out of its information stays absent; 255 is a
// number like any other.
TEST_F(HsConfigurationDataTest, ProviderNumbersTheBaseDoesNotReportStayAbsent) {
    auto [index, selected] = baseOfType(18, 7, [](simulator::BaseState& s) {
        // An empty optional makes the emulated base leave the number out of its answer, which
        // differs from reporting some number as a placeholder.
        s.mmiProvider.reset();
        s.systemProvider = 255;
    });
    auto channel = selected;
    std::optional<DeviceInfo> info;
    ASSERT_EQ(onClientQueue([&] { return channel->getHeadsetDeviceInfo(info); }), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->mmiProvider);
    EXPECT_EQ(info->sysProvider, 255);
}

TEST_F(HsConfigurationDataTest, DeviceInformationOfAWiredBaseCarriesItsHeadsetAndSpeakerphone) {
    // Device type 11 comes back as P60, headset type 7 as M40 and speakerphone type 0 as SP9. Zero
    // is a real speakerphone here, so it must not be mistaken for an absent one.
    auto [index, selected] = baseOfType(11, 7, [](simulator::BaseState& s) {
        s.speakerphoneType = 0;
        s.smartReleaseDeviceType = 11;
        // Differs from the initial 255, so the check below can tell a value that was read from one
        // that was left alone.
        s.smartReleaseHeadset = 2;
        s.batteryCharging = true;
        s.batteryLevel = 70;
    });
    auto channel = selected;
    std::optional<DeviceInfo> info;
    ASSERT_EQ(onClientQueue([&] { return channel->getHeadsetDeviceInfo(info); }), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->deviceType, "P60");
    EXPECT_EQ(info->deviceTypePP, "M40");
    EXPECT_EQ(info->firmwareVersionPP, "2.3");
    EXPECT_EQ(info->firmwareBuilddatePP, "2024-03-15 10:30");
    EXPECT_EQ(info->deviceTypeSpeakerphone, "SP9");
    EXPECT_EQ(static_cast<int>(info->smartReleaseHeadset), 2);
    EXPECT_EQ(info->batteryCharging, true);
    ASSERT_TRUE(info->batteryLevel);
    EXPECT_EQ(static_cast<int>(*info->batteryLevel), 70);
}

// A rejected GET_HS_INFO is no answer: its status is returned and the record
// stays the initial one.
TEST_F(HsConfigurationDataTest, RejectedDeviceInformationReturnsTheRejectAndTheInitialRecord) {
    auto channel = channelOn();
    // Set up after channelOn, because the selection asks for the same command and has to be
    // answered. Code 143 is the status that the call then returns as UNKNOWN_COMMAND.
    base().rejectCommand(prim::cfgInd, USB_CFG_API_CMD_GET_HS_INFO, 143, 1);
    std::optional<DeviceInfo> info;
    EXPECT_EQ(onClientQueue([&] { return channel->getHeadsetDeviceInfo(info); }), USB_CFG_API_STATUS_UNKNOWN_COMMAND);
    // The record is filled in spite of the failing status, so a caller that looks at the optional
    // alone cannot tell an answer from a reject.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialNumber, serial);
    // Without an answer the type is derived from the USB product id, while the version, the build
    // date and the provider numbers stay empty.
    EXPECT_EQ(info->deviceType, BaseHIDDevice::productIdToDeviceType(device->attributes().productId));
    EXPECT_EQ(info->firmwareVersion, "");
    EXPECT_EQ(info->firmwareBuilddate, "");
    EXPECT_EQ(static_cast<int>(info->smartReleaseHeadset), 255);
    EXPECT_FALSE(info->mmiProvider);
    EXPECT_FALSE(info->sysProvider);
}

// Runs the read and the write of the settings for one device of each kind and compares the exact
// sequence of commands that reached the base, so both a missing and a surplus command fail.
TEST_F(HsConfigurationDataTest, SettingsAreReadAndWrittenByDeviceFamily) {
    struct Case {
        std::uint8_t deviceType, headsetType;
        std::vector<std::uint8_t> getCommands, setCommands;
        UsbCfgApiStatusTypeVeneer status;
    };
    // Each row gives device type, headset type, commands of the read, commands of the write and
    // the status of both. Two commands mean that the headset is handled after the base: type 20
    // with headset 24 reads with 6 and then 4, and writes with 5 and then 3. Headset type 255
    // means no headset. The last two rows fail before anything is sent, hence the empty lists.
    const std::vector<Case> cases = {
        {18, 7, {4, 4}, {3, 3}, USB_CFG_API_STATUS_SUCCESS},          // Mxx base, its headset has a configuration too
        {19, 255, {4}, {3}, USB_CFG_API_STATUS_SUCCESS},              // Mxx base without headset
        {11, 255, {6}, {5}, USB_CFG_API_STATUS_SUCCESS},              // Pxx base
        {20, 24, {6, 4}, {5, 3}, USB_CFG_API_STATUS_SUCCESS},         // W80 with an M46 headset
        {16, 255, {2}, {1}, USB_CFG_API_STATUS_SUCCESS},              // Kxx headset
        {22, 255, {}, {}, USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES},  // W80pp
        {25, 255, {}, {}, USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES},  // above the known types
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "device type " << int(c.deviceType) << ", headset " << int(c.headsetType));
        // A new base for each row, so no row sees the mails or settings of another.
        auto [index, selected] = baseOfType(c.deviceType, c.headsetType);
        auto channel = selected;
        // Noted after the selection, whose own GET_HS_INFO would otherwise be counted as a command
        // of the read.
        auto from = base(index).receivedMails().size();
        EXPECT_EQ(onClientQueue([&] { return channel->getConfigFromDevice(); }), c.status);
        EXPECT_EQ(configCommandsSince(index, from), c.getCommands);
        // Noted again, so that the commands of the read above do not show up among those of the
        // write.
        from = base(index).receivedMails().size();
        EXPECT_EQ(onClientQueue([&] { return channel->sendConfigToDevice(); }), c.status);
        EXPECT_EQ(configCommandsSince(index, from), c.setCommands);
    }
}

TEST_F(HsConfigurationDataTest, SilentWirelessHeadsetDoesNotFailTheSettingsRead) {
    // A wired base with a wireless headset, so the read has two parts: the base's own settings and
    // those of the headset.
    auto [index, selected] = baseOfType(11, 7);
    auto channel = selected;
    // Only the headset's part is refused, with the code that stands for TIMEOUT; the base's own
    // read uses a different command and still succeeds. The reject brings the status at once,
    // without waiting out the reply timeout.
    base(index).rejectCommand(prim::cfgInd, USB_CFG_API_CMD_GET_Mxx_CONFIG, 137);
    EXPECT_EQ(onClientQueue([&] { return channel->getConfigFromDevice(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_TRUE(logs.contains("[HsConfiguration] Ignoring TIMEOUT status for wireless headset", 5));
}

// Follows one setting through its three places: base to image by the read, a change in the image
// alone, and image to base by the send.
TEST_F(HsConfigurationDataTest, SettingsImageRoundTrip) {
    auto channel = channelOn();
    // Changed behind the channel's back after the selection, so the 4 seen below must come from
    // getConfigFromDevice.
    base().updateState([](simulator::BaseState& s) { s.settings[8] = 4; });
    ASSERT_EQ(onClientQueue([&] { return channel->getConfigFromDevice(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(channel->getSetting(static_cast<UsbCfgApiSettingsTypeVeneer>(8)), 4);

    // Changing the image sends nothing; sending it does.
    const auto before = base().receivedMails().size();
    EXPECT_EQ(channel->setSetting(static_cast<UsbCfgApiSettingsTypeVeneer>(8), 6), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(base().receivedMails().size(), before);
    // The base still holds the 4 although the image already says 6; the two agree again only after
    // sendConfigToDevice.
    EXPECT_EQ(base().state().settings.at(8), 4u);
    ASSERT_EQ(onClientQueue([&] { return channel->sendConfigToDevice(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(base().state().settings.at(8), 6u);
}

TEST_F(HsConfigurationDataTest, RegistrationsOfAWiredBase) {
    // One connected and one unconnected entry with different bytes, so swapped entries or a fixed
    // connection flag would be noticed.
    const std::vector<simulator::Registration> registrations = {
        {0x3C5EA140, {0x01, 0x02, 0x03, 0x04, 0x05}, true},
        {0x3C5EA141, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, false},
    };
    auto [index, selected] = baseOfType(11, 7, [&](simulator::BaseState& s) { s.registrations = registrations; });
    auto channel = selected;

    std::vector<RegistrationInfo> list{RegistrationInfo{}};  // emptied by the call
    ASSERT_EQ(onClientQueue([&] { return channel->getRegistrationsList(list); }), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_EQ(list.size(), 2u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].deviceId, registrations[i].deviceId);
        ASSERT_TRUE(list[i].ipui);
        // The emulator keeps these bytes in another container than the record, so they are copied
        // into a vector for the comparison.
        EXPECT_EQ(*list[i].ipui, std::vector<std::uint8_t>(registrations[i].ipui.begin(), registrations[i].ipui.end()));
        // The flag is compared as the number 1 or 0 and not merely as true or false.
        EXPECT_EQ(static_cast<int>(list[i].connected), registrations[i].connected ? 1 : 0);
    }
    EXPECT_TRUE(
        logs.contains("[HsConfiguration] Leaving function: getRegistrationsList(registrationsInfoList:), "
                      "returning 2 registrations",
                      5));

    ASSERT_EQ(onClientQueue([&] { return channel->clearRegistrations(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_TRUE(base(index).state().registrations.empty());
    // The list still holds the two entries of the first read, so this also shows that a successful
    // but empty answer clears it.
    ASSERT_EQ(onClientQueue([&] { return channel->getRegistrationsList(list); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_TRUE(list.empty());
}

TEST_F(HsConfigurationDataTest, RegistrationsOfOtherBasesAreEmptyWithoutAMail) {
    // Type 0 belongs to the wired headsets, which are not asked for registrations: the call
    // succeeds, empties the list it was given and sends no command.
    auto [index, selected] = baseOfType(0, 255);
    auto channel = selected;
    std::vector<RegistrationInfo> list{RegistrationInfo{}};
    EXPECT_EQ(onClientQueue([&] { return channel->getRegistrationsList(list); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(configIndications(USB_CFG_API_CMD_GET_REGISTRATIONS, index).empty());
}

TEST_F(HsConfigurationDataTest, RejectedRegistrationsLeaveTheListEmpty) {
    // Type 12 is a wired base and is therefore asked. It does hold a registration, so the empty
    // list below is due to the reject and not to a base without entries.
    auto [index, selected] = baseOfType(12, 255, [](simulator::BaseState& s) {
        s.registrations = {{0x3C5EA140, {1, 2, 3, 4, 5}, true}};
    });
    auto channel = selected;
    // Code 129 comes back to the caller as CANNOT_FIND_DEVICE; the reject status is passed on and
    // not replaced by a general error.
    base(index).rejectCommand(prim::cfgInd, USB_CFG_API_CMD_GET_REGISTRATIONS, 129);
    std::vector<RegistrationInfo> list;
    EXPECT_EQ(onClientQueue([&] { return channel->getRegistrationsList(list); }),
              USB_CFG_API_STATUS_CANNOT_FIND_DEVICE);
    EXPECT_TRUE(list.empty());
}

// ---- voice prompts ----------------------------------------------------------------------------

class VoicePromptTest : public HsConfigurationDataTest {
protected:
    // Covers the ways a lookup can end: two languages with a name, one (1036) known without a
    // display name, and identifiers not in the table at all. A member of the fixture, because the
    // channels are given a pointer to it and it has to outlive them.
    platform::locale::TableLocaleDatabase locales{{
        {"en_US", "English (United States)", 1033},
        {"de_DE", "German (Germany)", 1031},
        {"fr_FR", std::nullopt, 1036},
    }};

    // Plugs in a further base with these languages already in its state, so the selected channel
    // knows them without another read.
    std::shared_ptr<HsConfiguration> channelWithLanguages(std::vector<std::uint16_t> languages,
                                                          bool voicePrompts = true) {
        simulator::BaseState state;
        state.languages = std::move(languages);
        state.voicePrompts = voicePrompts;
        return channelOn(addBase(state).device, &locales);
    }
};

// Languages that cannot be named are dropped one by one, and the call fails only when none is left
// or the base reported none.
TEST_F(VoicePromptTest, LanguageMapSkipsIdentifiersWithoutLocaleOrName) {
    struct Case {
        std::vector<std::uint16_t> languages;
        UsbCfgApiStatusTypeVeneer status;
        std::map<int, std::string> map;
    };
    // In the second row 0x0C0C, which is 3084, has no locale and 1036 has no name, so 1033 alone
    // remains and the status is still SUCCESS. Without 1033 the map would be empty, which is
    // VP_LANGUAGE_MAP_INVALID. An empty list fails earlier with WRONG_SIZE.
    const std::vector<Case> cases = {
        {{1033, 1031}, USB_CFG_API_STATUS_SUCCESS, {{1033, "English (United States)"}, {1031, "German (Germany)"}}},
        {{0x0C0C, 1036, 1033}, USB_CFG_API_STATUS_SUCCESS, {{1033, "English (United States)"}}},
        {{0x0C0C, 1036}, USB_CFG_API_STATUS_VP_LANGUAGE_MAP_INVALID, {}},
        {{}, USB_CFG_API_STATUS_WRONG_SIZE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.languages.size() << " languages");
        auto channel = channelWithLanguages(c.languages);
        auto result = channel->getVoicePromptLanguageMap();
        EXPECT_EQ(result.status, c.status);
        // A std::map orders by identifier, so the order in which the base lists its languages
        // plays no part.
        EXPECT_EQ(result.languages, c.map);
    }
    // Checked after the loop, as the lines come from different rows: the first two from the rows
    // with 0x0C0C and 1036, the last from the empty list.
    EXPECT_TRUE(logs.contains("[HsConfiguration] Invalid language identifier=3084", 2));
    EXPECT_TRUE(logs.contains("[HsConfiguration] Missing display name for language 1036 (fr_FR)", 2));
    EXPECT_TRUE(logs.contains("[HsConfiguration] Invalid size received for setting 12", 2));
}

TEST_F(VoicePromptTest, LanguageMapFromThePlatformDatabase) {
    simulator::BaseState state;
    // The same identifiers as above in hexadecimal: 0x0409 is 1033 and 0x0407 is 1031. No database
    // is handed over here, so the names come from the platform's data.
    state.languages = {0x0409, 0x0407};
    auto channel = channelOn(addBase(state).device);
    auto result = channel->getVoicePromptLanguageMap();
    EXPECT_EQ(result.status, USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(result.languages,
              (std::map<int, std::string>{{1033, "English (United States)"}, {1031, "German (Germany)"}}));
}

TEST_F(VoicePromptTest, CurrentLanguage) {
    auto channel = channelWithLanguages({1033, 1031});
    struct Case {
        int setting;
        UsbCfgApiStatusTypeVeneer status;
        std::optional<int> language;
    };
    // The base lists 1033 and 1031. A setting of 1031 is found, 1040 is an ordinary identifier
    // that is not in the list, and 0xFEFE gets a status of its own, NOT_SUPPORTED. Both failures
    // leave the language absent.
    for (const auto& c : std::vector<Case>{{1031, USB_CFG_API_STATUS_SUCCESS, 1031},
                                           {0xFEFE, USB_CFG_API_STATUS_VP_LANGUAGE_NOT_SUPPORTED, std::nullopt},
                                           {1040, USB_CFG_API_STATUS_VP_LANGUAGE_NOT_FOUND, std::nullopt}}) {
        SCOPED_TRACE(c.setting);
        // Writes to the image alone, which is what getVoicePromptLanguage looks at; that lets one
        // channel serve all rows.
        channel->setSetting(USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER, c.setting);
        auto result = channel->getVoicePromptLanguage();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.languageId, c.language);
    }

    // Voice prompts switched off outweigh the list: 1033 is both listed and set, and the answer is
    // still NOT_SUPPORTED.
    auto withoutPrompts = channelWithLanguages({1033}, false);
    withoutPrompts->setSetting(USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER, 1033);
    EXPECT_EQ(withoutPrompts->getVoicePromptLanguage().status, USB_CFG_API_STATUS_VP_LANGUAGE_NOT_SUPPORTED);
}

TEST_F(VoicePromptTest, SettingTheLanguageChangesOnlyTheImage) {
    auto channel = channelWithLanguages({1033, 1031});
    channel->setSetting(USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER, 1033);

    // 1040 is not among the base's languages. The call must refuse it before touching the image,
    // so the 1033 set above has to survive.
    EXPECT_EQ(channel->setVoicePromptLanguage(1040), USB_CFG_API_STATUS_VP_LCID_NOT_FOUND);
    EXPECT_EQ(channel->getSetting(USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER), 1033);

    EXPECT_EQ(channel->setVoicePromptLanguage(1031), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(channel->getSetting(USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER), 1031);
}

TEST_F(VoicePromptTest, LanguageIdentifiersAreReadFromTheBase) {
    auto channel = channelWithLanguages({1033});
    // The state changes after the selection. The channel goes on reporting one language until
    // getLanguageIdsFromDevice fetches the list again, and two afterwards.
    base(bases.size() - 1).updateState([](simulator::BaseState& s) { s.languages = {1033, 1031}; });
    EXPECT_EQ(channel->getVoicePromptLanguageMap().languages.size(), 1u);
    ASSERT_EQ(onClientQueue([&] { return channel->getLanguageIdsFromDevice(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(channel->getVoicePromptLanguageMap().languages.size(), 2u);
}

// ---- EHS --------------------------------------------------------------------------------------

class EhsTest : public HsConfigurationDataTest {
protected:
    // Expected bytes are taken from the library's own phone data, so these tests check how the
    // data is split and sent, not whether the data itself is right.
    EHSSetting::Settings phoneSettings() { return EHSSetting().getEHSSettings(kPhone); }
};

TEST_F(EhsTest, PhoneDataIsSentInTwoCommands) {
    const auto settings = phoneSettings();
    ASSERT_TRUE(settings.success);
    ASSERT_GE(settings.blocks.size(), 2u);
    // Everything after block 0, joined without separators. With three blocks, block 0 goes out in
    // the first command, and blocks 1 and 2 together form the data of the second.
    Bytes later;
    for (std::size_t i = 1; i < settings.blocks.size(); ++i)
        later.insert(later.end(), settings.blocks[i].begin(), settings.blocks[i].end());

    auto channel = channelOn();
    EXPECT_EQ(onClientQueue([&] { return channel->sendSetEhsConfigInd(kPhone); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(onClientQueue([&] { return channel->sendSetEhsAudioConfigInd(kPhone); }), USB_CFG_API_STATUS_SUCCESS);
    // The state is polled because the SUCCESS of the sending calls is not taken as proof that the
    // base has stored the data.
    ASSERT_TRUE(waitUntil([&] { return base().state().ehsData.size() == 2; }));
    // The emulated base files the data under the command that brought it: block 0 under 7, the
    // rest under 28.
    EXPECT_EQ(base().state().ehsData.at(7), settings.blocks[0]);
    EXPECT_EQ(base().state().ehsData.at(28), later);
}

TEST_F(EhsTest, UnknownPhoneSendsNothing) {
    auto channel = channelOn();
    EXPECT_EQ(onClientQueue([&] { return channel->sendSetEhsConfigInd("No Such Phone"); }),
              USB_CFG_API_STATUS_EHS_SETTINGS_NOT_FOUND);
    EXPECT_TRUE(configIndications(USB_CFG_API_CMD_SET_EHS_CONFIG).empty());
}

// After a COMMAND_VERSION_UNKNOWN reject, an EHS command is sent again in the
// older version: with the phone's data when the channel knows the phone.
TEST_F(EhsTest, VersionUnknownRejectResendsThePhonesData) {
    const auto block = phoneSettings().blocks.at(0);
    for (bool phoneNameSet : {true, false}) {
        SCOPED_TRACE(phoneNameSet);
        // A new base in each round, so the two indications counted below belong to this round
        // alone.
        auto& plugged = addBase();
        const auto index = bases.size() - 1;
        auto channel = channelOn(plugged.device);
        if (phoneNameSet) channel->setSetPhoneName(kPhone);
        // The base now turns down version 2 of this command, which starts the resend in version 1.
        base(index).setVersion1Only(prim::cfgInd, USB_CFG_API_CMD_SET_EHS_CONFIG);

        EXPECT_EQ(onClientQueue([&] { return channel->sendSetEhsConfigInd(kPhone); }), USB_CFG_API_STATUS_SUCCESS);
        // The call above reports SUCCESS for the first sending. The second follows when the reject
        // has come in, so it has to be waited for before the list is read.
        ASSERT_TRUE(waitForConfigIndications(USB_CFG_API_CMD_SET_EHS_CONFIG, 2, index));
        auto sent = configIndications(USB_CFG_API_CMD_SET_EHS_CONFIG, index);
        EXPECT_EQ(sent[0].decoded.version, 2);
        EXPECT_EQ(sent[0].decoded.ehsData, block);
        EXPECT_EQ(sent[1].decoded.version, 1);
        // The resend takes its data from the phone name set on the channel and not from the name
        // passed to sendSetEhsConfigInd, so without setSetPhoneName the second command is empty.
        EXPECT_EQ(sent[1].decoded.ehsData, phoneNameSet ? block : Bytes{});
    }
}

TEST_F(EhsTest, PhoneNameAndSliderFromTheReportedModel) {
    struct Case {
        Bytes model;
        UsbCfgApiStatusTypeVeneer status;
        std::optional<std::string> name, slider;
    };
    // The text "Defaulted Value" filled up with zeros to 21 bytes; the channel must recognise it
    // in spite of the filling.
    Bytes defaulted = {'D', 'e', 'f', 'a', 'u', 'l', 't', 'e', 'd', ' ', 'V', 'a', 'l', 'u', 'e', 0, 0, 0, 0, 0, 0};
    // One known model and three that yield no phone, each with a different status. Name and slider
    // position come together or not at all.
    const std::vector<Case> cases = {
        {{0x4F, 0x44, 0x32, 0x00}, USB_CFG_API_STATUS_SUCCESS, kPhone, "C"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, USB_CFG_API_STATUS_EHS_NOT_SUPPORTED, std::nullopt, std::nullopt},
        {defaulted, USB_CFG_API_STATUS_EHS_DEFAULT_VALUES, std::nullopt, std::nullopt},
        {{0x01, 0x02, 0x03, 0x00}, USB_CFG_API_STATUS_PHONENAME_NOT_FOUND, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(gearbase::hexDescription(c.model));
        simulator::BaseState state;
        state.phoneModel = c.model;
        auto channel = channelOn(addBase(state).device);
        auto result = channel->getPhoneNameAndSliderPos();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.phoneName, c.name);
        EXPECT_EQ(result.sliderPosition, c.slider);
    }
}

TEST_F(EhsTest, EhsInformationIsAskedOnlyOfEhsCapableBases) {
    // Types 11 and 13 are asked. Type 12 belongs to the wired bases too and is not, so membership
    // in that family does not decide. The status is SUCCESS either way; the mails alone show the
    // difference.
    for (std::uint8_t type : {11, 13, 12, 18}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto [index, selected] = baseOfType(type, 255);
        auto channel = selected;
        EXPECT_EQ(onClientQueue([&] { return channel->getEhsInfo(); }), USB_CFG_API_STATUS_SUCCESS);
        EXPECT_EQ(configIndications(USB_CFG_API_CMD_GET_EHS_INFO, index).size(), (type == 11 || type == 13) ? 1u : 0u);
    }
}

// ---- tool information, time and date, maintenance ----------------------------------------

TEST_F(HsConfigurationDataTest, ToolInformationNeedsExactlyFourNumbers) {
    auto channel = channelOn();
    struct Case {
        const char* version;
        UsbCfgApiStatusTypeVeneer status;
    };
    // Empty parts between dots are skipped, so "2..1.0.16" counts as 2, 1, 0, 16 and is accepted.
    // Three numbers, five numbers or a part that is no number are refused.
    for (const auto& c : std::vector<Case>{{"2.1.0.15", USB_CFG_API_STATUS_SUCCESS},
                                           {"2..1.0.16", USB_CFG_API_STATUS_SUCCESS},
                                           {"2.1.0", USB_CFG_API_STATUS_INVALID_VALUE},
                                           {"2.1.0.15.1", USB_CFG_API_STATUS_INVALID_VALUE},
                                           {"2.x.1.0", USB_CFG_API_STATUS_INVALID_VALUE}}) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(channel->saveToolInfo(c.version), c.status);
    }
    EXPECT_EQ(logs.count(unsupportedWarning("2.1.0", device->serialNumber())), 1u);

    // The last version that was saved goes to the base.
    EXPECT_EQ(onClientQueue([&] { return channel->sendSetToolInfo(); }), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_TRUE(waitUntil([&] { return base().state().toolInfo.has_value(); }));
    // 16 and not 15: the second accepted version replaced the first, and the three refused after
    // it changed nothing.
    EXPECT_EQ(base().state().toolInfo->version, (std::array<std::uint16_t, 4>{2, 1, 0, 16}));
    EXPECT_EQ(base().state().toolInfo->kind, 1);
}

// A client keeps its version, and every base plugged in is given it: one that is
// not four numbers is warned of once, not at each base, until a version of four
// numbers is taken again; every line names the base.
TEST_F(HsConfigurationDataTest, AnUnsupportedVersionIsWarnedOfOnceUntilOneIsTaken) {
    // Two channels on two bases, because the memory of the refused version is shared between
    // channels and not kept by each.
    auto first = channelOn();
    auto second = baseOfType(18, 7).second;
    const auto firstSerial = device->serialNumber();
    const auto secondSerial = second->hidDevice()->serialNumber();
    // Begins from a supported version, so a refusal left over from an earlier test cannot swallow
    // the warning expected below. The log is cleared afterwards to drop the lines of this step.
    ASSERT_EQ(first->saveToolInfo("1.0.0.1"), USB_CFG_API_STATUS_SUCCESS);
    logs.clear();

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(first->saveToolInfo("1.0"), USB_CFG_API_STATUS_INVALID_VALUE);
        EXPECT_EQ(second->saveToolInfo("1.0"), USB_CFG_API_STATUS_INVALID_VALUE);
    }
    // The blank after the version is part of the search text; without it "1.0" would also match a
    // line about a version such as 1.0.0.1.
    auto about = [&](const std::string& version) {
        std::vector<LogLine> lines;
        for (const auto& line : logs.lines())
            if (line.message.find("version format " + version + " ") != std::string::npos) lines.push_back(line);
        return lines;
    };
    EXPECT_TRUE(logs.messages(1).empty()) << ::testing::PrintToString(logs.messages(1));
    // Three rounds on two bases make six refusals. The first one, on the first base, is the single
    // line at level 2; all six are logged and name their base.
    EXPECT_EQ(logs.messages(2), std::vector<std::string>{unsupportedWarning("1.0", firstSerial)});
    EXPECT_EQ(about("1.0").size(), 6u);
    for (const auto& line : about("1.0")) {
        SCOPED_TRACE(line.message);
        EXPECT_TRUE(line.message.find(firstSerial) != std::string::npos ||
                    line.message.find(secondSerial) != std::string::npos);
    }

    // A version of four numbers ends it, with a line; the next refusal is warned of again.
    logs.clear();
    EXPECT_EQ(second->saveToolInfo("1.0.0.2"), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(logs.messages(3),
              std::vector<std::string>{"[HsConfiguration] Version format 1.0.0.2 for Earlink taken on base " +
                                       secondSerial + ", in place of the unsupported 1.0"});
    EXPECT_EQ(first->saveToolInfo("1.0.0.2"), USB_CFG_API_STATUS_SUCCESS);
    // Still the one line from the second base: accepting a version on another base after the
    // refusal has ended is not announced again.
    EXPECT_EQ(logs.messages(3).size(), 1u);
    EXPECT_EQ(second->saveToolInfo("1.0"), USB_CFG_API_STATUS_INVALID_VALUE);
    EXPECT_EQ(logs.messages(2), std::vector<std::string>{unsupportedWarning("1.0", secondSerial)});
    // Leaves the shared memory in the supported state for the tests that run after this one.
    EXPECT_EQ(first->saveToolInfo("1.0.0.3"), USB_CFG_API_STATUS_SUCCESS);
}

TEST_F(HsConfigurationDataTest, ToolStartedAndTimeAndDate) {
    auto channel = channelOn();
    EXPECT_EQ(onClientQueue([&] { return channel->sendToolStartedInd(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(onClientQueue([&] { return channel->sendSetTimeDate(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_TRUE(waitForConfigIndications(USB_CFG_API_CMD_PC_TOOL_STARTED, 1));
    ASSERT_TRUE(waitUntil([&] { return base().state().timeDate.has_value(); }));
    // A lower bound only, since the date is the one at which the test runs.
    EXPECT_GE(base().state().timeDate->year, 2024);
}

TEST_F(HsConfigurationDataTest, FactoryDefaultAndRestart) {
    auto channel = channelOn();
    // Gives the reset something to undo; the comparison below then covers the complete settings
    // and not just this one.
    base().updateState([](simulator::BaseState& s) { s.settings[8] = 9; });
    EXPECT_EQ(onClientQueue([&] { return channel->factoryReset(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(base().state().settings, base().state().factorySettings);

    EXPECT_EQ(onClientQueue([&] { return channel->restartDevice(); }), USB_CFG_API_STATUS_SUCCESS);
    // Waits for the restart to show at the emulated base, as the call's SUCCESS alone does not
    // prove it.
    EXPECT_TRUE(base().waitForRestarts(1, std::chrono::milliseconds(20000)));
}

TEST(HsConfigurationStatics, FirmwareBuildDateAndIpuiTexts) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // The two hexadecimal digits of a byte are read as decimal digits and 20 is put before the
    // year: 0x24 0x05 0x17 0x14 0x30 gives 2024-05-17 14:30, and 0x99 gives 2099. Exactly five
    // bytes are required; four, six or none give an empty text.
    for (const auto& c : std::vector<Case>{{{0x24, 0x05, 0x17, 0x14, 0x30}, "2024-05-17 14:30"},
                                           {{0x99, 0x12, 0x31, 0x23, 0x59}, "2099-12-31 23:59"},
                                           {{0x24, 0x05, 0x17, 0x14}, ""},
                                           {{0x24, 0x05, 0x17, 0x14, 0x30, 0x00}, ""},
                                           {{}, ""}})
        EXPECT_EQ(HsConfiguration::firmwareBuilddateString(c.bytes), c.text);
    // Two upper-case digits for each byte, with the leading zero kept and a blank between bytes.
    EXPECT_EQ(HsConfiguration::ipuiPPString({0x00, 0x12, 0xAB}), "00 12 AB");
}

}  // namespace
}  // namespace earlink::testing
