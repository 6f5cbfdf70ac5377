// What one peer may cost a process: a peer that stops reading holds up nobody and
// is closed after a limit, on either side; connections beyond the caps are
// refused at once; a peer's requests are read only as fast as they are answered;
// a frame sent in part is dropped after a while; what all peers hold waiting is
// under one budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Internal.h"
#include "Platform/Xpc/Xpc.h"
#include "TestInterfaces.h"
#include "support.h"

namespace {

using namespace platform::xpc;
using namespace std::chrono_literals;
using platform::archive::errorIs;
using platform::archive::ErrorObject;
using xpctest::waitUntil;

using xpctest::EchoDelegate;

using xpctest::rawConnect;

// An echo over `c`, waited for at most `timeout`: the answer, or empty.
std::string echoWithin(const std::shared_ptr<Connection>& c, const std::string& text,
                       std::chrono::milliseconds timeout = 30s) {
    auto answer = std::make_shared<std::string>();
    auto done = std::make_shared<platform::dispatch::Semaphore>();
    c->remoteObjectProxyWithErrorHandler([done](const ErrorObject&) {
         done->signal();
     })->invoke("echo:reply:", {text}, [answer, done](Values v) {
        *answer = *v.string(0);
        done->signal();
    });
    if (!done->waitFor(timeout)) return {};
    return *answer;
}

struct StallCase {
    const char* name;
    std::chrono::milliseconds stallLimit;
    std::size_t maxQueuedBytes;
};

class StalledClientTest : public ::testing::TestWithParam<StallCase> {};

// Every accepted connection runs on one shared loop, as the device service's
// do: a writer that waited for the stuck peer would hold up the others. Replies
// and events to a peer that never reads go out without waiting, until the limit
// of the case closes that peer alone.
TEST_P(StalledClientTest, IsClosedAloneAndHoldsUpNoOne) {
    xpctest::RuntimeFolder runtime;
    platform::dispatch::RunLoopThread shared("bounds.shared");
    ListenerOptions options;
    options.connectionQueue = platform::dispatch::Queue::onRunLoop("bounds.connections", shared.loop());
    options.connection.sendStallLimit = GetParam().stallLimit;
    options.connection.maxQueuedBytes = GetParam().maxQueuedBytes;
    auto listener = Listener::forService("xpc.stall", options);
    auto echo = std::make_shared<EchoDelegate>(xpctest::EchoOptions{.clientInterface = true});
    listener->setDelegate(echo);
    listener->resume();

    int stuck = rawConnect(runtime.path() / "korvel-xpc" / "xpc.stall");
    ASSERT_TRUE(waitUntil([&] { return echo->at(0) != nullptr; }));
    auto stuckServer = echo->at(0);
    auto good = Connection::toService("xpc.stall");
    good->setRemoteObjectInterface(xpctest::serviceInterface());
    good->resume();
    EXPECT_EQ(echoWithin(good, "first"), "first");

    // 5000 requests whose replies (and as many events) the peer never reads: about
    // 10 MB, far more than its socket takes.
    const std::string text(1000, 'r');
    std::vector<uint8_t> requests;
    for (uint64_t serial = 1; serial <= 5000; ++serial) {
        auto frame = wire::encodeFrame(
            {wire::MessageKind::invocation, serial, "echo:reply:", wire::archiveValues(Values{text})});
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < requests.size()) {
            ssize_t n = ::send(stuck, requests.data() + done, requests.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;  // closed by the service
            done += static_cast<std::size_t>(n);
        }
    });
    auto events = stuckServer->remoteObjectProxy();
    for (int i = 0; i < 5000; ++i) events->invoke("event:", {text});
    // The others are served meanwhile, well before the stuck peer's limit.
    EXPECT_EQ(echoWithin(good, "meanwhile", 5s), "meanwhile");

    EXPECT_TRUE(waitUntil([&] { return stuckServer->isInvalidated(); }));
    ::shutdown(stuck, SHUT_RDWR);
    writer.join();
    ::close(stuck);
    EXPECT_EQ(echoWithin(good, "after"), "after");
    EXPECT_FALSE(good->isInvalidated());
    good->invalidate();
}

INSTANTIATE_TEST_SUITE_P(Limits, StalledClientTest,
                         // Each case's other bound lies far beyond the tests' waits.
                         ::testing::Values(StallCase{"ReadsNothingForTheStallLimit", 300ms, 64u << 20},
                                           StallCase{"LeavesMoreThanTheCapUnread", 1h, 256u << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// A resumed client of the service `name` that counts its interruptions (the
// counter outlives the test: the handler may run after it).
std::shared_ptr<Connection> countingClient(const std::string& name, const ConnectionOptions& options,
                                           std::shared_ptr<std::atomic<int>> interruptions) {
    auto c = Connection::toService(name, options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->setInterruptionHandler([interruptions] { ++*interruptions; });
    c->resume();
    return c;
}

// The same bound on a client: a service that takes our messages no more ends the
// link instead of holding the sender; what did not go out fails, and the next
// message connects anew.
TEST(StalledServiceTest, InterruptsTheClientWithoutHoldingTheSender) {
    xpctest::RuntimeFolder runtime;
    std::string error;
    const auto path = socketFolder() / "xpc.deaf";
    int listening = listeningSocketAt(path, 8, 0, error);
    ASSERT_GE(listening, 0) << error;

    ConnectionOptions options;
    options.sendStallLimit = 300ms;
    auto interruptions = std::make_shared<std::atomic<int>>(0);
    auto c = countingClient("xpc.deaf", options, interruptions);
    // Shared with the handler: the messages still queued when the test ends fail
    // after it, on the connection's queue.
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto proxy = c->remoteObjectProxyWithErrorHandler([failed](const ErrorObject& e) {
        if (errorIs(e, ConnectionError::interrupted)) ++*failed;
    });
    // The service accepts and reads nothing.
    for (int i = 0; i < 3000; ++i) proxy->invoke("emit:", {std::string(2000, 'm')});
    int accepted = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(waitUntil([&] { return *interruptions > 0 && *failed > 0; }));
    EXPECT_FALSE(c->isInvalidated());
    c->invalidate();
    ::close(accepted);
    ::close(listening);
}

struct CapCase {
    const char* name;
    std::size_t maxConnections;
    std::size_t maxPerPeer;
    bool onePeer;  // all from one pid, else each from a pid of its own
};

class ConnectionCapTest : public ::testing::TestWithParam<CapCase> {};

// Beyond a cap a peer is refused at once; a connection that ends makes room.
TEST_P(ConnectionCapTest, RefusesTheSurplusAndAdmitsAgainOnceOneHasEnded) {
    xpctest::RuntimeFolder runtime;
    const auto& cap = GetParam();
    ListenerOptions options;
    options.maxConnections = cap.maxConnections;
    options.maxConnectionsPerPeer = cap.maxPerPeer;
    std::atomic<pid_t> nextPid{1000};
    options.credentials = [&, onePeer = cap.onePeer](int) {
        return std::optional<PeerCredentials>(
            PeerCredentials{onePeer ? pid_t{999} : nextPid.fetch_add(1), ::geteuid(), ::getegid()});
    };
    auto listener = Listener::forService("xpc.cap", options);
    auto echo = std::make_shared<EchoDelegate>(xpctest::EchoOptions{.clientInterface = true});
    listener->setDelegate(echo);
    listener->resume();

    const std::size_t admitted = std::min(cap.maxConnections, cap.maxPerPeer);
    std::vector<std::shared_ptr<Connection>> clients;
    for (std::size_t i = 0; i < admitted; ++i) {
        clients.push_back(Connection::toService("xpc.cap"));
        clients.back()->setRemoteObjectInterface(xpctest::serviceInterface());
        clients.back()->resume();
        EXPECT_EQ(echoWithin(clients.back(), "in"), "in") << i;
    }
    auto surplus = Connection::toService("xpc.cap");
    surplus->setRemoteObjectInterface(xpctest::serviceInterface());
    surplus->resume();
    EXPECT_EQ(echoWithin(surplus, "over"), "");
    EXPECT_TRUE(surplus->isInvalidated());

    clients.front()->invalidate();
    auto server = echo->at(0);
    ASSERT_TRUE(server);
    ASSERT_TRUE(waitUntil([&] { return server->isInvalidated(); }));
    auto next = Connection::toService("xpc.cap");
    next->setRemoteObjectInterface(xpctest::serviceInterface());
    next->resume();
    EXPECT_EQ(echoWithin(next, "room"), "room");
    for (auto& c : clients) c->invalidate();
    next->invalidate();
}

INSTANTIATE_TEST_SUITE_P(Caps, ConnectionCapTest,
                         ::testing::Values(CapCase{"PerPeer", 100, 3, true}, CapCase{"PerService", 4, 64, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames of "echo:reply:" requests for `serials` [first, first + count).
std::vector<uint8_t> echoRequests(uint64_t first, std::size_t count, std::size_t textSize) {
    const std::string text(textSize, 'q');
    std::vector<uint8_t> bytes;
    for (uint64_t serial = first; serial < first + count; ++serial) {
        auto frame = wire::encodeFrame(
            {wire::MessageKind::invocation, serial, "echo:reply:", wire::archiveValues(Values{text})});
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// Keeps the replies of its requests instead of answering them, until it is
// opened; counts the one-way messages it handled.
class Holder : public ListenerDelegate, public std::enable_shared_from_this<Holder> {
public:
    std::mutex mutex;
    std::vector<Reply> held;
    std::shared_ptr<Connection> connection;
    bool opened = false;
    std::atomic<int> emits{0};
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        auto table = std::make_shared<MethodTable>();
        // The connection may outlive the test.
        std::weak_ptr<Holder> weak = weak_from_this();
        table->on("echo:reply:", [weak](Invocation& i) {
            auto self = weak.lock();
            if (!self) return;
            std::unique_lock l(self->mutex);
            self->held.push_back(i.reply);
            if (!self->opened) return;
            l.unlock();
            i.reply({std::string("done")});
        });
        table->on("emit:", [weak](Invocation&) {
            if (auto self = weak.lock()) ++self->emits;
        });
        c->setExportedInterface(xpctest::serviceInterface());
        c->setExportedObject(table);
        {
            std::lock_guard l(mutex);
            connection = c;
        }
        c->resume();
        return true;
    }
    std::size_t count() {
        std::lock_guard l(mutex);
        return held.size();
    }
    std::shared_ptr<Connection> server() {
        std::lock_guard l(mutex);
        return connection;
    }
    void answerAll() {
        std::vector<Reply> replies;
        {
            std::lock_guard l(mutex);
            replies = held;
        }
        for (auto& r : replies) r({std::string("done")});
    }
    // Answers what it holds and every later request at once.
    void open() {
        {
            std::lock_guard l(mutex);
            opened = true;
        }
        answerAll();
    }
};

// A service `name` that answers "echo:reply:" on each connection (an `EchoDelegate`).
struct EchoingService {
    std::shared_ptr<Listener> listener;
    std::shared_ptr<EchoDelegate> echo = std::make_shared<EchoDelegate>();
    EchoingService(const std::string& name, const ListenerOptions& options)
        : listener(Listener::forService(name, options)) {
        listener->setDelegate(echo);
        listener->resume();
    }
};

// A service `name` whose connections hold their requests (a `Holder`), and a
// plain socket connected to it.
struct HoldingService {
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Holder> holder = std::make_shared<Holder>();
    int peer = -1;
    HoldingService(const xpctest::RuntimeFolder& runtime, const std::string& name, const ListenerOptions& options)
        : listener(Listener::forService(name, options)) {
        listener->setDelegate(holder);
        listener->resume();
        peer = rawConnect(runtime.path() / "korvel-xpc" / name);
    }
};

// The bytes `fd` wrote that its peer has not read yet.
std::size_t unreadByPeer(int fd) {
    int bytes = 0;
    EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &bytes), 0);
    return static_cast<std::size_t>(bytes);
}

// Writes all `size` bytes, waiting as long as the peer reads; false once it closed.
bool sendAll(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes as much of the bytes as the socket takes at once; how many that was.
std::size_t sendWhatFits(int fd, const uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    for (;;) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done;
        done += static_cast<std::size_t>(n);
    }
}

// Reads exactly `size` bytes within a minute each; false at the end of the stream.
bool readAll(int fd, uint8_t* data, std::size_t size) {
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 60'000) <= 0) return false;
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The next whole frame's message from `fd`; nullopt at the end of the stream.
std::optional<wire::Message> readFrame(int fd) {
    uint8_t header[wire::kFrameHeaderSize];
    if (!readAll(fd, header, sizeof header)) return std::nullopt;
    std::vector<uint8_t> message(*wire::peekFrameLength(header));
    if (!readAll(fd, message.data(), message.size())) return std::nullopt;
    return wire::decodeMessage(message);
}

// Reads from `fd` until `expected` bytes came or the stream ended; how many came.
std::size_t drain(int fd, std::size_t expected) {
    std::vector<uint8_t> chunk(64 * 1024);
    std::size_t got = 0;
    while (got < expected && readAll(fd, chunk.data(), std::min(chunk.size(), expected - got)))
        got += std::min(chunk.size(), expected - got);
    return got;
}

// A service that accepts nobody and reads nothing, under `name`: its listening socket.
int deafService(const std::string& name) {
    std::string error;
    const int fd = listeningSocketAt(socketFolder() / name, 8, 0, error);
    EXPECT_GE(fd, 0) << error;
    return fd;
}

// Keeps `queue` busy from the moment it runs the hold (the constructor waits for
// that) until `release` or the end of the hold. The semaphores are shared with the
// queue's block, which may still be returning from its wait after the hold is gone.
class QueueHold {
public:
    explicit QueueHold(const std::shared_ptr<platform::dispatch::Queue>& queue) {
        auto held = std::make_shared<platform::dispatch::Semaphore>();
        queue->async([held, release = release_] {
            held->signal();
            release->wait();
        });
        held->wait();
    }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;
    ~QueueHold() { release(); }
    void release() {
        if (!released_) release_->signal();
        released_ = true;
    }

private:
    std::shared_ptr<platform::dispatch::Semaphore> release_ = std::make_shared<platform::dispatch::Semaphore>();
    bool released_ = false;
};

struct FloodCase {
    const char* name;
    std::size_t maxMessageSize;
    std::size_t maxUnhandledBytes;
};

class FloodTest : public ::testing::TestWithParam<FloodCase> {};

// A peer that writes requests as fast as it can and reads nothing gets no more of
// them handled than the cap, and no more of its bytes read than the unhandled
// cap (whatever the cap of one message): the service stops reading, the socket
// holds the writer. Answers let the service read on.
TEST_P(FloodTest, RequestsBeyondTheCapWaitInThePeersSocket) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.maxMessageSize = GetParam().maxMessageSize;
    options.connection.maxUnansweredRequests = 4;
    options.connection.maxUnhandledBytes = GetParam().maxUnhandledBytes;
    HoldingService service(runtime, "xpc.flood", options);
    auto& holder = service.holder;
    const int peer = service.peer;
    ASSERT_TRUE(waitUntil([&] { return holder->server() != nullptr; }));
    auto server = holder->server();
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    // Far more than the caps and both sockets' buffers take; written until the
    // socket takes no more while the service has stopped reading.
    const auto requests = echoRequests(1, 64u << 10, 200);
    std::size_t written = 0;
    while (written < requests.size()) {
        ssize_t n = ::send(peer, requests.data() + written, requests.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
        if (!detail::isReading(*server)) {
            // Stopped: the socket takes nothing more (else the service read on).
            n = ::send(peer, requests.data() + written, requests.size() - written, MSG_NOSIGNAL);
            if (n < 0) break;
            written += static_cast<std::size_t>(n);
            continue;
        }
        pollfd pfd{peer, POLLOUT, 0};
        ::poll(&pfd, 1, 10);
    }
    EXPECT_LT(written, requests.size() / 2) << "the service read everything";
    // What the service took off the socket: the unhandled cap, give or take the
    // last chunk it read.
    EXPECT_LE(written - unreadByPeer(peer), GetParam().maxUnhandledBytes + (128u << 10));
    EXPECT_EQ(holder->count(), 4u);
    EXPECT_FALSE(server->isInvalidated());

    // Each answer lets one more request in.
    holder->answerAll();
    EXPECT_TRUE(waitUntil([&] { return holder->count() == 8; })) << holder->count();
    EXPECT_FALSE(server->isInvalidated());
    // Its end is read once the requests before it are answered.
    ::close(peer);
    EXPECT_TRUE(waitUntil([&] {
        holder->answerAll();
        return server->isInvalidated();
    }));
}

INSTANTIATE_TEST_SUITE_P(Caps, FloodTest,
                         ::testing::Values(FloodCase{"SmallMessages", 16u << 10, 64u << 10},
                                           FloodCase{"Defaults", ConnectionOptions{}.maxMessageSize,
                                                     ConnectionOptions{}.maxUnhandledBytes}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply dropped without being sent counts as answered too.
TEST(RequestCapTest, ADroppedReplyLetsTheNextRequestIn) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.maxUnansweredRequests = 2;
    HoldingService service(runtime, "xpc.drop", options);
    auto& holder = service.holder;
    const int peer = service.peer;
    const auto requests = echoRequests(1, 3, 10);
    ASSERT_EQ(::send(peer, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    ASSERT_TRUE(waitUntil([&] { return holder->count() == 2; }));
    {
        std::lock_guard l(holder->mutex);
        holder->held.clear();
    }
    EXPECT_TRUE(waitUntil([&] { return holder->count() == 1; }));
    ::close(peer);
}

struct PartialCase {
    const char* name;
    std::size_t headerBytes;  // of the 4 of the frame header
    std::size_t bodyBytes;    // of the message announced
};

class PartialFrameTest : public ::testing::TestWithParam<PartialCase> {};

// A peer that sends part of a frame and nothing more loses its connection after
// the frame time-out; others go on being served.
TEST_P(PartialFrameTest, ClosesTheConnectionAfterTheFrameTimeout) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.frameTimeout = 300ms;
    auto listener = Listener::forService("xpc.partial", options);
    auto echo = std::make_shared<EchoDelegate>(xpctest::EchoOptions{.clientInterface = true});
    listener->setDelegate(echo);
    listener->resume();

    int peer = rawConnect(runtime.path() / "korvel-xpc" / "xpc.partial");
    ASSERT_TRUE(waitUntil([&] { return echo->at(0) != nullptr; }));
    auto frame = echoRequests(1, 1, 1000);
    // A whole frame first: it is answered, and the time-out is the next frame's.
    ASSERT_EQ(::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    std::vector<uint8_t> answer(64 * 1024);
    ASSERT_GT(::recv(peer, answer.data(), answer.size(), 0), 0);
    const std::size_t part = GetParam().headerBytes + GetParam().bodyBytes;
    ASSERT_EQ(::send(peer, frame.data(), part, MSG_NOSIGNAL), static_cast<ssize_t>(part));

    auto server = echo->at(0);
    ASSERT_TRUE(waitUntil([&] { return server->isInvalidated(); }));
    EXPECT_EQ(::recv(peer, answer.data(), answer.size(), MSG_DONTWAIT), 0) << "the service closed its end";
    ::close(peer);

    auto good = Connection::toService("xpc.partial");
    good->setRemoteObjectInterface(xpctest::serviceInterface());
    good->resume();
    EXPECT_EQ(echoWithin(good, "next"), "next");
    good->invalidate();
}

INSTANTIATE_TEST_SUITE_P(Parts, PartialFrameTest,
                         ::testing::Values(PartialCase{"PartOfTheHeader", 2, 0}, PartialCase{"HeaderOnly", 4, 0},
                                           PartialCase{"PartOfTheMessage", 4, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replies that two peers leave unread: once all the process holds for its peers
// passes the budget, the link with the most is closed, and the other stays.
TEST(QueuedBudgetTest, ClosesTheLinkWithTheMostWaiting) {
    xpctest::RuntimeFolder runtime;
    const auto budget = queuedBytesBudget();
    setQueuedBytesBudget(2u << 20);
    ListenerOptions options;
    // Only the budget can close them within the test.
    options.connection.sendStallLimit = 1h;
    options.connection.maxQueuedBytes = 256u << 20;
    auto listener = Listener::forService("xpc.budget", options);
    auto echo = std::make_shared<EchoDelegate>();
    listener->setDelegate(echo);
    listener->resume();

    int small = rawConnect(runtime.path() / "korvel-xpc" / "xpc.budget");
    ASSERT_TRUE(waitUntil([&] { return echo->at(0) != nullptr; }));
    int large = rawConnect(runtime.path() / "korvel-xpc" / "xpc.budget");
    ASSERT_TRUE(waitUntil([&] { return echo->at(1) != nullptr; }));
    auto smallServer = echo->at(0);
    auto largeServer = echo->at(1);

    // About 1 MB of replies for the small peer, all handled.
    const auto few = echoRequests(1, 1000, 1000);
    std::thread smallWriter([&] { ::send(small, few.data(), few.size(), MSG_NOSIGNAL); });
    ASSERT_TRUE(waitUntil([&] { return echo->handledOn(smallServer) == 1000; }));
    smallWriter.join();
    // About 5 MB for the large one: past the budget.
    const auto many = echoRequests(1, 5000, 1000);
    std::thread largeWriter([&] {
        std::size_t done = 0;
        while (done < many.size()) {
            ssize_t n = ::send(large, many.data() + done, many.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;  // closed by the service
            done += static_cast<std::size_t>(n);
        }
    });
    EXPECT_TRUE(waitUntil([&] { return largeServer->isInvalidated(); }));
    ::shutdown(large, SHUT_RDWR);
    largeWriter.join();
    EXPECT_FALSE(smallServer->isInvalidated());
    EXPECT_LE(queuedBytes(), 2u << 20);
    ::close(large);
    ::close(small);
    EXPECT_TRUE(waitUntil([&] { return smallServer->isInvalidated(); }));
    setQueuedBytesBudget(budget);
}

// A client's messages that wait for the link (here: before `resume`) are bounded
// like a link's: beyond the cap they fail at once, and what was kept goes out
// without tripping the link's own cap.
TEST(ClientQueueTest, MessagesBeyondTheCapFailBeforeTheLinkIsUp) {
    xpctest::RuntimeFolder runtime;
    auto listener = Listener::forService("xpc.early", {});
    auto echo = std::make_shared<EchoDelegate>();
    listener->setDelegate(echo);
    listener->resume();

    ConnectionOptions options;
    options.maxMessageSize = 16u << 10;
    options.maxQueuedBytes = 256u << 10;
    auto c = Connection::toService("xpc.early", options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    std::atomic<int> unavailable{0};
    std::atomic<int> answered{0};
    auto proxy = c->remoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
        if (errorIs(e, ConnectionError::serviceUnavailable)) ++unavailable;
    });
    const int sent = 1000;
    for (int i = 0; i < sent; ++i) proxy->invoke("echo:reply:", {std::string(1000, 'e')}, [&](Values) { ++answered; });
    // The failures run on the connection's queue, in turn.
    c->queue()->sync([] {});
    EXPECT_GT(unavailable, 0);
    const int kept = sent - unavailable;
    EXPECT_LE(kept, 256);
    c->resume();
    EXPECT_TRUE(waitUntil([&] { return answered == kept; }));
    EXPECT_FALSE(c->isInvalidated());
    EXPECT_EQ(echoWithin(c, "after"), "after");
    c->invalidate();
}

// A connection ended while its connect waited on the queue neither reaches nor
// starts its service.
TEST(ClientQueueTest, AConnectionEndedBeforeItsConnectRanReachesNoService) {
    xpctest::RuntimeFolder runtime;
    const int listening = deafService("xpc.ended");
    auto c = Connection::toService("xpc.ended");
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    QueueHold hold(c->queue());
    c->resume();
    c->remoteObjectProxy()->invoke("emit:", {std::string("x")});  // its connect waits behind the held queue
    c->invalidate();
    hold.release();
    c->queue()->sync([] {});
    pollfd waiting{listening, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the ended connection reached its service";
    ::close(listening);
}

// Out of descriptors, the listener pauses accepting instead of spinning on the
// listening socket that stays readable, then accepts the waiting peer.
TEST(AcceptPauseTest, AFailedAcceptWaitsBeforeTheNextTry) {
    xpctest::RuntimeFolder runtime;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> failures;
    std::atomic<bool> failing{true};
    ListenerOptions options;
    options.accept = [&](int fd) {
        if (failing) {
            std::lock_guard l(mutex);
            failures.push_back(std::chrono::steady_clock::now());
            if (failures.size() >= 3) failing = false;
            errno = EMFILE;
            return -1;
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
    auto listener = Listener::forService("xpc.pause", options);
    auto echo = std::make_shared<EchoDelegate>(xpctest::EchoOptions{.clientInterface = true});
    listener->setDelegate(echo);
    listener->resume();

    auto c = Connection::toService("xpc.pause");
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    EXPECT_EQ(echoWithin(c, "in"), "in");
    std::lock_guard l(mutex);
    ASSERT_EQ(failures.size(), 3u);
    // The pause starts at 50 ms and doubles; a loaded machine only lengthens it.
    EXPECT_GE(failures[1] - failures[0], 50ms);
    EXPECT_GE(failures[2] - failures[1], 100ms);
    c->invalidate();
}

// Bytes read that are no message yet count in the process's budget: peers that
// each hold most of a large frame unfinished cost no more than the budget. Past
// it the links that hold the most are closed, no more of them than it takes, and
// the others finish their frames and are answered.
TEST(ReadBudgetTest, UnfinishedFramesStayUnderTheBudget) {
    xpctest::RuntimeFolder runtime;
    const auto budget = queuedBytesBudget();
    const auto before = queuedBytes();
    const std::size_t limit = (4u << 20) + (512u << 10);
    setQueuedBytesBudget(limit);
    ListenerOptions options;
    // Only the budget can close them within the test.
    options.connection.frameTimeout = 1h;
    EchoingService service("xpc.unfinished", options);
    auto& echo = service.echo;

    // A request of nearly the largest size, sent but for its last byte.
    const auto frame = echoRequests(1, 1, (1u << 20) - 256);
    ASSERT_LE(frame.size() - wire::kFrameHeaderSize, ConnectionOptions{}.maxMessageSize);
    constexpr std::size_t kPeers = 8;
    std::vector<int> peers;
    for (std::size_t i = 0; i < kPeers; ++i) {
        peers.push_back(rawConnect(runtime.path() / "korvel-xpc" / "xpc.unfinished"));
        ASSERT_TRUE(waitUntil([&] { return echo->at(i) != nullptr; }));
        // Returns once the service has read it all, or closed the link.
        sendAll(peers.back(), frame.data(), frame.size() - 1);
    }
    EXPECT_LE(queuedBytes(), limit);
    int answered = 0;
    int closed = 0;
    for (int peer : peers) {
        if (sendAll(peer, &frame.back(), 1) && readFrame(peer)) {
            ++answered;
        } else {
            ++closed;
        }
    }
    // Eight links of 1 MiB each against 4.5 MiB: four go, four stay.
    EXPECT_EQ(closed, 4);
    EXPECT_EQ(answered, 4);
    for (int peer : peers) ::close(peer);
    EXPECT_TRUE(waitUntil([&] { return queuedBytes() <= before; })) << queuedBytes();
    setQueuedBytesBudget(budget);
}

// Over the budget, only the client link with the most waiting is closed: its
// bytes leave the count at once, and a smaller link goes on and delivers all.
TEST(QueuedBudgetTest, ClosesOnlyTheLargestClientLink) {
    xpctest::RuntimeFolder runtime;
    const auto budget = queuedBytesBudget();
    setQueuedBytesBudget(2u << 20);
    const int smallService = deafService("xpc.small");
    const int largeService = deafService("xpc.large");
    ConnectionOptions options;
    options.sendStallLimit = 1h;
    auto smallInterrupted = std::make_shared<std::atomic<int>>(0);
    auto largeInterrupted = std::make_shared<std::atomic<int>>(0);
    auto small = countingClient("xpc.small", options, smallInterrupted);
    auto large = countingClient("xpc.large", options, largeInterrupted);

    const std::string text(2000, 'b');
    const std::size_t frameSize = wire::encodeFrame(wire::MessageKind::oneWay, 0, "emit:", {text}).size();
    // About 1 MB for the small link, most of which waits (its socket takes a fifth).
    constexpr std::size_t kSmall = 500;
    auto smallProxy = small->remoteObjectProxy();
    for (std::size_t i = 0; i < kSmall; ++i) smallProxy->invoke("emit:", {text});
    ASSERT_TRUE(waitUntil([&] { return queuedBytes() >= (512u << 10); }));
    // About 4 MB for the large one: past the budget while it is the larger.
    auto largeProxy = large->remoteObjectProxy();
    for (int i = 0; i < 2000; ++i) largeProxy->invoke("emit:", {text});
    EXPECT_TRUE(waitUntil([&] { return *largeInterrupted > 0; }));

    const int smallPeer = ::accept(smallService, nullptr, nullptr);
    ASSERT_GE(smallPeer, 0);
    EXPECT_EQ(drain(smallPeer, kSmall * frameSize), kSmall * frameSize);
    EXPECT_EQ(*smallInterrupted, 0);
    small->invalidate();
    large->invalidate();
    // The large link may be connecting again; the next test changes the environment.
    large->queue()->sync([] {});
    ::close(smallPeer);
    ::close(smallService);
    ::close(largeService);
    setQueuedBytesBudget(budget);
}

// A frame's time-out counts the time in which the service read and nothing came,
// not the time its own queue was busy while the rest waited in the socket.
TEST(FrameSilenceTest, TheServicesOwnPauseDoesNotCount) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.frameTimeout = 2s;
    EchoingService service("xpc.pause", options);
    auto& echo = service.echo;
    int peer = rawConnect(runtime.path() / "korvel-xpc" / "xpc.pause");
    ASSERT_TRUE(waitUntil([&] { return echo->at(0) != nullptr; }));
    auto server = echo->at(0);

    // A frame far larger than the socket takes; its start is read.
    const auto frame = echoRequests(1, 1, 900u << 10);
    const std::size_t first = 64u << 10;
    ASSERT_TRUE(sendAll(peer, frame.data(), first));
    ASSERT_TRUE(waitUntil([&] { return unreadByPeer(peer) == 0; }));
    // The service's queue is busy past the time-out while more waits in the socket.
    QueueHold busy(server->queue());
    const std::size_t sent = first + sendWhatFits(peer, frame.data() + first, frame.size() - first);
    ASSERT_LT(sent, frame.size());
    std::this_thread::sleep_for(options.connection.frameTimeout + 500ms);
    busy.release();

    // The service reads what waited, and the rest follows.
    ASSERT_TRUE(waitUntil([&] { return unreadByPeer(peer) == 0; }));
    EXPECT_TRUE(sendAll(peer, frame.data() + sent, frame.size() - sent));
    EXPECT_TRUE(readFrame(peer)) << "the service closed the link";
    EXPECT_FALSE(server->isInvalidated());
    ::close(peer);
}

// A service that works on a request of ours may hold the rest of what we send
// for as long as it works: its silence meanwhile is no stall.
TEST(StalledServiceTest, AServiceWorkingOnOurRequestIsNotCut) {
    xpctest::RuntimeFolder runtime;
    const int listening = deafService("xpc.busy");
    ConnectionOptions options;
    options.sendStallLimit = 300ms;
    auto interruptions = std::make_shared<std::atomic<int>>(0);
    auto c = countingClient("xpc.busy", options, interruptions);
    auto proxy = c->remoteObjectProxy();
    std::atomic<bool> answered{false};
    proxy->invoke("echo:reply:", {std::string("work")}, [&](Values) { answered = true; });
    // About 4 MB behind it, far more than the socket takes.
    const std::string text(2000, 'w');
    const std::size_t frameSize = wire::encodeFrame(wire::MessageKind::oneWay, 0, "emit:", {text}).size();
    constexpr std::size_t kEvents = 2000;
    for (std::size_t i = 0; i < kEvents; ++i) proxy->invoke("emit:", {text});

    const int service = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(service, 0);
    // Busy with other work far longer than the stall limit, then it reads our
    // request, answers it and reads the rest.
    std::this_thread::sleep_for(1500ms);
    auto request = readFrame(service);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->kind, wire::MessageKind::invocation);
    const auto reply =
        wire::encodeFrame({wire::MessageKind::reply, request->serial, "", wire::archiveValues({std::string("done")})});
    EXPECT_TRUE(sendAll(service, reply.data(), reply.size()));
    EXPECT_EQ(drain(service, kEvents * frameSize), kEvents * frameSize);
    EXPECT_TRUE(waitUntil([&] { return answered.load(); }));
    EXPECT_EQ(*interruptions, 0);
    c->invalidate();
    ::close(service);
    ::close(listening);
}

// A peer that waits until it can write to us reads nothing meanwhile: while our
// own cap keeps its requests in its socket, its silence is no stall.
TEST(HeldPeerTest, APeerHeldByOurCapIsNotCut) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    // Between the spells in which our cap holds it, the service reads the peer's
    // requests while the peer still writes them and so reads nothing: on a loaded
    // machine such a spell takes some hundred milliseconds, and more than a second
    // with the sanitized service unoptimised among a full run's tests, which a
    // tighter limit would take for a stall.
    options.connection.sendStallLimit = 3s;
    options.connection.maxMessageSize = 16u << 10;
    options.connection.maxUnhandledBytes = 16u << 10;
    HoldingService service(runtime, "xpc.held", options);
    auto& holder = service.holder;
    const int peer = service.peer;
    ASSERT_TRUE(waitUntil([&] { return holder->server() != nullptr; }));
    auto server = holder->server();
    server->setRemoteObjectInterface(xpctest::clientInterface());

    // The peer writes its requests in one go, more than the service and the
    // socket take while they wait, and reads only once the write is done.
    constexpr std::size_t kRequests = 2000;
    constexpr std::size_t kEvents = 300;
    const auto requests = echoRequests(1, kRequests, 200);
    std::size_t replies = 0;
    std::size_t events = 0;
    std::thread writer([&] {
        if (!sendAll(peer, requests.data(), requests.size())) return;
        while (replies < kRequests || events < kEvents) {
            auto message = readFrame(peer);
            if (!message) return;
            ++(message->kind == wire::MessageKind::reply ? replies : events);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return !detail::isReading(*server); }));
    // Events it cannot read meanwhile: more than its socket takes.
    auto proxy = server->remoteObjectProxy();
    for (std::size_t i = 0; i < kEvents; ++i) proxy->invoke("event:", {std::string(2000, 'e')});
    // Held far longer than the stall limit.
    std::this_thread::sleep_for(9s);
    holder->open();
    writer.join();
    EXPECT_EQ(replies, kRequests);
    EXPECT_EQ(events, kEvents);
    EXPECT_FALSE(server->isInvalidated());
    ::close(peer);
}

// Answers to the service's own requests pass requests that wait at the cap:
// two peers that both ask and answer do not wait on each other.
TEST(RequestCapTest, AnswersPassRequestsHeldAtTheCap) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.maxUnansweredRequests = 2;
    auto listener = Listener::forService("xpc.both", options);
    // Answers each request with the client's answer to the same question.
    class AsksBack : public ListenerDelegate {
    public:
        bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
            auto table = std::make_shared<MethodTable>();
            std::weak_ptr<Connection> weak = c;
            table->on("echo:reply:", [weak](Invocation& i) {
                auto connection = weak.lock();
                if (!connection) return;
                connection->remoteObjectProxy()->invoke("echo:reply:", {*i.arguments.string(0)},
                                                        [reply = i.reply](Values v) { reply({*v.string(0)}); });
            });
            c->setExportedInterface(xpctest::serviceInterface());
            c->setRemoteObjectInterface(xpctest::serviceInterface());
            c->setExportedObject(table);
            c->resume();
            return true;
        }
    };
    listener->setDelegate(std::make_shared<AsksBack>());
    listener->resume();

    auto c = Connection::toService("xpc.both");
    auto table = std::make_shared<MethodTable>();
    table->on("echo:reply:", [](Invocation& i) { i.reply({*i.arguments.string(0)}); });
    c->setExportedInterface(xpctest::serviceInterface());
    c->setExportedObject(table);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    // Sent before the link is up: all three go out before any answer of ours.
    std::atomic<int> answered{0};
    auto proxy = c->remoteObjectProxy();
    for (int i = 0; i < 3; ++i) proxy->invoke("echo:reply:", {std::string("ask")}, [&](Values) { ++answered; });
    c->resume();
    EXPECT_TRUE(waitUntil([&] { return answered == 3; }));
    c->invalidate();
}

// One-way messages pass requests that wait at the cap, too.
TEST(RequestCapTest, OneWayMessagesPassRequestsHeldAtTheCap) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.maxUnansweredRequests = 1;
    HoldingService service(runtime, "xpc.oneway", options);
    auto& holder = service.holder;
    const int peer = service.peer;
    auto bytes = echoRequests(1, 2, 10);
    const auto emit =
        wire::encodeFrame({wire::MessageKind::oneWay, 0, "emit:", wire::archiveValues({std::string("event")})});
    bytes.insert(bytes.end(), emit.begin(), emit.end());
    ASSERT_TRUE(sendAll(peer, bytes.data(), bytes.size()));
    ASSERT_TRUE(waitUntil([&] { return holder->emits == 1; }));
    EXPECT_EQ(holder->count(), 1u);
    holder->answerAll();
    EXPECT_TRUE(waitUntil([&] { return holder->count() == 2; }));
    ::close(peer);
}

// A client link whose peer has gone while the client does not read it (its own
// cap holds the peer's requests) keeps what is sent meanwhile for the next link
// only up to the link's cap; beyond it messages fail at once.
TEST(ClientQueueTest, MessagesForAGoneServiceAreBoundedWhileTheClientDoesNotRead) {
    xpctest::RuntimeFolder runtime;
    const int listening = deafService("xpc.gone");
    ConnectionOptions options;
    options.maxMessageSize = 16u << 10;
    options.maxUnansweredRequests = 1;
    options.maxUnhandledBytes = 16u << 10;
    options.maxQueuedBytes = 256u << 10;
    auto c = Connection::toService("xpc.gone", options);
    // Keeps the service's requests unanswered (until the end of the test, after
    // which the handler may still run).
    auto kept = std::make_shared<std::vector<Reply>>();
    auto keeping = std::make_shared<std::atomic<bool>>(true);
    auto table = std::make_shared<MethodTable>();
    auto mutex = std::make_shared<std::mutex>();
    table->on("echo:reply:", [kept, keeping, mutex](Invocation& i) {
        std::lock_guard l(*mutex);
        if (*keeping) kept->push_back(i.reply);
    });
    c->setExportedInterface(xpctest::serviceInterface());
    c->setExportedObject(table);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto proxy = c->remoteObjectProxyWithErrorHandler([failed](const ErrorObject&) { ++*failed; });
    proxy->invoke("emit:", {std::string("hello")});
    const int service = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(service, 0);
    // Requests to the client, more than it reads while its cap holds them; then
    // the service goes.
    const auto requests = echoRequests(1, 100, 1000);
    ASSERT_EQ(sendWhatFits(service, requests.data(), requests.size()), requests.size());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(*mutex);
        return !kept->empty() && !detail::isReading(*c);
    }));
    ::close(service);
    ::close(listening);

    const std::size_t before = queuedBytes();
    for (int i = 0; i < 2000; ++i) proxy->invoke("emit:", {std::string(2000, 'g')});
    EXPECT_TRUE(waitUntil([&] { return *failed > 0; }));
    EXPECT_LE(queuedBytes(), before + (256u << 10));
    {
        std::lock_guard l(*mutex);
        *keeping = false;
        kept->clear();
    }
    c->invalidate();
}

struct GiveWayCase {
    const char* name;
    // What each idle connection sent: nothing, or a frame in part.
    std::size_t bytesSent;
};

class GiveWayTest : public ::testing::TestWithParam<GiveWayCase> {};

// A full service admits a fresh client when a connection that never sent a
// message gives way (the oldest first); a connection that has sent one stays.
TEST_P(GiveWayTest, AnIdleConnectionMakesRoomForAFreshClient) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.maxConnections = 4;
    std::atomic<pid_t> nextPid{2000};
    options.credentials = [&](int) {
        return std::optional<PeerCredentials>(PeerCredentials{nextPid.fetch_add(1), ::geteuid(), ::getegid()});
    };
    EchoingService service("xpc.full", options);
    auto& echo = service.echo;

    auto first = Connection::toService("xpc.full");
    first->setRemoteObjectInterface(xpctest::serviceInterface());
    first->resume();
    EXPECT_EQ(echoWithin(first, "first"), "first");
    const auto frame = echoRequests(1, 1, 1000);
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(rawConnect(runtime.path() / "korvel-xpc" / "xpc.full"));
        ASSERT_TRUE(waitUntil([&] { return echo->asked == i + 2; }));
        if (GetParam().bytesSent > 0) {
            ASSERT_TRUE(sendAll(idle.back(), frame.data(), GetParam().bytesSent));
        }
    }

    auto fresh = Connection::toService("xpc.full");
    fresh->setRemoteObjectInterface(xpctest::serviceInterface());
    fresh->resume();
    EXPECT_EQ(echoWithin(fresh, "fresh"), "fresh");
    // The oldest idle one gave way.
    uint8_t byte = 0;
    EXPECT_FALSE(readAll(idle.front(), &byte, 1));
    EXPECT_EQ(echoWithin(first, "still"), "still");
    first->invalidate();
    fresh->invalidate();
    for (int fd : idle) ::close(fd);
}

// A peer that holds an idle connection itself pushes out no other: peers that
// hold idle connections and connect again as soon as one is closed would only
// push out each other's.
TEST(CrowdedServiceTest, APeerWithAnIdleConnectionPushesOutNoOther) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.maxConnections = 2;
    std::atomic<pid_t> peerPid{3000};
    options.credentials = [&](int) {
        return std::optional<PeerCredentials>(PeerCredentials{peerPid.load(), ::geteuid(), ::getegid()});
    };
    EchoingService service("xpc.crowded", options);
    auto& echo = service.echo;
    const auto path = runtime.path() / "korvel-xpc" / "xpc.crowded";
    std::vector<int> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(rawConnect(path));
        ASSERT_TRUE(waitUntil([&] { return echo->asked == i + 1; }));
    }
    const int again = rawConnect(path);
    auto refusal = readFrame(again);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, wire::MessageKind::refusal);
    ::close(again);

    peerPid = 3001;
    auto fresh = Connection::toService("xpc.crowded");
    fresh->setRemoteObjectInterface(xpctest::serviceInterface());
    fresh->resume();
    EXPECT_EQ(echoWithin(fresh, "fresh"), "fresh");
    fresh->invalidate();
    for (int fd : idle) ::close(fd);
}

// Whether the peer of `fd` has closed it (its end shut down), read or not.
bool closedByPeer(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Answers "echo:reply:" at once, but keeps the replies of "hold"; counts what
// it handled, and tells the listener whether it is carrying out a request.
class Keeper : public ListenerDelegate, public std::enable_shared_from_this<Keeper> {
public:
    std::atomic<int> asked{0};
    std::atomic<int> handled{0};
    std::atomic<bool> serving{false};
    std::mutex mutex;
    std::vector<Reply> kept;
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        ++asked;
        auto table = std::make_shared<MethodTable>();
        std::weak_ptr<Keeper> weak = weak_from_this();
        table->on("echo:reply:", [weak](Invocation& i) {
            auto self = weak.lock();
            if (!self) return;
            if (*i.arguments.string(0) == "hold") {
                std::lock_guard l(self->mutex);
                self->kept.push_back(i.reply);
            } else {
                i.reply({*i.arguments.string(0)});
            }
            ++self->handled;
        });
        table->on("emit:", [weak](Invocation&) {
            if (auto self = weak.lock()) ++self->handled;
        });
        c->setExportedInterface(xpctest::serviceInterface());
        c->setExportedObject(table);
        c->resume();
        return true;
    }
    bool isServing(const Connection&) override { return serving; }
};

struct HolderCase {
    const char* name;
    // How many connections the largest process holds, and what each sent: a
    // one-way message, or a request left unanswered.
    int held;
    bool request;
    bool serving;  // whether those requests are being carried out
    std::chrono::milliseconds idleTime;
    int newcomerHolds;  // connections the new client's process holds already
    bool admitted;
};

class HolderTest : public ::testing::TestWithParam<HolderCase> {};

// A full service admits a process that holds few connections at the cost of the
// longest idle one of a process that holds at least two more, whose connection
// has nothing unanswered and has been quiet for the idle time, or whose requests
// only wait their turn; a connection busy within the idle time, or whose request
// is being carried out, stays, and so do those of a process that holds one more.
TEST_P(HolderTest, AProcessThatHoldsManyGivesWayOnlyWhatItDoesNotUse) {
    const auto& c = GetParam();
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.maxConnections = 4;
    options.idleTime = c.idleTime;
    std::atomic<pid_t> peerPid{4000};
    options.credentials = [&](int) {
        return std::optional<PeerCredentials>(PeerCredentials{peerPid.load(), ::geteuid(), ::getegid()});
    };
    auto listener = Listener::forService("xpc.holder", options);
    auto keeper = std::make_shared<Keeper>();
    keeper->serving = c.serving;
    listener->setDelegate(keeper);
    listener->resume();
    const auto path = runtime.path() / "korvel-xpc" / "xpc.holder";

    // The largest holder, one message after the other (so the first is the
    // longest idle).
    const auto frame =
        c.request ? wire::encodeFrame(wire::MessageKind::invocation, 1, "echo:reply:", Values{std::string("hold")})
                  : wire::encodeFrame(wire::MessageKind::oneWay, 0, "emit:", Values{std::string("m")});
    std::vector<int> held;
    for (int i = 0; i < c.held; ++i) {
        held.push_back(rawConnect(path));
        ASSERT_TRUE(waitUntil([&] { return keeper->asked == i + 1; }));
        ASSERT_TRUE(sendAll(held.back(), frame.data(), frame.size()));
        ASSERT_TRUE(waitUntil([&] { return keeper->handled == i + 1; }));
    }
    // The others: working clients of their own processes, then the new client's
    // process.
    std::vector<std::shared_ptr<Connection>> others;
    auto connect = [&](pid_t pid) {
        peerPid = pid;
        auto connection = Connection::toService("xpc.holder");
        connection->setRemoteObjectInterface(xpctest::serviceInterface());
        connection->resume();
        return connection;
    };
    for (int i = c.held; i < static_cast<int>(options.maxConnections) - c.newcomerHolds; ++i) {
        others.push_back(connect(4100 + i));
        ASSERT_EQ(echoWithin(others.back(), "in"), "in");
    }
    for (int i = 0; i < c.newcomerHolds; ++i) {
        others.push_back(connect(4200));
        ASSERT_EQ(echoWithin(others.back(), "in"), "in");
    }

    auto fresh = connect(4200);
    EXPECT_EQ(echoWithin(fresh, "fresh"), c.admitted ? "fresh" : "");
    EXPECT_EQ(fresh->isInvalidated(), !c.admitted);
    // The longest idle of the holder gave way (closed before the new client was
    // admitted), and only it.
    EXPECT_EQ(closedByPeer(held.front()), c.admitted);
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(closedByPeer(held[i])) << i;
    for (auto& other : others) EXPECT_EQ(echoWithin(other, "still"), "still");
    fresh->invalidate();
    for (auto& other : others) other->invalidate();
    for (int fd : held) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, HolderTest,
                         ::testing::Values(HolderCase{"IdleConnectionGivesWay", 3, false, false, 0ms, 0, true},
                                           HolderCase{"ConnectionBusyWithinTheIdleTimeStays", 3, false, false, 1h, 0,
                                                      false},
                                           HolderCase{"RequestWaitingItsTurnGivesWay", 3, true, false, 0ms, 0, true},
                                           HolderCase{"RequestBeingCarriedOutStays", 3, true, true, 0ms, 0, false},
                                           HolderCase{"ProcessHoldingOneMoreStays", 2, false, false, 0ms, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that has sent nothing yet gives way to a process that holds as
// few connections as its own, not to one that holds more: a process with many
// cannot push out another's new connection before its first message is read.
TEST(CrowdedServiceTest, ANewConnectionOfAProcessThatHoldsFewStaysForOneThatHoldsMore) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.maxConnections = 3;
    options.idleTime = std::chrono::hours(1);
    std::atomic<pid_t> peerPid{5001};
    options.credentials = [&](int) {
        return std::optional<PeerCredentials>(PeerCredentials{peerPid.load(), ::geteuid(), ::getegid()});
    };
    EchoingService service("xpc.few", options);
    const auto path = runtime.path() / "korvel-xpc" / "xpc.few";
    // Process 5001's new connection, and two working ones of process 5000.
    const int fresh = rawConnect(path);
    ASSERT_TRUE(waitUntil([&] { return service.echo->asked == 1; }));
    peerPid = 5000;
    std::vector<std::shared_ptr<Connection>> many;
    for (int i = 0; i < 3; ++i) {
        many.push_back(Connection::toService("xpc.few"));
        many.back()->setRemoteObjectInterface(xpctest::serviceInterface());
        many.back()->resume();
        // The third is refused: process 5000 holds more than process 5001.
        EXPECT_EQ(echoWithin(many.back(), "many"), i < 2 ? "many" : "") << i;
    }
    EXPECT_FALSE(closedByPeer(fresh));
    // A process that holds none pushes it out.
    peerPid = 5002;
    auto other = Connection::toService("xpc.few");
    other->setRemoteObjectInterface(xpctest::serviceInterface());
    other->resume();
    EXPECT_EQ(echoWithin(other, "other"), "other");
    EXPECT_TRUE(closedByPeer(fresh));
    for (auto& c : many) c->invalidate();
    other->invalidate();
    ::close(fresh);
}

INSTANTIATE_TEST_SUITE_P(Idle, GiveWayTest,
                         ::testing::Values(GiveWayCase{"SentNothing", 0}, GiveWayCase{"SentAFrameInPart", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
