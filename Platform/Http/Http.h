// HTTP client on libcurl: requests with a method, headers and form-encoded
// parameters, and downloads to a file with progress and cancel.
//
// A `Session` owns one curl multi handle driven by a thread of its own; every
// transfer of the session runs there. Completions and progress reports are queued
// on the callback queue (the main queue unless the configuration names another),
// a transfer's progress reports always before its completion, and each
// transfer's completion exactly once: with the answer, with an error, or with
// `cancelled` after `Task::cancel()` or the session's end.
//
// What may reach the network:
// - only https; plain http only to a literal loopback address (127.0.0.0/8 or
//   ::1), for local test servers. Any other scheme or host fails with
//   `unsupportedURL` before a connection is attempted.
// - redirects are followed (at most 10) only to https.
// - server certificates are checked against the system's trust store.
// - no cookies are stored or sent; nothing is cached.
// - answers are counted as they arrive, never sized by what the server declares:
//   a body above the bound (requests: `maxBodyBytes`, downloads:
//   `maxDownloadBytes`) or headers above 64 KiB end the transfer with
//   `responseTooLarge`.
// - a transfer ends with `timedOut` when the connection is not made within
//   `connectTimeout`, when no byte arrives for `idleTimeout`, when the whole
//   exchange (redirects included) takes longer than its bound (requests:
//   `requestTimeout`, downloads: `downloadTimeout`), or when the server sends
//   too slowly: from its first byte on, time is cut into stretches of
//   `lowSpeedTime`, and a stretch in which fewer than `lowSpeedBytesPerSecond`
//   bytes a second arrived on average ends it. The error's description says
//   which bound ended it.
#pragma once

#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class HttpError {
    unsupportedURL = 0,    // not https (or http to loopback), unparsable, or bad header text
    transport = 1,         // connection, TLS, protocol or redirect failure
    timedOut = 2,          // connect, idle, whole-exchange or low-speed bound
    responseTooLarge = 3,  // body or headers above their bound
    cancelled = 4,         // Task::cancel() or the session ended
    fileError = 5,         // a download's file could not be written or placed
};
constexpr std::string_view errorDomain(HttpError) { return "Platform.HttpError"; }
// The user information key that holds a readable description of the failure.
inline constexpr const char* kDescriptionKey = "description";

enum class Method { get, post };
std::string_view methodName(Method method);

// Ordered name/value pairs (headers keep the order and case they were given in).
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Request() = default;
    Request(std::string url, Method method = Method::get, Fields headers = {}, Fields parameters = {})
        : url(std::move(url)), method(method), headers(std::move(headers)), parameters(std::move(parameters)) {}

    std::string url;
    Method method = Method::get;
    Fields headers;
    // Sent after `headers`, but only to the origin (scheme, host and port) of `url`:
    // a redirect to another origin does not carry them, and its later redirects
    // back do not either. A request with such headers follows its redirects
    // itself, one answer at a time, under the same rules as any other.
    Fields originHeaders;
    // Form-encoded: appended to the query for GET, sent as an
    // application/x-www-form-urlencoded body for POST (an empty body when there
    // are none).
    Fields parameters;
    // Override the session's bounds for this request.
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::optional<std::chrono::milliseconds> idleTimeout;
    std::optional<std::uint64_t> maxBytes;
};

struct Response {
    long status = 0;
    Fields headers;    // of the last answer (after redirects)
    std::string body;  // empty for downloads
    std::string url;   // the address that answered (after redirects)

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// `response` is present once an answer's status line arrived (also when the
// transfer then failed); `error` is present when the transfer failed. A download
// whose answer was 2xx and whose body arrived whole has been placed at its
// destination when the completion runs; otherwise nothing was placed.
struct Result {
    std::optional<Response> response;
    std::optional<archive::ErrorObject> error;
};

struct Progress {
    std::uint64_t completed = 0;
    std::optional<std::uint64_t> expected;  // from the answer's Content-Length, when it gave one
    // completed / expected, or 0 when unknown; never above 1.
    double fraction() const;
};

using Completion = std::function<void(Result)>;
using ProgressHandler = std::function<void(Progress)>;

struct Configuration {
    std::chrono::milliseconds connectTimeout{60'000};
    std::chrono::milliseconds idleTimeout{60'000};
    std::uint64_t maxBodyBytes = 1u << 20;          // requests
    std::uint64_t maxDownloadBytes = 256ull << 20;  // downloads
    // The whole exchange, from its start to its last byte, redirects included.
    std::chrono::milliseconds requestTimeout{120'000};     // requests
    std::chrono::milliseconds downloadTimeout{3'600'000};  // downloads
    // Too slow: under this many bytes a second over `lowSpeedTime`; 0 turns the
    // check off.
    std::uint64_t lowSpeedBytesPerSecond = 1000;
    std::chrono::milliseconds lowSpeedTime{30'000};
    std::shared_ptr<dispatch::Queue> callbackQueue;  // null: the main queue
    // Certificates (a PEM file) trusted instead of the system's trust store; for
    // tests with a server of their own. Unset everywhere else.
    std::optional<std::filesystem::path> trustedCertificates;
};

class Session;

// A running transfer. Safe from any thread; copies refer to the same transfer.
class Task {
public:
    Task() = default;
    // Ends the transfer if it is still running; its completion then gets
    // `cancelled`. Does nothing once the transfer has ended.
    void cancel() const;

private:
    friend class Session;
    struct Shared;
    Task(std::weak_ptr<Shared> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}
    std::weak_ptr<Shared> session_;
    std::uint64_t id_ = 0;
};

class Session {
public:
    explicit Session(Configuration configuration = {});
    // Cancels every running transfer (their completions get `cancelled`) and
    // stops the session's thread.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Configuration& configuration() const { return configuration_; }

    // Sends `request`; `completion` gets the answer with its body.
    Task request(Request request, Completion completion);

    // GETs `request` (its method must be GET) into `destination`, which must
    // not exist yet and whose folder must exist. The body is written to a
    // private file beside it and moved into place, never replacing a file,
    // once a 2xx answer has arrived whole.
    Task download(Request request, std::filesystem::path destination, ProgressHandler progress, Completion completion);

private:
    Configuration configuration_;
    std::shared_ptr<Task::Shared> shared_;
};

// True when `url` may be fetched under the rules above.
bool isAllowedURL(std::string_view url);

// True when both addresses parse and have the same scheme, host and port (the
// scheme's default port when none is written), compared without regard to case.
bool isSameOrigin(std::string_view a, std::string_view b);

// `text` percent-encoded for a form (RFC 3986 unreserved characters stay).
std::string formEncode(std::string_view text);
// "name=value&..." of the parameters, each side form-encoded: the query a GET
// appends and the body a POST sends.
std::string formBody(const Fields& parameters);

}  // namespace platform::http
