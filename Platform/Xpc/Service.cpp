// Sockets, the private socket folder and the on-demand start of services.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "Platform/Files/PrivateFolder.h"
#include "Platform/Logging/Logging.h"
#include "Platform/ProcessInfo/Child.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/Xpc/Backoff.h"
#include "Platform/Xpc/Internal.h"

extern char** environ;

namespace platform::xpc {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using detail::kScope;
constexpr const char* kFolderName = "korvel-xpc";

std::string errnoText(int e) { return std::strerror(e); }

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool fillAddress(const fs::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// A connected socket, or -1 with errno set.
int tryConnect(const fs::path& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Makes `folder` 0700 when missing (whatever the umask) and sets one of ours left
// narrower to 0700; throws when it is unfit.
void ensurePrivateFolder(const fs::path& folder) {
    const auto why = platform::files::ensurePrivateFolder(folder);
    if (!why.empty())
        throw std::runtime_error(fmt::format("socket folder {}{}{}", folder.string(), why[0] == ':' ? "" : " ", why));
}

std::mutex& pathMutex() {
    static std::mutex m;
    return m;
}
// Never destroyed, like the start records below: connection queues may still
// connect while the process ends, after static objects are gone.
std::vector<std::string>& searchPath() {
    static auto* folders = new std::vector<std::string>;
    return *folders;
}

fs::path ownExecutableFolder() {
    auto own = processinfo::ownExecutable();
    return own ? own->parent_path() : fs::path();
}

// Whether `candidate` may serve: a regular, executable file that only its owner
// (this user or root) can change.
bool usableExecutable(const fs::path& candidate) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        platform::logging::log(platform::logging::Level::warning, kScope, "not starting {}: others may change it",
                               candidate.string());
        return false;
    }
    return true;
}

// The service's executable: the one the connection names by its path, else the
// first usable one in the search path of the file name the connection gives (a
// bare name) or of the service's name.
std::optional<fs::path> findExecutable(const std::string& name, const fs::path& given) {
    if (given.has_parent_path()) return usableExecutable(given) ? std::optional<fs::path>(given) : std::nullopt;
    const fs::path file = given.empty() ? fs::path(name) : given;
    std::vector<fs::path> folders{ownExecutableFolder()};
    for (auto& f : serviceSearchPath()) folders.emplace_back(f);
    for (auto& folder : folders) {
        if (folder.empty()) continue;
        auto candidate = folder / file;
        if (usableExecutable(candidate)) return candidate;
    }
    return std::nullopt;
}

// The services this process started on demand that have not ended yet, each held
// by a pidfd: a signal sent through it reaches that process or none, never one that
// took its id after it ended. Never destroyed, like the start records.
struct StartedServices {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<pid_t, int> pidfds;  // -1 where the kernel gave none
};
StartedServices& startedServices() {
    static auto* services = new StartedServices;
    return *services;
}

// The started service `pid` has ended (and is reaped).
void startedServiceEnded(pid_t pid) {
    auto& services = startedServices();
    std::lock_guard lock(services.mutex);
    if (auto it = services.pidfds.find(pid); it != services.pidfds.end()) {
        if (it->second >= 0) ::close(it->second);
        services.pidfds.erase(it);
    }
    services.ended.notify_all();
}

// Starts `executable` as the service `name`, in a session of its own.
std::optional<pid_t> spawnService(const fs::path& executable, const std::string& name, std::string& error) {
    std::vector<std::string> env;
    const std::string prefix = std::string(kServiceNameVariable) + "=";
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    env.push_back(prefix + name);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = executable.string();
    std::vector<char*> argv{path.data(), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A service started on demand lives on after its starter. It writes to the
    // starter's terminal or file, but not into a pipe or socket (it logs to its own
    // file too): whoever reads that pipe (a test runner, say) would wait for its end
    // long after the starter ended.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (const int fd : {1, 2}) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = 0;
    {
        // Recorded as it starts: who ends the services started here sees each one.
        auto& services = startedServices();
        std::lock_guard lock(services.mutex);
        rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
        if (rc == 0) services.pidfds[pid] = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = fmt::format("cannot start {}: {}", path, errnoText(rc));
        return std::nullopt;
    }
    return pid;
}

// What the wait for the instance lock of an ending instance found.
struct InstanceWait {
    bool lockFree = false;  // no instance holds the lock: one may be started
    int connected = -1;     // the instance that holds it listens: a socket to it
};

// Waits until no process holds the instance lock at `lockPath` (a shared probe
// of an instant each time) or the instance that holds it listens at
// `socketPath` (one that was starting, not ending), until `deadline`.
InstanceWait waitForInstanceLock(const fs::path& lockPath, const fs::path& socketPath, const std::string& name,
                                 Clock::time_point deadline) {
    Fd lock(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock.fd < 0) return {true};  // never made (or not a file a service could lock)
    auto delay = std::chrono::milliseconds(1);
    for (bool said = false;; said = true) {
        if (::flock(lock.fd, LOCK_SH | LOCK_NB) == 0) return {true};  // released when `lock` closes
        if (errno != EWOULDBLOCK && errno != EINTR) return {true};
        if (const int fd = tryConnect(socketPath); fd >= 0) return {false, fd};
        if (Clock::now() >= deadline) return {};
        if (!said)
            platform::logging::log(platform::logging::Level::info, kScope,
                                   "service {}: waiting for the instance that holds its lock to end", name);
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
}

// The starts of a service (by its socket) from this process: the tries that
// started nothing in a row, for the back-off between them, and the instance
// started last, for the back-off between starts of instances that do not run
// steadily.
struct StartRecord {
    int failures = 0;
    Clock::time_point notBefore{};
    bool started = false;
    Clock::time_point startedAt{};
    // When the instance started last ended (a steady clock count), 0 while it runs.
    std::shared_ptr<std::atomic<Clock::rep>> endedAt;
    std::optional<Backoff> restarts;
    BackoffDelays restartDelays;
};

// When the service may be started again, after the instance started last.
struct RestartWait {
    Clock::time_point notBefore{};
    std::chrono::milliseconds wait{0};
    Clock::duration ran{};  // how long that instance ran (or runs)
};

// The next wait of the record's back-off, counted from the end of the instance
// started last (now while it runs): the first wait again when that one ran
// steadily, twice the last one otherwise. None before a first start.
RestartWait nextRestart(StartRecord& record, const ConnectionOptions& options) {
    if (!record.started) return {};
    const auto endCount = record.endedAt ? record.endedAt->load() : Clock::rep{0};
    const auto end = endCount != 0 ? Clock::time_point(Clock::duration(endCount)) : Clock::now();
    const BackoffDelays delays{options.restartBackoff, options.maxRestartBackoff};
    const bool sameDelays =
        record.restartDelays.first == delays.first && record.restartDelays.longest == delays.longest;
    const auto ran = end - record.startedAt;
    if (!record.restarts || !sameDelays || ran >= options.steadyRun) {
        record.restarts.emplace(delays);
        record.restartDelays = delays;
    }
    const auto wait = record.restarts->next();
    return {end + wait, wait, ran};
}

std::string secondsText(Clock::duration d) { return fmt::format("{:.1f}", std::chrono::duration<double>(d).count()); }

std::mutex& startMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, StartRecord>& startRecords() {
    static auto* records = new std::map<std::string, StartRecord>;
    return *records;
}

}  // namespace

fs::path socketFolder() {
    fs::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        base = runtime;
    } else {
        // No runtime folder (a bare session): a private one of our own in /tmp.
        base = fs::path("/tmp") / fmt::format("korvel-runtime-{}", ::geteuid());
        ensurePrivateFolder(base);
    }
    auto folder = base / kFolderName;
    ensurePrivateFolder(folder);
    return folder;
}

void setServiceSearchPath(std::vector<std::string> folders) {
    std::lock_guard lock(pathMutex());
    searchPath() = std::move(folders);
}

std::vector<std::string> serviceSearchPath() {
    std::lock_guard lock(pathMutex());
    return searchPath();
}

namespace detail {

bool validServiceName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::optional<PeerCredentials> socketPeerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

void refuseSocket(int fd) {
    // A fresh socket takes a refusal whole; a peer that does not is not waited for.
    const auto frame = wire::encodeFrame({wire::MessageKind::refusal, 0, {}, {}});
    while (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

namespace {
std::atomic<int> connectsInFlight{0};
}  // namespace

bool waitForNoConnectUnderWay(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (connectsInFlight.load() > 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t endServicesStartedHere(std::chrono::milliseconds wait) {
    auto& services = startedServices();
    std::unique_lock lock(services.mutex);
    for (const auto& [pid, pidfd] : services.pidfds) {
        if (pidfd < 0) {
            platform::logging::log(platform::logging::Level::warning, kScope,
                                   "service pid {} is not ended: no pidfd for it", pid);
            continue;
        }
        if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
            platform::logging::log(platform::logging::Level::info, kScope, "ended service pid {}", pid);
    }
    services.ended.wait_for(lock, wait, [&] { return services.pidfds.empty(); });
    return services.pidfds.size();
}

ConnectResult connectToService(const std::string& name, const ConnectionOptions& options,
                               const std::function<bool()>& abandoned) {
    ++connectsInFlight;
    struct Done {
        ~Done() { --connectsInFlight; }
    } done;
    const auto isAbandoned = [&] { return abandoned && abandoned(); };
    // Sleeps until `until`, looking every few milliseconds whether the asker has
    // gone; false when it has.
    const auto waitUntil = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            if (isAbandoned()) return false;
            std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(50)));
        }
        return !isAbandoned();
    };
    const ConnectResult abandonedResult{-1, fmt::format("the connection to service {} was closed", name)};
    fs::path folder;
    try {
        folder = socketFolder();
    } catch (const std::exception& e) {
        return {-1, e.what()};
    }
    const auto socketPath = folder / name;
    auto checkedResult = [&](int fd) -> ConnectResult {
        auto peer = socketPeerCredentials(fd);
        if (!peer || peer->uid != ::geteuid()) {
            ::close(fd);
            return {-1, "the service runs as another user"};
        }
        return {fd, {}};
    };

    int fd = tryConnect(socketPath);
    if (fd >= 0) return checkedResult(fd);
    if (errno != ENOENT && errno != ECONNREFUSED) return {-1, errnoText(errno)};

    // Not running: start it, one client at a time across processes.
    const auto lockPath = folder / (name + ".lock");
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return {-1, fmt::format("cannot open {}: {}", lockPath.string(), errnoText(errno))};
    while (::flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return {-1, fmt::format("cannot lock {}: {}", lockPath.string(), errnoText(errno))};
    }
    fd = tryConnect(socketPath);  // another client may have started it meanwhile
    if (fd >= 0) return checkedResult(fd);

    {
        Clock::time_point notBefore;
        {
            std::lock_guard guard(startMutex());
            notBefore = startRecords()[socketPath.string()].notBefore;
        }
        if (!waitUntil(notBefore)) return abandonedResult;
    }
    auto recordFailure = [&](std::string error) -> ConnectResult {
        std::lock_guard guard(startMutex());
        auto& record = startRecords()[socketPath.string()];
        ++record.failures;
        auto delay = options.launchBackoff * (1 << std::min(record.failures - 1, 16));
        record.notBefore = Clock::now() + std::min<std::chrono::milliseconds>(delay, options.maxLaunchBackoff);
        return {-1, std::move(error)};
    };

    auto executable = findExecutable(name, options.executable);
    if (!executable) return recordFailure(fmt::format("no executable for service {}", name));
    {
        RestartWait restart;
        {
            std::lock_guard guard(startMutex());
            restart = nextRestart(startRecords()[socketPath.string()], options);
        }
        if (Clock::now() < restart.notBefore) {
            platform::logging::log(platform::logging::Level::warning, kScope,
                                   "service {} ended {} s after its start: started again {} s after its end", name,
                                   secondsText(restart.ran), secondsText(restart.wait));
            if (!waitUntil(restart.notBefore)) return abandonedResult;
        }
    }
    if (isAbandoned()) return abandonedResult;
    const auto deadline = Clock::now() + options.launchTimeout;
    // An instance that ends (killed, say) may hold its instance lock a moment after
    // its socket closed: one started now would find the lock taken and end at once.
    // An instance that holds it while it starts (started by other means) is
    // connected to as soon as it listens.
    const auto instance = waitForInstanceLock(folder / (name + ".instance"), socketPath, name, deadline);
    if (instance.connected >= 0) return checkedResult(instance.connected);
    if (!instance.lockFree)
        return recordFailure(fmt::format("service {} holds its instance lock but does not listen", name));
    // The wait may have been long: the asker may have gone meanwhile.
    if (isAbandoned()) return abandonedResult;
    std::string error;
    auto pid = spawnService(*executable, name, error);
    if (!pid) return recordFailure(error);
    auto endedAt = std::make_shared<std::atomic<Clock::rep>>(0);
    {
        std::lock_guard guard(startMutex());
        auto& record = startRecords()[socketPath.string()];
        record.started = true;
        record.startedAt = Clock::now();
        record.endedAt = endedAt;
    }
    const auto exited = platform::processinfo::reapWhenEnded(*pid, [endedAt, pid = *pid] {
        endedAt->store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()));
        startedServiceEnded(pid);
    });
    platform::logging::log(platform::logging::Level::info, kScope, "started service {} (pid {})", name, *pid);

    auto delay = std::chrono::milliseconds(1);
    while (Clock::now() < deadline) {
        fd = tryConnect(socketPath);
        if (fd >= 0) {
            std::lock_guard guard(startMutex());
            auto& record = startRecords()[socketPath.string()];
            record.failures = 0;
            record.notBefore = {};
            return checkedResult(fd);
        }
        if (exited->load()) return recordFailure(fmt::format("service {} ended as it started", name));
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
    return recordFailure(fmt::format("service {} did not start listening in time", name));
}

}  // namespace detail
}  // namespace platform::xpc
