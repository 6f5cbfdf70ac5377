// The settings tree: JSON of its branches, the voice-prompt language
// entry (with the mend for "no language"), and archive round trips of the tree.
#include <gtest/gtest.h>

#include "Gearbase/Settings.h"
#include "RecordTestSupport.h"

namespace gearbase {
namespace {

using coding::DecodingError;
using coding::Json;
using testing::archiveRoundTrip;
using testing::expectJSONFailures;
using testing::readJSON;
using testing::unarchiveEdited;
using testing::unarchiveWithout;
using ArchiveJson = nlohmann::json;  // the archive's wire form, edited by the tests

// Sets all four fields, so the nested object appears in full wherever this fixture is used.
std::shared_ptr<EHSSettings> fullEHS() {
    return std::make_shared<EHSSettings>(RingtoneType::ringtone_3, 4, std::string("Desk 7"), std::string("A"));
}

// Designated initializers must follow the order in which the members are declared, so this list
// also gives the key order that the expected JSON relies on. A new field belongs both here and in
// that text. False and 0 are mixed in on purpose to tell a present value from an absent one.
// Several written names differ from their constants: auto_ becomes Auto, bluetooth becomes BT and
// dec6Db becomes DEC_6dB.
GeneralSettings::Fields allGeneralFields() {
    return {
        .autoAnswer = true,
        .noiseReduction = false,
        .announceNewConferenceMember = true,
        .secondaryDeregisterAtHookon = false,
        .powerLevelsFP = PowerLevelsType::level_6,
        .audioFeedback = AudioFeedbackType::beeps,
        .silentMode = SilentMode::normal,
        .silentCharging = SilentChargingType::silent,
        .equalizer = Equalizer::treble,
        .ringToneBase = RingtoneType::ringtone_5,
        .ringerVolumeBase = 0,
        .lineInterface = LineInterfaceType::auto_,
        .toneVolume = ToneVolumeType::high,
        .activeAudioDevice = ActiveAudioDeviceType::headsetAndSpeakerphone,
        .ehsSettings = fullEHS(),
        .autoMute = true,
        .powerMode = PowerMode::superWideband,
        .baseTimeFormat = BaseTimeFormat::hour24_no_zero,
        .baseDateFormat = BaseDateFormat::sp4,
        .anc = false,
        .ancOnSettings = AncOnSettingsType::alwaysOn,
        .incomingCallPriority = IncomingCallPriorityType::bluetooth,
        .webAppSupport = true,
        .audioPromptLevel = AudioPromptLevelType::all,
        .micCodecGainOffset = MicCodecGainOffsetType::dec6Db,
        .headsetRadioLink = HeadsetRadioLinkType::alwaysActive,
        .bluetooth = false,
    };
}

// The JSON of allGeneralFields(), keys in declaration order.
const char* kAllGeneralJSON =
    R"({"autoAnswer":true,"noiseReduction":false,"announceNewConferenceMember":true,)"
    R"("secondaryDeregisterAtHookon":false,"powerLevelsFP":"Level_6","audioFeedback":"Beeps","silentMode":"Normal",)"
    R"("silentCharging":"Silent","equalizer":"Treble","ringToneBase":"Ringtone_5","ringerVolumeBase":0,)"
    R"("lineInterface":"Auto","toneVolume":"High","activeAudioDevice":"HeadsetAndSpeakerphone",)"
    R"("ehsSettings":{"ringToneHeadset":"Ringtone_3","ringerVolumeHeadset":4,"phoneName":"Desk 7","sliderPosition":"A"},)"
    R"("autoMute":true,"powerMode":"SuperWideband","baseTimeFormat":"Hour24NoZero","baseDateFormat":"SP4",)"
    R"("anc":false,"ancOnSettings":"AlwaysOn","incomingCallPriority":"BT","webAppSupport":true,)"
    R"("audioPromptLevel":"All","micCodecGainOffset":"DEC_6dB","headsetRadioLink":"AlwaysActive","bluetooth":false})";

// ---- GeneralSettings --------------------------------------------------------------

TEST(GeneralSettingsTest, EveryFieldIsWrittenInDeclarationOrderFalseAndZeroIncluded) {
    GeneralSettings g(allGeneralFields());
    // Comparing the dumped text checks the order of the keys as well as the values. It also proves
    // that false and 0 are written, since a writer that skipped them would drop keys such as
    // noiseReduction and ringerVolumeBase.
    EXPECT_EQ(g.toJSON().dump(), kAllGeneralJSON);
    auto back = readJSON<GeneralSettings>(kAllGeneralJSON);
    ASSERT_TRUE(back.value) << back.description();
    // Writing the decoded record again and comparing the text checks every written field at once.
    // The getters below then confirm a few values directly: a zero, a constant whose name differs
    // from its text, and a nested string.
    EXPECT_EQ(back.value->toJSON().dump(), kAllGeneralJSON);
    EXPECT_EQ(back.value->ringerVolumeBase(), 0);
    EXPECT_EQ(back.value->lineInterface(), LineInterfaceType::auto_);
    EXPECT_EQ(back.value->ehsSettings()->phoneName(), "Desk 7");
}

TEST(GeneralSettingsTest, EmptyObjectGivesAllFieldsAbsent) {
    // No field of this record is required, so an empty object is a valid input and is written back
    // as an empty object, without nulls or defaults.
    auto r = readJSON<GeneralSettings>("{}");
    ASSERT_TRUE(r.value) << r.description();
    EXPECT_EQ(r.value->toJSON().dump(), "{}");
    EXPECT_FALSE(r.value->autoAnswer());
    EXPECT_FALSE(r.value->ehsSettings());
    EXPECT_FALSE(r.value->bluetooth());
    // Null reads as absent too; unknown keys are ignored.
    auto nulls = readJSON<GeneralSettings>(R"({"ringToneBase":null,"ehsSettings":null,"unknown":5})");
    ASSERT_TRUE(nulls.value) << nulls.description();
    EXPECT_FALSE(nulls.value->ringToneBase());
    EXPECT_FALSE(nulls.value->ehsSettings());
}

TEST(GeneralSettingsTest, OneBadFieldFailsTheWholeRead) {
    // Valid fields beside a bad one do not rescue the read: autoAnswer is fine in the first row,
    // yet the record fails. Booleans and integers are not interchangeable in either direction. A
    // fraction like 2.5 has the right type but cannot be an Int, so it counts as corrupted data
    // and not as a type mismatch. The unknown key ledColor is passed over, and the error then
    // comes from inside the nested record, with the dotted path ehsSettings.ringToneHeadset.
    expectJSONFailures<GeneralSettings>({
        {R"({"autoAnswer":true,"toneVolume":"Loud"})", DecodingError::Kind::dataCorrupted,
         "Undefined ToneVolumeType raw value: Loud", "toneVolume"},
        {R"({"autoAnswer":"yes"})", DecodingError::Kind::typeMismatch,
         "Expected to decode Bool but found a string/data instead.", "autoAnswer"},
        {R"({"anc":0})", DecodingError::Kind::typeMismatch, "Expected to decode Bool but found a number instead.",
         "anc"},
        {R"({"ringerVolumeBase":true})", DecodingError::Kind::typeMismatch,
         "Expected to decode Int but found a number instead.", "ringerVolumeBase"},
        {R"({"ringerVolumeBase":2.5})", DecodingError::Kind::dataCorrupted,
         "Parsed JSON number <2.5> does not fit in Int.", "ringerVolumeBase"},
        {R"({"ledColor":1,"ehsSettings":{"ringToneHeadset":"Ringtone_6"}})", DecodingError::Kind::dataCorrupted,
         "Undefined RingtoneType raw value: Ringtone_6", "ehsSettings.ringToneHeadset"},
        {R"({"ehsSettings":[]})", DecodingError::Kind::typeMismatch,
         "Expected to decode Dictionary<String, Any> but found an array instead.", "ehsSettings"},
        {R"({"ancOnSettings":"Always"})", DecodingError::Kind::dataCorrupted,
         "Undefined AncOnSettingsTypeName raw value: Always", "ancOnSettings"},
        {R"("text")", DecodingError::Kind::typeMismatch,
         "Expected to decode Dictionary<String, Any> but found a string/data instead.", ""},
    });
}

// ---- EHSSettings, LEDSettings, WiredHSLED -----------------------------------------

TEST(SettingsBranchesTest, EmptyObjectsRoundTripEmpty) {
    auto ehs = readJSON<EHSSettings>("{}");
    ASSERT_TRUE(ehs.value);
    EXPECT_EQ(ehs.value->toJSON().dump(), "{}");
    // The absent inner record is left out when writing. If it were written as an empty object, the
    // input {} would come back as a different text.
    auto led = readJSON<LEDSettings>("{}");
    ASSERT_TRUE(led.value);
    EXPECT_FALSE(led.value->wiredHSLED());
    EXPECT_EQ(led.value->toJSON().dump(), "{}");
    auto wired = readJSON<WiredHSLED>("{}");
    ASSERT_TRUE(wired.value);
    EXPECT_EQ(wired.value->toJSON().dump(), "{}");
}

TEST(SettingsBranchesTest, LedJson) {
    // Absence works at each level: the inner record is present, but its unset muteLED does not
    // appear.
    LEDSettings led(std::make_shared<WiredHSLED>(LedColorsType::purple, std::nullopt));
    EXPECT_EQ(led.toJSON().dump(), R"({"wiredHSLED":{"callLED":"Purple"}})");
    auto r = readJSON<LEDSettings>(R"({"wiredHSLED":{"callLED":"Off","muteLED":"Green"}})");
    ASSERT_TRUE(r.value) << r.description();
    EXPECT_EQ(r.value->wiredHSLED()->callLED(), LedColorsType::off);
    EXPECT_EQ(r.value->wiredHSLED()->muteLED(), LedColorsType::green);
    // LED colors are names in JSON, so the number 2 is refused, and the path leads through the
    // outer record to the field. In the archive the same field is held as a number.
    auto number = readJSON<LEDSettings>(R"({"wiredHSLED":{"muteLED":2}})");
    EXPECT_EQ(number.description(), "Expected to decode String but found a number instead.");
    EXPECT_EQ(number.path(), "wiredHSLED.muteLED");
}

TEST(SettingsBranchesTest, SliderPositionIsWritable) {
    // Starting from a record with nothing set, the setter makes exactly one key appear.
    EHSSettings ehs(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ehs.setSliderPosition("B");
    EXPECT_EQ(ehs.toJSON().dump(), R"({"sliderPosition":"B"})");
}

// ---- AudioPromptSettings ----------------------------------------------------------

TEST(AudioPromptSettingsTest, LanguageEntryIsRequired) {
    // Here the empty object fails, unlike in the other settings branches, because the language key
    // must be present. The flags have no such rule, as the next read shows.
    auto empty = readJSON<AudioPromptSettings>("{}");
    ASSERT_TRUE(empty.error);
    EXPECT_EQ(empty.error->kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(
        empty.description(),
        R"(No value associated with key CodingKeys(stringValue: "voicePromptLanguage", intValue: nil) ("voicePromptLanguage").)");

    auto only = readJSON<AudioPromptSettings>(R"({"voicePromptLanguage":1031})");
    ASSERT_TRUE(only.value) << only.description();
    EXPECT_EQ(only.value->voicePromptLanguage(), 1031);
    EXPECT_FALSE(only.value->headsetSubscribedVoicePrompt());
    EXPECT_FALSE(only.value->coverageWarningVoicePrompt());
}

TEST(AudioPromptSettingsTest, EncodingWritesLanguageLast) {
    // The constructor takes the language first, followed by the four flags, while the JSON puts it
    // last. The unset second and fourth flags are left out, and the third is written although it
    // is false.
    AudioPromptSettings a(1031, true, std::nullopt, false, std::nullopt);
    EXPECT_EQ(a.toJSON().dump(),
              R"({"headsetSubscribedVoicePrompt":true,"registeringVoicePrompt":false,"voicePromptLanguage":1031})");
    auto back = readJSON<AudioPromptSettings>(a.toJSON().dump());
    ASSERT_TRUE(back.value) << back.description();
    EXPECT_EQ(back.value->voicePromptLanguage(), 1031);
    EXPECT_EQ(back.value->headsetSubscribedVoicePrompt(), true);
    EXPECT_EQ(back.value->registeringVoicePrompt(), false);
    EXPECT_FALSE(back.value->muteDeactivatedVoicePrompt());
}

// The encoding writes an empty object for "no language", which decoding used to
// refuse. Encoding stays; decoding reads it as no language.
TEST(AudioPromptSettingsTest, NoLanguageEncodesAsEmptyObjectAndReadsBack) {
    // The key cannot simply be left out for an absent language, since reading requires it. The
    // empty object keeps the key in place, so the record can read its own output.
    AudioPromptSettings a(std::nullopt, std::nullopt, true, std::nullopt, std::nullopt);
    EXPECT_EQ(a.toJSON().dump(), R"({"muteDeactivatedVoicePrompt":true,"voicePromptLanguage":{}})");
    auto back = readJSON<AudioPromptSettings>(a.toJSON().dump());
    ASSERT_TRUE(back.value) << back.description();
    EXPECT_FALSE(back.value->voicePromptLanguage());
    EXPECT_EQ(back.value->muteDeactivatedVoicePrompt(), true);
    // A second write gives the same text, so repeated saving and loading does not change the
    // record.
    EXPECT_EQ(back.value->toJSON().dump(), a.toJSON().dump());
}

TEST(AudioPromptSettingsTest, OtherLanguageValuesGoToLanguage) {
    // Only the empty object stands for no language. Null is refused here although it means absent
    // in the general settings, and an object with any content, such as {"a":1}, is refused too.
    // Strings get a message about the value, other kinds one about the type, and "1031" is not
    // converted to a number. All rows are corrupted data with the path at the language field.
    struct Row {
        const char* value;
        const char* description;
    } rows[] = {
        {"null", "Unsupported `Language` type"},
        {"true", "Unsupported `Language` type"},
        {"1031.5", "Unsupported `Language` type"},
        {R"({"a":1})", "Unsupported `Language` type"},
        {"[]", "Unsupported `Language` type"},
        {R"("1031")", "Unsupported `Language` value"},
        {R"("Klingon")", "Unsupported `Language` value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        auto r = readJSON<AudioPromptSettings>(std::string(R"({"voicePromptLanguage":)") + row.value + "}");
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(r.description(), row.description);
        EXPECT_EQ(r.path(), "voicePromptLanguage");
    }
    // Whole numbers are taken as they come: 0 is a language value and not a sign for absence, and
    // -5 shows that no lower bound is applied.
    auto zero = readJSON<AudioPromptSettings>(R"({"voicePromptLanguage":0})");
    ASSERT_TRUE(zero.value);
    EXPECT_EQ(zero.value->voicePromptLanguage(), 0);
    auto negative = readJSON<AudioPromptSettings>(R"({"voicePromptLanguage":-5})");
    ASSERT_TRUE(negative.value);
    EXPECT_EQ(negative.value->voicePromptLanguage(), -5);
}

TEST(AudioPromptSettingsTest, LanguageIsWritable) {
    AudioPromptSettings a(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Setting the language on an empty record replaces the empty object in the output with the
    // plain number.
    a.setVoicePromptLanguage(1036);
    EXPECT_EQ(a.voicePromptLanguage(), 1036);
    EXPECT_EQ(a.toJSON().dump(), R"({"voicePromptLanguage":1036})");
}

// ---- DeviceSettings and archives --------------------------------------------------

std::shared_ptr<DeviceSettings> fullTree() {
    // Every branch is filled, and like values differ, such as red and blue for the two LEDs, so
    // that swapped fields do not compare equal. The last two arguments are lists held by the root
    // itself.
    auto tree = std::make_shared<DeviceSettings>(
        std::make_shared<GeneralSettings>(allGeneralFields()),
        std::make_shared<LEDSettings>(std::make_shared<WiredHSLED>(LedColorsType::red, LedColorsType::blue)),
        std::make_shared<AudioPromptSettings>(1031, true, false, true, false), std::vector<std::int64_t>{1031, 1033},
        std::vector<std::string>{"Desk 7", "Desk 9"});
    // The device id is no constructor argument and has to be set afterwards; without this call the
    // tree would have none and the round trip would not test it.
    tree->setDeviceId(DeviceID::fromSerialNumber(std::string("ABCDEFGHIJ")));
    return tree;
}

// Field-for-field comparison of two trees, through the branches' JSON (which holds
// every field) and the root's own fields.
void expectSameTree(const DeviceSettings& a, const DeviceSettings& b) {
    // Both ids may be null, but not just one. After this check, testing one side is enough to know
    // that the other can be dereferenced.
    ASSERT_EQ(a.deviceId() == nullptr, b.deviceId() == nullptr);
    if (a.deviceId()) {
        EXPECT_EQ(a.deviceId()->key(), b.deviceId()->key());
        EXPECT_EQ(a.deviceId()->serialNumber(), b.deviceId()->serialNumber());
    }
    // Generic, because the three branches are of different types that share toJSON(). A failed
    // assertion leaves only this lambda, so the other branches are still compared.
    auto same = [](const auto& x, const auto& y) {
        ASSERT_EQ(x == nullptr, y == nullptr);
        if (x) {
            EXPECT_EQ(x->toJSON(), y->toJSON());
        }
    };
    same(a.general(), b.general());
    same(a.audioPrompt(), b.audioPrompt());
    same(a.ledSettings(), b.ledSettings());
    EXPECT_EQ(a.voicePromptLanguages(), b.voicePromptLanguages());
    EXPECT_EQ(a.phoneNames(), b.phoneNames());
}

TEST(DeviceSettingsTest, FreshTreeHasNoDeviceId) {
    // Every part of the tree may be missing, including all three branches, and the id is absent
    // until it is set.
    DeviceSettings tree(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    EXPECT_FALSE(tree.deviceId());
    EXPECT_FALSE(tree.general());
    EXPECT_FALSE(tree.voicePromptLanguages());
}

TEST(DeviceSettingsTest, ArchiveRoundTripFieldForField) {
    auto full = fullTree();
    auto back = archiveRoundTrip(*full);
    ASSERT_TRUE(back);
    expectSameTree(*full, *back);
    EXPECT_EQ(back->general()->ehsSettings()->sliderPosition(), "A");

    // Sets absent and empty side by side: the LED branch is null, while the audio branch exists
    // without any values; the language list is absent, while the list of phone names is present
    // but empty. The archive must keep these cases apart.
    DeviceSettings sparse(
        std::make_shared<GeneralSettings>(GeneralSettings::Fields{.anc = true}), nullptr,
        std::make_shared<AudioPromptSettings>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        std::nullopt, std::vector<std::string>{});
    auto sparseBack = archiveRoundTrip(sparse);
    ASSERT_TRUE(sparseBack);
    expectSameTree(sparse, *sparseBack);
    // The archive can hold an audio branch without a language, so the branch comes back as a real
    // record whose language is still absent.
    EXPECT_FALSE(sparseBack->audioPrompt()->voicePromptLanguage());
    EXPECT_FALSE(sparseBack->general()->autoAnswer());
    // The comparison with an empty list holds only if the optional has a value, so a list that
    // came back as absent would fail here.
    EXPECT_EQ(sparseBack->phoneNames(), std::vector<std::string>{});
}

TEST(DeviceSettingsTest, BadNestedEntriesDecodeToNoObject) {
    // The fields of the root are edited directly, but those of a nested record lie one level
    // deeper, under "$fields". An edit that left out this step would add an unknown entry beside
    // the fields and not touch the intended value.
    auto full = fullTree();
    // A nested record with a value out of range or of another kind spoils the tree.
    EXPECT_FALSE(unarchiveEdited(*full, [](ArchiveJson& f) { f["general"]["$fields"]["equalizer"] = 3; }));
    EXPECT_FALSE(unarchiveEdited(*full, [](ArchiveJson& f) { f["general"]["$fields"]["anc"] = "no"; }));
    // The fault lies two records down, at the mute LED, and still leaves no tree at all: a failure
    // travels up through every enclosing record.
    EXPECT_FALSE(unarchiveEdited(
        *full, [](ArchiveJson& f) { f["ledSettings"]["$fields"]["wiredHSLED"]["$fields"]["muteLED"] = -1; }));
    // The list of names is optional, but an entry that is present must be a list; a number is not
    // treated as absent.
    EXPECT_FALSE(unarchiveEdited(*full, [](ArchiveJson& f) { f["phoneNames"] = 5; }));
    // An optional entry left out is simply absent.
    auto noLanguages = unarchiveWithout(*full, "voicePromptLanguages");
    ASSERT_TRUE(noLanguages);
    EXPECT_FALSE(noLanguages->voicePromptLanguages());
}

TEST(DeviceSettingsTest, BranchesArchiveOnTheirOwn) {
    // The volume of -3 survives, so neither building nor archiving restricts its range. Two fields
    // stay unset to test a partly filled record.
    EHSSettings ehs(std::nullopt, -3, std::nullopt, std::string("C"));
    auto ehsBack = archiveRoundTrip(ehs);
    ASSERT_TRUE(ehsBack);
    EXPECT_EQ(ehsBack->toJSON(), ehs.toJSON());
    // The number 5 is refused although Ringtone_5 is a valid name in JSON: the archive holds the
    // number of the enum value, not the digit in its name.
    EXPECT_FALSE(unarchiveEdited(ehs, [](ArchiveJson& f) { f["ringToneHeadset"] = 5; }));

    // Leaves out every other flag, so a reader that shifted the flags by one position would give a
    // different JSON.
    AudioPromptSettings audio(7, std::nullopt, true, std::nullopt, false);
    auto audioBack = archiveRoundTrip(audio);
    ASSERT_TRUE(audioBack);
    EXPECT_EQ(audioBack->toJSON(), audio.toJSON());
}

// Every branch record written in full goes through both of its forms and comes
// back writing the same JSON, keys in field order.
template <class R>
void expectBothFormsRoundTrip(const R& record, const std::string& json) {
    // The expected text is the reference for all three steps. The record must write it, a record
    // read from it must write it again, and a record that went through the archive must write it
    // too. Because the text is compared and not the parsed JSON, a change in key order also fails.
    EXPECT_EQ(record.toJSON().dump(), json);
    auto fromJSON = readJSON<R>(json);
    ASSERT_TRUE(fromJSON.value);
    EXPECT_EQ(fromJSON.value->toJSON().dump(), json);
    // Starts from the original record and not from the one read from JSON, so a fault in one form
    // cannot hide a fault in the other.
    auto fromArchive = archiveRoundTrip(record);
    ASSERT_TRUE(fromArchive);
    EXPECT_EQ(fromArchive->toJSON().dump(), json);
}

TEST(SettingsBranchesTest, FullRecordsRoundTripThroughJSONAndArchive) {
    // A trace stays in force until the test ends, so a failure further down lists the earlier
    // names as well. The one added last tells which record was being checked.
    SCOPED_TRACE("WiredHSLED");
    expectBothFormsRoundTrip(WiredHSLED(LedColorsType::purple, LedColorsType::green),
                             R"({"callLED":"Purple","muteLED":"Green"})");
    SCOPED_TRACE("LEDSettings");
    expectBothFormsRoundTrip(LEDSettings(std::make_shared<WiredHSLED>(std::nullopt, LedColorsType::off)),
                             R"({"wiredHSLED":{"muteLED":"Off"}})");
    SCOPED_TRACE("EHSSettings");
    expectBothFormsRoundTrip(EHSSettings(RingtoneType::ringtone_1, 4, std::string("Desk"), std::string("B")),
                             R"({"ringToneHeadset":"Ringtone_1","ringerVolumeHeadset":4,"phoneName":"Desk",)"
                             R"("sliderPosition":"B"})");
    SCOPED_TRACE("AudioPromptSettings");
    // Two cases that mirror each other: first all flags without a language, which writes the empty
    // object at the end, then a language without any flags, which writes that one key only.
    expectBothFormsRoundTrip(AudioPromptSettings(std::nullopt, true, false, true, false),
                             R"({"headsetSubscribedVoicePrompt":true,"muteDeactivatedVoicePrompt":false,)"
                             R"("registeringVoicePrompt":true,"coverageWarningVoicePrompt":false,)"
                             R"("voicePromptLanguage":{}})");
    expectBothFormsRoundTrip(AudioPromptSettings(1031, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                             R"({"voicePromptLanguage":1031})");
    SCOPED_TRACE("GeneralSettings");
    // Fields not named in the initializer stay absent. The four that are set lie at the start, in
    // the middle and at the end of the record, and include a 0 and a false, so the gaps between
    // the written keys are tested as well.
    const auto general =
        GeneralSettings({.autoAnswer = true,
                         .ringerVolumeBase = 0,
                         .ehsSettings = std::make_shared<EHSSettings>(std::nullopt, 2, std::nullopt, std::nullopt),
                         .bluetooth = false});
    expectBothFormsRoundTrip(general,
                             R"({"autoAnswer":true,"ringerVolumeBase":0,"ehsSettings":{"ringerVolumeHeadset":2},)"
                             R"("bluetooth":false})");
}

TEST(DeviceSettingsTest, LedSettingsIsRegisteredAsLEDSEttings) {
    // The registered name has a capital E in its middle and so differs from the C++ type name.
    // Code that looks up or admits this class by name has to use exactly this spelling; the other
    // settings records are registered under their type names.
    EXPECT_EQ(platform::archive::classNameOf<LEDSettings>(), "LEDSEttings");
    // An instance must report the same name as the lookup by type, even when it holds no inner
    // record.
    EXPECT_EQ(LEDSettings(nullptr).className(), "LEDSEttings");
    EXPECT_EQ(platform::archive::classNameOf<WiredHSLED>(), "WiredHSLED");
    EXPECT_EQ(platform::archive::classNameOf<DeviceSettings>(), "DeviceSettings");
    EXPECT_EQ(platform::archive::classNameOf<GeneralSettings>(), "GeneralSettings");
    EXPECT_EQ(platform::archive::classNameOf<EHSSettings>(), "EHSSettings");
    EXPECT_EQ(platform::archive::classNameOf<AudioPromptSettings>(), "AudioPromptSettings");
}

}  // namespace
}  // namespace gearbase
