/*
 * Links to a driver's control socket and plays its lines as softphone activity. One thread
 * connects, retries at an interval while enabled, and turns the lines it reads into delegate
 * calls, connected state and event completions. sendEvent writes from the caller's thread and
 * leaves its completion in `pending` under a new id. A matching reply, the end of the link or the
 * destructor takes it out under the mutex and then calls it without the mutex, so it runs once.
 */
#include "Platform/Softphone/ScriptedSoftphone.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "Platform/Logging/Logging.h"
#include "Platform/Logging/OutsideText.h"
#include "Platform/Softphone/ControlSocket.h"

namespace platform::softphone {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Letters, digits, dot, underscore and hyphen pass, so a name cannot hold a slash and stays one
// entry of the control folder; `.` and `..` consist of allowed characters and need their own
// check. `demo-1` is accepted, while `a/b` throws before the folder is touched.
fs::path controlSocketPath(std::string_view name) {
    bool valid = !name.empty() && name.size() <= 64 && name != "." && name != "..";
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        valid = valid && ok;
    }
    if (!valid) throw std::invalid_argument("invalid control socket name");
    return detail::controlFolder() / std::string(name);
}

namespace {
constexpr std::string_view kScope = "Softphone";
}

struct ScriptedSoftphone::Impl {
    ScriptedSoftphone* owner;
    fs::path socketPath;
    ScriptedSoftphoneOptions options;
    detail::WakePipe wake;
    std::thread thread;

    // Guarded by `mutex`. Only the thread opens and closes `fd`; others write
    // through it under the lock.
    std::mutex mutex;
    int fd = -1;
    bool enabled;
    bool stopping = false;
    bool driverSaysConnected = false;
    // Switched on again: link at once rather than at the next retry.
    bool attemptNow = false;
    std::uint64_t nextId = 1;
    // Ordered by id, so when the link drops the events fail in the order they were sent.
    std::map<std::uint64_t, SendCompletion> pending;

    // The thread's own.
    Clock::time_point nextAttempt{};
    bool loggedUnreachable = false;

    Impl(ScriptedSoftphone* owner, fs::path path, ScriptedSoftphoneOptions options, bool enabled)
        : owner(owner), socketPath(std::move(path)), options(options), enabled(enabled) {}

    // Runs with `mutex` held, so setConnected must not lead back into isEnabled, setEnabled or
    // sendEvent on the same thread: they lock the same mutex, which is not recursive.
    void updateConnectedLocked() { owner->setConnected(fd >= 0 && enabled && driverSaysConnected); }

    void run() {
        detail::LineReader reader(options.maxLineBytes);
        for (;;) {
            bool wantLink;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                wantLink = enabled;
                if (attemptNow) nextAttempt = Clock::time_point{};
                attemptNow = false;
            }
            if (wantLink && fd < 0 && Clock::now() >= nextAttempt) {
                tryConnect();
                // A fresh reader drops the half line a former link may have left, which would
                // otherwise be joined to the first line of the new one.
                if (fd >= 0) reader = detail::LineReader(options.maxLineBytes);
            }
            if (!wantLink && fd >= 0) dropLink("switched off");

            pollfd fds[2] = {{wake.readFd(), POLLIN, 0}, {fd, POLLIN, 0}};
            int timeout = -1;
            // A timeout is needed only while waiting to retry; otherwise -1 sleeps until the pipe
            // or the socket has something. A time already past gives 0, and 250.6 ms left gives
            // 250; the loop checks nextAttempt again before connecting.
            if (wantLink && fd < 0) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - Clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
            }
            int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            if (fds[0].revents) wake.drain();
            if (fd >= 0 && fds[1].revents) {
                std::vector<std::string> lines;
                auto result = reader.readFrom(fd, lines);
                // Lines are handled before the result is looked at, so a reply the driver sent
                // just before closing still completes its event, which would otherwise fail with
                // notConnected.
                for (const auto& line : lines) handleLine(line);
                if (result == detail::LineReader::Result::closed) dropLink("the driver closed the link");
                if (result == detail::LineReader::Result::overflow) dropLink("a line from the driver is too long");
            }
        }
        if (fd >= 0) dropLink("stopped");
    }

    void tryConnect() {
        // Set before anything can fail, so the early returns below leave the next try one interval
        // away.
        nextAttempt = Clock::now() + options.reconnectInterval;
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = socketPath.string();
        bool ok = path.size() < sizeof address.sun_path;
        if (ok) {
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            try {
                detail::controlFolder();  // the folder must still be private
            } catch (const std::exception& e) {
                if (!loggedUnreachable)
                    logging::log(logging::Level::error, kScope, "Control folder refused: {}", e.what());
                ok = false;
            }
        }
        ok = ok && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (ok) {
            auto uid = detail::peerUid(s);
            if (!uid || *uid != ::geteuid()) {
                logging::log(logging::Level::error, kScope, "Driver at {} belongs to another user; not linked", path);
                ok = false;
            }
        }
        if (!ok) {
            ::close(s);
            if (!loggedUnreachable)
                logging::log(logging::Level::info, kScope, "No softphone driver at {} yet; retrying", path);
            loggedUnreachable = true;
            return;
        }
        loggedUnreachable = false;
        // `hello` is written in the same locked step that publishes `fd`, so no event line can go
        // before it. Events stay refused until the driver's connected line arrives, as
        // driverSaysConnected is still false.
        std::lock_guard lock(mutex);
        fd = s;
        detail::writeLine(fd, json{{"type", "hello"}, {"pid", ::getpid()}}.dump());
        logging::log(logging::Level::info, kScope, "Linked to the softphone driver at {}", path);
    }

    // Call it on the softphone's thread with `fd` open. The pending completions are swapped out
    // under the lock and called after it, so one of them may call sendEvent again; that fails at
    // once, because `fd` is already -1.
    void dropLink(std::string_view reason) {
        std::map<std::uint64_t, SendCompletion> failed;
        {
            std::lock_guard lock(mutex);
            ::close(fd);
            fd = -1;
            driverSaysConnected = false;
            failed.swap(pending);
            updateConnectedLocked();
        }
        nextAttempt = Clock::now() + options.reconnectInterval;
        logging::log(logging::Level::info, kScope, "Softphone driver link dropped: {}", logging::outsideText(reason));
        for (auto& [id, completion] : failed)
            if (completion) completion(archive::toErrorObject(SoftphoneError::notConnected));
    }

    void handleLine(const std::string& line) {
        std::string why;
        auto message = detail::decodeDriverLine(line, why);
        if (!message) {
            logging::log(logging::Level::warning, kScope, "Skipped a driver line ({})", logging::outsideText(why));
            return;
        }
        using Kind = detail::DriverMessage::Kind;
        auto delegate = owner->delegate();
        switch (message->kind) {
            case Kind::connected: {
                std::lock_guard lock(mutex);
                driverSaysConnected = message->connected;
                updateConnectedLocked();
                return;
            }
            case Kind::stateChanged:
                if (delegate) delegate->avayaEquinoxStateChanged();
                return;
            case Kind::sdkError:
                if (delegate) delegate->avayaEquinoxClientSDKError();
                return;
            case Kind::calls:
                if (delegate) delegate->avayaEquinoxCallStateChanged(std::move(message->calls), message->changeType);
                return;
            case Kind::activeAudioDevices:
                if (delegate) delegate->avayaEquinoxReceivedActiveAudioDeviceResponse(std::move(message->names));
                return;
            case Kind::reply: {
                SendCompletion completion;
                {
                    std::lock_guard lock(mutex);
                    auto it = pending.find(message->replyId);
                    if (it != pending.end()) {
                        completion = std::move(it->second);
                        pending.erase(it);
                    }
                }
                if (completion) completion(std::move(message->error));
                else logging::log(logging::Level::warning, kScope, "Skipped a reply to no outstanding event");
                return;
            }
        }
    }
};

ScriptedSoftphone::ScriptedSoftphone(bool isEnabled, fs::path socketPath, ScriptedSoftphoneOptions options)
    : impl_(std::make_shared<Impl>(this, std::move(socketPath), options, isEnabled)) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Must not run on the softphone's own thread, so not from a delegate call or a completion there: a
// thread cannot join itself. `stopping` also makes sendEvent refuse, so `pending` gets no new
// entries after the last sweep.
ScriptedSoftphone::~ScriptedSoftphone() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.wake();
    impl_->thread.join();
    // Events sent after the link dropped but before the thread stopped.
    std::map<std::uint64_t, SendCompletion> failed;
    {
        std::lock_guard lock(impl_->mutex);
        failed.swap(impl_->pending);
    }
    for (auto& [id, completion] : failed)
        if (completion) completion(archive::toErrorObject(SoftphoneError::notConnected));
}

bool ScriptedSoftphone::isEnabled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->enabled;
}

void ScriptedSoftphone::setEnabled(bool enabled) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->enabled == enabled) return;
        impl_->enabled = enabled;
        // Reported here on the caller's thread, before the link itself is closed. Switching off
        // and on again before the thread looks keeps the old link, and this call restores the
        // connected state.
        impl_->updateConnectedLocked();
        impl_->attemptNow = enabled;
    }
    impl_->wake.wake();
}

// When the event cannot be sent, the completion runs on the caller's thread before this returns;
// otherwise it runs later, from the reply, a dropped link or the destructor.
void ScriptedSoftphone::sendEvent(std::int64_t event, std::string uid, SendCompletion completion) {
    bool sent = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->fd >= 0 && impl_->enabled && impl_->driverSaysConnected && !impl_->stopping) {
            std::uint64_t id = impl_->nextId++;
            json line{{"type", "event"}, {"id", id}, {"event", event}, {"uid", uid}};
            // The lock is held from writing to storing, so even a reply that comes back at once
            // finds its entry: handleLine needs the same lock to look for it.
            if (detail::writeLine(impl_->fd, line.dump())) {
                impl_->pending.emplace(id, std::move(completion));
                sent = true;
            }
        }
    }
    // A failed write is followed by the link's end, which the thread sees.
    if (!sent && completion) completion(archive::toErrorObject(SoftphoneError::notConnected));
}

}  // namespace platform::softphone
