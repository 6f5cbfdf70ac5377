/*
 * Registers programs to start at login through XDG autostart entries, starts and stops them, and
 * opens connections to their services. The free functions check a bundle path, take its file name
 * as the identifier, and hand both to a LoginItemService before connecting. XdgLoginItems does the
 * real work: it writes the entry, spawns the program, and judges whether it runs by who holds the
 * lock on its instance file, not by the spawn itself. The mutex guards the record of spawned
 * programs, which tells a start still under way from one that failed. FakeLoginItems keeps the
 * same answers in memory and records the calls made to it.
 */
#include "Platform/LoginItems/LoginItems.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "Platform/Logging/Logging.h"
#include "Platform/ProcessInfo/Child.h"
#include "Platform/Xpc/Listener.h"

extern char** environ;

namespace platform::loginitems {

namespace fs = std::filesystem;

namespace {

// The identifier becomes part of file names (the desktop entry and the instance lock), so it may
// hold no slash and may not be "." or "..". The lambda takes unsigned char because isalnum is
// undefined for negative char values.
bool validIdentifier(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 100) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

archive::ErrorObject loginItemError(std::string reason, const std::optional<fs::path>& url) {
    archive::UserInfo info;
    info.emplace(std::string(kLocalizedFailureReasonErrorKey), std::move(reason));
    if (url) info.emplace(std::string(kURLErrorKey), url->string());
    return archive::ErrorObject(std::string(kPOSIXErrorDomain), kLoginItemErrorCode, std::move(info));
}

// Quotes one argument of an Exec line: reserved characters inside double quotes,
// with '"', '`', '$' and '\' escaped; '%' doubled as field codes want.
std::string execArgument(const std::string& text) {
    // Two passes, since the Exec quoting and the string escapes of the entry stack: the path /a$b
    // becomes "/a\$b" in the first pass and "/a\\$b" in the second. A percent sign is only
    // doubled, so 50% ends as 50%%.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    // The entry's own escapes: a backslash in a string value is written twice.
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Starts `program` in a session of its own and returns at once: the flag turns
// true once it has ended (a thread of ours reaps it; it outlives this process all
// the same). It gets standard input from /dev/null, this process's standard
// output and error, and no other descriptor of ours: none of the sockets,
// listeners and files this process (and libraries in it) has open. Null when it
// cannot be started.
std::shared_ptr<std::atomic<bool>> spawnReaped(const fs::path& program) {
    // The path and argv are built before the fork: in a process with several threads the child may
    // only make async-signal-safe calls until exec, which rules out allocating there.
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t child = ::fork();
    if (child < 0) return nullptr;
    if (child == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        // Descriptors 0 to 2 stay. The loop does the same work one by one where the kernel does
        // not offer close_range. Either way the /dev/null descriptor goes too if it was 3 or
        // higher, its copy at 0 being the one that is kept.
        if (::close_range(3, ~0U, 0) != 0) {
            for (int fd = 3, end = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < end; ++fd) ::close(fd);
        }
        ::execve(path.c_str(), argv, environ);
        ::_exit(127);
    }
    // Only the parent gets here. A failed exec is not reported at this point: the child exits with
    // 127, and the flag then shows it as ended.
    return platform::processinfo::reapWhenEnded(child);
}

// Polls about every 20 ms. The condition is tested before the deadline, so it is evaluated at
// least once even with a limit of zero, and once more after the last sleep. The steady clock keeps
// changes of the system time from stretching or cutting the wait.
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The owner of /proc/<pid> is normally the effective user of that process. A process that has gone
// makes stat fail and counts as not ours.
bool ownedByUs(pid_t pid) {
    struct stat st {};
    return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

XdgLoginItems::XdgLoginItems(XdgLoginItemsOptions options) : options_(std::move(options)) {}

// The configured folder comes first, then XDG_CONFIG_HOME if it is absolute, then HOME. With none
// of them the result is a bare relative file name, which is why writeEntry and setEnabled refuse a
// path that is not absolute instead of touching the working directory.
fs::path XdgLoginItems::entryPath(const std::string& identifier) const {
    fs::path folder = options_.autostartFolder;
    if (folder.empty()) {
        if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
            folder = fs::path(config) / "autostart";
        } else if (const char* home = std::getenv("HOME"); home && *home) {
            folder = fs::path(home) / ".config" / "autostart";
        }
    }
    return folder / (identifier + ".desktop");
}

// The identifier goes in unquoted, which relies on validIdentifier having ruled out line breaks
// and other special characters. The program path can hold anything a file name can, so it passes
// through execArgument.
std::string XdgLoginItems::desktopEntry(const std::string& identifier, const fs::path& program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n",
        identifier, execArgument(program.string()));
}

// Finds the running instance by matching the device and inode of its lock file against the
// kernel's lock table, without trying to take the lock, so a check never gets in the way of a
// program that is just starting. Every failure along the way reads as "no holder".
std::optional<pid_t> XdgLoginItems::lockHolder(const std::string& identifier) {
    if (!validIdentifier(identifier)) return std::nullopt;
    fs::path lock;
    try {
        lock = xpc::socketFolder() / (identifier + ".instance");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    struct stat st {};
    // lstat, so that a symbolic link in the lock's place is not followed to some other file.
    if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // /proc/locks: "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
    // device numbers in hexadecimal.
    const std::string device = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pidText, where;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") continue;  // a waiter, not the holder
        if (!(fields >> mode >> access >> pidText >> where)) continue;
        // Compared as text: a lock file with inode 1234 on device 8:17 is looked for as
        // "08:11:1234".
        if (kind != "FLOCK" || where != device) continue;
        char* end = nullptr;
        long pid = std::strtol(pidText.c_str(), &end, 10);
        // setEnabled passes this number to kill, where zero or a negative value would address
        // whole groups of processes. Hence the check that the entire field is a positive number
        // and that the process belongs to this user.
        if (end && *end == '\0' && pid > 0 && ownedByUs(static_cast<pid_t>(pid))) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

bool XdgLoginItems::isRunning(const std::string& identifier) { return lockHolder(identifier).has_value(); }

// Writes the entry beside its final place and renames it over the old one, so a reader sees either
// the old entry or the complete new one. The temporary name does not end in .desktop and so is not
// taken for an entry itself.
bool XdgLoginItems::writeEntry(const std::string& identifier, const fs::path& bundle) {
    const fs::path entry = entryPath(identifier);
    if (entry.empty() || !entry.is_absolute()) return false;
    std::error_code ec;
    // The error is not examined here: if the folder is missing, opening the temporary file fails
    // and the flush below reports it.
    fs::create_directories(entry.parent_path(), ec);
    const fs::path temporary = entry.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << desktopEntry(identifier, fs::absolute(bundle));
        // Catches a failed open as well as a failed write, since either leaves the stream in a
        // failed state. The enclosing block closes the file before the rename.
        if (!out.flush()) {
            platform::logging::log(platform::logging::Level::error, "LoginItems", "{}: cannot write {}", identifier,
                                   temporary.string());
            fs::remove(temporary, ec);
            return false;
        }
    }
    fs::rename(temporary, entry, ec);
    if (ec) {
        platform::logging::log(platform::logging::Level::error, "LoginItems", "{}: cannot write {}: {}", identifier,
                               entry.string(), ec.message());
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

// Writes the entry, then spawns the program unless an instance already holds the lock, and returns
// without waiting for it to come up. Callers follow the start with startProgress.
bool XdgLoginItems::startEnabled(const std::string& identifier, const fs::path& bundle) {
    if (!validIdentifier(identifier) || !writeEntry(identifier, bundle)) return false;
    std::shared_ptr<std::atomic<bool>> ended;
    if (!isRunning(identifier)) {
        ended = spawnReaped(bundle);
        if (!ended) {
            platform::logging::log(platform::logging::Level::error, "LoginItems", "{}: cannot start {}", identifier,
                                   bundle.string());
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    // Null when the program was already running. This also replaces the flag of an earlier start,
    // so startProgress does not judge by a stale one.
    started_[identifier] = std::move(ended);
    return true;
}

// The lock decides first, so a running instance counts whoever started it. Without a holder,
// "starting" means that our spawned process has not ended yet; an unknown identifier or a null
// flag gives "ended".
StartProgress XdgLoginItems::startProgress(const std::string& identifier) {
    if (isRunning(identifier)) return StartProgress::running;
    std::lock_guard lock(mutex_);
    auto start = started_.find(identifier);
    return start != started_.end() && start->second && !start->second->load() ? StartProgress::starting
                                                                              : StartProgress::ended;
}

bool XdgLoginItems::setEnabled(const std::string& identifier, const fs::path& bundle, bool enabled) {
    if (!validIdentifier(identifier)) return false;
    if (enabled) {
        if (!startEnabled(identifier, bundle)) return false;
        StartProgress progress = StartProgress::starting;
        // The lambda keeps the last progress seen, so the code after the wait can tell a program
        // that ended early from one still starting at the timeout. An early end also stops the
        // wait at once.
        waitUntil(options_.startTimeout,
                  [&] { return (progress = startProgress(identifier)) != StartProgress::starting; });
        if (progress == StartProgress::running) return true;
        platform::logging::log(platform::logging::Level::error, "LoginItems", "{}: {} did not start{}", identifier,
                               bundle.string(), progress == StartProgress::ended ? " (it ended)" : "");
        return false;
    }

    const fs::path entry = entryPath(identifier);
    if (entry.empty() || !entry.is_absolute()) return false;
    std::error_code ec;
    // Removing an entry that does not exist sets no error, so disabling an item twice succeeds.
    // The entry goes before the process is stopped, so the item stays unregistered even if
    // stopping it fails.
    fs::remove(entry, ec);
    if (ec) {
        platform::logging::log(platform::logging::Level::error, "LoginItems", "{}: cannot remove {}: {}", identifier,
                               entry.string(), ec.message());
        return false;
    }
    auto pid = lockHolder(identifier);
    if (!pid) return true;
    // ESRCH means the process ended between the lookup and the signal, which is the wanted
    // outcome.
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) {
        platform::logging::log(platform::logging::Level::error, "LoginItems", "{}: cannot stop process {}: {}",
                               identifier, *pid, std::strerror(errno));
        return false;
    }
    // Waits for the lock to have no holder, not for the exit of this particular process.
    if (!waitUntil(options_.stopTimeout, [&] { return !isRunning(identifier); })) {
        platform::logging::log(platform::logging::Level::error, "LoginItems", "{}: process {} did not stop", identifier,
                               *pid);
        return false;
    }
    return true;
}

bool FakeLoginItems::setEnabled(const std::string& identifier, const fs::path& bundle, bool enabled) {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal, so calls() lists refused calls too.
    calls_.push_back({identifier, bundle, enabled});
    if (refuses_) return false;
    progress_[identifier] = enabled ? StartProgress::running : StartProgress::ended;
    return true;
}

bool FakeLoginItems::startEnabled(const std::string& identifier, const fs::path& bundle) {
    std::lock_guard lock(mutex_);
    calls_.push_back({identifier, bundle, true});
    if (refuses_) return false;
    auto progress = progress_.find(identifier);
    // An item already running stays so, as with the real service; any other takes the state chosen
    // by setStartsAs, which lets a caller hold it in "starting" or have it end at once.
    if (progress == progress_.end() || progress->second != StartProgress::running) progress_[identifier] = startsAs_;
    return true;
}

StartProgress FakeLoginItems::startProgress(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    auto progress = progress_.find(identifier);
    return progress == progress_.end() ? StartProgress::ended : progress->second;
}

bool FakeLoginItems::isRunning(const std::string& identifier) {
    // The mutex is taken inside startProgress, so it must not be held here as well.
    return startProgress(identifier) == StartProgress::running;
}

void FakeLoginItems::setRefuses(bool refuses) {
    std::lock_guard lock(mutex_);
    refuses_ = refuses;
}

void FakeLoginItems::setStartsAs(StartProgress progress) {
    std::lock_guard lock(mutex_);
    startsAs_ = progress;
}

void FakeLoginItems::setRunning(const std::string& identifier, bool running) {
    std::lock_guard lock(mutex_);
    progress_[identifier] = running ? StartProgress::running : StartProgress::ended;
}

std::vector<FakeLoginItems::Call> FakeLoginItems::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

namespace {

// Steps 1 and 2 of a login-item connection: the bundle, an executable regular file,
// and its identifier, its file name when it can name a service.
std::optional<std::string> loginItemIdentifier(const fs::path& url, archive::ErrorObject* error) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (error) *error = loginItemError(std::move(reason), url);
        return std::nullopt;
    };
    struct stat st {};
    // stat follows symbolic links, so a link to an executable file is accepted, and the identifier
    // is then the link's own name.
    if (::stat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(url.c_str(), X_OK) != 0)
        return fail("failed to load bundle");
    std::string identifier = url.filename().string();
    if (!validIdentifier(identifier)) return fail("bundle has no identifier");
    return identifier;
}

void registrationFailed(archive::ErrorObject* error) {
    if (error) *error = loginItemError("SMLoginItemSetEnabled() failed", std::nullopt);
}

}  // namespace

// Runs the steps in order and stops at the first failure with a null result, having filled in the
// error if the caller passed one. Registration comes before the connection, so with the XDG
// service an enabled item is already running when the connection is made.
std::shared_ptr<xpc::Connection> loginItemConnection(const fs::path& url, bool enabled, archive::ErrorObject* error,
                                                     LoginItemService& service,
                                                     std::shared_ptr<dispatch::Queue> queue) {
    const auto identifier = loginItemIdentifier(url, error);
    if (!identifier) return nullptr;
    // 3. Registration.
    if (!service.setEnabled(*identifier, url, enabled)) {
        registrationFailed(error);
        return nullptr;
    }
    // 4. The connection to its service.
    if (enabled) return enabledLoginItemConnection(url, std::move(queue));
    // A disabled item is addressed by name alone: no executable is set, unlike in
    // enabledLoginItemConnection.
    xpc::ConnectionOptions options;
    options.queue = std::move(queue);
    return xpc::Connection::toService(*identifier, options);
}

// Unlike loginItemConnection, this does not wait for the program to run. The returned identifier
// is what the caller passes to startProgress to follow the start.
std::optional<std::string> startLoginItem(const fs::path& url, archive::ErrorObject* error, LoginItemService& service) {
    auto identifier = loginItemIdentifier(url, error);
    if (!identifier) return std::nullopt;
    if (!service.startEnabled(*identifier, url)) {
        registrationFailed(error);
        return std::nullopt;
    }
    return identifier;
}

std::shared_ptr<xpc::Connection> enabledLoginItemConnection(const fs::path& url,
                                                            std::shared_ptr<dispatch::Queue> queue) {
    // An enabled item is started again from its bundle when the connection finds it
    // not running (it ended or was stopped behind our back), as the desktop starts a
    // registered item on demand.
    xpc::ConnectionOptions options;
    options.executable = url;
    options.queue = std::move(queue);
    // The service name is the file name, the same value loginItemIdentifier derives, but nothing
    // is checked here: the caller must pass a path that has already been accepted.
    return xpc::Connection::toService(url.filename().string(), options);
}

// For the name "helper" and the main bundle /opt/app this gives /opt/app/LoginItems/helper.
fs::path loginItemURL(const std::string& name, const fs::path& mainBundle) { return mainBundle / "LoginItems" / name; }

std::shared_ptr<xpc::Connection> loginItemConnectionNamed(const std::string& name, bool enabled,
                                                          archive::ErrorObject* error, LoginItemService& service,
                                                          const fs::path& mainBundle,
                                                          std::shared_ptr<dispatch::Queue> queue) {
    return loginItemConnection(loginItemURL(name, mainBundle), enabled, error, service, std::move(queue));
}

}  // namespace platform::loginitems
