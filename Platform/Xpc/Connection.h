// Connections of local IPC: a client's connection to a named service, and the
// connections a service's `Listener` accepts.
//
// A connection carries invocations both ways. Each side may export one object
// under an exported interface (the methods the peer may call on it) and reaches the
// peer's exported object through a remote proxy described by the remote object
// interface. A method either has a reply (the caller passes a reply block) or is a
// one-way message (an event).
//
// Queues. Every connection has its own serial queue (`queue()`) on a thread of its
// own, unless it was put on a queue of a shared run loop (a listener's
// `ListenerOptions::connectionQueue`, such as the main queue, or a client's
// `ConnectionOptions::queue`): then that queue is its `queue()`, its socket is
// watched on that loop and it has no thread. A client on a shared loop connects
// on a queue of the pool, so that the loop never waits for a service to start. The
// exported object's invocations, reply blocks, proxy error handlers, and the
// interruption and invalidation handlers all run on `queue()`, one at a time, in
// the order the peer's messages arrived (save requests held at their cap, see
// `ConnectionOptions::maxUnansweredRequests`). Sending (proxy calls, `Reply` calls) may
// happen on any thread and does not wait for the peer, except the synchronous
// proxy. A connection may be destroyed on any thread; one on a shared loop
// leaves that loop running.
//
// Replies. For each invocation with a reply either the reply block or the proxy's
// error handler runs, never both, and at most once.
//
// Interruption and invalidation.
// - A client connection whose service went away (the process ended, or closed the
//   socket) is interrupted: every outstanding reply fails through its proxy's
//   error handler with `ConnectionError::interrupted`, then the interruption
//   handler runs. The connection stays usable; the next message starts the service
//   again and goes to the new process.
//   Messages that never reached the service are not failed: a connection made
//   just as the service ended (left unaccepted in its listening socket's queue and
//   reset with our messages unread, before the service sent or read anything on
//   it), or a message the link did not take whole. They go out again on a new
//   link, which starts the service when nobody listens, at most three times each;
//   no interruption is told for a link the service never served.
// - Invalidation is terminal: `invalidate()`, a refusal by the service, a
//   malformed or oversized message from the peer, or, for a connection a listener
//   accepted, the client going away. Outstanding replies fail with
//   `ConnectionError::invalidated`, the invalidation handler runs once, and every
//   handler and the exported object are released (so objects that
//   the handlers hold are freed). Later sends fail through the proxy's error
//   handler with `invalidated`.
// One-way messages. A one-way message that cannot be delivered (the service cannot
// be reached or started, the connection is or becomes invalid before it went out,
// the peer has gone when it is written, or it is over the size cap) fails once
// through its proxy's error handler, on the connection's queue, with the same
// errors as replies. One written to a live link counts as delivered.
// Messages to a peer that has gone are dropped; the process never gets SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Interface.h"
#include "Platform/Xpc/Wire.h"

namespace platform::xpc {

// Errors a connection reports through proxy error handlers.
enum class ConnectionError : int64_t {
    // The service went away while the reply was outstanding; the connection
    // stays usable.
    interrupted = 1,
    // The connection is invalid (terminal).
    invalidated = 2,
    // The service could not be reached or started; the connection stays usable
    // and the next message tries again.
    serviceUnavailable = 3,
    // The message is larger than the connection's cap and was not sent.
    messageTooLarge = 4,
};
constexpr std::string_view errorDomain(ConnectionError) { return "Platform.Xpc.ConnectionError"; }

using ErrorHandler = std::function<void(const archive::ErrorObject&)>;
using ReplyBlock = std::function<void(Values)>;

// The credentials of a connected peer process.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class Connection;

// Sends the reply of one invocation, from any thread. Only the first call sends;
// later calls do nothing. A reply to a connection that has gone is dropped.
// Throws std::invalid_argument when the values do not match the method's reply
// slots (a programming error). Dropping every copy without calling it sends
// nothing: the caller's reply stays outstanding until the connection ends.
class Reply {
public:
    Reply() = default;
    void operator()(Values values) const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Connection;
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// One call of the peer on the exported object.
struct Invocation {
    std::string selector;
    const Method* method = nullptr;
    Values arguments;
    // Empty for a one-way method.
    Reply reply;
    // The connection it arrived on (the object may be exported on several).
    std::shared_ptr<Connection> connection;
};

// The object a connection exports. Runs on the connection's queue.
class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    virtual void invoke(Invocation invocation) = 0;
};

// An exported object made of one handler per selector. Unknown selectors (of the
// interface but without a handler) are answered with nothing: one-way messages are
// dropped, and invocations keep their reply outstanding.
class MethodTable : public ExportedObject {
public:
    using Handler = std::function<void(Invocation&)>;
    MethodTable& on(std::string selector, Handler handler);
    void invoke(Invocation invocation) override;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

// The proxy of the peer's exported object, with the error handler given when it
// was made. Keeps its connection alive.
class RemoteProxy {
public:
    // Sends `selector` with `arguments`. A method with a reply needs `reply`;
    // either it or the error handler runs later on the connection's queue. A
    // one-way method takes no reply block.
    //
    // Throws std::invalid_argument on a programming error: a selector the remote
    // interface does not have (or no remote interface), arguments that do not
    // match its slots, a missing or superfluous reply block.
    //
    // The synchronous proxy returns only after the reply block or the error
    // handler has run (on the connection's queue); calling it on the connection's
    // own queue (or, for a connection on a shared run loop, on that loop's
    // thread) throws std::logic_error, since it would wait for itself.
    void invoke(std::string_view selector, Values arguments = {}, ReplyBlock reply = {});

    bool isSynchronous() const { return synchronous_; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }

private:
    friend class Connection;
    RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler, bool synchronous)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)), synchronous_(synchronous) {}
    std::shared_ptr<Connection> connection_;
    ErrorHandler errorHandler_;
    bool synchronous_;
};

struct ConnectionOptions {
    // Messages larger than this are refused on sending and close the connection
    // on receiving.
    std::size_t maxMessageSize = wire::kDefaultMaxMessageSize;
    // How long a client waits for a service it started to accept connections.
    std::chrono::milliseconds launchTimeout{10'000};
    // Delay before the first retry of a service that just failed to start; it
    // doubles with each further failure, up to `maxLaunchBackoff`.
    std::chrono::milliseconds launchBackoff{50};
    std::chrono::milliseconds maxLaunchBackoff{2'000};
    // A service started here before whose instance ran less than `steadyRun`
    // (one that crashes right after it serves, or as it starts) is started again
    // only `restartBackoff` after that instance ended, twice as long after each
    // further such start, up to `maxRestartBackoff`; an instance that ran
    // `steadyRun` makes the next wait `restartBackoff` again. Each wait is
    // logged once.
    std::chrono::milliseconds restartBackoff{1'000};
    std::chrono::milliseconds maxRestartBackoff{60'000};
    std::chrono::milliseconds steadyRun{60'000};
    // The program that serves the service, started when it does not run (a
    // registered login item's); a bare file name is looked up in the search path
    // (`setServiceSearchPath`), as the service name is when this is empty. Either
    // way it must be a regular executable file that only its owner (this user or
    // root) can change.
    std::filesystem::path executable;
    // A client's queue on a shared run loop (made with `Queue::onRunLoop`), to run
    // on instead of a thread of its own: a caller whose replies go on to that loop
    // anyway (the main queue's) then gets them without a second thread's wake-up.
    // `toService` throws std::invalid_argument for a queue bound to no run loop.
    std::shared_ptr<dispatch::Queue> queue;
    // Sending never waits for the peer: what its socket does not take at once
    // waits in the connection's outgoing buffer and goes out as the peer reads.
    // A peer that has taken none of it for `sendStallLimit`, or leaves more than
    // `maxQueuedBytes` waiting (at least one message of `maxMessageSize`), has
    // stopped reading: its link is closed (one log line names its pid), which
    // invalidates an accepted connection and interrupts a client's. Time in
    // which the peer may hold our bytes for our own sake does not count: while
    // requests of ours wait for its answers (it works for us, and may read no
    // more of us until it has answered), and while we do not read it (its
    // requests wait at our caps, and a peer that waits to write may not read).
    std::chrono::milliseconds sendStallLimit{10'000};
    std::size_t maxQueuedBytes = 8u << 20;
    // Reading is bounded as well: past `maxUnansweredRequests` requests of the
    // peer read and not yet answered (their `Reply` neither called nor dropped),
    // the connection holds the peer's further requests until an answer goes out;
    // the peer's answers and one-way messages are handled as they come (so a
    // held request is handled after one-way messages that came later). It reads
    // no more once the held requests take `maxUnhandledBytes` (the last chunk
    // read may hold a little more); the peer's socket then holds the sender, and
    // a peer that has gone meanwhile is noticed once its requests are answered.
    // A client's messages that wait for a link count against `maxQueuedBytes`:
    // beyond it a message fails with `serviceUnavailable` while the client
    // connects, and with `interrupted` when it is kept for a new link because
    // the service went and the client has not noticed yet (it is not reading).
    std::size_t maxUnansweredRequests = 32;
    std::size_t maxUnhandledBytes = 256u << 10;
    // A frame of the peer that has not arrived whole, of which nothing more came
    // for this long while the connection read, closes the link (one log line
    // names the pid), as a stalled peer does. Time in which the connection did
    // not read (its requests held at the caps) does not count.
    std::chrono::milliseconds frameTimeout{10'000};
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A connection to the service `serviceName` (letters, digits, '.', '_' and
    // '-'; throws std::invalid_argument otherwise). Nothing happens until
    // `resume()` and the first message: that connects to the service's socket and,
    // when the service is not running, starts its executable (see
    // `setServiceSearchPath` and docs/ipc.md). Connecting and starting run on the
    // connection's queue (on a queue of the pool for a connection on a shared
    // loop), which waits meanwhile (at most `launchTimeout`); the sender does not.
    // A service that cannot be reached fails the waiting requests with
    // `serviceUnavailable`, and the next message tries again.
    //
    // While a `LoopbackService` of that name exists in the process, the
    // connection reaches it instead (see Loopback.h).
    static std::shared_ptr<Connection> toService(std::string serviceName, ConnectionOptions options = {});

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& serviceName() const;
    bool isClient() const;

    // Configuration; set before `resume()`. Any thread.
    void setExportedInterface(std::shared_ptr<const Interface> interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteObjectInterface(std::shared_ptr<const Interface> interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // A client's introduction: a one-way method of the remote interface (set
    // that first) with its arguments, which goes first on every link the
    // connection makes: its first, one after a link that could not be made, one
    // after an interruption. A service started anew thus hears it before any
    // other message, whichever message made the link. It is not sent twice when
    // the first message waiting for the link is that same message, and it makes
    // no link by itself. Throws std::invalid_argument as `RemoteProxy::invoke`
    // does, and std::logic_error on an accepted connection.
    void setIntroduction(std::string_view selector, Values arguments);

    // Proxies of the peer's exported object. Any thread.
    std::shared_ptr<RemoteProxy> remoteObjectProxy();
    std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(ErrorHandler handler);
    std::shared_ptr<RemoteProxy> synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler);

    // Starts delivering and sending. Messages sent before wait until then. Calling
    // it again does nothing. Any thread.
    void resume();
    // Configures and resumes in one step: exports `object` under
    // `exportedInterface`, sets `remoteInterface`, resumes, and returns the proxy
    // of the peer's object with `errorHandler` (none without a remote interface).
    // Any thread.
    std::shared_ptr<RemoteProxy> resume(std::shared_ptr<ExportedObject> object,
                                        std::shared_ptr<const Interface> exportedInterface,
                                        std::shared_ptr<const Interface> remoteInterface,
                                        ErrorHandler errorHandler = {});
    // Ends the connection for good (see the top of this file). Any thread;
    // calling it again does nothing.
    void invalidate();
    bool isInvalidated() const;

    // The queue every handler of this connection runs on.
    const std::shared_ptr<dispatch::Queue>& queue() const;

    // The peer of the current link, when there is one.
    std::optional<PeerCredentials> peerCredentials() const;

    // Internals of the listener and the loopback service (Impl is not public).
    struct Impl;
    static std::shared_ptr<Connection> make(std::unique_ptr<Impl> impl);
    Impl& internals() { return *impl_; }

private:
    friend class RemoteProxy;
    friend class Reply;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where a client looks for a service's executable, after the folder of its own
// executable: the folders in order. The executable's file name is the service
// name. Process-wide; any thread.
void setServiceSearchPath(std::vector<std::string> folders);
std::vector<std::string> serviceSearchPath();

// What the process may hold for its peers in all, across its connections: the
// bytes waiting to be sent (see `ConnectionOptions::maxQueuedBytes`, a client's
// messages kept for its next link included) and those read that are no handled
// message yet (a frame in part, requests held at their cap). Past it the links
// that hold the most are closed, the largest first, until the total is under it
// again, as ones whose peer stopped reading; a closed link's bytes leave the
// count at once. Process-wide; any thread.
inline constexpr std::size_t kDefaultQueuedBytesBudget = 64u << 20;
void setQueuedBytesBudget(std::size_t bytes);
std::size_t queuedBytesBudget();
// The bytes the process's connections hold for their peers now.
std::size_t queuedBytes();

// The environment variable through which a started service learns its name.
inline constexpr const char* kServiceNameVariable = "KORVEL_XPC_SERVICE";

}  // namespace platform::xpc
