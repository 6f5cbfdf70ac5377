/*
 * Turns a file path into a byte token holding path, device and inode, and later tells whether that
 * path still leads to the same file. createBookmark examines the file and encodes the token;
 * resolveBookmark decodes it, examines the path again and returns both the staleness and the
 * token, which startAccessing then compares afresh. Access counts sit in one process-wide table
 * behind a mutex, keyed by the token's exact path text.
 */
#include "Platform/Bookmarks/Bookmarks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "Platform/Archive/Error.h"

namespace platform::bookmarks {
namespace {

// Layout: "KBM1", device (u64 LE), inode (u64 LE), path length (u32 LE), path.
constexpr uint8_t kMagic[4] = {'K', 'B', 'M', '1'};
// Fields start at offsets 0, 4, 12 and 20, so the path begins at byte 24; decodeBookmark relies on
// the same offsets.
constexpr std::size_t kHeaderSize = 4 + 8 + 8 + 4;

// Shifting emits the lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes
// 02 01 00 00.
void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t getLE(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The words a person reads of a failure: what was asked, and the system's reason.
std::string describe(BookmarkError error, std::string_view path, int err) {
    std::string text;
    switch (error) {
        case BookmarkError::invalidPath: text = "The path cannot be kept: " + std::string(path); break;
        case BookmarkError::fileNotFound: text = "The file " + std::string(path) + " cannot be found"; break;
        case BookmarkError::malformedData: text = "The file reference is damaged"; break;
    }
    if (err != 0) text += std::string(" (") + std::strerror(err) + ")";
    return text;
}

// `err` is a copy of errno made at the call, so library calls in here that change errno cannot
// alter the reported reason. Zero means no system failure, and the errno and reason entries are
// left out.
[[noreturn]] void throwError(BookmarkError error, std::string_view path, int err = 0) {
    archive::UserInfo info;
    info.emplace("path", std::string(path));
    if (err != 0) {
        info.emplace("errno", err);
        info.emplace("reason", std::strerror(err));
    }
    info.emplace("description", describe(error, path, err));
    throw archive::ErrorException(error, std::move(info));
}

struct AccessTable {
    std::mutex mutex;
    // The transparent comparator lets find() take a string_view without building a string.
    std::map<std::string, int, std::less<>> counts;
};

AccessTable& accessTable() {
    static AccessTable table;
    return table;
}

}  // namespace

std::vector<uint8_t> encodeBookmark(const BookmarkToken& token) {
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    putLE(out, token.device, 8);
    putLE(out, token.inode, 8);
    putLE(out, token.path.size(), 4);
    out.insert(out.end(), token.path.begin(), token.path.end());
    return out;
}

std::optional<BookmarkToken> decodeBookmark(std::span<const uint8_t> data) {
    if (data.size() < kHeaderSize) return std::nullopt;
    if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    BookmarkToken token;
    token.device = getLE(data.data() + 4, 8);
    token.inode = getLE(data.data() + 12, 8);
    const uint64_t length = getLE(data.data() + 20, 4);
    // The length must match exactly: a 5-byte path needs 29 bytes in total, and 30 are refused.
    // The subtraction cannot wrap because of the size check above.
    if (length == 0 || length > kMaxBookmarkPath || length != data.size() - kHeaderSize) return std::nullopt;
    token.path.assign(reinterpret_cast<const char*>(data.data() + kHeaderSize), static_cast<std::size_t>(length));
    // A NUL would cut the path short in stat(), which would then examine a different file than the
    // one named.
    if (token.path.front() != '/' || token.path.find('\0') != std::string::npos) return std::nullopt;
    return token;
}

std::vector<uint8_t> createBookmark(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) throwError(BookmarkError::invalidPath, path);
    std::error_code ec;
    auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) throwError(BookmarkError::invalidPath, path, ec.value());
    std::string text = absolute.string();
    // Checked after making the path absolute, since the working directory adds to its length.
    if (text.size() > kMaxBookmarkPath) throwError(BookmarkError::invalidPath, path);
    struct stat st {};
    // stat() follows symbolic links, so the identity kept is that of the link's target.
    if (::stat(text.c_str(), &st) != 0) throwError(BookmarkError::fileNotFound, text, errno);
    return encodeBookmark(BookmarkToken{text, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

Resolved resolveBookmark(std::span<const uint8_t> data) {
    auto token = decodeBookmark(data);
    if (!token) throwError(BookmarkError::malformedData, "");
    struct stat st {};
    if (::stat(token->path.c_str(), &st) != 0) throwError(BookmarkError::fileNotFound, token->path, errno);
    Resolved resolved;
    resolved.path = token->path;
    resolved.isStale =
        static_cast<uint64_t>(st.st_dev) != token->device || static_cast<uint64_t>(st.st_ino) != token->inode;
    // Moved last, because the path copy and the comparison above still read the token.
    resolved.token = std::move(*token);
    return resolved;
}

// Examines the file anew instead of relying on isStale, as it may have been replaced since
// resolving. A stale bookmark is refused here, since its token keeps the old identity.
bool startAccessing(const Resolved& resolved) {
    struct stat st {};
    if (::stat(resolved.token.path.c_str(), &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_dev) != resolved.token.device ||
        static_cast<uint64_t>(st.st_ino) != resolved.token.inode)
        return false;
    auto& table = accessTable();
    std::lock_guard lock(table.mutex);
    ++table.counts[resolved.token.path];
    return true;
}

void stopAccessing(std::string_view path) {
    auto& table = accessTable();
    std::lock_guard lock(table.mutex);
    auto it = table.counts.find(path);
    if (it == table.counts.end()) return;
    // Two starts need two stops; the entry goes at zero, so the table holds only paths in use.
    if (--it->second <= 0) table.counts.erase(it);
}

int accessCount(std::string_view path) {
    auto& table = accessTable();
    std::lock_guard lock(table.mutex);
    auto it = table.counts.find(path);
    return it == table.counts.end() ? 0 : it->second;
}

}  // namespace platform::bookmarks
