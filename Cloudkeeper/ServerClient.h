// `ServerClient`: the update server's HTTP JSON client.
//
// Every piece of server work runs as an operation on one serial queue labelled
// "ServerClient". Inside an operation each request is an asynchronous exchange
// whose answer is handled on the main queue; the operation's thread waits for
// that answer before it goes on. So the server requests of a process reach the
// server one after another, in the order their operations were queued. A server
// operation first refreshes the stored server version, then runs its own step.
//
// Threads:
// - `request`, `requestJSON` and `sendRequest` may be called from any thread;
//   they return at once.
// - The answer handler (request log, address check, decoding) runs on the main
//   queue; the promise is fulfilled on the event loop of `eventLoopGroup`.
// - `Future::wait()` must run neither on the main thread nor on the loop thread
//   (the process stops at once if it does); only operations on `queue` wait.
// - `refreshServerVersion` blocks for one exchange: call it only from `queue`.
//
// A change of `serverBaseURI` ends every request that started under the earlier
// address at once (it fails with `outdatedServerBaseURI`, as its answer would),
// so the queue goes on with work for the new address. Each request is bounded by
// the session's time-outs (`ServerClientOptions::http`): a slow server holds the
// queue for at most the whole-request bound.
//
// The device identifier header ("UDID") is sent only to addresses with the same
// scheme, host and port as `serverBaseURI` (and dropped if a redirect leaves that
// origin); the request log writes its value as "<redacted>".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Cloudkeeper/ConfigurationCheckSummary.h"
#include "Gearbase/Coding.h"
#include "Gearkeeper/Gearkeeper.h"
#include "Platform/Archive/Error.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Futures/Futures.h"
#include "Platform/Http/Http.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/JSON.h"
#include "SharedModel/Logger.h"
#include "SharedModel/MainAppInfo.h"

namespace cloudkeeper {

// The scope of the module's log lines.
inline constexpr sharedmodel::LogsScope kScope{0};

// JSON with keys in the order they arrived (records decode from it).
using Json = gearbase::coding::Json;
// Request headers: name -> value.
using Headers = std::map<std::string, std::string, std::less<>>;
// Request parameters: a JSON object; texts are sent as they are, other values in
// their JSON form. Form-encoded into the query for GET, the body for POST.
using Parameters = Json;
using HTTPMethod = platform::http::Method;
using platform::archive::ErrorObject;

// What a rejected answer failed on. Errors of this domain carry a readable
// "description" and, for a rejected status, the "statusCode".
enum class ResponseError : std::int64_t {
    unacceptableStatusCode = 0,  // a status outside 200 to 299
    invalidJSON = 1,             // not JSON, or neither an object nor an array at the top
    decodingFailed = 2,          // JSON that does not decode into the answer's record
};
constexpr std::string_view errorDomain(ResponseError) { return "Cloudkeeper.ResponseError"; }
inline constexpr const char* kStatusCodeKey = "statusCode";

// The status code of an `unacceptableStatusCode` error, else none.
std::optional<long> rejectedStatusCode(const ErrorObject& error);
// A readable description of any error: its "description" text when it has one,
// otherwise "The operation couldn't be completed. (<domain> error <code>.)".
std::string localizedDescription(const ErrorObject& error);

// The answer of the server version request: {"version": text}; other keys are
// ignored.
struct Version {
    std::string version;
    static std::shared_ptr<Version> fromJSON(const gearbase::coding::Decoder& decoder);
};

// Where the header table's values come from.
struct HeaderSources {
    std::string appBundleName;
    std::string appVersion;      // the main application's version
    std::string appBuildNumber;  // and its build number
    // The operating system's version text ("Debian 12 (6.1.0-18-amd64)").
    std::string operatingSystemVersionString;
    std::optional<std::string> udid;

    // The running system's: the main application's information file, the
    // process's group defaults' `udid`, and `VERSION_ID` of /etc/os-release
    // followed by " (", the kernel release and ")".
    static HeaderSources current();
};

// One request's answer as its promise holds it: the value or the error.
template <class T>
struct ServerOutcome {
    std::optional<T> value;
    std::optional<ErrorObject> error;
};

// The future of one request. The waiter gets its own copy of the answer, so an
// error object is never shared between the thread that made it and the waiter.
template <class T>
class ServerFuture {
public:
    explicit ServerFuture(platform::futures::Future<ServerOutcome<T>> future) : future_(std::move(future)) {}
    // Blocks until the answer was handled; returns the value or throws a
    // `platform::archive::ErrorException`. Neither on the main thread nor on the
    // loop thread (the process stops at once).
    T wait() const {
        ServerOutcome<T> outcome = future_.wait();
        if (outcome.error) throw platform::archive::ErrorException(std::move(*outcome.error));
        return std::move(*outcome.value);
    }
    bool isFulfilled() const { return future_.isFulfilled(); }

private:
    platform::futures::Future<ServerOutcome<T>> future_;
};

// What a server client reads from its process; tests give their own.
struct ServerClientOptions {
    // Null: the process's group defaults.
    sharedmodel::GroupDefaults* defaults = nullptr;
    // Null: `Gearkeeper::shared()`.
    std::shared_ptr<gearkeeper::Gearkeeper> gearkeeper;
    // The session's time-outs and bounds (JSON answers: 1 MiB; the whole request:
    // 2 minutes; under 1000 bytes a second for 30 s ends it). Its callback queue
    // must be the main queue (the default) outside tests.
    platform::http::Configuration http;
    // None: the process's table, `ServerClient::headers()`.
    std::optional<Headers> headers;
};

class ServerClient : public sharedmodel::Logs, public std::enable_shared_from_this<ServerClient> {
public:
    enum class ServerError : std::int64_t {
        outdatedServerBaseURI = 0,              // the server address changed during a request
        firmwareUpToDate = 1,                   // a firmware check answered 404 or 304
        noFPDevice = 2,                         // never raised
        noPPDevice = 3,                         // never raised
        unableToCreateURLFromLink = 4,          // a configuration answer's link is no URL
        unableToGetDeviceSettingsFromJSON = 5,  // the linked file holds no "deviceSettings"
        noFirmwareInfo = 6,                     // no firmware check URL for a device's base
    };
    friend constexpr std::string_view errorDomain(ServerError) { return "Cloudkeeper.ServerClient.ServerError"; }
    // The case's name ("outdatedServerBaseURI"): the error's text in log lines.
    static std::string_view caseName(ServerError error);
    // An error's text in the module's log lines: the case name for the client's
    // own errors, the description otherwise (it may hold a server's text).
    static std::string errorText(const ErrorObject& error);

    // A record without fields: any JSON object decodes into it.
    struct Empty {
        static std::shared_ptr<Empty> fromJSON(const gearbase::coding::Decoder& decoder);
    };

    using Options = ServerClientOptions;

    // Makes the "ServerClient" queue, the HTTP session and the event-loop group of
    // one thread. Made by `Cloudkeeper`'s initialiser.
    static std::shared_ptr<ServerClient> create(Options options = {});
    virtual ~ServerClient() = default;
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    // ---- the request header table --------------------------------------------------------
    // The process's table, built from `HeaderSources::current()` on first use (once,
    // even when threads race) and never rebuilt.
    static const Headers& headers();
    // "appName", "appVersion" (version "." build), "apiVersion" "2.0", "osName"
    // "Linux", "osVersion" (with every "Version " and then every "Build " removed),
    // "UDID" (empty when absent).
    static Headers makeHeaders(const HeaderSources& sources);
    // The table this client's callers send: the options' table, else `headers()`.
    const Headers& commonHeaders() const { return headers_; }

    // The HTTP request for `url`: the parameters form-encoded, `headers` sent as
    // given except "UDID", which goes only to the origin of `serverBaseURI` (and is
    // not passed on when a redirect leaves it) and is dropped for any other address.
    static platform::http::Request makeHTTPRequest(const std::string& url, HTTPMethod method,
                                                   const Parameters& parameters, const Headers& headers,
                                                   const std::optional<std::string>& serverBaseURI);

    // `base` with each component appended as one path segment (a trailing "/" of
    // the base's path is not doubled; its query stays at the end). Every character
    // outside the unreserved set is percent-encoded, so a "/", "?" or "#" in a
    // device's text stays inside its segment; "." and ".." become "%2E" and "%2E%2E".
    static std::string appendingPathComponents(const std::string& base, const std::vector<std::string>& components);

    // ---- requests ------------------------------------------------------------------------
    // The typed request: the answer decoded into T (`T::fromJSON`). The wait throws
    // a `platform::archive::ErrorException`: the transport's error
    // (Platform.HttpError), a `ResponseError`, or `outdatedServerBaseURI`.
    template <class T>
    ServerFuture<std::shared_ptr<T>> request(const std::string& url, HTTPMethod method, const Parameters& parameters,
                                             const Headers& headers) {
        using Outcome = ServerOutcome<std::shared_ptr<T>>;
        platform::futures::Promise<Outcome> promise(eventLoopGroup_->next());
        sendRequest(url, method, parameters, headers, [promise](Json value, std::optional<ErrorObject> error) {
            if (error) return promise.succeed(Outcome{std::nullopt, std::move(error)});
            try {
                promise.succeed(Outcome{sharedmodel::object<T>(value), std::nullopt});
            } catch (const std::exception& decoding) {
                promise.succeed(Outcome{std::nullopt, decodingError(decoding)});
            }
        });
        return ServerFuture<std::shared_ptr<T>>(promise.future());
    }
    // The untyped request: the answer's object, or an empty object when the answer
    // is a list.
    virtual ServerFuture<Json> requestJSON(const std::string& url, HTTPMethod method, const Parameters& parameters,
                                           const Headers& headers);

    // The handler of one answer, on the main queue: the JSON value (an object or a
    // list) or the error, after the request log and the address check.
    using AnswerHandler = std::function<void(Json value, std::optional<ErrorObject> error)>;
    // Starts one exchange; `handler` runs exactly once, on the main queue.
    void sendRequest(const std::string& url, HTTPMethod method, const Parameters& parameters, const Headers& headers,
                     AnswerHandler handler);

    // ---- server version -------------------------------------------------------------------
    // GETs the server base address and stores the answer's "version" as
    // `serverVersion`; without an address nothing is sent; a failure changes
    // nothing. Blocks for the exchange: only on `queue`.
    virtual void refreshServerVersion();
    // Queues one `refreshServerVersion()` when a server address is set.
    virtual void updateServerVersion();

    // ---- device reports ---------------------------------------------------------------------
    // One report pass: without a server address nothing happens; otherwise the
    // device list is asked for and every connected base, and every connected,
    // registered headset of a device with headset data, is reported with one POST,
    // each its own server operation. Failures are dropped. Any thread.
    virtual void trackDevices();

    // ---- configuration check (Cloudkeeper/ConfigurationCheck.h) ------------------------------
    // Starts a check of every connected device and returns at once; without a
    // server address nothing happens. Any thread. `completion` (may be empty) gets
    // what came of it exactly once, on no lock of the check: at once without a
    // server address, else when every device's chain has ended.
    void checkConfigurations(ConfigurationCheckCompletion completion = {});

    // ---- operations ------------------------------------------------------------------------
    // Adds `step` to `queue` as a server operation: the version refresh first, then
    // the step (whatever the refresh gave).
    void addServerOperation(std::function<void()> step);
    // Adds `body` to `queue` as it is.
    void addOperation(std::function<void()> body);

    const std::shared_ptr<platform::dispatch::Queue>& queue() const { return queue_; }
    const std::shared_ptr<platform::http::Session>& sessionManager() const { return sessionManager_; }
    const std::shared_ptr<platform::futures::EventLoopGroup>& eventLoopGroup() const { return eventLoopGroup_; }
    const std::shared_ptr<gearkeeper::Gearkeeper>& gearkeeper() const;
    sharedmodel::GroupDefaults& defaults() const;

protected:
    explicit ServerClient(Options options);

private:
    static ErrorObject decodingError(const std::exception& error);
    // Device reports (DeviceReports.cpp), on `queue`: a device's report URLs, then
    // one server operation per URL.
    void reportDevice(const gearbase::Device& device);
    void postDeviceReports(const std::vector<std::string>& urls);

    // Observes `serverBaseURI` from the first request on; a change ends the
    // requests that started under another address.
    void observeServerAddress();
    void serverAddressChanged();
    // Forgets request `id`; true when an address change ended it.
    bool finishInFlight(std::uint64_t id);

    // A request on its way: the address it started under, its transfer, and
    // whether an address change ended it.
    struct InFlight {
        std::optional<std::string> baseAtStart;
        platform::http::Task task;
        bool endedByAddressChange = false;
    };

    Options options_;
    Headers headers_;
    std::mutex inFlightMutex_;
    std::map<std::uint64_t, InFlight> inFlight_;
    std::uint64_t lastRequest_ = 0;
    std::once_flag observing_;
    platform::defaults::Observation addressObservation_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    const std::shared_ptr<platform::http::Session> sessionManager_;
    const std::shared_ptr<platform::futures::EventLoopGroup> eventLoopGroup_;
};

}  // namespace cloudkeeper
