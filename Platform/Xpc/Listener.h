// The listening side of local IPC: a service's listener.
//
// A listener binds the Unix stream socket `<runtime>/korvel-xpc/<service name>`,
// where <runtime> is $XDG_RUNTIME_DIR. The folder `korvel-xpc` is made 0700 when
// missing, whatever the umask, and must then be a real folder (not a link) owned
// by this user that neither group nor others may use; one of ours left narrower
// (0600 or 0000 by a narrow umask) is set to 0700, anything else is refused. At most one listener per service name runs
// at a time for the user (an instance lock beside the socket).
//
// Admission, for each incoming connection, on the listener's queue:
// 1. The peer's credentials (SO_PEERCRED): only the same user is admitted.
// 2. The optional extra check (`ListenerOptions::peerCheck`).
// 3. The delegate's `shouldAcceptNewConnection`, which configures and resumes the
//    connection and answers yes, or answers no. It may hop synchronously to the
//    main queue: the listener's queue is never the main queue.
// A refused peer receives a refusal, which invalidates its connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Connection.h"

namespace platform::xpc {

class Listener;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // Runs on the listener's queue. Configure `connection` (interfaces, exported
    // object, handlers), resume it and answer true to admit it; false refuses it.
    virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
    // Whether a request of `connection` is being carried out now, rather than
    // waiting its turn behind others (see `ListenerOptions::idleTime`). Runs on
    // the listener's queue with the listener's lock held: it may not call the
    // listener. By default every request not answered yet counts as carried out.
    virtual bool isServing(const Connection& connection) {
        (void)connection;
        return true;
    }
};

struct ListenerOptions {
    ConnectionOptions connection;
    // The queue the accepted connections run on, when they are not to have a
    // thread each: a queue made with `dispatch::Queue::onRunLoop` (such as the
    // main queue). Their sockets are then watched on that queue's run loop and
    // their handlers run on that queue, which is also their `queue()`; nothing on
    // that queue or its loop's thread may wait synchronously for them (the
    // synchronous proxy refuses to). Null: a thread and a queue of their own.
    std::shared_ptr<dispatch::Queue> connectionQueue;
    // Reads a connected peer's credentials; SO_PEERCRED when empty. Tests put a
    // fake here to play a foreign user.
    std::function<std::optional<PeerCredentials>(int fd)> credentials;
    // Takes the next waiting connection off the listening socket (accept4 with
    // close-on-exec when empty): a descriptor, or -1 with errno set. Tests put a
    // failing one here to play a process out of descriptors.
    std::function<int(int listenFd)> accept;
    // An extra admission check after the user check, on the listener's queue.
    std::function<bool(const PeerCredentials&)> peerCheck;
    // Runs once, on the listener's queue, when every connection admitted so far
    // has ended, from the first admission on (looked at every
    // `clientCheckInterval`): a service started on demand ends then, as nothing
    // is left to serve (`endsWithItsLastClient`).
    std::function<void()> lastClientGone;
    std::chrono::milliseconds clientCheckInterval{1000};
    // When not zero, `lastClientGone` also runs when no client has been admitted
    // this long after `resume`: a service started for a client that went away
    // before it connected does not stay for ever.
    std::chrono::milliseconds firstClientWait{0};
    // Connections served at once, in all and from one peer process (by its pid).
    // A peer beyond either cap is refused at once, with a log line, so that one
    // process cannot use up the service's descriptors and threads. When the
    // service is full, a connection gives way to the new one (closed, with a log
    // line), so that connections held and not used cannot lock the clients out:
    // 1. the oldest that has not sent a whole message yet, of a process that
    //    holds no fewer connections than the new one's, unless the new one's
    //    process has such a connection itself;
    // 2. else one of the process holding the most connections, at least two more
    //    than the new one's holds (so that two processes cannot push out each
    //    other's in turn), that is idle: none of its requests unanswered and none
    //    of its messages arrived or answered for `idleTime`, the longest idle
    //    first; failing that, one of that process's idle as long whose requests
    //    all wait their turn (`ListenerDelegate::isServing` says no): a process
    //    that queued a request on each of its many connections loses the one it
    //    used least. A connection whose request is being carried out, or that
    //    was busy within `idleTime`, never gives way; if the process holding the
    //    most has none to give, the next one is looked at, and so on.
    // Otherwise the new one is refused. A connection that cannot get descriptors
    // and threads anyway is refused alone, and a listener out of descriptors
    // pauses accepting for a while and then goes on.
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerPeer = 64;
    std::chrono::milliseconds idleTime{std::chrono::seconds(10)};
};

// Whether this process was started on demand by a client (kServiceNameVariable is
// set): such a service ends when its last client has gone.
bool startedOnDemand();
// Sets `options.lastClientGone` in a service started on demand: `ending` runs (the
// service's last log line), then the process ends; also when no client has come
// within a minute of the start.
void endsWithItsLastClient(ListenerOptions& options, std::function<void()> ending);

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Binds the service's socket. Throws std::runtime_error with the reason when
    // the folder is unsafe, another instance is running, or binding fails.
    static std::shared_ptr<Listener> forService(std::string serviceName, ListenerOptions options = {});
    // The listener of a service process started on demand: its name is the one
    // the starting client gave (kServiceNameVariable), else the file name of the
    // process's executable.
    static std::shared_ptr<Listener> serviceListener(ListenerOptions options = {});

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& serviceName() const;
    // Held strongly until `invalidate()`.
    void setDelegate(std::shared_ptr<ListenerDelegate> delegate);
    // Starts admitting connections. Any thread; returns at once.
    void resume();
    // Stops admitting, removes the socket and frees the name. Connections already
    // admitted are not touched.
    void invalidate();

    // The queue admission runs on.
    const std::shared_ptr<dispatch::Queue>& queue() const;

    struct Impl;

private:
    friend class LoopbackService;
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The folder that holds the services' sockets, checked (and made when missing)
// as described above. Throws std::runtime_error when it is unsafe or cannot be
// made. Honours $XDG_RUNTIME_DIR at each call.
std::filesystem::path socketFolder();

// A Unix stream socket listening at `path` (mode 0600; a file left there is
// replaced), with close-on-exec and the given extra `type` flags (e.g.
// SOCK_NONBLOCK). The socket is bound and listening under a temporary name and
// then renamed into place, so whoever sees the file can connect at once. Returns
// the descriptor, or -1 with the reason in `error`.
int listeningSocketAt(const std::filesystem::path& path, int backlog, int type, std::string& error);

}  // namespace platform::xpc
