// The system-wide error enumeration and its payload.
//
// Failures that the device layer reports to clients are `GearbaseError` cases
// carried as platform error objects (domain "Gearbase.GearbaseError", code = the
// case index) whose user information holds the payload: "apiErrorType" (the case's
// type text), "apiErrorMessage" (a message for developers) and "messageParams"
// (a list of texts). Any error without such a payload reads as `defaultPayload()`,
// whose type is "ERROR_UNKNOWN".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Archive/Error.h"

namespace gearbase {

enum class GearbaseError : int64_t {
    unknown = 0,
    deviceNotFound = 1,
    deviceNotResponding = 2,
    deviceRemoved = 3,
    deviceBusy = 4,
    configAPIMismatch = 5,
    getConfigFromDevice = 6,
    invalidSettings = 7,
    invalidSettingsValue = 8,
    commandUnsuccessfull = 9,
    fwuPathAdd = 10,
    fwuStart = 11,
    fwuStop = 12,
    fwuStatus = 13,
    fwuVerificationFail = 14,
    fwuVerificationMissingSignatureFile = 15,
    ehsPhoneModelNotFound = 16,
    ehsSettingsNotSet = 17,
    ehsPhoneNameNotFound = 18,
    ehsSliderPositionNotFound = 19,
    vpLanguageMapInvalid = 20,
    vpLCIDNotFound = 21,
    vpLanguageNotFound = 22,
    updateServerFileRemoved = 23,
    updateServerUnavailable = 24,
    updateServerError = 25,
};
inline constexpr std::size_t kGearbaseErrorCount = 26;

constexpr std::string_view errorDomain(GearbaseError) { return "Gearbase.GearbaseError"; }

// The named text constants: the three payload keys and one type text per case,
// named like the case.
struct GearbaseErrorText {
    static constexpr std::string_view type = "apiErrorType";
    static constexpr std::string_view developerMessage = "apiErrorMessage";
    static constexpr std::string_view parameters = "messageParams";

    static constexpr std::string_view unknown = "ERROR_UNKNOWN";
    static constexpr std::string_view deviceNotFound = "ERROR_DEVICE_NOT_FOUND";
    static constexpr std::string_view deviceNotResponding = "ERROR_DEVICE_NOT_RESPONDING";
    static constexpr std::string_view deviceRemoved = "ERROR_DEVICE_REMOVED";
    static constexpr std::string_view deviceBusy = "ERROR_DEVICE_BUSY";
    static constexpr std::string_view configAPIMismatch = "ERROR_CONFIG_API_MISMATCH";
    static constexpr std::string_view getConfigFromDevice = "ERROR_GET_CONFIG_FROM_DEVICE";
    static constexpr std::string_view invalidSettings = "ERROR_INVALID_SETTING";
    static constexpr std::string_view invalidSettingsValue = "ERROR_INVALID_SETTING_VALUE";
    static constexpr std::string_view commandUnsuccessfull = "ERROR_COMMAND_UNSUCCESSFUL";
    static constexpr std::string_view fwuPathAdd = "ERROR_FWU_PATH_ADD";
    static constexpr std::string_view fwuStart = "ERROR_FWU_START";
    static constexpr std::string_view fwuStop = "ERROR_FWU_STOP";
    static constexpr std::string_view fwuStatus = "ERROR_FWU_STATUS";
    static constexpr std::string_view fwuVerificationFail = "ERROR_FWU_VERIFICATION_FAIL";
    static constexpr std::string_view fwuVerificationMissingSignatureFile = "ERROR_FWU_MISSING_SIGNATURE_FILE";
    static constexpr std::string_view ehsPhoneModelNotFound = "ERROR_EHS_PHONEMODEL_NOT_FOUND";
    static constexpr std::string_view ehsSettingsNotSet = "ERROR_EHS_SETTINGS_NOT_SET";
    static constexpr std::string_view ehsPhoneNameNotFound = "ERROR_EHS_PHONENAME_NOT_FOUND";
    static constexpr std::string_view ehsSliderPositionNotFound = "ERROR_EHS_SLIDER_POSITION_NOT_FOUND";
    static constexpr std::string_view vpLanguageMapInvalid = "ERROR_VP_LANGUAGE_MAP_INVALID";
    static constexpr std::string_view vpLCIDNotFound = "ERROR_VP_LCID_NOT_FOUND";
    static constexpr std::string_view vpLanguageNotFound = "ERROR_VP_LANGUAGE_NOT_FOUND";
    static constexpr std::string_view updateServerFileRemoved = "ERROR_UPDATE_SERVER_FILE_REMOVED";
    static constexpr std::string_view updateServerUnavailable = "ERROR_UPDATE_SERVER_UNAVAILABLE";
    static constexpr std::string_view updateServerError = "ERROR_UPDATE_SERVER";
};

// The type text of a case ("ERROR_DEVICE_NOT_FOUND" for deviceNotFound).
std::string typeFromError(GearbaseError error);
// The case's identifier ("deviceNotFound"), for log lines.
std::string_view caseName(GearbaseError error);

// A new platform error with the case's domain and code and the three payload
// entries.
platform::archive::ErrorObject withPayload(GearbaseError error, std::string developerMessage,
                                           std::vector<std::string> parameters);

// "apiErrorType" = "ERROR_UNKNOWN", "apiErrorMessage" = "", "messageParams" = [].
// Built once, on first use; safe to read from several threads.
const platform::archive::UserInfo& defaultPayload();

// The error's user information when it is not empty and holds "apiErrorType"
// (whatever the kind of its value), other entries included; otherwise
// `defaultPayload()`.
platform::archive::UserInfo gearbaseErrorPayloadOrDefault(const platform::archive::ErrorObject& error);
// The same for any error that bridges to a platform error (an enumeration error
// with an `errorDomain`, a std::error_code): bridged first, then the rule above.
template <class E>
requires requires(const E& e) { platform::archive::toErrorObject(e); }
platform::archive::UserInfo gearbaseErrorPayloadOrDefault(const E& error) {
    return gearbaseErrorPayloadOrDefault(platform::archive::toErrorObject(error));
}

// Failures of the links between the processes rather than of the devices, with
// payloads of the same form, so that the web interface tells the user what
// happened: the main application's helper agent is not running, or is starting.
struct LinkErrorText {
    static constexpr std::string_view helperNotRunning = "ERROR_HELPER_NOT_RUNNING";
    static constexpr std::string_view helperNotRunningMessage = "the helper is not running";
    static constexpr std::string_view helperStarting = "ERROR_HELPER_STARTING";
    static constexpr std::string_view helperStartingMessage = "the helper is starting";
};
// A payload of `type` and `message` without parameters: "apiErrorType",
// "apiErrorMessage", "messageParams" = [].
platform::archive::UserInfo payloadOf(std::string_view type, std::string_view message);
// "apiErrorType" = "ERROR_HELPER_NOT_RUNNING", "apiErrorMessage" = "the helper is
// not running", "messageParams" = [].
platform::archive::UserInfo helperNotRunningPayload();
// "apiErrorType" = "ERROR_HELPER_STARTING", "apiErrorMessage" = "the helper is
// starting", "messageParams" = [].
platform::archive::UserInfo helperStartingPayload();

// A payload as a JSON object, for the web interface.
nlohmann::json payloadJSON(const platform::archive::UserInfo& payload);

}  // namespace gearbase
