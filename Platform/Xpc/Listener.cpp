/*
 * Runs the accepting side of a service on a Unix domain socket. forService takes the instance lock
 * and binds the socket, and resume starts watching it on the listener's run loop thread. acceptAll
 * then drains waiting peers and queues each descriptor for admit, which checks credentials and
 * caps before asking the delegate. The mutex guards the accepted list, the delegate and the state
 * flags, and is released around the delegate's admission call. A delegate must be set before
 * resume, since a peer that finds none is refused.
 */
#include "Platform/Xpc/Listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "Platform/Logging/Logging.h"
#include "Platform/Logging/OutsideText.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/Xpc/Internal.h"

namespace platform::xpc {
namespace fs = std::filesystem;

namespace {
using detail::kScope;
}

// Until a Connection exists, a refusal goes through refuseSocket, which also closes the
// descriptor; after that it goes through refuseConnection.
void Listener::Impl::admit(Listener& self, int fd) {
    auto credentials = options.credentials ? options.credentials(fd) : detail::socketPeerCredentials(fd);
    if (!credentials) {
        platform::logging::log(platform::logging::Level::warning, kScope,
                               "service {} refused a peer without credentials", name);
        return detail::refuseSocket(fd);
    }
    // Only the service's own effective user gets in; even root is refused by a service that runs
    // as somebody else.
    if (credentials->uid != ::geteuid()) {
        platform::logging::log(platform::logging::Level::warning, kScope,
                               "service {} refused a peer of user {} (pid {})", name, credentials->uid,
                               credentials->pid);
        return detail::refuseSocket(fd);
    }
    if (options.peerCheck && !options.peerCheck(*credentials)) {
        platform::logging::log(platform::logging::Level::warning, kScope,
                               "service {} refused pid {}: the peer check failed", name, credentials->pid);
        return detail::refuseSocket(fd);
    }
    std::shared_ptr<Connection> givesWay;
    std::string givesWayWhy;
    {
        std::lock_guard lock(mutex);
        // Ended connections are dropped first, so that they neither count against the caps nor get
        // chosen to give way.
        std::erase_if(accepted, [](auto& c) { return c->isInvalidated(); });
        if (auto why = overCapLocked(*credentials, givesWay, givesWayWhy); !why.empty()) {
            platform::logging::log(platform::logging::Level::warning, kScope, "service {} refused pid {}: {}", name,
                                   credentials->pid, why);
            return detail::refuseSocket(fd);
        }
    }
    if (givesWay) {
        const auto idle = givesWay->peerCredentials();
        platform::logging::log(platform::logging::Level::warning, kScope,
                               "service {} has {} connections (cap): it closes one of pid {} {}, to admit pid {}", name,
                               options.maxConnections, idle ? idle->pid : 0, givesWayWhy, credentials->pid);
        // overCapLocked has already taken this connection off the list, so it can be ended here
        // without holding the mutex.
        givesWay->invalidate();
    }
    if (refusesAll && refusesAll()) return detail::refuseSocket(fd);
    if (beforeAdmit) beforeAdmit();

    std::shared_ptr<ListenerDelegate> currentDelegate;
    {
        // The mutex was released since the cap check, so the listener may have been invalidated
        // meanwhile. The copied pointer keeps the delegate alive during the call below even if
        // invalidate drops it.
        std::lock_guard lock(mutex);
        if (invalidated) return detail::refuseSocket(fd);
        currentDelegate = delegate;
    }
    // Out of descriptors or threads, the connection cannot be served: it alone
    // is refused.
    std::shared_ptr<Connection> connection;
    try {
        connection = detail::makeServerConnection(name, fd, *credentials, options.connection, options.connectionQueue);
    } catch (const std::exception& e) {
        platform::logging::log(platform::logging::Level::warning, kScope, "service {} refused pid {}: {}", name,
                               credentials->pid, platform::logging::outsideText(e.what()));
        return detail::refuseSocket(fd);
    }
    // Listed before the delegate sees it: the delegate resumes it, and from then on
    // it serves its peer, so an end of the service (the loopback's killPeer) at any
    // later moment must find it here.
    {
        std::lock_guard lock(mutex);
        accepted.push_back(connection);
    }
    bool admitted = false;
    try {
        // A missing delegate, an answer of false and an exception all leave admitted false and
        // take the same refusal path.
        admitted = currentDelegate && currentDelegate->shouldAcceptNewConnection(self, connection);
    } catch (const std::exception& e) {
        platform::logging::log(platform::logging::Level::warning, kScope, "service {} refused pid {}: {}", name,
                               credentials->pid, platform::logging::outsideText(e.what()));
    }
    if (!admitted) {
        {
            std::lock_guard lock(mutex);
            std::erase(accepted, connection);
        }
        detail::refuseConnection(*connection);
        return;
    }
    std::lock_guard lock(mutex);
    // Set only for peers the delegate took, so a refused peer does not make checkClients believe
    // that a client has come and gone.
    admittedAny = true;
}

// A text means refusal. An empty result means admission, with givesWay set when another connection
// has to be closed for it; the caller does that after unlocking.
std::string Listener::Impl::overCapLocked(const PeerCredentials& peer, std::shared_ptr<Connection>& givesWay,
                                          std::string& why) {
    // Connections without credentials are missing from this count, but still fill the service's
    // total through accepted.size().
    std::map<pid_t, std::size_t> held;
    for (const auto& c : accepted)
        if (auto other = c->peerCredentials()) ++held[other->pid];
    const auto own = held.find(peer.pid);
    const std::size_t fromPeer = own == held.end() ? 0 : own->second;
    // The peer's own cap comes first, so a process that has reached it cannot displace anybody.
    // With a cap of 4, the fifth connection is refused.
    if (fromPeer >= options.maxConnectionsPerPeer)
        return fmt::format("it has {} connections (cap {})", fromPeer, options.maxConnectionsPerPeer);
    if (accepted.size() < options.maxConnections) return {};
    auto chosen = accepted.end();
    // The oldest connection that never sent a message, of a process that holds
    // no fewer than the peer, to a peer that has none such itself (else peers
    // that hold idle connections would only push out each other's, as fast as
    // they connect, and a process that holds many could push out the new
    // connection of one that holds few before its first message is read).
    const auto silentFromPeer = std::any_of(accepted.begin(), accepted.end(), [&](const auto& c) {
        auto other = c->peerCredentials();
        return other && other->pid == peer.pid && !detail::peerActivity(*c).heard;
    });
    if (!silentFromPeer) {
        // New connections are appended, so the first match is the oldest. If the peer holds 2, a
        // silent connection of a process holding 2 may go, but not that of a process holding 1.
        chosen = std::find_if(accepted.begin(), accepted.end(), [&](auto& c) {
            auto other = c->peerCredentials();
            return !detail::peerActivity(*c).heard && (!other || held[other->pid] >= fromPeer);
        });
        if (chosen != accepted.end()) why = "that has sent nothing";
    }
    if (chosen == accepted.end()) chosen = idleOfLargestHolderLocked(peer.pid, fromPeer, held, why);
    // The text matches the margin in idleOfLargestHolderLocked: for a peer with 2 connections,
    // "more than 3" is the same as at least 4.
    if (chosen == accepted.end())
        return fmt::format(
            "the service has {} connections (cap {}), and no process that holds more than {} has one "
            "that is idle",
            accepted.size(), options.maxConnections, fromPeer + 1);
    // Ownership moves to the caller before the emptied entry is erased, so the connection survives
    // its removal from the list.
    givesWay = std::move(*chosen);
    accepted.erase(chosen);
    return {};
}

std::vector<std::shared_ptr<Connection>>::iterator Listener::Impl::idleOfLargestHolderLocked(
    pid_t newcomer, std::size_t fromNewcomer, const std::map<pid_t, std::size_t>& held, std::string& why) {
    std::vector<std::pair<std::size_t, pid_t>> holders;
    for (const auto& [pid, count] : held)
        if (pid != newcomer && count >= fromNewcomer + 2) holders.emplace_back(count, pid);
    // The largest holder is tried first; equal counts fall back to the higher pid.
    std::sort(holders.begin(), holders.end(), std::greater<>());
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [count, pid] : holders) {
        // The longest idle with nothing unanswered, else the longest idle whose
        // requests all wait their turn.
        auto idle = accepted.end();
        auto waiting = accepted.end();
        std::chrono::steady_clock::time_point idleSince, waitingSince;
        for (auto it = accepted.begin(); it != accepted.end(); ++it) {
            auto other = (*it)->peerCredentials();
            if (!other || other->pid != pid) continue;
            const auto activity = detail::peerActivity(**it);
            if (now - activity.lastActive < options.idleTime) continue;
            if (activity.unanswered == 0) {
                if (idle == accepted.end() || activity.lastActive < idleSince) {
                    idle = it;
                    idleSince = activity.lastActive;
                }
            } else if ((waiting == accepted.end() || activity.lastActive < waitingSince) && delegate &&
                       !delegate->isServing(**it)) {
                waiting = it;
                waitingSince = activity.lastActive;
            }
        }
        // An idle connection wins even over a waiting one that has been quiet for longer. If this
        // process has neither, the next smaller holder is tried.
        const auto chosen = idle != accepted.end() ? idle : waiting;
        if (chosen == accepted.end()) continue;
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - (idle != accepted.end() ? idleSince : waitingSince));
        why = fmt::format("{} for {} ms, of the {} it holds",
                          idle != accepted.end() ? "idle" : "whose requests wait their turn, quiet", since.count(),
                          count);
        return chosen;
    }
    return accepted.end();
}

// The caller holds the mutex, because this sets watch. The callback holds only a weak pointer, so
// the watch does not keep the listener alive.
void Listener::Impl::watchSocketLocked(const std::weak_ptr<Listener>& weak) {
    watch = thread->loop()->addFileDescriptor(listenFd, [weak] {
        if (auto self = weak.lock()) self->impl_->acceptAll(*self);
    });
}

void Listener::Impl::acceptAll(Listener& self) {
    std::shared_ptr<Listener> strong = self.shared_from_this();
    for (;;) {
        // The loop ends only when accept fails, so the socket must be non-blocking; otherwise the
        // run loop thread would hang here once no peer is left.
        int fd = options.accept ? options.accept(listenFd) : ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern a single attempt, so the next waiting peer is tried at once.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting(strong, errno);
            return;  // EAGAIN: all taken
        }
        // A success ends the shortage: the next one is logged again and starts from the shortest
        // pause.
        acceptPause = std::chrono::milliseconds(0);
        // The block holds a strong reference, so the listener outlives each descriptor still
        // waiting for admission.
        queue->async([strong, fd] { strong->impl_->admit(*strong, fd); });
    }
}

void Listener::Impl::pauseAccepting(const std::weak_ptr<Listener>& weak, int error) {
    // The listening socket stays readable while the peers wait: without the pause
    // the loop would spin until a descriptor is freed.
    std::lock_guard lock(mutex);
    // No watch means that the socket was closed or a pause is already under way, so there is
    // nothing to stop or retry.
    if (!watch) return;
    thread->loop()->removeFileDescriptor(*watch);
    watch.reset();
    // A zero pause marks the first failure of a row, so a long shortage is logged once and not at
    // every retry.
    if (acceptPause.count() == 0)
        platform::logging::log(platform::logging::Level::warning, kScope,
                               "service {} cannot accept connections: {}; trying again shortly", name,
                               std::strerror(error));
    // Starting from zero, the clamp gives 50 ms, then 100, 200, 400, 800 and from there on 1000.
    acceptPause = std::clamp(acceptPause * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    thread->loop()->addTimer(acceptPause, [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto& impl = *self->impl_;
        std::lock_guard lock(impl.mutex);
        // invalidate may have closed the socket during the pause; watching it again would then use
        // a descriptor of -1.
        if (!impl.invalidated && impl.listenFd >= 0 && !impl.watch) impl.watchSocketLocked(weak);
    });
}

void Listener::Impl::checkClients() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex);
        std::erase_if(accepted, [](auto& c) { return c->isInvalidated(); });
        // Covers a service whose first client never arrives: once firstClientWait has passed since
        // resume, it counts as abandoned. A wait of zero turns this off.
        const bool noneCame = !admittedAny && options.firstClientWait.count() > 0 &&
                              std::chrono::steady_clock::now() - resumedAt >= options.firstClientWait;
        if ((!admittedAny && !noneCame) || !accepted.empty() || lastClientGoneRan || invalidated) return;
        // Marked under the mutex before the handler runs, so later timer ticks cannot run it
        // again.
        lastClientGoneRan = true;
        handler = options.lastClientGone;
    }
    // Called without the mutex, so the handler may call invalidate on the listener.
    if (handler) handler();
}

void detail::checkConnectionQueue(const ListenerOptions& options) {
    if (options.connectionQueue && !options.connectionQueue->runLoop())
        throw std::invalid_argument(
            fmt::format("the connections' queue {} is not bound to a run loop", options.connectionQueue->label()));
}

bool startedOnDemand() {
    const char* name = std::getenv(kServiceNameVariable);
    return name && *name;
}

// Has to run before the options are handed to a listener, which keeps its own copy. It replaces
// any lastClientGone already set, and leaves the options alone when the process was not started on
// demand.
void endsWithItsLastClient(ListenerOptions& options, std::function<void()> ending) {
    if (!startedOnDemand()) return;
    options.firstClientWait = std::chrono::minutes(1);
    options.lastClientGone = [ending = std::move(ending)] {
        // The last chance to save state: _Exit runs no atexit handlers or static destructors and
        // flushes no stdio buffers.
        if (ending) ending();
        // Without unwinding: the service's threads may still run.
        std::_Exit(0);
    };
}

// Can be called repeatedly, since each descriptor is reset to -1 once closed. The order matters:
// the watch goes before its descriptor is closed, as the number may be reused, and the socket file
// goes before the lock is released. Otherwise a new instance could take the lock and bind, and
// have its fresh socket file deleted here.
void Listener::Impl::closeSocket() {
    if (clientCheck) clientCheck->cancel();
    // The thread is still null when forService cleans up after a failed bind, as only the
    // constructor creates it.
    if (watch && thread) thread->loop()->removeFileDescriptor(*watch);
    watch.reset();
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
        ::unlink(socketPath.c_str());
    }
    if (instanceLockFd >= 0) {
        ::close(instanceLockFd);
        instanceLockFd = -1;
    }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->thread = std::make_unique<dispatch::RunLoopThread>("xpc.listener");
    impl_->queue = dispatch::Queue::onRunLoop("Xpc.Listener." + impl_->name, impl_->thread->loop());
}

std::shared_ptr<Listener> Listener::forService(std::string serviceName, ListenerOptions options) {
    if (!detail::validServiceName(serviceName))
        throw std::invalid_argument(fmt::format("invalid service name \"{}\"", serviceName));
    detail::checkConnectionQueue(options);
    auto folder = socketFolder();
    auto impl = std::make_unique<Impl>();
    impl->name = serviceName;
    impl->options = std::move(options);
    impl->socketPath = folder / serviceName;

    // One instance per service and user: the instance lock is held for the
    // listener's life.
    const auto instancePath = folder / (serviceName + ".instance");
    // O_CLOEXEC keeps programs started by the service from inheriting the descriptor and with it
    // the lock. O_NOFOLLOW makes the open fail if the name is a symbolic link.
    int lockFd = ::open(instancePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        throw std::runtime_error(fmt::format("cannot open {}: {}", instancePath.string(), std::strerror(errno)));
    // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        throw std::runtime_error(fmt::format("service {} is already running", serviceName));
    }
    impl->instanceLockFd = lockFd;

    // A file left by an instance that ended without cleaning up is replaced.
    std::string error;
    const int fd = listeningSocketAt(impl->socketPath, 64, SOCK_NONBLOCK, error);
    if (fd < 0) {
        // Impl has no destructor that closes descriptors, so the lock must be released by hand
        // before throwing.
        impl->closeSocket();
        throw std::runtime_error(error);
    }
    impl->listenFd = fd;
    return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

// Binds under a temporary name and renames only once the socket has its mode and is listening. A
// client that finds the final path therefore never meets a half-prepared socket, and rename
// replaces a leftover file in one step.
int listeningSocketAt(const std::filesystem::path& path, int backlog, int type, std::string& error) {
    // The temporary name is as long as the final one, beside it.
    auto temporary = path;
    temporary += ".new";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Room is needed for the ending zero byte and the suffix: where sun_path has 108 bytes, as on
    // Linux, path may have at most 103.
    if (temporary.native().size() >= sizeof address.sun_path) {
        error = fmt::format("socket path {} is too long", path.string());
        return -1;
    }
    std::memcpy(address.sun_path, temporary.c_str(), temporary.native().size() + 1);
    ::unlink(temporary.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | type, 0);
    // The chain stops at the first failing step, so errno belongs to that step; it is saved below
    // before close and unlink can overwrite it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        error = fmt::format("cannot listen on {}: {}", path.string(), std::strerror(e));
        return -1;
    }
    return fd;
}

std::shared_ptr<Listener> Listener::serviceListener(ListenerOptions options) {
    std::string name;
    // A name from the environment wins over the executable's file name, so one program can serve
    // under different names.
    if (const char* given = std::getenv(kServiceNameVariable); given && *given) {
        name = given;
    } else if (auto exe = processinfo::ownExecutable()) {
        name = exe->filename().string();
    }
    return forService(std::move(name), std::move(options));
}

Listener::~Listener() {
    std::lock_guard lock(impl_->mutex);
    impl_->closeSocket();
}

const std::string& Listener::serviceName() const { return impl_->name; }

void Listener::setDelegate(std::shared_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(impl_->mutex);
    // Ignored after invalidate, which has let go of the delegate for good.
    if (!impl_->invalidated) impl_->delegate = std::move(delegate);
}

void Listener::resume() {
    std::lock_guard lock(impl_->mutex);
    // Repeated calls do nothing, and an invalidated listener cannot be started again.
    if (impl_->resumed || impl_->invalidated) return;
    impl_->resumed = true;
    if (impl_->listenFd < 0) return;  // a loopback listener has no socket
    std::weak_ptr<Listener> weak = weak_from_this();
    impl_->resumedAt = std::chrono::steady_clock::now();
    if (impl_->options.lastClientGone) {
        impl_->clientCheck = dispatch::TimerSource::create(impl_->queue);
        impl_->clientCheck->setEventHandler([weak] {
            if (auto self = weak.lock()) self->impl_->checkClients();
        });
        // The end of the last client is noticed by polling, so lastClientGone can run up to one
        // interval late.
        impl_->clientCheck->schedule(impl_->options.clientCheckInterval, impl_->options.clientCheckInterval);
        impl_->clientCheck->resume();
    }
    impl_->watchSocketLocked(weak);
}

void Listener::invalidate() {
    // Declared outside the locked block so that a last reference is released after unlocking; a
    // delegate whose destructor calls the listener would otherwise deadlock.
    std::shared_ptr<ListenerDelegate> delegate;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->invalidated) return;
        impl_->invalidated = true;
        // Stops new peers only: connections already accepted are not ended here.
        impl_->closeSocket();
        delegate = std::move(impl_->delegate);
        impl_->delegate = nullptr;
    }
}

const std::shared_ptr<dispatch::Queue>& Listener::queue() const { return impl_->queue; }

}  // namespace platform::xpc
