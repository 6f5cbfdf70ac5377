/*
 * Keeps one lock file per instance name and uses flock on it to tell whether an instance runs.
 * acquire() takes the exclusive lock and writes the pid, and the InstanceLock object then owns the
 * descriptor until it is destroyed. isHeld() probes with a shared lock, holder() adds the pid read
 * from the file, and holderRunning() adds a check of the executable. All of them reach the file
 * through instanceLockPath(), so an invalid name or an unusable folder throws from each.
 */
#include "Platform/Workspace/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Platform/Files/PrivateFolder.h"
#include "Platform/ProcessInfo/Executable.h"

namespace platform::workspace {

namespace fs = std::filesystem;

namespace {

// A real folder of ours with mode 0700, made when missing (whatever the umask).
void checkPrivate(const fs::path& folder) {
    const std::string why = platform::files::ensurePrivateFolder(folder);
    if (!why.empty())
        throw std::runtime_error(folder.string() + (why[0] == ':' ? "" : " ") + why +
                                 ": not a private folder of this user");
}

// The name becomes a single path component, so '/' is refused. At most 200 characters plus ".lock"
// make 205, below Linux's limit of 255 for a file name.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// O_CLOEXEC matters for the lock too: flock belongs to the open file, so a program started with an
// inherited descriptor would keep it held.
int openLockFile(const fs::path& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600); }

}  // namespace

namespace detail {

fs::path runtimeFolder(const char* runtime, const fs::path& fallback) {
    if (runtime && *runtime) return runtime;
    // A shared folder: whoever made it first owns it, and the owner of a folder
    // may swap the entries in it. Ours alone, or none.
    checkPrivate(fallback);
    return fallback;
}

}  // namespace detail

fs::path instanceLockFolder() {
    const fs::path base =
        detail::runtimeFolder(std::getenv("XDG_RUNTIME_DIR"), "/tmp/korvel-runtime-" + std::to_string(::geteuid()));
    // The base has to exist by now: runtimeFolder() makes the fallback, while a folder from the
    // environment is taken as given.
    checkPrivate(base / "korvel-instances");
    return base / "korvel-instances";
}

fs::path instanceLockPath(const std::string& name) {
    if (!validName(name)) throw std::invalid_argument("invalid instance name: " + name);
    return instanceLockFolder() / (name + ".lock");
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& name, std::chrono::milliseconds patience) {
    const fs::path path = instanceLockPath(name);
    const int fd = openLockFile(path, O_RDWR | O_CREAT);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    const auto end = std::chrono::steady_clock::now() + patience;
    // Tried at least once, even with a patience of 0; the default 200 ms allows roughly 40 tries.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= end) {
            ::close(fd);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first because a holder that crashed leaves its pid behind: "77\n" written over
    // "12345\n" would leave "77\n45\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path.string());
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd, path));
}

// The file itself stays. Were it removed, one process could hold the lock on the removed file
// while another locks a new one of the same name.
InstanceLock::~InstanceLock() {
    // Emptied first, so that nobody reads a stale pid after the lock went.
    if (::ftruncate(fd_, 0) != 0) {
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

bool InstanceLock::isHeld(const std::string& name) {
    // Opened without O_CREAT, so a probe leaves no file behind and a missing file counts as not
    // held.
    const int fd = openLockFile(instanceLockPath(name), O_RDONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

std::optional<pid_t> InstanceLock::holder(const std::string& name) {
    // The pid in the file counts only while the lock is held; after a crash it is stale.
    if (!isHeld(name)) return std::nullopt;
    const int fd = openLockFile(instanceLockPath(name), O_RDONLY);
    if (fd < 0) return std::nullopt;
    char buffer[32] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    // Empty when the holder has the lock but has not written its pid yet.
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(buffer, &end, 10);
    // Zero and negative values must not get out: kill() would take them for process groups.
    if (end == buffer || pid <= 0 || pid > 4194304) return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::optional<pid_t> InstanceLock::holderRunning(const std::string& name, const fs::path& executable) {
    auto pid = holder(name);
    if (!pid) return std::nullopt;
    const auto running = processinfo::executableOf(*pid);
    if (!running) return std::nullopt;
    if (processinfo::sameExecutable(*running, executable)) return pid;
    // The kernel names a replaced file "<path> (deleted)".
    std::string path = running->string();
    constexpr std::string_view deleted = " (deleted)";
    // For example "/opt/app (deleted)" becomes "/opt/app", which matches the wanted path though
    // the file there is now another one.
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    std::string wanted = executable.string();
    if (wanted.ends_with(deleted)) wanted.resize(wanted.size() - deleted.size());
    if (path == wanted) return pid;
    return std::nullopt;
}

}  // namespace platform::workspace
