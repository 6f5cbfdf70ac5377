// Connections a listener accepts onto a queue of a shared run loop: no thread of
// their own, their handlers on that queue, the loop left running when they end.
// The loop runs on a thread of the test's, either with `run()` or attached and
// driven in turns the way a toolkit drives the main queue's loop.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Xpc.h"
#include "TestInterfaces.h"
#include "support.h"

namespace {

using namespace platform::xpc;
namespace dispatch = platform::dispatch;
using platform::archive::ErrorObject;
using xpctest::waitUntil;

enum class Driven { byRun, attached };

class DrivenLoop {
public:
    explicit DrivenLoop(Driven how) : how_(how) {
        std::promise<std::thread::id> started;
        thread_ = std::thread([this, &started] {
            if (how_ == Driven::byRun) {
                started.set_value(std::this_thread::get_id());
                loop_->run();
                return;
            }
            loop_->attachToCurrentThread();
            started.set_value(std::this_thread::get_id());
            std::optional<dispatch::Duration> delay;
            while (!stopping_) {
                pollfd p{loop_->wakeDescriptor(), POLLIN, 0};
                const int timeout =
                    delay ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*delay).count()) : -1;
                ::poll(&p, 1, timeout);
                delay = loop_->runPending();
            }
        });
        threadId_ = started.get_future().get();
    }
    ~DrivenLoop() {
        if (how_ == Driven::byRun) {
            loop_->stop();
        } else {
            stopping_ = true;
            loop_->post([] {});
        }
        thread_.join();
    }
    const std::shared_ptr<dispatch::RunLoop>& loop() const { return loop_; }
    std::thread::id threadId() const { return threadId_; }

private:
    const Driven how_;
    std::shared_ptr<dispatch::RunLoop> loop_ = dispatch::RunLoop::create();
    std::atomic<bool> stopping_{false};
    std::thread::id threadId_;
    std::thread thread_;
};

// The service: echoes, and notes every handler that ran off the shared loop's
// thread or off its connection's queue.
class EchoService : public ListenerDelegate {
public:
    EchoService(std::thread::id loopThread, std::shared_ptr<dispatch::Queue> queue)
        : loopThread_(loopThread), queue_(std::move(queue)) {}

    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        if (c->queue() != queue_) wrongQueue = true;
        std::weak_ptr<Connection> weak = c;
        auto table = std::make_shared<MethodTable>();
        table->on("echo:reply:", [this, weak](Invocation& i) {
            note(weak);
            {
                std::lock_guard lock(mutex);
                echoed.push_back(*i.arguments.string(0));
            }
            i.reply({*i.arguments.string(0)});
        });
        // Something the handlers hold, to see them released.
        auto held = std::make_shared<int>(0);
        c->setExportedInterface(xpctest::serviceInterface());
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->setExportedObject(table);
        c->setInvalidationHandler([this, weak, held] {
            note(weak);
            ++invalidations;
        });
        {
            // Listed before it serves: a client answered finds it here.
            std::lock_guard lock(mutex);
            connections.push_back(c);
            objects.push_back(table);
            handlerHolds.push_back(held);
        }
        c->resume();
        return true;
    }

    std::shared_ptr<Connection> only() {
        std::lock_guard lock(mutex);
        return connections.size() == 1 ? connections[0] : nullptr;
    }
    std::vector<std::string> echoedSoFar() {
        std::lock_guard lock(mutex);
        return echoed;
    }
    // The exported object and what the handlers hold are gone.
    bool released(std::size_t index) {
        std::lock_guard lock(mutex);
        return objects.at(index).expired() && handlerHolds.at(index).expired();
    }

    std::atomic<bool> offLoop{false};
    std::atomic<bool> wrongQueue{false};
    std::atomic<int> invalidations{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::weak_ptr<ExportedObject>> objects;
    std::vector<std::weak_ptr<int>> handlerHolds;
    std::vector<std::string> echoed;

private:
    void note(const std::weak_ptr<Connection>& weak) {
        auto c = weak.lock();
        if (std::this_thread::get_id() != loopThread_ || !c || !c->queue()->isCurrent()) offLoop = true;
    }
    const std::thread::id loopThread_;
    const std::shared_ptr<dispatch::Queue> queue_;
};

class SharedLoopTest : public ::testing::TestWithParam<Driven> {
protected:
    SharedLoopTest()
        : driven(GetParam()),
          queue(dispatch::Queue::onRunLoop("shared", driven.loop())),
          echo(std::make_shared<EchoService>(driven.threadId(), queue)),
          service(name, options(queue)) {
        service.setStartHandler([this](Listener& l) { l.setDelegate(echo); });
    }
    ~SharedLoopTest() override {
        // Everything of the connections ends before the loop does.
        for (auto& c : clients) c->invalidate();
        std::vector<std::shared_ptr<Connection>> accepted;
        {
            std::lock_guard lock(echo->mutex);
            accepted.swap(echo->connections);
        }
        for (auto& c : accepted) c->invalidate();
        // A descriptor callback that was running as a watch went has ended once
        // the loop runs a block after it; what it queued runs before the sync.
        EXPECT_TRUE(loopRuns());
        queue->sync([] {});
    }
    static ListenerOptions options(std::shared_ptr<dispatch::Queue> queue) {
        ListenerOptions o;
        o.connectionQueue = std::move(queue);
        return o;
    }

    std::shared_ptr<Connection> client() {
        auto c = Connection::toService(name);
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->setInterruptionHandler([this] { ++clientInterruptions; });
        c->resume();
        clients.push_back(c);
        return c;
    }
    // Sends "echo:reply:" with `text` and waits for its answer.
    bool echoed(const std::shared_ptr<Connection>& c, const std::string& text) {
        auto answer = std::make_shared<std::promise<std::string>>();
        c->remoteObjectProxyWithErrorHandler([answer](const ErrorObject& e) {
             answer->set_value(e.description());
         })->invoke("echo:reply:", {text}, [answer](Values v) { answer->set_value(*v.string(0)); });
        auto future = answer->get_future();
        return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready && future.get() == text;
    }
    // A client answered once, and the connection the service accepted for it, which
    // the service then lets go of (so only the listener and the test hold it).
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> servedClient() {
        auto c = client();
        EXPECT_TRUE(echoed(c, "one"));
        auto accepted = echo->only();
        std::lock_guard lock(echo->mutex);
        echo->connections.clear();
        return {c, accepted};
    }
    // The shared loop still runs blocks.
    bool loopRuns() {
        auto ran = std::make_shared<std::promise<void>>();
        driven.loop()->post([ran] { ran->set_value(); });
        return ran->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }

    const std::string name = "loopback.shared";
    DrivenLoop driven;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<EchoService> echo;
    LoopbackService service;
    std::atomic<int> clientInterruptions{0};
    std::vector<std::shared_ptr<Connection>> clients;
};

TEST_P(SharedLoopTest, InvocationsRunOnTheLoopsThreadInTheOrderTheyCame) {
    auto c = client();
    auto proxy = c->remoteObjectProxy();
    std::vector<std::string> sent;
    std::atomic<int> answered{0};
    for (int i = 0; i < 50; ++i) {
        sent.push_back(std::to_string(i));
        proxy->invoke("echo:reply:", {sent.back()}, [&](Values) { ++answered; });
    }
    ASSERT_TRUE(waitUntil([&] { return answered.load() == 50; }));
    EXPECT_EQ(echo->echoedSoFar(), sent);
    EXPECT_FALSE(echo->offLoop);
    EXPECT_FALSE(echo->wrongQueue) << "the accepted connection's queue is the shared one";
}

TEST_P(SharedLoopTest, AClientGoingAwayEndsItsConnectionAndTheLoopRunsOn) {
    auto [first, served] = servedClient();
    ASSERT_TRUE(served);
    std::weak_ptr<Connection> accepted = served;
    served.reset();
    first->invalidate();
    ASSERT_TRUE(waitUntil([&] { return echo->invalidations.load() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return echo->released(0); })) << "handlers and exported object released";
    EXPECT_TRUE(loopRuns());
    // The next admission drops the ended connection; the new one is served.
    auto second = client();
    EXPECT_TRUE(echoed(second, "two"));
    EXPECT_TRUE(waitUntil([&] { return accepted.expired(); }));
    EXPECT_FALSE(echo->offLoop);
}

TEST_P(SharedLoopTest, InvalidatedFromAnotherThreadItEndsAndGoesWhileTheLoopRunsOn) {
    auto [c, accepted] = servedClient();
    ASSERT_TRUE(accepted);
    accepted->invalidate();  // the test's thread
    ASSERT_TRUE(waitUntil([&] { return echo->invalidations.load() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return echo->released(0); }));
    EXPECT_TRUE(waitUntil([&] { return clientInterruptions.load() == 1; })) << "the client saw its link end";
    // The listener lets go of it, then the test: it goes.
    std::weak_ptr<Connection> weak = accepted;
    service.killPeer();
    accepted.reset();
    queue->sync([] {});
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(loopRuns());
    EXPECT_TRUE(echoed(c, "again")) << "the client reaches the service again";
    EXPECT_FALSE(echo->offLoop);
}

// Waiting on the shared loop for a reply that only that loop can read would never
// end: the synchronous proxy refuses, on the connection's queue and on any other
// queue of that loop.
TEST_P(SharedLoopTest, TheSynchronousProxyRefusesToWaitOnTheSharedLoop) {
    auto [c, accepted] = servedClient();
    ASSERT_TRUE(accepted);
    auto proxy = accepted->synchronousRemoteObjectProxyWithErrorHandler({});
    auto other = dispatch::Queue::onRunLoop("other", driven.loop());
    for (const auto& on : {queue, other}) {
        SCOPED_TRACE(on->label());
        auto threw = std::make_shared<std::promise<bool>>();
        on->async([proxy, threw] {
            try {
                proxy->invoke("echo:reply:", {std::string("back")}, [](Values) {});
                threw->set_value(false);
            } catch (const std::logic_error&) {
                threw->set_value(true);
            }
        });
        auto future = threw->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(future.get());
    }
    accepted->invalidate();
}

// A client can share the loop too: its replies come on its queue there, in order.
TEST_P(SharedLoopTest, AClientOnTheLoopGetsItsRepliesOnItsQueueInOrder) {
    auto clientQueue = dispatch::Queue::onRunLoop("client", driven.loop());
    ConnectionOptions options;
    options.queue = clientQueue;
    auto c = Connection::toService(name, options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    clients.push_back(c);
    auto proxy = c->remoteObjectProxy();
    std::mutex mutex;
    std::vector<std::string> sent, answered;
    std::atomic<bool> offQueue{false};
    for (int i = 0; i < 50; ++i) {
        sent.push_back(std::to_string(i));
        proxy->invoke("echo:reply:", {sent.back()}, [&](Values v) {
            if (std::this_thread::get_id() != driven.threadId() || !clientQueue->isCurrent()) offQueue = true;
            std::lock_guard lock(mutex);
            answered.push_back(*v.string(0));
        });
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return answered.size() == 50;
    }));
    EXPECT_EQ(answered, sent);
    EXPECT_FALSE(offQueue);
    EXPECT_FALSE(echo->offLoop);
}

INSTANTIATE_TEST_SUITE_P(Loops, SharedLoopTest, ::testing::Values(Driven::byRun, Driven::attached),
                         [](const auto& info) { return info.param == Driven::byRun ? "ByRun" : "Attached"; });

TEST(SharedLoopOptionTest, AQueueWithoutARunLoopIsRefused) {
    xpctest::RuntimeFolder runtime;
    ListenerOptions options;
    options.connectionQueue = dispatch::Queue::serial("pool");
    EXPECT_THROW(Listener::forService("shared.pool", options), std::invalid_argument);
    EXPECT_THROW(LoopbackService("loopback.pool", options), std::invalid_argument);
    ConnectionOptions client;
    client.queue = dispatch::Queue::serial("pool");
    EXPECT_THROW(Connection::toService("shared.pool", client), std::invalid_argument);
}

}  // namespace
