// The page the main application opens at launch or on a click of one of the
// agent's notifications, and the two keys under which the agent passes it (in the
// main application's launch environment and in a notification's user information).
#pragma once

#include <optional>
#include <string_view>

namespace sharedmodel {

enum class MainAppGoToAction { none = 0, toolUpdate = 1, firmwareUpdate = 2 };

// "none", "toolUpdate", "firmwareUpdate".
std::string_view rawValue(MainAppGoToAction action);
// The action with this exact text; none for any other text.
std::optional<MainAppGoToAction> mainAppGoToActionFromRaw(std::string_view text);

// The action text.
inline constexpr std::string_view MainAppGoToActionKey = "KORVEL_GOTO_ACTION";
// The payload text (a device key for "firmwareUpdate"); present only with a payload.
inline constexpr std::string_view MainAppGoToActionPayloadKey = "KORVEL_GOTO_PAYLOAD";

}  // namespace sharedmodel
