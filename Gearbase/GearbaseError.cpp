/*
 * Turns error cases into the key-value payloads that clients receive. A constant table, indexed by
 * the numeric value of the case, supplies both the log name and the type text, and `withPayload`
 * combines that text with the caller's message and parameters in a platform error object. In the
 * other direction, `gearbaseErrorPayloadOrDefault` recovers a payload from an error object and
 * falls back on one shared default. `payloadJSON` then converts a payload for the web interface.
 */
#include "Gearbase/GearbaseError.h"

namespace gearbase {
namespace {

struct CaseTexts {
    std::string_view name;
    std::string_view type;
};

// The position of a row is the enumeration value: deviceBusy = 4 reads kCases[4]. A row out of
// order silently gives the wrong texts. Surplus rows fail to compile, but missing ones leave empty
// texts at the end, so change the enumeration, kGearbaseErrorCount and this table together.
constexpr std::array<CaseTexts, kGearbaseErrorCount> kCases{{
    {"unknown", GearbaseErrorText::unknown},
    {"deviceNotFound", GearbaseErrorText::deviceNotFound},
    {"deviceNotResponding", GearbaseErrorText::deviceNotResponding},
    {"deviceRemoved", GearbaseErrorText::deviceRemoved},
    {"deviceBusy", GearbaseErrorText::deviceBusy},
    {"configAPIMismatch", GearbaseErrorText::configAPIMismatch},
    {"getConfigFromDevice", GearbaseErrorText::getConfigFromDevice},
    {"invalidSettings", GearbaseErrorText::invalidSettings},
    {"invalidSettingsValue", GearbaseErrorText::invalidSettingsValue},
    {"commandUnsuccessfull", GearbaseErrorText::commandUnsuccessfull},
    {"fwuPathAdd", GearbaseErrorText::fwuPathAdd},
    {"fwuStart", GearbaseErrorText::fwuStart},
    {"fwuStop", GearbaseErrorText::fwuStop},
    {"fwuStatus", GearbaseErrorText::fwuStatus},
    {"fwuVerificationFail", GearbaseErrorText::fwuVerificationFail},
    {"fwuVerificationMissingSignatureFile", GearbaseErrorText::fwuVerificationMissingSignatureFile},
    {"ehsPhoneModelNotFound", GearbaseErrorText::ehsPhoneModelNotFound},
    {"ehsSettingsNotSet", GearbaseErrorText::ehsSettingsNotSet},
    {"ehsPhoneNameNotFound", GearbaseErrorText::ehsPhoneNameNotFound},
    {"ehsSliderPositionNotFound", GearbaseErrorText::ehsSliderPositionNotFound},
    {"vpLanguageMapInvalid", GearbaseErrorText::vpLanguageMapInvalid},
    {"vpLCIDNotFound", GearbaseErrorText::vpLCIDNotFound},
    {"vpLanguageNotFound", GearbaseErrorText::vpLanguageNotFound},
    {"updateServerFileRemoved", GearbaseErrorText::updateServerFileRemoved},
    {"updateServerUnavailable", GearbaseErrorText::updateServerUnavailable},
    {"updateServerError", GearbaseErrorText::updateServerError},
}};

const CaseTexts& texts(GearbaseError error) {
    // The conversion to an unsigned type lets one comparison cover both ends: -1 becomes the
    // largest std::size_t and fails the range test just as 26 does.
    auto index = static_cast<std::size_t>(error);
    // Only the enumeration's own cases can reach here; anything else reads as unknown.
    return index < kCases.size() ? kCases[index] : kCases[0];
}

}  // namespace

std::string typeFromError(GearbaseError error) { return std::string(texts(error).type); }
std::string_view caseName(GearbaseError error) { return texts(error).name; }

platform::archive::ErrorObject withPayload(GearbaseError error, std::string developerMessage,
                                           std::vector<std::string> parameters) {
    platform::archive::UserInfo info;
    info.emplace(GearbaseErrorText::type, typeFromError(error));
    info.emplace(GearbaseErrorText::developerMessage, std::move(developerMessage));
    info.emplace(GearbaseErrorText::parameters, std::move(parameters));
    return platform::archive::toErrorObject(error, std::move(info));
}

const platform::archive::UserInfo& defaultPayload() {
    // Initialisation of a local static runs once even when threads race for it, and the returned
    // reference stays valid until static destruction at program exit.
    static const platform::archive::UserInfo payload = [] {
        platform::archive::UserInfo info;
        info.emplace(GearbaseErrorText::type, std::string(GearbaseErrorText::unknown));
        info.emplace(GearbaseErrorText::developerMessage, std::string());
        // An explicit array, because a default-constructed JSON value is null and clients expect a
        // list.
        info.emplace(GearbaseErrorText::parameters, nlohmann::json::array());
        return info;
    }();
    return payload;
}

platform::archive::UserInfo payloadOf(std::string_view type, std::string_view message) {
    platform::archive::UserInfo info;
    info.emplace(GearbaseErrorText::type, std::string(type));
    info.emplace(GearbaseErrorText::developerMessage, std::string(message));
    info.emplace(GearbaseErrorText::parameters, nlohmann::json::array());
    return info;
}

platform::archive::UserInfo helperNotRunningPayload() {
    return payloadOf(LinkErrorText::helperNotRunning, LinkErrorText::helperNotRunningMessage);
}

platform::archive::UserInfo helperStartingPayload() {
    return payloadOf(LinkErrorText::helperStarting, LinkErrorText::helperStartingMessage);
}

platform::archive::UserInfo gearbaseErrorPayloadOrDefault(const platform::archive::ErrorObject& error) {
    if (error.userInfo.empty()) return defaultPayload();
    // The type key is tested before the description, so an error that has both keeps its own
    // payload untouched.
    if (error.userInfo.find(GearbaseErrorText::type) != error.userInfo.end()) return error.userInfo;
    // A platform error (a file that could not be written, say) keeps its reason as the
    // message of the default payload, so that the client can say why it failed.
    const auto reason = error.userInfo.find("description");
    // The kind is checked first because get<std::string>() throws on a value that is not a string.
    if (reason != error.userInfo.end() && reason->second.is_string() && !reason->second.get<std::string>().empty()) {
        // `auto` drops the reference and makes a copy, so the shared default is not altered by the
        // next line.
        auto payload = defaultPayload();
        // Assignment through operator[] replaces the empty message already there; emplace would
        // leave it in place.
        payload[std::string(GearbaseErrorText::developerMessage)] = reason->second;
        return payload;
    }
    return defaultPayload();
}

nlohmann::json payloadJSON(const platform::archive::UserInfo& payload) {
    // Starting from an object makes an empty payload come out as {} instead of null.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : payload) json[key] = value;
    return json;
}

}  // namespace gearbase
