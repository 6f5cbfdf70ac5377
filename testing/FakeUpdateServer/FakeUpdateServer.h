// A fake update server for tests: cpp-httplib on 127.0.0.1, on a port the system
// chooses, served from threads of the test process.
//
// Routes (paths below the base address are built with the helpers):
//   GET  <base>                  server version
//   GET  <base>/firmware/...     firmware checks
//   GET  <base>/configs/...      configuration checks
//   POST <base>/api/devices/...  device reports
//   GET  /files/...              configuration files that configuration answers link to
//   GET  /downloads/...          firmware files and other downloads
// Every path answers what the test scripted for its method and (decoded) path,
// whatever the query; an unscripted path answers 404 with an empty body. An
// answer may wait before it starts, wait for a gate the test opens, send its
// body in paced chunks (progress, cancel) or break off after some bytes (a
// cut-off transfer). Every request is recorded as it arrives, before its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace korvel::testing {

// A latch the test opens to let held answers go.
class Gate {
public:
    void open();
    bool isOpen() const;
    // Waits until the gate opens or `stop` turns true; returns whether it opened.
    bool waitUntilOpen(const std::atomic<bool>& stop) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool open_ = false;
};

class FakeUpdateServer {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    struct Answer {
        // A whole body with this status and content type.
        static Answer with(int status, std::string body, std::string contentType = "application/json") {
            Answer a;
            a.status = status;
            a.body = std::move(body);
            a.contentType = std::move(contentType);
            return a;
        }

        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        Fields headers;                           // further headers (e.g. "Location")
        std::chrono::milliseconds delay{0};       // before the answer starts
        std::shared_ptr<Gate> gate;               // held until the gate opens
        std::size_t chunkBytes = 0;               // 0: the body in one piece
        std::chrono::milliseconds chunkDelay{0};  // pause before every chunk but the first
        // Break the connection after this many body bytes; "Content-Length"
        // still announces the whole body.
        std::optional<std::size_t> cutAfter;
    };

    struct RecordedRequest {
        std::string method;
        std::string path;    // decoded, without the query
        std::string target;  // as sent: path and query, still encoded
        Fields headers;
        std::string body;
        // The first header of that name, compared without regard to case.
        std::optional<std::string> header(std::string_view name) const;
    };

    // Serves https with this certificate and key (PEM files) instead of http.
    struct Tls {
        std::string certificate;
        std::string key;
    };

    // `basePath` is the path of the server base address ("/update" makes
    // http://127.0.0.1:<port>/update).
    explicit FakeUpdateServer(std::string basePath = "/update", std::optional<Tls> tls = std::nullopt);
    // Releases held and paced answers and stops serving.
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    int port() const { return port_; }
    std::string origin() const;                    // http://127.0.0.1:<port> (https with Tls)
    std::string baseURL() const;                   // origin + base path
    std::string url(std::string_view path) const;  // origin + path (a path beginning "/")

    // Paths of the routes; components are joined with "/" as given (decoded form).
    std::string versionPath() const { return basePath_; }
    std::string firmwarePath(std::initializer_list<std::string_view> components) const;
    std::string configsPath(std::initializer_list<std::string_view> components) const;
    std::string reportPath(std::initializer_list<std::string_view> components) const;
    static std::string filePath(std::string_view name);
    static std::string downloadPath(std::string_view name);

    // Scripts the answer for `method` ("GET", "POST") and `path`; replaces an
    // earlier script of the same pair. Applies to every later request.
    void answer(const std::string& method, const std::string& path, Answer answer);
    // GET <base> answers {"version": version}.
    void answerVersion(const std::string& version);
    // GET <path> answers `body` with 200 as JSON.
    void answerJSON(const std::string& path, const std::string& body, int status = 200);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(std::string_view path) const;
    // Waits (generously) until at least `count` requests arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    void clearRequests();

private:
    // Sleeps for `duration` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds duration);
    std::string join(std::initializer_list<std::string_view> components) const;

    std::string basePath_;
    std::string scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> stopping_{false};
    std::map<std::pair<std::string, std::string>, Answer> answers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace korvel::testing
