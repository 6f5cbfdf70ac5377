/*
 * Watches one path through inotify on a reader thread and passes what it sees to a dispatch queue.
 * make() opens the inotify descriptor and an eventfd and adds the watch, resume() starts the
 * reader, and cancel() wakes it through the eventfd so that it ends. The source, the reader and
 * the queued blocks share State by shared_ptr, so it outlives whichever of them goes first.
 */
#include "Platform/Workspace/FileSystemObjectSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::workspace {

struct FileSystemObjectSource::State {
    std::shared_ptr<dispatch::Queue> queue;
    unsigned mask = 0;
    int inotifyFd = -1;
    int stopFd = -1;
    std::mutex mutex;
    std::function<void(unsigned)> eventHandler;
    std::function<void()> cancelHandler;
    std::atomic<bool> cancelled{false};
    // Keeps resume() to one reader: assigning to a std::thread that is still joinable ends the
    // program.
    bool resumed = false;
    std::thread reader;

    // Runs when the last holder lets go, which may be a queued block after the source is gone. A
    // descriptor still at -1 was not opened.
    ~State() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (stopFd >= 0) ::close(stopFd);
    }

    // The reader thread: waits for inotify events and hands them to the queue.
    static void read(const std::shared_ptr<State>& self) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{self->inotifyFd, POLLIN, 0}, {self->stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the inotify descriptor, so events still unread at cancel() are
            // dropped.
            if (fds[1].revents) return;
            const ssize_t n = ::read(self->inotifyFd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            unsigned events = 0;
            // Records vary in length: a header, then `len` bytes of name. Two nameless 16-byte
            // records give n = 32: offsets 0 and 16 are parsed, and 32 ends the loop.
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->mask & IN_MOVE_SELF) events |= fileRename;
                if (event->mask & IN_DELETE_SELF) events |= fileDelete;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // The kernel also sends IN_IGNORED when a watch ends, unasked; alone it leaves 0 here
            // and nothing is queued.
            events &= self->mask;
            if (events == 0) continue;
            self->queue->async([self, events] {
                std::function<void(unsigned)> handler;
                {
                    // Copied out so that the handler runs without the mutex and may itself call
                    // cancel(), which takes it.
                    std::lock_guard lock(self->mutex);
                    handler = self->eventHandler;
                }
                if (!self->cancelled && handler) handler(events);
            });
        }
    }
};

std::shared_ptr<FileSystemObjectSource> FileSystemObjectSource::make(const std::filesystem::path& path, unsigned mask,
                                                                     std::shared_ptr<dispatch::Queue> queue,
                                                                     std::string* why) {
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->mask = mask;
    state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->inotifyFd < 0 || state->stopFd < 0) {
        if (why) *why = std::strerror(errno);
        return nullptr;
    }
    uint32_t watch = 0;
    if (mask & fileRename) watch |= IN_MOVE_SELF;
    if (mask & fileDelete) watch |= IN_DELETE_SELF;
    // With IN_DONT_FOLLOW a symbolic link is watched itself, not its target.
    if (::inotify_add_watch(state->inotifyFd, path.c_str(), watch | IN_DONT_FOLLOW) < 0) {
        if (why) *why = std::strerror(errno);
        return nullptr;
    }
    return std::shared_ptr<FileSystemObjectSource>(new FileSystemObjectSource(std::move(state)));
}

FileSystemObjectSource::~FileSystemObjectSource() {
    cancel();
    if (state_->reader.joinable()) {
        // A thread cannot join itself. A detached reader can still finish, as it holds its own
        // reference to State.
        if (state_->reader.get_id() == std::this_thread::get_id()) state_->reader.detach();
        else state_->reader.join();
    }
}

void FileSystemObjectSource::setEventHandler(std::function<void(unsigned)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->eventHandler = std::move(handler);
}

void FileSystemObjectSource::setCancelHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->cancelHandler = std::move(handler);
}

void FileSystemObjectSource::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->resumed || state_->cancelled) return;
    state_->resumed = true;
    state_->reader = std::thread([state = state_] { State::read(state); });
}

void FileSystemObjectSource::cancel() {
    // The first call does the work; later ones return here, so the cancel handler is queued at
    // most once, and one set after cancel() does not run.
    if (state_->cancelled.exchange(true)) return;
    const uint64_t one = 1;
    if (::write(state_->stopFd, &one, sizeof one) < 0) {
    }
    std::function<void()> handler;
    {
        std::lock_guard lock(state_->mutex);
        handler = std::move(state_->cancelHandler);
        state_->cancelHandler = nullptr;
        // Dropping the handler also releases what it captured.
        state_->eventHandler = nullptr;
    }
    if (handler) state_->queue->async(std::move(handler));
}

bool FileSystemObjectSource::isCancelled() const { return state_->cancelled; }

int FileSystemObjectSource::fileDescriptor() const { return state_->inotifyFd; }

}  // namespace platform::workspace
