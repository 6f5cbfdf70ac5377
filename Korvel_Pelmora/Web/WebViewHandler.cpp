#include "Korvel_Pelmora/Web/WebViewHandler.h"

namespace pelmoraweb {

namespace {

struct Row {
    std::string_view name;
    WebViewHandlerDirection direction;
};

constexpr auto in = WebViewHandlerDirection::nativeToWeb;
constexpr auto out = WebViewHandlerDirection::webToNative;

// In declaration order.
constexpr std::array<Row, kWebViewHandlerCount> kRows{{
    {"addDevice", in},
    {"removeDevice", in},
    {"getDevices", out},
    {"getDevicesLite", out},
    {"getDevice", out},
    {"getSettings", out},
    {"updateSettings", out},
    {"factoryReset", out},
    {"restart", out},
    {"clearRegistrations", out},
    {"verifyFirmware", out},
    {"startFirmwareUpdate", out},
    {"getFirmwareUpdateStatus", out},
    {"stopFirmwareUpdate", out},
    {"firmwareInfo", out},
    {"phoneNames", out},
    {"serialKeyFromFriendlyName", out},
    {"voicePromptLanguages", out},
    {"ringOn", out},
    {"ringOff", out},
    {"hookOn", out},
    {"hookOff", out},
    {"muteOn", out},
    {"muteOff", out},
    {"hold", out},
    {"unhold", out},
    {"getApplicationSettings", out},
    {"updateApplicationSettings", out},
    {"refreshApplicationSettings", in},
    {"refreshDevices", in},
    {"refreshDeviceSettings", in},
    {"refreshDevicesAndSettings", in},
    {"writeLog", out},
    {"openFirmwareFile", out},
    {"getFirmwareFileInfo", out},
    {"updateSoftphoneState", out},
    {"confirmApplicationClosing", in},
    {"closeApplication", out},
    {"openUrl", out},
    {"checkApplicationUpdate", out},
    {"checkFirmwareUpdate", out},
    {"startFileDownload", out},
    {"getFileDownloadStatus", out},
    {"cancelFileDownload", out},
    {"getThirdPartyLicenses", out},
    {"deviceStatusDidChange", in},
    {"getRegistrations", out},
    {"startHelper", out},
}};

constexpr std::array<WebViewHandler, kWebViewHandlerCount> makeAll() {
    std::array<WebViewHandler, kWebViewHandlerCount> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<WebViewHandler>(i);
    return all;
}
constexpr auto kAll = makeAll();

}  // namespace

std::string_view rawValue(WebViewHandler handler) { return kRows.at(static_cast<std::size_t>(handler)).name; }

WebViewHandlerDirection direction(WebViewHandler handler) {
    return kRows.at(static_cast<std::size_t>(handler)).direction;
}

std::optional<WebViewHandler> webViewHandlerFromRaw(std::string_view name) {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].name == name) return static_cast<WebViewHandler>(i);
    }
    return std::nullopt;
}

const std::array<WebViewHandler, kWebViewHandlerCount>& allWebViewHandlers() { return kAll; }

}  // namespace pelmoraweb
