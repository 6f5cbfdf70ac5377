// One running instance per user of a program: a pid file that its holder keeps
// locked (flock, exclusive) for as long as it runs, in the private folder
// `<runtime>/korvel-instances/<name>.lock` (<runtime> is $XDG_RUNTIME_DIR, else
// /tmp/korvel-runtime-<uid>; the folder is made 0700 and must be ours, 0700, not a
// link). The lock goes with the holder's process, whatever way it ends.
//
// The holder of an application's lock raises its window on SIGUSR1; that is how
// `Workspace::openApplication` asks a running application to come forward.
//
// Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::workspace {

// The folder of the instance locks, checked and made as described above. Throws
// std::runtime_error when it is unsafe or cannot be made.
std::filesystem::path instanceLockFolder();
// The lock file of `name` (letters, digits, '.', '_' and '-'; throws
// std::invalid_argument otherwise).
std::filesystem::path instanceLockPath(const std::string& name);

namespace detail {
// The folder the locks' folder lies in: `runtime` ($XDG_RUNTIME_DIR) when set,
// else `fallback`, made 0700 when missing and checked as the locks' folder is.
// Throws std::runtime_error when `fallback` is unsafe.
std::filesystem::path runtimeFolder(const char* runtime, const std::filesystem::path& fallback);
}  // namespace detail

class InstanceLock {
public:
    // Takes the lock of `name` and writes this process's pid into it; none when
    // another process holds it. A holder that only probes (`isHeld`) keeps it for
    // an instant, so the attempt is repeated for up to `patience`. Throws
    // std::runtime_error when the lock file cannot be opened.
    static std::unique_ptr<InstanceLock> acquire(const std::string& name,
                                                 std::chrono::milliseconds patience = std::chrono::milliseconds(200));
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Whether a process holds the lock of `name`, without taking it (a shared
    // probe of an instant).
    static bool isHeld(const std::string& name);
    // The pid written by the holder of `name`, when a process holds it.
    static std::optional<pid_t> holder(const std::string& name);
    // That holder, when it runs `executable`: the same file, or the same path
    // (the file may have been replaced since the holder started, as a new layout
    // of its bundle replaces it).
    static std::optional<pid_t> holderRunning(const std::string& name, const std::filesystem::path& executable);

private:
    InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
};

}  // namespace platform::workspace
