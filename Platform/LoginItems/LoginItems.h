// Login items: a program that starts when the user logs in, registered and
// started (or stopped and deregistered) in one step, and the local-IPC connection
// to the service it offers.
//
// A login-item bundle is an executable file; its identifier is its file name,
// which is also the name of the service it serves (`Platform/Xpc`). Enabling one
// writes the XDG autostart entry `$XDG_CONFIG_HOME/autostart/<identifier>.desktop`
// and starts the program when it does not run; disabling removes the entry and
// stops the running program. A program runs while a process holds its service's
// instance lock (`<socket folder>/<identifier>.instance`, see Listener.h); it is
// stopped with SIGTERM to that process and a bounded wait for the lock to go.
//
// A start can be waited for (`setEnabled`) or followed (`startEnabled`, then
// `startProgress` as often as the caller likes): a program may take long to serve,
// and the caller's thread need not wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Platform/Archive/Error.h"
#include "Platform/Xpc/Connection.h"

namespace platform::loginitems {

// The error of a login item that cannot be loaded, has no identifier or cannot be
// registered: this domain, code 22 (EINVAL).
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::int64_t kLoginItemErrorCode = 22;
inline constexpr std::string_view kLocalizedFailureReasonErrorKey = "NSLocalizedFailureReasonErrorKey";
inline constexpr std::string_view kURLErrorKey = "NSURLErrorKey";

// How the latest start of a login item goes.
enum class StartProgress {
    // A program of the item runs (whoever started it).
    running,
    // The program the start ran has not ended and does not run as the item yet.
    starting,
    // The program the start ran ended without running as the item, or nothing was
    // started and nothing runs.
    ended,
};

// Registers login items and finds running ones. Any one thread at a time (the GUI
// programs call it on the main queue); only `setEnabled` blocks for long.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Registers (and starts when it does not run) or deregisters (and stops when it
    // runs) the login item `identifier` whose program is `bundle`. False when that
    // could not be done. An enabled item's start is waited for.
    virtual bool setEnabled(const std::string& identifier, const std::filesystem::path& bundle, bool enabled) = 0;
    // Registers the login item and starts its program when it does not run, without
    // waiting for the program to run as the item; `startProgress` tells how that
    // goes. False when it could not be registered or started.
    virtual bool startEnabled(const std::string& identifier, const std::filesystem::path& bundle) = 0;
    virtual StartProgress startProgress(const std::string& identifier) = 0;
    // Whether a program with this identifier runs for the user.
    virtual bool isRunning(const std::string& identifier) = 0;
};

struct XdgLoginItemsOptions {
    // Where the autostart entries go; empty: $XDG_CONFIG_HOME/autostart
    // ($HOME/.config/autostart without it).
    std::filesystem::path autostartFolder;
    // How long `setEnabled` waits for the program it started to hold its lock (it
    // stops waiting when the program ends), and a stop for it to let go.
    std::chrono::milliseconds startTimeout{10'000};
    std::chrono::milliseconds stopTimeout{5'000};
};

// The desktop's login items: XDG autostart entries and the services' instance locks.
// A program it starts is its child in a session of its own, reaped by a thread
// of its own when it ends (it outlives this process all the same).
class XdgLoginItems final : public LoginItemService {
public:
    explicit XdgLoginItems(XdgLoginItemsOptions options = {});
    bool setEnabled(const std::string& identifier, const std::filesystem::path& bundle, bool enabled) override;
    bool startEnabled(const std::string& identifier, const std::filesystem::path& bundle) override;
    StartProgress startProgress(const std::string& identifier) override;
    bool isRunning(const std::string& identifier) override;

    // The entry's path for `identifier`.
    std::filesystem::path entryPath(const std::string& identifier) const;
    // The text of an autostart entry that starts `program`.
    static std::string desktopEntry(const std::string& identifier, const std::filesystem::path& program);
    // The process of the user's that holds the instance lock of `identifier`.
    static std::optional<pid_t> lockHolder(const std::string& identifier);

private:
    bool writeEntry(const std::string& identifier, const std::filesystem::path& bundle);

    XdgLoginItemsOptions options_;
    // Per identifier, whether the program its latest start ran has ended.
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> started_;
};

// A login-item service that records what it is asked and answers as scripted.
class FakeLoginItems final : public LoginItemService {
public:
    struct Call {
        std::string identifier;
        std::filesystem::path bundle;
        bool enabled;
        bool operator==(const Call&) const = default;
    };

    bool setEnabled(const std::string& identifier, const std::filesystem::path& bundle, bool enabled) override;
    // Recorded as `setEnabled` with true.
    bool startEnabled(const std::string& identifier, const std::filesystem::path& bundle) override;
    StartProgress startProgress(const std::string& identifier) override;
    bool isRunning(const std::string& identifier) override;

    // Answers of later calls. `setEnabled` with true marks the item running and
    // with false stopped, when it succeeds; `startEnabled` leaves the item as
    // `setStartsAs` says (running at first) unless it runs.
    void setRefuses(bool refuses);
    void setStartsAs(StartProgress progress);
    // Running, or not (its start ended).
    void setRunning(const std::string& identifier, bool running);
    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    bool refuses_ = false;
    StartProgress startsAs_ = StartProgress::running;
    std::map<std::string, StartProgress> progress_;
    std::vector<Call> calls_;
};

// The category of connections to login items (any thread; `service` blocks).
//
// `loginItemConnection(url, ...)`: opens the bundle at `url`, reads its
// identifier, enables or disables it through `service`, and answers a client
// connection (not resumed) to the service of that identifier; for an enabled
// item that connection starts the bundle again when it finds the service not
// running (see `xpc::ConnectionOptions::executable`). On failure it
// answers null and, when `error` is given, sets it (kPOSIXErrorDomain, code 22):
// failure reason "failed to load bundle" or "bundle has no identifier" with the
// location under kURLErrorKey, or "SMLoginItemSetEnabled() failed" alone.
// `queue`: the connection's queue on a shared run loop (see
// `xpc::ConnectionOptions::queue`); null: a thread of its own.
std::shared_ptr<xpc::Connection> loginItemConnection(const std::filesystem::path& url, bool enabled,
                                                     archive::ErrorObject* error, LoginItemService& service,
                                                     std::shared_ptr<dispatch::Queue> queue = nullptr);
// The first steps of `loginItemConnection` for an enabled item, without waiting
// for its program: opens the bundle, reads its identifier and starts it through
// `service.startEnabled`. Answers the identifier, whose start
// `service.startProgress` then tells, or nothing with `error` set as
// `loginItemConnection` sets it.
std::optional<std::string> startLoginItem(const std::filesystem::path& url, archive::ErrorObject* error,
                                          LoginItemService& service);
// The connection `loginItemConnection` answers for the enabled item at `url` (its
// last step), once the item was started.
std::shared_ptr<xpc::Connection> enabledLoginItemConnection(const std::filesystem::path& url,
                                                            std::shared_ptr<dispatch::Queue> queue = nullptr);
// Where the bundle `name` lies in the main bundle: `<mainBundle>/LoginItems/<name>`.
std::filesystem::path loginItemURL(const std::string& name, const std::filesystem::path& mainBundle);
// `loginItemConnection` for the bundle `name` in the main bundle.
std::shared_ptr<xpc::Connection> loginItemConnectionNamed(const std::string& name, bool enabled,
                                                          archive::ErrorObject* error, LoginItemService& service,
                                                          const std::filesystem::path& mainBundle,
                                                          std::shared_ptr<dispatch::Queue> queue = nullptr);

}  // namespace platform::loginitems
