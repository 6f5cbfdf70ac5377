#include "Earbase/FirmwareCopies.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace earbase {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockSuffix = ".lock";
constexpr const char* kNewLockSuffix = ".lock.new";

// "<root>/korvel-firmware-<uid>", made when missing; none unless it is a folder
// (not a link) of this user that no one else may enter.
std::optional<fs::path> userFolder(const fs::path& root) {
    const fs::path folder = root / fmt::format("korvel-firmware-{}", ::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return folder;
}

std::string randomId() {
    std::random_device device;
    std::array<unsigned, 4> words{};
    for (auto& w : words) w = device();
    return fmt::format("{:08x}{:08x}{:08x}{:08x}", words[0], words[1], words[2], words[3]);
}

// Makes "<folder>/<id>.lock" locked by this process: made under a passing name,
// locked, then given its name, so that no one finds it unlocked.
int makeHeldLock(const fs::path& folder, const std::string& id) {
    const fs::path fresh = folder / ("." + id + kNewLockSuffix);
    const fs::path lock = folder / (id + kLockSuffix);
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), lock.c_str()) != 0) {
        ::unlink(fresh.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Held {
    std::mutex mutex;
    std::map<fs::path, fs::path> folders;  // root -> this process's folder
};

Held& held() {
    static auto* h = new Held;  // for the life of the process, with its locks
    return *h;
}

}  // namespace

fs::path firmwareCopiesFolder(const fs::path& root) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    if (auto it = h.folders.find(root); it != h.folders.end()) return it->second;
    auto user = userFolder(root);
    if (!user) return root;
    const std::string id = randomId();
    int fd = makeHeldLock(*user, id);
    if (fd < 0) return root;
    const fs::path folder = *user / id;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        ::unlink((*user / (id + kLockSuffix)).c_str());
        ::close(fd);
        return root;
    }
    // The descriptor stays open (and the lock held) until the process ends.
    h.folders.emplace(root, folder);
    return folder;
}

std::size_t removeStaleFirmwareCopies(const fs::path& root) {
    auto user = userFolder(root);
    if (!user) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*user, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code entryError;
        if (name.ends_with(kNewLockSuffix)) {
            // A lock still being made has its name within moments; one that
            // never got it is left over from a process that ended then.
            auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), entryError);
            if (!entryError && age > std::chrono::minutes(1)) fs::remove(entry.path(), entryError);
            continue;
        }
        if (name.ends_with(kLockSuffix)) {
            const std::string id = name.substr(0, name.size() - std::string(kLockSuffix).size());
            int fd = ::open(entry.path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Its process has ended: the folder first, then the lock.
                if (fs::remove_all(*user / id, entryError) > 0) ++removed;
                if (!entryError) ::unlink(entry.path().c_str());
            }
            ::close(fd);
            continue;
        }
        if (entry.is_directory(entryError) && !entry.is_symlink(entryError) &&
            !fs::exists(*user / (name + kLockSuffix), entryError)) {
            // A folder without its lock: the lock is made before the folder and
            // removed after it, so its process has ended.
            if (fs::remove_all(entry.path(), entryError) > 0) ++removed;
        }
    }
    return removed;
}

}  // namespace earbase
