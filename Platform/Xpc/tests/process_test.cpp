// Real processes: the tiny test service is started on demand through its
// socket folder, crashed, and started again; folder and peer checks on real
// sockets.
#include <gtest/gtest.h>

#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "Platform/TestSupport/InheritableDescriptor.h"
#include "Platform/TestSupport/LogTap.h"
#include <fmt/format.h>
#include "Platform/Xpc/Xpc.h"
#include "TestInterfaces.h"
#include "support.h"

namespace {

using namespace platform::xpc;
using platform::archive::errorIs;
using platform::archive::ErrorObject;
using xpctest::waitUntil;

// Each test in its own runtime folder ($XDG_RUNTIME_DIR), removed after it.
class RuntimeFolderTest : public ::testing::Test {
protected:
    xpctest::RuntimeFolder runtime;
};

class ProcessTest : public RuntimeFolderTest {
protected:
    ProcessTest() {
        setServiceSearchPath({XPC_TEST_SERVICE_DIR});
        startLog = runtime.path() / "starts.log";
        ::setenv("XPC_TEST_START_LOG", startLog.c_str(), 1);
    }
    ~ProcessTest() override {
        for (auto pid : startedPids()) ::kill(pid, SIGKILL);
        setServiceSearchPath({});
    }

    std::vector<pid_t> startedPids() {
        std::vector<pid_t> pids;
        std::ifstream in(startLog);
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }

    // The test service is a sanitizer build: on a loaded machine it may take longer
    // to start than the default launch time-out.
    static ConnectionOptions patient() {
        ConnectionOptions options;
        options.launchTimeout = std::chrono::seconds(60);
        return options;
    }

    std::shared_ptr<Connection> connect() {
        auto c = Connection::toService(xpctest::kServiceName, patient());
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->setInterruptionHandler([this] { ++interruptions; });
        c->resume();
        return c;
    }

    // A connection that keeps the events the service sends back (`receivedEvents`).
    std::shared_ptr<Connection> connectReceivingEvents() {
        auto c = Connection::toService(xpctest::kServiceName, patient());
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->setExportedInterface(xpctest::clientInterface());
        c->setInterruptionHandler([this] { ++interruptions; });
        auto table = std::make_shared<MethodTable>();
        table->on("event:", [this](Invocation& i) {
            std::lock_guard l(eventsMutex);
            events.push_back(*i.arguments.string(0));
        });
        c->setExportedObject(table);
        c->resume();
        return c;
    }
    std::vector<std::string> receivedEvents() {
        std::lock_guard l(eventsMutex);
        return events;
    }

    // The service's pid through a synchronous request, or 0 on an error.
    static int64_t pidOf(const std::shared_ptr<Connection>& c) {
        int64_t pid = 0;
        c->synchronousRemoteObjectProxyWithErrorHandler([](const ErrorObject&) {
         })->invoke("pidWithReply:", {}, [&](Values v) { pid = v.int64(0); });
        return pid;
    }

    // The pid of the service through a connection that names `program`, or 0.
    static int64_t pidThroughProgram(const std::filesystem::path& program) {
        ConnectionOptions options = patient();
        options.executable = program;
        options.launchBackoff = std::chrono::milliseconds(1);
        auto c = Connection::toService(xpctest::kServiceName, options);
        c->setRemoteObjectInterface(xpctest::serviceInterface());
        c->resume();
        const int64_t pid = pidOf(c);
        c->invalidate();
        return pid;
    }
    // `pid` served, and was the only service started, exactly when `started`.
    void expectStartedOnlyIf(bool started, int64_t pid) {
        if (!started) {
            EXPECT_EQ(pid, 0);
            EXPECT_TRUE(startedPids().empty());
            return;
        }
        EXPECT_GT(pid, 0);
        EXPECT_EQ(startedPids(), std::vector<pid_t>{static_cast<pid_t>(pid)});
    }

    std::filesystem::path startLog;
    std::atomic<int> interruptions{0};
    std::mutex eventsMutex;
    std::vector<std::string> events;
};

TEST_F(ProcessTest, AServiceThatCrashesMidRequestIsStartedAgainByTheNextRequest) {
    auto c = connect();
    const int64_t first = pidOf(c);
    ASSERT_GT(first, 0);

    std::vector<ErrorObject> errors;
    bool replied = false;
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
         errors.push_back(e);
     })->invoke("crashWithReply:", {}, [&](Values) { replied = true; });
    EXPECT_FALSE(replied);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errorIs(errors[0], ConnectionError::interrupted)) << errors[0].description();
    ASSERT_TRUE(waitUntil([&] { return interruptions == 1; }));

    // At once: the killed process's listening socket may still be there (the
    // kernel releases a dying process's files in its own order), and the request
    // still reaches a new process.
    const int64_t second = pidOf(c);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(startedPids(), (std::vector<pid_t>{pid_t(first), pid_t(second)}));
    EXPECT_FALSE(c->isInvalidated());
}

// A service started on demand holds none of its starter's descriptors beyond the
// standard three: the starter's sockets close when the starter ends.
TEST_F(ProcessTest, AServiceStartedOnDemandGetsNoDescriptorOfItsStarter) {
    const platform::testsupport::InheritableDescriptor ours;
    auto c = connect();
    const int64_t pid = pidOf(c);
    ASSERT_GT(pid, 0);
    const auto held = platform::testsupport::openDescriptors(static_cast<pid_t>(pid));
    EXPECT_FALSE(ours.heldBy(static_cast<pid_t>(pid))) << ours.name() << " in " << ::testing::PrintToString(held);
}

// Tests end the services their connections started on demand: each one, through
// the starter's own record of it, and its clients hear the interruption.
TEST_F(ProcessTest, TheServicesAProcessStartedOnDemandAreEndedByIt) {
    auto c = connect();
    const int64_t pid = pidOf(c);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(platform::xpc::detail::endServicesStartedHere(std::chrono::seconds(30)), 0u);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_TRUE(waitUntil([&] { return interruptions == 1; }));
    // Nothing is left to end.
    EXPECT_EQ(platform::xpc::detail::endServicesStartedHere(std::chrono::milliseconds(0)), 0u);
}

// An instance that ends (killed, say) may still hold its instance lock when its
// socket has already closed. The service is started once that lock is free, not
// into it; a lock that stays held fails the start within the launch time.
TEST_F(ProcessTest, AServiceIsStartedOnceTheLockOfAnInstanceThatEndsIsFree) {
    const auto lockPath = socketFolder() / (std::string(xpctest::kServiceName) + ".instance");
    const int ending = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(ending, 0);
    ASSERT_EQ(::flock(ending, LOCK_EX), 0);
    platform::testsupport::LogText log;
    auto c = connect();
    auto pid = std::async(std::launch::async, [&] { return pidOf(c); });
    auto waiting = [&] { return log.text().find("waiting for the instance that holds its lock") != std::string::npos; };
    ASSERT_TRUE(
        waitUntil([&] { return waiting() || pid.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    ::close(ending);  // the instance has ended
    EXPECT_GT(pid.get(), 0) << log.text();
    EXPECT_EQ(startedPids().size(), 1u);
    c->invalidate();

    // Held for good (by this process, once the killed service has let go): no
    // start, and a failure once the launch time is over.
    ASSERT_EQ(::kill(startedPids().front(), SIGKILL), 0);
    const int holder = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ConnectionOptions options;
    options.launchTimeout = std::chrono::milliseconds(300);
    auto held = Connection::toService(xpctest::kServiceName, options);
    held->setRemoteObjectInterface(xpctest::serviceInterface());
    held->resume();
    std::vector<ErrorObject> errors;
    held->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject& e) { errors.push_back(e); })
        ->invoke("pidWithReply:", {}, [](Values) {});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(startedPids().size(), 1u);
    ::close(holder);
}

// An instance that holds its lock while it starts (started by other means than
// this client) is connected to as soon as it listens: the client that waits for
// that lock does not wait out its launch time, and starts no second instance.
TEST_F(ProcessTest, AClientWaitingForTheInstanceLockConnectsOnceTheInstanceListens) {
    const auto folder = socketFolder();
    const auto lockPath = folder / (std::string(xpctest::kServiceName) + ".instance");
    const int starting = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(starting, 0);
    ASSERT_EQ(::flock(starting, LOCK_EX), 0);
    platform::testsupport::LogText log;
    ConnectionOptions options = patient();
    options.launchTimeout = std::chrono::minutes(10);  // far beyond the wait below
    auto c = Connection::toService(xpctest::kServiceName, options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    auto pid = std::async(std::launch::async, [&] { return pidOf(c); });
    ASSERT_TRUE(waitUntil(
        [&] { return log.text().find("waiting for the instance that holds its lock") != std::string::npos; }));

    // The starting instance listens now, its lock still held.
    std::string error;
    const int listening = listeningSocketAt(folder / xpctest::kServiceName, 8, 0, error);
    ASSERT_GE(listening, 0) << error;
    pollfd waiting{listening, POLLIN, 0};
    const bool connected = ::poll(&waiting, 1, 60'000) == 1;
    EXPECT_TRUE(connected) << "the client did not connect while the lock was held";
    // Not connected: the lock goes, so that the client's start ends.
    if (!connected) ::close(starting);
    const int client = connected ? ::accept(listening, nullptr, nullptr) : -1;
    if (connected) {
        EXPECT_GE(client, 0);
        ucred peer{};
        socklen_t length = sizeof peer;
        EXPECT_EQ(::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
        EXPECT_EQ(peer.pid, ::getpid());
    }
    // This instance serves nothing: the request ends with the connection.
    c->invalidate();
    pid.get();
    if (client >= 0) ::close(client);
    ::close(listening);
    ::unlink((folder / xpctest::kServiceName).c_str());
    if (connected) ::close(starting);
    EXPECT_TRUE(startedPids().empty());
}

// A client on a queue of a shared run loop connects elsewhere: the loop goes on
// while its service starts. Replies, failures and the interruption handler come
// on its queue, and a crashed service is started again.
TEST_F(ProcessTest, AClientOnASharedLoopLeavesTheLoopRunningWhileItsServiceStarts) {
    platform::dispatch::RunLoopThread loopThread("shared");
    auto queue = platform::dispatch::Queue::onRunLoop("client", loopThread.loop());
    std::atomic<int> offQueue{0};
    auto checkQueue = [queue, &offQueue] {
        if (!queue->isCurrent()) ++offQueue;
    };
    ConnectionOptions options = patient();
    options.queue = queue;
    auto c = Connection::toService(xpctest::kServiceName, options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->setInterruptionHandler([this, checkQueue] {
        checkQueue();
        ++interruptions;
    });
    c->resume();

    ::setenv("XPC_TEST_START_DELAY_MS", "3000", 1);
    auto answer = std::make_shared<std::promise<int64_t>>();
    c->remoteObjectProxyWithErrorHandler([answer](const ErrorObject&) {
         answer->set_value(0);
     })->invoke("pidWithReply:", {}, [answer, checkQueue](Values v) {
        checkQueue();
        answer->set_value(v.int64(0));
    });
    // The service is started now and waits before it listens; the loop runs a
    // block meanwhile.
    auto startsSeen = std::make_shared<std::promise<std::size_t>>();
    loopThread.post([this, startsSeen] { startsSeen->set_value(startedPids().size()); });
    auto seen = startsSeen->get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(seen.get(), 0u) << "the loop waited for the service to start";
    auto first = answer->get_future();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const int64_t firstPid = first.get();
    ::unsetenv("XPC_TEST_START_DELAY_MS");
    ASSERT_GT(firstPid, 0);

    auto crashed = std::make_shared<std::promise<bool>>();
    c->remoteObjectProxyWithErrorHandler([crashed, checkQueue](const ErrorObject& e) {
         checkQueue();
         crashed->set_value(errorIs(e, ConnectionError::interrupted));
     })->invoke("crashWithReply:", {}, [crashed](Values) { crashed->set_value(false); });
    auto interrupted = crashed->get_future();
    ASSERT_EQ(interrupted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(interrupted.get());
    ASSERT_TRUE(waitUntil([&] { return interruptions == 1; }));

    const int64_t secondPid = pidOf(c);
    EXPECT_GT(secondPid, 0);
    EXPECT_NE(secondPid, firstPid);
    EXPECT_EQ(offQueue.load(), 0);
    c->invalidate();
    queue->sync([] {});  // the handlers have been released
}

// A service that ends as a client connects: its listening socket is still there,
// queues the connection and goes without accepting it. The socket file stays, with
// nobody listening.
class DyingListener {
public:
    explicit DyingListener(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~DyingListener() { end(); }
    // Whether a client waits in the queue.
    bool queued() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Takes the queued client and reads its first message whole, then ends: the
    // message was delivered.
    void readFirstMessageAndEnd() {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(client, 0);
        uint8_t header[wire::kFrameHeaderSize];
        ASSERT_EQ(::recv(client, header, sizeof header, MSG_WAITALL), ssize_t(sizeof header));
        std::vector<uint8_t> message(*wire::peekFrameLength(header));
        ASSERT_EQ(::recv(client, message.data(), message.size(), MSG_WAITALL), ssize_t(message.size()));
        ::close(client);
        end();
    }
    void end() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// What the client sends into the dying listener, and how the service ends.
struct GapCase {
    const char* name;
    bool oneWay;     // an event that the service echoes, else a request for its pid
    bool delivered;  // the dying service read the message before it ended
};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class DyingServiceTest : public ProcessTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(DyingServiceTest, AMessageItNeverReadIsDeliveredToAServiceStartedAgain) {
    const auto& param = GetParam();
    DyingListener dying(socketFolder() / xpctest::kServiceName);
    auto c = connectReceivingEvents();
    std::mutex m;
    std::vector<ErrorObject> errors;
    std::atomic<int64_t> pid{0};
    auto proxy = c->remoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
        std::lock_guard l(m);
        errors.push_back(e);
    });
    if (param.oneWay) proxy->invoke("emit:", {std::string("through the gap")});
    else proxy->invoke("pidWithReply:", {}, [&](Values v) { pid = v.int64(0); });

    ASSERT_TRUE(waitUntil([&] { return dying.queued(); }));
    if (param.delivered) dying.readFirstMessageAndEnd();
    else dying.end();  // the queued connection is reset, its message unread

    if (param.delivered) {
        // Delivered, then the service ended: the interruption is told, a request
        // fails once as interrupted (an event counts as delivered), and nothing is
        // started.
        ASSERT_TRUE(waitUntil([&] { return interruptions == 1; }));
        c->queue()->sync([] {});
        std::lock_guard l(m);
        if (param.oneWay) {
            EXPECT_TRUE(errors.empty()) << errors[0].description();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errorIs(errors[0], ConnectionError::interrupted)) << errors[0].description();
        }
        EXPECT_EQ(pid, 0);
        EXPECT_TRUE(receivedEvents().empty());
        EXPECT_TRUE(startedPids().empty());
        return;
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return (param.oneWay ? !receivedEvents().empty() : pid != 0) || !errors.empty();
    }));
    std::lock_guard l(m);
    EXPECT_TRUE(errors.empty()) << errors[0].description();
    if (param.oneWay) {
        EXPECT_EQ(receivedEvents(), std::vector<std::string>{"through the gap"});
    } else {
        EXPECT_EQ(startedPids(), std::vector<pid_t>{static_cast<pid_t>(pid.load())});
    }
    EXPECT_EQ(startedPids().size(), 1u);
    EXPECT_EQ(interruptions, 0);  // the service never had that connection
    EXPECT_FALSE(c->isInvalidated());
}

INSTANTIATE_TEST_SUITE_P(Cases, DyingServiceTest,
                         ::testing::Values(GapCase{"RequestUnread", false, false}, GapCase{"EventUnread", true, false},
                                           GapCase{"RequestRead", false, true}, GapCase{"EventRead", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, ClientsStartingTheSameServiceAtOnceGetOneProcess) {
    constexpr int kClients = 6;
    std::vector<std::shared_ptr<Connection>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connect());
    std::atomic<int> ready{0};
    std::vector<int64_t> pids(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < kClients) std::this_thread::yield();
            pids[i] = pidOf(clients[i]);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<int64_t>(pids.begin(), pids.end()).size(), 1u);
    EXPECT_GT(pids[0], 0);
    EXPECT_EQ(startedPids().size(), 1u);
}

TEST_F(ProcessTest, EventsComeBackOverTheSameConnection) {
    auto c = connectReceivingEvents();
    auto p = c->remoteObjectProxy();
    p->invoke("emit:", {std::string("first")});
    p->invoke("emit:", {std::string("second")});
    ASSERT_TRUE(waitUntil([&] { return receivedEvents().size() == 2; }));
    EXPECT_EQ(receivedEvents(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ProcessTest, AServiceThatCannotBeFoundFailsTheRequestAndLeavesTheConnectionUsable) {
    setServiceSearchPath({});
    auto c = Connection::toService("xpc_no_such_service");
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    std::vector<ErrorObject> errors;
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
         errors.push_back(e);
     })->invoke("pidWithReply:", {}, [](Values) {});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errorIs(errors[0], ConnectionError::serviceUnavailable));
    EXPECT_FALSE(c->isInvalidated());
}

TEST_F(ProcessTest, AOneWayMessageToAServiceThatCannotBeReachedReachesTheErrorHandlerOnce) {
    setServiceSearchPath({});
    auto c = Connection::toService("xpc_no_such_service");
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    std::mutex m;
    std::vector<ErrorObject> errors;
    std::atomic<bool> offQueue{false};
    auto p = c->remoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
        if (!c->queue()->isCurrent()) offQueue = true;
        std::lock_guard l(m);
        errors.push_back(e);
    });
    p->invoke("emit:", {std::string("nobody hears this")});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return !errors.empty();
    }));
    // A two-way request after it ends behind it: the one-way error came once.
    c->synchronousRemoteObjectProxyWithErrorHandler([](const ErrorObject&) {})->invoke("pidWithReply:", {}, [](Values) {
    });
    c->queue()->sync([] {});
    std::lock_guard l(m);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errorIs(errors[0], ConnectionError::serviceUnavailable));
    EXPECT_FALSE(offQueue);
    EXPECT_FALSE(c->isInvalidated());
    c->invalidate();
}

TEST_F(ProcessTest, TheExecutableAConnectionNamesIsStartedOnlyWhenOthersCannotChangeIt) {
    // Not on the search path and under another file name: only the connection's
    // option can find it.
    setServiceSearchPath({});
    const auto program = runtime.path() / "bundle" / "named_program";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(std::filesystem::path(XPC_TEST_SERVICE_DIR) / xpctest::kServiceName, program);
    for (const mode_t mode : {mode_t{0775}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        ::chmod(program.c_str(), mode);
        expectStartedOnlyIf(mode == 0755, pidThroughProgram(program));
    }
}

TEST_F(ProcessTest, AProgramNamedByItsFileNameIsLookedUpInTheSearchPath) {
    // The service's own name finds nothing; the program's file name in the search
    // path does (as the demo bundle names its device service).
    const auto folder = runtime.path() / "programs";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(XPC_TEST_SERVICE_DIR) / xpctest::kServiceName,
                               folder / "other_program");
    ::chmod((folder / "other_program").c_str(), 0755);
    setServiceSearchPath({folder.string()});
    for (const char* name : {"", "other_program"}) {
        SCOPED_TRACE(name);
        expectStartedOnlyIf(*name != '\0', pidThroughProgram(name));
    }
}

// ---- socket folder ----------------------------------------------------------------

struct FolderCase {
    const char* name;
    std::function<void(const std::filesystem::path& runtime)> spoil;
    const char* reason;
};

class UnsafeFolderTest : public RuntimeFolderTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(UnsafeFolderTest, IsRefusedByListenerAndClient) {
    GetParam().spoil(runtime.path());
    try {
        Listener::forService("xpc.folder.test");
        FAIL() << "listening in an unsafe folder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
    setServiceSearchPath({XPC_TEST_SERVICE_DIR});
    auto c = Connection::toService(xpctest::kServiceName);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    std::vector<ErrorObject> errors;
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
         errors.push_back(e);
     })->invoke("pidWithReply:", {}, [](Values) {});
    setServiceSearchPath({});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errorIs(errors[0], ConnectionError::serviceUnavailable));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeFolderTest,
    ::testing::Values(FolderCase{"SymbolicLink",
                                 [](const std::filesystem::path& r) {
                                     std::filesystem::create_directory(r / "elsewhere");
                                     ::chmod((r / "elsewhere").c_str(), 0700);
                                     std::filesystem::create_directory_symlink(r / "elsewhere", r / "korvel-xpc");
                                 },
                                 "is a symbolic link"},
                      FolderCase{"Mode0755",
                                 [](const std::filesystem::path& r) {
                                     ::mkdir((r / "korvel-xpc").c_str(), 0755);
                                     ::chmod((r / "korvel-xpc").c_str(), 0755);
                                 },
                                 "has mode 0755, not 0700"},
                      FolderCase{"NotAFolder",
                                 [](const std::filesystem::path& r) { std::ofstream(r / "korvel-xpc") << "x"; },
                                 "is not a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

using SocketFolderTest = RuntimeFolderTest;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The folder is made 0700 whatever the umask of the process that makes it: under
// 0177 (or 0777) it was made 0600 (0000), and every later start, whatever its
// umask, refused it until someone removed it. A folder of ours left that narrow
// is set right; one open to others stays refused (`UnsafeFolderTest`).
TEST_F(SocketFolderTest, IsMadeOrSetPrivateWhateverTheUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        std::optional<mode_t> existing;  // the folder as an earlier start left it
    };
    for (const Case& c : {Case{"umask 0177", 0177, {}}, Case{"umask 0777", 0777, {}}, Case{"umask 0022", 0022, {}},
                          Case{"left 0600", 0022, 0600}, Case{"left 0000", 0022, 0000},
                          Case{"left 0000, umask 0777", 0777, 0000}, Case{"left 0700", 0022, 0700}}) {
        SCOPED_TRACE(c.name);
        const auto expected = runtime.path() / "korvel-xpc";
        std::filesystem::remove_all(expected);
        if (c.existing) {
            ASSERT_EQ(::mkdir(expected.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(expected.c_str(), *c.existing), 0);
        }
        const mode_t before = ::umask(c.umask);
        std::filesystem::path folder;
        std::string error;
        try {
            folder = socketFolder();
        } catch (const std::exception& e) {
            error = e.what();
        }
        ::umask(before);
        EXPECT_EQ(error, "");
        EXPECT_EQ(folder, expected);
        EXPECT_EQ(modeOf(expected), 0700u);
        // A later start, under the usual umask, listens there.
        const std::string name = "xpc.umask.test";
        try {
            auto listener = Listener::forService(name);
            EXPECT_TRUE(std::filesystem::exists(expected / name));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a later start cannot listen: " << e.what();
        }
    }
}

// A folder of another user is refused, even one that is closed to everyone else.
TEST_F(SocketFolderTest, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user takes root";
    const auto folder = runtime.path() / "korvel-xpc";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    for (const mode_t mode : {mode_t{0700}, mode_t{0600}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        try {
            socketFolder();
            ADD_FAILURE() << "took a folder of another user";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("belongs to user 65534"), std::string::npos) << e.what();
        }
        EXPECT_EQ(modeOf(folder), mode);
    }
}

// ---- a listener in this process, on a real socket ---------------------------------------

using InProcessListenerTest = RuntimeFolderTest;

using xpctest::EchoDelegate;

std::string echoThrough(const std::shared_ptr<Connection>& c, std::string text, ErrorObject* error = nullptr) {
    std::string answer;
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
         if (error) *error = e;
     })->invoke("echo:reply:", {std::move(text)}, [&](Values v) { answer = *v.string(0); });
    return answer;
}

std::shared_ptr<Connection> clientOf(const std::string& name) {
    auto c = Connection::toService(name);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    return c;
}

using xpctest::rawConnect;

TEST_F(InProcessListenerTest, GarbageOrAnOversizedFrameClosesOnlyThatConnection) {
    auto listener = Listener::forService("xpc.inprocess");
    auto echo = std::make_shared<EchoDelegate>();
    listener->setDelegate(echo);
    listener->resume();
    auto good = clientOf("xpc.inprocess");
    EXPECT_EQ(echoThrough(good, "before"), "before");

    const std::vector<std::vector<uint8_t>> attacks{
        {0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3},                       // a frame far over the cap
        {0x00, 0x00, 0x00, 0x0A, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // an unknown message kind
        {0x00, 0x00, 0x00, 0x00},                                // an empty frame
    };
    for (auto& bytes : attacks) {
        int fd = rawConnect(runtime.path() / "korvel-xpc" / "xpc.inprocess");
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        // The service closes the socket: reading ends.
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
        ::close(fd);
    }
    EXPECT_EQ(echoThrough(good, "after"), "after");
    std::lock_guard l(echo->mutex);
    ASSERT_EQ(echo->connections.size(), 1u + attacks.size());
    EXPECT_FALSE(echo->connections[0]->isInvalidated());
    for (std::size_t i = 1; i < echo->connections.size(); ++i) EXPECT_TRUE(echo->connections[i]->isInvalidated());
}

// Reads one whole frame's message from a raw socket; empty when the peer closed.
std::vector<uint8_t> readMessage(int fd) {
    auto readAll = [fd](uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    };
    uint8_t header[wire::kFrameHeaderSize];
    if (!readAll(header, sizeof header)) return {};
    std::vector<uint8_t> message(*wire::peekFrameLength(header));
    if (!readAll(message.data(), message.size())) return {};
    return message;
}

// The serial rule of docs/ipc.md: an invocation's number is the sender's own (the
// receiver only echoes it in the reply: numbers out of order or used again are
// answered with that number), and an invocation without one (0) closes the
// connection.
TEST_F(InProcessListenerTest, InvocationSerialsAreEchoedAndSerialZeroClosesTheConnection) {
    auto listener = Listener::forService("xpc.serials");
    auto echo = std::make_shared<EchoDelegate>();
    listener->setDelegate(echo);
    listener->resume();
    int fd = rawConnect(runtime.path() / "korvel-xpc" / "xpc.serials");
    for (uint64_t serial : {5, 5, 3}) {
        SCOPED_TRACE(serial);
        const std::string text = "call " + std::to_string(serial);
        auto frame = wire::encodeFrame(
            {wire::MessageKind::invocation, serial, "echo:reply:", wire::archiveValues(Values{text})});
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        auto reply = wire::decodeMessage(readMessage(fd));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, wire::MessageKind::reply);
        EXPECT_EQ(reply->serial, serial);
        EXPECT_EQ(*wire::unarchiveValues(reply->values, {Slot::string()})->string(0), text);
    }
    auto zero = wire::encodeFrame(
        {wire::MessageKind::invocation, 5, "echo:reply:", wire::archiveValues(Values{std::string("zero")})});
    std::fill(zero.begin() + 5, zero.begin() + 13, 0);  // the serial field
    ASSERT_EQ(::send(fd, zero.data(), zero.size(), MSG_NOSIGNAL), ssize_t(zero.size()));
    EXPECT_TRUE(readMessage(fd).empty());
    ::close(fd);
    std::lock_guard l(echo->mutex);
    ASSERT_EQ(echo->connections.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return echo->connections[0]->isInvalidated(); }));
}

TEST_F(InProcessListenerTest, AForeignUserIsRefusedOnARealSocket) {
    ListenerOptions options;
    options.credentials = [](int) {
        return std::optional<PeerCredentials>(PeerCredentials{1, ::geteuid() + 1000, ::getegid()});
    };
    auto listener = Listener::forService("xpc.foreign", options);
    auto echo = std::make_shared<EchoDelegate>();
    listener->setDelegate(echo);
    listener->resume();
    auto c = clientOf("xpc.foreign");
    ErrorObject error;
    EXPECT_EQ(echoThrough(c, "hello", &error), "");
    EXPECT_TRUE(errorIs(error, ConnectionError::invalidated));
    EXPECT_TRUE(c->isInvalidated());
    EXPECT_EQ(echo->asked, 0);
}

TEST_F(InProcessListenerTest, OneInstancePerServiceName) {
    auto first = Listener::forService("xpc.single");
    EXPECT_THROW(Listener::forService("xpc.single"), std::runtime_error);
    first->invalidate();
    EXPECT_NO_THROW(Listener::forService("xpc.single"));
}

// Returns once the listener's queue has run 50 ms of its client checks (a timer on
// that queue, after them).
void letChecksRun(Listener& listener) {
    std::atomic<bool> later{false};
    auto timer = platform::dispatch::TimerSource::create(listener.queue());
    timer->setEventHandler([&] { later = true; });
    timer->schedule(std::chrono::milliseconds(50), platform::dispatch::Duration::zero());
    timer->resume();
    EXPECT_TRUE(waitUntil([&] { return later.load(); }));
    timer->cancel();
}

// A service started for a client that went away before it connected ends after
// its wait for a first client, once.
TEST_F(InProcessListenerTest, TheLastClientGoneIsToldOnceWhenNoClientCameWithinTheFirstClientWait) {
    std::atomic<int> gone{0};
    ListenerOptions options;
    options.lastClientGone = [&] { ++gone; };
    options.clientCheckInterval = std::chrono::milliseconds(5);
    options.firstClientWait = std::chrono::milliseconds(30);
    auto listener = Listener::forService("xpc.nobody", options);
    listener->setDelegate(std::make_shared<EchoDelegate>());
    listener->resume();
    EXPECT_TRUE(waitUntil([&] { return gone.load() > 0; }));
    // Later checks do not tell it again.
    letChecksRun(*listener);
    EXPECT_EQ(gone, 1);
    listener->invalidate();
}

TEST_F(InProcessListenerTest, TheLastClientGoneIsToldOnceAfterEveryAdmittedClientHasEnded) {
    std::atomic<int> gone{0};
    ListenerOptions options;
    options.lastClientGone = [&] { ++gone; };
    options.clientCheckInterval = std::chrono::milliseconds(5);
    auto listener = Listener::forService("xpc.last", options);
    auto echo = std::make_shared<EchoDelegate>();
    listener->setDelegate(echo);
    listener->resume();
    // Before the first client nothing is told, however long the service waits.
    auto watchedChecks = [&] { letChecksRun(*listener); };
    watchedChecks();
    EXPECT_EQ(gone, 0);

    auto first = clientOf("xpc.last");
    auto second = clientOf("xpc.last");
    EXPECT_EQ(echoThrough(first, "one"), "one");
    EXPECT_EQ(echoThrough(second, "two"), "two");
    first->invalidate();
    watchedChecks();
    EXPECT_EQ(gone, 0);  // one client is left

    second->invalidate();
    ASSERT_TRUE(waitUntil([&] { return gone == 1; }));
    watchedChecks();
    EXPECT_EQ(gone, 1);
}

TEST_F(InProcessListenerTest, EventsToAClientThatHasGoneAreDroppedWithoutSignal) {
    auto listener = Listener::forService("xpc.gone");
    auto echo = std::make_shared<EchoDelegate>();
    listener->setDelegate(echo);
    listener->resume();
    auto c = clientOf("xpc.gone");
    EXPECT_EQ(echoThrough(c, "hi"), "hi");
    std::shared_ptr<Connection> server;
    {
        std::lock_guard l(echo->mutex);
        server = echo->connections.at(0);
    }
    server->setRemoteObjectInterface(xpctest::clientInterface());
    // The handler runs on the connection's queue, also for sends still queued when
    // the case ends, so it holds the count itself.
    auto errors = std::make_shared<std::atomic<int>>(0);
    auto proxy = server->remoteObjectProxyWithErrorHandler([errors](const ErrorObject&) { ++*errors; });
    c->invalidate();
    c.reset();
    // Whether the server has noticed yet or not, sending never raises SIGPIPE.
    for (int i = 0; i < 200; ++i) proxy->invoke("event:", {std::string(2048, 'e')});
    ASSERT_TRUE(waitUntil([&] { return server->isInvalidated(); }));
    proxy->invoke("event:", {std::string("late")});
    ASSERT_TRUE(waitUntil([&] { return *errors >= 1; }));
}

// The process's log lines with their levels, while it lives.
class LevelLines {
public:
    // The lines of `level` that hold `part`.
    std::vector<std::string> find(spdlog::level::level_enum level, const std::string& part) const {
        std::lock_guard l(mutex_);
        std::vector<std::string> found;
        for (const auto& [lineLevel, text] : lines_)
            if (lineLevel == level && text.find(part) != std::string::npos) found.push_back(text);
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
    platform::testsupport::LogTap tap_{[this](const spdlog::details::log_msg& line) {
        std::lock_guard l(mutex_);
        lines_.emplace_back(line.level, std::string(line.payload.data(), line.payload.size()));
    }};
};

// A service that ends as soon as it starts: a script that notes each start.
class CrashingServiceTest : public RuntimeFolderTest {
protected:
    CrashingServiceTest() {
        std::ofstream script(program);
        script << "#!/bin/sh\necho started >> '" << starts.string() << "'\nexit 3\n";
        script.close();
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // How often the service was started.
    int startCount() const {
        std::ifstream in(starts);
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }
    const std::filesystem::path starts = runtime.path() / "crashing-starts.log";
    const std::filesystem::path program = runtime.path() / "crashing-service";
};

// A service that ends as soon as it starts is started again only after waits
// that double from 1 s: over 20 s of requests it starts at most six times. Each
// wait is said once, and the failure to reach it once.
TEST_F(CrashingServiceTest, AServiceThatEndsAsItStartsIsStartedAgainAfterWaitsThatDouble) {
    using Clock = std::chrono::steady_clock;
    LevelLines log;
    ConnectionOptions options;  // the waits between starts as they are outside the tests
    options.executable = program;
    auto c = Connection::toService("xpc.crashing", options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();

    const auto end = Clock::now() + std::chrono::seconds(20);
    int failures = 0;
    while (Clock::now() < end) {
        auto failed = std::make_shared<std::promise<bool>>();
        c->remoteObjectProxyWithErrorHandler([failed](const ErrorObject& e) {
             failed->set_value(errorIs(e, ConnectionError::serviceUnavailable));
         })->invoke("pidWithReply:", {}, [failed](Values) { failed->set_value(false); });
        auto answer = failed->get_future();
        if (answer.wait_until(end) != std::future_status::ready) break;
        ASSERT_TRUE(answer.get()) << "the crashing service answered";
        ++failures;
    }
    const int started = startCount();
    c->invalidate();
    EXPECT_GE(started, 2);
    EXPECT_LE(started, 6);
    EXPECT_GE(failures, started - 1);

    // Each wait said once, each twice the one before.
    const auto waits = log.find(spdlog::level::warn, "s after its start: started again");
    EXPECT_TRUE(waits.size() + 1 == static_cast<std::size_t>(started) ||
                waits.size() == static_cast<std::size_t>(started))
        << ::testing::PrintToString(waits);
    for (std::size_t i = 0; i < waits.size(); ++i)
        EXPECT_NE(waits[i].find(fmt::format("started again {:.1f} s after its end", double(1 << i))), std::string::npos)
            << waits[i];
    EXPECT_EQ(log.find(spdlog::level::warn, "cannot reach service xpc.crashing").size(), 1u);
}

// A connection ended while it waits out a service's restart back-off starts no
// service when the wait is over: nobody would talk to it, and it would outlive
// its client (holding, say, the output of the program that ran the client).
TEST_F(CrashingServiceTest, AConnectionEndedDuringARestartWaitStartsNoService) {
    using Clock = std::chrono::steady_clock;
    LevelLines log;
    ConnectionOptions options;
    options.executable = program;
    options.restartBackoff = std::chrono::seconds(3);
    auto c = Connection::toService("xpc.crashing.ended", options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto ask = [&] {
        c->remoteObjectProxyWithErrorHandler([failures](const ErrorObject&) {
             ++*failures;
         })->invoke("pidWithReply:", {}, [](Values) {});
    };
    ask();
    ASSERT_TRUE(waitUntil([&] { return startCount() == 1 && *failures == 1; })) << "the service was not started";
    // The next try waits out the back-off before it starts the service again.
    ask();
    ASSERT_TRUE(waitUntil([&] { return !log.find(spdlog::level::warn, "s after its start: started again").empty(); }));
    const auto waitOver = Clock::now() + options.restartBackoff + std::chrono::seconds(2);
    c->invalidate();
    ASSERT_TRUE(waitUntil([&] { return Clock::now() >= waitOver; }));
    EXPECT_EQ(startCount(), 1) << "a service was started for a connection that had ended";
}

// A service that crashes right after it serves is started again after waits
// that double; once an instance has run steadily, the next wait is the first
// one again. Whether an instance ran steadily is its own run time, which a loaded
// machine stretches (an instance that crashes after serving once took 5.1 s on
// two busy cores): each wait is checked against the run time logged beside it.
TEST_F(ProcessTest, AServiceThatCrashesAfterServingWaitsLongerEachTimeUntilItRunsSteadily) {
    using Clock = std::chrono::steady_clock;
    LevelLines log;
    ConnectionOptions options = patient();
    options.restartBackoff = std::chrono::seconds(1);
    options.maxRestartBackoff = std::chrono::seconds(60);
    options.steadyRun = std::chrono::seconds(10);
    auto c = Connection::toService(xpctest::kServiceName, options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    auto serveAndCrash = [&] {
        ASSERT_GT(pidOf(c), 0);
        c->synchronousRemoteObjectProxyWithErrorHandler([](const ErrorObject&) {
         })->invoke("crashWithReply:", {}, [](Values) {});
    };
    for (int i = 0; i < 3; ++i) serveAndCrash();
    ASSERT_GT(pidOf(c), 0);
    const auto steady = Clock::now() + options.steadyRun;
    ASSERT_TRUE(waitUntil([&] { return Clock::now() >= steady; }));
    serveAndCrash();
    serveAndCrash();
    ASSERT_GT(pidOf(c), 0);
    c->invalidate();

    EXPECT_EQ(startedPids().size(), 6u);
    // "ended R s after its start: started again W s after its end", both to 0.1 s.
    struct Restart {
        double ran = 0;
        double wait = 0;
    };
    std::vector<Restart> restarts;
    const auto lines = log.find(spdlog::level::warn, "s after its start: started again");
    for (const auto& line : lines) {
        Restart r;
        const auto at = line.find(" ended ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " ended %lf s after its start: started again %lf s after its end",
                              &r.ran, &r.wait),
                  2)
            << line;
        restarts.push_back(r);
    }
    ASSERT_EQ(restarts.size(), 5u) << ::testing::PrintToString(lines);
    const double steadyRun = std::chrono::duration<double>(options.steadyRun).count();
    double previous = 0;
    for (std::size_t i = 0; i < restarts.size(); ++i) {
        const auto [ran, wait] = restarts[i];
        // A run time that reads as the steady run itself may lie on either side of it.
        std::set<double> due;
        if (i == 0 || ran >= steadyRun - 0.05) due.insert(1.0);
        if (i > 0 && ran < steadyRun + 0.05) due.insert(previous * 2);
        EXPECT_EQ(due.count(wait), 1u) << "restart " << i << ": " << lines[i];
        previous = wait;
    }
    // The instance the test let run steadily starts the waits again.
    EXPECT_GE(restarts[3].ran, steadyRun - 0.05) << lines[3];
    EXPECT_EQ(restarts[3].wait, 1.0) << lines[3];
}

// A service that cannot be reached is said once, however often it is tried, and
// once more when it is reached again.
TEST_F(RuntimeFolderTest, AServiceThatCannotBeReachedIsSaidOnceAndOnceMoreWhenReachedAgain) {
    LevelLines log;
    ConnectionOptions options;
    options.launchBackoff = std::chrono::milliseconds(1);
    auto c = Connection::toService("xpc.missing", options);
    c->setRemoteObjectInterface(xpctest::serviceInterface());
    c->resume();
    auto echo = [&](const std::string& text) {
        std::string answer;
        c->synchronousRemoteObjectProxyWithErrorHandler([](const ErrorObject&) {
         })->invoke("echo:reply:", {text}, [&](Values v) { answer = *v.string(0); });
        return answer;
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(echo("nobody"), "");

    auto listener = Listener::forService("xpc.missing", {});
    auto delegate = std::make_shared<xpctest::EchoDelegate>();
    listener->setDelegate(delegate);
    listener->resume();
    EXPECT_EQ(echo("back"), "back");
    ASSERT_TRUE(
        waitUntil([&] { return !log.find(spdlog::level::info, "service xpc.missing is reached again").empty(); }));
    EXPECT_EQ(echo("again"), "again");
    c->invalidate();
    listener->invalidate();

    const auto failures = log.find(spdlog::level::warn, "cannot reach service xpc.missing");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("no executable for service xpc.missing"), std::string::npos) << failures[0];
    EXPECT_EQ(log.find(spdlog::level::info, "service xpc.missing is reached again").size(), 1u);
}

}  // namespace
