// The fingerprint of an application version by which the main application tells
// its first launch after an update.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sharedmodel {

// `appVersionHash`: the SHA-256 of "<version>.<build>", as 64 lower-case
// hexadecimal digits.
std::string appVersionHash(std::string_view version, std::string_view build);

// `isLaunchAfterUpdate`: the hash stored at the last launch (the app-group default
// `currentAppVersionHash`) differs from this version's; also true when none is
// stored.
bool isLaunchAfterUpdate(const std::optional<std::string>& storedHash, std::string_view currentHash);

}  // namespace sharedmodel
