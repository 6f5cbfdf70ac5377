// The settings tree of one headset base.
//
// Every field of the tree is optional: an absent field is one the device did not
// report, or one a writer does not want to change. Records are reference objects
// (`std::shared_ptr`), nested records may be shared, and there is no equality of
// their own beyond identity.
//
// Keyed (JSON) coding: `GeneralSettings`, `EHSSettings`, `AudioPromptSettings`,
// `LEDSettings` and `WiredHSLED`, fields in declaration order, absent fields left
// out. The root `DeviceSettings` has no keyed coding here; its JSON form belongs to
// the shared model (SharedModel/). Every record of the tree also has an
// archive form (every field under its own name, absent ones left out), which is how
// a tree crosses a process boundary inside the requests and replies of `Gearbase`.
// The runtime names are the type names, except "LEDSEttings" for `LEDSettings`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gearbase/Coding.h"
#include "Gearbase/DeviceID.h"
#include "Gearbase/Enumerations.h"
#include "Gearbase/FieldCoding.h"
#include "Gearbase/Language.h"
#include "Platform/Archive/Archive.h"

namespace gearbase {

// The range of the tree's integer settings (the ringer volumes): what a writer may
// set and what the page offers.
struct SettingRange {
    std::int64_t min;
    std::int64_t max;
};
inline constexpr SettingRange kVolumeRange{1, 6};

class WiredHSLED : public platform::archive::Object {
public:
    WiredHSLED(std::optional<LedColorsType> callLED, std::optional<LedColorsType> muteLED);

    const std::optional<LedColorsType>& callLED() const { return callLED_; }
    const std::optional<LedColorsType>& muteLED() const { return muteLED_; }

    coding::Json toJSON() const;
    static std::shared_ptr<WiredHSLED> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<WiredHSLED> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& led, Visit&& visit) {
        visit("callLED", led.callLED_);
        visit("muteLED", led.muteLED_);
    }

private:
    std::optional<LedColorsType> callLED_;
    std::optional<LedColorsType> muteLED_;
};

// Registered with the runtime as "LEDSEttings".
class LEDSettings : public platform::archive::Object {
public:
    explicit LEDSettings(std::shared_ptr<WiredHSLED> wiredHSLED);

    const std::shared_ptr<WiredHSLED>& wiredHSLED() const { return wiredHSLED_; }

    coding::Json toJSON() const;
    static std::shared_ptr<LEDSettings> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<LEDSettings> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& settings, Visit&& visit) {
        visit("wiredHSLED", fields::optionalRecord(settings.wiredHSLED_));
    }

private:
    std::shared_ptr<WiredHSLED> wiredHSLED_;
};

// The settings of an EHS desk-phone adapter.
class EHSSettings : public platform::archive::Object {
public:
    EHSSettings(std::optional<RingtoneType> ringToneHeadset, std::optional<std::int64_t> ringerVolumeHeadset,
                std::optional<std::string> phoneName, std::optional<std::string> sliderPosition);

    const std::optional<RingtoneType>& ringToneHeadset() const { return ringToneHeadset_; }
    const std::optional<std::int64_t>& ringerVolumeHeadset() const { return ringerVolumeHeadset_; }
    const std::optional<std::string>& phoneName() const { return phoneName_; }
    const std::optional<std::string>& sliderPosition() const { return sliderPosition_; }
    void setSliderPosition(std::optional<std::string> value) { sliderPosition_ = std::move(value); }

    coding::Json toJSON() const;
    static std::shared_ptr<EHSSettings> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<EHSSettings> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& settings, Visit&& visit) {
        visit("ringToneHeadset", settings.ringToneHeadset_);
        visit("ringerVolumeHeadset", settings.ringerVolumeHeadset_);
        visit("phoneName", settings.phoneName_);
        visit("sliderPosition", settings.sliderPosition_);
    }

private:
    std::optional<RingtoneType> ringToneHeadset_;
    std::optional<std::int64_t> ringerVolumeHeadset_;
    std::optional<std::string> phoneName_;
    std::optional<std::string> sliderPosition_;
};

// Voice prompts and their language. The language is held in a `Language` value
// which gives the entry "voicePromptLanguage" its JSON coding.
class AudioPromptSettings : public platform::archive::Object {
public:
    // The language comes first, unlike the field order.
    AudioPromptSettings(std::optional<std::int64_t> voicePromptLanguage,
                        std::optional<bool> headsetSubscribedVoicePrompt,
                        std::optional<bool> muteDeactivatedVoicePrompt, std::optional<bool> registeringVoicePrompt,
                        std::optional<bool> coverageWarningVoicePrompt);

    const std::optional<bool>& headsetSubscribedVoicePrompt() const { return headsetSubscribedVoicePrompt_; }
    const std::optional<bool>& muteDeactivatedVoicePrompt() const { return muteDeactivatedVoicePrompt_; }
    const std::optional<bool>& registeringVoicePrompt() const { return registeringVoicePrompt_; }
    const std::optional<bool>& coverageWarningVoicePrompt() const { return coverageWarningVoicePrompt_; }
    // A Windows locale code (LCID).
    std::optional<std::int64_t> voicePromptLanguage() const { return language_.wrappedValue(); }
    void setVoicePromptLanguage(std::optional<std::int64_t> code) { language_.setWrappedValue(code); }

    // Always writes "voicePromptLanguage": the code, or an empty object when no
    // language is held.
    coding::Json toJSON() const;
    // Requires "voicePromptLanguage". An empty object there, which `toJSON` writes
    // for "no language", reads back as no language, so that the system accepts the
    // settings JSON it produced itself; any other value goes to `Language`.
    static std::shared_ptr<AudioPromptSettings> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<AudioPromptSettings> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& settings, Visit&& visit) {
        visit("headsetSubscribedVoicePrompt", settings.headsetSubscribedVoicePrompt_);
        visit("muteDeactivatedVoicePrompt", settings.muteDeactivatedVoicePrompt_);
        visit("registeringVoicePrompt", settings.registeringVoicePrompt_);
        visit("coverageWarningVoicePrompt", settings.coverageWarningVoicePrompt_);
        visit("voicePromptLanguage", settings.language_);
    }

private:
    std::optional<bool> headsetSubscribedVoicePrompt_;
    std::optional<bool> muteDeactivatedVoicePrompt_;
    std::optional<bool> registeringVoicePrompt_;
    std::optional<bool> coverageWarningVoicePrompt_;
    Language language_;
};

// General options: 27 optional, read-only fields. The memberwise initializer takes
// them as one aggregate, so a caller names the fields it sets and leaves the rest
// absent:
//
//     GeneralSettings({.autoAnswer = true, .equalizer = Equalizer::bass})
//
// The aggregate's members are in declaration order, the order of encoding; each
// has a default, so that naming only some of them draws no warning.
class GeneralSettings : public platform::archive::Object {
public:
    struct Fields {
        std::optional<bool> autoAnswer = std::nullopt;
        std::optional<bool> noiseReduction = std::nullopt;
        std::optional<bool> announceNewConferenceMember = std::nullopt;
        std::optional<bool> secondaryDeregisterAtHookon = std::nullopt;
        std::optional<PowerLevelsType> powerLevelsFP = std::nullopt;
        std::optional<AudioFeedbackType> audioFeedback = std::nullopt;
        std::optional<SilentMode> silentMode = std::nullopt;
        std::optional<SilentChargingType> silentCharging = std::nullopt;
        std::optional<Equalizer> equalizer = std::nullopt;
        std::optional<RingtoneType> ringToneBase = std::nullopt;
        std::optional<std::int64_t> ringerVolumeBase = std::nullopt;
        std::optional<LineInterfaceType> lineInterface = std::nullopt;
        std::optional<ToneVolumeType> toneVolume = std::nullopt;
        std::optional<ActiveAudioDeviceType> activeAudioDevice = std::nullopt;
        std::shared_ptr<EHSSettings> ehsSettings = nullptr;
        std::optional<bool> autoMute = std::nullopt;
        std::optional<PowerMode> powerMode = std::nullopt;
        std::optional<BaseTimeFormat> baseTimeFormat = std::nullopt;
        std::optional<BaseDateFormat> baseDateFormat = std::nullopt;
        std::optional<bool> anc = std::nullopt;
        std::optional<AncOnSettingsType> ancOnSettings = std::nullopt;
        std::optional<IncomingCallPriorityType> incomingCallPriority = std::nullopt;
        std::optional<bool> webAppSupport = std::nullopt;
        std::optional<AudioPromptLevelType> audioPromptLevel = std::nullopt;
        std::optional<MicCodecGainOffsetType> micCodecGainOffset = std::nullopt;
        std::optional<HeadsetRadioLinkType> headsetRadioLink = std::nullopt;
        std::optional<bool> bluetooth = std::nullopt;
    };

    explicit GeneralSettings(Fields fields);

    const std::optional<bool>& autoAnswer() const { return f_.autoAnswer; }
    const std::optional<bool>& noiseReduction() const { return f_.noiseReduction; }
    const std::optional<bool>& announceNewConferenceMember() const { return f_.announceNewConferenceMember; }
    const std::optional<bool>& secondaryDeregisterAtHookon() const { return f_.secondaryDeregisterAtHookon; }
    const std::optional<PowerLevelsType>& powerLevelsFP() const { return f_.powerLevelsFP; }
    const std::optional<AudioFeedbackType>& audioFeedback() const { return f_.audioFeedback; }
    const std::optional<SilentMode>& silentMode() const { return f_.silentMode; }
    const std::optional<SilentChargingType>& silentCharging() const { return f_.silentCharging; }
    const std::optional<Equalizer>& equalizer() const { return f_.equalizer; }
    const std::optional<RingtoneType>& ringToneBase() const { return f_.ringToneBase; }
    const std::optional<std::int64_t>& ringerVolumeBase() const { return f_.ringerVolumeBase; }
    const std::optional<LineInterfaceType>& lineInterface() const { return f_.lineInterface; }
    const std::optional<ToneVolumeType>& toneVolume() const { return f_.toneVolume; }
    const std::optional<ActiveAudioDeviceType>& activeAudioDevice() const { return f_.activeAudioDevice; }
    const std::shared_ptr<EHSSettings>& ehsSettings() const { return f_.ehsSettings; }
    const std::optional<bool>& autoMute() const { return f_.autoMute; }
    const std::optional<PowerMode>& powerMode() const { return f_.powerMode; }
    const std::optional<BaseTimeFormat>& baseTimeFormat() const { return f_.baseTimeFormat; }
    const std::optional<BaseDateFormat>& baseDateFormat() const { return f_.baseDateFormat; }
    const std::optional<bool>& anc() const { return f_.anc; }
    const std::optional<AncOnSettingsType>& ancOnSettings() const { return f_.ancOnSettings; }
    const std::optional<IncomingCallPriorityType>& incomingCallPriority() const { return f_.incomingCallPriority; }
    const std::optional<bool>& webAppSupport() const { return f_.webAppSupport; }
    const std::optional<AudioPromptLevelType>& audioPromptLevel() const { return f_.audioPromptLevel; }
    const std::optional<MicCodecGainOffsetType>& micCodecGainOffset() const { return f_.micCodecGainOffset; }
    const std::optional<HeadsetRadioLinkType>& headsetRadioLink() const { return f_.headsetRadioLink; }
    const std::optional<bool>& bluetooth() const { return f_.bluetooth; }

    // All 27 fields at once, for code that copies or compares a whole record.
    const Fields& fields() const { return f_; }

    coding::Json toJSON() const;
    static std::shared_ptr<GeneralSettings> fromJSON(const coding::Decoder& decoder);
    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<GeneralSettings> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The fields with their keys, in coding order, for the four coders.
    template <class R, class Visit>
    static void forEachField(R& settings, Visit&& visit) {
        visit("autoAnswer", settings.f_.autoAnswer);
        visit("noiseReduction", settings.f_.noiseReduction);
        visit("announceNewConferenceMember", settings.f_.announceNewConferenceMember);
        visit("secondaryDeregisterAtHookon", settings.f_.secondaryDeregisterAtHookon);
        visit("powerLevelsFP", settings.f_.powerLevelsFP);
        visit("audioFeedback", settings.f_.audioFeedback);
        visit("silentMode", settings.f_.silentMode);
        visit("silentCharging", settings.f_.silentCharging);
        visit("equalizer", settings.f_.equalizer);
        visit("ringToneBase", settings.f_.ringToneBase);
        visit("ringerVolumeBase", settings.f_.ringerVolumeBase);
        visit("lineInterface", settings.f_.lineInterface);
        visit("toneVolume", settings.f_.toneVolume);
        visit("activeAudioDevice", settings.f_.activeAudioDevice);
        visit("ehsSettings", fields::optionalRecord(settings.f_.ehsSettings));
        visit("autoMute", settings.f_.autoMute);
        visit("powerMode", settings.f_.powerMode);
        visit("baseTimeFormat", settings.f_.baseTimeFormat);
        visit("baseDateFormat", settings.f_.baseDateFormat);
        visit("anc", settings.f_.anc);
        visit("ancOnSettings", settings.f_.ancOnSettings);
        visit("incomingCallPriority", settings.f_.incomingCallPriority);
        visit("webAppSupport", settings.f_.webAppSupport);
        visit("audioPromptLevel", settings.f_.audioPromptLevel);
        visit("micCodecGainOffset", settings.f_.micCodecGainOffset);
        visit("headsetRadioLink", settings.f_.headsetRadioLink);
        visit("bluetooth", settings.f_.bluetooth);
    }

private:
    Fields f_;
};

// The root of the tree. No keyed coding of its own (SharedModel/ gives it its JSON
// form); archived field by field.
class DeviceSettings : public platform::archive::Object {
public:
    // The LED settings come before the audio-prompt settings, unlike the field
    // order; `deviceId` starts absent.
    DeviceSettings(std::shared_ptr<GeneralSettings> general, std::shared_ptr<LEDSettings> ledSettings,
                   std::shared_ptr<AudioPromptSettings> audioPrompt,
                   std::optional<std::vector<std::int64_t>> voicePromptLanguages,
                   std::optional<std::vector<std::string>> phoneNames);

    // Absent (null) until a layer that sends or answers a settings request fills it.
    const std::shared_ptr<DeviceID>& deviceId() const { return deviceId_; }
    void setDeviceId(std::shared_ptr<DeviceID> value) { deviceId_ = std::move(value); }
    const std::shared_ptr<GeneralSettings>& general() const { return general_; }
    void setGeneral(std::shared_ptr<GeneralSettings> value) { general_ = std::move(value); }
    const std::shared_ptr<AudioPromptSettings>& audioPrompt() const { return audioPrompt_; }
    void setAudioPrompt(std::shared_ptr<AudioPromptSettings> value) { audioPrompt_ = std::move(value); }
    const std::shared_ptr<LEDSettings>& ledSettings() const { return ledSettings_; }
    void setLedSettings(std::shared_ptr<LEDSettings> value) { ledSettings_ = std::move(value); }
    // Windows locale codes of the voice-prompt languages the device offers.
    const std::optional<std::vector<std::int64_t>>& voicePromptLanguages() const { return voicePromptLanguages_; }
    void setVoicePromptLanguages(std::optional<std::vector<std::int64_t>> value) {
        voicePromptLanguages_ = std::move(value);
    }
    // Names of the EHS desk phones.
    const std::optional<std::vector<std::string>>& phoneNames() const { return phoneNames_; }
    void setPhoneNames(std::optional<std::vector<std::string>> value) { phoneNames_ = std::move(value); }

    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<DeviceSettings> decode(platform::archive::KeyedUnarchiver& unarchiver);

    // The six fields with their keys, in coding order, for the archive coders here and
    // the JSON ones of SharedModel/, so that both forms keep one key list: calls
    // `visit(key, member)` with each member of `settings` (const or not, as
    // `settings` is). Every field may be absent, the record pointers included.
    template <class S, class Visit>
    static void forEachField(S& settings, Visit&& visit) {
        visit("deviceId", fields::optionalRecord(settings.deviceId_));
        visit("general", fields::optionalRecord(settings.general_));
        visit("audioPrompt", fields::optionalRecord(settings.audioPrompt_));
        visit("ledSettings", fields::optionalRecord(settings.ledSettings_));
        visit("voicePromptLanguages", settings.voicePromptLanguages_);
        visit("phoneNames", settings.phoneNames_);
    }

private:
    std::shared_ptr<DeviceID> deviceId_;
    std::shared_ptr<GeneralSettings> general_;
    std::shared_ptr<AudioPromptSettings> audioPrompt_;
    std::shared_ptr<LEDSettings> ledSettings_;
    std::optional<std::vector<std::int64_t>> voicePromptLanguages_;
    std::optional<std::vector<std::string>> phoneNames_;
};

}  // namespace gearbase
