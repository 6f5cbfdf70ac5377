// User defaults: the file store across processes (forked writers), the in-memory
// double, observation by key on the observer's queue, unchanged writes, unreadable
// files.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
    void drain() {
        queue->sync([] {});
    }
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
        if (msg.level >= spdlog::level::err) {
            errors_.append(msg.payload.data(), msg.payload.size());
            errors_ += '\n';
        }
    }
    void flush_() override {}

public:
    // The lines of level error and above.
    std::string errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::string text_;
    std::string errors_;
};

// A dictionary with lists nested in it, `depth` deep in all.
std::string nestedDictionary(std::size_t depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(FileStoreTest, UnreadableFileIsMovedAsideAndLogged) {
    struct Case {
        const char* name;
        std::string content;
    };
    for (const Case& c : {Case{"not JSON", "{\"a\": 1,"}, Case{"not a dictionary", "[1, 2]"},
                          Case{"binary", std::string("\x00\xff\x10", 3)},
                          Case{"nested too deep", nestedDictionary(FileStore::kMaxDepth + 1)},
                          Case{"nested 100000 deep", nestedDictionary(100000)}}) {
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

TEST(FileStoreTest, DictionaryNestedAsDeepAsTheLimitIsRead) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    const auto text = nestedDictionary(FileStore::kMaxDepth);
    std::ofstream(file) << text;
    FileStore store(file);
    EXPECT_EQ(store.dictionary(), Value::parse(text));
    EXPECT_TRUE(fs::exists(file));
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

std::vector<fs::path> asideFiles(const fs::path& folder) {
    std::vector<fs::path> aside;
    for (auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("group.json.unreadable-")) aside.push_back(entry.path());
    }
    std::sort(aside.begin(), aside.end());
    return aside;
}

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Anything but a regular file in the file's place: read without blocking (a FIFO
// nobody writes would hold an opener for ever), moved aside, the store goes on.
TEST(FileStoreTest, NonRegularFileIsRefusedWithoutBlockingAndMovedAside) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
    };
    const std::vector<Case> cases{
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path file = folder.path / "group.json";
        c.make(file);
        // Run on a thread of its own, so that a store that blocks fails the test
        // instead of hanging it.
        FileStore store(file);
        auto reading = std::async(std::launch::async, [&] { return store.dictionary(); });
        ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(reading.get(), Value::object());
        auto aside = asideFiles(folder.path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.type);
        EXPECT_TRUE(store.set("a", Value(1)));
        EXPECT_EQ(FileStore(file).dictionary(), (Value{{"a", 1}}));
        EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    }
}

TEST(FileStoreTest, WriteOverAFifoNeitherBlocksNorFails) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    FileStore store(file);
    auto writing = std::async(std::launch::async, [&] { return store.set("a", Value(1)); });
    ASSERT_EQ(writing.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(writing.get());
    EXPECT_EQ(FileStore(file).dictionary(), (Value{{"a", 1}}));
    EXPECT_EQ(asideFiles(folder.path).size(), 1u);
}

// A link planted at the lock file's name makes no file where it points: the
// write is refused (the program goes on), and nothing is made outside the
// settings folder.
TEST(FileStoreTest, ALinkAtTheLockFileIsRefusedAndMakesNoFileWhereItPoints) {
    TempFolder folder;
    TempFolder elsewhere;
    const fs::path file = folder.path / "group.json";
    const fs::path target = elsewhere.path / "made-through-the-link";
    fs::create_symlink(target, folder.path / "group.json.lock");
    FileStore store(file);
    EXPECT_FALSE(store.set("a", Value(1)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store.value("a"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(folder.path / "group.json.lock"));
}

// A settings write that fails (here: the lock's name is taken by a folder) ended the
// program with an exception nothing caught; the change is refused and the program
// goes on.
TEST(FileStoreTest, AWriteThatCannotBeMadeIsRefusedAndTheProgramGoesOn) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    fs::create_directory(folder.path / "group.json.lock");
    FileStore store(file);
    bool refused = false;
    EXPECT_NO_THROW(refused = !store.set("a", Value(1)));
    EXPECT_TRUE(refused);
    EXPECT_EQ(store.value("a"), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

// A disk that takes no more (here: a file size limit of a few bytes, which fails
// the write with the system's reason as a full disk does) was answered as a write
// that changed nothing: nothing said, nothing logged. The write throws its reason
// (or answers false through `update`), is logged as an error, removes its private
// file and leaves the settings file whole.
TEST(FileStoreTest, AWriteTheDiskDoesNotTakeFailsAndLeavesTheFileWhole) {
    struct Case {
        const char* name;
        bool throws;  // through updateOrThrow, else through update
    };
    for (const Case& c : {Case{"updateOrThrow", true}, Case{"update", false}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path file = folder.path / "group.json";
        const std::string before = "{\n  \"showsInMenuBar\": true,\n  \"updateTimeInterval\": 2\n}\n";
        std::ofstream(file, std::ios::binary) << before;
        const pid_t child = forkChild([&] {
            auto sink = std::make_shared<CaptureSink>();
            logging::logger()->sinks().push_back(sink);
            FileStore store(file);
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = 8;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
            auto change = [](Dictionary& d) {
                d["updateTimeInterval"] = 7;
                d["showsInMenuBar"] = false;
            };
            std::string reason;
            bool answer = true;
            if (c.throws) {
                try {
                    store.updateOrThrow(change);
                } catch (const WriteError& e) {
                    reason = e.reason();
                    answer = false;
                }
            } else {
                answer = store.update(change);
            }
            const std::string errors = sink->errors();
            bool ok = !answer && store.value("updateTimeInterval") == Value(2);
            if (c.throws) ok = ok && reason == std::strerror(EFBIG);
            ok = ok && errors.find("Settings not saved: cannot write " + file.string() + ": ") != std::string::npos &&
                 errors.find(std::strerror(EFBIG)) != std::string::npos;
            if (!ok)
                std::fprintf(stderr, "answer %d, reason \"%s\", errors: %s\n", answer, reason.c_str(), errors.c_str());
            return ok;
        });
        ASSERT_GT(child, 0);
        EXPECT_TRUE(childSucceeded(child));
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(folder.path)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"group.json", "group.json.lock"}));
    }
}

// Copies set aside never replace one another, also within one second: every name
// the clock could give in the next minute is taken already.
TEST(FileStoreTest, FilesSetAsideNeverReplaceEarlierOnes) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::pair<fs::path, std::string>> earlier;
    for (auto s = now - 1; s < now + 60; ++s) {
        fs::path taken = file;
        taken += ".unreadable-" + std::to_string(s);
        earlier.emplace_back(taken, "{\"first\":\"precious " + std::to_string(s) + "\"");
        std::ofstream(taken) << earlier.back().second;
    }
    const std::vector<std::string> broken{"{\"second\":\"precious\"", "{\"third\":\"precious\""};
    for (const auto& text : broken) {
        std::ofstream(file) << text;
        EXPECT_EQ(FileStore(file, 0ms).dictionary(), Value::object());
    }
    for (const auto& [path, text] : earlier) EXPECT_EQ(contentOf(path), text) << path;
    std::vector<std::string> contents;
    for (const auto& path : asideFiles(folder.path)) contents.push_back(contentOf(path));
    ASSERT_EQ(contents.size(), earlier.size() + broken.size());
    for (const auto& text : broken) EXPECT_EQ(std::count(contents.begin(), contents.end(), text), 1) << text;
}

// Another program writes the file as an editor or a shell redirection does: the
// first half, and the rest half a second later. The store, observing and writing
// meanwhile, keeps every key and moves nothing aside.
TEST(FileStoreTest, HalfWrittenFileCompletedLaterKeepsEveryKey) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    FileStore store(file);
    store.set("ours", Value(0));
    Recorder r;
    auto obs = store.observe("key49", r.queue, r.handler());

    Dictionary theirs = Dictionary::object();
    for (int i = 0; i < 50; ++i) theirs["key" + std::to_string(i)] = "value " + std::to_string(i);
    const std::string text = theirs.dump(2);
    const std::string firstHalf = text.substr(0, text.size() / 2);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << firstHalf;
    }
    // Our writer comes while the file is half-written.
    auto writing = std::async(std::launch::async, [&] { return store.set("ours", Value(1)); });
    std::this_thread::sleep_for(500ms);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << text.substr(firstHalf.size());
    }
    EXPECT_TRUE(writing.get());
    ASSERT_TRUE(waitUntil([&] { return r.count() >= 1; }, 60s));
    EXPECT_EQ(r.seen().back().newValue, Value("value 49"));

    Dictionary expected = theirs;
    expected["ours"] = 1;
    EXPECT_EQ(FileStore(file).dictionary(), expected);
    EXPECT_EQ(store.dictionary(), expected);
    EXPECT_TRUE(asideFiles(folder.path).empty());
}

// A write of ours never replaces a version of the file it did not read: when the
// file changes between the read and the rename, the write is made again.
TEST(FileStoreTest, WriteMadeAgainWhenTheFileChangedAfterItWasRead) {
    TempFolder folder;
    const fs::path file = folder.path / "group.json";
    FileStore store(file);
    store.set("ours", Value(0));
    int calls = 0;
    store.update([&](Dictionary& d) {
        if (++calls == 1) {
            // Another program (no lock) writes the file after our read.
            std::ofstream(file) << R"({"ours": 0, "theirs": "kept"})";
        }
        d["ours"] = 1;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(FileStore(file).dictionary(), (Value{{"ours", 1}, {"theirs", "kept"}}));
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
