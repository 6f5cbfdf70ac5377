#include "Gearbase/Settings.h"

#include "Gearbase/RecordCoding.h"

namespace gearbase {

PLATFORM_ARCHIVE_REGISTER_CLASS(WiredHSLED, "WiredHSLED");
PLATFORM_ARCHIVE_REGISTER_CLASS(LEDSettings, "LEDSEttings");
PLATFORM_ARCHIVE_REGISTER_CLASS(EHSSettings, "EHSSettings");
PLATFORM_ARCHIVE_REGISTER_CLASS(AudioPromptSettings, "AudioPromptSettings");
PLATFORM_ARCHIVE_REGISTER_CLASS(GeneralSettings, "GeneralSettings");
PLATFORM_ARCHIVE_REGISTER_CLASS(DeviceSettings, "DeviceSettings");

// ---- WiredHSLED -------------------------------------------------------------------

WiredHSLED::WiredHSLED(std::optional<LedColorsType> callLED, std::optional<LedColorsType> muteLED)
    : callLED_(callLED), muteLED_(muteLED) {}

coding::Json WiredHSLED::toJSON() const {
    auto j = coding::Json::object();
    put(j, "callLED", callLED_);
    put(j, "muteLED", muteLED_);
    return j;
}

std::shared_ptr<WiredHSLED> WiredHSLED::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    auto callLED = get<std::optional<LedColorsType>>(c, "callLED");
    auto muteLED = get<std::optional<LedColorsType>>(c, "muteLED");
    return std::make_shared<WiredHSLED>(callLED, muteLED);
}

void WiredHSLED::encode(KeyedArchiver& a) const {
    archive(a, "callLED", callLED_);
    archive(a, "muteLED", muteLED_);
}

std::shared_ptr<WiredHSLED> WiredHSLED::decode(KeyedUnarchiver& u) {
    std::optional<LedColorsType> callLED, muteLED;
    if (!unarchive(u, "callLED", callLED) || !unarchive(u, "muteLED", muteLED)) return nullptr;
    return std::make_shared<WiredHSLED>(callLED, muteLED);
}

// ---- LEDSettings ------------------------------------------------------------------

LEDSettings::LEDSettings(std::shared_ptr<WiredHSLED> wiredHSLED) : wiredHSLED_(std::move(wiredHSLED)) {}

coding::Json LEDSettings::toJSON() const {
    auto j = coding::Json::object();
    put(j, "wiredHSLED", wiredHSLED_);
    return j;
}

std::shared_ptr<LEDSettings> LEDSettings::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    return std::make_shared<LEDSettings>(getOptional<std::shared_ptr<WiredHSLED>>(c, "wiredHSLED"));
}

void LEDSettings::encode(KeyedArchiver& a) const {
    archive(a, "wiredHSLED", wiredHSLED_);
}

std::shared_ptr<LEDSettings> LEDSettings::decode(KeyedUnarchiver& u) {
    std::shared_ptr<WiredHSLED> wired;
    if (!unarchiveOptional(u, "wiredHSLED", wired)) return nullptr;
    return std::make_shared<LEDSettings>(std::move(wired));
}

// ---- EHSSettings ------------------------------------------------------------------

EHSSettings::EHSSettings(std::optional<RingtoneType> ringToneHeadset, std::optional<std::int64_t> ringerVolumeHeadset,
                         std::optional<std::string> phoneName, std::optional<std::string> sliderPosition)
    : ringToneHeadset_(ringToneHeadset), ringerVolumeHeadset_(ringerVolumeHeadset), phoneName_(std::move(phoneName)),
      sliderPosition_(std::move(sliderPosition)) {}

coding::Json EHSSettings::toJSON() const {
    auto j = coding::Json::object();
    put(j, "ringToneHeadset", ringToneHeadset_);
    put(j, "ringerVolumeHeadset", ringerVolumeHeadset_);
    put(j, "phoneName", phoneName_);
    put(j, "sliderPosition", sliderPosition_);
    return j;
}

std::shared_ptr<EHSSettings> EHSSettings::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    auto ringTone = get<std::optional<RingtoneType>>(c, "ringToneHeadset");
    auto volume = get<std::optional<std::int64_t>>(c, "ringerVolumeHeadset");
    auto phoneName = get<std::optional<std::string>>(c, "phoneName");
    auto slider = get<std::optional<std::string>>(c, "sliderPosition");
    return std::make_shared<EHSSettings>(ringTone, volume, std::move(phoneName), std::move(slider));
}

void EHSSettings::encode(KeyedArchiver& a) const {
    archive(a, "ringToneHeadset", ringToneHeadset_);
    archive(a, "ringerVolumeHeadset", ringerVolumeHeadset_);
    archive(a, "phoneName", phoneName_);
    archive(a, "sliderPosition", sliderPosition_);
}

std::shared_ptr<EHSSettings> EHSSettings::decode(KeyedUnarchiver& u) {
    std::optional<RingtoneType> ringTone;
    std::optional<std::int64_t> volume;
    std::optional<std::string> phoneName, slider;
    if (!unarchive(u, "ringToneHeadset", ringTone) || !unarchive(u, "ringerVolumeHeadset", volume) ||
        !unarchive(u, "phoneName", phoneName) || !unarchive(u, "sliderPosition", slider))
        return nullptr;
    return std::make_shared<EHSSettings>(ringTone, volume, std::move(phoneName), std::move(slider));
}

// ---- AudioPromptSettings ----------------------------------------------------------

AudioPromptSettings::AudioPromptSettings(std::optional<std::int64_t> voicePromptLanguage,
                                         std::optional<bool> headsetSubscribedVoicePrompt,
                                         std::optional<bool> muteDeactivatedVoicePrompt,
                                         std::optional<bool> registeringVoicePrompt,
                                         std::optional<bool> coverageWarningVoicePrompt)
    : headsetSubscribedVoicePrompt_(headsetSubscribedVoicePrompt),
      muteDeactivatedVoicePrompt_(muteDeactivatedVoicePrompt), registeringVoicePrompt_(registeringVoicePrompt),
      coverageWarningVoicePrompt_(coverageWarningVoicePrompt), language_(voicePromptLanguage) {}

coding::Json AudioPromptSettings::toJSON() const {
    auto j = coding::Json::object();
    put(j, "headsetSubscribedVoicePrompt", headsetSubscribedVoicePrompt_);
    put(j, "muteDeactivatedVoicePrompt", muteDeactivatedVoicePrompt_);
    put(j, "registeringVoicePrompt", registeringVoicePrompt_);
    put(j, "coverageWarningVoicePrompt", coverageWarningVoicePrompt_);
    j["voicePromptLanguage"] = language_.toJSON();
    return j;
}

std::shared_ptr<AudioPromptSettings> AudioPromptSettings::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    auto subscribed = get<std::optional<bool>>(c, "headsetSubscribedVoicePrompt");
    auto muteDeactivated = get<std::optional<bool>>(c, "muteDeactivatedVoicePrompt");
    auto registering = get<std::optional<bool>>(c, "registeringVoicePrompt");
    auto coverage = get<std::optional<bool>>(c, "coverageWarningVoicePrompt");
    // Required, like the Part says; only the empty object that our own encoding
    // writes for "no language" is read as no language (everything else, null
    // included, is for `Language` to accept or refuse).
    auto languageDecoder = c.decoderFor("voicePromptLanguage");
    const auto& raw = languageDecoder.value();
    Language language = raw.is_object() && raw.empty() ? Language() : Language::fromJSON(languageDecoder);
    return std::make_shared<AudioPromptSettings>(language.wrappedValue(), subscribed, muteDeactivated, registering,
                                                 coverage);
}

void AudioPromptSettings::encode(KeyedArchiver& a) const {
    archive(a, "headsetSubscribedVoicePrompt", headsetSubscribedVoicePrompt_);
    archive(a, "muteDeactivatedVoicePrompt", muteDeactivatedVoicePrompt_);
    archive(a, "registeringVoicePrompt", registeringVoicePrompt_);
    archive(a, "coverageWarningVoicePrompt", coverageWarningVoicePrompt_);
    archive(a, "voicePromptLanguage", language_.wrappedValue());
}

std::shared_ptr<AudioPromptSettings> AudioPromptSettings::decode(KeyedUnarchiver& u) {
    std::optional<bool> subscribed, muteDeactivated, registering, coverage;
    std::optional<std::int64_t> language;
    if (!unarchive(u, "headsetSubscribedVoicePrompt", subscribed) ||
        !unarchive(u, "muteDeactivatedVoicePrompt", muteDeactivated) ||
        !unarchive(u, "registeringVoicePrompt", registering) ||
        !unarchive(u, "coverageWarningVoicePrompt", coverage) || !unarchive(u, "voicePromptLanguage", language))
        return nullptr;
    return std::make_shared<AudioPromptSettings>(language, subscribed, muteDeactivated, registering, coverage);
}

// ---- GeneralSettings --------------------------------------------------------------

GeneralSettings::GeneralSettings(Fields fields) : f_(std::move(fields)) {}

namespace {

// One walk over the 27 fields in declaration order, shared by the four coders so
// that their key lists cannot drift apart. `visit(key, member)` is called with a
// reference to each member of `f` (const or not, as `f` is).
template <class F, class Visit>
void forEachGeneralField(F& f, Visit&& visit) {
    visit("autoAnswer", f.autoAnswer);
    visit("noiseReduction", f.noiseReduction);
    visit("announceNewConferenceMember", f.announceNewConferenceMember);
    visit("secondaryDeregisterAtHookon", f.secondaryDeregisterAtHookon);
    visit("powerLevelsFP", f.powerLevelsFP);
    visit("audioFeedback", f.audioFeedback);
    visit("silentMode", f.silentMode);
    visit("silentCharging", f.silentCharging);
    visit("equalizer", f.equalizer);
    visit("ringToneBase", f.ringToneBase);
    visit("ringerVolumeBase", f.ringerVolumeBase);
    visit("lineInterface", f.lineInterface);
    visit("toneVolume", f.toneVolume);
    visit("activeAudioDevice", f.activeAudioDevice);
    visit("ehsSettings", f.ehsSettings);
    visit("autoMute", f.autoMute);
    visit("powerMode", f.powerMode);
    visit("baseTimeFormat", f.baseTimeFormat);
    visit("baseDateFormat", f.baseDateFormat);
    visit("anc", f.anc);
    visit("ancOnSettings", f.ancOnSettings);
    visit("incomingCallPriority", f.incomingCallPriority);
    visit("webAppSupport", f.webAppSupport);
    visit("audioPromptLevel", f.audioPromptLevel);
    visit("micCodecGainOffset", f.micCodecGainOffset);
    visit("headsetRadioLink", f.headsetRadioLink);
    visit("bluetooth", f.bluetooth);
}

}  // namespace

coding::Json GeneralSettings::toJSON() const {
    auto j = coding::Json::object();
    forEachGeneralField(f_, [&](const char* key, const auto& member) { put(j, key, member); });
    return j;
}

std::shared_ptr<GeneralSettings> GeneralSettings::fromJSON(const coding::Decoder& decoder) {
    auto c = decoder.container();
    Fields f;
    forEachGeneralField(f, [&](const char* key, auto& member) {
        member = getOptional<std::decay_t<decltype(member)>>(c, key);
    });
    return std::make_shared<GeneralSettings>(std::move(f));
}

void GeneralSettings::encode(KeyedArchiver& a) const {
    forEachGeneralField(f_, [&](const char* key, const auto& member) { archive(a, key, member); });
}

std::shared_ptr<GeneralSettings> GeneralSettings::decode(KeyedUnarchiver& u) {
    Fields f;
    bool ok = true;
    forEachGeneralField(f, [&](const char* key, auto& member) { ok = ok && unarchiveOptional(u, key, member); });
    if (!ok) return nullptr;
    return std::make_shared<GeneralSettings>(std::move(f));
}

// ---- DeviceSettings ---------------------------------------------------------------

DeviceSettings::DeviceSettings(std::shared_ptr<GeneralSettings> general, std::shared_ptr<LEDSettings> ledSettings,
                               std::shared_ptr<AudioPromptSettings> audioPrompt,
                               std::optional<std::vector<std::int64_t>> voicePromptLanguages,
                               std::optional<std::vector<std::string>> phoneNames)
    : general_(std::move(general)), audioPrompt_(std::move(audioPrompt)), ledSettings_(std::move(ledSettings)),
      voicePromptLanguages_(std::move(voicePromptLanguages)), phoneNames_(std::move(phoneNames)) {}

void DeviceSettings::encode(KeyedArchiver& a) const {
    forEachField(*this, [&](const char* key, const auto& member) { archive(a, key, member); });
}

std::shared_ptr<DeviceSettings> DeviceSettings::decode(KeyedUnarchiver& u) {
    auto settings = std::make_shared<DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    bool ok = true;
    forEachField(*settings, [&](const char* key, auto& member) { ok = ok && unarchiveOptional(u, key, member); });
    if (!ok) return nullptr;
    return settings;
}

}  // namespace gearbase
