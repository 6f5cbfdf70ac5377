/*
 * Runs `Session` against servers on loopback that each test scripts, and checks both the `Result`
 * and what the server saw. A test scripts its answers, starts a transfer with callbacks from an
 * `Outcome`, then blocks in `Outcome::get()` while the session's thread does the transfer and a
 * serial queue delivers the callbacks. Tests that count callbacks afterwards drain that queue
 * first, because a result is ready before its completion has returned. Where the scripted server
 * would not show enough, small raw-socket listeners record the bytes sent or show that a
 * connection was made.
 */
#include "Platform/Http/Http.h"
#include "Platform/TestSupport/ChildProcess.h"

#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "testing/FakeUpdateServer/TestSigning.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace platform::http {
namespace {

using korvel::testing::FakeUpdateServer;
using korvel::testing::Gate;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds each wait for a callback, so a lost completion fails its test instead of hanging it. It
// must stay well above the time-outs the tests configure, the longest of which is 2 s.
constexpr auto kLimit = 30s;

// Results and progress reports of one transfer, in the order the callback queue
// delivered them. The callbacks hold what they write: a test may end as soon as
// the result is ready, while its completion is still returning.
struct Outcome {
    // The callbacks hold this by `shared_ptr`, so one that runs after its `Outcome` is gone still
    // writes to live memory. `mutex` guards every other field except `done`'s future side, which
    // the test waits on without the lock.
    struct Shared {
        std::mutex mutex;
        std::vector<Progress> progress;
        std::promise<Result> done;
        int completions = 0;
        bool progressAfterCompletion = false;
    };
    // Must stay the first member: the references and the future below are initialised from it, in
    // declaration order.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::mutex& mutex = shared->mutex;
    std::vector<Progress>& progress = shared->progress;
    int& completions = shared->completions;
    bool& progressAfterCompletion = shared->progressAfterCompletion;
    // Taken once here, because a promise gives out its future a single time. Holding a future also
    // makes `Outcome` movable but not copyable.
    std::future<Result> result = shared->done.get_future();

    ProgressHandler progressHandler() {
        return [s = shared](Progress p) {
            std::lock_guard lock(s->mutex);
            // The count and the list change under the same lock, so a report delivered after the
            // completion is always noticed, however late it comes.
            if (s->completions > 0) s->progressAfterCompletion = true;
            s->progress.push_back(p);
        };
    }
    Completion completion() {
        return [s = shared](Result r) {
            std::lock_guard lock(s->mutex);
            // A second `set_value` on the promise would throw inside the callback queue. The first
            // result is therefore the one kept, while the count goes on rising so that a test can
            // assert it is exactly 1.
            if (++s->completions == 1) s->done.set_value(std::move(r));
        };
    }
    // Call it once per outcome: `future::get()` moves the result out and leaves the future without
    // a state to wait on. The exception ends the test as a failure when no completion came within
    // `kLimit`.
    Result get() {
        if (result.wait_for(kLimit) != std::future_status::ready) throw std::runtime_error("no completion");
        return result.get();
    }
};

// False for a result without an error, so an unexpected success fails the expectation as well as a
// wrong code does.
bool isError(const Result& r, HttpError code) { return r.error && archive::errorIs(*r.error, code); }

std::string describe(const Result& r) { return r.error ? r.error->description() : "no error"; }

struct TempDir : platform::testsupport::TempDirectory {
    TempDir() : TempDirectory("http-test") {}
};

// The names in a folder, sorted.
std::vector<std::string> entriesOf(const fs::path& folder) {
    // Directory iteration has no defined order, hence the sort. Names starting with a dot are
    // listed too, so a partial file left beside a destination shows up whatever it is called.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, which then fails the comparison with
    // the expected content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string patternBytes(std::size_t n) {
    std::string s(n, '\0');
    // The letters repeat every 26 bytes (byte 0 is 'a', byte 25 'z', byte 26 'a' again), so a lost
    // or misplaced piece changes the content unless it shifts it by a multiple of 26.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class HttpTest : public ::testing::Test {
protected:
    Configuration configuration() {
        Configuration c;
        // The test's own thread is blocked in `Outcome::get()`, so callbacks go to a queue of
        // their own instead of the default main queue.
        c.callbackQueue = queue;
        return c;
    }
    // Serial, so callbacks run one at a time in the order they were queued, and an empty `sync`
    // returns only after everything queued before it has run.
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("test.http.callbacks");
    FakeUpdateServer server;
};

TEST_F(HttpTest, GetSendsHeadersAndParametersInTheQueryAndAnswersStatusHeadersAndBody) {
    FakeUpdateServer::Answer answer;
    answer.body = R"({"version":"2.1"})";
    answer.headers = {{"X-Answer", "yes"}};
    server.answer("GET", server.versionPath(), answer);

    Session session(configuration());
    Outcome outcome;
    // The parameter holds characters that would otherwise split the query: the space becomes %20,
    // and `x&y=z` becomes `x%26y%3Dz`, so the server still sees two parameters, not three.
    Request request{
        server.baseURL(), Method::get, {{"appName", "Korvel"}, {"UDID", ""}}, {{"a b", "x&y=z"}, {"n", "1"}}};
    session.request(request, outcome.completion());
    Result r = outcome.get();

    ASSERT_FALSE(r.error) << describe(r);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->body, R"({"version":"2.1"})");
    EXPECT_EQ(r.response->header("x-answer"), "yes");
    EXPECT_EQ(r.response->header("content-type"), "application/json");
    // The reported address includes the query that was appended to the request's URL, not just the
    // URL as given.
    EXPECT_EQ(r.response->url, server.baseURL() + "?a%20b=x%26y%3Dz&n=1");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, server.versionPath());
    EXPECT_EQ(seen[0].target, server.versionPath() + "?a%20b=x%26y%3Dz&n=1");
    EXPECT_EQ(seen[0].header("appName"), "Korvel");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].header("Cookie"));
}

// A one-request server on a raw socket that keeps the request's bytes as sent.
class RawRequestCapture {
public:
    // The port is left at 0, so the system picks a free one and `getsockname` reads it back.
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if `accept` has not been reached yet.
    RawRequestCapture() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("listener failed");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buffer[4096];
            // The header block may arrive in several reads, so it reads on until the blank line
            // that ends it. A body is not waited for, which limits the capture to requests whose
            // headers are what matters.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request_.append(buffer, static_cast<std::size_t>(n));
            }
            // A zero length and `Connection: close` let the client finish without waiting for
            // more. The write leaves out the array's last byte, the string's terminating NUL,
            // which is not part of the answer.
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, answer, sizeof answer - 1);
            ::close(c);
        });
    }
    // The shutdown wakes a thread still waiting in `accept` when no request came; without it the
    // join would block for good. The descriptor is closed only after the join, since the thread
    // uses it until then.
    ~RawRequestCapture() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Valid once the request's completion has run.
    const std::string& request() const { return request_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Appended to by the thread without a lock. The last append comes before the answer is
    // written, so once a client has its answer the string no longer changes.
    std::string request_;
    std::thread thread_;
};

// libcurl takes a header given as a name, a colon and nothing more as an order to leave that
// header out, so an empty value needs its own handling. The raw bytes show it: `UDID:` directly
// followed by the line end, with no space. The leading line break in each pattern makes sure the
// name starts its line.
TEST_F(HttpTest, AHeaderWithAnEmptyValueIsSentWithAnEmptyValue) {
    RawRequestCapture capture;
    Session session(configuration());
    Outcome outcome;
    session.request({capture.url(), Method::get, {{"UDID", ""}, {"appName", "Korvel"}}}, outcome.completion());
    Result r = outcome.get();
    ASSERT_FALSE(r.error) << describe(r);
    EXPECT_NE(capture.request().find("\r\nUDID:\r\n"), std::string::npos) << capture.request();
    EXPECT_NE(capture.request().find("\r\nappName: Korvel\r\n"), std::string::npos) << capture.request();
}

TEST_F(HttpTest, PostSendsParametersAsAFormBodyAndAnEmptyBodyWithoutParameters) {
    const std::string path = server.reportPath({"B1", "KEY", "1.0", "IPUI", "KEY"});
    server.answerJSON(path, "{}");
    server.answer("POST", path, FakeUpdateServer::Answer::with(200, "{}"));

    Session session(configuration());
    // The second request starts only after the first has completed, which fixes the order of the
    // two entries checked in `seen`.
    Outcome withParameters, without;
    session.request({server.url(path), Method::post, {}, {{"k", "v w"}, {"x", "ä"}}}, withParameters.completion());
    ASSERT_FALSE(withParameters.get().error);
    session.request({server.url(path), Method::post, {}, {}}, without.completion());
    Result r = without.get();
    ASSERT_FALSE(r.error) << describe(r);
    EXPECT_EQ(r.response->status, 200);

    auto seen = server.requestsTo(path);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    // The space is sent as %20 and not as `+`, and `ä` as its two UTF-8 bytes C3 A4, each
    // percent-encoded.
    EXPECT_EQ(seen[0].body, "k=v%20w&x=%C3%A4");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "");
    // An empty POST must still state its length as 0, so that the server does not wait for a body.
    EXPECT_EQ(seen[1].header("Content-Length"), "0");
}

// The second path has no scripted answer and gets the server's own 404. Both transfers run in the
// session at the same time, which is why each result is checked by itself and not by order of
// arrival.
TEST_F(HttpTest, StatusOutsideTwoHundredsIsAnAnswerNotAnError) {
    server.answerJSON(server.firmwarePath({"X"}), "{\"gone\":true}", 404);
    Session session(configuration());
    Outcome found, unscripted;
    session.request({server.url(server.firmwarePath({"X"}))}, found.completion());
    session.request({server.url(server.firmwarePath({"Y"}))}, unscripted.completion());
    Result a = found.get(), b = unscripted.get();
    ASSERT_FALSE(a.error) << describe(a);
    EXPECT_EQ(a.response->status, 404);
    EXPECT_EQ(a.response->body, "{\"gone\":true}");
    ASSERT_FALSE(b.error) << describe(b);
    EXPECT_EQ(b.response->status, 404);
}

// A TCP listener on every local address that counts the connections made to it.
class ConnectionCounter {
public:
    // Binds to every local address, because the test also aims at an address outside loopback and
    // an attempt there has to be seen as well.
    ConnectionCounter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("listener failed");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ConnectionCounter() { ::close(fd_); }
    int port() const { return port_; }
    // A listening socket polls readable while a finished connection waits to be accepted. Nothing
    // here calls `accept`, so the kernel's queue keeps what came in and one check at the end
    // covers all earlier transfers. The zero time-out makes it answer at once.
    bool connectionPending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An IPv4 address of this machine outside 127.0.0.0/8, if it has one.
std::optional<std::string> nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        // `ifa_addr` is null for an interface without an address, so that is tested before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(HttpTest, PlainHttpToANonLoopbackHostAndOtherSchemesFailWithoutAConnectionAttempt) {
    ConnectionCounter listener;
    const std::string port = std::to_string(listener.port());
    // Where an entry has a host and port, it points at the listener, so a connection attempt would
    // show there instead of failing unseen. The rest have no scheme, no host or no text at all.
    std::vector<std::string> urls = {
        "http://localhost:" + port + "/",  // a name, even one that resolves to loopback
        "ftp://127.0.0.1:" + port + "/file",
        "gopher://127.0.0.1:" + port + "/",
        "dict://127.0.0.1:" + port + "/d:word",
        "telnet://127.0.0.1:" + port + "/",
        "file:///etc/hostname",
        "HTTPX://127.0.0.1:" + port + "/",
        "127.0.0.1:" + port + "/no-scheme",
        "not a url",
        "",
    };
    // Without such an address the http rule for foreign hosts cannot be tried, so the test is
    // marked failed instead of passing with less covered; the other addresses are still run.
    if (auto address = nonLoopbackAddress()) urls.push_back("http://" + *address + ":" + port + "/");
    else ADD_FAILURE() << "no non-loopback address on this machine; the http case is not exercised";

    Session session(configuration());
    for (const auto& url : urls) {
        for (Method method : {Method::get, Method::post}) {
            SCOPED_TRACE(url);
            Outcome outcome;
            session.request({url, method}, outcome.completion());
            // A refused address is still reported through the completion, not by `request` itself,
            // so the wait is the same as for a real transfer.
            Result r = outcome.get();
            EXPECT_TRUE(isError(r, HttpError::unsupportedURL)) << describe(r);
            EXPECT_FALSE(r.response);
            EXPECT_FALSE(isAllowedURL(url));
        }
        TempDir dir;
        Outcome download;
        session.download({url}, dir.path() / "file", nullptr, download.completion());
        EXPECT_TRUE(isError(download.get(), HttpError::unsupportedURL));
        EXPECT_TRUE(entriesOf(dir.path()).empty());
    }
    // Checked once after the loop, because a connection made by any of the transfers would still
    // be queued.
    EXPECT_FALSE(listener.connectionPending());
    EXPECT_TRUE(isAllowedURL("https://updates.example.org/feed"));
    EXPECT_TRUE(isAllowedURL("http://127.0.0.1:" + port + "/"));
    EXPECT_TRUE(isAllowedURL("http://127.1.2.3/"));
    EXPECT_TRUE(isAllowedURL("http://[::1]:" + port + "/"));
}

TEST_F(HttpTest, HeaderTextWithLineBreaksIsRefused) {
    Session session(configuration());
    // The line break in the first value would end that header and start a second one on the wire.
    // The others are names that cannot be written as a header: one with a space, one with a colon
    // and an empty one.
    for (auto header : std::vector<std::pair<std::string, std::string>>{
             {"UDID", "x\r\nInjected: yes"}, {"Bad Name", "v"}, {"Bad:Name", "v"}, {"", "v"}}) {
        Outcome outcome;
        session.request({server.baseURL(), Method::get, {header}}, outcome.completion());
        EXPECT_TRUE(isError(outcome.get(), HttpError::unsupportedURL));
    }
    EXPECT_TRUE(server.requests().empty());
}

// The target is plain http on loopback, which is allowed as a request's own address but not as a
// redirect's. Hence `unsupportedURL`, and no request for the target.
TEST_F(HttpTest, RedirectsAreFollowedOnlyToHttps) {
    FakeUpdateServer::Answer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", server.url("/files/target")}};
    server.answer("GET", "/files/start", redirect);
    server.answerJSON("/files/target", "{}");

    Session session(configuration());
    Outcome outcome;
    session.request({server.url("/files/start")}, outcome.completion());
    Result r = outcome.get();
    EXPECT_TRUE(isError(r, HttpError::unsupportedURL)) << describe(r);
    EXPECT_TRUE(server.requestsTo("/files/target").empty());
}

TEST_F(HttpTest, BodyIsCountedAgainstItsBound) {
    struct Case {
        std::size_t bodyBytes;
        std::size_t chunkBytes;
        bool fits;
    };
    // The bound is inclusive: with 1000 allowed, 1000 bytes pass and 1001 fail. The cases sent in
    // pieces check that the count adds up across them: 5000 bytes in pieces of 100 pass the bound
    // after the tenth piece.
    for (auto c : {Case{1000, 0, true}, Case{1001, 0, false}, Case{5000, 100, false}, Case{999, 100, true}}) {
        SCOPED_TRACE(c.bodyBytes);
        FakeUpdateServer::Answer answer;
        answer.body = patternBytes(c.bodyBytes);
        answer.chunkBytes = c.chunkBytes;
        server.answer("GET", "/files/body", answer);
        auto config = configuration();
        config.maxBodyBytes = 1000;
        Session session(config);
        Outcome outcome;
        session.request({server.url("/files/body")}, outcome.completion());
        Result r = outcome.get();
        if (c.fits) {
            ASSERT_FALSE(r.error) << describe(r);
            EXPECT_EQ(r.response->body, answer.body);
        } else {
            EXPECT_TRUE(isError(r, HttpError::responseTooLarge)) << describe(r);
        }
    }
    // The bound of one request overrides the session's.
    Session session(configuration());
    Outcome outcome;
    Request request{server.url("/files/body")};
    // The server still gives the loop's last answer of 999 bytes. The session's default bound of 1
    // MiB would let it through, so only the request's own bound of 10 can refuse it.
    request.maxBytes = 10;
    session.request(request, outcome.completion());
    EXPECT_TRUE(isError(outcome.get(), HttpError::responseTooLarge));
}

TEST_F(HttpTest, NoByteForTheIdleTimeEndsTheTransfer) {
    auto gate = std::make_shared<Gate>();
    FakeUpdateServer::Answer held;
    held.body = "{}";
    held.gate = gate;
    server.answer("GET", server.versionPath(), held);

    auto config = configuration();
    // The connection is made and the request sent, but the gate holds the answer back. All other
    // bounds keep their much longer defaults, so the idle bound is the one that ends the transfer.
    config.idleTimeout = 300ms;
    Session session(config);
    Outcome outcome;
    session.request({server.baseURL()}, outcome.completion());
    Result r = outcome.get();
    EXPECT_TRUE(isError(r, HttpError::timedOut)) << describe(r);
    // Lets the held answer go before the fixture's server is destroyed. The check above is an
    // `EXPECT`, so this line is reached even when it fails.
    gate->open();
}

// A server that keeps sending, only slowly, never meets the idle time-out: the
// low-speed bound and the bound on the whole exchange end it, for requests and
// downloads alike, and the error says which one did.
TEST_F(HttpTest, ASlowServerIsEndedByTheLowSpeedOrTheWholeExchangeBound) {
    // 5 bytes a second for 20 s.
    auto trickle = FakeUpdateServer::Answer::with(200, patternBytes(100), "application/octet-stream");
    // In a stretch of 1 s about 5 bytes arrive where 1000 are needed, so the low-speed bound ends
    // the transfer after its first stretch. The gaps of 200 ms stay far below the idle bound of 60
    // s.
    trickle.chunkBytes = 1;
    trickle.chunkDelay = 200ms;
    // Fast enough for the low-speed bound (20 kB a second), but 10 s long.
    auto long_ = FakeUpdateServer::Answer::with(200, patternBytes(200'000), "application/octet-stream");
    // 200,000 bytes in pieces of 2,000 make 100 pieces, 100 ms apart. Each stretch gets about
    // 20,000 bytes, twenty times the minimum, so the bound of 2 s on the whole exchange is the
    // first one reached.
    long_.chunkBytes = 2'000;
    long_.chunkDelay = 100ms;
    server.answer("GET", "/downloads/trickle", trickle);
    server.answer("GET", "/downloads/long", long_);

    auto config = configuration();
    config.lowSpeedBytesPerSecond = 1000;
    // Must stay shorter than the 2 s bounds below; otherwise the whole-exchange bound would end
    // the trickle first and the error would carry the other text.
    config.lowSpeedTime = 1s;
    config.requestTimeout = 2s;
    config.downloadTimeout = 2s;
    Session session(config);

    struct Case {
        std::string path;
        bool download;
        std::string says;
    } cases[] = {
        {"/downloads/trickle", false, "The server sent too slowly"},
        {"/downloads/trickle", true, "The server sent too slowly"},
        {"/downloads/long", false, "did not send its whole answer within 2 s"},
        {"/downloads/long", true, "did not send its whole answer within 2 s"},
    };
    TempDir dir;
    // Sized up front so that each `Outcome` is built in place. All four transfers run at once, so
    // the test takes about as long as the slowest, not the sum of them.
    std::vector<Outcome> outcomes(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Request request{server.url(cases[i].path)};
        if (cases[i].download)
            session.download(request, dir.path() / std::to_string(i), nullptr, outcomes[i].completion());
        else session.request(request, outcomes[i].completion());
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path + (cases[i].download ? " (download)" : " (request)"));
        Result r = outcomes[i].get();
        ASSERT_TRUE(isError(r, HttpError::timedOut)) << describe(r);
        // Both bounds give the same `timedOut` code, so the description is the only thing that
        // tells them apart.
        EXPECT_NE(r.error->userInfo.at(kDescriptionKey).get<std::string>().find(cases[i].says), std::string::npos)
            << describe(r);
    }
    EXPECT_TRUE(entriesOf(dir.path()).empty());  // no partial file stays
}

TEST_F(HttpTest, CutOffBodyIsATransportError) {
    FakeUpdateServer::Answer answer;
    answer.body = patternBytes(4000);
    // The connection ends after 1000 of 4000 bytes. The status line had arrived by then, so the
    // result holds both the error and a response with status 200.
    answer.cutAfter = 1000;
    server.answer("GET", "/files/cut", answer);
    Session session(configuration());
    Outcome outcome;
    session.request({server.url("/files/cut")}, outcome.completion());
    Result r = outcome.get();
    EXPECT_TRUE(isError(r, HttpError::transport)) << describe(r);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status, 200);
}

TEST_F(HttpTest, DownloadPlacesTheFileAndReportsProgressBeforeItsCompletion) {
    FakeUpdateServer::Answer answer;
    answer.body = patternBytes(200'000);
    answer.contentType = "application/octet-stream";
    // 200,000 bytes in pieces of 20,000 are ten pieces with a pause between them, which gives time
    // for several reports. The test asks for at least two, since pieces may be received together.
    answer.chunkBytes = 20'000;
    answer.chunkDelay = 5ms;
    server.answer("GET", FakeUpdateServer::downloadPath("base.fwu"), answer);

    TempDir dir;
    Session session(configuration());
    Outcome outcome;
    session.download({server.url(FakeUpdateServer::downloadPath("base.fwu"))}, dir.path() / "base.fwu",
                     outcome.progressHandler(), outcome.completion());
    Result r = outcome.get();
    ASSERT_FALSE(r.error) << describe(r);
    EXPECT_EQ(r.response->status, 200);
    EXPECT_TRUE(r.response->body.empty());
    EXPECT_EQ(readFile(dir.path() / "base.fwu"), answer.body);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"base.fwu"});

    // The result becomes ready inside the completion, so a wrongly late report could still be
    // queued; this waits for it. It must come before the lock, because the callbacks take the same
    // mutex and `sync` would then wait for good.
    queue->sync([] {});
    std::lock_guard lock(outcome.mutex);
    EXPECT_FALSE(outcome.progressAfterCompletion);
    ASSERT_GE(outcome.progress.size(), 2u);
    for (std::size_t i = 1; i < outcome.progress.size(); ++i)
        EXPECT_LE(outcome.progress[i - 1].completed, outcome.progress[i].completed);
    EXPECT_EQ(outcome.progress.back().completed, 200'000u);
    // The total comes from the answer's Content-Length, so sending the body in pieces does not
    // make the size unknown.
    EXPECT_EQ(outcome.progress.back().expected, 200'000u);
    EXPECT_DOUBLE_EQ(outcome.progress.back().fraction(), 1.0);
}

TEST_F(HttpTest, FailedDownloadsPlaceNothingAndLeaveNoPartialFile) {
    const std::string body = patternBytes(50'000);
    auto cut = FakeUpdateServer::Answer::with(200, body, "application/octet-stream");
    cut.cutAfter = 10'000;
    server.answer("GET", "/downloads/cut", cut);
    server.answer("GET", "/downloads/big", FakeUpdateServer::Answer::with(200, body, "application/octet-stream"));
    server.answer("GET", "/downloads/gone", FakeUpdateServer::Answer::with(404, "not here", "text/plain"));
    server.answer("GET", "/downloads/ok", FakeUpdateServer::Answer::with(200, body, "application/octet-stream"));

    struct Case {
        std::string path;
        HttpError error;
        long status;
    };
    auto config = configuration();
    // Lies between the two failures: the cut body ends at 10,000 bytes, under the bound, and fails
    // as `transport`, while the whole body of 50,000 goes over it and fails as `responseTooLarge`.
    config.maxDownloadBytes = 40'000;
    Session session(config);
    for (const auto& c : {Case{"/downloads/cut", HttpError::transport, 200},
                          Case{"/downloads/big", HttpError::responseTooLarge, 200}}) {
        SCOPED_TRACE(c.path);
        TempDir dir;
        Outcome outcome;
        session.download({server.url(c.path)}, dir.path() / "file", nullptr, outcome.completion());
        Result r = outcome.get();
        EXPECT_TRUE(isError(r, c.error)) << describe(r);
        ASSERT_TRUE(r.response);
        EXPECT_EQ(r.response->status, c.status);
        EXPECT_TRUE(entriesOf(dir.path()).empty());
    }

    TempDir dir;
    Outcome gone;
    session.download({server.url("/downloads/gone")}, dir.path() / "file", nullptr, gone.completion());
    Result r = gone.get();
    // A 404 is an answer and not an error for downloads too, so a caller has to look at the status
    // to know whether the file was placed.
    EXPECT_FALSE(r.error) << describe(r);
    EXPECT_EQ(r.response->status, 404);
    EXPECT_TRUE(entriesOf(dir.path()).empty());

    // An existing file is never replaced.
    std::ofstream(dir.path() / "file") << "mine";
    Outcome existing;
    Request small{server.url("/downloads/ok")};
    // Raises the session's bound of 40,000 for the 50,000-byte body, so that the existing file,
    // and not the size, is what makes the download fail.
    small.maxBytes = 1'000'000;
    session.download(small, dir.path() / "file", nullptr, existing.completion());
    r = existing.get();
    EXPECT_TRUE(isError(r, HttpError::fileError)) << describe(r);
    EXPECT_EQ(readFile(dir.path() / "file"), "mine");
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"file"});

    // A missing folder fails before anything is sent.
    server.clearRequests();
    Outcome noFolder;
    session.download(small, dir.path() / "missing" / "file", nullptr, noFolder.completion());
    EXPECT_TRUE(isError(noFolder.get(), HttpError::fileError));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, CancelEndsARunningDownloadOnceAndLaterCancelsDoNothing) {
    FakeUpdateServer::Answer slow;
    slow.body = patternBytes(100'000);
    slow.contentType = "application/octet-stream";
    // 100 pieces, 50 ms apart, take about 5 s, so the cancel after the first report comes while
    // the body is still arriving. At 20,000 bytes a second the default low-speed bound does not
    // interfere.
    slow.chunkBytes = 1'000;
    slow.chunkDelay = 50ms;
    server.answer("GET", "/downloads/slow", slow);

    TempDir dir;
    Session session(configuration());
    Outcome outcome;
    std::promise<void> firstProgress;
    std::once_flag once;
    auto record = outcome.progressHandler();
    Task task = session.download(
        {server.url("/downloads/slow")}, dir.path() / "slow.fwu",
        [&](Progress p) {
            record(p);
            // Many reports may come, but the promise can be set only once; a second `set_value`
            // would throw.
            std::call_once(once, [&] { firstProgress.set_value(); });
        },
        outcome.completion());
    // A progress report proves that the transfer is under way, so the cancel below meets a running
    // download and not one still waiting to start.
    ASSERT_EQ(firstProgress.get_future().wait_for(kLimit), std::future_status::ready);
    task.cancel();
    Result r = outcome.get();
    EXPECT_TRUE(isError(r, HttpError::cancelled)) << describe(r);
    task.cancel();
    // Gives a second completion or a late report, if the repeated cancel had caused one, the time
    // to run before the counts are read.
    queue->sync([] {});
    std::lock_guard lock(outcome.mutex);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_FALSE(outcome.progressAfterCompletion);
    EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST_F(HttpTest, EndingTheSessionCancelsItsTransfers) {
    auto gate = std::make_shared<Gate>();
    auto held = FakeUpdateServer::Answer::with(200, "{}");
    held.gate = gate;
    server.answer("GET", "/files/held", held);
    // Declared outside the block so that it outlives the session, whose destructor is what
    // triggers the completion.
    Outcome outcome;
    {
        Session session(configuration());
        session.request({server.url("/files/held")}, outcome.completion());
        // Waits until the request has reached the server, so the session ends with a transfer in
        // flight. The gate keeps the answer from completing it first.
        ASSERT_TRUE(server.waitForRequests(1));
    }
    EXPECT_TRUE(isError(outcome.get(), HttpError::cancelled));
    gate->open();
}

// Adds a certificate and key written afresh for each test. The plain http `server` of the base
// fixture stays available as a target that redirects must not reach.
class HttpsTest : public HttpTest {
protected:
    // `dir` is a member, so the folder exists before this body runs and uses its path.
    HttpsTest() { korvel::testing::writeServerCertificate(certificate(), dir.path() / "key.pem"); }
    fs::path certificate() const { return dir.path() / "cert.pem"; }
    FakeUpdateServer::Tls tls() const { return {certificate().string(), (dir.path() / "key.pem").string()}; }
    TempDir dir;
};

TEST_F(HttpsTest, HttpsToAServerWhoseCertificateTheSystemDoesNotTrustFails) {
    FakeUpdateServer tlsServer("/update", tls());
    tlsServer.answerJSON("/files/x", "{}");
    // `trustedCertificates` stays unset, so the system's trust store decides. The handshake fails
    // before any HTTP is exchanged, hence no response and no request recorded by the server.
    Session session(configuration());
    Outcome outcome;
    session.request({tlsServer.url("/files/x")}, outcome.completion());
    Result r = outcome.get();
    EXPECT_TRUE(isError(r, HttpError::transport)) << describe(r);
    EXPECT_FALSE(r.response);
    EXPECT_TRUE(tlsServer.requests().empty());
}

// Origin headers reach the request's own origin only: not a redirect target on
// another scheme, host or port, and not the targets after it, even back home.
TEST_F(HttpsTest, OriginHeadersStayWithTheirOriginAcrossRedirects) {
    FakeUpdateServer tlsServer("/update", tls());
    // The same server and port under another host name: the origin changes, yet all four requests
    // land in one list and can be checked in order.
    const std::string localhost = "https://localhost:" + std::to_string(tlsServer.port());
    auto redirect = [](int status, std::string to) {
        FakeUpdateServer::Answer a;
        a.status = status;
        a.headers = {{"Location", std::move(to)}};
        return a;
    };
    tlsServer.answer("POST", "/files/a", redirect(307, "/files/b"));                // same origin, still POST
    tlsServer.answer("POST", "/files/b", redirect(303, localhost + "/files/c"));    // another host, now GET
    tlsServer.answer("GET", "/files/c", redirect(302, tlsServer.url("/files/d")));  // back home
    tlsServer.answerJSON("/files/d", "{\"done\":true}");

    auto c = configuration();
    // Without this the handshake would fail as in the test above, before the first redirect.
    c.trustedCertificates = certificate();
    Session session(c);
    Request request(tlsServer.url("/files/a"), Method::post, {{"Common", "1"}}, {{"p", "v"}});
    request.originHeaders = {{"UDID", "secret"}};
    Outcome outcome;
    session.request(request, outcome.completion());
    Result r = outcome.get();
    ASSERT_FALSE(r.error) << describe(r);
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->body, "{\"done\":true}");
    EXPECT_EQ(r.response->url, tlsServer.url("/files/d"));

    auto seen = tlsServer.requests();
    ASSERT_EQ(seen.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"POST", "/files/a"}, {"POST", "/files/b"}, {"GET", "/files/c"}, {"GET", "/files/d"}};
    // The last request goes to the first origin again but still lacks the header: once a redirect
    // has left the origin, the header is dropped for the rest of the exchange.
    const std::vector<bool> carriesUDID{true, true, false, false};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].path);
        EXPECT_EQ(std::pair(seen[i].method, seen[i].path), expected[i]);
        EXPECT_EQ(seen[i].header("Common"), "1");
        EXPECT_EQ(seen[i].header("UDID").has_value(), carriesUDID[i]);
    }
    // A 307 keeps the method and the body, so the form has to be sent a second time to the new
    // address.
    EXPECT_EQ(seen[1].body, "p=v");
}

TEST_F(HttpsTest, ARequestThatFollowsItsRedirectsKeepsTheRulesAndTheBound) {
    FakeUpdateServer tlsServer("/update", tls());
    FakeUpdateServer::Answer loop;
    loop.status = 302;
    // A relative address, resolved against the one that answered, so the request is sent back to
    // itself until the redirect limit stops it.
    loop.headers = {{"Location", "/files/loop"}};
    tlsServer.answer("GET", "/files/loop", loop);
    FakeUpdateServer::Answer toHttp;
    toHttp.status = 301;
    toHttp.headers = {{"Location", server.url("/files/plain")}};
    tlsServer.answer("GET", "/files/to-http", toHttp);

    auto c = configuration();
    c.trustedCertificates = certificate();
    Session session(c);
    // The loop is asked for 11 times: the first request and the 10 redirects allowed, after which
    // the next redirect is an error. The second address is asked for once, since its redirect
    // leads to plain http and is refused.
    for (auto [path, code, requests] : {std::tuple{"/files/loop", HttpError::transport, std::size_t{11}},
                                        std::tuple{"/files/to-http", HttpError::unsupportedURL, std::size_t{1}}}) {
        SCOPED_TRACE(path);
        tlsServer.clearRequests();
        Request request(tlsServer.url(path));
        // The presence of an origin header is what makes the request follow its redirects itself;
        // without it, this test would cover the ordinary path instead.
        request.originHeaders = {{"UDID", "secret"}};
        Outcome outcome;
        session.request(request, outcome.completion());
        Result r = outcome.get();
        EXPECT_TRUE(isError(r, code)) << describe(r);
        EXPECT_EQ(tlsServer.requests().size(), requests);
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace platform::http
