/*
 * Sends requests to the update server and turns each answer into JSON, a decoded record or an
 * error. Every exchange goes through `sendRequest`, which registers it in `inFlight_`, hands it to
 * the HTTP session and, once it ends, logs it and checks the address, the transport, the status
 * and the body in that order. The typed and untyped requests wrap that handler in a promise, and
 * operations on the serial `queue_` wait for it. `inFlight_` is shared with the address observer,
 * so both sides touch it under `inFlightMutex_`, while transfers are cancelled after the lock is
 * released.
 */
#include "Cloudkeeper/ServerClient.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <fstream>
#include <utility>
#include <vector>

#include "Platform/Archive/Error.h"
#include "Platform/Logging/OutsideText.h"

namespace cloudkeeper {

namespace dispatch = platform::dispatch;
namespace http = platform::http;
using platform::archive::ErrorException;

namespace {

// Matched case-sensitively when a request is built and when it is logged. A header table has to
// use exactly this spelling for the value to be kept to the server's origin and written redacted.
constexpr std::string_view kUDIDHeader = "UDID";
constexpr std::string_view kRedacted = "<redacted>";

// `status` is passed just for a rejected status code; `rejectedStatusCode` reads it back from the
// same key.
ErrorObject responseError(ResponseError code, std::string description, std::optional<long> status = std::nullopt) {
    platform::archive::UserInfo info{{"description", platform::archive::Value(std::move(description))}};
    if (status) info.emplace(kStatusCodeKey, platform::archive::Value(*status));
    return platform::archive::toErrorObject(code, std::move(info));
}

// Every occurrence of `what` removed from `text`.
std::string removingAll(std::string text, std::string_view what) {
    // The search resumes where the text was cut, so neighbouring occurrences go too: "Build Build
    // 7" without "Build " gives "7". `what` must not be empty, because an empty match erases
    // nothing and the loop would not end.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

// VERSION_ID of the os-release file (quotes taken off), or none.
std::optional<std::string> osReleaseVersionID() {
    // The second path is a fallback for a first file that cannot be opened. A file that opens but
    // has no VERSION_ID ends the search with none.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        // The file is a handful of short lines; a bound keeps a strange one small.
        for (int lines = 0; lines < 200 && std::getline(in, line); ++lines) {
            if (line.size() > 1024 || !line.starts_with("VERSION_ID=")) continue;
            // 11 is the length of "VERSION_ID=".
            std::string value = line.substr(11);
            // The size test keeps `front()` off an empty value and leaves a lone quote as it is.
            // Quotes are taken off just as a matching pair, so "12" in either kind of quotes gives
            // 12.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Keeps the order of the entries. A repeated name keeps its first place but takes its last value.
// Bytes that are not UTF-8 are replaced instead of throwing, so a strange header cannot stop the
// log entry.
std::string dictionaryText(const std::vector<std::pair<std::string, std::string>>& entries) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [name, value] : entries) object[name] = value;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text of received or sent bytes, or none when they are not UTF-8.
std::optional<std::string> utf8Text(const std::string& bytes) {
    // The dump serves purely as a validator: with its default error handling the library throws on
    // invalid UTF-8, and the produced text is thrown away.
    try {
        (void)nlohmann::json(bytes).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return bytes;
}

http::Fields parameterFields(const Parameters& parameters) {
    http::Fields fields;
    // Null or a list counts as no parameters.
    if (!parameters.is_object()) return fields;
    // `dump()` would put quotes around a text, so texts are taken out directly: "a" is sent as a,
    // while 5 becomes 5 and true becomes true.
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        fields.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
    return fields;
}

// The request log entry of one answer. The device identifier's value is never
// written.
std::string requestLog(const std::string& url, const http::Request& sent, const Parameters& parameters,
                       const http::Result& result) {
    // Every text in it is shown escaped and cut: what the server sent (and the links
    // it handed out) must not write lines, control codes or megabytes into the log.
    using platform::logging::outsideText;
    // `sent` holds the URL without its fields, so the address or body is put together again here
    // from the same parameters the request was built from.
    std::string sentURL = sent.url;
    std::string body = "No request body";
    auto fields = parameterFields(parameters);
    if (sent.method == http::Method::get) {
        // Appended piece by piece: GCC 12 at -O3 misreads "text" + std::string&& as an overlapping copy (-Wrestrict).
        if (!fields.empty()) {
            // A URL that already has a query is continued with "&": "/v?a=1" with b=2 is logged as
            // "/v?a=1&b=2".
            sentURL += sentURL.find('?') == std::string::npos ? '?' : '&';
            sentURL += http::formBody(fields);
        }
    } else {
        body = http::formBody(fields);
    }
    auto headers = sent.headers;
    // Origin-bound headers are kept apart from the ordinary ones in the request, so they are
    // merged in here for the log, with the identifier's value replaced on the way.
    for (const auto& [name, value] : sent.originHeaders)
        headers.emplace_back(name, name == kUDIDHeader ? std::string(kRedacted) : value);

    std::string response = "No response info";
    std::string data = "No response data";
    if (result.response) {
        const auto& answer = *result.response;
        response = fmt::format("{{ URL: {} }} {{ Status Code: {}, Headers {} }}", outsideText(answer.url),
                               answer.status, outsideText(dictionaryText(answer.headers)));
        // A body that is not UTF-8 leaves the "No response data" text in place.
        if (auto text = utf8Text(answer.body)) data = outsideText(*text);
    }
    std::string entry = fmt::format(
        "   Request {}\n   url: {}\n   method: {}\n   parameters: {}\n   body: {}\n   headers: {}\n   response {}\n"
        "   response data: {}",
        outsideText(url), sentURL.empty() ? std::string("No request url") : outsideText(sentURL),
        http::methodName(sent.method),
        outsideText(parameters.is_object() ? parameters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                           : "{}"),
        outsideText(body), outsideText(dictionaryText(headers)), response, data);
    // A transfer that failed says why (a time-out, a server that sent too slowly).
    if (result.error) entry += fmt::format("\n   error: {}", outsideText(result.error->description()));
    return entry;
}

// Both absent: unchanged; one absent: changed; both present: compared as texts.
bool baseAddressChanged(const std::optional<std::string>& atStart, const std::optional<std::string>& now) {
    if (!atStart && !now) return false;
    if (!atStart || !now) return true;
    return *atStart != *now;
}

}  // namespace

std::optional<long> rejectedStatusCode(const ErrorObject& error) {
    if (!platform::archive::errorIs(error, ResponseError::unacceptableStatusCode)) return std::nullopt;
    auto it = error.userInfo.find(kStatusCodeKey);
    // The type is tested first because user info can hold any JSON value, and a value that is not
    // an integer should give none, not an exception or a rounded number.
    if (it == error.userInfo.end() || !it->second.is_number_integer()) return std::nullopt;
    return it->second.get<long>();
}

std::string localizedDescription(const ErrorObject& error) {
    auto it = error.userInfo.find("description");
    if (it != error.userInfo.end() && it->second.is_string()) return it->second.get<std::string>();
    return fmt::format("The operation couldn't be completed. ({} error {}.)", error.domain, error.code);
}

std::shared_ptr<Version> Version::fromJSON(const gearbase::coding::Decoder& decoder) {
    auto container = decoder.container();
    auto version = std::make_shared<Version>();
    version->version = container.decodeString("version");
    return version;
}

HeaderSources HeaderSources::current() {
    const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
    HeaderSources sources;
    sources.appBundleName = bundle.appBundleName();
    sources.appVersion = bundle.appVersion();
    sources.appBuildNumber = bundle.appBuildNumber();
    utsname system{};
    // A failed `uname` leaves the kernel text empty. Without a VERSION_ID the kernel release alone
    // is the version text.
    std::string kernel = ::uname(&system) == 0 ? system.release : "";
    auto versionID = osReleaseVersionID();
    sources.operatingSystemVersionString = versionID ? fmt::format("{} ({})", *versionID, kernel) : kernel;
    sources.udid = sharedmodel::GroupDefaults::group().udid();
    return sources;
}

std::string ServerClient::errorText(const ErrorObject& error) {
    // The argument's value is ignored; its type picks the overload that names the domain. The code
    // is cast back to the enum, so a number with no case comes out as "unknown".
    if (error.domain == errorDomain(ServerError{})) return std::string(caseName(ServerError(error.code)));
    return platform::logging::outsideText(error.description());
}

std::string_view ServerClient::caseName(ServerError error) {
    switch (error) {
        case ServerError::outdatedServerBaseURI: return "outdatedServerBaseURI";
        case ServerError::firmwareUpToDate: return "firmwareUpToDate";
        case ServerError::noFPDevice: return "noFPDevice";
        case ServerError::noPPDevice: return "noPPDevice";
        case ServerError::unableToCreateURLFromLink: return "unableToCreateURLFromLink";
        case ServerError::unableToGetDeviceSettingsFromJSON: return "unableToGetDeviceSettingsFromJSON";
        case ServerError::noFirmwareInfo: return "noFirmwareInfo";
    }
    // Reached by values cast from integer codes that match no case.
    return "unknown";
}

std::shared_ptr<ServerClient::Empty> ServerClient::Empty::fromJSON(const gearbase::coding::Decoder& decoder) {
    (void)decoder.container();
    return std::make_shared<Empty>();
}

std::shared_ptr<ServerClient> ServerClient::create(Options options) {
    // `make_shared` cannot reach the protected constructor. Shared ownership is required, since
    // requests and operations call `shared_from_this()` and the observer calls `weak_from_this()`.
    return std::shared_ptr<ServerClient>(new ServerClient(std::move(options)));
}

// `options_` is declared before `headers_` and so is initialised first, which is why the second
// line reads the member and not the moved-from argument. The process's table is built just when
// the options bring none, so a client with its own table does not touch the process's sources
// here.
ServerClient::ServerClient(Options options)
    : options_(std::move(options)),
      headers_(options_.headers ? *options_.headers : headers()),
      queue_(dispatch::Queue::serial("ServerClient")),
      sessionManager_(std::make_shared<http::Session>(options_.http)),
      eventLoopGroup_(std::make_shared<platform::futures::EventLoopGroup>(1, "ServerClient.EventLoop")) {}

// Because the table is kept for the life of the process, a `udid` stored after the first use is
// not picked up until the next start.
const Headers& ServerClient::headers() {
    static const Headers table = makeHeaders(HeaderSources::current());
    return table;
}

// Version "3.1" with build "204" gives "3.1.204", and a system text "Version 12 (Build 5)" gives
// "12 (5)".
Headers ServerClient::makeHeaders(const HeaderSources& sources) {
    return Headers{
        {"appName", sources.appBundleName},
        {"appVersion", sources.appVersion + "." + sources.appBuildNumber},
        {"apiVersion", "2.0"},
        {"osName", "Linux"},
        {"osVersion", removingAll(removingAll(sources.operatingSystemVersionString, "Version "), "Build ")},
        {std::string(kUDIDHeader), sources.udid.value_or("")},
    };
}

http::Request ServerClient::makeHTTPRequest(const std::string& url, HTTPMethod method, const Parameters& parameters,
                                            const Headers& headers, const std::optional<std::string>& serverBaseURI) {
    http::Request request(url, method, {}, parameterFields(parameters));
    // Without a server address no URL counts as the server's, so the identifier is left out
    // altogether.
    const bool toServer = serverBaseURI && http::isSameOrigin(url, *serverBaseURI);
    for (const auto& [name, value] : headers) {
        if (name == kUDIDHeader) {
            if (toServer) request.originHeaders.emplace_back(name, value);
        } else {
            request.headers.emplace_back(name, value);
        }
    }
    return request;
}

const std::shared_ptr<gearkeeper::Gearkeeper>& ServerClient::gearkeeper() const {
    return options_.gearkeeper ? options_.gearkeeper : gearkeeper::Gearkeeper::shared();
}

sharedmodel::GroupDefaults& ServerClient::defaults() const {
    return options_.defaults ? *options_.defaults : sharedmodel::GroupDefaults::group();
}

// Called when the typed request fails to decode. Decoding errors become `decodingFailed` with
// their text; any other exception keeps its own domain and code.
ErrorObject ServerClient::decodingError(const std::exception& error) {
    if (dynamic_cast<const gearbase::coding::DecodingError*>(&error))
        return responseError(ResponseError::decodingFailed, error.what());
    return platform::archive::toErrorObject(error);
}

void ServerClient::observeServerAddress() {
    std::call_once(observing_, [this] {
        // The observation is a member of this client, so a strong pointer in its callback would
        // form a cycle and keep the client alive for good.
        std::weak_ptr<ServerClient> weak = weak_from_this();
        // Changes arrive on a queue of their own. On `queue_` they would sit behind the operation
        // that is waiting for the very request they have to end.
        addressObservation_ = defaults().observe(sharedmodel::GroupDefaultsKey::serverBaseURI,
                                                 dispatch::Queue::serial("ServerClient.Address"),
                                                 [weak](const platform::defaults::Change&) {
                                                     if (auto self = weak.lock()) self->serverAddressChanged();
                                                 });
    });
}

void ServerClient::serverAddressChanged() {
    auto now = defaults().serverBaseURI();
    std::vector<http::Task> ending;
    {
        std::lock_guard lock(inFlightMutex_);
        for (auto& [id, request] : inFlight_) {
            // Requests already marked are skipped, as are those that started under the address now
            // set. After a change from A to B, a request begun under B goes on.
            if (request.endedByAddressChange || !baseAddressChanged(request.baseAtStart, now)) continue;
            // The mark also serves a request whose transfer is not stored yet: `sendRequest` reads
            // it when it stores the task and cancels then.
            request.endedByAddressChange = true;
            ending.push_back(request.task);
        }
    }
    // Cancelled after the lock is released, because a completion takes the same non-recursive
    // mutex in `finishInFlight`.
    for (const auto& task : ending) task.cancel();
}

bool ServerClient::finishInFlight(std::uint64_t id) {
    std::lock_guard lock(inFlightMutex_);
    auto it = inFlight_.find(id);
    if (it == inFlight_.end()) return false;
    bool ended = it->second.endedByAddressChange;
    inFlight_.erase(it);
    return ended;
}

void ServerClient::sendRequest(const std::string& url, HTTPMethod method, const Parameters& parameters,
                               const Headers& headers, AnswerHandler handler) {
    // Observing starts before the address is read. In the other order, a first change between the
    // two steps would go unnoticed by the observer.
    observeServerAddress();
    // This one reading decides both where the identifier may go and what the address is compared
    // with when the answer arrives.
    auto baseAtStart = defaults().serverBaseURI();
    auto request = makeHTTPRequest(url, method, parameters, headers, baseAtStart);
    auto self = shared_from_this();
    std::uint64_t id;
    {
        // The entry must exist before the transfer starts, since the completion may run before
        // `request` returns and looks the id up.
        std::lock_guard lock(inFlightMutex_);
        id = ++lastRequest_;
        inFlight_[id].baseAtStart = baseAtStart;
    }
    // The callback holds `self`, so the client outlives its running transfers even if its owner
    // lets go of it.
    auto task = sessionManager_->request(
        request, [self, id, url, request, parameters, baseAtStart, handler = std::move(handler)](http::Result result) {
            // Taken first, so that the entry is gone whatever the outcome below. The log line
            // follows before any check, which gives failed and outdated exchanges an entry too.
            const bool ended = self->finishInFlight(id);
            self->log(requestLog(url, request, parameters, result), kScope, sharedmodel::logs::info);
            // Both tests are needed. The mark catches an address that went from A to B and back to
            // A, where the texts are equal again; the comparison catches a change the observer has
            // not been told of yet. This comes before the transport error, so a cancelled transfer
            // is reported as outdated and not as a cancellation.
            if (ended || baseAddressChanged(baseAtStart, self->defaults().serverBaseURI()))
                return handler(Json(), platform::archive::toErrorObject(ServerError::outdatedServerBaseURI));
            if (result.error) return handler(Json(), std::move(result.error));
            if (!result.response)
                return handler(Json(), responseError(ResponseError::invalidJSON, "No answer arrived"));
            const auto& answer = *result.response;
            // Redirect and "not modified" statuses are rejected as well. A 304 travels in the
            // error's user info, from where `rejectedStatusCode` gives 304 back to the caller.
            if (answer.status < 200 || answer.status > 299)
                return handler(Json(),
                               responseError(ResponseError::unacceptableStatusCode,
                                             fmt::format("Response status code was unacceptable: {}.", answer.status),
                                             answer.status));
            auto json = sharedmodel::jsonObjectOrArray(answer.body);
            if (!json)
                return handler(Json(), responseError(ResponseError::invalidJSON,
                                                     "JSON could not be serialized: the answer is not a JSON object or "
                                                     "list."));
            handler(std::move(*json), std::nullopt);
        });
    // The address may have changed before the transfer was known here.
    bool endNow = false;
    {
        std::lock_guard lock(inFlightMutex_);
        // The entry is missing when the answer was already handled; storing the task then would
        // bring back a finished request.
        if (auto it = inFlight_.find(id); it != inFlight_.end()) {
            it->second.task = task;
            endNow = it->second.endedByAddressChange;
        }
    }
    if (endNow) task.cancel();
}

ServerFuture<Json> ServerClient::requestJSON(const std::string& url, HTTPMethod method, const Parameters& parameters,
                                             const Headers& headers) {
    using Outcome = ServerOutcome<Json>;
    // The promise succeeds even for a failed request: the error travels inside the outcome, and
    // `ServerFuture::wait` throws it on the waiter's thread.
    platform::futures::Promise<Outcome> promise(eventLoopGroup_->next());
    sendRequest(url, method, parameters, headers, [promise](Json value, std::optional<ErrorObject> error) {
        if (error) return promise.succeed(Outcome{std::nullopt, std::move(error)});
        // An answer such as [1,2] is given as {}, so callers can look up keys without testing the
        // type.
        promise.succeed(Outcome{value.is_object() ? std::move(value) : Json::object(), std::nullopt});
    });
    return ServerFuture<Json>(promise.future());
}

void ServerClient::refreshServerVersion() {
    auto base = defaults().serverBaseURI();
    if (!base) return;
    try {
        // `wait()` throws when the request failed, so the version is stored only after a decoded
        // answer. The exception ends here, which lets a server operation go on to its own step.
        auto answer = request<Version>(*base, HTTPMethod::get, Parameters::object(), commonHeaders()).wait();
        defaults().setServerVersion(answer->version);
    } catch (const std::exception&) {
        // The request log shows the exchange; the stored version stays.
    }
}

void ServerClient::updateServerVersion() {
    // Spares the queue an operation with nothing to do. The address is read again when the
    // operation runs, as it may have changed by then.
    if (!defaults().serverBaseURI()) return;
    addOperation([self = shared_from_this()] { self->refreshServerVersion(); });
}

void ServerClient::addServerOperation(std::function<void()> step) {
    // Refresh and step form one queue entry, so no other operation can come between them. An
    // operation added from inside `step` runs after it, at the end of the queue; a step that
    // waited for it would block for good.
    queue_->async([self = shared_from_this(), step = std::move(step)] {
        self->refreshServerVersion();
        step();
    });
}

std::string ServerClient::appendingPathComponents(const std::string& base, const std::vector<std::string>& components) {
    // Splits off the query or fragment so that components land in the path: "/api/?v=1" with "a/b"
    // gives "/api/a%2Fb?v=1".
    auto tail = base.find_first_of("?#");
    std::string path = base.substr(0, tail);
    const std::string rest = tail == std::string::npos ? std::string() : base.substr(tail);
    // The slashes of a bare scheme are kept, and at most one trailing slash is taken off.
    if (path.ends_with("/") && !path.ends_with("://")) path.pop_back();
    for (const auto& component : components) {
        path.push_back('/');
        // Dots are unreserved and would pass through the encoder unchanged, leaving a segment that
        // URL handling resolves as a step within the path.
        if (component == "." || component == "..") path += component == "." ? "%2E" : "%2E%2E";
        else path += http::formEncode(component);
    }
    return path + rest;
}

// Unlike `addServerOperation`, this neither refreshes the version nor holds the client; `body` has
// to capture whatever it needs to stay alive.
void ServerClient::addOperation(std::function<void()> body) { queue_->async(std::move(body)); }

}  // namespace cloudkeeper
