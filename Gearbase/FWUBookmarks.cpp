/*
 * Wraps the platform's bookmark calls: a path becomes bookmark data, and that data later becomes a
 * path whose access the caller must end.
 */
#include "Gearbase/FWUBookmarks.h"

#include "Platform/Bookmarks/Bookmarks.h"

namespace gearbase {

std::vector<uint8_t> bookmark(std::string_view path) { return platform::bookmarks::createBookmark(path); }

std::string startBookmarkAccess(const std::vector<uint8_t>& bookmarkData) {
    auto resolved = platform::bookmarks::resolveBookmark(bookmarkData);
    // Tested before access starts, so this throw leaves the caller nothing to stop.
    if (resolved.isStale) throw platform::archive::ErrorException(FWUBookmarksError::isStale);
    if (!platform::bookmarks::startAccessing(resolved))
        throw platform::archive::ErrorException(FWUBookmarksError::unableToStartAccessing);
    return resolved.path;
}

void stopBookmarkAccess(std::string_view path) { platform::bookmarks::stopAccessing(path); }

}  // namespace gearbase
