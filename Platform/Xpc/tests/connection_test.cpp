// Connection semantics through the loopback double: the same framing, archive and
// handler code as between processes, without processes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Platform/Xpc/Xpc.h"
#include "TestInterfaces.h"
#include "support.h"

namespace {

using namespace platform::xpc;
using platform::archive::errorIs;
using platform::archive::ErrorObject;
using xpctest::Record;
using xpctest::waitUntil;

constexpr const char* kName = "loopback.test";

// The service side: answers the test interface, or holds replies back for the
// test to send.
class TestService : public ListenerDelegate {
public:
    std::mutex mutex;
    std::vector<Reply> heldReplies;
    std::vector<std::shared_ptr<Connection>> connections;
    std::atomic<bool> holdReplies{false};
    std::atomic<int> asked{0};
    std::function<void()> onAccept;

    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        ++asked;
        if (onAccept) onAccept();
        auto table = std::make_shared<MethodTable>();
        std::weak_ptr<Connection> weak = c;
        table
            ->on("echo:reply:",
                 [this](Invocation& i) {
                     if (holdReplies) {
                         std::lock_guard lock(mutex);
                         heldReplies.push_back(i.reply);
                         return;
                     }
                     i.reply({*i.arguments.string(0)});
                 })
            .on("record:reply:",
                [](Invocation& i) {
                    auto r = i.arguments.object<Record>(0);
                    i.reply({std::make_shared<Record>(r->name, r->number + 1), Nil{}});
                })
            .on("emit:", [weak](Invocation& i) {
                if (auto c = weak.lock()) c->remoteObjectProxy()->invoke("event:", {*i.arguments.string(0)});
            });
        c->setExportedInterface(xpctest::serviceInterface());
        c->setRemoteObjectInterface(xpctest::clientInterface());
        c->setExportedObject(table);
        {
            std::lock_guard lock(mutex);
            connections.push_back(c);
        }
        c->resume();  // kept first: once a message of it is seen, the test finds it
        return true;
    }
    std::vector<Reply> takeHeld() {
        std::lock_guard lock(mutex);
        return std::exchange(heldReplies, {});
    }
};

// What one client saw.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> replies;
    std::vector<ErrorObject> errors;
    std::vector<std::string> events;
    std::atomic<int> interruptions{0};
    std::atomic<int> invalidations{0};
    std::atomic<bool> offQueue{false};
    // The connections whose handlers write here: ended (and their queue drained)
    // before this goes, so a late interruption cannot reach a test that returned.
    std::vector<std::shared_ptr<Connection>> connections;
    ~Seen() {
        for (const auto& c : connections) {
            c->invalidate();
            if (!c->queue()->isCurrent()) c->queue()->sync([] {});
        }
    }

    std::size_t replyCount() {
        std::lock_guard l(mutex);
        return replies.size();
    }
    std::size_t eventCount() {
        std::lock_guard l(mutex);
        return events.size();
    }
    std::size_t errorCount() {
        std::lock_guard l(mutex);
        return errors.size();
    }
};

class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() : service(kName) { startServices(false); }

    // Each start of the service makes a new service object.
    void startServices(bool holdReplies) {
        service.setStartHandler([this, holdReplies](Listener& l) {
            auto fresh = std::make_shared<TestService>();
            fresh->holdReplies = holdReplies;
            l.setDelegate(fresh);
            std::lock_guard lock(currentMutex);
            current_ = fresh;
        });
    }
    std::shared_ptr<TestService> svc() {
        std::lock_guard lock(currentMutex);
        return current_;
    }
    std::size_t heldCount() {
        auto s = svc();
        if (!s) return 0;
        std::lock_guard l(s->mutex);
        return s->heldReplies.size();
    }

    std::shared_ptr<Connection> connect(Seen& seen, ConnectionOptions options = {}) {
        auto c = Connection::toService(kName, options);
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->setExportedInterface(xpctest::clientInterface());
        std::weak_ptr<Connection> weak = c;
        auto table = std::make_shared<MethodTable>();
        table->on("event:", [&seen, weak](Invocation& i) {
            if (auto c = weak.lock(); c && !c->queue()->isCurrent()) seen.offQueue = true;
            std::lock_guard l(seen.mutex);
            seen.events.push_back(*i.arguments.string(0));
        });
        c->setExportedObject(table);
        c->setInterruptionHandler([&seen] { ++seen.interruptions; });
        c->setInvalidationHandler([&seen] { ++seen.invalidations; });
        c->resume();
        seen.connections.push_back(c);
        return c;
    }

    std::shared_ptr<RemoteProxy> proxy(const std::shared_ptr<Connection>& c, Seen& seen) {
        std::weak_ptr<Connection> weak = c;
        return c->remoteObjectProxyWithErrorHandler([&seen, weak](const ErrorObject& e) {
            if (auto c = weak.lock(); c && !c->queue()->isCurrent()) seen.offQueue = true;
            std::lock_guard l(seen.mutex);
            seen.errors.push_back(e);
        });
    }

    void echo(RemoteProxy& p, Seen& seen, std::string text) {
        auto c = p.connection();
        p.invoke("echo:reply:", {std::move(text)}, [&seen, c](Values v) {
            if (!c->queue()->isCurrent()) seen.offQueue = true;
            std::lock_guard l(seen.mutex);
            seen.replies.push_back(*v.string(0));
        });
    }

    std::mutex currentMutex;
    std::shared_ptr<TestService> current_;
    LoopbackService service;
};

TEST_F(ConnectionTest, RequestsRepliesAndEventsTravelOnTheConnectionQueue) {
    Seen seen;
    auto c = connect(seen);
    auto p = proxy(c, seen);
    echo(*p, seen, "hello");
    std::atomic<int64_t> number{0};
    p->invoke("record:reply:", {std::make_shared<Record>("base", 41)}, [&](Values v) {
        EXPECT_EQ(v.object<Record>(0)->name, "base");
        EXPECT_TRUE(v.isNil(1));
        number = v.object<Record>(0)->number;
    });
    p->invoke("emit:", {std::string("plugged")});
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 1 && number == 42 && seen.eventCount() > 0; }));
    EXPECT_EQ(seen.replies, std::vector<std::string>{"hello"});
    EXPECT_EQ(seen.events, std::vector<std::string>{"plugged"});
    EXPECT_FALSE(seen.offQueue);
    EXPECT_EQ(seen.errorCount(), 0u);
    EXPECT_EQ(service.starts(), 1);
    EXPECT_EQ(c->peerCredentials()->pid, ::getpid());
}

// The one-step form: the exported object and both interfaces set, the connection
// resumed, and the returned proxy reaching the peer with its error handler.
TEST_F(ConnectionTest, ResumeForExportedAndRemoteInterfacesReturnsTheProxy) {
    Seen seen;
    auto c = Connection::toService(kName);
    auto table = std::make_shared<MethodTable>();
    table->on("event:", [&seen](Invocation& i) {
        std::lock_guard l(seen.mutex);
        seen.events.push_back(*i.arguments.string(0));
    });
    seen.connections.push_back(c);
    auto p = c->resume(table, xpctest::clientInterface(), xpctest::serviceInterface(), [&seen](const ErrorObject& e) {
        std::lock_guard l(seen.mutex);
        seen.errors.push_back(e);
    });
    ASSERT_TRUE(p);
    echo(*p, seen, "resumed");
    p->invoke("emit:", {std::string("event back")});
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 1 && seen.eventCount() == 1; }));
    EXPECT_EQ(seen.replies, std::vector<std::string>{"resumed"});
    EXPECT_EQ(seen.events, std::vector<std::string>{"event back"});

    // A failed message reaches the handler given to resume.
    c->invalidate();
    echo(*p, seen, "too late");
    ASSERT_TRUE(waitUntil([&] { return seen.errorCount() == 1; }));
    EXPECT_TRUE(errorIs(seen.errors[0], ConnectionError::invalidated));

    // Without a remote interface there is no proxy.
    auto exportOnly = Connection::toService(kName);
    seen.connections.push_back(exportOnly);
    EXPECT_EQ(exportOnly->resume(table, xpctest::clientInterface(), nullptr), nullptr);
}

TEST_F(ConnectionTest, MessagesSentBeforeResumeWaitForIt) {
    Seen seen;
    auto c = Connection::toService(kName);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    auto p = proxy(c, seen);
    echo(*p, seen, "early");
    c->queue()->sync([] {});
    EXPECT_EQ(service.acceptedConnections(), 0);
    c->resume();
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 1; }));
    EXPECT_EQ(seen.replies[0], "early");
}

TEST_F(ConnectionTest, PeerDeathFailsPendingRepliesAndTheNextMessageStartsTheServiceAgain) {
    Seen seen;
    auto c = connect(seen);
    auto p = proxy(c, seen);
    echo(*p, seen, "warm-up");
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 1; }));
    svc()->holdReplies = true;
    echo(*p, seen, "pending 1");
    echo(*p, seen, "pending 2");
    auto first = svc();
    ASSERT_TRUE(waitUntil([&] { return heldCount() == 2; }));
    service.killPeer();
    ASSERT_TRUE(waitUntil([&] { return seen.errorCount() == 2 && seen.interruptions == 1; }));
    for (auto& e : seen.errors) EXPECT_TRUE(errorIs(e, ConnectionError::interrupted)) << e.description();
    EXPECT_EQ(seen.invalidations, 0);

    echo(*p, seen, "after restart");
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 2; }));
    EXPECT_EQ(seen.replies[1], "after restart");
    EXPECT_EQ(service.starts(), 2);
    EXPECT_NE(svc(), first);
    EXPECT_EQ(seen.errorCount(), 2u);
}

// A client's introduction goes first on each link, the one after an interruption
// too, whichever message makes the link; a link whose first message is the
// introduction itself carries it once. (The service answers "emit:" with its event.)
TEST_F(ConnectionTest, TheIntroductionGoesFirstOnEveryLink) {
    std::vector<std::string> order;  // events and replies as they came, on the connection's queue
    Seen seen;                       // ends the connection before `order` goes
    auto c = Connection::toService(kName);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->setExportedInterface(xpctest::clientInterface());
    auto table = std::make_shared<MethodTable>();
    table->on("event:", [&order](Invocation& i) { order.push_back("event " + *i.arguments.string(0)); });
    c->setExportedObject(table);
    c->setInterruptionHandler([&seen] { ++seen.interruptions; });
    EXPECT_THROW(c->setIntroduction("echo:reply:", {std::string("x")}), std::invalid_argument);  // has a reply
    c->setIntroduction("emit:", {std::string("hello")});
    c->resume();
    seen.connections.push_back(c);
    auto p = proxy(c, seen);
    auto echoed = [&](std::string text) {
        p->invoke("echo:reply:", {std::move(text)}, [&order](Values v) { order.push_back("reply " + *v.string(0)); });
    };
    auto seenOnQueue = [&] {
        std::vector<std::string> copy;
        c->queue()->sync([&] { copy = order; });
        return copy;
    };

    echoed("one");
    ASSERT_TRUE(waitUntil([&] { return seenOnQueue().size() == 2; }));
    EXPECT_EQ(seenOnQueue(), (std::vector<std::string>{"event hello", "reply one"}));

    service.killPeer();
    ASSERT_TRUE(waitUntil([&] { return seen.interruptions == 1; }));
    echoed("two");
    ASSERT_TRUE(waitUntil([&] { return seenOnQueue().size() == 4; }));
    EXPECT_EQ(service.starts(), 2);

    service.killPeer();
    ASSERT_TRUE(waitUntil([&] { return seen.interruptions == 2; }));
    p->invoke("emit:", {std::string("hello")});
    echoed("three");
    ASSERT_TRUE(waitUntil([&] { return seenOnQueue().size() == 6; }));
    EXPECT_EQ(service.starts(), 3);
    EXPECT_EQ(seenOnQueue(), (std::vector<std::string>{"event hello", "reply one", "event hello", "reply two",
                                                       "event hello", "reply three"}));
    EXPECT_EQ(seen.errorCount(), 0u);
}

TEST_F(ConnectionTest, RepliesOfAKilledServiceNeverArrive) {
    Seen seen;
    auto c = connect(seen);
    auto p = proxy(c, seen);
    echo(*p, seen, "warm-up");
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 1; }));
    svc()->holdReplies = true;
    echo(*p, seen, "held");
    ASSERT_TRUE(waitUntil([&] { return heldCount() == 1; }));
    auto held = svc()->takeHeld();
    service.killPeer();
    ASSERT_TRUE(waitUntil([&] { return seen.interruptions == 1; }));
    held[0]({std::string("too late")});  // dropped: its connection has ended
    held[0]({std::string("twice")});
    c->queue()->sync([] {});
    EXPECT_EQ(seen.replyCount(), 1u);
    EXPECT_EQ(seen.errorCount(), 1u);
}

TEST_F(ConnectionTest, ARefusedConnectionIsInvalidated) {
    service.setRefusesConnections(true);
    Seen seen;
    auto c = connect(seen);
    auto p = proxy(c, seen);
    echo(*p, seen, "knock");
    ASSERT_TRUE(waitUntil([&] { return seen.invalidations == 1 && seen.errorCount() == 1; }));
    EXPECT_TRUE(errorIs(seen.errors[0], ConnectionError::invalidated));
    EXPECT_TRUE(c->isInvalidated());
    // Later messages fail at once, and the service is not started for them.
    service.setRefusesConnections(false);
    echo(*p, seen, "again");
    ASSERT_TRUE(waitUntil([&] { return seen.errorCount() == 2; }));
    EXPECT_TRUE(errorIs(seen.errors[1], ConnectionError::invalidated));
    EXPECT_EQ(seen.invalidations, 1);
    EXPECT_EQ(seen.interruptions, 0);
    EXPECT_EQ(service.acceptedConnections(), 0);
    EXPECT_EQ(service.starts(), 0);
    EXPECT_EQ(seen.replyCount(), 0u);
}

TEST_F(ConnectionTest, InvalidateFailsOutstandingRepliesOnceAndReleasesHandlers) {
    Seen seen;
    auto c = connect(seen);
    auto p = proxy(c, seen);
    echo(*p, seen, "warm-up");
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 1; }));
    svc()->holdReplies = true;
    echo(*p, seen, "pending");
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watched = token;
    c->setInterruptionHandler([token] {});
    token.reset();
    ASSERT_TRUE(waitUntil([&] { return heldCount() == 1; }));
    c->invalidate();
    c->invalidate();
    ASSERT_TRUE(waitUntil([&] { return seen.invalidations == 1 && seen.errorCount() == 1; }));
    EXPECT_TRUE(errorIs(seen.errors[0], ConnectionError::invalidated));
    c->queue()->sync([] {});
    EXPECT_TRUE(watched.expired());
    // The service's side ends too.
    ASSERT_TRUE(waitUntil([&] { return svc()->connections[0]->isInvalidated(); }));
    for (auto& r : svc()->takeHeld()) r({std::string("late")});
    c->queue()->sync([] {});
    EXPECT_EQ(seen.replyCount(), 1u);
    EXPECT_EQ(seen.invalidations, 1);
}

// Reply and peer death at the same moment, many times: each request ends
// exactly once, through its reply or through the error handler.
TEST_F(ConnectionTest, EachRequestEndsExactlyOnceWhenReplyAndPeerDeathRace) {
    startServices(true);
    Seen seen;
    auto c = connect(seen);
    constexpr int kRounds = 200;
    std::vector<std::atomic<int>> endsOf(kRounds);
    int replied = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto p = c->remoteObjectProxyWithErrorHandler([&endsOf, round](const ErrorObject& e) {
            EXPECT_TRUE(errorIs(e, ConnectionError::interrupted));
            ++endsOf[round];
        });
        std::atomic<bool> gotReply{false};
        p->invoke("echo:reply:", {std::string("x")}, [&endsOf, &gotReply, round](Values) {
            ++endsOf[round];
            gotReply = true;
        });
        ASSERT_TRUE(waitUntil([&] { return heldCount() == 1; })) << "round " << round;
        auto held = svc()->takeHeld();
        std::thread replier([&] { held[0]({std::string("x")}); });
        service.killPeer();
        replier.join();
        ASSERT_TRUE(waitUntil([&] { return seen.interruptions == round + 1; })) << "round " << round;
        c->queue()->sync([] {});
        ASSERT_EQ(endsOf[round], 1) << "round " << round;
        replied += gotReply ? 1 : 0;
    }
    // Both outcomes occur over the rounds on most machines; either is right.
    RecordProperty("replied", replied);
}

TEST_F(ConnectionTest, SynchronousProxyReturnsAfterTheReplyOrTheErrorHandler) {
    Seen seen;
    auto c = connect(seen);
    std::atomic<int> errors{0};
    auto sync = c->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject&) { ++errors; });
    std::string answer;
    sync->invoke("echo:reply:", {std::string("now")}, [&](Values v) { answer = *v.string(0); });
    EXPECT_EQ(answer, "now");

    EXPECT_THROW(c->queue()->sync([&] { sync->invoke("echo:reply:", {std::string("x")}, [](Values) {}); }),
                 std::logic_error);

    svc()->holdReplies = true;
    std::thread killer([&] {
        waitUntil([&] { return heldCount() == 1; });
        service.killPeer();
    });
    sync->invoke("echo:reply:", {std::string("never")}, [&](Values) { answer = "wrong"; });
    killer.join();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(answer, "now");
    // The interruption handler runs after the error handler and uses `seen`: wait
    // for it before `seen` goes.
    EXPECT_TRUE(waitUntil([&] { return seen.interruptions == 1; }));
}

TEST_F(ConnectionTest, ARecordOfAClassNotAllowedClosesOnlyThatConnection) {
    Seen good, bad;
    auto goodConnection = connect(good);
    auto goodProxy = proxy(goodConnection, good);
    echo(*goodProxy, good, "one");
    ASSERT_TRUE(waitUntil([&] { return good.replyCount() == 1; }));

    // A client whose idea of the interface admits a class the service does not.
    auto liar =
        Interface::make("XpcTestService", {Method::withReply("record:reply:", {Slot::object<xpctest::Stranger>()},
                                                             {Slot::object<Record>(), Slot::error()})});
    auto badConnection = connect(bad);
    badConnection->setRemoteObjectInterface(liar);
    proxy(badConnection, bad)->invoke("record:reply:", {std::make_shared<xpctest::Stranger>()}, [](Values) {});
    ASSERT_TRUE(waitUntil([&] { return bad.errorCount() == 1; }));
    EXPECT_TRUE(errorIs(bad.errors[0], ConnectionError::interrupted));
    ASSERT_TRUE(waitUntil([&] {
        auto s = svc();
        std::lock_guard l(s->mutex);
        return s->connections.size() == 2 && s->connections[1]->isInvalidated();
    }));

    echo(*goodProxy, good, "two");
    ASSERT_TRUE(waitUntil([&] { return good.replyCount() == 2; }));
    EXPECT_FALSE(svc()->connections[0]->isInvalidated());
    EXPECT_EQ(service.starts(), 1);
    EXPECT_EQ(good.interruptions, 0);
}

TEST_F(ConnectionTest, AMessageOverTheCapIsNotSentAndFailsThroughTheErrorHandler) {
    Seen seen;
    ConnectionOptions small;
    small.maxMessageSize = 512;
    auto c = connect(seen, small);
    auto p = proxy(c, seen);
    echo(*p, seen, std::string(1000, 'x'));
    ASSERT_TRUE(waitUntil([&] { return seen.errorCount() == 1; }));
    EXPECT_TRUE(errorIs(seen.errors[0], ConnectionError::messageTooLarge));
    echo(*p, seen, "small");
    ASSERT_TRUE(waitUntil([&] { return seen.replyCount() == 1; }));
}

// A one-way message has no reply to fail: a message that never goes out reports
// through its proxy's error handler, once, on the connection's queue.
TEST_F(ConnectionTest, OneWayMessagesThatNeverGoOutReachTheErrorHandlerOnce) {
    struct Case {
        const char* name;
        std::function<void(Connection&, RemoteProxy&)> send;
        ConnectionError expected;
    };
    const std::vector<Case> cases = {
        {"waiting for resume, then invalidated",
         [](Connection& c, RemoteProxy& p) {
             p.invoke("emit:", {std::string("early")});
             c.invalidate();
         },
         ConnectionError::invalidated},
        {"after invalidation",
         [](Connection& c, RemoteProxy& p) {
             c.invalidate();
             p.invoke("emit:", {std::string("late")});
         },
         ConnectionError::invalidated},
        {"over the cap", [](Connection&, RemoteProxy& p) { p.invoke("emit:", {std::string(1000, 'x')}); },
         ConnectionError::messageTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        ConnectionOptions small;
        small.maxMessageSize = 512;
        auto connection = Connection::toService(kName, small);
        connection->setRemoteObjectInterface(xpctest::serviceInterface());
        seen.connections.push_back(connection);
        auto p = proxy(connection, seen);
        c.send(*connection, *p);
        ASSERT_TRUE(waitUntil([&] { return seen.errorCount() == 1; }));
        connection->queue()->sync([] {});
        std::lock_guard l(seen.mutex);
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_TRUE(errorIs(seen.errors[0], c.expected));
        EXPECT_FALSE(seen.offQueue);
    }
}

TEST_F(ConnectionTest, OneWayMessagesThatWentOutReportNothing) {
    Seen seen;
    auto c = connect(seen);
    auto p = proxy(c, seen);
    p->invoke("emit:", {std::string("hello")});
    ASSERT_TRUE(waitUntil([&] { return seen.eventCount() == 1; }));
    c->queue()->sync([] {});
    EXPECT_EQ(seen.errorCount(), 0u);
}

TEST(LoopbackCapTest, AFrameOverTheServicesCapClosesOnlyThatConnection) {
    ListenerOptions options;
    options.connection.maxMessageSize = 1024;
    LoopbackService service("loopback.cap", options);
    auto delegate = std::make_shared<TestService>();
    service.setStartHandler([&](Listener& l) { l.setDelegate(delegate); });
    Seen a, b;
    auto make = [&](Seen& seen) {
        auto c = Connection::toService("loopback.cap");
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->setInterruptionHandler([&seen] { ++seen.interruptions; });
        c->resume();
        return c;
    };
    auto ca = make(a), cb = make(b);
    auto errorsOf = [](Seen& seen) {
        return [&seen](const ErrorObject& e) {
            std::lock_guard l(seen.mutex);
            seen.errors.push_back(e);
        };
    };
    auto pa = ca->remoteObjectProxyWithErrorHandler(errorsOf(a));
    auto pb = cb->remoteObjectProxyWithErrorHandler(errorsOf(b));
    auto echoInto = [](Seen& seen) {
        return [&seen](Values v) {
            std::lock_guard l(seen.mutex);
            seen.replies.push_back(*v.string(0));
        };
    };
    pb->invoke("echo:reply:", {std::string("b1")}, echoInto(b));
    ASSERT_TRUE(waitUntil([&] { return b.replyCount() == 1; }));
    pa->invoke("echo:reply:", {std::string(4096, 'a')}, echoInto(a));
    ASSERT_TRUE(waitUntil([&] { return a.errorCount() == 1 && a.interruptions == 1; }));
    EXPECT_TRUE(errorIs(a.errors[0], ConnectionError::interrupted));
    pb->invoke("echo:reply:", {std::string("b2")}, echoInto(b));
    ASSERT_TRUE(waitUntil([&] { return b.replyCount() == 2; }));
    EXPECT_EQ(b.interruptions, 0);
    EXPECT_EQ(a.replyCount(), 0u);
}

struct RefusalCase {
    const char* name;
    std::function<void(ListenerOptions&)> configure;
};

class RefusedPeerTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedPeerTest, IsInvalidatedWithoutReachingTheDelegate) {
    ListenerOptions options;
    GetParam().configure(options);
    LoopbackService service("loopback.refused", options);
    auto delegate = std::make_shared<TestService>();
    service.setStartHandler([&](Listener& l) { l.setDelegate(delegate); });
    auto c = Connection::toService("loopback.refused");
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    std::atomic<int> invalidations{0};
    c->setInvalidationHandler([&] { ++invalidations; });
    c->resume();
    std::atomic<int> errors{0};
    c->remoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
         EXPECT_TRUE(errorIs(e, ConnectionError::invalidated));
         ++errors;
     })->invoke("echo:reply:", {std::string("hi")}, [](Values) { ADD_FAILURE() << "answered"; });
    ASSERT_TRUE(waitUntil([&] { return invalidations == 1 && errors == 1; }));
    EXPECT_EQ(delegate->asked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPeerTest,
    ::testing::Values(
        RefusalCase{
            "ForeignUser",
            [](ListenerOptions& o) {
                o.credentials = [](int) {
                    return std::optional<PeerCredentials>(PeerCredentials{::getpid(), ::geteuid() + 1, ::getegid()});
                };
            }},
        RefusalCase{"NoCredentials",
                    [](ListenerOptions& o) { o.credentials = [](int) { return std::optional<PeerCredentials>(); }; }},
        RefusalCase{"ExtraCheckSaysNo",
                    [](ListenerOptions& o) {
                        o.peerCheck = [](const PeerCredentials& peer) {
                            // The hook sees the real peer: this process.
                            EXPECT_EQ(peer.pid, ::getpid());
                            EXPECT_EQ(platform::processinfo::executableOf(peer.pid),
                                      platform::processinfo::ownExecutable());
                            return false;
                        };
                    }},
        RefusalCase{"ExecutableCheckNamesAnotherProgram",
                    [](ListenerOptions& o) { o.peerCheck = executablePeerCheck({"/usr/bin/env"}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackDelegateTest, TheAcceptDecisionMayHopSynchronouslyToTheMainQueue) {
    std::thread mainThread([] { platform::dispatch::runMain(); });
    struct HopsToMain : TestService {
        std::atomic<bool> ranOnMain{false};
        bool shouldAcceptNewConnection(Listener& l, const std::shared_ptr<Connection>& c) override {
            bool result = false;
            platform::dispatch::mainQueue()->sync([&] {
                ranOnMain = platform::dispatch::mainQueue()->isCurrent();
                result = TestService::shouldAcceptNewConnection(l, c);
            });
            return result;
        }
    };
    auto delegate = std::make_shared<HopsToMain>();
    {
        LoopbackService service("loopback.main");
        service.setStartHandler([&](Listener& l) { l.setDelegate(delegate); });
        auto c = Connection::toService("loopback.main");
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->resume();
        std::string answer;
        c->synchronousRemoteObjectProxyWithErrorHandler([](const ErrorObject& e) {
             ADD_FAILURE() << e.description();
         })->invoke("echo:reply:", {std::string("main")}, [&](Values v) { answer = *v.string(0); });
        EXPECT_EQ(answer, "main");
        EXPECT_TRUE(delegate->ranOnMain);
    }
    platform::dispatch::stopMain();
    mainThread.join();
}

TEST(LoopbackRegistryTest, ANameIsRegisteredOnceWhileItsServiceLives) {
    {
        LoopbackService first("loopback.once");
        EXPECT_THROW(LoopbackService("loopback.once"), std::logic_error);
    }
    EXPECT_NO_THROW(LoopbackService("loopback.once"));
}

// A client may find the service in the registry just as the service ends: its
// link reaches the listener's queue after the service's end waited for the
// admissions in flight. Such a link is refused, and nothing of the ended service
// (its start handler, its state) is touched; ASan sees a touch of its freed state.
// The race is hit now and then: a thousand services live for a moment each, at
// moments that move against the client's links (without the refusal 5 runs of 5
// failed, in under 3 s).
TEST(LoopbackRegistryTest, ALinkThatRacesTheServicesEndIsRefused) {
    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0};
    std::thread client([&] {
        // Between two services the name reaches no service: try again at once.
        ConnectionOptions options;
        options.launchBackoff = options.maxLaunchBackoff = std::chrono::milliseconds(1);
        while (!stop) {
            auto c = Connection::toService("loopback.ending", options);
            c->setRemoteObjectInterface(xpctest::serviceInterface());
            c->resume();
            // Each link is made and ends (answered, refused, cut or unreachable)
            // before the next: an invalidation ahead of the link's making would
            // leave the service unasked.
            c->synchronousRemoteObjectProxyWithErrorHandler([](const ErrorObject&) {
             })->invoke("echo:reply:", {std::string("x")}, [](Values) {});
            c->invalidate();
            ++attempts;
        }
    });
    auto delegate = std::make_shared<TestService>();
    std::atomic<int> lateStarts{0};
    int reached = 0;
    int services = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < bound; ++i) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        {
            LoopbackService service("loopback.ending");
            service.setStartHandler([&lateStarts, ended, delegate](Listener& l) {
                if (*ended) ++lateStarts;
                l.setDelegate(delegate);
            });
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 20)));
            if (service.acceptedConnections() > 0) ++reached;
        }
        *ended = true;
        ++services;
    }
    stop = true;
    client.join();
    EXPECT_GT(reached, 0) << "no client reached a service in 15 s: the race was not run (" << services << " services, "
                          << attempts << " links tried)";
    EXPECT_EQ(lateStarts, 0);
}

TEST(ProxyTest, ProgrammingErrorsThrowAtTheCall) {
    auto c = Connection::toService("loopback.nobody");
    auto p = c->remoteObjectProxy();
    EXPECT_THROW(p->invoke("echo:reply:", {std::string("x")}, [](Values) {}), std::invalid_argument);  // no interface
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    EXPECT_THROW(p->invoke("nothing:", {std::string("x")}), std::invalid_argument);
    EXPECT_THROW(p->invoke("echo:reply:", {int64_t{1}}, [](Values) {}), std::invalid_argument);
    EXPECT_THROW(p->invoke("echo:reply:", {std::string("x")}), std::invalid_argument);  // no reply block
    EXPECT_THROW(p->invoke("emit:", {std::string("x")}, [](Values) {}), std::invalid_argument);
    EXPECT_THROW(p->invoke("record:reply:", {std::make_shared<xpctest::Stranger>()}, [](Values) {}),
                 std::invalid_argument);
    EXPECT_THROW(Connection::toService("../escape"), std::invalid_argument);
    EXPECT_THROW(Connection::toService(""), std::invalid_argument);
}

}  // namespace
