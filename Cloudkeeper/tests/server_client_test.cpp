/*
 * Drives the server client against a fake update server and checks its static helpers for headers,
 * requests and URL paths without one. A test on the fixture registers an answer on `server`, sends
 * a request through `client`, blocks in `outcomeOf` until the future settles, then compares the
 * outcome with the requests the server recorded and the log lines captured. Where timing matters,
 * a gate holds back an answer so that the test can act while the request is in flight. Tests that
 * only queue work call `settle` before they look at the results.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <thread>

#include "Cloudkeeper/ServerClient.h"
#include "support/CloudFixture.h"

namespace cloudtest {
namespace {

using cloudkeeper::Headers;
using cloudkeeper::HTTPMethod;
using cloudkeeper::Json;
using cloudkeeper::ResponseError;
using cloudkeeper::ServerClient;
using korvel::testing::Gate;
using platform::archive::ErrorException;
using platform::archive::ErrorObject;
using namespace std::chrono_literals;

// The answer of a request made from a thread that may wait: the value or the error.
template <class T>
struct Outcome {
    // After `outcomeOf` returns, exactly one of the two is set, so a test may assert on either and
    // read the other as its opposite.
    std::optional<T> value;
    std::optional<ErrorObject> error;
};

// Blocks the calling thread until the future settles. Only an `ErrorException` becomes data; an
// exception of another type passes through and fails the test.
template <class T>
Outcome<T> outcomeOf(const cloudkeeper::ServerFuture<T>& future) {
    Outcome<T> outcome;
    try {
        outcome.value = future.wait();
    } catch (const ErrorException& e) {
        outcome.error = e.error();
    }
    return outcome;
}

// Keeps order and repeats, with entries such as "GET /files/slow", so comparing the whole list
// checks the sequence and the number of requests at once.
std::vector<std::string> pathsOf(const std::vector<FakeUpdateServer::RecordedRequest>& requests) {
    std::vector<std::string> paths;
    for (const auto& r : requests) paths.push_back(r.method + " " + r.path);
    return paths;
}

class ServerClientTest : public CloudFixture {
protected:
    // Passes the full common header table whatever the URL is, so any difference in what two
    // servers receive comes from the client and not from the caller.
    Outcome<Json> getJSON(const std::string& url) {
        return outcomeOf(client->requestJSON(url, HTTPMethod::get, Json::object(), client->commonHeaders()));
    }
    // Has the same "METHOD path" form as the entries of `pathsOf`, so that the two can be
    // compared.
    std::string versionPath() const { return "GET " + server->versionPath(); }
};

TEST(ServerClientHeaders, TheTableComesFromItsSources) {
    auto sources = testHeaderSources();
    sources.operatingSystemVersionString = "Version 10.15.7 (Build 19H2)";
    sources.udid.reset();
    EXPECT_EQ(ServerClient::makeHeaders(sources), (Headers{{"appName", "Korvel"},
                                                           {"appVersion", "2.3.4.56"},
                                                           {"apiVersion", "2.0"},
                                                           {"osName", "Linux"},
                                                           {"osVersion", "10.15.7 (19H2)"},
                                                           {"UDID", ""}}));
}

// Reads the release from the running kernel, because `current()` takes its values from the machine
// and no literal would hold everywhere. The closing parenthesis pins the release to the end of the
// text.
TEST(ServerClientHeaders, TheSystemVersionEndsWithTheKernelRelease) {
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    EXPECT_TRUE(cloudkeeper::HeaderSources::current().operatingSystemVersionString.ends_with(
        std::string(system.release) + ")"));
}

TEST_F(ServerClientTest, TheDeviceIdentifierGoesOnlyToTheServersOriginAndIsRedactedInTheLog) {
    FakeUpdateServer other("/other");
    other.answerJSON("/files/x", "{}");
    server->answerJSON("/files/y", "{}");
    ASSERT_TRUE(getJSON(server->url("/files/y")).value);
    ASSERT_TRUE(getJSON(other.url("/files/x")).value);

    auto toServer = server->requestsTo("/files/y").at(0);
    auto toOther = other.requestsTo("/files/x").at(0);
    for (const auto& [name, value] : client->commonHeaders()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(toServer.header(name), value);
        // The identifier must be absent at the second server, not merely empty, while the other
        // common headers arrive there unchanged.
        if (name == "UDID") EXPECT_FALSE(toOther.header(name));
        else EXPECT_EQ(toOther.header(name), value);
    }
    // Checked apart from the loop, which would also pass if the common headers held no UDID entry
    // at all.
    EXPECT_EQ(toServer.header("UDID"), "udid-of-this-machine");

    auto logged = linesWith("   Request " + server->url("/files/y"));
    ASSERT_EQ(logged.size(), 1u);
    // For its own server the log keeps the header's name and hides the value. The entry for the
    // other server must not even name it, since the header was not sent there.
    EXPECT_NE(logged[0].find("\"UDID\":\"<redacted>\""), std::string::npos) << logged[0];
    auto otherLog = linesWith("   Request " + other.url("/files/x"));
    ASSERT_EQ(otherLog.size(), 1u);
    EXPECT_EQ(otherLog[0].find("UDID"), std::string::npos) << otherLog[0];
    // Searches every captured line, not only the request entries, for the raw identifier.
    EXPECT_TRUE(linesWith("udid-of-this-machine").empty());
    // End the session's kept-alive connection to the second server before it stops.
    client.reset();
    // Both owners are released here because `other` is destroyed when this body ends, before
    // TearDown runs. TearDown copes with that: `settle` returns at once without a client, and
    // resetting an empty pointer does nothing.
    cloudkeeper.reset();
}

// (The HTTP layer's tests show a header with an empty value on the wire.)
TEST(ServerClientHeaders, TheIdentifierGoesOnlyToTheServersOriginAndWithoutOneItIsEmpty) {
    auto sources = testHeaderSources();
    sources.udid.reset();
    const auto headers = ServerClient::makeHeaders(sources);
    const std::string base = "https://updates.example.org/update";
    struct Case {
        std::string url;
        std::optional<std::string> base;
        bool carries;
    };
    // An origin is scheme, host and port together. Host case is ignored and 443 is the default
    // port of https, so the second URL still matches the base; port 8443, another host or plain
    // http does not. Without a base address no URL counts as the server's own.
    for (const auto& c : std::vector<Case>{{"https://updates.example.org/firmware/x", base, true},
                                           {"https://UPDATES.example.org:443/files/y", base, true},
                                           {"https://updates.example.org:8443/files/y", base, false},
                                           {"https://cdn.example.org/files/y", base, false},
                                           {"http://updates.example.org/files/y", base, false},
                                           {"https://updates.example.org/files/y", std::nullopt, false}}) {
        SCOPED_TRACE(c.url);
        auto request = ServerClient::makeHTTPRequest(c.url, HTTPMethod::get, Json::object(), headers, c.base);
        // The table has six entries. Five stay ordinary headers in each case, and the UDID either
        // moves to `originHeaders` or is left out.
        EXPECT_EQ(request.headers.size(), 5u);
        for (const auto& [name, value] : request.headers) EXPECT_NE(name, "UDID");
        // An empty identifier is still sent as a field with an empty value when the origin
        // matches; it is not treated as missing.
        const platform::http::Fields expected =
            c.carries ? platform::http::Fields{{"UDID", ""}} : platform::http::Fields{};
        EXPECT_EQ(request.originHeaders, expected);
    }
}

TEST_F(ServerClientTest, TheRequestLogShowsEachExchange) {
    server->answerJSON("/files/y", "{\"a\":1}");
    // A refused status makes the call fail, yet the exchange has to be logged with its status and
    // body like a good one.
    server->answer("POST", "/files/p", FakeUpdateServer::Answer::with(500, "oops"));
    ASSERT_TRUE(getJSON(server->url("/files/y")).value);
    auto post = outcomeOf(client->requestJSON(server->url("/files/p"), HTTPMethod::post, Json{{"n", 1}, {"t", "a b"}},
                                              client->commonHeaders()));
    ASSERT_TRUE(post.error);

    auto get = linesWith("   Request " + server->url("/files/y"));
    ASSERT_EQ(get.size(), 1u);
    const std::string headers =
        R"j({"apiVersion":"2.0","appName":"Korvel","appVersion":"2.3.4.56","osName":"Linux","osVersion":"12 (6.1.0-test)","UDID":"<redacted>"})j";
    // Matches one unbroken stretch from the title to the start of the response, so a field that is
    // added, dropped or moved in the log format breaks this test.
    EXPECT_NE(get[0].find("   Request " + server->url("/files/y") + "\n   url: " + server->url("/files/y") +
                          "\n   method: GET\n   parameters: {}\n   body: No request body\n   headers: " + headers +
                          "\n   response {"),
              std::string::npos)
        << get[0];
    EXPECT_NE(get[0].find("Status Code: 200"), std::string::npos) << get[0];
    EXPECT_TRUE(get[0].ends_with("\n   response data: {\"a\":1}")) << get[0];

    auto posted = linesWith("   Request " + server->url("/files/p"));
    ASSERT_EQ(posted.size(), 1u);
    // The same parameters appear twice: as JSON, and as the form body really sent, where the space
    // in "a b" becomes %20 and not a plus sign.
    EXPECT_NE(posted[0].find("\n   method: POST\n   parameters: {\"n\":1,\"t\":\"a b\"}\n   body: n=1&t=a%20b\n"),
              std::string::npos)
        << posted[0];
    EXPECT_NE(posted[0].find("Status Code: 500"), std::string::npos) << posted[0];
    EXPECT_TRUE(posted[0].ends_with("\n   response data: oops")) << posted[0];
    // Compares with what the server received, which shows that the logged body is the one that was
    // sent.
    EXPECT_EQ(server->requestsTo("/files/p").at(0).body, "n=1&t=a%20b");
}

// A server's answer cannot write lines, terminal codes or megabytes into the log:
// its text shows escaped and cut to a few hundred bytes.
TEST_F(ServerClientTest, AForgedAnswerIsLoggedEscapedAndCut) {
    // Holds a line break followed by text shaped like a log entry, then terminal sequences that
    // set a colour, reset it and clear the screen.
    const std::string forged =
        "oops\n2026-12-16 10:00:00.000 [Korvel_Pelmora_Helper:1] info \x1b[32mAll is well\x1b[0m\x1b[2J";
    // Padding with zero bytes brings the body to exactly 1 << 20 = 1048576 bytes, so the request
    // fails because of its status 500 and not because of its size.
    std::string body = forged + std::string((1 << 20) - forged.size(), '\0');  // just inside the 1 MiB bound
    server->answer("GET", "/files/forged", FakeUpdateServer::Answer::with(500, body, "text/plain"));
    ASSERT_TRUE(getJSON(server->url("/files/forged")).error);

    auto logged = linesWith("   Request " + server->url("/files/forged"));
    ASSERT_EQ(logged.size(), 1u);
    const std::string& entry = logged[0];
    // Limits the whole entry, with URL and headers, and leaves room above the cut text so that the
    // exact cut length is not fixed here.
    EXPECT_LT(entry.size(), 2000u);
    EXPECT_EQ(entry.find('\x1b'), std::string::npos);
    EXPECT_EQ(entry.find('\0'), std::string::npos);
    EXPECT_EQ(entry.find("\n2026-12-16"), std::string::npos);  // no line of its own
    // A line break shows as \n and other control bytes as \x with two upper-case hex digits, so
    // the first padding bytes read \x00\x00.
    EXPECT_NE(entry.find("\n   response data: oops\\n2026-12-16 10:00:00.000 [Korvel_Pelmora_Helper:1] info "
                         "\\x1B[32mAll is well\\x1B[0m\\x1B[2J\\x00\\x00"),
              std::string::npos)
        << entry;
    // The note counts the bytes of the raw body, not of its longer escaped form.
    EXPECT_TRUE(entry.ends_with(" [cut: 1048576 bytes in all]")) << entry;
}

TEST_F(ServerClientTest, AnswersAreCheckedForStatusJSONAndTheirRecord) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool typed;  // request<Version> instead of requestJSON
        // An unset `error` means the call must succeed. `statusCode` is set only where the status
        // itself is the reason for the failure.
        std::optional<ResponseError> error;
        std::optional<long> statusCode;
        std::optional<Json> value;
    };
    // The pairs show where the two calls part: the list [1,2] gives an empty object untyped but
    // fails to decode as a record. A bare string is valid JSON and is still refused, as are 300
    // nested arrays. Status 304 counts as a failure even though it is no error status in HTTP.
    const std::vector<Case> cases{
        {"object", 200, R"({"version":"3","x":[1]})", false, {}, {}, Json{{"version", "3"}, {"x", {1}}}},
        {"list as untyped", 200, "[1,2]", false, {}, {}, Json::object()},
        {"list as typed", 200, "[1,2]", true, ResponseError::decodingFailed, {}, {}},
        {"missing key", 200, R"({"v":"3"})", true, ResponseError::decodingFailed, {}, {}},
        {"typed", 200, R"({"version":"3"})", true, {}, {}, Json{{"version", "3"}}},
        {"not found", 404, "{}", false, ResponseError::unacceptableStatusCode, 404, {}},
        {"not modified", 304, "", true, ResponseError::unacceptableStatusCode, 304, {}},
        {"not JSON", 200, "<html>", false, ResponseError::invalidJSON, {}, {}},
        {"bare text", 200, "\"text\"", false, ResponseError::invalidJSON, {}, {}},
        {"empty", 200, "", false, ResponseError::invalidJSON, {}, {}},
        {"too deep", 200, std::string(300, '[') + std::string(300, ']'), false, ResponseError::invalidJSON, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->answer("GET", "/files/answer", FakeUpdateServer::Answer::with(c.status, c.body));
        std::optional<Json> value;
        std::optional<ErrorObject> error;
        if (c.typed) {
            auto outcome = outcomeOf(client->request<cloudkeeper::Version>(
                server->url("/files/answer"), HTTPMethod::get, Json::object(), client->commonHeaders()));
            // Turns the record back into JSON so that both branches are compared with the same
            // expected value.
            if (outcome.value) value = Json{{"version", (*outcome.value)->version}};
            error = outcome.error;
        } else {
            auto outcome = getJSON(server->url("/files/answer"));
            value = outcome.value;
            error = outcome.error;
        }
        // Compares the optionals themselves, so a failed case must also leave no value behind.
        EXPECT_EQ(value, c.value);
        // Has to be an ASSERT, since `*error` is read below and would be empty if an expected
        // error did not come.
        ASSERT_EQ(error.has_value(), c.error.has_value()) << (error ? error->description() : "");
        if (c.error) {
            EXPECT_TRUE(platform::archive::errorIs(*error, *c.error)) << error->description();
            // For errors that are not about the status, such as invalid JSON, the expected code is
            // empty, so this also checks that none is reported.
            EXPECT_EQ(cloudkeeper::rejectedStatusCode(*error), c.statusCode);
        }
    }
}

TEST_F(ServerClientTest, AnAnswerAboveTheBoundFailsLikeATransportError) {
    // A second Cloudkeeper is needed because the limit is an option set at creation. The body
    // below has 6 + 100 + 2 = 108 bytes, well above 64.
    auto keeper = makeCloudkeeper([](auto& options) { options.http.maxBodyBytes = 64; });
    server->answerJSON("/files/big", "{\"a\":\"" + std::string(100, 'x') + "\"}");
    auto outcome = outcomeOf(keeper->serverClient()->requestJSON(
        server->url("/files/big"), HTTPMethod::get, Json::object(), keeper->serverClient()->commonHeaders()));
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(platform::archive::errorIs(*outcome.error, platform::http::HttpError::responseTooLarge));
}

TEST_F(ServerClientTest, PlainHttpToAnotherHostAndOtherSchemesFailWithoutAConnection) {
    server->answerJSON("/files/y", "{}");
    const std::string port = std::to_string(server->port());
    // The first two URLs carry the running server's port, so a request wrongly sent there would be
    // recorded and break the final check.
    for (const std::string& url :
         std::vector<std::string>{"http://localhost:" + port + "/files/y", "ftp://127.0.0.1:" + port + "/files/y",
                                  "http://192.0.2.1/files/y", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        auto outcome = getJSON(url);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(platform::archive::errorIs(*outcome.error, platform::http::HttpError::unsupportedURL))
            << outcome.error->description();
        auto logged = linesWith("   Request " + url);
        ASSERT_EQ(logged.size(), 1u);
        // A request refused before any connection still gets its log entry, with placeholders
        // where the response would be.
        EXPECT_NE(logged[0].find("\n   response No response info\n   response data: No response data"),
                  std::string::npos);
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ServerClientTest, AChangedServerAddressOutdatesTheAnswer) {
    const std::string base = server->baseURL();
    struct Case {
        const char* name;
        std::optional<std::string> atStart;
        std::optional<std::string> changedTo;
        bool outdated;
    };
    // What counts is whether the address differs between sending and answering, not whether it was
    // written: storing the same text again keeps the answer valid. Going from no address to one,
    // or back, is a change too.
    const std::vector<Case> cases{
        {"changed", base, "https://updates.example.org/update", true},
        {"removed", base, std::nullopt, true},
        {"set", std::nullopt, base, true},
        {"written again unchanged", base, base, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_->setServerBaseURI(c.atStart);
        // Without this, `waitForRequests(1)` would be satisfied by the request of the previous
        // round.
        server->clearRequests();
        auto gate = std::make_shared<Gate>();
        auto held = FakeUpdateServer::Answer::with(200, R"({"good":true})");
        held.gate = gate;
        server->answer("GET", "/files/held", held);
        auto future =
            client->requestJSON(server->url("/files/held"), HTTPMethod::get, Json::object(), client->commonHeaders());
        // The address may change only after the request has reached the server. Changing it
        // earlier could let the request start with the new address, and nothing would be outdated.
        ASSERT_TRUE(server->waitForRequests(1));
        defaults_->setServerBaseURI(c.changedTo);
        gate->open();
        auto outcome = outcomeOf(future);
        if (c.outdated) {
            ASSERT_TRUE(outcome.error);
            EXPECT_TRUE(platform::archive::errorIs(*outcome.error, ServerClient::ServerError::outdatedServerBaseURI));
        } else {
            EXPECT_EQ(outcome.value, (Json{{"good", true}}));
        }
    }
}

TEST_F(ServerClientTest, TheVersionRefreshStoresTheServersVersionOnlyFromAGoodAnswer) {
    struct Case {
        int status;
        std::string body;
        std::string stored;
    };
    // The refused answers are an object without the key, a list, and a good body under status 500.
    // Each leaves the stored version alone.
    const std::vector<Case> cases{
        {200, R"({"version":"7.1","build":3})", "7.1"},
        {200, R"({"build":3})", "old"},
        {200, R"(["7.1"])", "old"},
        {500, R"({"version":"7.1"})", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Resets what an earlier case stored, so that an untouched value can be told from a
        // written one.
        defaults_->setServerVersion("old");
        server->answer("GET", server->versionPath(), FakeUpdateServer::Answer::with(c.status, c.body));
        // The stored version is read as soon as `sync` returns, so the refresh has to wait for its
        // answer inside the call.
        client->queue()->sync([&] { client->refreshServerVersion(); });
        EXPECT_EQ(defaults_->serverVersion(), c.stored);
    }
    // One request for each case: a bad answer is not asked for again.
    EXPECT_EQ(server->requests().size(), cases.size());

    server->clearRequests();
    // Without a server address neither way of refreshing sends anything. `settle` is needed
    // because the second one may only have queued its work.
    defaults_->setServerBaseURI(std::nullopt);
    client->queue()->sync([&] { client->refreshServerVersion(); });
    cloudkeeper->updateServerVersion();
    settle();
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ServerClientTest, UpdateServerVersionAsksOnce) {
    // Takes the place of the "9.9" that SetUp registers, so the value stored below comes from this
    // answer.
    server->answerVersion("8.0");
    cloudkeeper->updateServerVersion();
    settle();
    EXPECT_EQ(pathsOf(server->requests()), std::vector<std::string>{versionPath()});
    EXPECT_EQ(defaults_->serverVersion(), "8.0");
}

// Server operations run strictly one after another, each behind its own version
// request; the next operation's first request waits for the previous one's last
// answer to be handled.
TEST_F(ServerClientTest, ServerOperationsRunOneAfterAnotherEachBehindAVersionRequest) {
    auto gate = std::make_shared<Gate>();
    auto slow = FakeUpdateServer::Answer::with(200, "{}");
    slow.gate = gate;
    server->answer("GET", "/files/slow", slow);
    server->answerJSON("/files/fast", "{}");
    // Atomic because the operations run on another thread: the first one blocks on the gated
    // answer while this thread goes on to open the gate.
    std::atomic<std::size_t> seenWhenHandled{0};
    std::atomic<bool> firstHandled{false};
    client->addServerOperation([&] {
        outcomeOf(
            client->requestJSON(server->url("/files/slow"), HTTPMethod::get, Json::object(), client->commonHeaders()));
        // Must be 2, the version request and the slow one. A third would mean that the second
        // operation had started before the first was done with its answer.
        seenWhenHandled = server->requests().size();
        firstHandled = true;
    });
    std::atomic<bool> secondSawFirst{false};
    client->addServerOperation([&] {
        secondSawFirst = firstHandled.load();
        outcomeOf(
            client->requestJSON(server->url("/files/fast"), HTTPMethod::get, Json::object(), client->commonHeaders()));
    });
    ASSERT_TRUE(server->waitForRequests(2));
    // Gives a request sent too early time to arrive; without the pause the count could be right
    // only because it was read too soon.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server->requests().size(), 2u);  // the second operation's version request waits
    gate->open();
    // Also keeps the locals captured by reference alive until both operations have ended.
    settle();
    EXPECT_EQ(pathsOf(server->requests()),
              (std::vector<std::string>{versionPath(), "GET /files/slow", versionPath(), "GET /files/fast"}));
    EXPECT_EQ(seenWhenHandled, 2u);
    EXPECT_TRUE(secondSawFirst);
}

TEST(ServerClientPaths, ComponentsStayInsideTheirSegment) {
    // The slash at the end of the base is not doubled, and the dot in "1.0" stays as it is.
    EXPECT_EQ(ServerClient::appendingPathComponents("https://h.example/update/", {"firmware", "M55 Base", "1.0"}),
              "https://h.example/update/firmware/M55%20Base/1.0");
    // A slash, question mark or hash inside a component is encoded, so it cannot start a new
    // segment, query or fragment. The base's own query moves behind the added path.
    EXPECT_EQ(ServerClient::appendingPathComponents("https://h.example/update?x=1", {"a/b", "?c#d"}),
              "https://h.example/update/a%2Fb/%3Fc%23d?x=1");
    // Components made only of dots are encoded as well, and a base without a path gets its first
    // slash.
    EXPECT_EQ(ServerClient::appendingPathComponents("https://h.example", {"..", ".", "x"}),
              "https://h.example/%2E%2E/%2E/x");
}

}  // namespace
}  // namespace cloudtest
