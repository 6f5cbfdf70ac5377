// Settings read and write, the phone names and the voice-prompt languages against
// emulated bases of each family.
#include "EarbaseTestSupport.h"

#include "Simulator/DeviceCodec.h"

namespace earbase::testing {
namespace {

using namespace gearbase;
using simulator::kSettingNotOnModel;
namespace prim = simulator::primitive;

// The lookup result is dereferenced unchecked, so the product ID must be one that identityOf knows
// together with 0x3C5E; an unknown one has no identity to copy.
simulator::BaseOptions optionsFor(std::uint16_t productId) {
    simulator::BaseOptions options;
    options.identity = *simulator::identityOf(0x3C5E, productId);
    return options;
}

// The requests answer through completions; read and write turn them into plain return values,
// while settingWrites and setConfigMails look at the other side, at what was set in the library's
// image and what reached the base.
class EarbaseSettingsTest : public EarbaseFixture {
protected:
    // ask supplies the completion and hands back its arguments. On a failed request the tests
    // expect a null tree beside the error, so check the error or the pointer before using the
    // tree.
    std::pair<std::shared_ptr<DeviceSettings>, OptionalError> read(const std::string& serial) {
        auto [settings, error] = ask<std::shared_ptr<DeviceSettings>, OptionalError>(
            [&](auto done) { earbase->settings(DeviceID::fromSerialNumber(serial), done); });
        return {settings, error};
    }
    // The tree is passed on as the same shared object, which lets a test compare the answer with
    // it by pointer.
    std::pair<std::shared_ptr<DeviceSettings>, OptionalError> write(const std::string& serial,
                                                                    std::shared_ptr<DeviceSettings> tree) {
        auto [settings, error] = ask<std::shared_ptr<DeviceSettings>, OptionalError>(
            [&](auto done) { earbase->updateSettings(DeviceID::fromSerialNumber(serial), tree, done); });
        return {settings, error};
    }
    // The image writes of the configuration channel since `from`, as "id=value".
    std::vector<std::string> settingWrites(std::size_t from) const {
        std::vector<std::string> writes;
        const auto lines = logs.lines();
        // Both prefixes are matched only at the start of the text. "[HsConfiguration] setting
        // id=USB_CFG_API_SETTINGS_AUTO_ANSWER, value=1" becomes "AUTO_ANSWER, value=1".
        const std::string prefix = "[HsConfiguration] setting id=";
        const std::string named = "USB_CFG_API_SETTINGS_";
        for (std::size_t i = from; i < lines.size(); ++i) {
            const auto& m = lines[i].message;
            // A line that contains "returning" is skipped even with the right prefix, so that it
            // does not count as a write of its own.
            if (m.rfind(prefix, 0) != 0 || m.find("returning") != std::string::npos) continue;
            auto write = m.substr(prefix.size());
            // A setting logged without the name prefix keeps its whole text, as in "ILLEGAL
            // USB_CFG_API_SETTING: 57!, value=1".
            if (write.rfind(named, 0) == 0) write = write.substr(named.size());
            writes.push_back(write);
        }
        return writes;
    }
    // The command that carries a configuration write differs between bases: the P60 test waits for
    // 5, and the write timeout below is provoked by ignoring 3. The sum lets a test show that
    // nothing was sent without knowing which one its base uses.
    std::size_t setConfigMails(std::size_t baseIndex = 0) {
        return configIndications(1, baseIndex).size() + configIndications(3, baseIndex).size() +
               configIndications(5, baseIndex).size();
    }
};

// The parameters run general, audio, LED, but the DeviceSettings constructor takes the LED part
// before the audio part. The general part is made even from empty fields, so a test that needs it
// null builds DeviceSettings itself.
std::shared_ptr<DeviceSettings> tree(GeneralSettings::Fields general, std::shared_ptr<AudioPromptSettings> audio = {},
                                     std::shared_ptr<LEDSettings> led = {}) {
    return std::make_shared<DeviceSettings>(std::make_shared<GeneralSettings>(std::move(general)), std::move(led),
                                            std::move(audio), std::nullopt, std::nullopt);
}

// Another valid value of a present field.
void bump(std::optional<bool>& v) {
    // An absent field stays absent here and in the overloads below, so a setting the base did not
    // report is not written back to it.
    if (v) v = !*v;
}
// Steps to the next case and wraps at the end: with three cases, 2 becomes (2 + 1) % 3 = 0. This
// needs raw values that run without gaps from 0; a gap would produce a value that is no case.
template <IntegerEnumeration E>
void bump(std::optional<E>& v) {
    if (v) v = static_cast<E>((rawValue(*v) + 1) % static_cast<std::int64_t>(caseCount<E>()));
}
// Volumes in the tree run from 1 to 6, so the wrap has to skip 0: 5 % 6 + 1 is 6, and 6 % 6 + 1 is
// 1.
void bumpVolume(std::optional<std::int64_t>& v) {
    if (v) v = *v % 6 + 1;
}

// The parts are compared as text, so a mismatch prints both contents. A missing part gives "none",
// which makes two missing parts equal and a missing and a present one different.
std::string json(const std::shared_ptr<GeneralSettings>& g) { return g ? g->toJSON().dump() : "none"; }
std::string json(const std::shared_ptr<AudioPromptSettings>& a) { return a ? a->toJSON().dump() : "none"; }
std::string json(const std::shared_ptr<LEDSettings>& l) { return l ? l->toJSON().dump() : "none"; }

// Per family: read, change every field the base has, write, read back the same
// tree; the base's image holds the raw values.
TEST_F(EarbaseSettingsTest, RoundTripPerFamily) {
    start();
    // The model and headset choose the emulated state and the product ID chooses the USB identity,
    // so the three values of a row have to belong together.
    struct Case {
        const char* model;
        const char* headset;
        std::uint16_t productId;
    };
    const Case cases[] = {{"M44", "M40", 0xA144}, {"P60", "M40", 0xA260}, {"K20", "", 0xA020}, {"W81", "", 0xA380}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const auto serial = plug(simulator::EmulatedBase::stateFor(c.model, c.headset), optionsFor(c.productId)).serial;
        // The bases of earlier rows stay plugged in, so this row's base is the last one; the index
        // is taken now to reach its image after the write. The third row, for example, has index
        // 2.
        const auto index = bases.size() - 1;
        auto [before, error] = read(serial);
        ASSERT_FALSE(error) << messageOf(error);
        ASSERT_TRUE(before && before->general());
        // A settings read leaves these three members empty; the languages and the phone names have
        // requests of their own.
        EXPECT_FALSE(before->deviceId());
        EXPECT_FALSE(before->voicePromptLanguages());
        EXPECT_FALSE(before->phoneNames());

        // A copy, so the tree that was read stays as it was. baseDateFormat is not bumped below
        // because a read never fills it in.
        auto f = before->general()->fields();
        bump(f.autoAnswer), bump(f.noiseReduction), bump(f.announceNewConferenceMember);
        bump(f.secondaryDeregisterAtHookon), bump(f.powerLevelsFP), bump(f.audioFeedback), bump(f.silentMode);
        bump(f.silentCharging), bump(f.equalizer), bump(f.ringToneBase), bumpVolume(f.ringerVolumeBase);
        bump(f.lineInterface), bump(f.toneVolume), bump(f.activeAudioDevice), bump(f.autoMute), bump(f.powerMode);
        bump(f.baseTimeFormat), bump(f.anc), bump(f.ancOnSettings), bump(f.incomingCallPriority);
        bump(f.webAppSupport), bump(f.audioPromptLevel), bump(f.micCodecGainOffset), bump(f.headsetRadioLink);
        bump(f.bluetooth);
        // Only the ring tone and the volume change. The phone name and the slider position are
        // carried over as read, so the comparison after the write is not disturbed by another
        // phone's catalogue entry.
        if (f.ehsSettings) {
            auto ringTone = f.ehsSettings->ringToneHeadset();
            auto volume = f.ehsSettings->ringerVolumeHeadset();
            bump(ringTone), bumpVolume(volume);
            f.ehsSettings = std::make_shared<EHSSettings>(ringTone, volume, f.ehsSettings->phoneName(),
                                                          f.ehsSettings->sliderPosition());
        }
        // Stays null when the base reported no voice prompts, and the written tree then has no
        // audio part.
        std::shared_ptr<AudioPromptSettings> audio;
        if (const auto& a = before->audioPrompt()) {
            auto s = a->headsetSubscribedVoicePrompt(), m = a->muteDeactivatedVoicePrompt(),
                 r = a->registeringVoicePrompt(), w = a->coverageWarningVoicePrompt();
            bump(s), bump(m), bump(r), bump(w);
            // 1031 must be among the languages the base offers, or the write fails with
            // ERROR_VP_LCID_NOT_FOUND. The flags follow in the constructor's order: subscribed,
            // mute deactivated, registering, coverage warning.
            audio = std::make_shared<AudioPromptSettings>(1031, s, m, r, w);
        }
        std::shared_ptr<LEDSettings> led;
        // Built only when the read returned an LED part, for the same reason as the audio part.
        if (const auto& l = before->ledSettings()) {
            auto call = l->wiredHSLED()->callLED(), mute = l->wiredHSLED()->muteLED();
            bump(call), bump(mute);
            led = std::make_shared<LEDSettings>(std::make_shared<WiredHSLED>(call, mute));
        }
        const auto wanted = tree(f, audio, led);
        auto [answered, writeError] = write(serial, wanted);
        ASSERT_FALSE(writeError) << messageOf(writeError);
        EXPECT_EQ(answered, wanted);  // the very object

        auto [after, readError] = read(serial);
        ASSERT_FALSE(readError);
        // Compared with the tree that was sent, not with the first read: a write that was answered
        // but changed nothing would fail here.
        EXPECT_EQ(json(after->general()), json(wanted->general()));
        EXPECT_EQ(json(after->audioPrompt()), json(wanted->audioPrompt()));
        EXPECT_EQ(json(after->ledSettings()), json(wanted->ledSettings()));

        // The base holds the raw values of the tree.
        const auto image = base(index).state().settings;
        // The keys of the image are setting numbers. Each check is guarded because a model may
        // lack the setting, and its optional would then be empty.
        if (f.autoAnswer) {
            EXPECT_EQ(image.at(4), *f.autoAnswer ? 1u : 0u);
        }
        if (f.ringerVolumeBase) {
            // The base counts volumes from 0 and the tree from 1, so a tree value of 6 is stored
            // as 5.
            EXPECT_EQ(image.at(42), static_cast<std::uint32_t>(*f.ringerVolumeBase - 1));
        }
        if (f.powerLevelsFP) {
            EXPECT_EQ(image.at(12), static_cast<std::uint32_t>(*f.powerLevelsFP));
        }
        if (audio) {
            EXPECT_EQ(image.at(44), 1031u);
        }
        if (led) {
            EXPECT_EQ(image.at(35), static_cast<std::uint32_t>(*led->wiredHSLED()->callLED()));
        }
        EXPECT_EQ(image.at(51), base(index).state().factorySettings.at(51));  // the date format is never written
    }
}

// Only the fields present are written, in the fixed order, whatever order the
// fields of the tree have.
TEST_F(EarbaseSettingsTest, WritesOnlyPresentFieldsInOrder) {
    start();
    const auto serial = plug(simulator::EmulatedBase::stateFor("P60", "M40"), optionsFor(0xA260)).serial;

    // Marks the end of the log before the write, so settingWrites skips whatever the plug-in and
    // earlier writes left there.
    auto from = logs.lines().size();
    auto [answered, error] = write(serial, tree({.autoAnswer = true}));
    ASSERT_FALSE(error) << messageOf(error);
    EXPECT_EQ(settingWrites(from), std::vector<std::string>{"AUTO_ANSWER, value=1"});
    // The configuration goes out as an indication: the write's answer can come before the base reads it.
    ASSERT_TRUE(waitForConfigIndications(5, 1));
    // The whole configuration goes out in one command, not in one command per setting; the wait
    // above only shows that it has arrived.
    EXPECT_EQ(configIndications(5).size(), 1u);
    // Command 7 belongs to the EHS phone, and this tree names none.
    EXPECT_TRUE(configIndications(7).empty());
    EXPECT_EQ(base().state().settings.at(4), 1u);

    from = logs.lines().size();
    // Assigned in an order unlike the expected one below, so a write that followed the caller's
    // order would fail the comparison.
    GeneralSettings::Fields f;
    f.bluetooth = false;
    f.webAppSupport = true;
    f.ringerVolumeBase = 6;
    // The ring tone and the headset volume are ordinary settings of the configuration and are
    // written even when the phone name is "-". Volume 1 becomes raw 0.
    f.ehsSettings = std::make_shared<EHSSettings>(RingtoneType::ringtone_3, 1, "-", "x");
    // Has no counterpart in the expected list, since the date format is not written even when the
    // client sets it.
    f.baseDateFormat = BaseDateFormat::us;
    f.powerLevelsFP = PowerLevelsType::level_2;
    f.autoAnswer = false;
    // The language and the coverage warning are absent here and must not show up among the writes.
    auto audio = std::make_shared<AudioPromptSettings>(std::nullopt, true, false, true, std::nullopt);
    auto led = std::make_shared<LEDSettings>(std::make_shared<WiredHSLED>(LedColorsType::blue, std::nullopt));
    std::tie(answered, error) = write(serial, tree(f, audio, led));
    ASSERT_FALSE(error) << messageOf(error);
    // Order and values both count. The base volume 6 appears as 5 and the colour blue as 6.
    // Settings 57 (webAppSupport, true) and 62 (bluetooth, false) are logged by number, yet they
    // take their place in the order like the named ones.
    EXPECT_EQ(
        settingWrites(from),
        (std::vector<std::string>{
            "AUTO_ANSWER, value=0", "POWER_LEVELS_FP, value=2", "RING_TONE, value=2", "RINGER_VOLUME, value=0",
            "RINGER_VOLUME_SPK, value=5", "ILLEGAL USB_CFG_API_SETTING: 57!, value=1",
            "ILLEGAL USB_CFG_API_SETTING: 62!, value=0", "HEADSET_SUBSCRIBED_VOICEPROMPT, value=1",
            "MUTE_DEACTIVATED_VOICE_PROMPT, value=0", "REGISTERING_VOICE_PROMPT, value=1", "CALL_LED_COLOR, value=6"}));
    // "-" sends no EHS command; the client's slider position stays.
    EXPECT_TRUE(configIndications(7).empty());
    EXPECT_EQ(answered->general()->fields().ehsSettings->sliderPosition(), "x");

    // An empty tree still reads and sends the configuration.
    const auto sets = configIndications(5).size();
    // Built directly because tree() would add a general part; here all three parts are null.
    std::tie(answered, error) =
        write(serial, std::make_shared<DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt));
    EXPECT_FALSE(error);
    ASSERT_TRUE(waitForConfigIndications(5, sets + 1));
    EXPECT_EQ(configIndications(5).size(), sets + 1);
}

// For a phone in the catalogue the answer carries the catalogue's slider position in place of the
// client's, unlike the "-" entry in the test above, which keeps it. The same name and position
// must come back when the base's own EHS setting is read.
TEST_F(EarbaseSettingsTest, KnownPhoneSendsBothEhsCommandsAndTakesTheCatalogueSlider) {
    start();
    const auto serial = plug(simulator::EmulatedBase::stateFor("P60"), optionsFor(0xA260)).serial;
    GeneralSettings::Fields f;
    // No ring tone and no volume, so the phone name is the only thing this write changes. The
    // slider text is deliberately no catalogue value, so its replacement shows.
    f.ehsSettings = std::make_shared<EHSSettings>(std::nullopt, std::nullopt, "Quillon Q12", "client");
    auto [answered, error] = write(serial, tree(f));
    ASSERT_FALSE(error) << messageOf(error);
    EXPECT_EQ(answered->general()->fields().ehsSettings->sliderPosition(), "B");
    // Both EHS commands are indications the write does not wait on.
    ASSERT_TRUE(waitForConfigIndications(7, 1));
    ASSERT_TRUE(waitForConfigIndications(28, 1));
    // The waits let each command arrive; the exact counts then reject one that was sent twice.
    EXPECT_EQ(configIndications(7).size(), 1u);
    EXPECT_EQ(configIndications(28).size(), 1u);

    // A phone the catalogue does not know: the EHS commands fail on the channel.
    f.ehsSettings = std::make_shared<EHSSettings>(std::nullopt, std::nullopt, "Unknown phone", std::nullopt);
    // The name is looked up while the write is running, so an unknown phone fails the whole
    // request and returns no tree.
    std::tie(answered, error) = write(serial, tree(f));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(error);

    // The base's EHS setting reads back as the phone's name and slider.
    base().updateState([](simulator::BaseState& s) { s.phoneModel = {0x51, 0x31, 0x32, 0x00}; });
    auto [settings, readError] = read(serial);
    ASSERT_FALSE(readError);
    EXPECT_EQ(settings->general()->fields().ehsSettings->phoneName(), "Quillon Q12");
    EXPECT_EQ(settings->general()->fields().ehsSettings->sliderPosition(), "B");
}

// The conversion rules of the read, one base whose image each case changes.
TEST_F(EarbaseSettingsTest, ReadEdgeCases) {
    start();
    const auto serial = plug(simulator::EmulatedBase::stateFor("P60", "M40"), optionsFor(0xA260)).serial;
    // Copied before any case runs, so that every case can start from the same image.
    const auto factory = base().state().settings;
    const simulator::Bytes defaultModel = {0x44, 0x65, 0x66, 0x61, 0x75, 0x6C, 0x74, 0x65, 0x64, 0x20, 0x56,
                                           0x61, 0x6C, 0x75, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // With settings 7 and 8 both out of range, the two phone models give different results:
    // defaultModel still yields an EHS part with "-" for name and slider, while this one yields no
    // EHS part at all.
    const simulator::Bytes noEhs = {0xFF, 0xFF, 0xFF, 0xFF};
    // Marks each setting the image holds as not on the model. Together with noEhs this leaves
    // nothing to build a general part from, so the read must return null for it and not an empty
    // object.
    std::map<std::uint8_t, std::uint32_t> allOff;
    for (const auto& [id, value] : factory) allOff[id] = kSettingNotOnModel;

    // The settings are laid over the factory image, so a case names only the ones it changes. The
    // phone model and the voice-prompt flag replace the base's values outright.
    struct Case {
        const char* what;
        std::map<std::uint8_t, std::uint32_t> settings;
        simulator::Bytes phoneModel;
        bool voicePrompts;
        std::function<void(const DeviceSettings&)> check;
    };
    const std::uint32_t negative = 0xFFFFFFFF;  // -1 as a signed 32-bit value
    const Case cases[] = {
        {"flag raw 2, 1, 0",
         {{4, 2}, {6, 1}, {13, 0}},
         {},
         true,
         [](const DeviceSettings& s) {
             // On an optional this tests for absence, not for the value false: raw 2 is neither
             // off nor on and leaves the field empty. The comparison with false two lines down is
             // the one that demands a present value.
             EXPECT_FALSE(s.general()->autoAnswer());
             EXPECT_EQ(s.general()->noiseReduction(), true);
             EXPECT_EQ(s.general()->announceNewConferenceMember(), false);
         }},
        {"powerLevelsFP 6",
         {{12, 6}},
         {},
         true,
         [](const DeviceSettings& s) { EXPECT_EQ(s.general()->powerLevelsFP(), PowerLevelsType::level_6); }},
        {"powerLevelsFP 7",
         {{12, 7}},
         {},
         true,
         [](const DeviceSettings& s) { EXPECT_FALSE(s.general()->powerLevelsFP()); }},
        {"volumes 0 and 5",
         {{42, 0}, {8, 5}},
         {},
         true,
         [](const DeviceSettings& s) {
             // Raw volumes are raised by one on reading, so the lowest and highest valid values, 0
             // and 5, become 1 and 6.
             EXPECT_EQ(s.general()->ringerVolumeBase(), 1);
             EXPECT_EQ(s.general()->fields().ehsSettings->ringerVolumeHeadset(), 6);
         }},
        {"volumes 6 and negative",
         {{42, 6}, {8, negative}},
         {},
         true,
         [](const DeviceSettings& s) {
             // Raw 6 would become 7, beyond the top volume, so the field is dropped and not
             // clamped to 6.
             EXPECT_FALSE(s.general()->ringerVolumeBase());
             // An invalid volume empties its own field only; the EHS part around it stays.
             ASSERT_TRUE(s.general()->fields().ehsSettings);
             EXPECT_FALSE(s.general()->fields().ehsSettings->ringerVolumeHeadset());
         }},
        {"baseDateFormat never read",
         {{51, 1}},
         {},
         true,
         [](const DeviceSettings& s) { EXPECT_FALSE(s.general()->baseDateFormat()); }},
        {"EHS 145 with 7 and 8 out of range",
         {{7, 9}, {8, 9}},
         defaultModel,
         true,
         [](const DeviceSettings& s) {
             const auto& ehs = s.general()->fields().ehsSettings;
             ASSERT_TRUE(ehs);
             EXPECT_EQ(ehs->phoneName(), "-");
             EXPECT_EQ(ehs->sliderPosition(), "-");
             EXPECT_FALSE(ehs->ringToneHeadset());
         }},
        {"EHS 144 with 7 and 8 out of range",
         {{7, 9}, {8, 9}},
         noEhs,
         true,
         [](const DeviceSettings& s) { EXPECT_FALSE(s.general()->fields().ehsSettings); }},
        {"EHS 144 and every general field out of range", allOff, noEhs, true,
         [](const DeviceSettings& s) { EXPECT_FALSE(s.general()); }},
        {"language 151 with the four flags out of range",
         {{23, 2}, {24, 2}, {25, 2}, {48, 2}},
         {},
         false,
         [](const DeviceSettings& s) { EXPECT_FALSE(s.audioPrompt()); }},
        {"language 0xFEFE with a flag",
         {{23, 1}, {44, 0xFEFE}},
         {},
         true,
         [](const DeviceSettings& s) {
             // One valid flag is enough to keep the audio part, even though 0xFEFE reads as no
             // language. In the case before this one there is neither a language nor a valid flag,
             // and the part is null.
             ASSERT_TRUE(s.audioPrompt());
             EXPECT_FALSE(s.audioPrompt()->voicePromptLanguage());
             EXPECT_EQ(s.audioPrompt()->headsetSubscribedVoicePrompt(), true);
         }},
        {"language read",
         {{44, 1031}},
         {},
         true,
         [](const DeviceSettings& s) { EXPECT_EQ(s.audioPrompt()->voicePromptLanguage(), 1031); }},
        {"LED 7 and 9",
         {{35, 7}, {36, 9}},
         {},
         true,
         [](const DeviceSettings& s) {
             // 7 is the last valid colour, as the next case shows with 8. One valid LED keeps the
             // part, and the other is just left empty.
             ASSERT_TRUE(s.ledSettings());
             EXPECT_EQ(s.ledSettings()->wiredHSLED()->callLED(), LedColorsType::purple);
             EXPECT_FALSE(s.ledSettings()->wiredHSLED()->muteLED());
         }},
        {"LEDs out of range",
         {{35, 8}, {36, kSettingNotOnModel}},
         {},
         true,
         [](const DeviceSettings& s) { EXPECT_FALSE(s.ledSettings()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The factory image goes back first and the case's values on top; without that, a setting
        // changed by one case would still be there in the next. The phone model and voice-prompt
        // flag are set for each case too.
        base().updateState([&](simulator::BaseState& s) {
            s.settings = factory;
            for (const auto& [id, value] : c.settings) s.settings[id] = value;
            s.phoneModel = c.phoneModel;
            s.voicePrompts = c.voicePrompts;
        });
        auto [settings, error] = read(serial);
        ASSERT_FALSE(error) << messageOf(error);
        ASSERT_TRUE(settings);
        EXPECT_FALSE(settings->deviceId());
        c.check(*settings);
    }

    // A failing EHS read fails the request although the configuration was read.
    base().rejectCommand(prim::cfgInd, 9, 135);
    auto [settings, error] = read(serial);
    EXPECT_FALSE(settings);
    EXPECT_EQ(typeOf(error), "ERROR_COMMAND_UNSUCCESSFUL");
    EXPECT_EQ(messageOf(error), "ERROR: getEhsInfoFromDevice() failed with device ID = " + keyOf(serial) +
                                    ", status = USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL");
}

// Covers three points of failure: a value refused while the settings are being applied, a language
// the base lacks, and a base that does not answer the finished configuration. In the first two
// nothing may go out.
TEST_F(EarbaseSettingsTest, WriteFailures) {
    // The reply wait every read of the base's settings must also stay within: on
    // two busy cores a read that the base answered has passed 2 s.
    start(shortOptions());
    const auto serial = plug().serial;

    // A value the library refuses: the setting's error, nothing sent.
    const auto sets = setConfigMails(0);
    // autoAnswer is valid and comes first in the write order, so the refusal strikes after one
    // setting has been accepted. The unchanged count below shows that the accepted one is not sent
    // either.
    GeneralSettings::Fields f;
    f.autoAnswer = true;
    f.ringerVolumeBase = 0;
    auto [answered, error] = write(serial, tree(f));
    EXPECT_FALSE(answered);
    EXPECT_EQ(typeOf(error), "ERROR_INVALID_SETTING_VALUE");
    const auto payload = gearbaseErrorPayloadOrDefault(*error);
    // The refused value is reported as the library saw it, 0 - 1 = -1, and not as the client's 0.
    EXPECT_EQ(payload.at("messageParams"), nlohmann::json::array({"-1", "USB_CFG_API_SETTINGS_RINGER_VOLUME_SPK"}));
    EXPECT_EQ(messageOf(error), "ERROR: setSetting() failed with serial number = " + serial +
                                    ", setting = USB_CFG_API_SETTINGS_RINGER_VOLUME_SPK, status = "
                                    "USB_CFG_API_STATUS_INVALID_VALUE");
    EXPECT_EQ(setConfigMails(0), sets);

    // A language the base does not offer.
    auto audio = std::make_shared<AudioPromptSettings>(1036, true, std::nullopt, std::nullopt, std::nullopt);
    // The flag in the audio part is valid, so the missing language alone has to stop the write.
    std::tie(answered, error) =
        write(serial, std::make_shared<DeviceSettings>(nullptr, nullptr, audio, std::nullopt, std::nullopt));
    EXPECT_EQ(typeOf(error), "ERROR_VP_LCID_NOT_FOUND");
    EXPECT_EQ(setConfigMails(0), sets);

    // The base does not answer the configuration write.
    base().ignoreCommand(prim::cfgInd, 3);
    // This base takes its configuration through command 3, so ignoring that one makes the write
    // run into the reply timeout, which shortOptions is there to keep short.
    std::tie(answered, error) = write(serial, tree({.autoAnswer = false}));
    EXPECT_FALSE(answered);
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_RESPONDING");
    EXPECT_EQ(messageOf(error), "ERROR: sendConfigToDevice() failed with device ID = " + keyOf(serial) +
                                    ", status = USB_CFG_API_STATUS_TIMEOUT");
}

// A base that stopped answering costs the reply wait once: then its requests fail
// at once with not-responding, without a command going out, and the device list
// of the other bases does not wait for it; once it answers a command again (the
// probe a refused request sends) it is served again.
TEST_F(EarbaseSettingsTest, ASilentBaseCostsOneReplyWaitAndHoldsUpNoOtherBase) {
    auto options = shortOptions();
    options.configuration.replyTimeout = 1s;  // the first read waits this long
    options.scanTimeout = 60s;                // longer than the list's wait: a scan must not wait for the base
    options.pingInterval = 3600;              // no ping (nor its probe) comes between
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto quiet = plug().serial;
    const auto other = plug().serial;
    // Every configuration command but the device information request, which a
    // probe may use.
    auto commandsSent = [&] {
        std::size_t n = 0;
        // Starts at 1 because 0 is the device information request; a probe sent with it while the
        // base is refused would otherwise upset the equality check below.
        for (std::uint8_t c = 1; c < earlink::HsConfiguration::kCommandCount; ++c) n += configIndications(c, 0).size();
        return n;
    };
    // Only after both bases are plugged in, since the plug-in itself needs answers from the base.
    base(0).setSilent(true);

    auto [settings, error] = read(quiet);
    EXPECT_FALSE(settings);
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_RESPONDING");
    // Taken after the first read, whose own commands did go out before it timed out. From here the
    // count must stand still until the base answers again.
    const auto sent = commandsSent();

    auto [saved, saveError] = write(quiet, tree({.autoAnswer = false}));
    EXPECT_FALSE(saved);
    EXPECT_EQ(typeOf(saveError), "ERROR_DEVICE_NOT_RESPONDING");
    std::tie(settings, error) = read(quiet);
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_RESPONDING");
    // Covers the write and the second read together: both were refused without a configuration
    // command reaching the base.
    EXPECT_EQ(commandsSent(), sent);

    auto [devices, devicesError] = list(&Earbase::devices);
    EXPECT_FALSE(devicesError);
    // The silent base is left out of the list without an error, and the other one is still listed
    // and can be read.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.front()->deviceId()->key(), keyOf(other));
    std::tie(settings, error) = read(other);
    EXPECT_TRUE(settings) << typeOf(error);

    base(0).setSilent(false);
    // A single read may still be refused, because the base is served again only after it has
    // answered a probe. Each refused read sends one, so repeating the read is what brings the base
    // back.
    ASSERT_TRUE(waitUntil([&] { return read(quiet).first != nullptr; }));
    // The return is logged once, however many reads the loop above needed.
    EXPECT_EQ(logs.count("[HeadsetHIDDevice] Device " + quiet + " answers again"), 1u);
    EXPECT_GT(commandsSent(), sent);
}

// The phone names come from the catalogue and need no base, so they are asked for before one is
// plugged in; the languages are asked of a particular base.
TEST_F(EarbaseSettingsTest, Lists) {
    start();
    auto [names, error] =
        ask<std::optional<std::vector<std::string>>, OptionalError>([&](auto done) { earbase->phoneNames(done); });
    EXPECT_FALSE(error);
    ASSERT_TRUE(names);
    // Stops the test before the two accesses below if the list is too short for them. "-", the
    // entry that stands for no phone, has to come first.
    ASSERT_GE(names->size(), 2u);
    EXPECT_EQ(names->front(), "-");
    EXPECT_EQ(names->at(1), "Generic");

    simulator::BaseState state;
    // Deliberately unsorted: the answer is expected in ascending order, 1031, 1033, 1036, whatever
    // order the base lists them in.
    state.languages = {1036, 1031, 1033};
    const auto serial = plug(state).serial;
    auto [codes, codesError] = ask<std::optional<std::vector<std::int64_t>>, OptionalError>(
        [&](auto done) { earbase->voicePromptLanguages(DeviceID::fromSerialNumber(serial), done); });
    EXPECT_FALSE(codesError);
    EXPECT_EQ(codes, (std::vector<std::int64_t>{1031, 1033, 1036}));

    // No language the locale database knows: the map is invalid.
    simulator::BaseState unknown;
    unknown.languages = {0x7FFF};
    const auto other = plug(unknown).serial;
    auto [none, noneError] = ask<std::optional<std::vector<std::int64_t>>, OptionalError>(
        [&](auto done) { earbase->voicePromptLanguages(DeviceID::fromSerialNumber(other), done); });
    // The codes are absent and an error is set; an empty list would look like a base that simply
    // has no languages.
    EXPECT_FALSE(none);
    EXPECT_EQ(typeOf(noneError), "ERROR_VP_LANGUAGE_MAP_INVALID");
}

}  // namespace
}  // namespace earbase::testing
