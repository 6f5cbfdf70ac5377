// User defaults: the file store across processes (forked writers), the in-memory
// double, observation by key on the observer's queue, unchanged writes, unreadable
// files.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Logging/Logging.h"

namespace platform::defaults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool waitUntil(F condition, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "korvel-defaults-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

// Changes seen by one observer, with whether each ran on the observer's queue.
struct Recorder {
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("observer");
    std::mutex mutex;
    std::vector<Change> changes;
    bool allOnQueue = true;

    ChangeHandler handler() {
        return [this](const Change& change) {
            std::lock_guard lock(mutex);
            allOnQueue = allOnQueue && queue->isCurrent();
            changes.push_back(change);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return changes.size();
    }
    std::vector<Change> seen() {
        std::lock_guard lock(mutex);
        return changes;
    }
    // Lets every handler queued so far run.
    void drain() { queue->sync([] {}); }
};

// Runs `body` in a forked child that reports success by its exit status.
template <class F>
pid_t forkChild(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

bool childSucceeded(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- both stores ---------------------------------------------------------------------

class StoreTest : public ::testing::TestWithParam<bool> {
protected:
    TempFolder folder;
    std::unique_ptr<Store> store = GetParam() ? std::unique_ptr<Store>(new FileStore(folder.path / "group.json"))
                                              : std::unique_ptr<Store>(new MemoryStore());
};

TEST_P(StoreTest, SetReadRemove) {
    EXPECT_EQ(store->value("a"), std::nullopt);
    EXPECT_TRUE(store->set("a", Value(1)));
    EXPECT_TRUE(store->set("b", Value{{"x", "y"}}));
    EXPECT_EQ(store->value("a"), Value(1));
    EXPECT_EQ(store->value("b"), (Value{{"x", "y"}}));
    EXPECT_TRUE(store->remove("a"));
    EXPECT_EQ(store->value("a"), std::nullopt);
    EXPECT_EQ(store->dictionary(), (Value{{"b", {{"x", "y"}}}}));
    EXPECT_FALSE(store->remove("a"));
}

TEST_P(StoreTest, ObserversSeeChangesOfTheirKeyOnTheirQueue) {
    Recorder a, b;
    auto obsA = store->observe("a", a.queue, a.handler());
    auto obsB = store->observe("b", b.queue, b.handler());
    store->set("a", Value("one"));
    store->set("a", Value("two"));
    store->update([](Dictionary& d) {
        d["b"] = true;
        d.erase("a");
    });
    ASSERT_TRUE(waitUntil([&] { return a.count() == 3 && b.count() == 1; }));
    auto seenA = a.seen();
    EXPECT_EQ(seenA[0].oldValue, std::nullopt);
    EXPECT_EQ(seenA[0].newValue, Value("one"));
    EXPECT_EQ(seenA[1].oldValue, Value("one"));
    EXPECT_EQ(seenA[1].newValue, Value("two"));
    EXPECT_EQ(seenA[2].newValue, std::nullopt);
    EXPECT_EQ(b.seen()[0].key, "b");
    EXPECT_EQ(b.seen()[0].newValue, Value(true));
    EXPECT_TRUE(a.allOnQueue);
    EXPECT_TRUE(b.allOnQueue);
}

TEST_P(StoreTest, UnchangedWritesStoreAndNotifyNothing) {
    store->set("a", Value(5));
    store->set("nested", Value{{"k", {1, 2}}});
    auto inode = [&]() -> ino_t {
        struct stat st {};
        if (!GetParam() || ::stat((folder.path / "group.json").c_str(), &st) != 0) return 0;
        return st.st_ino;
    };
    const ino_t before = inode();
    Recorder r;
    auto obs = store->observe("a", r.queue, r.handler());
    auto obsNested = store->observe("nested", r.queue, r.handler());

    EXPECT_FALSE(store->set("a", Value(5)));
    EXPECT_FALSE(store->set("nested", Value{{"k", {1, 2}}}));
    EXPECT_FALSE(store->update([](Dictionary&) {}));
    EXPECT_FALSE(store->remove("absent"));
    EXPECT_EQ(inode(), before);  // the file was not replaced
    // A change of another key tells these observers nothing either.
    EXPECT_TRUE(store->set("other", Value(1)));
    if (GetParam()) {
        std::this_thread::sleep_for(50ms);  // room for an inotify event that must not matter
    }
    r.drain();
    EXPECT_EQ(r.count(), 0u);
    EXPECT_EQ(store->dictionary(), (Value{{"a", 5}, {"nested", {{"k", {1, 2}}}}, {"other", 1}}));
}

TEST_P(StoreTest, CancelledObservationHearsNothing) {
    Recorder r;
    auto obs = store->observe("a", r.queue, r.handler());
    obs.cancel();
    EXPECT_FALSE(obs.isActive());
    store->set("a", Value(1));
    r.drain();
    EXPECT_EQ(r.count(), 0u);
}

TEST_P(StoreTest, ChangeMustLeaveADictionary) {
    EXPECT_THROW(store->update([](Dictionary& d) { d = Value(3); }), std::logic_error);
    EXPECT_EQ(store->dictionary(), Value::object());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

// ---- the file store across processes ---------------------------------------------------

TEST(FileStoreTest, TwoProcessesSeeEachOthersWrites) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // The child is forked before this process starts any thread.
    pid_t child = forkChild([&] {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) return false;
        FileStore store(file);
        // The parent wrote before it let the child go.
        if (store.value("fromParent") != Value("hello")) return false;
        store.set("fromChild", Value{{"seen", *store.value("fromParent")}});
        return true;
    });
    ASSERT_GT(child, 0);
    ::close(go[0]);

    FileStore store(file);
    Recorder r;
    auto obs = store.observe("fromChild", r.queue, r.handler());
    store.set("fromParent", Value("hello"));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);

    EXPECT_TRUE(childSucceeded(child));
    ASSERT_TRUE(waitUntil([&] { return r.count() >= 1; }));
    EXPECT_EQ(r.seen().back().newValue, (Value{{"seen", "hello"}}));
    EXPECT_TRUE(r.allOnQueue);
    EXPECT_EQ(store.value("fromChild"), (Value{{"seen", "hello"}}));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FileStoreTest, ConcurrentWritersLoseNoKey) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    constexpr int kWriters = 4;
    constexpr int kWrites = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        children.push_back(forkChild([&, w] {
            FileStore store(file);
            for (int i = 0; i < kWrites; ++i) {
                store.set("w" + std::to_string(w) + "_" + std::to_string(i), Value(i));
                // A counter that only locked read-modify-write keeps exact.
                store.update([](Dictionary& d) { d["count"] = d.value("count", 0) + 1; });
            }
            return true;
        }));
        ASSERT_GT(children.back(), 0);
    }
    for (pid_t c : children) EXPECT_TRUE(childSucceeded(c));

    FileStore store(file);
    Dictionary d = store.dictionary();
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kWrites; ++i) {
            EXPECT_EQ(d.value("w" + std::to_string(w) + "_" + std::to_string(i), -1), i);
        }
    }
    EXPECT_EQ(d.value("count", 0), kWriters * kWrites);
    // No temporary file is left behind.
    for (auto& entry : fs::directory_iterator(folder.path)) {
        EXPECT_TRUE(entry.path().filename() == "group.json" || entry.path().filename() == "group.json.lock")
            << entry.path();
    }
}

TEST(FileStoreTest, SecondStoreInThisProcessObservesTheFirstsWrites) {
    TempFolder folder;
    FileStore writer(folder.path / "group.json");
    FileStore reader(folder.path / "group.json");
    Recorder r;
    auto obs = reader.observe("k", r.queue, r.handler());
    writer.set("k", Value(1));
    writer.set("k", Value(2));
    ASSERT_TRUE(waitUntil([&] { return !r.seen().empty() && r.seen().back().newValue == Value(2); }));
    writer.set("other", Value(1));
    writer.set("k", Value(2));  // unchanged
    writer.set("k", Value(3));
    ASSERT_TRUE(waitUntil([&] { return r.seen().back().newValue == Value(3); }));
    for (const auto& change : r.seen()) EXPECT_EQ(change.key, "k");
    // Every change seen is a real one: no value is reported twice in a row.
    auto seen = r.seen();
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i].newValue, seen[i - 1].newValue);
}

// ---- unreadable files -------------------------------------------------------------------

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::string text_;
};

TEST(FileStoreTest, UnreadableFileIsMovedAsideAndLogged) {
    struct Case {
        const char* name;
        std::string content;
    };
    for (const Case& c : {Case{"not JSON", "{\"a\": 1,"}, Case{"not a dictionary", "[1, 2]"},
                          Case{"binary", std::string("\x00\xff\x10", 3)}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path file = folder.path / "group.json";
        std::ofstream(file, std::ios::binary) << c.content;
        auto sink = std::make_shared<CaptureSink>();
        logging::logger()->sinks().push_back(sink);

        FileStore store(file);
        EXPECT_EQ(store.dictionary(), Value::object());
        logging::logger()->sinks().pop_back();

        std::vector<fs::path> aside;
        for (auto& entry : fs::directory_iterator(folder.path)) {
            if (entry.path().filename().string().starts_with("group.json.unreadable-")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream in(aside[0], std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
        EXPECT_NE(sink->text().find("Unreadable defaults file " + file.string() + " moved to " + aside[0].string()),
                  std::string::npos)
            << sink->text();

        // The store goes on with an empty dictionary.
        EXPECT_TRUE(store.set("a", Value(1)));
        EXPECT_EQ(FileStore(file).dictionary(), (Value{{"a", 1}}));
    }
}

TEST(FileStoreTest, WriteOverAnUnreadableFileStartsEmpty) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    std::ofstream(file) << "garbage";
    FileStore store(file);
    store.set("a", Value(1));
    EXPECT_EQ(store.dictionary(), (Value{{"a", 1}}));
    int aside = 0;
    for (auto& entry : fs::directory_iterator(folder.path)) {
        aside += entry.path().filename().string().starts_with("group.json.unreadable-");
    }
    EXPECT_EQ(aside, 1);
}

TEST(FileStoreTest, DefaultPathFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(FileStore::defaultPath("group"), fs::path("/tmp/cfg/korvel/group.json"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(FileStore::defaultPath("group"), fs::path("/home/someone/.config/korvel/group.json"));
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(FileStoreTest, MakesAPrivateFolder) {
    TempFolder folder;
    FileStore store(folder.path / "a" / "korvel" / "group.json");
    store.set("x", Value(1));
    EXPECT_EQ(fs::status(folder.path / "a" / "korvel").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace platform::defaults
