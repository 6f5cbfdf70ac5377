#include "Platform/Xpc/Connection.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "Platform/Logging/Logging.h"
#include "Platform/Logging/OutsideText.h"
#include "Platform/Xpc/Internal.h"

namespace platform::xpc {

using archive::ErrorObject;
using archive::toErrorObject;
using wire::MessageKind;

namespace {
using detail::kScope;
constexpr std::size_t kReadChunk = 64 * 1024;
// How often one message goes out again after links that did not take it.
constexpr int kMaxResends = 3;
// The bytes a link keeps for sending again until it is served; beyond them it
// counts as served.
constexpr std::size_t kMaxUnconfirmedBytes = 4 * 1024 * 1024;
// A buffer that grew past this for a burst is given back once the burst is over.
constexpr std::size_t kLargeBuffer = 1024 * 1024;

int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hands memory that a burst took and freed back to the system (the allocator keeps
// freed pages of its arenas otherwise), off the caller's thread: at most once a
// second, and always once after the last call, so that what was freed after a
// give-back began goes back too.
void giveBackMemorySoon() {
    static std::atomic<bool> scheduled{false};
    static std::atomic<int64_t> last{-1000};
    if (scheduled.exchange(true)) return;
    const int64_t wait = std::max<int64_t>(100, last.load() + 1000 - steadyMilliseconds());
    dispatch::globalAsyncAfter(std::chrono::milliseconds(wait), [] {
        scheduled = false;
        last = steadyMilliseconds();
        ::malloc_trim(0);
    });
}

// Empties `bytes` and frees its storage (assigning `{}` keeps the storage).
void releaseBytes(std::vector<uint8_t>& bytes) {
    if (bytes.capacity() >= kLargeBuffer) giveBackMemorySoon();
    std::vector<uint8_t>().swap(bytes);
}

// The services this process tries to reach and cannot, whichever connection
// tries (by their sockets): the failure is said when the failures begin, and
// once more when a link to the service is made again; the tries between are
// debug lines. Never destroyed: connection queues may still connect while the
// process ends.
class UnreachableServices {
public:
    static UnreachableServices& instance() {
        static auto* services = new UnreachableServices;
        return *services;
    }
    void failed(const std::string& name, const std::string& error) {
        auto socket = socketOf(name);
        bool began = false;
        {
            std::lock_guard lock(mutex_);
            began = sockets_.insert(std::move(socket)).second;
        }
        platform::logging::log(began ? platform::logging::Level::warning : platform::logging::Level::debug, kScope,
                               "cannot reach service {}: {}", name, error);
    }
    void reached(const std::string& name) {
        const auto socket = socketOf(name);
        {
            std::lock_guard lock(mutex_);
            if (sockets_.erase(socket) == 0) return;
        }
        platform::logging::log(platform::logging::Level::info, kScope, "service {} is reached again", name);
    }

private:
    static std::string socketOf(const std::string& name) {
        try {
            return (socketFolder() / name).string();
        } catch (const std::exception&) {
            return name;
        }
    }

    std::mutex mutex_;
    std::set<std::string> sockets_;
};
}  // namespace

struct Socket;

// The bytes all links of the process hold for their peers, against one budget:
// those waiting to be sent, and those read that are no handled message yet.
class QueuedBudget {
public:
    static QueuedBudget& instance() {
        static auto* budget = new QueuedBudget;
        return *budget;
    }
    void add(Socket* socket) {
        std::lock_guard lock(mutex_);
        sockets_.insert(socket);
    }
    void remove(Socket* socket) {
        std::lock_guard lock(mutex_);
        sockets_.erase(socket);
    }
    std::size_t total() const { return total_.load(); }
    std::size_t limit() const { return limit_.load(); }
    void setLimit(std::size_t bytes) { limit_ = bytes; }
    void grew(std::size_t bytes) { total_ += bytes; }
    void shrank(std::size_t bytes) { total_ -= bytes; }
    // Over the budget: closes the links that hold the most, the largest first,
    // until the total is under it again.
    void enforce();
    void check() {
        if (total() > limit()) enforce();
    }

private:
    std::mutex mutex_;
    std::set<Socket*> sockets_;
    std::atomic<std::size_t> total_{0};
    std::atomic<std::size_t> limit_{kDefaultQueuedBytesBudget};
};

struct Reply::State {
    std::weak_ptr<Connection> connection;
    uint64_t serial = 0;
    std::shared_ptr<const Interface> interface;
    const Method* method = nullptr;
    std::atomic<bool> sent{false};
    // Whether the request still counts as unanswered on its connection.
    std::atomic<bool> counted{false};

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { answered(); }
    // The request is answered (or will never be): its connection may read on.
    void answered();
};

// A frame to send. A one-way message's frame keeps its proxy's error handler,
// since no outstanding reply stands for it. `serial` is an invocation's (0 for a
// one-way message); `resends` counts how often it went out again.
struct Frame {
    std::vector<uint8_t> bytes;
    ErrorHandler oneWayError;
    uint64_t serial = 0;
    int resends = 0;
    // A client's introduction, which each new link sends afresh: never resent.
    bool introduction = false;
};

// The socket of one link. Readers and writers hold it while they use the
// descriptor, so it is closed only after the last of them: a descriptor number is
// never reused under a send or a receive. Frames are queued whole under
// `writeMutex`, outside the connection's state lock.
//
// Sending never blocks: a frame goes to the socket as far as the socket takes it
// at once, and the rest waits in `pending`, which the process's writer thread
// (`Writer`) sends on whenever the socket turns writable. A peer that has taken
// none of it for `stallLimit`, or that leaves more than `maxPending` bytes
// waiting, has stopped reading: the link is shut down (the reader then sees its
// end) and its frames are dropped. Time in which the peer may hold our bytes for
// our own sake (`Hold`) does not count.
//
// A client's link is served once its service has shown that it reads it: it sent
// something, or it has read every byte written before. Until then the link keeps
// the frames written on it. A link that the peer resets (closes with bytes of
// ours unread) before it is served delivered none of them: the service ended as
// we connected, and our connection lay unaccepted in its listening socket's queue.
// A frame the link did not take whole did not arrive either. `take` hands both
// kinds back for a new link.
//
// The process's budget counts the bytes of `pending` and `unwritten`, and those
// the connection's reader holds (`setInputBytes`); a link that ends gives its
// bytes back at once, so that the budget closes no more links than it needs.
struct Socket : std::enable_shared_from_this<Socket> {
    // How the link bounds what waits for its peer, and whom the log line names.
    struct Limits {
        std::chrono::milliseconds stallLimit{10'000};
        std::size_t maxPending = 8u << 20;
        std::string service;
        std::optional<PeerCredentials> peer;
    };

    // Why a peer may leave our bytes unread without having stopped reading: it
    // works on requests of ours (and may hold the rest of what we send until it
    // has answered them), or we stopped reading it (a peer that waits until it
    // can write to us may read nothing meanwhile).
    enum Hold : unsigned { awaitingAnswers = 1, notReadingPeer = 2 };

    // A socket listed in the process's budget once it is shared.
    static std::shared_ptr<Socket> make(int fd, bool keepsFrames, Limits limits) {
        auto socket = std::make_shared<Socket>(fd, keepsFrames, std::move(limits));
        QueuedBudget::instance().add(socket.get());
        return socket;
    }

    Socket(int fd, bool keepsFrames, Limits limits)
        : fd(fd), served(!keepsFrames), keepsFrames(keepsFrames), limits(std::move(limits)) {}
    ~Socket() {
        QueuedBudget::instance().remove(this);
        dropPendingLocked();
        dropUnwrittenLocked();
        countInputLocked(0);
        if (peakPending >= kLargeBuffer) giveBackMemorySoon();
        ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // False when the peer has gone or stopped reading (the reader notices that too).
    bool write(std::vector<uint8_t> bytes) {
        bool ok = false;
        {
            std::lock_guard lock(writeMutex);
            if (broken || stalled || taken) return false;
            queueLocked(Frame{std::move(bytes), {}, 0, 0});
            ok = !broken && !stalled;
        }
        QueuedBudget::instance().check();
        return ok;
    }

    // Queues `frame`; false when it failed and was not kept for a new link (then
    // `frame` is as it was).
    bool send(Frame& frame) {
        const bool ok = sendLocked(frame);
        QueuedBudget::instance().check();
        return ok;
    }

    // The bytes the connection's reader holds for this link now (read, and not yet
    // handled). Not counted any more once the budget closed the link.
    void setInputBytes(std::size_t bytes) {
        std::lock_guard lock(writeMutex);
        if (!inputGiven) countInputLocked(bytes);
    }

    // Starts or ends a reason for which the peer's silence does not count.
    void setHold(Hold hold, bool on) {
        std::lock_guard lock(writeMutex);
        const unsigned before = holds;
        holds = on ? (holds | hold) : (holds & ~static_cast<unsigned>(hold));
        // The peer's silence counts from the end of the last hold.
        if (before != 0 && holds == 0) lastProgress = std::chrono::steady_clock::now();
    }

    // The peer wrote to us: it is not stuck, though it reads nothing while it
    // writes (a peer that sends its requests in one go reads the answers only
    // afterwards, and on a busy machine our reading of them may take longer than
    // the stall limit). Its silence counts from here; what waits for it stays
    // bounded by the cap of unread bytes.
    void peerWrote() {
        std::lock_guard lock(writeMutex);
        lastProgress = std::chrono::steady_clock::now();
    }

    // Runs (outside every lock) when the budget closed the link: the connection
    // ends it even when it does not watch the socket at the moment. Set once.
    void setClosedHandler(std::function<void()> handler) {
        std::lock_guard lock(writeMutex);
        closedHandler = std::move(handler);
    }

    // What the link holds that counts in the budget, read without the lock.
    std::size_t heldBytes() const { return heldTotal.load(); }
    // Closes the link for the process's budget and gives its bytes back, unless
    // it holds none. True when it did.
    bool closeForBudget(std::size_t total, std::size_t budget) {
        std::function<void()> handler;
        {
            std::lock_guard lock(writeMutex);
            if (taken || heldTotal.load() == 0) return false;
            const auto why =
                fmt::format("has {} bytes held for it, the most while the process holds {} for its peers (budget {})",
                            heldTotal.load(), total, budget);
            inputGiven = true;
            countInputLocked(0);
            // A link that ended already has only frames to fail.
            if (broken || stalled) {
                abandonLocked(pending);
                abandonLocked(unwritten);
            } else {
                stallLocked(why);
            }
            dropPendingLocked();
            dropUnwrittenLocked();
            handler = closedHandler;
        }
        if (handler) handler();
        return true;
    }

    const int fd;
    std::mutex writeMutex;
    // Set by the reader too, without the lock.
    std::atomic<bool> served;

    // After the link ended (`reset`: the peer closed with bytes of ours unread):
    // the frames that did not reach the service, in the order they were written.
    // Frames that waited for a peer that stopped reading go out no more.
    std::deque<Frame> take(bool reset) {
        std::lock_guard lock(writeMutex);
        taken = true;
        std::deque<Frame> frames;
        if (reset && !served)
            for (auto& f : unconfirmed) frames.push_back(std::move(f));
        for (auto& f : abandoned) frames.push_back(std::move(f));
        for (auto& f : unwritten) frames.push_back(std::move(f));
        for (auto& f : pending) {
            if (stalled) f.resends = kMaxResends;
            frames.push_back(std::move(f));
        }
        dropUnconfirmed();
        abandoned.clear();
        dropUnwrittenLocked();
        dropPendingLocked();
        return frames;
    }

    // The writer thread's turn: sends what waits as far as the socket takes it,
    // and shuts a stalled link down. True while bytes still wait.
    bool flush(std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(writeMutex);
        if (pending.empty() || broken || stalled) return false;
        writePendingLocked();
        if (!pending.empty() && silentLocked(now))
            stallLocked(fmt::format("has read nothing for {} ms", limits.stallLimit.count()));
        return !pending.empty();
    }
    // When the writer must look at this socket at the latest.
    std::chrono::steady_clock::time_point deadline() {
        std::lock_guard lock(writeMutex);
        if (holds != 0) return std::chrono::steady_clock::now() + limits.stallLimit;
        return lastProgress + limits.stallLimit;
    }
    // The writer lets go of the socket when nothing waits any more (a sender that
    // queued meanwhile saw `watched` and left the socket to it).
    bool release() {
        std::lock_guard lock(writeMutex);
        if (!pending.empty() && !broken && !stalled) return false;
        watched = false;
        return true;
    }

private:
    bool sendLocked(Frame& frame) {
        std::lock_guard lock(writeMutex);
        if (!keepsFrames || taken) {
            if (broken || stalled || taken) return false;
            queueLocked(Frame{std::move(frame.bytes), {}, frame.serial, frame.resends});
            return !broken && !stalled;
        }
        if (!served && !unconfirmed.empty() && unreadBytes() == 0) served = true;
        if (served) dropUnconfirmed();
        if (broken) {
            // Kept for the next link until the reader sees the end, within the
            // link's cap.
            if (unwrittenBytes + frame.bytes.size() > limits.maxPending) return false;
            unwrittenBytes += frame.bytes.size();
            countLocked(static_cast<std::ptrdiff_t>(frame.bytes.size()));
            unwritten.push_back(std::move(frame));
            return true;
        }
        if (stalled) return false;
        queueLocked(std::move(frame));
        return true;
    }

    // With `writeMutex` held: appends `frame` and writes what the socket takes.
    void queueLocked(Frame frame) {
        if (taken) return;
        const bool wasEmpty = pending.empty();
        growPendingLocked(frame.bytes.size());
        pending.push_back(std::move(frame));
        if (wasEmpty) lastProgress = std::chrono::steady_clock::now();
        writePendingLocked();
        if (pending.empty() || broken || stalled) return;
        if (pendingBytes > limits.maxPending) {
            stallLocked(fmt::format("leaves {} bytes unread (cap {})", pendingBytes, limits.maxPending));
            return;
        }
        // Also where the writer thread could not be started.
        if (silentLocked(std::chrono::steady_clock::now())) {
            stallLocked(fmt::format("has read nothing for {} ms", limits.stallLimit.count()));
            return;
        }
        if (!watched) watchLocked();
    }

    // With `writeMutex` held: whether the peer has taken nothing for the stall
    // limit, outside every hold.
    bool silentLocked(std::chrono::steady_clock::time_point now) const {
        return holds == 0 && now - lastProgress >= limits.stallLimit;
    }

    // With `writeMutex` held: sends from `pending` until the socket is full.
    void writePendingLocked() {
        while (!pending.empty() && !broken && !stalled) {
            auto& front = pending.front();
            const ssize_t n =
                ::send(fd, front.bytes.data() + offset, front.bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                brokenLocked();
                return;
            }
            lastProgress = std::chrono::steady_clock::now();
            offset += static_cast<std::size_t>(n);
            if (offset < front.bytes.size()) continue;
            shrinkPendingLocked(front.bytes.size());
            offset = 0;
            Frame done = std::move(front);
            pending.pop_front();
            writtenLocked(std::move(done));
        }
    }

    // With `writeMutex` held: `frame` went out whole.
    void writtenLocked(Frame frame) {
        if (!keepsFrames || served) return;
        unconfirmedBytes += frame.bytes.size();
        if (unconfirmedBytes > kMaxUnconfirmedBytes) {
            served = true;
            dropUnconfirmed();
        } else {
            unconfirmed.push_back(std::move(frame));
        }
    }

    // With `writeMutex` held: the peer has gone. A client's waiting frames (also
    // one the link took in part) go out again on a new link.
    void brokenLocked() {
        broken = true;
        if (keepsFrames) {
            for (auto& f : pending) {
                unwrittenBytes += f.bytes.size();
                countLocked(static_cast<std::ptrdiff_t>(f.bytes.size()));
                unwritten.push_back(std::move(f));
            }
        }
        dropPendingLocked();
    }

    // With `writeMutex` held: the peer stopped reading; the link ends.
    void stallLocked(const std::string& why) {
        stalled = true;
        if (keepsFrames) {
            platform::logging::log(platform::logging::Level::warning, kScope,
                                   "closing the link to service {} (pid {}): it {}", limits.service,
                                   limits.peer ? limits.peer->pid : 0, why);
        } else {
            platform::logging::log(platform::logging::Level::warning, kScope,
                                   "closing a connection of service {}: pid {} {}", limits.service,
                                   limits.peer ? limits.peer->pid : 0, why);
        }
        // A client's frames fail through `take`; an accepted connection drops them.
        abandonLocked(pending);
        dropPendingLocked();
        ::shutdown(fd, SHUT_RDWR);  // the reader sees the end of the link
    }

    // With `writeMutex` held: a client's `frames` will fail (through `take`) and
    // are not sent again; their bytes go at once. The caller drops them.
    void abandonLocked(std::deque<Frame>& frames) {
        if (!keepsFrames) return;
        for (auto& f : frames) {
            releaseBytes(f.bytes);
            f.resends = kMaxResends;
            abandoned.push_back(std::move(f));
        }
    }

    void dropPendingLocked() {
        pending.clear();
        shrinkPendingLocked(pendingBytes);
        offset = 0;
    }
    void dropUnwrittenLocked() {
        unwritten.clear();
        countLocked(-static_cast<std::ptrdiff_t>(unwrittenBytes));
        unwrittenBytes = 0;
    }
    // With `writeMutex` held: `pendingBytes` and the process's count of them.
    void growPendingLocked(std::size_t bytes) {
        pendingBytes += bytes;
        peakPending = std::max(peakPending, pendingBytes);
        countLocked(static_cast<std::ptrdiff_t>(bytes));
    }
    void shrinkPendingLocked(std::size_t bytes) {
        pendingBytes -= bytes;
        countLocked(-static_cast<std::ptrdiff_t>(bytes));
        if (pendingBytes == 0 && peakPending >= kLargeBuffer) {
            pending.shrink_to_fit();
            peakPending = 0;
            giveBackMemorySoon();
        }
    }
    void countInputLocked(std::size_t bytes) {
        countLocked(static_cast<std::ptrdiff_t>(bytes) - static_cast<std::ptrdiff_t>(inputBytes));
        inputBytes = bytes;
    }
    // With `writeMutex` held: what the link holds changed by `delta` bytes.
    void countLocked(std::ptrdiff_t delta) {
        if (delta == 0) return;
        heldTotal += static_cast<std::size_t>(delta);
        if (delta > 0) QueuedBudget::instance().grew(static_cast<std::size_t>(delta));
        else QueuedBudget::instance().shrank(static_cast<std::size_t>(-delta));
    }

    void watchLocked();

    // The bytes written that the peer has not read yet (0 when unknown).
    int unreadBytes() const {
        int bytes = 0;
        return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
    }
    void dropUnconfirmed() {
        unconfirmed.clear();
        unconfirmedBytes = 0;
    }
    const bool keepsFrames;
    const Limits limits;
    bool taken = false;
    bool broken = false;
    bool stalled = false;
    // Whether the writer thread holds this socket.
    bool watched = false;
    unsigned holds = 0;
    std::function<void()> closedHandler;
    std::deque<Frame> unconfirmed;
    std::size_t unconfirmedBytes = 0;
    std::deque<Frame> unwritten;
    std::size_t unwrittenBytes = 0;
    // A client's frames that will fail, without their bytes.
    std::deque<Frame> abandoned;
    // Frames not yet written whole; `offset` bytes of the first went out.
    std::deque<Frame> pending;
    std::size_t pendingBytes = 0;
    // The most `pendingBytes` reached since they were last all sent.
    std::size_t peakPending = 0;
    std::size_t offset = 0;
    // The reader's bytes, and whether the budget took them off the count for good.
    std::size_t inputBytes = 0;
    bool inputGiven = false;
    // `pendingBytes + unwrittenBytes + inputBytes`, for the budget.
    std::atomic<std::size_t> heldTotal{0};
    // The last time the peer took bytes, or the first frame began to wait, or the
    // last hold ended.
    std::chrono::steady_clock::time_point lastProgress{};
};

void QueuedBudget::enforce() {
    // The links are looked at outside the lock: a link whose last reference goes
    // here is destroyed, and its destructor takes the lock.
    std::vector<std::pair<std::size_t, std::weak_ptr<Socket>>> links;
    {
        std::lock_guard lock(mutex_);
        if (total() <= limit()) return;
        links.reserve(sockets_.size());
        for (Socket* s : sockets_)
            if (const auto bytes = s->heldBytes(); bytes > 0) links.emplace_back(bytes, s->weak_from_this());
    }
    std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // A closed link's bytes leave the count at once.
    for (auto& [bytes, weak] : links) {
        if (total() <= limit()) return;
        if (auto socket = weak.lock()) socket->closeForBudget(total(), limit());
    }
}

void setQueuedBytesBudget(std::size_t bytes) { QueuedBudget::instance().setLimit(bytes); }
std::size_t queuedBytesBudget() { return QueuedBudget::instance().limit(); }
std::size_t queuedBytes() { return QueuedBudget::instance().total(); }

// The process's writer thread: it sends the frames that wait in sockets whose
// peers have not read them yet, as the sockets turn writable, and shuts down the
// links of peers that stopped reading. Started at the first socket that fills;
// never destroyed (sockets may fill while the process ends).
class Writer {
public:
    static Writer& instance() {
        static auto* writer = new Writer;
        return *writer;
    }

    // Called with `socket->writeMutex` held.
    void add(std::shared_ptr<Socket> socket) {
        {
            std::lock_guard lock(mutex_);
            sockets_.push_back(std::move(socket));
            if (!started_) start();
        }
        cv_.notify_one();
        if (wakeFd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
        }
    }

private:
    Writer() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // With `mutex_` held. Without a thread (none could be made), the sockets'
    // senders write what waits at their next message, and try again to start it.
    void start() {
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error& e) {
            platform::logging::log(platform::logging::Level::warning, kScope, "cannot start the writer thread: {}",
                                   e.what());
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "xpc.writer");
        std::vector<std::shared_ptr<Socket>> sockets;
        std::vector<pollfd> pfds;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !sockets_.empty() || !sockets.empty(); });
                for (auto& s : sockets_) sockets.push_back(std::move(s));
                sockets_.clear();
            }
            auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::seconds(1);
            pfds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            for (auto& s : sockets) {
                pfds.push_back(pollfd{s->fd, POLLOUT, 0});
                next = std::min(next, s->deadline());
            }
            // Without a wake descriptor, new sockets wait for the next round.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            if (wakeFd_ < 0) wait = std::min<long long>(wait, 20);
            ::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long long>(wait, 0)));
            if (pfds[0].revents) {
                uint64_t v;
                [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
            }
            now = std::chrono::steady_clock::now();
            std::erase_if(sockets, [&](const std::shared_ptr<Socket>& s) { return !s->flush(now) && s->release(); });
        }
    }

    const int wakeFd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Socket>> sockets_;
    bool started_ = false;
};

void Socket::watchLocked() {
    watched = true;
    Writer::instance().add(shared_from_this());
}

Socket::Limits socketLimits(const ConnectionOptions& options, const std::string& service,
                            std::optional<PeerCredentials> peer) {
    // One message of the largest size always fits.
    const std::size_t cap = std::max(options.maxQueuedBytes, options.maxMessageSize + wire::kFrameHeaderSize);
    return {options.sendStallLimit, cap, service, peer};
}

struct Connection::Impl {
    std::string name;
    bool client = true;
    ConnectionOptions options;
    detail::Connector connector;  // clients only
    // Set once the connection is invalidated: a connect on its way (waiting out a
    // service's restart back-off, say) then starts no service.
    const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    // A thread of its own, or none when the connection runs on a queue of a
    // shared run loop (`ListenerOptions::connectionQueue`, `ConnectionOptions::queue`).
    std::unique_ptr<dispatch::RunLoopThread> thread;
    // A client on a shared loop connects here, off the loop; results are applied
    // on `queue`.
    std::shared_ptr<dispatch::Queue> connectQueue;
    // Where the socket is watched: the thread's loop or the shared one.
    std::shared_ptr<dispatch::RunLoop> loop;
    std::shared_ptr<dispatch::Queue> queue;
    std::weak_ptr<Connection> self;

    struct Outstanding {
        std::shared_ptr<const Interface> interface;  // keeps `method` alive
        const Method* method = nullptr;
        ReplyBlock reply;
        ErrorHandler error;
    };

    mutable std::mutex mutex;
    std::shared_ptr<const Interface> exported;
    std::shared_ptr<ExportedObject> exportedObject;
    std::shared_ptr<const Interface> remote;
    std::function<void()> onInterruption;
    std::function<void()> onInvalidation;
    bool resumed = false;
    bool invalidated = false;
    enum class Link { down, connecting, up } link = Link::down;
    std::shared_ptr<Socket> socket;
    std::optional<dispatch::RunLoop::FdToken> watch;
    uint64_t generation = 0;
    std::atomic<bool> readQueued{false};
    std::optional<PeerCredentials> peer;
    // Frames for the next link.
    std::deque<Frame> waiting;
    // A client's introduction (`Connection::setIntroduction`), encoded; empty: none.
    std::vector<uint8_t> introduction;
    std::map<uint64_t, Outstanding> outstanding;
    uint64_t nextSerial = 1;

    // The bytes of the frames in `waiting` (a client's, before its link is up).
    std::size_t waitingBytes = 0;
    // Whether the failure of a message over that cap was logged (once a link).
    std::atomic<bool> overflowLogged{false};
    // The peer's requests read and not answered yet.
    std::atomic<std::size_t> unanswered{0};
    // Set while requests wait in `heldRequests` because the peer's requests are
    // at their cap; the next answer clears it and hands them on.
    std::atomic<bool> held{false};
    // Whether a whole message of the peer has arrived, and when one last arrived
    // or a request of the peer was last answered (steady clock), for the
    // listener's choice of a connection that gives way to a new one.
    std::atomic<bool> heard{false};
    std::atomic<std::chrono::steady_clock::rep> lastActive{0};
    // Whether the link was told that requests of ours wait for the peer's answers.
    bool awaitingMarked = false;

    // Touched on the connection's queue only.
    // The bytes read that are no whole frame yet.
    std::vector<uint8_t> input;
    // Whole requests of the peer that wait for the cap of unanswered requests, in
    // the order they came; the socket is not read while they take
    // `maxUnhandledBytes` (`paused`).
    std::deque<std::vector<uint8_t>> heldRequests;
    std::size_t heldBytes = 0;
    bool paused = false;
    // The last time bytes of the frame at the start of `input` arrived (or reading
    // went on after a pause), while it has not arrived whole; `frameCheck` is the
    // link generation a check is armed for.
    std::optional<std::chrono::steady_clock::time_point> lastArrival;
    std::optional<uint64_t> frameCheck;

    // ---- link -----------------------------------------------------------------

    // With `mutex` held.
    void watchLocked() {
        const uint64_t gen = generation;
        std::weak_ptr<Connection> weak = self;
        watch = loop->addFileDescriptor(socket->fd, [this, weak, gen] {
            auto strong = weak.lock();
            if (!strong || readQueued.exchange(true)) return;
            // Read at once when the queue is idle (the common case), else in turn.
            if (!queue->runNowIfIdle([&] { readAvailable(gen); }))
                queue->async([strong, gen] { strong->impl_->readAvailable(gen); });
        });
    }

    // With `mutex` held: tells the link whether requests of ours wait for the
    // peer's answers (its silence does not count meanwhile).
    void noteOutstandingLocked() {
        const bool awaiting = !outstanding.empty();
        if (!socket || awaiting == awaitingMarked) return;
        awaitingMarked = awaiting;
        socket->setHold(Socket::awaitingAnswers, awaiting);
    }

    // On the queue: forgets what was read of the link that ended.
    void dropInput() {
        releaseBytes(input);
        heldRequests.clear();
        heldBytes = 0;
        paused = false;
        lastArrival.reset();
    }

    // With `mutex` held: drops the link's socket.
    void closeLinkLocked() {
        if (watch) loop->removeFileDescriptor(*watch);
        watch.reset();
        if (socket) ::shutdown(socket->fd, SHUT_RDWR);  // wakes a writer blocked on it
        socket.reset();
        link = Link::down;
        peer.reset();
        ++generation;
        readQueued = false;
    }

    void startLinkLocked(int newFd, std::optional<PeerCredentials> credentials) {
        socket = Socket::make(newFd, client, socketLimits(options, name, credentials));
        peer = credentials;
        linkLocked();
    }

    // With `mutex` held and `socket` set: starts reading and sends what waited.
    void linkLocked() {
        link = Link::up;
        ++generation;
        overflowLogged = false;
        awaitingMarked = false;
        noteOutstandingLocked();
        // A link the process's budget closed ends even while it is not read.
        std::weak_ptr<Connection> weak = self;
        std::weak_ptr<Socket> closed = socket;
        socket->setClosedHandler([weak, closed] {
            auto strong = weak.lock();
            if (!strong) return;
            strong->impl_->queue->async([strong, closed] {
                auto& impl = *strong->impl_;
                uint64_t gen = 0;
                {
                    std::lock_guard lock(impl.mutex);
                    if (!impl.socket || impl.socket != closed.lock()) return;
                    gen = impl.generation;
                }
                impl.linkLost(gen, false);
            });
        });
        watchLocked();
        // Whatever service this link reaches hears the introduction first, unless
        // the first message that waited is that very message.
        if (client && !introduction.empty() && (waiting.empty() || waiting.front().bytes != introduction)) {
            Frame first{introduction, {}, 0, 0, true};
            socket->send(first);
        }
        for (auto& frame : waiting)
            if (!socket->send(frame)) fail(frame.oneWayError, ConnectionError::interrupted);
        waiting.clear();
        waitingBytes = 0;
    }

    void connect() {  // on the queue, clients only
        if (isInvalidated()) return;
        finishConnect(connector());
    }

    bool isInvalidated() const {
        std::lock_guard lock(mutex);
        return invalidated;
    }

    // On the queue: the link `connect` made, or the failure of the waiting messages.
    void finishConnect(detail::ConnectResult result) {
        std::map<uint64_t, Outstanding> failed;
        std::vector<ErrorHandler> oneWay;
        {
            std::lock_guard lock(mutex);
            if (invalidated) {
                if (result.fd >= 0) ::close(result.fd);
                return;
            }
            if (result.fd >= 0) {
                startLinkLocked(result.fd, detail::socketPeerCredentials(result.fd));
            } else {
                link = Link::down;
                oneWay = takeOneWayErrorsLocked();
                failed.swap(outstanding);
            }
        }
        if (result.fd >= 0) return UnreachableServices::instance().reached(name);
        UnreachableServices::instance().failed(name, result.error);
        failAll(failed, ConnectionError::serviceUnavailable);
        failOneWay(oneWay, ConnectionError::serviceUnavailable);
    }

    // With `mutex` held: empties `waiting` and returns the error handlers of the
    // one-way messages in it.
    std::vector<ErrorHandler> takeOneWayErrorsLocked() {
        std::vector<ErrorHandler> handlers;
        for (auto& entry : waiting)
            if (entry.oneWayError) handlers.push_back(std::move(entry.oneWayError));
        waiting.clear();
        waitingBytes = 0;
        return handlers;
    }

    static void failOneWay(std::vector<ErrorHandler>& handlers, ConnectionError error) {
        if (handlers.empty()) return;
        const ErrorObject object = toErrorObject(error);
        for (auto& handler : handlers) handler(object);
        handlers.clear();
    }

    static void failAll(std::map<uint64_t, Outstanding>& entries, ConnectionError error) {
        if (entries.empty()) return;
        const ErrorObject object = toErrorObject(error);
        for (auto& [serial, entry] : entries)
            if (entry.error) entry.error(object);
        entries.clear();
    }

    // ---- receiving ---------------------------------------------------------------

    bool atRequestCap() const { return unanswered.load() >= std::max<std::size_t>(options.maxUnansweredRequests, 1); }

    // What the reader holds for the peer, for the process's budget: the bytes read
    // and not handled, or the storage taken for a large frame.
    std::size_t inputHeld() const {
        return (input.capacity() > 2 * kReadChunk ? input.capacity() : input.size()) + heldBytes;
    }
    void countInput(Socket& s) {
        s.setInputBytes(inputHeld());
        QueuedBudget::instance().check();
    }

    void readAvailable(uint64_t gen) {  // on the queue
        readQueued = false;
        std::shared_ptr<Socket> s;
        {
            std::lock_guard lock(mutex);
            if (gen != generation || link != Link::up) return;
            s = socket;
        }
        if (paused) return;
        for (;;) {
            if (heldBytes >= options.maxUnhandledBytes) return pauseReading(gen, *s);
            const ssize_t n = receive(*s);
            if (n > 0) {
                s->served = true;
                s->peerWrote();
                if (!processInput(gen, *s, true)) return;
                // A short read emptied the socket: bytes that come later make the
                // loop call again, without a read here that would find none.
                if (lastReadShort) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            linkLost(gen, n < 0 && errno == ECONNRESET);
            return;
        }
    }

    // Whether the last `receive` read less than it asked for.
    bool lastReadShort = false;

    // Reads what the socket holds, a chunk at a time, onto `input`. A large frame
    // is read to its end and no further, into storage taken for that frame alone
    // once it outgrows a chunk: a frame costs its own size.
    ssize_t receive(Socket& s) {
        std::size_t want = kReadChunk;
        if (auto length = wire::peekFrameLength(input)) {
            const std::size_t end = wire::kFrameHeaderSize + *length;
            if (end > kReadChunk && end > input.size()) {
                want = std::min(kReadChunk, end - input.size());
                if (input.size() + want > input.capacity()) input.reserve(end);
            }
        }
        thread_local std::vector<uint8_t> chunk(kReadChunk);
        const ssize_t n = ::recv(s.fd, chunk.data(), want, MSG_DONTWAIT);
        if (n > 0) {
            input.insert(input.end(), chunk.begin(), chunk.begin() + n);
            lastReadShort = static_cast<std::size_t>(n) < want;
        }
        return n;
    }

    // Requests wait for answers up to `maxUnhandledBytes`: the socket is watched
    // no more, and its buffer holds the peer, until answers let them in
    // (`handOnHeld`). Meanwhile the peer's silence counts for no time-out.
    void pauseReading(uint64_t gen, Socket& s) {
        {
            std::lock_guard lock(mutex);
            if (gen != generation || link != Link::up) return;
            if (watch) loop->removeFileDescriptor(*watch);
            watch.reset();
        }
        paused = true;
        s.setHold(Socket::notReadingPeer, true);
    }

    void resumeReading(uint64_t gen) {  // on the queue
        std::shared_ptr<Socket> s;
        {
            std::lock_guard lock(mutex);
            if (gen != generation || link != Link::up) return;
            if (!watch) watchLocked();
            s = socket;
        }
        paused = false;
        s->setHold(Socket::notReadingPeer, false);
        // The frame's silence counts from here.
        if (lastArrival) {
            lastArrival = std::chrono::steady_clock::now();
            armFrameCheck(gen);
        }
    }

    void noteActive() { lastActive = std::chrono::steady_clock::now().time_since_epoch().count(); }

    // With the peer's requests at their cap: true when the next request waits
    // (an answer hands it on, see `requestAnswered`), false when it may be handled.
    bool holdRequest() {
        if (!atRequestCap()) return false;
        held = true;
        if (atRequestCap()) return true;
        // An answer went out meanwhile: when it did not see `held`, the request is
        // handled now; else the answer hands it on.
        return !held.exchange(false);
    }

    // A request of the peer was answered: requests held for it are handled now,
    // and a socket left unwatched is watched again.
    void requestAnswered() {  // any thread
        noteActive();
        unanswered.fetch_sub(1);
        if (!held.exchange(false)) return;
        auto strong = self.lock();
        if (!strong) return;
        queue->async([strong] { strong->impl_->handOnHeld(); });
    }

    void handOnHeld() {  // on the queue
        uint64_t gen = 0;
        std::shared_ptr<Socket> s;
        {
            std::lock_guard lock(mutex);
            if (link != Link::up || invalidated) return;
            gen = generation;
            s = socket;
        }
        if (!handleHeld(gen, *s)) return;
        if (paused && heldBytes < options.maxUnhandledBytes) resumeReading(gen);
        readAvailable(gen);
    }

    // Handles held requests while the cap allows; false when the link ended meanwhile.
    bool handleHeld(uint64_t gen, Socket& s) {
        while (!heldRequests.empty() && !holdRequest()) {
            auto frame = std::move(heldRequests.front());
            heldRequests.pop_front();
            heldBytes -= frame.size();
            if (!handleFrame(gen, std::span<const uint8_t>(frame).subspan(wire::kFrameHeaderSize))) return false;
        }
        countInput(s);
        return true;
    }

    // Decodes and handles one message; false when the link ended meanwhile.
    bool handleFrame(uint64_t gen, std::span<const uint8_t> bytes) {
        std::string why;
        // The message points into `bytes`, which stay as they are until it has been handled.
        auto message = wire::decodeMessageView(bytes, &why);
        if (!message) {
            malformed(why);
            return false;
        }
        handle(*message);
        return stillLinked(gen);
    }

    // On the queue, after `input` changed (`arrived`: bytes came): notes when the
    // frame that has not arrived whole last grew, and arms the check of its time-out.
    void notePartialFrame(uint64_t gen, bool arrived) {
        auto length = wire::peekFrameLength(input);
        const bool partial = !input.empty() && (!length || input.size() < wire::kFrameHeaderSize + *length);
        if (!partial) {
            lastArrival.reset();
            return;
        }
        if (arrived || !lastArrival) lastArrival = std::chrono::steady_clock::now();
        if (!paused) armFrameCheck(gen);
    }

    void armFrameCheck(uint64_t gen) {
        if (frameCheck == gen || !lastArrival) return;
        frameCheck = gen;
        const auto delay = std::max(std::chrono::steady_clock::duration::zero(),
                                    *lastArrival + options.frameTimeout - std::chrono::steady_clock::now());
        std::weak_ptr<Connection> weak = self;
        loop->addTimer(std::chrono::duration_cast<dispatch::Duration>(delay), [weak, gen] {
            auto strong = weak.lock();
            if (!strong) return;
            strong->impl_->queue->async([strong, gen] { strong->impl_->checkPartialFrame(gen); });
        });
    }

    // On the queue: a frame of which nothing more came for `frameTimeout` while
    // we read ends the link, and the memory held for it is freed. Time in which
    // we did not read the peer (`paused`) does not count; time in which the queue
    // was busy does only when nothing came meanwhile.
    void checkPartialFrame(uint64_t gen) {
        if (frameCheck == gen) frameCheck.reset();
        if (!stillLinked(gen) || paused) return;
        // Bytes that arrived meanwhile count.
        readAvailable(gen);
        if (!stillLinked(gen) || !lastArrival || paused) return;
        const auto since = std::chrono::steady_clock::now() - *lastArrival;
        if (since < options.frameTimeout) return armFrameCheck(gen);
        std::optional<PeerCredentials> who;
        {
            std::lock_guard lock(mutex);
            who = peer;
        }
        const auto why = fmt::format("sent {} bytes of a frame and nothing more for {} ms", input.size(),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
        if (client) {
            platform::logging::log(platform::logging::Level::warning, kScope,
                                   "closing the link to service {} (pid {}): it {}", name, who ? who->pid : 0, why);
        } else {
            platform::logging::log(platform::logging::Level::warning, kScope,
                                   "closing a connection of service {}: pid {} {}", name, who ? who->pid : 0, why);
        }
        linkLost(gen, false);
    }

    bool stillLinked(uint64_t gen) {
        std::lock_guard lock(mutex);
        return gen == generation && link == Link::up && !invalidated;
    }

    // Where the whole frames at the start of `input` end.
    std::size_t wholeFramesEnd() const {
        std::size_t end = 0;
        while (auto length = wire::peekFrameLength(std::span<const uint8_t>(input).subspan(end))) {
            if (input.size() - end < wire::kFrameHeaderSize + *length) break;
            end += wire::kFrameHeaderSize + *length;
        }
        return end;
    }

    // Handles the whole frames in `input`, and holds the peer's requests beyond
    // their cap (the cap holds requests only: answers and one-way messages are
    // handled as they come); false when the link ended meanwhile.
    bool processInput(uint64_t gen, Socket& s, bool arrived) {
        // Whole frames are messages now: while they are handled, only what
        // follows them counts.
        const std::size_t whole = wholeFramesEnd();
        s.setInputBytes(heldBytes + input.size() - whole);
        if (whole > 0) noteActive();
        std::size_t pos = 0;
        for (;;) {
            auto rest = std::span<const uint8_t>(input).subspan(pos);
            auto length = wire::peekFrameLength(rest);
            if (!length) break;
            if (*length < wire::kMinMessageSize || *length > options.maxMessageSize) {
                malformed(fmt::format("a frame of {} bytes (cap {})", *length, options.maxMessageSize));
                return false;
            }
            const std::size_t size = wire::kFrameHeaderSize + *length;
            if (rest.size() < size) break;
            heard = true;
            pos += size;
            const auto frame = rest.first(size);
            if (frame[wire::kFrameHeaderSize] == static_cast<uint8_t>(MessageKind::invocation) &&
                (!heldRequests.empty() || holdRequest())) {
                heldRequests.emplace_back(frame.begin(), frame.end());
                heldBytes += size;
                continue;
            }
            if (!handleFrame(gen, frame.subspan(wire::kFrameHeaderSize))) return false;
        }
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(pos));
        // The storage of a large frame goes once the frame is handled.
        auto length = wire::peekFrameLength(input);
        const std::size_t needed = length ? std::max(input.size(), wire::kFrameHeaderSize + *length) : input.size();
        if (input.capacity() > std::max(needed, 2 * kReadChunk)) {
            if (input.capacity() >= kLargeBuffer) giveBackMemorySoon();
            input.shrink_to_fit();
        }
        notePartialFrame(gen, arrived);
        countInput(s);
        return true;
    }

    void handle(const wire::MessageView& message) {
        switch (message.kind) {
            case MessageKind::invocation:
            case MessageKind::oneWay: return handleInvocation(message);
            case MessageKind::reply: return handleReply(message);
            case MessageKind::refusal:
                if (client) {
                    platform::logging::log(platform::logging::Level::warning, kScope,
                                           "service {} refused the connection", name);
                    invalidate();
                } else {
                    malformed("a refusal from a client");
                }
                return;
        }
    }

    void handleInvocation(const wire::MessageView& message) {
        std::shared_ptr<const Interface> interface;
        std::shared_ptr<ExportedObject> object;
        {
            std::lock_guard lock(mutex);
            interface = exported;
            object = exportedObject;
        }
        const Method* method = interface ? interface->find(message.selector) : nullptr;
        if (!method) return malformed(fmt::format("\"{}\" is not an exported method", message.selector));
        const bool withReply = message.kind == MessageKind::invocation;
        if (method->hasReply != withReply)
            return malformed(fmt::format("\"{}\" sent {} a reply", message.selector, withReply ? "with" : "without"));
        std::string why;
        auto arguments = wire::unarchiveValues(message.values, method->arguments, &why);
        if (!arguments) return malformed(fmt::format("arguments of \"{}\": {}", message.selector, why));
        auto connection = self.lock();
        if (!object || !connection) return;
        Invocation invocation;
        invocation.selector = message.selector;
        invocation.method = method;
        invocation.arguments = std::move(*arguments);
        invocation.connection = connection;
        if (withReply) {
            auto state = std::make_shared<Reply::State>();
            state->connection = connection;
            state->serial = message.serial;
            state->interface = interface;
            state->method = method;
            unanswered.fetch_add(1);
            state->counted = true;
            invocation.reply = Reply(std::move(state));
        }
        object->invoke(std::move(invocation));
    }

    void handleReply(const wire::MessageView& message) {
        const Method* method = nullptr;
        {
            std::lock_guard lock(mutex);
            auto it = outstanding.find(message.serial);
            if (it != outstanding.end()) method = it->second.method;
        }
        if (!method) return malformed(fmt::format("a reply to unknown request {}", message.serial));
        std::string why;
        auto values = wire::unarchiveValues(message.values, method->reply, &why);
        if (!values) return malformed(fmt::format("reply of \"{}\": {}", method->selector, why));
        Outstanding entry;
        {
            std::lock_guard lock(mutex);
            auto it = outstanding.find(message.serial);
            if (it == outstanding.end()) return;  // failed meanwhile by invalidate()
            entry = std::move(it->second);
            outstanding.erase(it);
            noteOutstandingLocked();
        }
        if (entry.reply) entry.reply(std::move(*values));
    }

    void malformed(const std::string& why) {
        platform::logging::log(platform::logging::Level::warning, kScope,
                               "closing a connection of service {}: malformed message: {}", name,
                               platform::logging::outsideText(why));
        invalidate();
    }

    // The peer closed or the socket failed (on the queue); `reset`: it closed
    // with bytes of ours unread.
    //
    // A client's requests that reached the service fail as interrupted, and the
    // interruption handler runs. The frames that did not reach it (see `Socket`)
    // go out again on a new link, each at most `kMaxResends` times, and connecting
    // starts the service when nobody listens. A link reset before it was served
    // never reached the service: when nothing failed, no interruption is told.
    void linkLost(uint64_t gen, bool reset) {
        std::map<uint64_t, Outstanding> failed;
        std::vector<ErrorHandler> oneWay;
        std::function<void()> interruption;
        bool again = false;
        {
            std::lock_guard lock(mutex);
            if (gen != generation || link != Link::up || invalidated) return;
            auto lost = socket;
            closeLinkLocked();  // wakes a writer blocked on the socket
            dropInput();
            if (!client) {
                // An accepted connection cannot be made again: its end is final.
            } else {
                std::set<uint64_t> resent;
                std::deque<Frame> frames;
                for (auto& frame : lost->take(reset)) {
                    if (frame.introduction) continue;  // the next link sends it anew
                    if (frame.serial != 0 && !outstanding.contains(frame.serial)) continue;
                    if (frame.resends >= kMaxResends) {
                        if (frame.oneWayError) oneWay.push_back(std::move(frame.oneWayError));
                        continue;  // an invocation fails with the other outstanding ones
                    }
                    ++frame.resends;
                    if (frame.serial != 0) resent.insert(frame.serial);
                    frames.push_back(std::move(frame));
                }
                for (auto it = outstanding.begin(); it != outstanding.end();) {
                    if (resent.contains(it->first)) {
                        ++it;
                    } else {
                        failed.insert(outstanding.extract(it++));
                    }
                }
                // A link reset before it was served never reached the service.
                const bool neverReached = reset && !lost->served;
                if (!neverReached || !failed.empty() || !oneWay.empty()) interruption = onInterruption;
                for (const auto& f : frames) waitingBytes += f.bytes.size();
                waiting.insert(waiting.begin(), std::make_move_iterator(frames.begin()),
                               std::make_move_iterator(frames.end()));
                if (!waiting.empty()) {
                    link = Link::connecting;
                    again = true;
                }
            }
        }
        if (!client) return invalidate();
        failAll(failed, ConnectionError::interrupted);
        failOneWay(oneWay, ConnectionError::interrupted);
        if (interruption) interruption();
        if (again) {
            platform::logging::log(platform::logging::Level::info, kScope,
                                   "service {} ended a link before it read our messages; sending them again", name);
            scheduleConnect();
        }
    }

    // ---- sending ----------------------------------------------------------------

    // Blocks on the queue hold the connection, so that it outlives them: a
    // connection that ended with blocks still queued would leave them (and its
    // queue) behind on a stopped run loop.
    void fail(const ErrorHandler& handler, ConnectionError error) {
        if (!handler) return;
        queue->async([handler, error, keep = self.lock()] { handler(toErrorObject(error)); });
    }

    void send(MessageKind kind, const std::shared_ptr<const Interface>& interface, const Method& method,
              const Values& arguments, ReplyBlock reply, ErrorHandler error) {
        auto frame = wire::encodeFrame(kind, 0, method.selector, arguments);
        if (frame.size() - wire::kFrameHeaderSize > options.maxMessageSize) {
            platform::logging::log(platform::logging::Level::error, kScope,
                                   "message \"{}\" to service {} is {} bytes, over the cap of {}", method.selector,
                                   name, frame.size() - wire::kFrameHeaderSize, options.maxMessageSize);
            return fail(error, ConnectionError::messageTooLarge);
        }
        bool startConnect = false;
        std::shared_ptr<Socket> s;
        std::string overflow;
        ErrorHandler overflowError;
        // A one-way message has no reply to fail: its own failure goes to the
        // proxy's error handler (two-way messages fail through their outstanding entry).
        Frame entry{std::move(frame), {}, 0, 0};
        {
            std::lock_guard lock(mutex);
            if (invalidated) return fail(error, ConnectionError::invalidated);
            if (kind == MessageKind::invocation) {
                entry.serial = nextSerial++;
                for (int i = 0; i < 8; ++i) entry.bytes[5 + i] = static_cast<uint8_t>(entry.serial >> (56 - 8 * i));
                outstanding.emplace(entry.serial, Outstanding{interface, &method, std::move(reply), std::move(error)});
                noteOutstandingLocked();
            } else {
                entry.oneWayError = std::move(error);
            }
            if (resumed && link == Link::up) {
                s = socket;
            } else if (waitingBytes + entry.bytes.size() > socketLimits(options, name, {}).maxPending) {
                // Messages for a service not reached yet wait no more than a link would hold.
                overflow = fmt::format("{} bytes wait for service {} already (cap {})", waitingBytes, name,
                                       socketLimits(options, name, {}).maxPending);
                if (entry.serial == 0) {
                    overflowError = std::move(entry.oneWayError);
                } else if (auto node = outstanding.extract(entry.serial)) {
                    overflowError = std::move(node.mapped().error);
                }
            } else {
                waitingBytes += entry.bytes.size();
                waiting.push_back(std::move(entry));
                if (resumed && client && link == Link::down) {
                    link = Link::connecting;
                    startConnect = true;
                }
            }
        }
        if (!overflow.empty()) {
            if (!overflowLogged.exchange(true))
                platform::logging::log(platform::logging::Level::warning, kScope, "message \"{}\" fails: {}",
                                       method.selector, overflow);
            return fail(overflowError, ConnectionError::serviceUnavailable);
        }
        if (s && !s->send(entry)) fail(entry.oneWayError, ConnectionError::interrupted);
        if (startConnect) scheduleConnect();
    }

    void scheduleConnect() {
        auto strong = self.lock();
        if (!strong) return;
        if (!connectQueue) {
            queue->async([strong] { strong->impl_->connect(); });
            return;
        }
        // The loop goes on serving its other queues while the service starts.
        connectQueue->async([strong] {
            // A connection ended while this waited neither reaches nor starts its service.
            if (strong->impl_->isInvalidated()) return;
            auto result = strong->impl_->connector();
            strong->impl_->queue->async(
                [strong, result = std::move(result)]() mutable { strong->impl_->finishConnect(std::move(result)); });
        });
    }

    void sendReply(uint64_t serial, const Values& values, const Method& method) {
        auto frame = wire::encodeFrame(MessageKind::reply, serial, {}, values);
        if (frame.size() - wire::kFrameHeaderSize > options.maxMessageSize) {
            // The caller would wait for ever; ending the connection fails its request.
            platform::logging::log(platform::logging::Level::error, kScope,
                                   "reply of \"{}\" is {} bytes, over the cap of {}; closing the connection",
                                   method.selector, frame.size() - wire::kFrameHeaderSize, options.maxMessageSize);
            return invalidate();
        }
        std::shared_ptr<Socket> s;
        {
            std::lock_guard lock(mutex);
            if (invalidated || link != Link::up) return;
            s = socket;
        }
        s->write(std::move(frame));
    }

    // ---- ending -----------------------------------------------------------------

    void invalidate() {
        std::map<uint64_t, Outstanding> failed;
        std::vector<ErrorHandler> oneWay;
        std::function<void()> handler;
        std::shared_ptr<ExportedObject> object;
        {
            std::lock_guard lock(mutex);
            if (invalidated) return;
            invalidated = true;
            ended->store(true);
            closeLinkLocked();
            oneWay = takeOneWayErrorsLocked();
            failed.swap(outstanding);
            handler = std::move(onInvalidation);
            onInvalidation = nullptr;
            onInterruption = nullptr;
            object = std::move(exportedObject);
            exportedObject = nullptr;
        }
        // Handlers and the exported object are released on the queue, after the
        // failed replies and the invalidation handler have run.
        queue->async([failed = std::move(failed), oneWay = std::move(oneWay), handler = std::move(handler),
                      object = std::move(object), keep = self.lock()]() mutable {
            failAll(failed, ConnectionError::invalidated);
            failOneWay(oneWay, ConnectionError::invalidated);
            if (handler) handler();
            handler = nullptr;
            object.reset();
            if (keep) keep->impl_->dropInput();
        });
    }
};

void Reply::operator()(Values values) const {
    if (!state_) return;
    auto why = checkValues(state_->method->reply, values);
    if (!why.empty()) throw std::invalid_argument(fmt::format("reply of \"{}\": {}", state_->method->selector, why));
    if (state_->sent.exchange(true)) return;
    if (auto connection = state_->connection.lock())
        connection->impl_->sendReply(state_->serial, values, *state_->method);
    state_->answered();
}

void Reply::State::answered() {
    if (!counted.exchange(false)) return;
    if (auto c = connection.lock()) c->internals().requestAnswered();
}

// ---- MethodTable ---------------------------------------------------------------

MethodTable& MethodTable::on(std::string selector, Handler handler) {
    handlers_[std::move(selector)] = std::move(handler);
    return *this;
}

void MethodTable::invoke(Invocation invocation) {
    auto it = handlers_.find(invocation.selector);
    if (it != handlers_.end()) it->second(invocation);
}

// ---- RemoteProxy ----------------------------------------------------------------

void RemoteProxy::invoke(std::string_view selector, Values arguments, ReplyBlock reply) {
    auto& impl = *connection_->impl_;
    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(impl.mutex);
        interface = impl.remote;
    }
    if (!interface) throw std::invalid_argument(fmt::format("no remote interface for \"{}\"", selector));
    const Method* method = interface->find(selector);
    if (!method)
        throw std::invalid_argument(fmt::format("interface {} has no method \"{}\"", interface->name(), selector));
    if (method->hasReply != static_cast<bool>(reply))
        throw std::invalid_argument(
            fmt::format("\"{}\" {} a reply block", selector, method->hasReply ? "needs" : "takes no"));
    auto why = checkValues(method->arguments, arguments);
    if (!why.empty()) throw std::invalid_argument(fmt::format("arguments of \"{}\": {}", selector, why));
    const auto kind = method->hasReply ? MessageKind::invocation : MessageKind::oneWay;

    if (!synchronous_ || !method->hasReply) {
        impl.send(kind, interface, *method, arguments, std::move(reply), errorHandler_);
        return;
    }
    // On a shared run loop, any of the loop's queues would hold up the connection.
    if (impl.queue->isCurrent() || impl.loop->isCurrent())
        throw std::logic_error("a synchronous proxy is called on its connection's own queue");
    auto done = std::make_shared<dispatch::Semaphore>();
    ErrorHandler errorHandler = errorHandler_;
    impl.send(
        kind, interface, *method, arguments,
        [reply = std::move(reply), done](Values values) {
            reply(std::move(values));
            done->signal();
        },
        [errorHandler, done](const ErrorObject& error) {
            if (errorHandler) errorHandler(error);
            done->signal();
        });
    done->wait();
}

// ---- Connection -----------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Connection> Connection::make(std::unique_ptr<Impl> impl) {
    if (!impl->queue) {
        impl->thread = std::make_unique<dispatch::RunLoopThread>("xpc." + impl->name);
        impl->queue = dispatch::Queue::onRunLoop("Xpc.Connection." + impl->name, impl->thread->loop());
    }
    impl->loop = impl->queue->runLoop();
    auto connection = std::shared_ptr<Connection>(new Connection(std::move(impl)));
    connection->impl_->self = connection;
    return connection;
}

std::shared_ptr<Connection> Connection::toService(std::string serviceName, ConnectionOptions options) {
    if (!detail::validServiceName(serviceName))
        throw std::invalid_argument(fmt::format("invalid service name \"{}\"", serviceName));
    auto impl = std::make_unique<Impl>();
    impl->name = serviceName;
    impl->client = true;
    impl->options = options;
    if (options.queue) {
        if (!options.queue->runLoop())
            throw std::invalid_argument(
                fmt::format("the connection's queue {} is not bound to a run loop", options.queue->label()));
        impl->queue = options.queue;
        impl->connectQueue = dispatch::Queue::serial("Xpc.Connect." + serviceName);
    }
    impl->connector = [serviceName, options, ended = impl->ended]() -> detail::ConnectResult {
        if (auto loopback = detail::connectToLoopback(serviceName)) return *loopback;
        return detail::connectToService(serviceName, options, [ended] { return ended->load(); });
    };
    return make(std::move(impl));
}

std::shared_ptr<Connection> detail::makeServerConnection(const std::string& name, int fd, PeerCredentials peer,
                                                         const ConnectionOptions& options,
                                                         std::shared_ptr<dispatch::Queue> queue) {
    auto impl = std::make_unique<Connection::Impl>();
    impl->queue = std::move(queue);
    impl->name = name;
    impl->client = false;
    impl->options = options;
    impl->socket = Socket::make(fd, false, socketLimits(options, name, peer));
    impl->peer = peer;
    impl->link = Connection::Impl::Link::up;
    return Connection::make(std::move(impl));
}

void detail::abortLink(Connection& connection) {
    auto& impl = connection.internals();
    std::lock_guard lock(impl.mutex);
    if (impl.socket) ::shutdown(impl.socket->fd, SHUT_RDWR);
}

bool detail::isReading(Connection& connection) {
    auto& impl = connection.internals();
    std::lock_guard lock(impl.mutex);
    return impl.watch.has_value();
}

detail::PeerActivity detail::peerActivity(Connection& connection) {
    auto& impl = connection.internals();
    using Clock = std::chrono::steady_clock;
    return {impl.heard.load(), impl.unanswered.load(), Clock::time_point(Clock::duration(impl.lastActive.load()))};
}

void detail::refuseConnection(Connection& connection) {
    auto& impl = connection.internals();
    {
        std::lock_guard lock(impl.mutex);
        if (impl.socket) impl.socket->write(wire::encodeFrame({MessageKind::refusal, 0, {}, {}}));
    }
    impl.invalidate();
}

Connection::~Connection() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->watch) impl_->loop->removeFileDescriptor(*impl_->watch);
    impl_->socket.reset();
}

const std::string& Connection::serviceName() const { return impl_->name; }
bool Connection::isClient() const { return impl_->client; }

void Connection::setExportedInterface(std::shared_ptr<const Interface> interface) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->invalidated) impl_->exported = std::move(interface);
}
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->invalidated) impl_->exportedObject = std::move(object);
}
void Connection::setRemoteObjectInterface(std::shared_ptr<const Interface> interface) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->invalidated) impl_->remote = std::move(interface);
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->invalidated) impl_->onInterruption = std::move(handler);
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->invalidated) impl_->onInvalidation = std::move(handler);
}
void Connection::setIntroduction(std::string_view selector, Values arguments) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->client) throw std::logic_error("only a client connection introduces itself");
    const auto& interface = impl_->remote;
    if (!interface) throw std::invalid_argument(fmt::format("no remote interface for \"{}\"", selector));
    const Method* method = interface->find(selector);
    if (!method || method->hasReply)
        throw std::invalid_argument(
            fmt::format("interface {} has no one-way method \"{}\"", interface->name(), selector));
    auto why = checkValues(method->arguments, arguments);
    if (!why.empty()) throw std::invalid_argument(fmt::format("arguments of \"{}\": {}", selector, why));
    impl_->introduction = wire::encodeFrame(MessageKind::oneWay, 0, method->selector, arguments);
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxy() { return remoteObjectProxyWithErrorHandler({}); }
std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return std::shared_ptr<RemoteProxy>(new RemoteProxy(shared_from_this(), std::move(handler), false));
}
std::shared_ptr<RemoteProxy> Connection::synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return std::shared_ptr<RemoteProxy>(new RemoteProxy(shared_from_this(), std::move(handler), true));
}

std::shared_ptr<RemoteProxy> Connection::resume(std::shared_ptr<ExportedObject> object,
                                                std::shared_ptr<const Interface> exportedInterface,
                                                std::shared_ptr<const Interface> remoteInterface,
                                                ErrorHandler errorHandler) {
    const bool hasRemote = remoteInterface != nullptr;
    setExportedInterface(std::move(exportedInterface));
    setExportedObject(std::move(object));
    setRemoteObjectInterface(std::move(remoteInterface));
    resume();
    return hasRemote ? remoteObjectProxyWithErrorHandler(std::move(errorHandler)) : nullptr;
}

void Connection::resume() {
    bool startConnect = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->resumed || impl_->invalidated) return;
        impl_->resumed = true;
        if (impl_->client) {
            if (!impl_->waiting.empty() && impl_->link == Impl::Link::down) {
                impl_->link = Impl::Link::connecting;
                startConnect = true;
            }
        } else if (impl_->link == Impl::Link::up) {
            impl_->linkLocked();
        }
    }
    if (startConnect) impl_->scheduleConnect();
}

void Connection::invalidate() { impl_->invalidate(); }

bool Connection::isInvalidated() const { return impl_->isInvalidated(); }

const std::shared_ptr<dispatch::Queue>& Connection::queue() const { return impl_->queue; }

std::optional<PeerCredentials> Connection::peerCredentials() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peer;
}

}  // namespace platform::xpc
