// The settings of one base: the read (three device reads, then the tree from the
// configuration library's image), the write (the fields of a tree into the image in
// a fixed order, the configuration to the base, then the desk-phone adapter), and
// the two lists the settings pages offer beside the tree.
#include "Earbase/Earbase.h"

#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"
#include "Earlink/Support/EHSSetting.h"

#include <algorithm>
#include <limits>

namespace earbase {

using earlink::HsConfiguration;
using gearbase::GearbaseError;
using platform::archive::ErrorException;

namespace {

// The marker for no particular desk phone.
constexpr const char* kNoPhone = "-";

// The setting numbers in this part are the library's own identifiers. The cast does not check
// them, so a mistyped number compiles and addresses another setting.
UsbCfgApiSettingsTypeVeneer setting(int id) { return static_cast<UsbCfgApiSettingsTypeVeneer>(id); }

// ---- raw image values to fields ----

std::optional<bool> flag(int raw) {
    // Only 1 and 0 are booleans. Any other raw value, -1 for instance, makes the field absent
    // instead of false, so a setting without a usable value is not shown as switched off.
    if (raw == 1) return true;
    if (raw == 0) return false;
    return std::nullopt;
}

// E appears only in the return type, so each call has to name it. The optional result lets a field
// stay absent.
template <gearbase::IntegerEnumeration E>
std::optional<E> enumeration(int raw) {
    return gearbase::enumFromRawValue<E>(raw);
}

// The library keeps volumes 0 to 5; the tree shows them as 1 to 6. Anything else
// (negative values included) is out of range.
std::optional<std::int64_t> volume(int raw) {
    // With the range 1 to 6 the raw bounds are 0 and 5: raw 0 gives 1, raw 5 gives 6, and raw 6 or
    // -1 gives no value.
    if (raw < gearbase::kVolumeRange.min - 1 || raw > gearbase::kVolumeRange.max - 1) return std::nullopt;
    return raw + 1;
}

// ---- fields to raw image values ----

std::optional<std::int64_t> raw(const std::optional<bool>& value) {
    // Absent stays absent. The write tables rely on this to tell "leave the setting alone" from
    // "write 0".
    if (!value) return std::nullopt;
    return *value ? 1 : 0;
}

// Enumerations go out as their numeric raw value, the reverse of enumeration(). An optional bool
// is taken by the plain overload above, which is preferred to the template.
template <gearbase::IntegerEnumeration E>
std::optional<std::int64_t> raw(const std::optional<E>& value) {
    if (!value) return std::nullopt;
    return gearbase::rawValue(*value);
}

// Reverses volume(), but without its range check: 1 becomes 0 and 6 becomes 5, while 0 becomes -1
// and 7 becomes 6, and the verdict on those is left to setSetting.
std::optional<std::int64_t> rawVolume(const std::optional<std::int64_t>& value) {
    if (!value) return std::nullopt;
    // Decremented without overflow; the smallest value stays the smallest, which
    // the library refuses like every negative value.
    if (*value == std::numeric_limits<std::int64_t>::min()) return *value;
    return *value - 1;
}

// Ends the recursion of the overload below. Presence is what counts, not the value: a field
// holding false or 0 is present.
template <class T>
bool anyPresent(const T& first) {
    return first.has_value();
}
// Stops at the first field that is present, since the || skips the remaining calls.
template <class T, class... Rest>
bool anyPresent(const T& first, const Rest&... rest) {
    return first.has_value() || anyPresent(rest...);
}

}  // namespace

// ---- the three device reads -----------------------------------------------------------------

void Earbase::loadConfiguration(const DeviceID& id) {
    // Fills the library's image, from which getSetting later answers; it has to come before any
    // field is read or changed. The context is looked up anew on each call, here and in the two
    // loads below.
    const auto status = deviceContext(id)->config->getConfigFromDevice();
    if (status != USB_CFG_API_STATUS_SUCCESS)
        failConfiguration(status, fmt::format("ERROR: getConfigFromDevice() failed with device ID = {}, status = {}",
                                              id.key(), earlink::description(status)));
}

// Must precede getPhoneNameAndSliderPos, in the order both settings() and updateSettings() keep.
// The log text says getEhsInfoFromDevice although the call is getEhsInfo, which matters when
// searching a log.
void Earbase::loadEhsInfo(const DeviceID& id) {
    const auto status = deviceContext(id)->config->getEhsInfo();
    if (status != USB_CFG_API_STATUS_SUCCESS)
        failConfiguration(status, fmt::format("ERROR: getEhsInfoFromDevice() failed with device ID = {}, status = {}",
                                              id.key(), earlink::description(status)));
}

// Run before the voice prompt language is read or set, so the language codes of this base are at
// hand.
void Earbase::loadLanguageIds(const DeviceID& id) {
    const auto status = deviceContext(id)->config->getLanguageIdsFromDevice();
    if (status != USB_CFG_API_STATUS_SUCCESS)
        failConfiguration(
            status, fmt::format("ERROR: getLanguageIdsFromDevice() failed with device ID = {}, status = {}", id.key(),
                                earlink::description(status)));
}

// ---- read -----------------------------------------------------------------------------------

std::shared_ptr<gearbase::GeneralSettings> Earbase::makeGeneralSettings(HsConfiguration& config) const {
    using namespace gearbase;
    // Returns the raw number of a setting. The converters around it decide whether that number is
    // usable; one they cannot map leaves only its own field empty and does not stop the read.
    auto get = [&](int id) { return config.getSetting(setting(id)); };
    GeneralSettings::Fields f;
    f.autoAnswer = flag(get(4));
    f.noiseReduction = flag(get(6));
    f.announceNewConferenceMember = flag(get(13));
    f.secondaryDeregisterAtHookon = flag(get(39));
    f.powerLevelsFP = enumeration<PowerLevelsType>(get(12));
    f.audioFeedback = enumeration<AudioFeedbackType>(get(0));
    f.silentMode = enumeration<SilentMode>(get(2));
    f.silentCharging = enumeration<SilentChargingType>(get(3));
    f.equalizer = enumeration<Equalizer>(get(5));
    // The headset ring tone and, below, the headset ringer volume are kept in locals because they
    // belong to the nested EHSSettings, not to the general fields. Their base counterparts, 41 and
    // 42, go straight into f.
    const auto ringToneHeadset = enumeration<RingtoneType>(get(7));
    f.ringToneBase = enumeration<RingtoneType>(get(41));
    const auto ringerVolumeHeadset = volume(get(8));
    // A raw 3 in the image is shown as 4, for the base as for the headset.
    f.ringerVolumeBase = volume(get(42));
    f.webAppSupport = flag(get(57));

    std::optional<std::string> phoneName;
    std::optional<std::string> sliderPosition;
    // Phone name and slider position come together under one status. Whatever that status is, the
    // rest of the settings is still read.
    const auto ehs = config.getPhoneNameAndSliderPos();
    switch (static_cast<int>(ehs.status)) {
        case USB_CFG_API_STATUS_SUCCESS:
            phoneName = ehs.phoneName;
            sliderPosition = ehs.sliderPosition;
            logger_.debug("Success, phone name and slider position found, phoneName = {}, sliderPosition = {}",
                          phoneName.value_or(""), sliderPosition.value_or(""));
            break;
        case USB_CFG_API_STATUS_EHS_DEFAULT_VALUES:
            logger_.debug("EHS default values used, status = {}", earlink::description(ehs.status));
            // The marker is a present value, so in this case the EHSSettings are created even if
            // the ring tone and volume are absent. When such a tree is written back,
            // applyEhsConfiguration recognises the marker and sends nothing.
            phoneName.emplace(kNoPhone);
            sliderPosition.emplace(kNoPhone);
            break;
        // Both texts stay absent. The nested settings may still appear because of the headset ring
        // tone or volume.
        case USB_CFG_API_STATUS_EHS_NOT_SUPPORTED:
            logger_.debug("EHS not supported, status = {}", earlink::description(ehs.status));
            break;
        default:
            // The texts that came with the failed status are logged only; they do not reach the
            // tree.
            logger_.error(
                "ERROR: Phone name and/or slider position not found, phoneName = {}, sliderPosition = {}, status = {}",
                ehs.phoneName.value_or("No phone name"), ehs.sliderPosition.value_or("No slider position"),
                earlink::description(ehs.status));
            break;
    }

    f.lineInterface = enumeration<LineInterfaceType>(get(45));
    f.toneVolume = enumeration<ToneVolumeType>(get(46));
    f.activeAudioDevice = enumeration<ActiveAudioDeviceType>(get(47));
    f.autoMute = flag(get(49));
    f.powerMode = enumeration<PowerMode>(get(53));
    f.baseTimeFormat = enumeration<BaseTimeFormat>(get(50));
    // The date format is never read.
    f.anc = flag(get(55));
    f.ancOnSettings = enumeration<AncOnSettingsType>(get(60));
    f.incomingCallPriority = enumeration<IncomingCallPriorityType>(get(56));
    f.audioPromptLevel = enumeration<AudioPromptLevelType>(get(58));
    f.micCodecGainOffset = enumeration<MicCodecGainOffsetType>(get(59));
    f.headsetRadioLink = enumeration<HeadsetRadioLinkType>(get(61));
    f.bluetooth = flag(get(62));

    // One present value of the four is enough; the others are handed over as absent.
    if (anyPresent(ringToneHeadset, ringerVolumeHeadset, phoneName, sliderPosition))
        f.ehsSettings = std::make_shared<EHSSettings>(ringToneHeadset, ringerVolumeHeadset, phoneName, sliderPosition);

    // Evaluated before f is moved from below. A new field has to be added here too, or a tree in
    // which it is the only value would be dropped. A field that holds false still counts as
    // present.
    const bool any =
        f.ehsSettings != nullptr ||
        anyPresent(f.autoAnswer, f.noiseReduction, f.announceNewConferenceMember, f.secondaryDeregisterAtHookon,
                   f.powerLevelsFP, f.audioFeedback, f.silentMode, f.silentCharging, f.equalizer, f.ringToneBase,
                   f.ringerVolumeBase, f.lineInterface, f.toneVolume, f.activeAudioDevice, f.autoMute, f.powerMode,
                   f.baseTimeFormat, f.baseDateFormat, f.anc, f.ancOnSettings, f.incomingCallPriority, f.webAppSupport,
                   f.audioPromptLevel, f.micCodecGainOffset, f.headsetRadioLink, f.bluetooth);
    // Null tells the caller that no general setting could be read, as opposed to an object full of
    // absent fields.
    if (!any) return nullptr;
    return std::make_shared<GeneralSettings>(std::move(f));
}

std::shared_ptr<gearbase::AudioPromptSettings> Earbase::makeAudioPromptSettings(HsConfiguration& config) const {
    // These four are passed on by position and share one type, so swapping two would compile
    // unnoticed. The numbers are not in ascending order: 25 belongs to the muting prompt and 24 to
    // registering.
    const auto subscribed = flag(config.getSetting(setting(23)));
    const auto muteDeactivated = flag(config.getSetting(setting(25)));
    const auto registering = flag(config.getSetting(setting(24)));
    const auto coverageWarning = flag(config.getSetting(setting(48)));

    std::optional<std::int64_t> language;
    const auto read = config.getVoicePromptLanguage();
    // Both conditions are needed: success without a language identifier falls through to the error
    // branch. In either failing branch the language stays absent and the prompts read above are
    // still returned.
    if (read.status == USB_CFG_API_STATUS_SUCCESS && read.languageId) {
        language = *read.languageId;
        logger_.debug("Success, voice prompt language name found, language = {}", *language);
    } else if (read.status == USB_CFG_API_STATUS_VP_LANGUAGE_NOT_SUPPORTED) {
        logger_.debug("Voice prompt language not supported, status = {}", earlink::description(read.status));
    } else {
        logger_.error("Not possible to get voice prompt language name, status = {}", earlink::description(read.status));
    }
    // The object is left out only if the language and all four prompts are absent. A prompt that
    // is switched off is a value and keeps it.
    if (!language && !anyPresent(subscribed, muteDeactivated, registering, coverageWarning)) return nullptr;
    return std::make_shared<gearbase::AudioPromptSettings>(language, subscribed, muteDeactivated, registering,
                                                           coverageWarning);
}

// One readable colour is enough for the LED settings to exist; the other is then absent. With
// neither, null is returned, so the caller sees no LED part.
std::shared_ptr<gearbase::LEDSettings> Earbase::makeLedSettings(HsConfiguration& config) const {
    const auto callLED = enumeration<gearbase::LedColorsType>(config.getSetting(setting(35)));
    const auto muteLED = enumeration<gearbase::LedColorsType>(config.getSetting(setting(36)));
    if (!callLED && !muteLED) return nullptr;
    return std::make_shared<gearbase::LEDSettings>(std::make_shared<gearbase::WiredHSLED>(callLED, muteLED));
}

void Earbase::settings(DeviceIDPtr deviceId, SettingsCompletion completion) {
    const auto key = keyOf(deviceId);
    // The lambda dereferences id, so a null identifier is replaced by the empty one. deviceRequest
    // still gets the original pointer.
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    // The lambdas hold the locals and the completion by reference, so deviceRequest has to be done
    // with them before it returns. They must not be stored or queued for later.
    deviceRequest(
        {LineLevel::debug, fmt::format("Entering function: settings(), device ID = {}", key),
         "Leaving function: settings()"},
        deviceId,
        [&](HsDeviceContext&) {
            // All three reads come before the tree is built, because the make functions take their
            // values from what these loads left in the library. This counts on failConfiguration
            // not returning: otherwise a failed read would be followed by a tree from old data.
            loadConfiguration(*id);
            loadEhsInfo(*id);
            loadLanguageIds(*id);
            // The local context has to stay in scope while config is in use, since config refers
            // to an object reached through it.
            auto context = deviceContext(*id);
            auto& config = *context->config;
            auto general = makeGeneralSettings(config);
            auto audioPrompt = makeAudioPromptSettings(config);
            auto led = makeLedSettings(config);
            // The argument order is general, LED, audio prompt, which differs from the order of
            // building above. Each of the three may be null.
            return std::make_shared<gearbase::DeviceSettings>(std::move(general), std::move(led),
                                                              std::move(audioPrompt), std::nullopt, std::nullopt);
        },
        [&](std::shared_ptr<gearbase::DeviceSettings> settings) { completion(std::move(settings), std::nullopt); },
        [&](const ErrorObject& error) { completion(nullptr, error); });
}

// ---- write ----------------------------------------------------------------------------------

void Earbase::applySetting(UsbCfgApiSettingsTypeVeneer settingId, std::int64_t value, HsConfiguration& config) const {
    // The library takes 32-bit values; wider ones are clamped and left to its
    // refusal (the smallest one is negative).
    const int narrowed = static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    // A value of 5000000000 arrives here as 2147483647, not as the low 32 bits, which might have
    // looked like a valid setting. Only the image changes; the base sees nothing until
    // storeConfiguration.
    const auto status = config.setSetting(settingId, narrowed);
    if (status == USB_CFG_API_STATUS_SUCCESS) return;
    // The error names the setting and the narrowed value, so the caller can learn which field was
    // refused.
    failConfiguration(
        status,
        fmt::format("ERROR: setSetting() failed with serial number = {}, setting = {}, status = {}",
                    config.hidDevice()->serialNumber(), earlink::description(settingId), earlink::description(status)),
        settingId, narrowed);
}

// Turns the fields into a table of setting number and optional raw value, then writes the present
// ones from top to bottom. Phone name and slider position are not in the table, because
// applyEhsConfiguration deals with them after the configuration has been sent.
void Earbase::applyGeneralSettings(const gearbase::GeneralSettings& general, HsConfiguration& config) const {
    const auto& f = general.fields();
    // Borrowed from the tree and null if it has no nested settings; the entries 7 and 8 are then
    // absent and skipped.
    const auto* ehs = f.ehsSettings.get();
    // The order in which the fields reach the image.
    const std::pair<int, std::optional<std::int64_t>> writes[] = {
        {4, raw(f.autoAnswer)},
        {6, raw(f.noiseReduction)},
        {13, raw(f.announceNewConferenceMember)},
        {39, raw(f.secondaryDeregisterAtHookon)},
        {12, raw(f.powerLevelsFP)},
        {0, raw(f.audioFeedback)},
        {2, raw(f.silentMode)},
        {3, raw(f.silentCharging)},
        {5, raw(f.equalizer)},
        {7, ehs ? raw(ehs->ringToneHeadset()) : std::nullopt},
        {41, raw(f.ringToneBase)},
        {8, ehs ? rawVolume(ehs->ringerVolumeHeadset()) : std::nullopt},
        {42, rawVolume(f.ringerVolumeBase)},
        {45, raw(f.lineInterface)},
        {46, raw(f.toneVolume)},
        {47, raw(f.activeAudioDevice)},
        {49, raw(f.autoMute)},
        {53, raw(f.powerMode)},
        {50, raw(f.baseTimeFormat)},
        {55, raw(f.anc)},
        {60, raw(f.ancOnSettings)},
        {56, raw(f.incomingCallPriority)},
        {58, raw(f.audioPromptLevel)},
        {59, raw(f.micCodecGainOffset)},
        {61, raw(f.headsetRadioLink)},
        {57, raw(f.webAppSupport)},
        {62, raw(f.bluetooth)},
    };
    // The test is for presence, not for a nonzero value: autoAnswer set to false has the raw value
    // 0 and is written, while an absent autoAnswer leaves setting 4 as it was read from the base.
    for (const auto& [id, value] : writes)
        if (value) applySetting(setting(id), *value, config);
}

void Earbase::applyAudioPromptSettings(const gearbase::AudioPromptSettings& audioPrompt,
                                       HsConfiguration& config) const {
    // The same scheme as for the general settings, with the numbers that makeAudioPromptSettings
    // reads. The two places must be kept in step.
    const std::pair<int, std::optional<std::int64_t>> writes[] = {
        {23, raw(audioPrompt.headsetSubscribedVoicePrompt())},
        {25, raw(audioPrompt.muteDeactivatedVoicePrompt())},
        {24, raw(audioPrompt.registeringVoicePrompt())},
        {48, raw(audioPrompt.coverageWarningVoicePrompt())},
    };
    for (const auto& [id, value] : writes)
        if (value) applySetting(setting(id), *value, config);

    // The language is not one of the numbered settings; it has its own call and comes after the
    // prompts. An absent one leaves the current language unchanged.
    const auto language = audioPrompt.voicePromptLanguage();
    if (!language) return;
    // A code beyond 32 bits is no language the base can offer.
    const auto status = *language < std::numeric_limits<int>::min() || *language > std::numeric_limits<int>::max()
                            ? USB_CFG_API_STATUS_VP_LCID_NOT_FOUND
                            : config.setVoicePromptLanguage(static_cast<int>(*language));
    // An out-of-range code takes the same path as a refusal by the library: it has the status for
    // a language not found and ends in failConfiguration below, with the full code in the message.
    if (status == USB_CFG_API_STATUS_SUCCESS) {
        logger_.debug("Success, voice prompt language name used to set language identifier in EEprom, language = {}",
                      *language);
        return;
    }
    failConfiguration(status, fmt::format("ERROR: Not possible to set voice prompt language identifier, language = {}, "
                                          "status = {}",
                                          *language, earlink::description(status)));
}

// Sends the image to the base. The earlier writes touched only the image, so this step is what
// makes them take effect, and it must follow all of them.
void Earbase::storeConfiguration(const DeviceID& id) {
    const auto status = deviceContext(id)->config->sendConfigToDevice();
    if (status != USB_CFG_API_STATUS_SUCCESS)
        failConfiguration(status, fmt::format("ERROR: sendConfigToDevice() failed with device ID = {}, status = {}",
                                              id.key(), earlink::description(status)));
}

// Takes the tree as non-const because it fills in the slider position. The nested object is shared
// with the caller's tree, so the caller sees the change as well.
void Earbase::applyEhsConfiguration(const DeviceID& id, gearbase::DeviceSettings& settings) {
    const auto& general = settings.general();
    if (!general || !general->fields().ehsSettings) return;
    const auto& ehs = general->fields().ehsSettings;
    const auto phoneName = ehs->phoneName();
    // No name, or the marker for no particular phone, means there is nothing to send, and the
    // slider position in the tree stays as it came.
    if (!phoneName || *phoneName == kNoPhone) return;

    auto context = deviceContext(id);
    auto& config = *context->config;
    // The name is given to the configuration first, then sent in two steps, each with its own
    // status. The second is meant to run only if the first succeeded.
    config.setSetPhoneName(*phoneName);
    if (auto status = config.sendSetEhsConfigInd(*phoneName); status != USB_CFG_API_STATUS_SUCCESS)
        failConfiguration(status,
                          fmt::format("`sendSetEhsConfigInd` failed with status={}", earlink::description(status)));
    if (auto status = config.sendSetEhsAudioConfigInd(*phoneName); status != USB_CFG_API_STATUS_SUCCESS)
        failConfiguration(
            status, fmt::format("`sendSetEhsAudioConfigInd` failed with status={}", earlink::description(status)));

    // The catalogue is built anew from the configured folder on each call, so no copy of it is
    // kept between requests.
    const earlink::EHSSetting catalogue(options_.configuration.ehsSettingsFolder);
    const auto slider = catalogue.getSliderPositionFromName(*phoneName);
    // An empty position counts as not found, so the tree never gets an empty text from here.
    if (slider && !slider->empty()) {
        ehs->setSliderPosition(*slider);
        return;
    }
    // By now the configuration and both phone messages have gone to the base. An error from this
    // point therefore does not mean that the base is unchanged.
    failConfiguration(
        USB_CFG_API_STATUS_SLIDER_POSITION_NOT_FOUND,
        fmt::format("Slider position not found in XML file, phoneName={}, device ID={}, status={}", *phoneName,
                    id.key(), earlink::description(USB_CFG_API_STATUS_SLIDER_POSITION_NOT_FOUND)));
}

void Earbase::updateSettings(DeviceIDPtr deviceId, std::shared_ptr<gearbase::DeviceSettings> settings,
                             SettingsCompletion completion) {
    const auto key = keyOf(deviceId);
    // Replaced for the same reason as in settings(): the lambda dereferences it.
    const DeviceIDPtr id = deviceId ? deviceId : DeviceID::empty();
    deviceRequest(
        {LineLevel::debug, fmt::format("Entering function: updateSettings(), device ID = {}", key),
         "Leaving function: updateSettings()"},
        deviceId,
        [&](HsDeviceContext&) {
            // The image is loaded afresh before anything is changed. Fields missing from the tree
            // then keep the values the base has now; without this, storeConfiguration could send
            // back outdated ones.
            loadConfiguration(*id);
            loadEhsInfo(*id);
            loadLanguageIds(*id);
            auto context = deviceContext(*id);
            auto& config = *context->config;
            // A null tree is accepted: the image is read and sent back without changes, and the
            // completion gets the null tree with no error.
            if (settings) {
                if (settings->general()) applyGeneralSettings(*settings->general(), config);
                if (settings->audioPrompt()) applyAudioPromptSettings(*settings->audioPrompt(), config);
                if (settings->ledSettings() && settings->ledSettings()->wiredHSLED()) {
                    const auto& led = *settings->ledSettings()->wiredHSLED();
                    // The condition tests whether a colour is present, so a colour with the raw
                    // value 0 is still written.
                    if (auto value = raw(led.callLED())) applySetting(setting(35), *value, config);
                    if (auto value = raw(led.muteLED())) applySetting(setting(36), *value, config);
                }
            }
            // Comes after the last change to the image and before the desk-phone step, which sends
            // its own messages.
            storeConfiguration(*id);
            if (settings) applyEhsConfiguration(*id, *settings);
            // The answer is the caller's own tree, completed with the slider position where one
            // was found. It is not read back from the base.
            return settings;
        },
        [&](std::shared_ptr<gearbase::DeviceSettings> answered) { completion(std::move(answered), std::nullopt); },
        [&](const ErrorObject& error) { completion(nullptr, error); });
}

// ---- lists ----------------------------------------------------------------------------------

void Earbase::phoneNames(TextsCompletion completion) {
    // Needs no base: the names come from the catalogue folder, and the completion runs on the
    // caller's thread before the last log line.
    logger_.trace("Entering function: phoneNames(completion:)");
    if (earlink::HsFirmwareUpdate::shared()->fwuEnabled()) {
        completion(std::nullopt, deviceBusyError());
    } else {
        const earlink::EHSSetting catalogue(options_.configuration.ehsSettingsFolder);
        std::vector<std::string> names = catalogue.getPhoneNames();
        // The marker goes in front, so the list has at least one entry even if the catalogue gives
        // no names, and "no particular phone" is the first choice.
        names.insert(names.begin(), kNoPhone);
        completion(std::move(names), std::nullopt);
    }
    logger_.trace("Leaving function: phoneNames(completion:)");
}

// Failure is answered with an absent list and an error, while a base that offers no languages
// gives an empty list without one.
void Earbase::voicePromptLanguages(DeviceIDPtr deviceId, IntegersCompletion completion) {
    const auto key = keyOf(deviceId);
    deviceRequest(
        {LineLevel::trace, fmt::format("Entering function: voicePromptLanguages(), device ID = {}", key),
         "Leaving function: voicePromptLanguages()"},
        deviceId,
        [&](HsDeviceContext& context) {
            const auto map = context.config->getVoicePromptLanguageMap();
            if (map.status != USB_CFG_API_STATUS_SUCCESS)
                failConfiguration(map.status,
                                  fmt::format("ERROR: voicePromptLanguages() failed with device ID = {}, status = {}",
                                              key, earlink::description(map.status)));
            // The map is ordered by code already.
            std::vector<std::int64_t> codes;
            codes.reserve(map.languages.size());
            // Only the codes are passed on, widened to 64 bits; the names in the map are dropped.
            for (const auto& [code, name] : map.languages) codes.push_back(code);
            return codes;
        },
        [&](std::vector<std::int64_t> codes) { completion(std::move(codes), std::nullopt); },
        [&](const ErrorObject& error) { completion(std::nullopt, error); });
}

}  // namespace earbase
