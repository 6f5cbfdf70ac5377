// Bookmarks of user-chosen firmware files, over Platform/Bookmarks.
//
// A file URL is a path on this platform: `startBookmarkAccess` answers the
// absolute path of the bookmarked file, and `stopBookmarkAccess` takes it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Archive/Error.h"

namespace gearbase {

enum class FWUBookmarksError : int64_t {
    isStale = 0,
    unableToStartAccessing = 1,
};
constexpr std::string_view errorDomain(FWUBookmarksError) { return "Gearbase.FWUBookmarksError"; }

// The bookmark data of the file at `path`. The platform's error
// (`platform::archive::ErrorException`, domain "Platform.BookmarkError") passes
// through.
std::vector<uint8_t> bookmark(std::string_view path);

// Resolves bookmark data and starts access to its file; answers the file's path.
// Throws the platform's resolution error unchanged, `FWUBookmarksError::isStale`
// when the path now leads to another file (no access is started), and
// `FWUBookmarksError::unableToStartAccessing` when access is refused; each as
// `platform::archive::ErrorException`.
std::string startBookmarkAccess(const std::vector<uint8_t>& bookmarkData);

// Ends the access started by `startBookmarkAccess`.
void stopBookmarkAccess(std::string_view path);

}  // namespace gearbase
