// What one peer may cost a process: a peer that stops reading holds up nobody and
// is closed after a limit, on either side; connections beyond the caps are
// refused at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Xpc.h"
#include "TestInterfaces.h"
#include "support.h"

namespace {

using namespace platform::xpc;
using namespace std::chrono_literals;
using platform::archive::errorIs;
using platform::archive::ErrorObject;
using xpctest::waitUntil;

// Answers "echo:reply:" and keeps its connections.
class Echo : public ListenerDelegate {
public:
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> connections;
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        auto table = std::make_shared<MethodTable>();
        table->on("echo:reply:", [](Invocation& i) { i.reply({*i.arguments.string(0)}); });
        c->setExportedInterface(xpctest::serviceInterface());
        c->setRemoteObjectInterface(xpctest::clientInterface());
        c->setExportedObject(table);
        // Recorded before it is resumed, when its peer can be served and closed.
        {
            std::lock_guard l(mutex);
            connections.push_back(c);
        }
        c->resume();
        return true;
    }
    std::shared_ptr<Connection> at(std::size_t i) {
        std::lock_guard l(mutex);
        return i < connections.size() ? connections[i] : nullptr;
    }
};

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
    auto echo = std::make_shared<Echo>();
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
                         ::testing::Values(StallCase{"ReadsNothingForTheStallLimit", 300ms, 64u << 20},
                                           StallCase{"LeavesMoreThanTheCapUnread", 60s, 256u << 10}),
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
    auto echo = std::make_shared<Echo>();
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

}  // namespace
