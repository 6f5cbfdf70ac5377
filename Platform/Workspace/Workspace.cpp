#include "Platform/Workspace/Workspace.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Workspace/InstanceLock.h"

extern char** environ;

namespace platform::workspace {

namespace fs = std::filesystem;

namespace {

// Starts `executable` with `environment` over this process's; the child is reaped
// by a thread of its own so it never stays a zombie.
std::optional<pid_t> spawn(const fs::path& executable, const std::map<std::string, std::string>& environment,
                           std::string& error) {
    // A map keeps one value per key, so a configured variable replaces the inherited one instead
    // of appearing twice.
    std::map<std::string, std::string> merged;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of `entries`, which must stay unchanged until
    // posix_spawn has returned.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = executable.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session: the application outlives the agent and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // Standard input, output and error only: none of the agent's sockets.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) {
        error = std::strerror(rc);
        return std::nullopt;
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace

// Works on the text of the paths: ".." is folded but links are not resolved. A folder counts as
// inside itself, and "/a" is not inside "/a/Trash" because its components run out first.
bool isInside(const fs::path& path, const fs::path& folder) {
    const fs::path p = fs::absolute(path).lexically_normal();
    const fs::path f = fs::absolute(folder).lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return true;
}

void LinuxWorkspace::openApplication(const Application& application, const OpenConfiguration& configuration,
                                     OpenCompletion completion) {
    // Captures copies, since the caller's references may be gone when the block runs.
    dispatch::globalAsync([application, configuration, completion = std::move(completion)] {
        if (auto pid = InstanceLock::holder(application.identifier)) {
            // The lock may change hands between the two lookups, so the signal goes out only if
            // both give the same pid. SIGUSR1 ends a process that does not handle it, hence the
            // check of the executable. The completion gets the pid either way.
            if (InstanceLock::holderRunning(application.identifier, application.executable) == pid)
                ::kill(*pid, SIGUSR1);
            completion(RunningApplication{*pid}, {});
            return;
        }
        std::string error;
        auto pid = spawn(application.executable, configuration.environment, error);
        if (!pid) return completion(std::nullopt, error);
        completion(RunningApplication{*pid}, {});
    });
}

bool LinuxWorkspace::isApplicationRunning(const std::string& identifier) const {
    try {
        // The lookup throws on an invalid name or an unusable lock folder; both count as not
        // running.
        return InstanceLock::isHeld(identifier);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<fs::path> LinuxWorkspace::trashFolders() const {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and HOME decides. Whether the folder exists is not
    // checked.
    if (data && *data && fs::path(data).is_absolute()) return {fs::path(data) / "Trash"};
    const char* home = std::getenv("HOME");
    if (home && *home) return {fs::path(home) / ".local" / "share" / "Trash"};
    return {};
}

void CaptureWorkspace::openApplication(const Application& application, const OpenConfiguration& configuration,
                                       OpenCompletion completion) {
    bool fails = false;
    {
        std::lock_guard lock(mutex_);
        // Recorded before `running_` changes: two successful opens on a fresh object store
        // wasRunning false, then true. A failing open is recorded too but leaves the state alone.
        opens_.push_back({application, configuration, running_});
        fails = openFails_;
        if (!fails) running_ = true;
    }
    // Completions run after the mutex is released, so they may call back into this object.
    if (fails) return completion(std::nullopt, "cannot open");
    completion(RunningApplication{4242}, {});
}

bool CaptureWorkspace::isApplicationRunning(const std::string&) const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::vector<fs::path> CaptureWorkspace::trashFolders() const {
    std::lock_guard lock(mutex_);
    return trash_;
}

void CaptureWorkspace::setRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
}

void CaptureWorkspace::setOpenFails(bool fails) {
    std::lock_guard lock(mutex_);
    openFails_ = fails;
}

void CaptureWorkspace::setTrashFolders(std::vector<fs::path> folders) {
    std::lock_guard lock(mutex_);
    trash_ = std::move(folders);
}

// Returns a copy, so a test can go through it while further opens are recorded.
std::vector<CaptureWorkspace::Open> CaptureWorkspace::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

}  // namespace platform::workspace
