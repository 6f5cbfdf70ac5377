/*
 * Keeps the wording of each key in one compile-time table and answers lookups in two ways. An
 * enumerator is used directly as the row index, while a key given as text is compared with the
 * rows one after another. The direct way is right only while the rows stand in the enumeration's
 * order, which a static_assert checks during compilation.
 */
#include "Korvel_Pelmora/App/LocalizationKey.h"

namespace pelmora {

namespace {

// Both views point at string literals, so they stay valid for the whole run and copying a row
// allocates nothing.
struct Entry {
    LocalizationKey key;
    std::string_view raw;
    std::string_view text;
};

// A new key needs its enumerator, a raised count and a row at the same position. Too many rows do
// not compile; a missing one leaves a zero-filled row at the end, whose key 0 fails the order
// check below.
constexpr std::array<Entry, kLocalizationKeyCount> kTable{{
    {LocalizationKey::newFirmwareVersionAvailableNotificationTitle, "NewFirmwareVersionAvailableNotificationTitle",
     "New firmware available"},
    {LocalizationKey::newFirmwareVersionAvailableNotificationBody, "NewFirmwareVersionAvailableNotificationBody",
     "A new firmware version can be installed on your device."},
    {LocalizationKey::newFirmwareVersionAvailableNotificationSubtitle,
     "NewFirmwareVersionAvailableNotificationSubtitle", "Click to update your device"},
    {LocalizationKey::newFirmwareVersionAvailableNotificationInstallButtonTitle,
     "NewFirmwareVersionAvailableNotificationInstallButtonTitle", "Install"},
    {LocalizationKey::newFirmwareVersionAvailableNotificationLaterButtonTitle,
     "NewFirmwareVersionAvailableNotificationLaterButtonTitle", "Later"},
    {LocalizationKey::selectFirmwareFile, "SelectFirmwareFile", "Select a firmware file"},
    {LocalizationKey::unableToLaunchHelperTitle, "UnableToLaunchHelperTitle", "Unable to start the Korvel agent"},
    {LocalizationKey::unableToLaunchHelperMessage, "UnableToLaunchHelperMessage",
     "Korvel cannot reach its background agent, so your devices cannot be shown. Quit Korvel and open it again."},
    {LocalizationKey::unableToCheckForToolsUpdateTitle, "UnableToCheckForToolsUpdateTitle",
     "Unable to check for Korvel updates"},
    {LocalizationKey::tryAgainLater, "TryAgainLater", "Please try again later."},
    {LocalizationKey::unableToStopAgentWhileDebugTitle, "UnableToStopAgentWhileDebugTitle",
     "Unable to stop the Korvel agent"},
    {LocalizationKey::unableToStopAgentWhileDebugMessage, "UnableToStopAgentWhileDebugMessage",
     "The background agent could not be stopped. It keeps running until you log out."},
    {LocalizationKey::unableToOpenPelmoraFromHelperTitle, "UnableToOpenPelmoraFromHelperTitle",
     "Unable to open Korvel"},
    {LocalizationKey::unableToOpenPelmoraFromHelperMessage, "UnableToOpenPelmoraFromHelperMessage",
     "The Korvel application could not be opened. Open it from your applications menu."},
    {LocalizationKey::didFindValidUpdateUserNotificationTitle, "DidFindValidUpdateUserNotificationTitle",
     "Korvel update available"},
    {LocalizationKey::didFindValidUpdateUserNotificationAlternativeTitle,
     "DidFindValidUpdateUserNotificationAlternativeTitle", "Click to see what is new and install it."},
    {LocalizationKey::didFindValidUpdateUserNotificationSubtitle, "DidFindValidUpdateUserNotificationSubtitle",
     "A new version of Korvel is available"},
}};

// Compares each row's key with its index: row 5 has to hold selectFirmwareFile, whose value is 5.
// Two swapped rows would otherwise give each key the other's text.
constexpr bool tableInKeyOrder() {
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<std::size_t>(kTable[i].key) != i) return false;
    return true;
}
static_assert(tableInKeyOrder(), "one row per key, in the enumeration's order");

}  // namespace

const std::array<LocalizationKey, kLocalizationKeyCount>& allLocalizationKeys() {
    // Built from the table on the first call and then shared, so the returned reference stays
    // valid for later callers.
    static const auto keys = [] {
        std::array<LocalizationKey, kLocalizationKeyCount> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = kTable[i].key;
        return all;
    }();
    return keys;
}

// The key is not range-checked, so it must be a declared enumerator; a number cast from elsewhere
// could index outside the table.
std::string_view rawValue(LocalizationKey key) { return kTable[static_cast<std::size_t>(key)].raw; }

std::string localizedString(LocalizationKey key) { return std::string(kTable[static_cast<std::size_t>(key)].text); }

// The match is exact and case-sensitive: "TryAgainLater" gives "Please try again later.", while
// "tryAgainLater" comes back unchanged.
std::string localizedString(std::string_view key) {
    for (const auto& entry : kTable)
        if (entry.raw == key) return std::string(entry.text);
    return std::string(key);
}

}  // namespace pelmora
