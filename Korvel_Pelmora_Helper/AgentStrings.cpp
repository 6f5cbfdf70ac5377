/*
 * Resolves the agent's text keys against a fixed English table that is built on the first lookup
 * and not changed afterwards.
 */
#include "Korvel_Pelmora_Helper/AgentStrings.h"

#include <map>

namespace pelmorahelper {

namespace {

const std::map<std::string_view, std::string_view>& table() {
    // Initialized once, even with several threads calling. The views point at string literals,
    // which live as long as the program.
    static const std::map<std::string_view, std::string_view> strings = {
        {"DidFindValidUpdateUserNotificationTitle", "Korvel update available"},
        {"DidFindValidUpdateUserNotificationAlternativeTitle", "Click to see what is new and install it."},
        {"DidFindValidUpdateUserNotificationSubtitle", "A new version of Korvel is available"},
        // Shown as the title and the body of the new-firmware notification; "%@" is
        // the device's name.
        {"NewFirmwareVersionAvailableNotificationSubtitle", "New firmware available"},
        {"NewFirmwareVersionAvailableNotificationTitle", "A firmware update for %@ is ready to install."},
        {"UnableToOpenPelmoraFromHelperTitle", "Unable to open Korvel"},
        {"UnableToOpenPelmoraFromHelperMessage", "Korvel could not be started. Please open it from your applications."},
        {"StatusMenuOpenPelmoraTitle", "Open Korvel"},
        {"StatusMenuHideTitle", "Hide from Menu Bar"},
    };
    return strings;
}

}  // namespace

std::string localizedString(std::string_view key) {
    auto it = table().find(key);
    // The result is a copy the caller owns. "StatusMenuHideTitle" gives "Hide from Menu Bar",
    // while a key such as "Foo" comes back as "Foo".
    return std::string(it != table().end() ? it->second : key);
}

}  // namespace pelmorahelper
