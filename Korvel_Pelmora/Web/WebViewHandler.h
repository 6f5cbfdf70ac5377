// The names of the calls that cross the script bridge between the web page and
// the application: 40 requests the page sends and the application answers, and 8
// calls the application makes into the page.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pelmoraweb {

enum class WebViewHandler : int {
    addDevice,
    removeDevice,
    getDevices,
    getDevicesLite,
    getDevice,
    getSettings,
    updateSettings,
    factoryReset,
    restart,
    clearRegistrations,
    verifyFirmware,
    startFirmwareUpdate,
    getFirmwareUpdateStatus,
    stopFirmwareUpdate,
    firmwareInfo,
    phoneNames,
    serialKeyFromFriendlyName,
    voicePromptLanguages,
    ringOn,
    ringOff,
    hookOn,
    hookOff,
    muteOn,
    muteOff,
    hold,
    unhold,
    getApplicationSettings,
    updateApplicationSettings,
    refreshApplicationSettings,
    refreshDevices,
    refreshDeviceSettings,
    refreshDevicesAndSettings,
    writeLog,
    openFirmwareFile,
    getFirmwareFileInfo,
    updateSoftphoneState,
    confirmApplicationClosing,
    closeApplication,
    openUrl,
    checkApplicationUpdate,
    checkFirmwareUpdate,
    startFileDownload,
    getFileDownloadStatus,
    cancelFileDownload,
    getThirdPartyLicenses,
    deviceStatusDidChange,
    getRegistrations,
    startHelper,
};
inline constexpr std::size_t kWebViewHandlerCount = 48;

enum class WebViewHandlerDirection { webToNative, nativeToWeb };

// The name text the bridge carries ("addDevice" ...).
std::string_view rawValue(WebViewHandler handler);
WebViewHandlerDirection direction(WebViewHandler handler);
std::optional<WebViewHandler> webViewHandlerFromRaw(std::string_view name);
// Every case in declaration order.
const std::array<WebViewHandler, kWebViewHandlerCount>& allWebViewHandlers();

}  // namespace pelmoraweb
