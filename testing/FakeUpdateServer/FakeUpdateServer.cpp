/*
 * Runs an HTTP or HTTPS server inside the test process and answers from a table keyed by method
 * and path. One handler takes the GET and POST requests: it records the request, wakes waiting
 * tests, copies the scripted answer, then applies its delay, gate and chunking. The table, the
 * record and the stop-aware pauses share one mutex and one condition variable, while a gate has
 * its own pair. The constructor returns once the server is running, and the destructor releases
 * waiting handlers before it joins the server thread.
 */
#include "FakeUpdateServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace korvel::testing {

namespace {

// The sizes are compared first because this form of std::equal takes no end for `b` and would read
// past a shorter one.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 127 may
               // hold, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Nothing closes a gate again, so answers that reach it later pass straight through.
void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Wakes every 20 ms because whoever sets `stop` does not notify this gate's condition variable;
// without the timeout a handler could sleep on after the server began to stop.
bool Gate::waitUntilOpen(const std::atomic<bool>& stop) const {
    std::unique_lock lock(mutex_);
    while (!open_ && !stop.load()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    return open_;
}

std::optional<std::string> FakeUpdateServer::RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

namespace {

// SSLServer reports an unusable certificate or key through is_valid() rather than by throwing, so
// it is checked here, before anything is bound.
std::unique_ptr<httplib::Server> makeServer(const std::optional<FakeUpdateServer::Tls>& tls) {
    if (!tls) return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
    if (!server->is_valid()) throw std::runtime_error("the fake update server could not load its certificate");
    return server;
}

}  // namespace

FakeUpdateServer::FakeUpdateServer(std::string basePath, std::optional<Tls> tls)
    : basePath_(std::move(basePath)), scheme_(tls ? "https" : "http"), server_(makeServer(tls)) {
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.path = request.path;
        recorded.target = request.target;
        for (const auto& [key, value] : request.headers) recorded.headers.emplace_back(key, value);
        recorded.body = request.body;

        // The answer is copied under the lock and used after it is released: pause() takes the
        // same mutex, and a test may script or read requests while this answer is held.
        std::optional<Answer> scripted;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(recorded));
            auto it = answers_.find({request.method, request.path});
            if (it != answers_.end()) scripted = it->second;
        }
        changed_.notify_all();

        if (!scripted) {
            response.status = 404;
            return;
        }
        Answer answer = std::move(*scripted);
        if (answer.delay.count() > 0 && !pause(answer.delay)) return;
        if (answer.gate && !answer.gate->waitUntilOpen(stopping_)) return;

        response.status = answer.status;
        for (const auto& [key, value] : answer.headers) response.set_header(key, value);
        // A cutAfter of 0 is still a set value, so it takes the streaming path below and breaks
        // off before the first body byte.
        if (answer.chunkBytes == 0 && !answer.cutAfter) {
            response.set_content(answer.body, answer.contentType.c_str());
            return;
        }
        // The provider runs after this handler has returned, so the body is shared with it instead
        // of staying in the local answer.
        auto body = std::make_shared<std::string>(std::move(answer.body));
        const std::size_t chunk = answer.chunkBytes == 0 ? body->size() : answer.chunkBytes;
        const std::size_t limit = std::min(body->size(), answer.cutAfter.value_or(body->size()));
        const auto chunkDelay = answer.chunkDelay;
        // The full size is announced even when `limit` is smaller. With a 10-byte body, chunkBytes
        // 4 and cutAfter 6, the calls write 4 bytes, then 2, and the third, at offset 6, returns
        // false.
        response.set_content_provider(
            body->size(), answer.contentType,
            [this, body, chunk, limit, chunkDelay](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= limit) return false;  // cut off: the connection breaks
                if (offset > 0 && chunkDelay.count() > 0 && !pause(chunkDelay)) return false;
                std::size_t n = std::min({chunk, length, limit - offset});
                return sink.write(body->data() + offset, n);
            });
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->set_keep_alive_max_count(100);

    // Binding comes before the thread starts, so the port is known and a failure can throw from
    // the constructor.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake update server could not bind to 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateServer::~FakeUpdateServer() {
    // Set before the join, since a handler still waiting on a delay or an unopened gate would hold
    // up the server thread's end.
    stopping_ = true;
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Arriving requests signal `changed_` too; the predicate keeps such a wake-up from ending the
// pause early.
bool FakeUpdateServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

std::string FakeUpdateServer::origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
std::string FakeUpdateServer::baseURL() const { return origin() + basePath_; }
std::string FakeUpdateServer::url(std::string_view path) const { return origin() + std::string(path); }

// Puts a slash before each component: {"a", "b"} gives "/a/b", and an empty list gives an empty
// string.
std::string FakeUpdateServer::join(std::initializer_list<std::string_view> components) const {
    std::string out;
    for (auto c : components) {
        out += '/';
        out += c;
    }
    return out;
}

std::string FakeUpdateServer::firmwarePath(std::initializer_list<std::string_view> components) const {
    return basePath_ + "/firmware" + join(components);
}
std::string FakeUpdateServer::configsPath(std::initializer_list<std::string_view> components) const {
    return basePath_ + "/configs" + join(components);
}
std::string FakeUpdateServer::reportPath(std::initializer_list<std::string_view> components) const {
    return basePath_ + "/api/devices" + join(components);
}
std::string FakeUpdateServer::filePath(std::string_view name) { return "/files/" + std::string(name); }
std::string FakeUpdateServer::downloadPath(std::string_view name) { return "/downloads/" + std::string(name); }

void FakeUpdateServer::answer(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[{method, path}] = std::move(answer);
}

void FakeUpdateServer::answerVersion(const std::string& version) {
    std::string escaped;
    for (char c : version) {
        // Quotes and backslashes get a backslash in front so that they stay inside the JSON
        // string: 1"2 becomes 1\"2.
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    answerJSON(versionPath(), "{\"version\":\"" + escaped + "\"}");
}

void FakeUpdateServer::answerJSON(const std::string& path, const std::string& body, int status) {
    Answer a;
    a.status = status;
    a.body = body;
    answer("GET", path, std::move(a));
}

std::vector<FakeUpdateServer::RecordedRequest> FakeUpdateServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeUpdateServer::RecordedRequest> FakeUpdateServer::requestsTo(std::string_view path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts requests to all paths since the last clearRequests(), including unscripted ones; a
// counted request may still be waiting for its answer.
bool FakeUpdateServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Scripted answers stay in place; only the record starts again from zero.
void FakeUpdateServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace korvel::testing
