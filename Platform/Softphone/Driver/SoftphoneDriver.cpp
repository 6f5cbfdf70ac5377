/*
 * Runs the driver end of the control socket: one thread polls the listening socket and the linked
 * sessions, accepts peers of the same user and turns their event lines into recorded events and
 * replies. Calls that send something write to the sessions directly under the mutex; stopping and
 * dropping sessions are left to the thread, which is woken through the pipe. An event is recorded
 * first, then the chooser decides without the mutex, then the reply goes to the session it came
 * from.
 */
#include "Platform/Softphone/Driver/SoftphoneDriver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/Files/BoundedJson.h"
#include "Platform/Logging/Logging.h"
#include "Platform/Softphone/ControlSocket.h"
#include "Platform/Softphone/ScriptedSoftphone.h"

namespace platform::softphone {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr std::string_view kScope = "SoftphoneDriver";
}

// Methods ending in Locked expect the caller to hold `mutex`. The others take it themselves and,
// as std::mutex is not recursive, must be called without it.
struct SoftphoneDriver::Impl {
    std::string name;
    fs::path path;
    std::size_t maxLineBytes;
    int listenFd = -1;
    detail::WakePipe wake;
    std::thread thread;

    struct Session {
        int id;
        int fd;
        // Keeps the unfinished line between reads. Only the thread touches it, so read() uses it
        // without the mutex.
        detail::LineReader reader;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    bool dropAll = false;
    std::list<Session> sessions;  // only the thread adds and removes
    int opened = 0;
    bool connected = false;
    std::optional<std::vector<std::string>> audioDevices;
    ReplyChooser chooser;
    std::vector<ReceivedEvent> received;

    // Under `mutex`.
    void broadcastLocked(const std::string& line) {
        for (auto& session : sessions) detail::writeLine(session.fd, line);
    }
    // Matches by id and not by descriptor, because the system reuses descriptor numbers while ids
    // only grow. A reply held back until its session has closed matches nothing and is dropped.
    void sendToLocked(int sessionId, const std::string& line) {
        for (auto& session : sessions)
            if (session.id == sessionId) detail::writeLine(session.fd, line);
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wake.readFd(), POLLIN, 0}, {listenFd, POLLIN, 0}};
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                if (dropAll) {
                    for (auto& session : sessions) ::close(session.fd);
                    sessions.clear();
                    dropAll = false;
                    changed.notify_all();
                }
                for (auto& session : sessions) fds.push_back({session.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) wake.drain();
            if (fds[1].revents) accept();
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents) read(fds[i].fd);
        }
        std::lock_guard lock(mutex);
        for (auto& session : sessions) ::close(session.fd);
        sessions.clear();
        changed.notify_all();
    }

    void accept() {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto uid = detail::peerUid(fd);
        if (!uid || *uid != ::geteuid()) {
            logging::log(logging::Level::warning, kScope, "Refused a softphone of another user");
            ::close(fd);
            return;
        }
        std::lock_guard lock(mutex);
        // Counting up first gives the first session id 1. Adding and greeting share one lock, so a
        // setConnected on another thread comes either before, and is in the greeting, or after,
        // and reaches the session by broadcast.
        sessions.push_back(Session{++opened, fd, detail::LineReader(maxLineBytes)});
        detail::writeLine(fd, json{{"type", "connected"}, {"value", connected}}.dump());
        changed.notify_all();
    }

    void close(int fd) {
        std::lock_guard lock(mutex);
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (it->fd != fd) continue;
            ::close(fd);
            sessions.erase(it);
            break;
        }
        changed.notify_all();
    }

    void read(int fd) {
        Session* session = nullptr;
        {
            std::lock_guard lock(mutex);
            for (auto& s : sessions)
                if (s.fd == fd) session = &s;  // list nodes stay put; only this thread erases
        }
        if (!session) return;
        std::vector<std::string> lines;
        auto result = session->reader.readFrom(fd, lines);
        int id = session->id;
        for (const auto& line : lines) handleLine(id, line);
        // Lines that came in before the end or the overflow were handled above, so a peer's last
        // events are still recorded.
        if (result != detail::LineReader::Result::ok) close(fd);
    }

    void handleLine(int sessionId, const std::string& line) {
        json message = files::parseJsonWithin(line);
        const json* type = detail::member(message, "type", json::value_t::string);
        if (!type || *type != "event") return;  // "hello" and anything else
        const json* id = detail::member(message, "id", json::value_t::number_integer);
        const json* event = detail::member(message, "event", json::value_t::number_integer);
        const json* uid = detail::member(message, "uid", json::value_t::string);
        if (!id || !id->is_number_unsigned() || !event || !uid) {
            logging::log(logging::Level::warning, kScope, "Skipped a malformed event line");
            return;
        }
        ReceivedEvent received{sessionId, id->get<std::uint64_t>(), event->get<std::int64_t>(),
                               uid->get<std::string>()};
        // Copied under the lock and called after its release, so the chooser may itself call the
        // driver, for example reply() or sendCalls().
        ReplyChooser choose;
        {
            std::lock_guard lock(mutex);
            // Recorded before it is answered: a thread woken from waitForEvents(1) may run before
            // the reply to that event is written.
            this->received.push_back(received);
            choose = chooser;
            changed.notify_all();
        }
        // An empty EventReply means success, so without a chooser the reply carries a null error.
        // A chooser that returns none leaves the event open until reply() is called.
        std::optional<EventReply> answer = choose ? choose(received) : std::optional<EventReply>(EventReply{});
        if (answer) replyTo(received, *answer);
    }

    // Both lines go out under one lock, so no broadcast can slip between the reply and the device
    // names. For event 12 with names set, the session gets the reply first, then the names; an
    // error reply does not hold the names back.
    void replyTo(const ReceivedEvent& event, const EventReply& answer) {
        json line{{"type", "reply"}, {"id", event.id}, {"error", nullptr}};
        if (answer.error) line["error"] = detail::toJson(*answer.error);
        std::lock_guard lock(mutex);
        sendToLocked(event.session, line.dump());
        if (event.event == kActiveAudioDevicesRequestEvent && audioDevices)
            sendToLocked(event.session, json{{"type", "activeAudioDevices"}, {"names", *audioDevices}}.dump());
    }
};

SoftphoneDriver::SoftphoneDriver(std::string name, std::size_t maxLineBytes) : impl_(std::make_shared<Impl>()) {
    impl_->path = controlSocketPath(name);
    impl_->name = std::move(name);
    impl_->maxLineBytes = maxLineBytes;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = impl_->path.string();
    // The path needs a closing zero byte: with the 108 bytes Linux gives sun_path, 107 characters
    // fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("control socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    impl_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listenFd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    ::unlink(path.c_str());  // a stale socket of an earlier driver
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listenFd, 16) != 0) {
        // Closing may overwrite errno, so it is saved first. The destructor does not run when a
        // constructor throws, so the descriptor is closed by hand.
        int error = errno;
        ::close(impl_->listenFd);
        throw std::system_error(error, std::generic_category(), "cannot listen on " + path);
    }
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Joins the thread before closing the listening socket it polls. Must not run on the driver's own
// thread, for example from the chooser, as a thread cannot join itself.
SoftphoneDriver::~SoftphoneDriver() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.wake();
    impl_->thread.join();
    ::close(impl_->listenFd);
    ::unlink(impl_->path.c_str());
}

const std::string& SoftphoneDriver::name() const { return impl_->name; }
const fs::path& SoftphoneDriver::socketPath() const { return impl_->path; }

int SoftphoneDriver::sessionsOpened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

int SoftphoneDriver::liveSessions() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->sessions.size());
}

// `opened` is a minimum but `live` must match exactly: after two sessions were accepted and one of
// them closed, (2, 1) holds and (2, 2) does not. Returns false when the time runs out first.
bool SoftphoneDriver::waitForSessions(int opened, int live, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(
        lock, timeout, [&] { return impl_->opened >= opened && static_cast<int>(impl_->sessions.size()) == live; });
}

// Only asks for the drop and returns; the thread closes the sessions on its next pass. Waiting for
// 0 live sessions shows when it is done.
void SoftphoneDriver::dropSessions() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->dropAll = true;
    }
    impl_->wake.wake();
}

void SoftphoneDriver::setConnected(bool connected) {
    std::lock_guard lock(impl_->mutex);
    impl_->connected = connected;
    impl_->broadcastLocked(json{{"type", "connected"}, {"value", connected}}.dump());
}

void SoftphoneDriver::raiseStateChanged() { sendRawLine(json{{"type", "stateChanged"}}.dump()); }
void SoftphoneDriver::raiseClientSDKError() { sendRawLine(json{{"type", "sdkError"}}.dump()); }

void SoftphoneDriver::sendCalls(const std::vector<Call>& calls, std::int64_t changeType) {
    json list = json::array();
    for (const auto& call : calls) list.push_back(detail::toJson(call));
    sendRawLine(json{{"type", "calls"}, {"calls", std::move(list)}, {"changeType", changeType}}.dump());
}

void SoftphoneDriver::sendActiveAudioDevices(const std::vector<std::string>& names) {
    sendRawLine(json{{"type", "activeAudioDevices"}, {"names", names}}.dump());
}

void SoftphoneDriver::answerActiveAudioDeviceRequests(std::optional<std::vector<std::string>> names) {
    std::lock_guard lock(impl_->mutex);
    impl_->audioDevices = std::move(names);
}

// The previous chooser may still be running on the driver's thread when this returns, so what it
// captured must outlive that call.
void SoftphoneDriver::setReplyChooser(ReplyChooser chooser) {
    std::lock_guard lock(impl_->mutex);
    impl_->chooser = std::move(chooser);
}

void SoftphoneDriver::reply(const ReceivedEvent& event, const EventReply& reply) { impl_->replyTo(event, reply); }

std::vector<ReceivedEvent> SoftphoneDriver::events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

bool SoftphoneDriver::waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

void SoftphoneDriver::sendRawLine(const std::string& line) {
    std::lock_guard lock(impl_->mutex);
    impl_->broadcastLocked(line);
}

}  // namespace platform::softphone
