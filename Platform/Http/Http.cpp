/*
 * Runs HTTP transfers for a session on one background thread with curl's multi interface and
 * delivers each outcome on a dispatch queue. The caller's thread builds and configures a Transfer,
 * then hands it over under a mutex; from then on the session's thread owns it. That thread starts
 * it, lets curl's callbacks fill it, watches its time limits and ends it. Every submitted transfer
 * leaves through Shared::finish, while a request turned down beforehand goes through
 * Shared::refuse, so both report through the queue.
 */
#include "Platform/Http/Http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;
// Counted over the whole transfer: headerBytes is not reset for a new answer, so all answers of a
// redirect chain share this bound.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Used both for curl's own redirects and for followRedirect. It is a long because curl_easy_setopt
// reads its numeric arguments as long.
constexpr long kMaxRedirects = 10;

// "1500 ms", or "30 s" for whole seconds.
std::string durationText(std::chrono::milliseconds duration) {
    auto ms = static_cast<long long>(duration.count());
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

archive::ErrorObject makeError(HttpError code, std::string description) {
    return archive::toErrorObject(code, {{kDescriptionKey, archive::Value(std::move(description))}});
}

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter b.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Header names and values must not carry line breaks or NULs (they would forge
// further headers); names are tokens without ':' or blanks.
bool validHeader(const std::string& name, const std::string& value) {
    // An empty value is allowed, and setHeaderList writes it in a special form. Names are limited
    // to visible ASCII, while values may hold bytes from 0x80 up.
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == ':' || c >= 0x7f) return false;
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// Once per process; never torn down, since other threads may still use curl at exit.
void ensureCurlGlobal() {
    // The comma expression makes the call part of a local static's initialiser, which C++ runs
    // once even when several threads arrive together.
    static const bool initialised = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)initialised;
}

// Scheme and host are stored in lower case, so isSameOrigin can compare the fields with plain ==.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's default when none is written
};

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
    ensureCurlGlobal();
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<UrlParts> parts;
    std::string text(url);
    // c_str() would end at an embedded NUL, and the check would then judge a shorter address than
    // the one passed in.
    if (text.find('\0') == std::string::npos && curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            parts = UrlParts{lowercased(scheme), lowercased(host), {}};
            if (curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
                parts->port = port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return parts;
}

// Accepts numeric addresses alone; a name such as "localhost" gives false, since nothing is
// resolved here. curl reports IPv6 hosts in brackets, which inet_pton does not take, so they are
// removed first.
bool isLoopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// The protocols a transfer of `url` may use ("https" or "http,https"), or none.
std::optional<const char*> allowedProtocols(std::string_view url) {
    auto parts = parseUrl(url);
    if (!parts) return std::nullopt;
    const std::string& scheme = parts->scheme;
    if (scheme == "https") return "https";
    // https is listed as well because a chain that begins at a loopback address may go on to an
    // https one.
    if (scheme == "http" && isLoopbackHost(parts->host)) return "http,https";
    return std::nullopt;
}

}  // namespace

std::string_view methodName(Method method) { return method == Method::post ? "POST" : "GET"; }

// With repeated headers the first one wins. The result is a copy, so it does not depend on the
// Response staying alive.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

// An unknown or zero total gives 0, which also avoids a division by zero. 150 of 200 bytes give
// 0.75, and more bytes than announced are capped at 1.
double Progress::fraction() const {
    if (!expected || *expected == 0) return 0;
    return std::min(1.0, static_cast<double>(completed) / static_cast<double>(*expected));
}

bool isAllowedURL(std::string_view url) { return allowedProtocols(url).has_value(); }

// An address that cannot be parsed matches nothing, not even itself. For followRedirect that means
// the origin headers are dropped.
bool isSameOrigin(std::string_view a, std::string_view b) {
    auto first = parseUrl(a);
    auto second = parseUrl(b);
    return first && second && first->scheme == second->scheme && first->host == second->host &&
           first->port == second->port;
}

// Works byte by byte, so UTF-8 text becomes one escape per byte. A space turns into "%20", not
// "+", which lets formBody use the result in queries and in POST bodies alike.
std::string formEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // For the byte 0xC3 the upper half is 12, "C", and the lower half is 3, "3", giving
            // "%C3". The unsigned type keeps both indexes within 0 to 15.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string formBody(const Fields& parameters) {
    std::string out;
    for (const auto& [name, value] : parameters) {
        // Every pair writes at least "=", so out is non-empty after the first one even when its
        // name and value are both empty.
        if (!out.empty()) out.push_back('&');
        out += formEncode(name);
        out.push_back('=');
        out += formEncode(value);
    }
    return out;
}

namespace {

// One transfer, owned by the session's thread once it has been started.
struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string url;
    // curl does not copy a body set with CURLOPT_POSTFIELDS, so this string must stay unchanged
    // for as long as the easy handle may send it.
    std::string postBody;
    // curl writes into this buffer and passes the Transfer's address to the callbacks. The object
    // therefore must not move, and is handed around by unique_ptr.
    char errorText[CURL_ERROR_SIZE] = {};

    // Redirects followed here rather than by curl (requests with origin headers).
    bool followsRedirectsItself = false;
    Method method = Method::get;
    Fields headers;
    Fields originHeaders;
    std::string originURL;
    // Stays true once set: a chain that leaves the origin and later returns does not get the
    // origin headers back.
    bool leftOrigin = false;
    long redirects = 0;

    std::shared_ptr<dispatch::Queue> queue;
    Completion completion;
    ProgressHandler progress;

    Response response;
    // Set by onHeader at a status line. Without it finish hands out no response at all, as for a
    // failed connection.
    bool statusSeen = false;
    std::size_t headerBytes = 0;
    std::uint64_t received = 0;
    std::uint64_t maxBytes = 0;
    std::optional<HttpError> abortReason;
    std::string abortText;

    std::chrono::milliseconds idleTimeout{};
    Clock::time_point lastActivity = Clock::now();
    std::chrono::milliseconds totalTimeout{};
    Clock::time_point startedAt = Clock::now();
    std::uint64_t lowSpeedBytesPerSecond = 0;
    std::chrono::milliseconds lowSpeedTime{};
    // Every byte of every answer, headers included (`received` starts over with
    // each answer of a redirect chain).
    std::uint64_t arrivedBytes = 0;
    // The stretch the low-speed check counts in: its start and the bytes before it.
    std::optional<Clock::time_point> stretchStart;
    std::uint64_t bytesBeforeStretch = 0;

    // Downloads.
    bool isDownload = false;
    int fd = -1;
    std::filesystem::path partialPath;
    std::filesystem::path destination;
    // The last reported thousandth of the download; -1 lets the first report through even at 0.
    long progressMille = -1;

    // The easy handle goes first because it still points at the header list. A partialPath that is
    // still set means the download was not moved into place, so the file is deleted.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        if (fd >= 0) ::close(fd);
        if (!partialPath.empty()) ::unlink(partialPath.c_str());
    }

    // The first reason is kept. finishDone prefers it to curl's result code, which for a callback
    // that returned 0 says no more than that writing failed.
    void fail(HttpError reason, std::string text) {
        if (!abortReason) {
            abortReason = reason;
            abortText = std::move(text);
        }
    }

    // The header list for the next answer: the headers, the origin headers while
    // the transfer has not left its origin, and no "Expect" round trip for POSTs.
    bool setHeaderList() {
        // curl keeps a pointer to the list instead of a copy, so this must not run while the
        // request is in progress. prepare calls it before the start, and followRedirect between
        // two requests.
        curl_slist_free_all(headerList);
        headerList = nullptr;
        auto append = [&](const std::string& line) {
            // On failure curl_slist_append returns null and leaves the old list alone. Keeping the
            // result apart lets the destructor still free that list.
            curl_slist* next = curl_slist_append(headerList, line.c_str());
            if (!next) return false;
            headerList = next;
            return true;
        };
        auto appendAll = [&](const Fields& fields) {
            for (const auto& [name, value] : fields)
                // "Name;" sends a header with an empty value; "Name:" would remove it.
                if (!append(value.empty() ? name + ";" : name + ": " + value)) return false;
            return true;
        };
        if (!appendAll(headers)) return false;
        if (!leftOrigin && !appendAll(originHeaders)) return false;
        if (method == Method::post && !append("Expect:")) return false;
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        return true;
    }

    std::optional<std::uint64_t> expectedBytes() const {
        auto length = response.header("Content-Length");
        // Nineteen digits are at most 9,999,999,999,999,999,999, below the 64-bit limit of about
        // 1.8e19, so the loop below cannot overflow.
        if (!length || length->empty() || length->size() > 19) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : *length) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }

    void reportProgress() {
        if (!progress) return;
        auto expected = expectedBytes();
        if (expected && *expected > 0) {
            // 2,500 of 10,000 bytes give 250; at 2,505 bytes it is still 250 and nothing is sent.
            // A large file thus queues about a thousand reports rather than one per chunk. Without
            // a known length each chunk is reported.
            long mille = static_cast<long>(std::min<std::uint64_t>(received, *expected) * 1000 / *expected);
            if (mille == progressMille) return;
            progressMille = mille;
        }
        // The block holds its own copies because the Transfer may be destroyed before the queue
        // runs it.
        queue->async([handler = progress, report = Progress{received, expected}] { handler(report); });
    }

    // curl calls this once per header line and ends the transfer when the returned count differs
    // from the bytes passed in. Returning 0 after fail() is therefore the way to stop.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t n = size * count;
        t->lastActivity = Clock::now();
        t->arrivedBytes += n;
        t->headerBytes += n;
        if (t->headerBytes > kMaxHeaderBytes) {
            t->fail(HttpError::responseTooLarge, "The answer's headers are too large");
            return 0;
        }
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new answer (after a redirect or an interim answer) starts over.
            t->response.headers.clear();
            t->statusSeen = true;
            return n;
        }
        // The blank line that closes the headers has no colon and is passed over here, like any
        // malformed line, without ending the transfer.
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        return n;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t n = size * count;
        t->lastActivity = Clock::now();
        t->arrivedBytes += n;
        // Compares with the room left instead of adding, so the sum cannot overflow. With a bound
        // of 100 and 90 received, 10 more bytes pass and 11 are refused before any of them is
        // stored. std::min keeps the subtraction from going below zero.
        if (n > t->maxBytes - std::min(t->maxBytes, t->received)) {
            t->fail(HttpError::responseTooLarge,
                    fmt::format("The answer is larger than the bound of {} bytes", t->maxBytes));
            return 0;
        }
        if (t->isDownload) {
            std::size_t written = 0;
            while (written < n) {
                // write may take fewer bytes than asked or be interrupted by a signal, so the loop
                // goes on from what was written.
                ssize_t w = ::write(t->fd, data + written, n - written);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    t->fail(HttpError::fileError, std::string("Could not write the file: ") + std::strerror(errno));
                    return 0;
                }
                written += static_cast<std::size_t>(w);
            }
        } else {
            t->response.body.append(data, n);
        }
        t->received += n;
        t->reportProgress();
        return n;
    }
};

}  // namespace

// State shared by a Session, its thread and its Tasks. Tasks hold it weakly, so they do not keep
// it alive. Apart from the wake-up call, the multi handle is used by the session's thread while
// that runs, and by ~Session after the join.
struct Task::Shared {
    Configuration configuration;
    std::mutex mutex;
    CURLM* multi = nullptr;
    // Guarded by `mutex`: work handed to the thread.
    std::vector<std::unique_ptr<Transfer>> starting;
    // Ids may name transfers that have already ended; run skips those.
    std::vector<std::uint64_t> cancelling;
    bool stopping = false;
    std::uint64_t nextId = 1;
    // Owned by the thread.
    std::map<std::uint64_t, std::unique_ptr<Transfer>> running;
    std::thread thread;

    // Called with `mutex` held, so the multi handle cannot be gone.
    void wakeLocked() {
        // The handle is null once ~Session has cleaned up, which a Task cancelling at that moment
        // can still meet.
        if (multi) curl_multi_wakeup(multi);
    }

    // Ends a transfer for good and queues its completion. It must run on the session's thread, or
    // after that thread has been joined, since it uses the multi handle without a lock. The order
    // matters: detach from curl, flush and close the file, move it into place, destroy the
    // Transfer, then report.
    void finish(std::unique_ptr<Transfer> t, std::optional<archive::ErrorObject> error) {
        if (t->easy) curl_multi_remove_handle(multi, t->easy);
        if (t->isDownload && t->fd >= 0) {
            // The data is flushed before the rename, so a failed flush turns into an error and the
            // file does not appear under its final name.
            if (!error && ::fsync(t->fd) != 0)
                error =
                    makeError(HttpError::fileError, std::string("Could not write the file: ") + std::strerror(errno));
            ::close(t->fd);
            t->fd = -1;
        }
        // A download answered with, say, 404 is no error here: the caller gets the response with
        // its status, no file is placed, and the partial file goes with the Transfer.
        if (t->isDownload && !error && t->response.status >= 200 && t->response.status < 300) {
            // RENAME_NOREPLACE makes this fail when the destination already exists instead of
            // overwriting it. Clearing partialPath on success keeps the destructor from deleting
            // by that name.
            if (::renameat2(AT_FDCWD, t->partialPath.c_str(), AT_FDCWD, t->destination.c_str(), RENAME_NOREPLACE) == 0)
                t->partialPath.clear();
            else
                error = makeError(HttpError::fileError,
                                  std::string("Could not place the downloaded file: ") + std::strerror(errno));
        }
        Result result;
        // A response can come together with an error, for instance when the transfer was stopped
        // in the middle of the body.
        if (t->statusSeen) result.response = std::move(t->response);
        result.error = std::move(error);
        auto queue = t->queue;
        auto completion = std::move(t->completion);
        t.reset();  // the partial file is gone before the completion runs
        queue->async([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }

    // For a transfer that follows its redirects itself: the error that ends it, or
    // none once the next request of the chain has started (`restarted` true) or
    // when the answer is no redirect.
    std::optional<archive::ErrorObject> followRedirect(Transfer& t, long status, bool& restarted) {
        restarted = false;
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
        char* location = nullptr;
        // With curl's own following switched off, this gives the absolute address curl would go to
        // next. A redirect status without a Location leaves it null, and the answer then counts as
        // final. The string belongs to the easy handle, hence the copy.
        if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return std::nullopt;
        std::string next = location;
        // Ten redirects are followed and the eleventh ends the transfer. An error at this point
        // leaves the redirect's own answer in place, so finish still passes it on.
        if (t.redirects >= kMaxRedirects)
            return makeError(HttpError::transport, fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
        auto parts = parseUrl(next);
        if (!parts || parts->scheme != "https")
            return makeError(HttpError::unsupportedURL, "Redirects are followed only to https addresses");
        ++t.redirects;
        if (!isSameOrigin(next, t.originURL)) t.leftOrigin = true;
        // As curl does: a POST answered 301, 302 or 303 goes on as a GET.
        if (t.method == Method::post && (status == 301 || status == 302 || status == 303)) {
            t.method = Method::get;
            curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
        }
        if (!t.setHeaderList()) return makeError(HttpError::transport, "Out of memory");
        t.url = std::move(next);
        curl_easy_setopt(t.easy, CURLOPT_URL, t.url.c_str());
        // The redirect's own answer is dropped.
        t.response = Response{};
        // arrivedBytes, headerBytes and startedAt are left alone on purpose: the total time-out,
        // the header bound and the speed check span the whole chain.
        t.statusSeen = false;
        t.received = 0;
        t.progressMille = -1;
        // Truncating does not move the file position. Without the seek, the next answer would be
        // written behind a gap of zeros as long as the dropped body.
        if (t.isDownload && (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0))
            return makeError(HttpError::fileError, std::string("Could not write the file: ") + std::strerror(errno));
        // A finished easy handle starts again when it is taken out of the multi handle and added
        // once more.
        curl_multi_remove_handle(multi, t.easy);
        t.lastActivity = Clock::now();
        if (curl_multi_add_handle(multi, t.easy) != CURLM_OK)
            return makeError(HttpError::transport, "The transfer could not be started");
        restarted = true;
        return std::nullopt;
    }

    void finishDone(CURLMsg* message) {
        auto it = std::find_if(running.begin(), running.end(),
                               [&](const auto& entry) { return entry.second->easy == message->easy_handle; });
        if (it == running.end()) return;
        // Read before anything else happens, because the message is no longer valid once its easy
        // handle has been removed from the multi handle, which followRedirect and finish both do.
        CURLcode code = message->data.result;
        long status = 0;
        curl_easy_getinfo(it->second->easy, CURLINFO_RESPONSE_CODE, &status);
        std::optional<archive::ErrorObject> redirectError;
        if (it->second->followsRedirectsItself && code == CURLE_OK && !it->second->abortReason) {
            bool restarted = false;
            redirectError = followRedirect(*it->second, status, restarted);
            // The transfer stays in running under the same id, so its Task can still cancel it.
            if (restarted) return;
        }
        auto t = std::move(it->second);
        running.erase(it);
        t->response.status = status;
        char* effective = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            t->response.url = effective;
        std::optional<archive::ErrorObject> error;
        // The most specific cause comes first: the redirect's error, then the reason noted by a
        // callback, then curl's code. An HTTP status such as 500 sets no error; the caller reads
        // it from the response.
        if (redirectError) {
            error = std::move(redirectError);
        } else if (t->abortReason) {
            error = makeError(*t->abortReason, t->abortText);
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            error = makeError(HttpError::timedOut, t->errorText[0] ? t->errorText : curl_easy_strerror(code));
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
            error = makeError(HttpError::unsupportedURL, t->errorText[0] ? t->errorText : curl_easy_strerror(code));
        } else if (code != CURLE_OK) {
            error = makeError(HttpError::transport, t->errorText[0] ? t->errorText : curl_easy_strerror(code));
        }
        finish(std::move(t), std::move(error));
    }

    // The time-out that ends `t` at `now`, if one does.
    static std::optional<archive::ErrorObject> overBound(Transfer& t, Clock::time_point now) {
        // Any header or body byte renews the idle limit, whereas the total limit runs from the
        // start whatever arrives.
        if (now - t.lastActivity >= t.idleTimeout)
            return makeError(HttpError::timedOut, fmt::format("No data arrived for {}", durationText(t.idleTimeout)));
        if (now - t.startedAt >= t.totalTimeout)
            return makeError(HttpError::timedOut,
                             fmt::format("The server did not send its whole answer within {} ({} bytes arrived)",
                                         durationText(t.totalTimeout), t.arrivedBytes));
        // Speed is not judged until something has arrived, so a server that is slow to answer
        // meets just the two limits above. A limit of 0 switches the check off.
        if (t.lowSpeedBytesPerSecond == 0 || t.arrivedBytes == 0) return std::nullopt;
        if (!t.stretchStart) {
            t.stretchStart = now;
            t.bytesBeforeStretch = 0;  // the first bytes count in the first stretch
            return std::nullopt;
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.stretchStart);
        if (elapsed < t.lowSpeedTime) return std::nullopt;
        // With a limit of 1000 bytes a second and a stretch of 10,000 ms, 9,000 bytes fail because
        // 9,000,000 is below 10,000,000, while exactly 10,000 bytes pass.
        std::uint64_t arrived = t.arrivedBytes - t.bytesBeforeStretch;
        // arrived / elapsed below the limit, in whole numbers.
        if (arrived * 1000 < t.lowSpeedBytesPerSecond * static_cast<std::uint64_t>(elapsed.count()))
            return makeError(HttpError::timedOut,
                             fmt::format("The server sent too slowly: {} bytes in {}, under {} bytes a second", arrived,
                                         durationText(elapsed), t.lowSpeedBytesPerSecond));
        // Each stretch is judged by itself, so a fast beginning cannot make up for a later crawl.
        t.stretchStart = now;
        t.bytesBeforeStretch = t.arrivedBytes;
        return std::nullopt;
    }

    // The clocks are set again here because the Transfer was created on the caller's thread; time
    // spent waiting in the starting list does not count against its limits.
    void start(std::unique_ptr<Transfer> t) {
        t->lastActivity = Clock::now();
        t->startedAt = t->lastActivity;
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            finish(std::move(t), makeError(HttpError::transport, "The transfer could not be started"));
            return;
        }
        auto id = t->id;
        running.emplace(id, std::move(t));
    }

    // The session thread's loop: take over new work, let curl advance, collect finished transfers,
    // apply the time limits, then sleep until there is something to do.
    void run() {
        pthread_setname_np(pthread_self(), "HttpSession");
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> toStart;
            std::vector<std::uint64_t> toCancel;
            bool stop;
            {
                // The lists are swapped out under the lock and handled after it is released, so
                // submit and cancel do not wait for curl or for file operations.
                std::lock_guard lock(mutex);
                toStart.swap(starting);
                toCancel.swap(cancelling);
                stop = stopping;
            }
            // Starting comes before cancelling: a transfer submitted and cancelled within one
            // round is in both lists. The other way round, the cancel would find nothing and the
            // transfer would run on.
            for (auto& t : toStart) start(std::move(t));
            for (auto id : toCancel) {
                auto it = running.find(id);
                if (it == running.end()) continue;
                auto t = std::move(it->second);
                running.erase(it);
                finish(std::move(t), makeError(HttpError::cancelled, "The transfer was cancelled"));
            }
            // Transfers started in this last round are already in running and are cancelled after
            // the loop.
            if (stop) break;

            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE) finishDone(message);

            auto now = Clock::now();
            for (auto it = running.begin(); it != running.end();) {
                if (auto error = overBound(*it->second, now)) {
                    auto owned = std::move(it->second);
                    it = running.erase(it);
                    finish(std::move(owned), std::move(error));
                } else {
                    ++it;
                }
            }

            // Short polls while transfers run, so time-outs are seen promptly.
            int timeoutMs = running.empty() ? 10'000 : 50;
            // curl reports -1 when it has no timer of its own, and then the value above stands. A
            // wake-up sent before the poll begins makes it return at once, so work handed over
            // since the swap does not wait out the 10 seconds.
            long curlTimeout = -1;
            curl_multi_timeout(multi, &curlTimeout);
            if (curlTimeout >= 0) timeoutMs = std::min<int>(timeoutMs, static_cast<int>(curlTimeout));
            curl_multi_poll(multi, nullptr, 0, timeoutMs, nullptr);
        }
        for (auto& [id, t] : running) finish(std::move(t), makeError(HttpError::cancelled, "The session ended"));
        running.clear();
    }

    // Builds the easy handle; an error when the request may not or cannot run.
    std::optional<archive::ErrorObject> prepare(Transfer& t, Request& request) {
        // Runs on the caller's thread before the transfer is shared, so it needs no lock. The
        // checks come before the easy handle is made. t.isDownload must already be set, because
        // the total time-out chosen near the end depends on it. On success the headers are moved
        // out of request.
        auto protocols = allowedProtocols(request.url);
        if (!protocols)
            return makeError(HttpError::unsupportedURL,
                             "Only https addresses (and http to a loopback address) are allowed");
        for (const Fields* fields : {&request.headers, &request.originHeaders})
            for (const auto& [name, value] : *fields)
                if (!validHeader(name, value))
                    return makeError(HttpError::unsupportedURL, "A header name or value is not valid");

        t.url = request.url;
        if (request.method == Method::get && !request.parameters.empty()) {
            auto fragment = t.url.find('#');
            if (fragment != std::string::npos) t.url.resize(fragment);
            t.url += (t.url.find('?') == std::string::npos ? '?' : '&');
            t.url += formBody(request.parameters);
        }
        t.easy = curl_easy_init();
        if (!t.easy) return makeError(HttpError::transport, "The transfer could not be created");
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, *protocols);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // curl would pass every custom header on to the host a redirect names;
        // origin headers must not go there, so such a transfer follows its
        // redirects itself (followRedirect).
        t.followsRedirectsItself = !request.originHeaders.empty();
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.followsRedirectsItself ? 0L : 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Clearing CAPATH keeps curl's built-in certificate directory from being accepted next to
        // the configured file.
        if (configuration.trustedCertificates) {
            curl_easy_setopt(e, CURLOPT_CAINFO, configuration.trustedCertificates->c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        // curl may otherwise use signals to time out name lookups, which does not work in a
        // program with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Loopback addresses are never reached through a proxy.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.0/8,::1");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connectTimeout.value_or(configuration.connectTimeout).count()));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        if (request.method == Method::post) {
            // The body is stored in the Transfer first, since curl is given its address and not a
            // copy.
            t.postBody = formBody(request.parameters);
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.postBody.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.postBody.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        t.method = request.method;
        t.headers = std::move(request.headers);
        t.originHeaders = std::move(request.originHeaders);
        t.originURL = t.url;
        if (!t.setHeaderList()) return makeError(HttpError::transport, "Out of memory");
        t.idleTimeout = request.idleTimeout.value_or(configuration.idleTimeout);
        t.totalTimeout = t.isDownload ? configuration.downloadTimeout : configuration.requestTimeout;
        t.lowSpeedBytesPerSecond = configuration.lowSpeedBytesPerSecond;
        t.lowSpeedTime = configuration.lowSpeedTime;
        return std::nullopt;
    }

    // The id is assigned before the transfer enters the list, and a local copy is kept for the
    // Task: once the lock is released, the thread may already have taken or even finished the
    // transfer.
    Task submit(std::weak_ptr<Shared> self, std::unique_ptr<Transfer> t) {
        std::uint64_t id;
        {
            std::lock_guard lock(mutex);
            id = t->id = nextId++;
            starting.push_back(std::move(t));
            wakeLocked();
        }
        return Task(std::move(self), id);
    }

    // Completes a transfer that never started, on its queue.
    static void refuse(const std::shared_ptr<dispatch::Queue>& queue, Completion completion,
                       archive::ErrorObject error) {
        // Going through the queue lets a refused request report in the same way as one that ran,
        // with an error and no response.
        queue->async([completion = std::move(completion), error = std::move(error)]() mutable {
            completion(Result{std::nullopt, std::move(error)});
        });
    }
};

// Asks for the end and returns without waiting. The completion still runs, with the cancelled
// error unless the transfer ended first. Once the session is gone, and for the empty Task of a
// refused request, this does nothing.
void Task::cancel() const {
    auto shared = session_.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    shared->cancelling.push_back(id_);
    shared->wakeLocked();
}

Session::Session(Configuration configuration) : configuration_(std::move(configuration)) {
    ensureCurlGlobal();
    if (!configuration_.callbackQueue) configuration_.callbackQueue = dispatch::mainQueue();
    shared_ = std::make_shared<Task::Shared>();
    shared_->configuration = configuration_;
    shared_->multi = curl_multi_init();
    if (!shared_->multi) throw std::runtime_error("curl_multi_init failed");
    // Started last, because run reads the multi handle and the configuration without a lock. The
    // plain pointer is enough: ~Session joins the thread before it lets go of shared_.
    shared_->thread = std::thread([shared = shared_.get()] { shared->run(); });
}

Session::~Session() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->wakeLocked();
    }
    // The thread cancels whatever it still runs before it exits. After the join nothing else
    // touches the multi handle, so finish may be called from here. The completions are queued, so
    // they can run after the Session has been destroyed.
    shared_->thread.join();
    // Transfers submitted after the thread's last look are cancelled here.
    for (auto& t : shared_->starting)
        shared_->finish(std::move(t), makeError(HttpError::cancelled, "The session ended"));
    shared_->starting.clear();
    // Taken so that a Task cancelling on another thread finds the handle either intact or null,
    // not halfway through its cleanup.
    std::lock_guard lock(shared_->mutex);
    curl_multi_cleanup(shared_->multi);
    shared_->multi = nullptr;
}

Task Session::request(Request request, Completion completion) {
    auto t = std::make_unique<Transfer>();
    t->queue = configuration_.callbackQueue;
    t->maxBytes = request.maxBytes.value_or(configuration_.maxBodyBytes);
    // The completion is stored in the Transfer after this check, so it is still at hand for
    // refuse. The caller then gets an empty Task.
    if (auto error = shared_->prepare(*t, request)) {
        Task::Shared::refuse(t->queue, std::move(completion), std::move(*error));
        return {};
    }
    t->completion = std::move(completion);
    return shared_->submit(shared_, std::move(t));
}

Task Session::download(Request request, std::filesystem::path destination, ProgressHandler progress,
                       Completion completion) {
    auto t = std::make_unique<Transfer>();
    t->queue = configuration_.callbackQueue;
    t->isDownload = true;
    t->maxBytes = request.maxBytes.value_or(configuration_.maxDownloadBytes);
    if (request.method != Method::get) {
        Task::Shared::refuse(t->queue, std::move(completion),
                             makeError(HttpError::unsupportedURL, "Downloads are GET requests"));
        return {};
    }
    if (auto error = shared_->prepare(*t, request)) {
        Task::Shared::refuse(t->queue, std::move(completion), std::move(*error));
        return {};
    }
    // The working file lies next to the destination, so the rename in finish stays within one file
    // system. "/d/a.zip" is fetched as "/d/.a.zip.partial-" plus six characters.
    std::string pattern =
        (destination.parent_path() / ("." + destination.filename().string() + ".partial-XXXXXX")).string();
    // mkostemp replaces the X's in place, after which pattern holds the real name. It creates the
    // file for its owner alone, and those permissions stay after the rename. Since this comes
    // after prepare, a refused request leaves no file behind.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        Task::Shared::refuse(
            t->queue, std::move(completion),
            makeError(HttpError::fileError, std::string("Could not create the file: ") + std::strerror(errno)));
        return {};
    }
    // From here on the Transfer's destructor closes and deletes the file unless finish has dealt
    // with it.
    t->fd = fd;
    t->partialPath = pattern;
    t->destination = std::move(destination);
    t->progress = std::move(progress);
    t->completion = std::move(completion);
    return shared_->submit(shared_, std::move(t));
}

}  // namespace platform::http
