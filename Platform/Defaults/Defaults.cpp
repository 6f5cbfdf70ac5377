#include "Platform/Defaults/Defaults.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/Files/BoundedJson.h"
#include "Platform/Files/RegularFile.h"
#include "Platform/Logging/Logging.h"
#include "Platform/Logging/OutsideText.h"

namespace platform::defaults {

namespace fs = std::filesystem;
namespace files = platform::files;

// ---- observations -------------------------------------------------------------------

struct Observation::Entry {
    std::string key;
    std::shared_ptr<dispatch::Queue> queue;
    ChangeHandler handler;
    std::atomic<bool> active{true};
};

Observation::~Observation() { cancel(); }

Observation& Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        cancel();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void Observation::cancel() {
    if (entry_) entry_->active = false;
    entry_.reset();
}

bool Observation::isActive() const { return entry_ && entry_->active; }

// ---- Store --------------------------------------------------------------------------

Store::~Store() = default;

std::optional<Value> Store::value(std::string_view key) const {
    Dictionary now = load();
    auto it = now.find(key);
    if (it == now.end()) return std::nullopt;
    return *it;
}

Dictionary Store::dictionary() const { return load(); }

bool Store::set(std::string_view key, std::optional<Value> value) {
    return update([&](Dictionary& d) {
        if (value) {
            d[std::string(key)] = *value;
        } else {
            d.erase(std::string(key));
        }
    });
}

bool Store::update(const std::function<void(Dictionary&)>& change) {
    // A settings file or folder that cannot be written costs the change, not the
    // program: the failure is logged (by `updateOrThrow`).
    try {
        return updateOrThrow(change);
    } catch (const WriteError&) {
        return false;
    }
}

bool Store::updateOrThrow(const std::function<void(Dictionary&)>& change) {
    Dictionary before;
    bool changed = false;
    try {
        commit([&](Dictionary& d) {
            before = d;
            change(d);
            if (!d.is_object()) throw std::logic_error("a defaults change must leave a dictionary");
            changed = d != before;
        });
    } catch (const std::system_error& e) {
        logging::log(logging::Level::error, "Defaults", "Settings not saved: {}", logging::outsideText(e.what()));
        throw WriteError(e.what(), e.code().message());
    } catch (const std::runtime_error& e) {
        logging::log(logging::Level::error, "Defaults", "Settings not saved: {}", logging::outsideText(e.what()));
        throw WriteError(e.what(), e.what());
    }
    if (changed) publish();
    return changed;
}

Observation Store::observe(std::string key, std::shared_ptr<dispatch::Queue> queue, ChangeHandler handler) {
    auto entry = std::make_shared<Observation::Entry>();
    entry->key = std::move(key);
    entry->queue = std::move(queue);
    entry->handler = std::move(handler);
    bool start = false;
    {
        std::lock_guard lock(observersMutex_);
        if (!published_) published_ = load();
        observers_.push_back(entry);
        start = !observing_;
        observing_ = true;
    }
    if (start) startObserving();
    return Observation(entry);
}

void Store::publish() {
    std::lock_guard lock(observersMutex_);
    if (!published_) return;  // nobody has observed yet
    // Loaded under the lock so that publications never go back in time.
    Dictionary now = load();
    std::vector<Change> changes;
    for (auto& [key, old] : published_->items()) {
        auto it = now.find(key);
        if (it == now.end()) {
            changes.push_back({key, old, std::nullopt});
        } else if (*it != old) {
            changes.push_back({key, old, *it});
        }
    }
    for (auto& [key, value] : now.items()) {
        if (!published_->contains(key)) changes.push_back({key, std::nullopt, value});
    }
    published_ = std::move(now);
    if (changes.empty()) return;

    std::erase_if(observers_, [](const auto& weak) {
        auto entry = weak.lock();
        return !entry || !entry->active;
    });
    for (const auto& change : changes) {
        for (const auto& weak : observers_) {
            auto entry = weak.lock();
            if (!entry || entry->key != change.key) continue;
            entry->queue->async([entry, change] {
                if (entry->active) entry->handler(change);
            });
        }
    }
}

// ---- MemoryStore --------------------------------------------------------------------

MemoryStore::MemoryStore(Dictionary initial) : dictionary_(std::move(initial)) {
    if (!dictionary_.is_object()) throw std::invalid_argument("defaults are a dictionary");
}

Dictionary MemoryStore::load() const {
    std::lock_guard lock(mutex_);
    return dictionary_;
}

void MemoryStore::commit(const std::function<void(Dictionary&)>& change) {
    std::lock_guard lock(mutex_);
    Dictionary next = dictionary_;
    change(next);
    if (next != dictionary_) dictionary_ = std::move(next);
}

// ---- FileStore ----------------------------------------------------------------------

namespace {

// What identifies one version of the file: every write replaces the file by
// another one, so inode, size and both times together change with every write.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileIdentity> identityOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// One read of the file: its content and the identity of what was read.
struct Snapshot {
    std::optional<FileIdentity> identity;  // none: no file
    std::optional<Dictionary> dictionary;  // none: the file is not a dictionary
    bool regular = false;                  // a regular file (else nothing is read from it)
};

Snapshot readFile(const fs::path& file) {
    // A FIFO or a device in the file's place never holds the reader; only a
    // regular file is read. A dictionary nested deeper than any of ours is
    // unreadable like any other text that is not one: copying it would recurse as
    // deep as it goes.
    std::string text;
    std::error_code error;
    struct stat st {};
    Snapshot snapshot;
    if (!files::readRegularFile(file, FileStore::kMaxFileSize, text, error, files::Links::follow, &st)) {
        if (error == std::errc::no_such_file_or_directory) return {};
        if (error == files::FileError::notRegularFile || error == files::FileError::tooLarge) {
            snapshot.identity = identityOf(file);
            snapshot.regular = error == files::FileError::tooLarge;
            return snapshot;
        }
        throw std::system_error(error, "cannot read " + file.string());
    }
    snapshot.identity = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    snapshot.regular = true;
    auto parsed = files::parseJsonWithin(text, FileStore::kMaxDepth);
    if (!parsed.is_discarded() && parsed.is_object()) snapshot.dictionary = std::move(parsed);
    return snapshot;
}

// Reads the file; a regular file that is not a dictionary may be one that another
// program is writing bit by bit (an editor, a shell redirection), so it is read
// again once it has stayed unchanged for `settle` (waiting at most eight times that
// in all). What this returns unreadable is unreadable for good.
Snapshot settledRead(const fs::path& file, std::chrono::milliseconds settle) {
    Snapshot snapshot = readFile(file);
    if (!snapshot.identity || snapshot.dictionary || !snapshot.regular || settle.count() <= 0) return snapshot;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + settle * 8;
    auto lastChange = start;
    std::optional<FileIdentity> last = snapshot.identity;
    for (;;) {
        std::this_thread::sleep_for(
            std::min(settle / 10 + std::chrono::milliseconds(1), std::chrono::milliseconds(100)));
        auto now = std::chrono::steady_clock::now();
        auto identity = identityOf(file);
        if (!(identity == last)) {
            last = identity;
            lastChange = now;
        }
        if (now - lastChange >= settle || now >= limit) break;
    }
    return readFile(file);
}

}  // namespace

struct FileStore::Impl {
    fs::path lockFile;

    // The last read of the file, so that reads of an unchanged file parse nothing.
    mutable std::mutex cacheMutex;
    mutable std::optional<FileIdentity> cachedIdentity;
    mutable Dictionary cached = Dictionary::object();
    mutable bool cacheValid = false;

    // inotify on the folder: every write renames a new file into it.
    std::mutex watchMutex;
    std::unique_ptr<dispatch::RunLoopThread> watchThread;
    dispatch::RunLoop::FdToken watchToken = 0;
    int inotifyFd = -1;

    void remember(std::optional<FileIdentity> identity, const Dictionary& dictionary) const {
        std::lock_guard lock(cacheMutex);
        cachedIdentity = identity;
        cached = dictionary;
        cacheValid = true;
    }
};

fs::path FileStore::defaultPath(std::string_view name) {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".config";
    } else {
        throw std::runtime_error("neither XDG_CONFIG_HOME nor HOME is set");
    }
    return base / "korvel" / (std::string(name) + ".json");
}

FileStore::FileStore(fs::path file, std::chrono::milliseconds settle)
    : file_(std::move(file)), settle_(settle), impl_(std::make_unique<Impl>()) {
    impl_->lockFile = file_;
    impl_->lockFile += ".lock";
    fs::path folder = file_.parent_path();
    if (!folder.empty() && !fs::exists(folder)) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
}

FileStore::~FileStore() {
    std::unique_ptr<dispatch::RunLoopThread> thread;
    {
        std::lock_guard lock(impl_->watchMutex);
        if (impl_->watchThread) impl_->watchThread->loop()->removeFileDescriptor(impl_->watchToken);
        thread = std::move(impl_->watchThread);
    }
    thread.reset();  // joins the loop thread: no callback runs after this
    if (impl_->inotifyFd >= 0) ::close(impl_->inotifyFd);
}

namespace {

// Takes the store's write lock for its lifetime. The lock file is opened without
// following a link: a link planted at its name makes no file where it points. The
// lock is not taken then (`held` is false; said once on standard error), and the
// store writes nothing.
class WriteLock {
public:
    explicit WriteLock(const fs::path& lockFile)
        : fd_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_.get() < 0 && errno == ELOOP) {
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                std::fprintf(stderr, "not writing the settings: their lock %s is a symbolic link\n", lockFile.c_str());
            return;
        }
        if (fd_.get() < 0) throwErrno("cannot open " + lockFile.string());
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throwErrno("cannot lock " + lockFile.string());
        }
    }
    bool held() const { return fd_.get() >= 0; }
    // Closing the descriptor releases the lock.

private:
    Fd fd_;
};

// Renames an unreadable file aside; the caller holds the write lock. The name
// carries the time in seconds and, when a file of that name is there already, a
// number: an earlier copy is never replaced.
void setAside(const fs::path& file) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    fs::path base = file;
    base += ".unreadable-" + std::to_string(seconds);
    fs::path aside = base;
    int result = -1;
    for (int n = 2; n < 10000; ++n) {
        result = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: our writers are held off by
            // the write lock, so a check before the rename is enough.
            std::error_code error;
            if (fs::symlink_status(aside, error).type() != fs::file_type::not_found) {
                errno = EEXIST;
            } else {
                result = ::rename(file.c_str(), aside.c_str());
            }
        }
        if (result == 0 || errno != EEXIST) break;
        aside = base;
        // Appended piece by piece: GCC 12 at -O3 misreads "text" + std::string&& as an overlapping copy (-Wrestrict).
        aside += "-";
        aside += std::to_string(n);
    }
    if (result == 0) {
        logging::log(logging::Level::error, "Defaults", "Unreadable defaults file {} moved to {}", file.string(),
                     aside.string());
    } else {
        logging::log(logging::Level::error, "Defaults", "Unreadable defaults file {} could not be moved aside: {}",
                     file.string(), std::strerror(errno));
    }
}

// Writes `dictionary` to a private file beside `file` and renames it over `file`,
// unless `file` is no longer the version `expected` (none: no file) that the
// dictionary was made from: another program wrote it meanwhile, and its keys would
// be lost. False then, and nothing is changed. A step that fails (the write, the
// sync to the disk, the rename; a full disk fails the first two) throws with the
// system's reason: the private file is removed and `file` stays as it was.
bool writeFile(const fs::path& file, const Dictionary& dictionary, const std::optional<FileIdentity>& expected) {
    fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // The name appended piece by piece: GCC 12 at -O3 misreads "text" + std::string&& as an overlapping copy (-Wrestrict).
    std::string name = ".";
    name += file.filename().string();
    name += ".XXXXXX";
    std::string pattern = (folder / name).string();
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno("cannot create a file beside " + file.string());
    auto fail = [&](const std::string& what) {
        const int error = errno;
        ::unlink(pattern.c_str());
        errno = error;
        throwErrno(what);
    };
    const std::string text = dictionary.dump(2) + "\n";
    if (::fchmod(fd.get(), 0600) != 0) fail("cannot protect the file beside " + file.string());
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write " + file.string());
        // No progress and no error: a file system that takes no more.
        if (n == 0) {
            errno = ENOSPC;
            fail("cannot write " + file.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail("cannot sync " + file.string() + " to the disk");
    if (::close(fd.release()) != 0) fail("cannot write " + file.string());
    if (!(identityOf(file) == expected)) {
        ::unlink(pattern.c_str());
        return false;
    }
    if (::rename(pattern.c_str(), file.c_str()) != 0) fail("cannot replace " + file.string());
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

}  // namespace

Dictionary FileStore::load() const {
    auto identity = identityOf(file_);
    {
        std::lock_guard lock(impl_->cacheMutex);
        if (impl_->cacheValid && impl_->cachedIdentity == identity) return impl_->cached;
    }
    Snapshot snapshot = readFile(file_);
    if (snapshot.identity && !snapshot.dictionary) {
        // Set aside under the write lock, and only when the file is still the bad one.
        WriteLock lock(impl_->lockFile);
        snapshot = settledRead(file_, settle_);
        if (lock.held() && snapshot.identity && !snapshot.dictionary) {
            setAside(file_);
            snapshot = readFile(file_);
        }
    }
    Dictionary dictionary = snapshot.dictionary.value_or(Dictionary::object());
    impl_->remember(snapshot.identity, dictionary);
    return dictionary;
}

void FileStore::commit(const std::function<void(Dictionary&)>& change) {
    WriteLock lock(impl_->lockFile);
    if (!lock.held()) {
        throw std::system_error(ELOOP, std::generic_category(),
                                "not writing " + file_.string() + ": its lock is a symbolic link");
    }
    // Programs other than ours write without the lock: a write made from a version
    // of the file that is no longer there is made again from the new one.
    for (int attempt = 1;; ++attempt) {
        Snapshot snapshot = settledRead(file_, settle_);
        if (snapshot.identity && !snapshot.dictionary) {
            setAside(file_);
            snapshot = readFile(file_);
            if (snapshot.identity && !snapshot.dictionary) throw std::runtime_error("cannot replace " + file_.string());
        }
        Dictionary current = snapshot.dictionary.value_or(Dictionary::object());
        Dictionary next = current;
        change(next);
        if (next == current) {
            impl_->remember(snapshot.identity, current);
            return;
        }
        if (writeFile(file_, next, snapshot.identity)) {
            impl_->remember(identityOf(file_), next);
            return;
        }
        if (attempt == kMaxWriteAttempts) throw std::runtime_error(file_.string() + " keeps changing; not written");
    }
}

void FileStore::startObserving() {
    std::lock_guard lock(impl_->watchMutex);
    if (impl_->watchThread) return;
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throwErrno("cannot watch " + file_.string());
    fs::path folder = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
    if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) <
        0) {
        int error = errno;
        ::close(fd);
        errno = error;
        throwErrno("cannot watch " + folder.string());
    }
    impl_->inotifyFd = fd;
    impl_->watchThread = std::make_unique<dispatch::RunLoopThread>("Defaults " + file_.filename().string());
    const std::string name = file_.filename().string();
    impl_->watchToken = impl_->watchThread->loop()->addFileDescriptor(fd, [this, fd, name] {
        alignas(inotify_event) char buffer[4096];
        bool ours = false;
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->mask & IN_Q_OVERFLOW) ours = true;
                if (event->len > 0 && std::strncmp(event->name, name.c_str(), event->len) == 0 &&
                    name.size() < event->len) {
                    ours = true;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (!ours) return;
        try {
            publish();
        } catch (const std::exception& e) {
            logging::log(logging::Level::error, "Defaults", "Cannot read defaults file {}: {}", file_.string(),
                         logging::outsideText(e.what()));
        }
    });
}

}  // namespace platform::defaults
