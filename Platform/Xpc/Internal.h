// Internals shared by the connection, the listener and the loopback service.
// Not for callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Listener.h"

namespace platform::xpc::detail {

// The scope of the module's log lines.
inline constexpr std::string_view kScope = "Xpc";

// What a client's connector hands back: a connected socket, a refusal, or a
// failure with its reason.
struct ConnectResult {
    int fd = -1;
    std::string error;
};
using Connector = std::function<ConnectResult()>;

bool validServiceName(std::string_view name);
std::optional<PeerCredentials> socketPeerCredentials(int fd);
// Connects to the service's socket, starting the service when it is not running.
// Once `abandoned` answers true (the connection that asked has ended) it stops
// waiting and starts nothing.
ConnectResult connectToService(const std::string& name, const ConnectionOptions& options,
                               const std::function<bool()>& abandoned = {});
// Waits up to `limit` until no connectToService call is under way (tests, before
// they change the environment a start reads); whether none is.
bool waitForNoConnectUnderWay(std::chrono::milliseconds limit);
// Ends every service this process started on demand that still runs (tests, whose
// services must not outlive them) and waits up to `wait` for them to end; how many
// still run then.
std::size_t endServicesStartedHere(std::chrono::milliseconds wait);
// The loopback service registered under `name`, if any, connects instead.
std::optional<ConnectResult> connectToLoopback(const std::string& name);
// Sends a refusal and closes `fd`.
void refuseSocket(int fd);

// An accepted connection: on `queue` (one bound to a run loop) when given, else
// on a thread and a queue of its own.
std::shared_ptr<Connection> makeServerConnection(const std::string& name, int fd, PeerCredentials peer,
                                                 const ConnectionOptions& options,
                                                 std::shared_ptr<dispatch::Queue> queue);
// Throws std::invalid_argument when `options.connectionQueue` is set but is not
// bound to a run loop.
void checkConnectionQueue(const ListenerOptions& options);
// Ends the link of an accepted connection at once, as a crash of its process would.
void abortLink(Connection& connection);
// Whether the connection's socket is watched for the peer's bytes now (tests).
bool isReading(Connection& connection);
// What the peer of an accepted connection has done: whether a whole message of
// it has arrived, how many of its requests are read and not answered yet, and
// when a message of it last arrived whole or a request of it was last answered.
struct PeerActivity {
    bool heard = false;
    std::size_t unanswered = 0;
    std::chrono::steady_clock::time_point lastActive;
};
PeerActivity peerActivity(Connection& connection);
// Sends a refusal to the peer of an accepted connection and invalidates it.
void refuseConnection(Connection& connection);

}  // namespace platform::xpc::detail

namespace platform::xpc {

struct Listener::Impl {
    std::string name;
    ListenerOptions options;
    std::filesystem::path socketPath;
    int listenFd = -1;
    int instanceLockFd = -1;

    std::unique_ptr<dispatch::RunLoopThread> thread;
    std::shared_ptr<dispatch::Queue> queue;
    std::optional<dispatch::RunLoop::FdToken> watch;

    std::mutex mutex;
    std::shared_ptr<ListenerDelegate> delegate;
    bool resumed = false;
    bool invalidated = false;
    std::vector<std::shared_ptr<Connection>> accepted;
    // Watches `accepted` for `ListenerOptions::lastClientGone`.
    std::shared_ptr<dispatch::TimerSource> clientCheck;
    bool admittedAny = false;
    bool lastClientGoneRan = false;
    std::chrono::steady_clock::time_point resumedAt;

    // Set by the loopback service.
    std::function<bool()> refusesAll;
    std::function<void()> beforeAdmit;

    // Admits or refuses the peer on `fd` (on the listener's queue).
    void admit(Listener& self, int fd);
    // Why a peer is over a cap of `options` (empty: it is not). With `mutex` held.
    // A service that is full admits the peer when a connection gives way (see
    // `ListenerOptions::maxConnections`): that one is taken off `accepted` into
    // `givesWay`, and `why` says why it was chosen.
    std::string overCapLocked(const PeerCredentials& peer, std::shared_ptr<Connection>& givesWay, std::string& why);
    // The connection that gives way of a process holding at least two more than
    // `newcomer` (`held`: connections per process), or the end of `accepted`.
    std::vector<std::shared_ptr<Connection>>::iterator idleOfLargestHolderLocked(
        pid_t newcomer, std::size_t fromNewcomer, const std::map<pid_t, std::size_t>& held, std::string& why);
    // Accepting: the watch of the listening socket, and its pause while the
    // process is out of descriptors (`acceptPause` doubles up to a second).
    void watchSocketLocked(const std::weak_ptr<Listener>& weak);
    void acceptAll(Listener& self);
    void pauseAccepting(const std::weak_ptr<Listener>& weak, int error);
    std::chrono::milliseconds acceptPause{0};
    // On the listener's queue: runs `lastClientGone` once all admitted have ended.
    void checkClients();
    void closeSocket();
};

}  // namespace platform::xpc
