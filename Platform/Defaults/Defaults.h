// User defaults: one dictionary of keyed values shared by every process of the
// user, and observation of single keys across those processes.
//
// `Store` is the interface; `FileStore` keeps the dictionary as one JSON object in a
// file (`$XDG_CONFIG_HOME/korvel/<name>.json`), `MemoryStore` in memory for tests.
//
// Writes are read-modify-write: the change is applied to the dictionary as it is
// now, not to what this process last saw, so writers in several processes lose no
// key. A write that leaves the dictionary as it was stores nothing and notifies no
// one.
//
// Observation is by key: a handler registered for a key runs on the queue it was
// registered with, once for every change of that key's value that this process
// sees, in the order the changes were seen. A `FileStore` sees the writes of other
// processes through inotify, re-reads the file and compares it key by key with
// what it saw before; several writes in quick succession may reach an observer in
// another process as one change to the latest value.
//
// All calls are safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Dispatch.h"

namespace platform::defaults {

// A stored value: any JSON value. A key is absent rather than null.
using Value = nlohmann::json;
// The whole dictionary (a JSON object).
using Dictionary = nlohmann::json;

struct Change {
    std::string key;
    std::optional<Value> oldValue;  // none: the key was absent
    std::optional<Value> newValue;  // none: the key is now absent
};

using ChangeHandler = std::function<void(const Change&)>;

// A write that did not reach the backing store. `what()` tells the whole story
// (the file and the step that failed); `reason()` only the system's words for the
// cause ("No space left on device"), for a message to the user.
class WriteError : public std::runtime_error {
public:
    WriteError(const std::string& what, std::string reason) : std::runtime_error(what), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// Keeps one registration alive; destroying it (or `cancel()`) ends it. A handler
// that is already queued when the registration ends does not run when the
// registration ends on the handler's own queue; ended from another thread, a
// handler that is running at that moment finishes.
class Observation {
public:
    Observation() = default;
    ~Observation();
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

    void cancel();
    bool isActive() const;

private:
    friend class Store;
    struct Entry;
    explicit Observation(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

class Store {
public:
    virtual ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The value under `key`, or none.
    std::optional<Value> value(std::string_view key) const;
    // The whole dictionary as it is now.
    Dictionary dictionary() const;

    // Stores `value` under `key`; none removes the key. True when the dictionary
    // changed.
    bool set(std::string_view key, std::optional<Value> value);
    bool remove(std::string_view key) { return set(key, std::nullopt); }
    // Applies `change` to the current dictionary (a JSON object; the change must
    // leave it an object) and stores the result, as one write. `change` runs with
    // the store's write lock held: it must not call the store. True when the
    // dictionary changed.
    bool update(const std::function<void(Dictionary&)>& change);
    // `update` for a caller that tells its user whether the change was kept: a
    // write that did not reach the backing store (a full disk, a folder that
    // takes no file) throws `WriteError`; the stored dictionary stays as it was.
    // Such a failure is logged as an error either way; `update`, `set` and
    // `remove` answer false for it.
    bool updateOrThrow(const std::function<void(Dictionary&)>& change);

    // Calls `handler` on `queue` for every change of `key` (see above).
    [[nodiscard]] Observation observe(std::string key, std::shared_ptr<dispatch::Queue> queue, ChangeHandler handler);

protected:
    Store() = default;

    // The dictionary as it is now in the backing store.
    virtual Dictionary load() const = 0;
    // Applies `change` to the stored dictionary under the write lock and stores the
    // result when it differs; throws `std::system_error` (or another
    // `std::runtime_error`) when the result could not be stored.
    virtual void commit(const std::function<void(Dictionary&)>& change) = 0;
    // Called once the first observer is registered.
    virtual void startObserving() {}

    // Loads the dictionary, compares it key by key with the one last published and
    // hands each change to the observers of its key. Called after every write that
    // changed something; subclasses call it whenever the backing store may have
    // changed.
    void publish();

private:
    mutable std::mutex observersMutex_;
    std::vector<std::weak_ptr<Observation::Entry>> observers_;
    std::optional<Dictionary> published_;
    bool observing_ = false;
};

// The dictionary in memory; every instance is its own domain.
class MemoryStore final : public Store {
public:
    explicit MemoryStore(Dictionary initial = Dictionary::object());

protected:
    Dictionary load() const override;
    void commit(const std::function<void(Dictionary&)>& change) override;

private:
    mutable std::mutex mutex_;
    Dictionary dictionary_;
};

// The dictionary in a JSON file.
//
// Writes take an exclusive `flock` on "<file>.lock" beside the file, read the file,
// apply the change and, when the result differs, write it to a private temporary
// file in the same folder (mode 0600) that is synced to the disk and renamed over
// the file; readers need no lock. A write, sync or rename that fails (a full disk)
// removes the temporary file and leaves the file as it was. A link at the lock
// file's name is not followed, and nothing is written then. Programs that write without the lock (an editor, a shell redirection)
// are met in two ways: a regular file that is not a JSON object is read again once
// it has stayed unchanged for `settle`, and a write whose file changed after it was
// read is made again from the new content (so no key it did not read is lost).
// A file that is still not a JSON object, or anything but a regular file (opened
// without blocking, so a FIFO holds no one), is renamed aside to
// "<file>.unreadable-<seconds since 1970>" (with "-2", "-3"... when that name is
// taken: an earlier copy is never replaced), logged, and reads as empty. The
// folder is made with mode 0700 when missing. A file larger than `kMaxFileSize`,
// or one nested deeper than `kMaxDepth` (dictionaries and lists in one another),
// counts as unreadable.
class FileStore final : public Store {
public:
    static constexpr std::uintmax_t kMaxFileSize = 16u << 20;
    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::chrono::milliseconds kSettle{1500};
    static constexpr int kMaxWriteAttempts = 20;

    // `$XDG_CONFIG_HOME/korvel/<name>.json`, or `~/.config/korvel/<name>.json`
    // when XDG_CONFIG_HOME is unset or not absolute.
    static std::filesystem::path defaultPath(std::string_view name);

    explicit FileStore(std::filesystem::path file, std::chrono::milliseconds settle = kSettle);
    ~FileStore() override;

    const std::filesystem::path& path() const { return file_; }

protected:
    Dictionary load() const override;
    void commit(const std::function<void(Dictionary&)>& change) override;
    void startObserving() override;

private:
    struct Impl;
    std::filesystem::path file_;
    std::chrono::milliseconds settle_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::defaults
