/*
 * Implements the constructors and coders of the settings records. Each coder is a thin call into a
 * shared helper, which walks the record through its forEachField, so key names and field order
 * live in the header alone. Reading goes through a record built with nothing set and then filled
 * in place: the JSON path returns that record or lets an exception through, while the archive path
 * returns null on failure. Nested records are held by shared pointer and may be null.
 */
#include "Gearbase/Settings.h"

#include "Gearbase/RecordCoding.h"

namespace gearbase {

// The second argument is a string of its own, not derived from the class, so renaming a class
// leaves the registered name as it was.
PLATFORM_ARCHIVE_REGISTER_CLASS(WiredHSLED, "WiredHSLED");
// The string has a capital E that the class name lacks, so a search for the exact type name does
// not find it.
PLATFORM_ARCHIVE_REGISTER_CLASS(LEDSettings, "LEDSEttings");
PLATFORM_ARCHIVE_REGISTER_CLASS(EHSSettings, "EHSSettings");
PLATFORM_ARCHIVE_REGISTER_CLASS(AudioPromptSettings, "AudioPromptSettings");
PLATFORM_ARCHIVE_REGISTER_CLASS(GeneralSettings, "GeneralSettings");
PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceSettings, "DeviceSettings");

// ---- WiredHSLED -------------------------------------------------------------------

WiredHSLED::WiredHSLED(std::optional<LedColorsType> callLED, std::optional<LedColorsType> muteLED)
    : callLED_(callLED), muteLED_(muteLED) {}

// For a record holding only callLED, the object has the key "callLED" and no "muteLED", since
// absent fields are left out.
coding::Json WiredHSLED::toJSON() const { return recordToJSON(*this); }

// Never returns null. A DecodingError thrown while a field is read passes to the caller, and the
// partly filled record is released with the local pointer.
std::shared_ptr<WiredHSLED> WiredHSLED::fromJSON(const coding::Decoder& decoder) {
    // The class has no default constructor, so absence is spelled out for both fields;
    // forEachField then hands out the private members by reference to be filled.
    auto record = std::make_shared<WiredHSLED>(std::nullopt, std::nullopt);
    recordFromJSON(decoder, *record);
    return record;
}

void WiredHSLED::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<WiredHSLED> WiredHSLED::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<WiredHSLED>(std::nullopt, std::nullopt);
    // A false result drops the partly filled record, so callers must check for null and never see
    // half of one.
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- LEDSettings ------------------------------------------------------------------

LEDSettings::LEDSettings(std::shared_ptr<WiredHSLED> wiredHSLED) : wiredHSLED_(std::move(wiredHSLED)) {}

coding::Json LEDSettings::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<LEDSettings> LEDSettings::fromJSON(const coding::Decoder& decoder) {
    // Starts with a null nested record, which stays a valid state: the field is visited through
    // optionalRecord, so the entry may be missing.
    auto record = std::make_shared<LEDSettings>(nullptr);
    recordFromJSON(decoder, *record);
    return record;
}

void LEDSettings::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<LEDSettings> LEDSettings::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<LEDSettings>(nullptr);
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- EHSSettings ------------------------------------------------------------------

EHSSettings::EHSSettings(std::optional<RingtoneType> ringToneHeadset, std::optional<std::int64_t> ringerVolumeHeadset,
                         std::optional<std::string> phoneName, std::optional<std::string> sliderPosition)
    : ringToneHeadset_(ringToneHeadset),
      ringerVolumeHeadset_(ringerVolumeHeadset),
      phoneName_(std::move(phoneName)),
      sliderPosition_(std::move(sliderPosition)) {}

coding::Json EHSSettings::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<EHSSettings> EHSSettings::fromJSON(const coding::Decoder& decoder) {
    // The four empty values stand in constructor order, which here matches the order of the
    // fields.
    auto record = std::make_shared<EHSSettings>(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    recordFromJSON(decoder, *record);
    return record;
}

void EHSSettings::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<EHSSettings> EHSSettings::decode(KeyedUnarchiver& u) {
    auto record = std::make_shared<EHSSettings>(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- AudioPromptSettings ----------------------------------------------------------

AudioPromptSettings::AudioPromptSettings(std::optional<std::int64_t> voicePromptLanguage,
                                         std::optional<bool> headsetSubscribedVoicePrompt,
                                         std::optional<bool> muteDeactivatedVoicePrompt,
                                         std::optional<bool> registeringVoicePrompt,
                                         std::optional<bool> coverageWarningVoicePrompt)
    : headsetSubscribedVoicePrompt_(headsetSubscribedVoicePrompt),
      muteDeactivatedVoicePrompt_(muteDeactivatedVoicePrompt),
      registeringVoicePrompt_(registeringVoicePrompt),
      coverageWarningVoicePrompt_(coverageWarningVoicePrompt),
      language_(voicePromptLanguage) {}

coding::Json AudioPromptSettings::toJSON() const { return recordToJSON(*this); }

// "voicePromptLanguage" is required; only the empty object that our own encoding
// writes for "no language" reads as no language (FieldCoding.h).
std::shared_ptr<AudioPromptSettings> AudioPromptSettings::fromJSON(const coding::Decoder& decoder) {
    // The first argument is the language, although its field is declared and visited last; the
    // record therefore starts with a Language that holds no code.
    auto record =
        std::make_shared<AudioPromptSettings>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    recordFromJSON(decoder, *record);
    return record;
}

void AudioPromptSettings::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<AudioPromptSettings> AudioPromptSettings::decode(KeyedUnarchiver& u) {
    auto record =
        std::make_shared<AudioPromptSettings>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- GeneralSettings --------------------------------------------------------------

GeneralSettings::GeneralSettings(Fields fields) : f_(std::move(fields)) {}

coding::Json GeneralSettings::toJSON() const { return recordToJSON(*this); }

std::shared_ptr<GeneralSettings> GeneralSettings::fromJSON(const coding::Decoder& decoder) {
    // Fields{} takes the default of each member: 26 empty optionals and a null ehsSettings. A
    // field added to the aggregate needs no change here, but it is coded only once forEachField
    // visits it too.
    auto record = std::make_shared<GeneralSettings>(Fields{});
    recordFromJSON(decoder, *record);
    return record;
}

void GeneralSettings::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<GeneralSettings> GeneralSettings::decode(KeyedUnarchiver& u) {
    // The accessors are read-only, so decoding fills the aggregate through forEachField, which can
    // reach the private member.
    auto record = std::make_shared<GeneralSettings>(Fields{});
    return recordDecode(u, *record) ? record : nullptr;
}

// ---- DeviceSettings ---------------------------------------------------------------

DeviceSettings::DeviceSettings(std::shared_ptr<GeneralSettings> general, std::shared_ptr<LEDSettings> ledSettings,
                               std::shared_ptr<AudioPromptSettings> audioPrompt,
                               std::optional<std::vector<std::int64_t>> voicePromptLanguages,
                               std::optional<std::vector<std::string>> phoneNames)
    : general_(std::move(general)),
      audioPrompt_(std::move(audioPrompt)),
      ledSettings_(std::move(ledSettings)),
      voicePromptLanguages_(std::move(voicePromptLanguages)),
      phoneNames_(std::move(phoneNames)) {}

// Covers deviceId as well, which the constructor does not take but forEachField visits first.
void DeviceSettings::encode(KeyedArchiver& a) const { recordEncode(a, *this); }

std::shared_ptr<DeviceSettings> DeviceSettings::decode(KeyedUnarchiver& u) {
    // Five arguments for six fields: deviceId starts null by default and is filled from the
    // archive with the others.
    auto record = std::make_shared<DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    return recordDecode(u, *record) ? record : nullptr;
}

}  // namespace gearbase
