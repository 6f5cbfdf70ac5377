// The agent's user-visible texts by key, from its string table (English).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelmorahelper {

// Looks a text up by key; what the agent shows the user goes through one.
using Localizer = std::function<std::string(std::string_view key)>;

// The agent's own table. A key it lacks gives the key itself, as the user would
// otherwise see nothing.
std::string localizedString(std::string_view key);

}  // namespace pelmorahelper
