// Bookmarks of files: the stand-in for security-scoped bookmarks.
//
// A bookmark is an opaque token that names one file: its absolute path together
// with the device and inode the path led to when the bookmark was made. Resolving
// it finds the path again and reports it stale when the path now leads to another
// file (another inode or device), for example after the file was replaced.
// Starting access checks once more that the path still leads to that same file;
// the process keeps a count of accesses per path until they are stopped.
//
// Linux has no sandbox to open, so access grants nothing by itself; it is the
// point where a holder of a bookmark confirms that the file it will read is the
// file that was chosen.
//
// Failures are thrown as `platform::archive::ErrorException` carrying a
// `BookmarkError` (domain "Platform.BookmarkError") with the user-information
// entries "path" and, for system failures, "errno" and "reason".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bookmarks {

enum class BookmarkError : int64_t {
    invalidPath = 0,    // empty, or not representable in a bookmark
    fileNotFound = 1,   // the path leads to no file (or cannot be examined)
    malformedData = 2,  // the bytes are not a bookmark
};
constexpr std::string_view errorDomain(BookmarkError) { return "Platform.BookmarkError"; }

// What a bookmark holds.
struct BookmarkToken {
    std::string path;  // absolute
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const BookmarkToken&) const = default;
};

// The longest path a bookmark holds.
inline constexpr std::size_t kMaxBookmarkPath = 4096;

// The token's bytes, and back. `decodeBookmark` answers none for anything that is
// not exactly a token (wrong magic, lengths that do not add up, a relative path,
// a path holding a NUL byte).
std::vector<uint8_t> encodeBookmark(const BookmarkToken& token);
std::optional<BookmarkToken> decodeBookmark(std::span<const uint8_t> data);

// The bookmark of the file at `path` (made absolute against the working
// directory, not otherwise changed). Throws invalidPath or fileNotFound.
std::vector<uint8_t> createBookmark(std::string_view path);

struct Resolved {
    std::string path;
    bool isStale = false;
    BookmarkToken token;
};

// Finds the bookmarked path again. Throws malformedData for bytes that are not a
// bookmark and fileNotFound when the path leads to no file.
Resolved resolveBookmark(std::span<const uint8_t> data);

// Starts access to the resolved file: true, and counted, when its path still leads
// to the bookmarked device and inode; false otherwise.
bool startAccessing(const Resolved& resolved);
// Ends one access to `path`; extra calls are harmless.
void stopAccessing(std::string_view path);
// The number of accesses to `path` started and not yet stopped.
int accessCount(std::string_view path);

}  // namespace platform::bookmarks
