// The keys of the default string tables of the main application and the helper
// agent, and the main application's table (English).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pelmora {

enum class LocalizationKey {
    newFirmwareVersionAvailableNotificationTitle,
    newFirmwareVersionAvailableNotificationBody,
    newFirmwareVersionAvailableNotificationSubtitle,
    newFirmwareVersionAvailableNotificationInstallButtonTitle,
    newFirmwareVersionAvailableNotificationLaterButtonTitle,
    selectFirmwareFile,
    unableToLaunchHelperTitle,
    unableToLaunchHelperMessage,
    unableToCheckForToolsUpdateTitle,
    tryAgainLater,
    unableToStopAgentWhileDebugTitle,
    unableToStopAgentWhileDebugMessage,
    unableToOpenPelmoraFromHelperTitle,
    unableToOpenPelmoraFromHelperMessage,
    didFindValidUpdateUserNotificationTitle,
    didFindValidUpdateUserNotificationAlternativeTitle,
    didFindValidUpdateUserNotificationSubtitle,
};

inline constexpr std::size_t kLocalizationKeyCount = 17;

// Every key, in the order above.
const std::array<LocalizationKey, kLocalizationKeyCount>& allLocalizationKeys();
// The key's text in the tables ("UnableToLaunchHelperTitle", ...).
std::string_view rawValue(LocalizationKey key);

// The main application's text for the key.
std::string localizedString(LocalizationKey key);
// The same by the key's text; a key the table lacks gives the key itself.
std::string localizedString(std::string_view key);

}  // namespace pelmora
