// The configuration channel's data operations: device information,
// registrations, the settings image, maintenance commands, EHS data,
// voice-prompt languages, time and date and the tool information.
#include "Earlink/Channels/ConfigurationWrapper.h"
#include "Earlink/Channels/HsConfiguration.h"
#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"
#include "Gearbase/Hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace earlink {

namespace {

// In this file the value stands for "nothing there" in device types: fillDeviceInfo compares the
// headset and speakerphone types with it, and initialDeviceInfo stores it as the smart release
// type until a real one is known.
constexpr std::uint32_t kNoDevice = 255;
// Compared with the language setting in getVoicePromptLanguage before any lookup. Without that
// test the value, 65278 in decimal, would be searched in the language map as if it were an
// identifier.
constexpr int kVoicePromptsNotSupported = 0xFEFE;
// Registration indices are 8-bit.
constexpr std::uint32_t kMaxRegistrations = 256;

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold for bytes from 0x80 up.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Descriptions of library values that may not fit the 8-bit enumerations.
std::string deviceTypeText(std::uint32_t v) {
    // The range is tested before the cast, because a larger value would be cut to eight bits and
    // described as some other type: 256 would turn into 0. The value 255 still passes and is left
    // to description().
    if (v > 255) return fmt::format("ILLEGAL DEVICE TYPE: {}!", v);
    return description(static_cast<ConfDeviceTypeVeneer>(v));
}

std::string speakerphoneText(std::uint32_t v) {
    if (v > 255) return fmt::format("ILLEGAL SPEAKERPHONE TYPE: {}!", v);
    return description(static_cast<ConfSpeakerphoneTypeVeneer>(v));
}

// The version text last refused as tool information. A client keeps its version, so
// it is refused at every plug-in of every base: the warning is written when a version
// is first refused, and a line when a version of four numbers is taken again.
struct RefusedToolVersion {
    // Guards text. Holders release it before they log or call the library, so a slow log writer
    // does not hold up other channels.
    std::mutex mutex;
    // Holds a value while the last version handed to saveToolInfo was refused, and is empty before
    // the first refusal and after a version has been taken.
    std::optional<std::string> text;
};
RefusedToolVersion& refusedToolVersion() {
    // Never destroyed: channels of other threads may still save at exit.
    static auto* refused = new RefusedToolVersion;
    return *refused;
}

// The range test comes first so that a value above 255 gives false instead of being cut to eight
// bits and matching a wired type by accident.
bool wiredHeadset(std::uint32_t t) { return t <= 255 && isWiredHeadset(static_cast<ConfDeviceTypeVeneer>(t)); }
bool wiredBaseOrDongle(std::uint32_t t) {
    return t <= 255 && isWiredBaseOrDongle(static_cast<ConfDeviceTypeVeneer>(t));
}

// The bytes of a device-information array item; empty when the library has none.
ConfigurationWrapper::Bytes deviceInfoArray(const std::string& serial, ConfDeviceInfoTypeVeneer item) {
    // The array is read in two steps: the library is asked for the size, and that size is then
    // passed to the read. A failure in either step gives an empty vector, so a caller cannot tell
    // a failed read from an empty item.
    std::uint16_t size = 0;
    if (ConfigurationWrapper::getDeviceInfoArraySize(serial, item, size) != USB_CFG_API_STATUS_SUCCESS) return {};
    auto result = ConfigurationWrapper::getDeviceInfoArraySetting(serial, item, size);
    if (result.status != USB_CFG_API_STATUS_SUCCESS || !result.bytes) return {};
    return *result.bytes;
}

}  // namespace

// The library returns a bare value with no status, so callers have to judge the value itself. That
// is why the code here compares results with 255, 24 or a list of allowed numbers before relying
// on them.
std::uint32_t HsConfiguration::deviceInfoItem(ConfDeviceInfoTypeVeneer item) const {
    return ConfigurationWrapper::getDeviceInfo(serialNumber(), item);
}

// ---- settings image ---------------------------------------------------------------------------

int HsConfiguration::getSetting(UsbCfgApiSettingsTypeVeneer settingId) {
    // Neither this method nor setSetting sends a command indication itself. The transfer from and
    // to the device is started separately, by getConfigFromDevice and sendConfigToDevice.
    const int value = ConfigurationWrapper::getSetting(serialNumber(), settingId);
    logger().debug("setting id={}, returning value: {}", description(settingId), value);
    return value;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::setSetting(UsbCfgApiSettingsTypeVeneer settingId, int value) {
    logger().debug("setting id={}, value={}", description(settingId), value);
    return ConfigurationWrapper::setSetting(serialNumber(), settingId, value);
}

// Moves the settings in the direction given by send, in up to two steps: first for the device
// itself, with the mail family that fits its type, then for a wireless headset that has a
// configuration of its own. The second step runs only after the first has succeeded, and the
// status returned is that of the last step run.
UsbCfgApiStatusTypeVeneer HsConfiguration::transferConfig(bool send) {
    const auto t = deviceInfoItem(CONF_DEVICE_INFO_DEVICE_TYPE);
    // Refused before anything is sent. It also ensures that the cast for isMxxBase below sees
    // values from 0 to 24 only, so 255 for "no device" ends here as well.
    if (t > 24) return USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES;
    UsbCfgApiStatusTypeVeneer status;
    // The tests run in order and the first match decides the mail family. A type of 24 or less
    // that matches none of them is refused with the same status as one out of range.
    if (wiredHeadset(t)) status = send ? sendSetKxxConfigInd() : sendGetKxxConfigInd();
    else if (wiredBaseOrDongle(t)) status = send ? sendSetPxxConfigInd() : sendGetPxxConfigInd();
    else if (isMxxBase(static_cast<ConfDeviceTypeVeneer>(t)))
        status = send ? sendSetMxxConfigInd() : sendGetMxxConfigInd();
    else return USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES;
    // A failed first step ends the transfer, so the headset is not asked when its base did not
    // complete.
    if (status != USB_CFG_API_STATUS_SUCCESS) return status;

    // With no headset present the type reads 255, which fails the test against 24, and the status
    // of the first step is returned unchanged.
    const auto h = deviceInfoItem(CONF_DEVICE_INFO_PP_DEVICE_TYPE);
    if (h <= 24 && hasOwnMxxConfiguration(static_cast<ConfDeviceTypeVeneer>(h))) {
        status = send ? sendSetMxxConfigInd() : sendGetMxxConfigInd();
        // Only a timeout is forgiven. Any other failure of the headset step is returned, even
        // though the settings of the base have been transferred by then.
        if (status == USB_CFG_API_STATUS_TIMEOUT) {
            // The wireless headset may be out of range; the base's part is done.
            logger().trace("Ignoring TIMEOUT status for wireless headset");
            status = USB_CFG_API_STATUS_SUCCESS;
        }
    }
    return status;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::getConfigFromDevice() {
    logger().trace("Entering function: getConfigFromDevice()");
    const auto status = transferConfig(false);
    logger().trace("Leaving function: getConfigFromDevice(), with return value: {}", description(status));
    return status;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::sendConfigToDevice() {
    logger().trace("Entering function: sendConfigToDevice()");
    const auto status = transferConfig(true);
    logger().trace("Leaving function: sendConfigToDevice(), with return value: {}", description(status));
    return status;
}

// ---- maintenance --------------------------------------------------------------------------------

UsbCfgApiStatusTypeVeneer HsConfiguration::factoryReset() {
    logger().trace("Entering function: factoryReset()");
    const auto status = sendFactoryDefaultInd();
    // The closing trace is written on success only, here and in clearRegistrations, so an entry
    // trace without its partner points to a failed send. The caller gets the status in both cases.
    if (status == USB_CFG_API_STATUS_SUCCESS)
        logger().trace("Leaving function: factoryReset(), with return value: {}", description(status));
    return status;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::clearRegistrations() {
    logger().trace("Entering function: clearRegistrations()");
    const auto status = sendClearRegistrationInd();
    if (status == USB_CFG_API_STATUS_SUCCESS)
        logger().trace("Leaving function: clearRegistrations(), with return value: {}", description(status));
    return status;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::restartDevice() {
    logger().trace("Entering function: restartDevice()");
    const auto status = sendRestartInd();
    logger().trace("Leaving function: restartDevice(), with return value: {}", description(status));
    return status;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::sendToolStartedInd() {
    logger().trace("Entering function: sendToolStartedInd()");
    const auto status = sendCommandIndication(USB_CFG_API_CMD_PC_TOOL_STARTED);
    logger().trace("Leaving function: sendToolStartedInd(), with return value: {}", description(status));
    return status;
}

// Neither a time nor a date is passed at this level; the command identifier is all that is handed
// on to sendCommandIndication.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendSetTimeDate() {
    logger().trace("Entering function: sendSetTimeDate()");
    const auto status = sendCommandIndication(USB_CFG_API_CMD_SET_TIME_DATE);
    logger().trace("Leaving function: sendSetTimeDate(), with return value: {}", description(status));
    return status;
}

// Takes no version. saveToolInfo hands the version to the library and does not call this method,
// so storing the information and sending the command are two separate calls for the client.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendSetToolInfo() {
    logger().trace("Entering function: sendSetToolInfo()");
    const auto status = sendCommandIndication(USB_CFG_API_CMD_SET_TOOL_INFO);
    logger().trace("Leaving function: sendSetToolInfo(), with return value: {}", description(status));
    return status;
}

// The phone name is passed on as given; it is not checked here against the catalogue that
// getPhoneNameAndSliderPos reads.
UsbCfgApiStatusTypeVeneer HsConfiguration::sendSetEhsConfigInd(const std::string& phoneName) {
    logger().trace("Entering function: sendSetEhsConfigInd(phoneName:) phoneName={}", phoneName);
    const auto status = sendEhsCommandIndication(USB_CFG_API_CMD_SET_EHS_CONFIG, phoneName);
    logger().trace("Leaving function: sendSetEhsConfigInd(phoneName:) phoneName={}, with return value: {}", phoneName,
                   description(status));
    return status;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::sendSetEhsAudioConfigInd(const std::string& phoneName) {
    logger().trace("Entering function: sendSetEhsAudioConfigInd(phoneName:) phoneName={}", phoneName);
    const auto status = sendEhsCommandIndication(USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG, phoneName);
    logger().trace("Leaving function: sendSetEhsAudioConfigInd(phoneName:) phoneName={}, with return value: {}",
                   phoneName, description(status));
    return status;
}

UsbCfgApiStatusTypeVeneer HsConfiguration::saveToolInfo(const std::string& version) {
    logger().trace("Entering function: saveToolInfo(version:)");
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    // The comparison includes the end of the text, so the part after a final dot is visited too.
    // An empty text makes one pass with an empty part and then stops, since start becomes 1.
    while (start <= version.size()) {
        auto end = version.find('.', start);
        if (end == std::string::npos) end = version.size();
        const char* first = version.data() + start;
        const char* last = version.data() + end;
        // Empty parts are skipped, not counted as zero, so "1.2..3.4" still yields four numbers.
        if (first != last) {
            std::uint32_t n = 0;
            auto [ptr, ec] = std::from_chars(first, last, n, 10);
            // Both tests are needed: the error code catches text without leading digits and values
            // that do not fit 32 bits, such as 4294967296, and the pointer catches trailing
            // characters. A part that fails is dropped and the loop goes on, so what decides in
            // the end is the count of good parts.
            if (ec == std::errc() && ptr == last) numbers.push_back(n);
        }
        start = end + 1;
    }
    UsbCfgApiStatusTypeVeneer status;
    // Used in the log lines only, so that a refusal can be reported when no device is selected.
    const auto serial = selectedDevice_ ? serialNumber() : std::string("(none)");
    auto& refused = refusedToolVersion();
    std::unique_lock lock(refused.mutex);
    if (numbers.size() == 4) {
        // Taking the text out and emptying the record is one step under the lock, so only one
        // thread reports the change back to a supported version. A later refusal, even of the same
        // text as before, then counts as a first one and is logged as a warning again.
        const auto before = std::exchange(refused.text, std::nullopt);
        lock.unlock();
        if (before)
            logger().info("Version format {} for Earlink taken on base {}, in place of the unsupported {}", version,
                          serial, *before);
        status = ConfigurationWrapper::saveToolInfo(serialNumber(), {numbers[0], numbers[1], numbers[2], numbers[3]});
    } else {
        // An empty record compares unequal to any version, so the first refusal is reported as
        // well. Repeats of the same text go to the debug log; a different refused text warns once
        // more. The comparison has to come before the assignment on the next line.
        const bool first = refused.text != version;
        refused.text = version;
        lock.unlock();
        if (first)
            logger().warning("Unsupported version format {} for Earlink on base {}: not saved as tool information",
                             version, serial);
        else logger().debug("Unsupported version format {} for Earlink on base {}", version, serial);
        status = USB_CFG_API_STATUS_INVALID_VALUE;
    }
    logger().trace("Leaving function: saveToolInfo(version:), with return value: {}", description(status));
    return status;
}

// ---- EHS ------------------------------------------------------------------------------------------

UsbCfgApiStatusTypeVeneer HsConfiguration::getEhsInfo() {
    // Only the P60 and P62 types are asked for EHS data. For other types nothing is sent and
    // SUCCESS is returned, so success alone does not tell the caller that data was fetched.
    logger().trace("Entering function: getEhsInfo()");
    auto status = USB_CFG_API_STATUS_SUCCESS;
    const auto t = deviceInfoItem(CONF_DEVICE_INFO_DEVICE_TYPE);
    if (t == CONF_DEVICE_TYPE_P60 || t == CONF_DEVICE_TYPE_P62) {
        logger().debug("Sending USB_CFG_API_CMD_GET_EHS_INFO");
        status = sendGetEhsConfigInfoInd();
        if (status != USB_CFG_API_STATUS_SUCCESS) logger().warning("Sending USB_CFG_API_CMD_GET_EHS_INFO failed");
    }
    logger().trace("Leaving function: getEhsInfo(), with return value: {}", description(status));
    return status;
}

// Reads the phone model bytes from the library and returns them as hex text. Two contents are told
// apart from a real model: all F digits mean that EHS is not supported, and the default value from
// Constants means that no phone has been set up. The model is filled in for SUCCESS and for
// EHS_DEFAULT_VALUES only.
HsConfiguration::PhoneModel HsConfiguration::getPhoneModel() {
    constexpr int id = CONF_DEVICE_INFO_PHONE_MODEL;
    const auto serial = serialNumber();
    std::uint16_t size = 0;
    auto status = ConfigurationWrapper::getDeviceInfoArraySize(serial, CONF_DEVICE_INFO_PHONE_MODEL, size);
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().warning("Not possible to get phone model - id={}. Get setting array size error, status={}", id,
                         description(status));
        return {status, std::nullopt};
    }
    auto bytes = ConfigurationWrapper::getDeviceInfoArraySetting(serial, CONF_DEVICE_INFO_PHONE_MODEL, size);
    if (bytes.status != USB_CFG_API_STATUS_SUCCESS || !bytes.bytes) {
        // A read that reports success but brings no bytes is turned into INVALID_POINTER, so a
        // caller does not see SUCCESS together with a missing model.
        const auto failure =
            bytes.status != USB_CFG_API_STATUS_SUCCESS ? bytes.status : USB_CFG_API_STATUS_INVALID_POINTER;
        logger().warning("Not possible to get phone model - id={}. Get setting array error, status={}", id,
                         description(failure));
        return {failure, std::nullopt};
    }
    const auto model = gearbase::hexDescriptionNoSpaces(*bytes.bytes);
    // Both tests below work on the upper-case copy, so they do not depend on the letter case of
    // the hex helper. The returned model keeps the case it was made in, and
    // getPhoneNameAndSliderPos raises it again before its own search.
    const auto upperModel = upper(model);
    // Bytes FF FF become "FFFF" and match here. An empty text would match too, since all_of is
    // true for an empty range, and so it is also reported as not supported.
    if (std::all_of(upperModel.begin(), upperModel.end(), [](char c) { return c == 'F'; })) {
        logger().warning("Not possible to get phone model - id={}. EHS is not supported, status={}", id,
                         description(USB_CFG_API_STATUS_EHS_NOT_SUPPORTED));
        return {USB_CFG_API_STATUS_EHS_NOT_SUPPORTED, std::nullopt};
    }
    if (upperModel == upper(Constants::phoneModelDefaultValue)) {
        logger().debug("Not possible to get phone model - id={}. EHS default values used, status={}, phone model={}",
                       id, description(USB_CFG_API_STATUS_EHS_DEFAULT_VALUES), model);
        return {USB_CFG_API_STATUS_EHS_DEFAULT_VALUES, model};
    }
    return {USB_CFG_API_STATUS_SUCCESS, model};
}

// Joins the model read from the base with the phone catalogue. Any status other than SUCCESS from
// getPhoneModel is passed on without a search, and that includes EHS_DEFAULT_VALUES, although a
// model text comes with it.
HsConfiguration::PhoneNameAndSliderPos HsConfiguration::getPhoneNameAndSliderPos() {
    logger().trace("Entering function: getPhoneNameAndSliderPos()");
    PhoneNameAndSliderPos result;
    auto model = getPhoneModel();
    if (model.status != USB_CFG_API_STATUS_SUCCESS) {
        result.status = model.status;
    } else {
        // The catalogue is built from the settings folder on each call and lives only in this
        // block, so the name and slider position are copied into the result before it goes.
        EHSSetting catalogue(options_.ehsSettingsFolder);
        const auto wanted = upper(model.model.value_or(std::string()));
        const auto& phones = catalogue.phoneList().phones;
        // The first entry with an equal model wins. Only the wanted text is raised to upper case
        // here; the model of the entry is compared as stored and has to be in upper case to match.
        auto it =
            std::find_if(phones.begin(), phones.end(), [&](const EHSSetting::Phone& p) { return p.model == wanted; });
        if (it == phones.end()) {
            logger().warning("Not possible to get phone name: phoneModel={}, status={}", model.model.value_or(""),
                             description(USB_CFG_API_STATUS_PHONENAME_NOT_FOUND));
            result.status = USB_CFG_API_STATUS_PHONENAME_NOT_FOUND;
        } else {
            result.phoneName = it->name;
            result.sliderPosition = it->sliderPosition;
        }
    }
    logger().trace("Leaving function: getPhoneNameAndSliderPos(), with return value: {}", description(result.status));
    return result;
}

// ---- voice prompts -----------------------------------------------------------------------------

HsConfiguration::SupportedVPs HsConfiguration::getSupportedVPs() {
    // The constant serves the log texts, which print the item as a number; the library calls below
    // take the enumerator itself.
    constexpr int id = CONF_DEVICE_INFO_SUPPORTED_LANGUAGES;
    const auto serial = serialNumber();
    std::uint16_t size = 0;
    auto status = ConfigurationWrapper::getDeviceInfoArraySize(serial, CONF_DEVICE_INFO_SUPPORTED_LANGUAGES, size);
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().error("Not possible to get supported voice prompts - id={}. Get setting array size error, status={}",
                       id, description(status));
        return {status, {}};
    }
    // A size of zero is reported as WRONG_SIZE and the read is skipped, so a caller can tell a
    // base without language data from one whose read failed.
    if (size == 0) {
        logger().warning("Invalid size received for setting {}", id);
        return {USB_CFG_API_STATUS_WRONG_SIZE, {}};
    }
    auto bytes = ConfigurationWrapper::getDeviceInfoArraySetting(serial, CONF_DEVICE_INFO_SUPPORTED_LANGUAGES, size);
    if (bytes.status != USB_CFG_API_STATUS_SUCCESS || !bytes.bytes) {
        const auto failure =
            bytes.status != USB_CFG_API_STATUS_SUCCESS ? bytes.status : USB_CFG_API_STATUS_INVALID_POINTER;
        logger().error("Not possible to get supported voice prompts - id={}. Get setting array error, status: {}", id,
                       description(failure));
        return {failure, {}};
    }
    // The status is not set on this path, so SUCCESS has to be the default of the type. The other
    // result types filled in this file rely on the same default.
    SupportedVPs result;
    // Bytes 09 04 07 04 give 0x0409 = 1033 and 0x0407 = 1031. With a fifth byte the test 4 + 1 < 5
    // fails and the loop still ends after two. Adding to i, not subtracting from the size, keeps
    // the unsigned comparison right for an empty array.
    const auto& data = *bytes.bytes;
    // Consecutive 16-bit little-endian identifiers; an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        result.languageIds.push_back(static_cast<int>(data[i] | (data[i + 1] << 8)));
    return result;
}

// Turns each identifier the base supports into an English display name by two lookups, from number
// to locale identifier and from there to name. The map is keyed by the number, so an identifier
// listed twice yields one entry.
HsConfiguration::VoicePromptLanguageMap HsConfiguration::getVoicePromptLanguageMap() {
    logger().trace("Entering function: getVoicePromptLanguageMap()");
    constexpr int id = CONF_DEVICE_INFO_SUPPORTED_LANGUAGES;
    VoicePromptLanguageMap result;
    auto supported = getSupportedVPs();
    if (supported.status != USB_CFG_API_STATUS_SUCCESS) {
        logger().warning(
            "Not possible to get voice prompt language map - id={}. Get supported voice prompt error, status={}", id,
            description(supported.status));
        result.status = supported.status;
    } else {
        const auto& db = localeDatabase();
        for (int languageId : supported.languageIds) {
            auto identifier = db.localeIdentifier(static_cast<std::uint32_t>(languageId));
            // An identifier that fails either lookup is logged and left out, and the remaining
            // ones are still processed. One unknown language therefore does not cost the user the
            // whole list.
            if (!identifier) {
                logger().warning("Invalid language identifier={}", languageId);
                continue;
            }
            auto displayName = db.displayName(*identifier, "en_US");
            if (!displayName) {
                logger().warning("Missing display name for language {} ({})", languageId, *identifier);
                continue;
            }
            result.languages[languageId] = *displayName;
            logger().debug("Language identifier: {}, language name: {}, language display name: {}", languageId,
                           *identifier, *displayName);
        }
        // An empty map is made a failure, so callers that see SUCCESS can count on at least one
        // language being present.
        if (result.languages.empty()) {
            logger().warning(
                "Not possible to get voice prompt language map - id={}. Voice prompt language map is empty, status={}",
                id, description(USB_CFG_API_STATUS_VP_LANGUAGE_MAP_INVALID));
            result.status = USB_CFG_API_STATUS_VP_LANGUAGE_MAP_INVALID;
        }
    }
    logger().trace("Leaving function: getVoicePromptLanguageMap(), with return value: {}", description(result.status));
    return result;
}

// Reports the language set at present, but only after checking it against the languages the base
// supports. The languageId of the result is assigned on the success path alone, so the status has
// to be looked at first.
HsConfiguration::VoicePromptLanguage HsConfiguration::getVoicePromptLanguage() {
    logger().trace("Entering function: getVoicePromptLanguage()");
    VoicePromptLanguage result;
    const int languageId = getSetting(USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER);
    // Either sign is enough to stop: the special setting value or the device item that says no
    // prompts are available. The item is read only if the setting did not already decide.
    if (languageId == kVoicePromptsNotSupported || deviceInfoItem(CONF_DEVICE_INFO_VOICE_PROMPTS_AVAILABLE) == 0) {
        logger().debug("Voice prompt language not supported");
        result.status = USB_CFG_API_STATUS_VP_LANGUAGE_NOT_SUPPORTED;
    } else {
        // The map is built anew on each call, from the library data and the locale database, so a
        // failure there is returned in place of the language.
        auto map = getVoicePromptLanguageMap();
        if (map.status != USB_CFG_API_STATUS_SUCCESS) {
            logger().error("Not possible to get voice prompt map from device, status={}", description(map.status));
            result.status = map.status;
        } else if (map.languages.count(languageId) != 0) {
            result.languageId = languageId;
        } else {
            logger().error("Voice prompt language name not found, using langId={} to look-up, status={}", languageId,
                           description(USB_CFG_API_STATUS_SUCCESS));
            result.status = USB_CFG_API_STATUS_VP_LANGUAGE_NOT_FOUND;
        }
    }
    logger().trace("Leaving function: getVoicePromptLanguage(), with return value: {}", description(result.status));
    return result;
}

// Writes the language setting only if the identifier is in the map of the base, so an unsupported
// number does not reach the settings. The method changes the setting through setSetting and does
// not call sendConfigToDevice itself.
UsbCfgApiStatusTypeVeneer HsConfiguration::setVoicePromptLanguage(int voicePromptLanguage) {
    logger().trace("Entering function: setVoicePromptLanguage(voicePromptLanguage:)");
    // Writes the closing trace and hands the status through, so that each exit below leaves a
    // matching pair of trace lines.
    auto leave = [&](UsbCfgApiStatusTypeVeneer status) {
        logger().trace("Leaving function: setVoicePromptLanguage(voicePromptLanguage:), with return value: {}",
                       description(status));
        return status;
    };
    auto map = getVoicePromptLanguageMap();
    if (map.status != USB_CFG_API_STATUS_SUCCESS) {
        logger().error(
            "Not possible to set voice prompt language identifier - Language voice prompt map not valid, status={}",
            description(map.status));
        return leave(map.status);
    }
    // Tested before the write. A locale the base supports but the database could not name is
    // missing from the map as well, and is refused here too.
    if (map.languages.count(voicePromptLanguage) == 0) {
        logger().error(
            "Not possible to set voice prompt language identifier - using language={} to look up. Language identifier "
            "not "
            "found in map, status={}",
            voicePromptLanguage, description(USB_CFG_API_STATUS_VP_LCID_NOT_FOUND));
        return leave(USB_CFG_API_STATUS_VP_LCID_NOT_FOUND);
    }
    const auto status = setSetting(USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER, voicePromptLanguage);
    if (status != USB_CFG_API_STATUS_SUCCESS)
        logger().warning(
            "Not possible to set voice prompt language identifier - language={}, language id={}, status={}",
            voicePromptLanguage, voicePromptLanguage, description(status));
    return leave(status);
}

// Sends the request for the language identifiers. getSupportedVPs reads what the library holds and
// does not send this request, so a caller who wants fresh identifiers has to call this method
// first.
UsbCfgApiStatusTypeVeneer HsConfiguration::getLanguageIdsFromDevice() {
    logger().trace("Entering function: getLanguageIdsFromDevice()");
    const auto status = sendGetLanguageIdsInd();
    if (status != USB_CFG_API_STATUS_SUCCESS) {
        logger().warning("Sending GET_LANGUAGE_IDS failed");
        return status;
    }
    logger().trace("Leaving function: getLanguageIdsFromDevice(), with return value: {}", description(status));
    return status;
}

// ---- registrations and device information ------------------------------------------------

UsbCfgApiStatusTypeVeneer HsConfiguration::getRegistrationsList(std::vector<RegistrationInfo>& registrationsInfoList) {
    // Emptied before anything can fail, so the caller does not find entries of an earlier call
    // beside an error status. For a device that is no wired base or dongle the list stays empty
    // and SUCCESS is returned.
    registrationsInfoList.clear();
    logger().trace("Entering function: getRegistrationsList(registrationsInfoList:)");
    auto status = USB_CFG_API_STATUS_SUCCESS;
    if (wiredBaseOrDongle(deviceInfoItem(CONF_DEVICE_INFO_DEVICE_TYPE))) {
        // The request goes to the base before the library is read below, because the library calls
        // take the registrations from what it holds for this serial number.
        status = sendGetRegistrationsInd();
        if (status != USB_CFG_API_STATUS_SUCCESS) {
            logger().debug("sendGetRegistrationsInd() failed with {}", description(status));
        } else {
            const auto serial = serialNumber();
            // The status of the count read is not looked at. The variable starts at zero, so if
            // the call leaves it untouched the loop does not run and the list is empty.
            std::uint32_t count = 0;
            ConfigurationWrapper::getRegistrationInfo(serial, CONF_REGISTRATION_INFO_COUNT, 0, count);
            // Indices run from 0 to 255. Without this limit a count of 300 would make i = 256 wrap
            // to index 0 in the cast below, and the first registrations would be listed a second
            // time.
            count = std::min(count, kMaxRegistrations);
            // The size is asked for once and used for the array of each entry.
            std::uint16_t ipuiSize = 0;
            ConfigurationWrapper::getRegistrationInfoArraySize(serial, CONF_REGISTRATION_INFO_IPUI, ipuiSize);
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto index = static_cast<std::uint8_t>(i);
                std::uint32_t deviceId = 0;
                // The list ends where the library has no entry any more, whatever
                // the count said.
                if (ConfigurationWrapper::getRegistrationInfo(serial, CONF_REGISTRATION_INFO_DEVICE_ID, index,
                                                              deviceId) != USB_CFG_API_STATUS_SUCCESS)
                    break;
                // The device identifier alone decides whether an entry exists. The IPUI and the
                // connection state are added as they come, so neither of them ends the list.
                auto ipui = ConfigurationWrapper::getRegistrationInfoArray(serial, CONF_REGISTRATION_INFO_IPUI, index,
                                                                           ipuiSize);
                std::uint32_t connected = 0;
                ConfigurationWrapper::getRegistrationInfo(serial, CONF_REGISTRATION_INFO_CONNECTED, index, connected);
                registrationsInfoList.push_back(RegistrationInfo{
                    deviceId, ipui.bytes, static_cast<ConfBoolTypeVeneer>(static_cast<std::int32_t>(connected))});
            }
        }
    }
    logger().trace("Leaving function: getRegistrationsList(registrationsInfoList:), returning {} registrations",
                   registrationsInfoList.size());
    return status;
}

// Asks the selected device for its information and waits for the reply. Apart from the SUCCESS
// path, the caller gets the initial record, built without an answer of the device, beside the
// error status.
UsbCfgApiStatusTypeVeneer HsConfiguration::getHeadsetDeviceInfo(std::optional<DeviceInfo>& deviceInfo) {
    constexpr auto cmd = USB_CFG_API_CMD_GET_HS_INFO;
    // Combines the test for a silent device with filling in the initial record, since both checks
    // below have to leave deviceInfo set before they return.
    auto refused = [&] {
        if (!refuseWhileNotResponding(cmd)) return false;
        deviceInfo = initialDeviceInfo(*selectedDevice_);
        return true;
    };
    // Checked before the lock so that a caller does not queue behind another command for a device
    // already known to be silent.
    if (refused()) return USB_CFG_API_STATUS_TIMEOUT;
    std::lock_guard commandLock(deviceEventLock[cmd]);
    // Checked again because another thread may have held the lock while its own command timed out.
    // Without this the caller would wait out a full timeout once more.
    if (refused()) return USB_CFG_API_STATUS_TIMEOUT;
    // Overwrites the code of an earlier command before sending. Doing it after the send could wipe
    // out a reply that came at once, and leaving it out could pass an old SUCCESS off as the new
    // answer.
    setReturnCode(cmd, USB_CFG_API_STATUS_MAX);
    // Taken before the send, so it cannot be later than the arrival of a reply to this command.
    const auto sentAt = platform::dispatch::Clock::now();
    const auto sent = sendCommandIndication(cmd);
    // Built after the send so that its hidWriteCode is the one the device holds after this write.
    // It also gives deviceInfo a value, which the dereference at the end relies on.
    deviceInfo = initialDeviceInfo(*selectedDevice_);
    if (sent != USB_CFG_API_STATUS_SUCCESS) return sent;
    if (waitForCommandReply(cmd) == USB_CFG_API_STATUS_TIMEOUT) {
        logger().warning("No response after sending command {} to device {}", description(cmd), serialNumber());
        selectedDevice_->noteReplyTimeout(sentAt);
        return USB_CFG_API_STATUS_TIMEOUT;
    }
    // A reject is no answer: the record stays the initial one.
    const auto reply = returnCode(cmd);
    if (reply != USB_CFG_API_STATUS_SUCCESS) return reply;
    // The reply has been handled by now, so the details are read from the library and not from the
    // mail itself.
    fillDeviceInfo(*selectedDevice_, *deviceInfo);
    logger().debug("Device info: (getHeadsetDeviceInfo)\n{}", *deviceInfo);
    return USB_CFG_API_STATUS_SUCCESS;
}

// Builds a record from what the HID device object knows, without asking the device: serial number,
// a type derived from the product identifier, and the last write code. It is what callers see for
// a base that does not answer.
DeviceInfo HsConfiguration::initialDeviceInfo(const HeadsetHIDDevice& device) {
    DeviceInfo info;
    info.serialNumber = device.serialNumber();
    info.deviceType = BaseHIDDevice::productIdToDeviceType(device.attributes().productId);
    info.firmwareVersion = "";
    info.firmwareBuilddate = "";
    info.smartReleaseHeadset = static_cast<ConfSrHsTypeVeneer>(kNoDevice);
    info.hidWriteCode = device.hidWriteCode();
    return info;
}

// Overwrites a record with the values the library holds for this serial number. It sends nothing,
// so it belongs after a GET_HS_INFO answer has been handled. Several fields are set only under a
// condition and otherwise keep what the caller passed in, which is why callers start from
// initialDeviceInfo.
void HsConfiguration::fillDeviceInfo(const HeadsetHIDDevice& device, DeviceInfo& info) {
    const auto serial = device.serialNumber();
    auto item = [&](ConfDeviceInfoTypeVeneer i) { return ConfigurationWrapper::getDeviceInfo(serial, i); };
    const auto t = item(CONF_DEVICE_INFO_DEVICE_TYPE);
    info.deviceType = deviceTypeText(t);
    // The smart release value is taken only if it was reported for the same device type; otherwise
    // the field keeps the 255 from the initial record.
    if (item(CONF_DEVICE_INFO_SR_DEVICE_TYPE) == t)
        info.smartReleaseHeadset = static_cast<ConfSrHsTypeVeneer>(item(CONF_DEVICE_INFO_SR_HS_TYPE));
    // Both halves are printed in hex without padding, so a major of 0x12 and a minor of 0x0A give
    // "12.A".
    info.firmwareVersion =
        fmt::format("{:X}.{:X}", item(CONF_DEVICE_INFO_FW_VERSION_MAJOR), item(CONF_DEVICE_INFO_FW_VERSION_MINOR));
    info.firmwareBuilddate = firmwareBuilddateString(deviceInfoArray(serial, CONF_DEVICE_INFO_FW_BUILD_DATE));
    if (wiredBaseOrDongle(t)) {
        const auto h = item(CONF_DEVICE_INFO_PP_DEVICE_TYPE);
        // With no headset known the three headset fields are left as they were, and no version is
        // made up from the values of an absent device.
        if (h != kNoDevice) {
            info.deviceTypePP = deviceTypeText(h);
            info.firmwareVersionPP = fmt::format("{:X}.{:X}", item(CONF_DEVICE_INFO_PP_FW_VERSION_MAJOR),
                                                 item(CONF_DEVICE_INFO_PP_FW_VERSION_MINOR));
            info.firmwareBuilddatePP =
                firmwareBuilddateString(deviceInfoArray(serial, CONF_DEVICE_INFO_PP_FW_BUILD_DATE));
        }
        const auto s = item(CONF_DEVICE_INFO_SPEAKERPHONE_TYPE);
        if (s != kNoDevice) info.deviceTypeSpeakerphone = speakerphoneText(s);
    }
    info.hidWriteCode = device.hidWriteCode();
    // A provider number the base did not report stays absent (a base bound to no
    // provider reports 255).
    auto reported = [&](ConfDeviceInfoTypeVeneer i) -> std::optional<std::int64_t> {
        std::uint16_t size = 0;
        // The size serves as the sign that the base reported the item. getDeviceInfo returns a
        // plain number without a status, so its result alone could not show whether a value was
        // reported.
        if (ConfigurationWrapper::getDeviceInfoArraySize(serial, i, size) != USB_CFG_API_STATUS_SUCCESS || size == 0)
            return std::nullopt;
        return item(i);
    };
    info.mmiProvider = reported(CONF_DEVICE_INFO_MMI_PROVIDER);
    info.sysProvider = reported(CONF_DEVICE_INFO_SYS_PROVIDER);
    // Three states are kept apart: 0 is not charging, 1 is charging, and any other value clears
    // the field, so an unknown state does not show as "not charging".
    const auto charging = item(CONF_DEVICE_INFO_BATTERY_CHARGING);
    if (charging == 0 || charging == 1) info.batteryCharging = charging == 1;
    else info.batteryCharging.reset();
    const auto level = item(CONF_DEVICE_INFO_BATTERY_LEVEL);
    // Only these values are cast to the battery type. Another one, such as 42, clears the field,
    // so a value left from earlier does not remain.
    constexpr std::uint32_t levels[] = {3, 10, 30, 50, 70, 90, 100};
    if (std::find(std::begin(levels), std::end(levels), level) != std::end(levels))
        info.batteryLevel = static_cast<ConfBatteryStatusTypeVeneer>(level);
    else info.batteryLevel.reset();
}

std::string HsConfiguration::firmwareBuilddateString(const std::vector<std::uint8_t>& b) {
    // Five bytes are needed because the format reads b[0] to b[4]. Any other size, including the
    // empty vector of a failed read, gives an empty string.
    if (b.size() != 5) return {};
    // Each byte carries two decimal digits in its hex form, so 0x17 is printed as 17 and not as
    // 23. The century is fixed in the format.
    return fmt::format("20{:02X}-{:02X}-{:02X} {:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4]);
}

std::string HsConfiguration::ipuiPPString(const std::vector<std::uint8_t>& data) {
    return gearbase::hexDescription(data);
}

}  // namespace earlink
