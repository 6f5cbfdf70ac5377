// What one peer may cost a process: a peer that stops reading holds up nobody and
// is closed after a limit, on either side; connections beyond the caps are
// refused at once; a peer's requests are read only as fast as they are answered;
// a frame sent in part is dropped after a while; what all peers hold waiting is
// under one budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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
    auto c = Connection::toService("xpc.deaf", options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    std::atomic<int> interruptions{0};
    c->setInterruptionHandler([&] { ++interruptions; });
    c->resume();
    std::atomic<int> failed{0};
    auto proxy = c->remoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
        if (errorIs(e, ConnectionError::interrupted)) ++failed;
    });
    // The service accepts and reads nothing.
    for (int i = 0; i < 3000; ++i) proxy->invoke("emit:", {std::string(2000, 'm')});
    int accepted = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(waitUntil([&] { return interruptions > 0 && failed > 0; }));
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

// Keeps the replies of its requests instead of answering them.
class Holder : public ListenerDelegate {
public:
    std::mutex mutex;
    std::vector<Reply> held;
    std::shared_ptr<Connection> connection;
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        auto table = std::make_shared<MethodTable>();
        table->on("echo:reply:", [this](Invocation& i) {
            std::lock_guard l(mutex);
            held.push_back(i.reply);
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
};

// A peer that writes requests as fast as it can and reads nothing gets no more of
// them handled than the cap, and no more of its bytes read than the unhandled
// cap: the service stops reading, the socket holds the writer. Answers let the
// service read on.
TEST(FloodTest, RequestsBeyondTheCapWaitInThePeersSocket) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.maxMessageSize = 16u << 10;
    options.connection.maxUnansweredRequests = 4;
    options.connection.maxUnhandledBytes = 64u << 10;
    auto listener = Listener::forService("xpc.flood", options);
    auto holder = std::make_shared<Holder>();
    listener->setDelegate(holder);
    listener->resume();

    int peer = rawConnect(runtime.path() / "korvel-xpc" / "xpc.flood");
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

// A reply dropped without being sent counts as answered too.
TEST(FloodTest, ADroppedReplyLetsTheNextRequestIn) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connection.maxUnansweredRequests = 2;
    auto listener = Listener::forService("xpc.drop", options);
    auto holder = std::make_shared<Holder>();
    listener->setDelegate(holder);
    listener->resume();
    int peer = rawConnect(runtime.path() / "korvel-xpc" / "xpc.drop");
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

}  // namespace
