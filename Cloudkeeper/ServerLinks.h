// Links that the update server hands out (configuration files, firmware files),
// made ready to fetch.
//
// A link is taken as the server wrote it: escapes it already holds stay as they
// are; only characters that may not stand in a URL at all are escaped (blanks and
// controls, bytes outside ASCII, the characters " < > \ ^ ` { | } and a "%" that
// does not begin an escape). The result is the text that is fetched, and the key
// under which the firmware downloads keep a download, so the same link text
// always meets the same download.
//
// Only absolute https links are fetched (plain http only to a loopback address,
// for local servers); anything else is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudkeeper {

// `link` with the characters above escaped (UTF-8 bytes, upper-case hex).
std::string escapedLink(std::string_view link);

// The escaped link when it names an address that may be fetched, else none.
std::optional<std::string> fetchableLink(std::string_view link);

}  // namespace cloudkeeper
