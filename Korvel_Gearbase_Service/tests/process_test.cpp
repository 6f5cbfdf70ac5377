// The demo build of the service as its own process, with real client processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Earbase/FirmwareCopies.h"
#include "Gearbase/DeviceID.h"
#include "Korvel_Gearbase_Service/demo/DemoControl.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/FrameKinds.h"
#include "Platform/TestSupport/LineSocket.h"
#include "Platform/Xpc/Wire.h"

namespace {

using namespace std::chrono_literals;
using platform::testsupport::ChildProcess;
using platform::testsupport::TempDirectory;

// The demo runs under a name of its own: a client whose service went away starts
// the executable of that name, and beside the test programs lies the hidraw
// service too, which a test must never start.
constexpr const char* kServiceName = "Korvel_Gearbase_Service_Demo";

class DemoServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(runtime.path() / "run");
        std::filesystem::permissions(runtime.path() / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(runtime.path() / "tmp");
        environment = {{"XDG_RUNTIME_DIR", (runtime.path() / "run").string()},
                       {"XDG_STATE_HOME", (runtime.path() / "state").string()},
                       {"TMPDIR", (runtime.path() / "tmp").string()},
                       {"KORVEL_XPC_SERVICE", kServiceName}};
        beforeStart();
        ChildProcess::Options o;
        o.executable = GEARBASE_DEMO_SERVICE;
        o.arguments = serviceArguments();
        o.environment = environment;
        o.stderrFile = runtime.path() / "service.log";
        service.emplace(o);
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(controlPath()); }))
            << "the demo service never listened";
    }

    // What a test prepares before the service starts.
    virtual void beforeStart() {}
    virtual std::vector<std::string> serviceArguments() const { return {"--bases", "1"}; }

    std::filesystem::path controlPath() const {
        return runtime.path() / "run" / "korvel-xpc" / (std::string(kServiceName) + ".control");
    }

    static bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds timeout = 30s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return f();
    }

    std::string control(const std::string& line) { return platform::testsupport::socketCommand(controlPath(), line); }

    // The serial number of the one base the demo plugged in ("" when it lists another number).
    std::string onlyBase() {
        const std::string listed = control("list");
        EXPECT_EQ(listed.rfind("ok ", 0), 0u) << listed;
        return listed.size() > 3 && listed.find(' ', 3) == std::string::npos ? listed.substr(3) : std::string();
    }
    // A firmware file for the emulated base, with its signature beside it.
    std::filesystem::path demoFirmware() {
        const auto firmware = runtime.path() / "tmp" / "demo.fwu";
        ChildProcess::Options tool;
        tool.executable = GEARBASE_DEMO_FIRMWARE_TOOL;
        tool.arguments = {firmware.string()};
        tool.captureStdout = true;
        EXPECT_EQ(platform::testsupport::runToCompletion(tool, 60s), 0);
        return firmware;
    }

    std::unique_ptr<ChildProcess> client(std::vector<std::string> arguments) {
        ChildProcess::Options o;
        o.executable = GEARBASE_TEST_CLIENT;
        o.arguments = {"--service", kServiceName};
        o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
        o.environment = environment;
        o.captureStdout = true;
        return std::make_unique<ChildProcess>(o);
    }

    // Reads lines until one starts with `prefix`, and returns it.
    static std::optional<std::string> lineStartingWith(ChildProcess& p, const std::string& prefix,
                                                       std::chrono::milliseconds timeout = 60s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto l = p.readLine(100ms);
            if (l && l->rfind(prefix, 0) == 0) return l;
        }
        return std::nullopt;
    }

    // Reads lines until one equals `line`.
    static bool readUntil(ChildProcess& p, const std::string& line, std::chrono::milliseconds timeout = 30s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto l = p.readLine(100ms);
            if (l && *l == line) return true;
        }
        return false;
    }

    std::vector<std::string> serviceLog() {
        std::ifstream in(runtime.path() / "service.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The service-log lines that contain `part`, in order.
    std::vector<std::string> logLinesWith(const std::string& part) {
        std::vector<std::string> out;
        for (auto& l : serviceLog())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

    std::filesystem::path servicePath() const { return runtime.path() / "run" / "korvel-xpc" / kServiceName; }

    // A connection of this process's own that speaks the wire format by hand: it
    // sends what it is given and reads nothing until the test asks. -1 when the
    // service is not there.
    int rawConnection() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, servicePath().c_str());
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    static std::vector<uint8_t> initializeFrame() {
        return platform::xpc::wire::encodeFrame(
            platform::xpc::wire::MessageKind::oneWay, 0, "initializeWithVersion:mmiProvider:sysProvider:",
            platform::xpc::Values{std::string("1.0.0.0"), std::int64_t{81}, std::int64_t{81}});
    }
    static std::vector<uint8_t> devicesLiteFrame(uint64_t serial) {
        return platform::xpc::wire::encodeFrame(platform::xpc::wire::MessageKind::invocation, serial,
                                                "devicesLiteWithCompletion:", platform::xpc::Values{});
    }
    // Whether the service has closed `fd` (its end shut down), read or not.
    static bool closedByPeer(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }

    TempDirectory runtime{"gearbase-service-test"};
    std::map<std::string, std::string> environment;
    std::optional<ChildProcess> service;
};

// A client that stops reading while 5000 requests and their replies and the
// events of the bases go to it holds up no other client: a client that comes
// meanwhile is answered (after the requests queued before its own) and sees the
// events. The stuck client is closed after the service's limit, with one line
// naming it, and the service runs on.
TEST_F(DemoServiceTest, AClientThatNeverReadsHoldsUpNoOtherClientAndIsClosed) {
    const int stuck = rawConnection();
    ASSERT_GE(stuck, 0);
    std::vector<uint8_t> bytes = initializeFrame();
    for (uint64_t serial = 1; serial <= 5000; ++serial) {
        auto frame = devicesLiteFrame(serial);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    // About 100 kB: the socket may not take them all at once; a thread sends the rest.
    std::thread sender([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(stuck, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });
    struct Ending {
        int fd;
        std::thread& sender;
        ~Ending() {
            ::shutdown(fd, SHUT_RDWR);
            sender.join();
            ::close(fd);
        }
    } ending{stuck, sender};

    // Events for every client, the stuck one too.
    for (int i = 0; i < 5; ++i) {
        auto inserted = control("insert");
        ASSERT_EQ(inserted.rfind("ok ", 0), 0u) << inserted;
        ASSERT_EQ(control("remove " + inserted.substr(3)), "ok");
    }

    auto other = client({"--requests", "1"});
    EXPECT_TRUE(readUntil(*other, "reply devicesLite 1", 60s));
    auto inserted = control("insert");
    ASSERT_EQ(inserted.rfind("ok ", 0), 0u) << inserted;
    const std::string key = gearbase::DeviceID::fromSerialNumber(inserted.substr(3))->key();
    EXPECT_TRUE(readUntil(*other, "event deviceDidInsert: " + key));

    // The stuck client is closed, with one line naming it: once the service has
    // answered enough of its 5000 requests to fill its socket, and then the stall
    // limit. Answering them takes a sanitized service about 20 s of processor on
    // its own, several times that on a loaded machine.
    EXPECT_TRUE(waitFor([&] { return closedByPeer(stuck); }, 180s));
    const std::string closing = fmt::format("closing a connection of service {}: pid {} ", kServiceName, ::getpid());
    EXPECT_TRUE(waitFor([&] { return logLinesWith(closing).size() == 1; })) << closing;
    EXPECT_TRUE(service->running());
}

// A client that writes requests as fast as it can and reads nothing gets only a
// few of them read ahead: the service stops reading it, its socket holds the
// writer, and a fresh client is answered meanwhile.
TEST_F(DemoServiceTest, AFloodingClientIsHeldByItsSocketAndAFreshClientIsAnswered) {
    const int flood = rawConnection();
    ASSERT_GE(flood, 0);
    ::fcntl(flood, F_SETFL, ::fcntl(flood, F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> batch;
    for (uint64_t serial = 1; serial <= 1000; ++serial) {
        auto frame = devicesLiteFrame(serial);
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    // Far more than the service reads ahead (its cap of unhandled bytes is about
    // 1 MiB) and than the sockets hold.
    constexpr std::size_t kFlood = 16u << 20;
    std::size_t written = 0;
    std::size_t offset = 0;
    std::unique_ptr<ChildProcess> fresh;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answered && written < kFlood && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::send(flood, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            offset = (offset + static_cast<std::size_t>(n)) % batch.size();
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
        pollfd p{flood, POLLOUT, 0};
        // The service no longer reads it: the fresh client comes now.
        if (::poll(&p, 1, 100) == 0 && !fresh) fresh = client({"--requests", "1"});
        if (fresh) answered = readUntil(*fresh, "reply devicesLite 1", 10ms);
    }
    if (!fresh) fresh = client({"--requests", "1"});
    EXPECT_TRUE(answered || readUntil(*fresh, "reply devicesLite 1", 60s));
    EXPECT_LT(written, 4u << 20) << "the service read on";
    // The service took no more of the flood than it answered and its cap: in its
    // log, the requests begun and not yet ended never passed it (twice the cap of
    // 32: a line of each kind may lag behind its reply).
    std::size_t open = 0;
    std::size_t most = 0;
    for (const auto& line : serviceLog()) {
        if (line.find("`devicesLite` enqueued") != std::string::npos) most = std::max(most, ++open);
        if (line.find("`devicesLite` end (") != std::string::npos && open > 0) --open;
    }
    EXPECT_LE(most, 64u);
    ::close(flood);
    EXPECT_TRUE(service->running());
}

// A client that sends part of a frame and stops loses its connection after the
// frame time-out (10 s), with one line naming it; the service runs on.
TEST_F(DemoServiceTest, AHalfSentFrameClosesItsConnection) {
    const int half = rawConnection();
    ASSERT_GE(half, 0);
    auto frame = devicesLiteFrame(1);
    ASSERT_EQ(::send(half, frame.data(), frame.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() / 2));
    EXPECT_TRUE(waitFor([&] { return closedByPeer(half); }, 60s));
    const std::string closing = fmt::format("closing a connection of service {}: pid {} sent {} bytes of a frame",
                                            kServiceName, ::getpid(), frame.size() / 2);
    EXPECT_TRUE(waitFor([&] { return logLinesWith(closing).size() == 1; })) << closing;
    ::close(half);
    auto fresh = client({"--requests", "1"});
    EXPECT_TRUE(readUntil(*fresh, "reply devicesLite 1"));
    EXPECT_TRUE(service->running());
}

// With few descriptors, idle connections from one process beyond its cap are
// refused at once, with a line each, and cost the service nothing: it runs on
// and serves a fresh client. Without the cap the service ran out of descriptors
// and ended (each connection costs it two).
TEST_F(DemoServiceTest, IdleConnectionsBeyondTheCapAreRefusedAndAFreshClientIsServed) {
    rlimit low{256, 256};
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 1024 && own.rlim_max >= 1024) {
        own.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }

    constexpr int kIdle = 300;  // over the service's cap of 256 and its cap of 64 per process
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = rawConnection();
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const std::string refused = fmt::format("refused pid {}", ::getpid());
    EXPECT_TRUE(waitFor([&] { return logLinesWith(refused).size() >= kIdle - 64u; }, 60s))
        << logLinesWith(refused).size() << " refused";
    EXPECT_TRUE(service->running());

    auto fresh = client({"--requests", "1"});
    EXPECT_TRUE(readUntil(*fresh, "reply devicesLite 1"));
    // Those over the cap were told so and closed; the others are served still.
    int closed = 0;
    for (int fd : idle) closed += waitFor([&] { return closedByPeer(fd); }, 0ms);
    EXPECT_EQ(closed, kIdle - 64);
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(service->running());
}

// A process of its own (forked) that holds `count` connections to the service at
// `socket`: it sends `first` on each, then `again` on a connection each time a
// reply comes on it (nothing when `again` is empty), and reads and drops what
// else the service sends, until it is killed with this object. A connection the service closes or
// refuses is not made again.
class ConnectionHolder {
public:
    ConnectionHolder(const std::filesystem::path& socket, int count, std::vector<uint8_t> first,
                     std::vector<uint8_t> again) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        std::vector<Link> links(static_cast<std::size_t>(count));
        std::vector<pollfd> polled(links.size());
        pid_ = ::fork();
        if (pid_ == 0) run(address, links, polled, first, again);
    }
    ~ConnectionHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    // A connection, and the frames read from it.
    struct Link {
        int fd = -1;
        platform::testsupport::FrameKinds frames;
    };

    // In the child: only system calls, on what was allocated before the fork.
    [[noreturn]] static void run(const sockaddr_un& address, std::vector<Link>& links, std::vector<pollfd>& polled,
                                 const std::vector<uint8_t>& first, const std::vector<uint8_t>& again) {
        const auto sendAll = [](int fd, const std::vector<uint8_t>& bytes) {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        };
        for (auto& link : links) {
            link.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(link.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(link.fd);
                link.fd = -1;
                continue;
            }
            sendAll(link.fd, first);
        }
        std::uint8_t chunk[16384];
        for (;;) {
            for (std::size_t i = 0; i < links.size(); ++i) polled[i] = pollfd{links[i].fd, POLLIN, 0};
            if (::poll(polled.data(), polled.size(), -1) < 0) continue;
            for (std::size_t i = 0; i < links.size(); ++i) {
                auto& link = links[i];
                if (link.fd < 0 || !polled[i].revents) continue;
                const ssize_t n = ::recv(link.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(link.fd);
                    link.fd = -1;
                    continue;
                }
                if (n < 0) continue;
                link.frames.take(chunk, static_cast<std::size_t>(n), [&](platform::xpc::wire::MessageKind kind) {
                    if (kind == platform::xpc::wire::MessageKind::reply && !again.empty()) sendAll(link.fd, again);
                });
            }
        }
    }

    pid_t pid_ = -1;
};

// A firmware file that takes the service a while to verify (it reads it whole and
// checks its private copy; the signature beside it is no signature), and the
// request that verifies it.
std::vector<uint8_t> slowVerifyFrame(const std::filesystem::path& folder) {
    const auto file = folder / "large.fwu";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1u << 20, 'f');
        for (int i = 0; i < 16; ++i) out << block;
        std::ofstream(file.string() + ".sig") << "no signature";
    }
    return platform::xpc::wire::encodeFrame(
        platform::xpc::wire::MessageKind::invocation, 1,
        "verifyFirmwareAtURL:with:completion:", platform::xpc::Values{file.string(), file.string() + ".sig"});
}

// The service with an idle time of 1 ms before a connection may give way.
class CrowdedServiceTest : public DemoServiceTest, public ::testing::WithParamInterface<bool> {
protected:
    std::vector<std::string> serviceArguments() const override { return {"--bases", "1", "--idle-time", "1"}; }
};

// Four processes hold 64 connections each (the caps: 64 per process, 256 in all)
// that sent their initialize and nothing more, or each one request more, which
// waits in the command queue: a fresh client is admitted, at the cost of one of
// those connections (one whose request only waits, when they have one), and
// answered.
TEST_P(CrowdedServiceTest, ConnectionsThatAreHeldAndNotUsedGiveWayToAFreshClient) {
    const bool request = GetParam();
    auto first = initializeFrame();
    if (request) {
        const auto verify = slowVerifyFrame(runtime.path() / "tmp");
        first.insert(first.end(), verify.begin(), verify.end());
    }
    std::vector<std::unique_ptr<ConnectionHolder>> holders;
    for (int i = 0; i < 4; ++i)
        holders.push_back(std::make_unique<ConnectionHolder>(servicePath(), 64, first, std::vector<uint8_t>{}));
    ASSERT_TRUE(waitFor([&] { return logLinesWith("Accepts connection").size() >= 256u; }, 120s))
        << logLinesWith("Accepts connection").size() << " connections";

    auto fresh = client({"--requests", "1"});
    EXPECT_TRUE(readUntil(*fresh, "reply devicesLite 1", 60s));
    // The log reaches its file through a writer thread, a moment after the reply.
    const std::string closes = "has 256 connections (cap): it closes one of pid ";
    EXPECT_TRUE(waitFor([&] { return !logLinesWith(closes).empty(); }));
    const auto gaveWay = logLinesWith(closes);
    ASSERT_EQ(gaveWay.size(), 1u);
    EXPECT_NE(gaveWay[0].find(request ? "whose requests wait their turn" : " idle for "), std::string::npos)
        << gaveWay[0];
    EXPECT_TRUE(logLinesWith("refused").empty());
    EXPECT_TRUE(service->running());
}

INSTANTIATE_TEST_SUITE_P(Held, CrowdedServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ARequestWaitsOnEach" : "Idle"); });

// One process with 64 connections, each asking for a slow verification again as
// soon as its last one is answered, takes one turn of the command queue as any
// other process does: each request of another client waits for the verification
// that runs, and is next. (Counted by the log lines: a verification picked just
// before the request was queued may write its begin line after the request's
// queued line, so two may stand between.)
TEST_F(DemoServiceTest, AProcessWithManyConnectionsTakesOneTurnOfTheQueue) {
    const auto verify = slowVerifyFrame(runtime.path() / "tmp");
    auto first = initializeFrame();
    first.insert(first.end(), verify.begin(), verify.end());
    ConnectionHolder flood(servicePath(), 64, first, verify);
    // Every connection of it has a request in the queue.
    ASSERT_TRUE(waitFor([&] { return logLinesWith("`verifyFirmware` enqueued").size() >= 64u; }, 120s));

    constexpr int kRequests = 5;
    auto other = client({"--requests", std::to_string(kRequests)});
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(readUntil(*other, "reply devicesLite 1", 120s)) << i;
    // The flood goes on after them (the log reaches its file a moment after the
    // replies).
    ASSERT_TRUE(waitFor([&] {
        const auto lines = serviceLog();
        int ends = 0;
        bool after = false;
        for (const auto& line : lines) {
            if (line.find("`devicesLite` end (") != std::string::npos) {
                ++ends;
                after = false;
            }
            if (line.find("`verifyFirmware` begin") != std::string::npos) after = true;
        }
        return ends == kRequests && after;
    }));
    // Verifications begun between each request's queued line and its own begin.
    std::vector<int> between;
    std::optional<int> counting;
    for (const auto& line : serviceLog()) {
        if (line.find("`devicesLite` enqueued") != std::string::npos) counting = 0;
        if (counting && line.find("`verifyFirmware` begin") != std::string::npos) ++*counting;
        if (counting && line.find("`devicesLite` begin") != std::string::npos) {
            between.push_back(*counting);
            counting.reset();
        }
    }
    ASSERT_EQ(between.size(), static_cast<std::size_t>(kRequests));
    for (int n : between) EXPECT_LE(n, 2);
    EXPECT_TRUE(service->running());
}

TEST_F(DemoServiceTest, TwoClientsQueueInOrderSeeEveryEventAndSurviveAKilledClient) {
    auto a = client({"--requests", "3"});
    auto b = client({"--requests", "3"});
    for (auto* c : {a.get(), b.get()})
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(readUntil(*c, "reply devicesLite 1")) << "request " << i;

    // One request at the data source at a time: begin and end lines alternate.
    // (A request's end line is written after its reply has gone out.)
    std::vector<std::string> sequence;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        sequence.clear();
        for (auto& l : serviceLog()) {
            if (l.find("`devicesLite` begin") != std::string::npos) sequence.push_back("begin");
            if (l.find("`devicesLite` end") != std::string::npos) sequence.push_back("end");
        }
    } while (sequence.size() < 12u && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(20ms), true));
    ASSERT_EQ(sequence.size(), 12u);
    for (std::size_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], i % 2 ? "end" : "begin") << i;
    EXPECT_EQ(logLinesWith("`devicesLite` enqueued").size(), 6u);
    EXPECT_EQ(logLinesWith("`initialize` enqueued").size(), 1u);

    // Every event reaches both clients.
    auto inserted = control("insert");
    ASSERT_EQ(inserted.rfind("ok ", 0), 0u) << inserted;
    const std::string key = gearbase::DeviceID::fromSerialNumber(inserted.substr(3))->key();
    for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(readUntil(*c, "event deviceDidInsert: " + key));

    // A client killed while its request runs leaves the others served.
    auto killed = client({"--send-and-wait"});
    ASSERT_TRUE(readUntil(*killed, "sent"));
    killed.reset();
    ASSERT_EQ(control("remove " + inserted.substr(3)), "ok");
    for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(readUntil(*c, "event deviceDidRemove: " + key));
    EXPECT_TRUE(service->running());
    auto c = client({"--requests", "1"});
    EXPECT_TRUE(readUntil(*c, "reply devicesLite 1"));
}

TEST_F(DemoServiceTest, ButtonAndCommandsControlLines) {
    ASSERT_EQ(control("insert DEMO00000001"), "ok DEMO00000001");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"commands DEMO00000001", "ok"},  // nothing sent to the headset yet; pings are left out
        {"button DEMO00000001 1", "ok"},
        {"button DEMO00000001 11", "ok"},
        {"button DEMO00000001 12", "error bad request"},
        {"button DEMO00000001 x", "error bad request"},
        {"button DEMO00000001", "error bad request"},
        {"button NOSUCHBASE 1", "error no such base"},
        {"commands NOSUCHBASE", "error no such base"},
        {"frobnicate", "error unknown command"},
        {"help", std::string("ok ") + gearbaseservice::demo::kControlCommands},
    };
    for (const auto& [line, answer] : rows) EXPECT_EQ(control(line), answer) << line;
}

// The test client waits for what it was told to wait on no longer than its
// limit: then it says what did not come and ends with status 3.
TEST_F(DemoServiceTest, TheTestClientSaysWhatDidNotComeWithinItsWaitLimit) {
    const std::string serial = onlyBase();
    ASSERT_FALSE(serial.empty());
    const auto firmware = demoFirmware();
    const auto never = runtime.path() / "tmp" / "never-made";
    auto held = client({"--firmware-file", firmware.string(), "--update", serial, "--hold-start", never.string(),
                        "--wait-limit", "300"});
    const auto line = lineStartingWith(*held, "gave up: ", 60s);
    ASSERT_TRUE(line) << "the client did not give up";
    EXPECT_EQ(*line, "gave up: " + never.string() + " did not appear within 300 ms");
    EXPECT_EQ(held->wait(60s), std::optional<int>(3));
}

// "updating" names the base while its firmware update runs: from the start until
// it failed (here: the base was pulled while it answered no firmware data), and
// until it is installed, though no client completed it.
TEST_F(DemoServiceTest, UpdatingNamesTheBaseWhoseUpdateRunsUntilItFailsOrIsInstalled) {
    const std::string serial = onlyBase();
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(control("updating"), "ok");
    const auto firmware = demoFirmware();

    // The base takes the first firmware data and then answers none.
    ASSERT_EQ(control("fault " + serial + " firmware-silent-from 4096"), "ok");
    auto stalled = client({"--firmware-file", firmware.string(), "--update", serial});
    ASSERT_TRUE(readUntil(*stalled, "reply verifyFirmware verified", 60s));
    ASSERT_TRUE(readUntil(*stalled, "reply startFirmwareUpdate started", 60s));
    EXPECT_EQ(control("updating"), "ok " + serial);
    ASSERT_EQ(control("remove " + serial), "ok");
    EXPECT_TRUE(waitFor([&] { return control("updating") == "ok"; }, 60s));
    // The base's own report ends "updating"; the service's end of the update, on
    // its firmware queue, follows a moment later.
    EXPECT_TRUE(waitFor([&] { return !logLinesWith("Firmware update of device " + serial + " ended").empty(); }, 60s));

    // Plugged in again (a base pulled comes back without its faults): the update
    // runs to its end.
    ASSERT_EQ(control("insert " + serial), "ok " + serial);
    auto installing = client({"--firmware-file", firmware.string(), "--update", serial});
    ASSERT_TRUE(readUntil(*installing, "reply startFirmwareUpdate started", 60s));
    EXPECT_TRUE(waitFor([&] { return control("updating") == "ok"; }, 60s));
    EXPECT_TRUE(service->running());
}

// A client that starts an update and is killed: nobody completes the update. It
// runs to its end, and the service closes it there by itself: a new client's device
// list is answered, no update is said to run, and the base's last state stays
// readable.
class KilledUpdateClientTest : public DemoServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override { return {"--bases", "1"}; }
};

TEST_F(KilledUpdateClientTest, TheServiceEndsTheUpdateItself) {
    const std::string serial = onlyBase();
    ASSERT_FALSE(serial.empty());
    const auto firmware = demoFirmware();

    auto updating = client({"--firmware-file", firmware.string(), "--update", serial});
    ASSERT_TRUE(readUntil(*updating, "reply startFirmwareUpdate started", 60s));
    ASSERT_EQ(::kill(updating->pid(), SIGKILL), 0);

    EXPECT_TRUE(waitFor(
        [&] {
            auto asking = client({"--requests", "1"});
            return lineStartingWith(*asking, "reply devicesLite") == std::optional<std::string>("reply devicesLite 1");
        },
        120s));
    EXPECT_EQ(control("updating"), "ok");
    auto reading = client({"--state", serial});
    EXPECT_TRUE(readUntil(*reading, "reply firmwareUpdateState 7 100", 60s));
    // (The service's log thread writes its lines a moment after they were logged.)
    const std::string closed = "Firmware update of device " + serial + " installed";
    EXPECT_TRUE(waitFor([&] { return !logLinesWith(closed).empty(); }));
}

// One client starts a firmware update and polls its state until its end, then
// completes it (as the application does); a second client stops or completes the
// update at one phase of it: while the first client's file is verified (before its
// start), while it is written, while the base restarts into it, as it is up to
// date, or not at all. The first client reads the end as it is: stopped only when
// the firmware was not yet written, installed otherwise; and the base runs the new
// firmware exactly when the update reads installed. A complete of the client that
// started the update at the base's restart closes the update at its end, and a base
// that comes back and says nothing of its update has it ended by the service.
class FirmwareUpdateEndsTest : public DemoServiceTest {
protected:
    // The firmware written slowly enough (a base paced by its reports), and a
    // restart long enough, for a second client to come in during either.
    std::vector<std::string> serviceArguments() const override {
        return {"--bases", "1", "--report-interval", "2500", "--restart-delay", "1500", "--quiet-grace", "4000"};
    }
    // The firmware the base runs, as the service reads it.
    std::string firmwareOf(const std::string& serial) {
        auto asking = client({"--firmware", serial});
        auto line = lineStartingWith(*asking, "reply firmware ");
        return line ? line->substr(std::string("reply firmware ").size()) : "no answer";
    }
};

TEST_F(FirmwareUpdateEndsTest, EachEndReadsAsItIsWhoeverEndsTheUpdateAtWhicheverPhase) {
    enum class Phase { none, verify, write, restartWait, backAndQuiet, upToDate };
    struct Row {
        const char* name;
        Phase phase;
        const char* second;  // the second client's request ("--stop", "--complete"; none: no second client)
        bool starterCompletesAtRestart;
        bool quietAfterRestart;  // the base says nothing of its update once back
        std::string answer;      // the second client's answer
        std::string end;         // the state the first client reads at the end (its poll's last answer)
        bool newFirmware;        // the base runs another firmware afterwards
    };
    const std::vector<Row> rows{
        {"no second client", Phase::none, nullptr, false, false, "", "7 100", true},
        {"verify, stop", Phase::verify, "--stop", false, false, "ok", "7 100", true},
        {"verify, complete", Phase::verify, "--complete", false, false, "ok", "7 100", true},
        {"write, stop", Phase::write, "--stop", false, false, "ok", "ERROR_FWU_STOP", false},
        {"write, complete", Phase::write, "--complete", false, false, "ok", "7 100", true},
        {"restart wait, stop", Phase::restartWait, "--stop", false, false, "ERROR_FWU_STOP", "7 100", true},
        {"restart wait, complete", Phase::restartWait, "--complete", false, false, "ok", "7 100", true},
        {"up to date, stop", Phase::upToDate, "--stop", false, false, "ok", "7 100", true},
        {"up to date, complete", Phase::upToDate, "--complete", false, false, "ok", "7 100", true},
        {"restart wait, the first client completes", Phase::none, nullptr, true, false, "", "7 100", true},
        // From here on the base says nothing of its updates once back.
        {"back and quiet, stop", Phase::backAndQuiet, "--stop", false, true, "ERROR_FWU_STOP", "7 100", true},
        {"back and quiet, no second client", Phase::none, nullptr, false, true, "", "7 100", true},
    };
    const std::string serial = onlyBase();
    ASSERT_FALSE(serial.empty());
    const std::string key = gearbase::DeviceID::fromSerialNumber(serial)->key();
    const auto firmware = demoFirmware();
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++round;
        if (row.quietAfterRestart) {
            ASSERT_EQ(control("fault " + serial + " quiet-after-restart"), "ok");
        }
        const auto before = firmwareOf(serial);
        const auto startHold = runtime.path() / ("start-" + std::to_string(round));
        const auto completeHold = runtime.path() / ("complete-" + std::to_string(round));
        std::vector<std::string> arguments{"--firmware-file", firmware.string(),    "--update", serial,
                                           "--hold-start",    startHold.string(),   "--poll",   serial,
                                           "--hold-complete", completeHold.string()};
        if (row.starterCompletesAtRestart) {
            arguments.insert(arguments.end(), {"--complete-when", "6"});
        }
        auto first = client(arguments);
        ASSERT_TRUE(readUntil(*first, "reply verifyFirmware verified", 60s));

        // The second client, started and connected now and held until the phase is
        // reached (a client started only then may come after the phase has passed):
        // what it reads of the update just before it acts, and its answer.
        const auto stepsHold = runtime.path() / ("steps-" + std::to_string(round));
        std::unique_ptr<ChildProcess> other;
        if (row.second) other = client({"--hold-steps", stepsHold.string(), "--state", serial, row.second, serial});
        std::string seen, answer;
        const auto second = [&] {
            std::ofstream(stepsHold.string()) << "go";
            auto state = lineStartingWith(*other, "reply firmwareUpdateState ");
            auto reply = lineStartingWith(*other, std::string("reply ") + (row.second + 2) + " ");
            seen = state ? state->substr(std::string("reply firmwareUpdateState ").size()) : "no answer";
            answer = reply ? reply->substr(reply->rfind(' ') + 1) : "no answer";
        };
        if (row.phase == Phase::verify) second();  // before the start, after the file's verification
        std::ofstream(startHold.string()) << "go";
        ASSERT_TRUE(readUntil(*first, "reply startFirmwareUpdate started", 60s));
        // The state at the phase, which the second client reads too just before it acts.
        const std::map<Phase, std::string> reached{{Phase::write, "4 "},
                                                   {Phase::restartWait, "6 98"},
                                                   {Phase::backAndQuiet, "6 98"},
                                                   {Phase::upToDate, "7 100"}};
        if (const auto at = reached.find(row.phase); at != reached.end()) {
            ASSERT_TRUE(lineStartingWith(*first, "poll " + at->second, 120s));
            if (row.phase == Phase::backAndQuiet) {
                ASSERT_TRUE(readUntil(*first, "event deviceDidInsert: " + key, 60s));
            }
            second();
            EXPECT_TRUE(seen.starts_with(at->second)) << seen;
        }
        if (row.second) {
            EXPECT_EQ(answer, row.answer);
        }
        std::ofstream(completeHold.string()) << "go";
        auto final = lineStartingWith(*first, "final ", 120s);
        ASSERT_TRUE(final);
        const auto end = final->substr(std::string("final ").size());
        if (row.end.rfind("ERROR_", 0) == 0) {
            // The phase it had reached, with the error.
            EXPECT_TRUE(end.starts_with("4 ") && end.ends_with(" " + row.end)) << end;
        } else {
            EXPECT_EQ(end, row.end);
        }
        const auto after = firmwareOf(serial);
        EXPECT_EQ(after != before, row.newFirmware) << before << " -> " << after;
        std::printf("[ table    ] %-42s | first client reads %-20s | the base runs %s (before %s)\n", row.name,
                    end.c_str(), after.c_str(), before.c_str());
        std::fflush(stdout);
    }
    // Closed by the service: at its end, for the client that completed it at the
    // restart, and by the firmware the quiet base runs.
    EXPECT_EQ(logLinesWith("Firmware update of device " + serial +
                           " completed after its firmware was written: it is followed to its end")
                  .size(),
              1u);
    EXPECT_EQ(logLinesWith("Firmware update of device " + serial + " installed: back after its restart").size(), 2u);
}

// A client that names a FIFO as its firmware file gets an error at once: the
// service never waits for a writer, so neither that client's later requests nor
// any other client's wait behind it.
TEST_F(DemoServiceTest, FirmwareFilesThatAreFifosAreRefusedAtOnceWhileOthersAreServed) {
    const auto fifo = runtime.path() / "tmp" / "firmware.fwu";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((fifo.string() + ".sig").c_str(), 0600), 0);
    auto asking = client({"--firmware-file", fifo.string(), "--requests", "1"});
    // Bounds far below the request time-out (180 s) that a blocked queue ran into.
    EXPECT_TRUE(readUntil(*asking, "reply firmwareInfo error", 60s));
    // The other client asks once the service has taken the first client's
    // initialize (its provider numbers, which the lists need: a list asked
    // before any initialize shows no base).
    auto other = client({"--requests", "3"});
    EXPECT_TRUE(readUntil(*asking, "reply verifyFirmware error", 60s));
    EXPECT_TRUE(readUntil(*asking, "reply devicesLite 1", 60s));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(readUntil(*other, "reply devicesLite 1", 60s)) << "request " << i;
    EXPECT_TRUE(service->running());
    struct stat info {};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Two bases, one of which stops answering. Its commands wait for its answer at
// most `kReplyTimeout`: once that has run out, its requests are answered at once
// with not-responding, the other base's are served without waiting for it, and
// once it answers the probe sent with its keep-alive pings it is served again.
class SilentBaseTest : public DemoServiceTest {
protected:
    static constexpr auto kReplyTimeout = 5s;
    std::vector<std::string> serviceArguments() const override {
        return {"--bases", "2", "--reply-timeout", std::to_string(std::chrono::milliseconds(kReplyTimeout).count())};
    }
    // The milliseconds of a reply line "... after N ms".
    static long long millisecondsOf(const std::string& line) {
        const auto at = line.rfind(" after ");
        return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 7);
    }
    // The serial numbers of the two bases; the first is silent from now on.
    void silenceOneBase(std::string& silent, std::string& other) {
        const auto listed = control("list");
        ASSERT_EQ(listed.rfind("ok ", 0), 0u) << listed;
        const auto blank = listed.find(' ', 3);
        ASSERT_NE(blank, std::string::npos) << listed;
        silent = listed.substr(3, blank - 3);
        other = listed.substr(blank + 1);
        // Both bases are set up (and pinged) before one goes silent: the insertion
        // of each has ended, with its last line (no client has initialized, so it
        // is not announced).
        for (const auto& serial : {silent, other})
            ASSERT_TRUE(waitFor([&] {
                return !logLinesWith("hidDeviceInsertedCallback - unable to get device configuration for serial = " +
                                     serial)
                            .empty();
            })) << serial;
        ASSERT_EQ(control("fault " + silent + " silent"), "ok");
    }
};

TEST_F(SilentBaseTest, ASilentBaseCostsOneReplyWaitAndHoldsUpNoOtherBase) {
    std::string silent, other;
    ASSERT_NO_FATAL_FAILURE(silenceOneBase(silent, other));
    const std::string otherKey = gearbase::DeviceID::fromSerialNumber(other)->key();

    // The page reads the settings twice, the user saves; meanwhile the device list.
    auto page =
        client({"--settings", silent, "--settings", silent, "--save", silent, "--devices", "--settings", other});
    const auto first = lineStartingWith(*page, "reply settings ");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("reply settings ERROR_DEVICE_NOT_RESPONDING after ", 0), 0u) << *first;
    for (const char* request : {"settings", "updateSettings"}) {
        const auto again = lineStartingWith(*page, std::string("reply ") + request + " ");
        ASSERT_TRUE(again) << request;
        EXPECT_EQ(again->rfind(std::string("reply ") + request + " ERROR_DEVICE_NOT_RESPONDING after ", 0), 0u)
            << *again;
        // Less than a reply wait: no command of it waited for the base.
        EXPECT_LT(millisecondsOf(*again), std::chrono::milliseconds(kReplyTimeout).count()) << *again;
    }
    const auto devices = lineStartingWith(*page, "reply devices ");
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->rfind("reply devices 1 " + otherKey + " after ", 0), 0u) << *devices;
    EXPECT_LT(millisecondsOf(*devices), std::chrono::milliseconds(kReplyTimeout).count()) << *devices;
    const auto otherSettings = lineStartingWith(*page, "reply settings ");
    ASSERT_TRUE(otherSettings);
    EXPECT_EQ(otherSettings->rfind("reply settings ok after ", 0), 0u) << *otherSettings;
    // One reply wait ran out (the first read's, or that of the device scan of the
    // client's initialize); the later requests sent no command to the base. The
    // log reaches its file through a writer thread, a moment after the replies.
    const std::string refused = "not sent to device " + silent + ": the device has not answered";
    EXPECT_TRUE(waitFor([&] { return logLinesWith(refused).size() >= 2u; })) << logLinesWith(refused).size();
    EXPECT_EQ(logLinesWith("Device " + silent + " does not respond").size(), 1u);
    EXPECT_LE(logLinesWith("No response after sending command").size(), 1u);

    // It answers the probe sent with its next keep-alive ping, and is served again.
    ASSERT_EQ(control("fault " + silent + " talk"), "ok");
    EXPECT_TRUE(waitFor([&] { return !logLinesWith("Device " + silent + " answers again").empty(); }));
    auto later = client({"--settings", silent});
    const auto served = lineStartingWith(*later, "reply settings ");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->rfind("reply settings ok after ", 0), 0u) << *served;
    EXPECT_TRUE(service->running());
    // A failed run shows what the service did (without the lines of the pings' answers).
    if (HasFailure())
        for (auto& l : serviceLog())
            if (l.find("callControl") == std::string::npos) std::printf("%s\n", l.c_str());
}

// A base that answers no command but keeps sending mails of its own (its headset's
// button, pressed again and again) is refused at once after one reply wait, like
// a base that is silent altogether: its mails answer no command.
TEST_F(SilentBaseTest, ABaseThatSendsMailsButAnswersNoCommandIsRefusedAtOnce) {
    std::string silent, other;
    ASSERT_NO_FATAL_FAILURE(silenceOneBase(silent, other));
    // Its headset's button, pressed far more often than a reply wait lasts.
    std::atomic<bool> pressing{true};
    std::thread presser([&] {
        while (pressing) {
            control("button " + silent + " 11");
            std::this_thread::sleep_for(200ms);
        }
    });
    struct Stop {
        std::atomic<bool>& pressing;
        std::thread& presser;
        ~Stop() {
            pressing = false;
            presser.join();
        }
    } stop{pressing, presser};
    // The host takes its presses.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& line : logLinesWith("USB_CC_API_SP_COMMAND_REQ-->"))
            if (line.find("(" + silent + ")") != std::string::npos) return true;
        return false;
    })) << "no press reached the service";

    auto page = client({"--settings", silent, "--settings", silent, "--settings", other});
    const auto first = lineStartingWith(*page, "reply settings ");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("reply settings ERROR_DEVICE_NOT_RESPONDING after ", 0), 0u) << *first;
    const auto again = lineStartingWith(*page, "reply settings ");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rfind("reply settings ERROR_DEVICE_NOT_RESPONDING after ", 0), 0u) << *again;
    EXPECT_LT(millisecondsOf(*again), std::chrono::milliseconds(kReplyTimeout).count()) << *again;
    const auto otherSettings = lineStartingWith(*page, "reply settings ");
    ASSERT_TRUE(otherSettings);
    EXPECT_EQ(otherSettings->rfind("reply settings ok after ", 0), 0u) << *otherSettings;
    // Marked once, and refused since, though it sent mails all along.
    EXPECT_TRUE(waitFor([&] { return !logLinesWith("Device " + silent + " does not respond").empty(); }));
    EXPECT_EQ(logLinesWith("Device " + silent + " does not respond").size(), 1u);
    EXPECT_TRUE(waitFor(
        [&] { return !logLinesWith("not sent to device " + silent + ": the device has not answered").empty(); }));
    EXPECT_EQ(logLinesWith("Device " + silent + " answers again").size(), 0u);
    EXPECT_TRUE(service->running());
}

// A base plugged in silent, so that the service's first read of it meets no
// answer (a real base may be slow to answer once its USB link is up): its insertion
// fails, and once it answers it is announced to the client that is there without
// any request, and listed.
class LateBaseTest : public DemoServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override { return {"--bases", "1", "--reply-timeout", "2000"}; }
    // Sends the control lines in one write, so that the service runs them one
    // right after the other, and returns their answers.
    std::vector<std::string> controlTogether(const std::vector<std::string>& lines) {
        return platform::testsupport::socketCommands(controlPath(), lines);
    }
};

TEST_F(LateBaseTest, ABaseSilentAtItsPlugInIsAnnouncedOnceItAnswers) {
    auto watcher = client({"--requests", "1"});
    ASSERT_TRUE(readUntil(*watcher, "reply devicesLite 1"));
    const std::string serial = "LATE00000001";
    const std::string key = gearbase::DeviceID::fromSerialNumber(serial)->key();
    ASSERT_EQ(control("insert " + serial + " silent"), "ok " + serial);
    const std::string failed = "hidDeviceInsertedCallback - unable to get device configuration for serial = " + serial;
    ASSERT_TRUE(waitFor([&] { return !logLinesWith(failed).empty(); })) << "the base answered its first read";

    ASSERT_EQ(control("fault " + serial + " talk"), "ok");
    EXPECT_TRUE(readUntil(*watcher, "event deviceDidInsert: " + key, 60s));
    auto later = client({"--requests", "1"});
    EXPECT_TRUE(readUntil(*later, "reply devicesLite 2"));
    // The failure and the recovery, each logged once.
    EXPECT_EQ(logLinesWith(failed).size(), 1u);
    EXPECT_TRUE(waitFor([&] { return !logLinesWith("Serial = " + serial + " answers").empty(); }));
    EXPECT_EQ(logLinesWith("Serial = " + serial + " answers").size(), 1u);
    EXPECT_TRUE(service->running());
}

// Bases plugged in and made silent at once, beside bases that answer. A silent
// base costs the others nothing: they are set up and listed while the silent
// ones still wait for their first answers, and the silent ones are listed once
// they answer.
class SilentAtPlugInTest : public LateBaseTest {
protected:
    static constexpr auto kReplyTimeout = 10s;
    std::vector<std::string> serviceArguments() const override {
        return {"--bases", "0", "--reply-timeout", std::to_string(std::chrono::milliseconds(kReplyTimeout).count())};
    }
    static std::string keyOf(const std::string& serial) { return gearbase::DeviceID::fromSerialNumber(serial)->key(); }
    static std::string failedLine(const std::string& serial) {
        return "hidDeviceInsertedCallback - unable to get device configuration for serial = " + serial;
    }
    // Plugs in each base silent from the start, all in one write.
    void plugSilent(const std::vector<std::string>& serials) {
        std::vector<std::string> lines, expected;
        for (const auto& serial : serials) {
            lines.push_back("insert " + serial + " silent");
            expected.push_back("ok " + serial);
        }
        ASSERT_EQ(controlTogether(lines), expected);
    }
    // One full device list from a new client: its line "reply devices N KEY ... after MS ms".
    std::string deviceList() {
        auto lister = client({"--devices"});
        return lineStartingWith(*lister, "reply devices ").value_or("no reply");
    }
    static bool lists(const std::string& reply, const std::string& serial) {
        return reply.find(" " + keyOf(serial) + " ") != std::string::npos;
    }
    static long long millisecondsOf(const std::string& line) {
        const auto at = line.rfind(" after ");
        return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 7);
    }
};

// Four silent bases, then one that answers: it is listed before any of the four
// has waited out its reply wait, each list meanwhile answering within that wait.
// Once the four answer, they are listed too.
TEST_F(SilentAtPlugInTest, ABaseThatAnswersIsListedWhileSilentBasesWait) {
    const std::vector<std::string> silent = {"SILENT000001", "SILENT000002", "SILENT000003", "SILENT000004"};
    plugSilent(silent);
    const std::string good = "ANSWERS00001";
    ASSERT_EQ(control("insert " + good), "ok " + good);

    std::vector<std::string> replies;
    bool listedEarly = false;
    ASSERT_TRUE(waitFor(
        [&] {
            replies.push_back(deviceList());
            if (!lists(replies.back(), good)) return false;
            // Listed before any silent base's insertion has failed for want of an answer.
            listedEarly = true;
            for (const auto& serial : silent) listedEarly = listedEarly && logLinesWith(failedLine(serial)).empty();
            return true;
        },
        60s))
        << "the base that answers was never listed";
    EXPECT_TRUE(listedEarly) << "listed only once a silent base's reply wait had run out";
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.rfind("reply devices ", 0), 0u) << reply;
        EXPECT_LT(millisecondsOf(reply), std::chrono::milliseconds(kReplyTimeout).count()) << reply;
        for (const auto& serial : silent) EXPECT_FALSE(lists(reply, serial)) << reply;
    }

    // They were silent at their insertion, and answer now.
    for (const auto& serial : silent)
        ASSERT_TRUE(waitFor([&] { return !logLinesWith(failedLine(serial)).empty(); }))
            << serial << " answered its first read";
    std::vector<std::string> talk;
    for (const auto& serial : silent) talk.push_back("fault " + serial + " talk");
    ASSERT_EQ(controlTogether(talk), std::vector<std::string>(silent.size(), "ok"));
    std::string last;
    EXPECT_TRUE(waitFor(
        [&] {
            last = deviceList();
            return lists(last, good) &&
                   std::all_of(silent.begin(), silent.end(), [&](const auto& serial) { return lists(last, serial); });
        },
        60s))
        << last;
    EXPECT_TRUE(service->running());
}

// A base silent at its plug-in that answers only well after its insertion gave
// up is announced and listed soon after its first answer, not a reply wait later.
TEST_F(SilentAtPlugInTest, ABaseThatAnswersLateIsListedSoonAfterItsFirstAnswer) {
    auto watcher = client({"--requests", "1"});
    ASSERT_TRUE(readUntil(*watcher, "reply devicesLite 0"));
    const std::string serial = "LATE00000016";
    const auto plugged = std::chrono::steady_clock::now();
    plugSilent({serial});
    ASSERT_TRUE(waitFor([&] { return !logLinesWith(failedLine(serial)).empty(); }, 60s))
        << "the base answered its first read: the fault came too late";
    // It answers 16 s after its plug-in.
    std::this_thread::sleep_until(plugged + 16s);
    ASSERT_EQ(control("fault " + serial + " talk"), "ok");
    EXPECT_TRUE(readUntil(*watcher, "event deviceDidInsert: " + keyOf(serial), 5s))
        << "not announced within 5 s of its answer";
    EXPECT_TRUE(lists(deviceList(), serial));
    EXPECT_TRUE(service->running());
}

// A service killed during an update left its private firmware copy behind; the
// next service process of the user removes it when it starts, and leaves alone
// the copies of a process that still runs (this test's own).
class StaleCopyTest : public DemoServiceTest {
protected:
    void beforeStart() override {
        const std::filesystem::path temporary = runtime.path() / "tmp";
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t child = ::fork();
        if (child == 0) {
            auto folder = earbase::firmwareCopiesFolder(temporary);
            std::filesystem::create_directory(folder / "copy");
            std::ofstream(folder / "copy" / "base.fwu") << "firmware";
            std::string text = folder.string();
            ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        ::close(out[1]);
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_GT(n, 0);
        stale = std::string(buffer, static_cast<std::size_t>(n));
        ASSERT_TRUE(std::filesystem::exists(stale / "copy" / "base.fwu"));
        living = earbase::firmwareCopiesFolder(temporary);
        std::ofstream(living / "kept") << "kept";
    }
    std::filesystem::path stale;
    std::filesystem::path living;
};

TEST_F(StaleCopyTest, IsRemovedAtStart) {
    // The service's log reaches its file through a writer thread: wait for the line,
    // which is written once the copies are gone.
    const std::string removed = "[Gearbase Service] Removed 1 stale firmware copies";
    ASSERT_TRUE(waitFor([&] { return !logLinesWith(removed).empty(); })) << "no line: " << removed;
    EXPECT_EQ(logLinesWith(removed).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(living / "kept"));
}

}  // namespace
