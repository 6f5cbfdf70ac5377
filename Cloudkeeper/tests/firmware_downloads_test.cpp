/*
 * Downloads firmware files from a local fake server and checks the states, the files on disk and
 * the error payloads that come back. A download is started by link, gets its own folder under the
 * test's temporary directory, and is then followed by polling its state until it leaves
 * "Downloading". Completions are handled on the main queue, which the fixture runs on a separate
 * thread, so the test thread can poll meanwhile or hold that queue to force an order of events.
 * Most tests share the lazily made downloads_ object, and its options are fixed once it exists.
 */
#include "Cloudkeeper/Cloudkeeper.h"
#include "Cloudkeeper/FirmwareDownloads.h"

#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/TestSupport/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace cloudkeeper {
namespace {

using korvel::testing::FakeUpdateServer;
using korvel::testing::Gate;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;

// The answer for a refused start and for a link with no download, and also the state after a 304.
// Tests compare whole payloads with it, so an added field would break them.
const json kDefaultPayload = {
    {"apiErrorType", "ERROR_UNKNOWN"}, {"apiErrorMessage", ""}, {"messageParams", json::array()}};

json updateServerError(const std::string& text) {
    // The inner braces around text make a one-element array, the form in which the payload carries
    // its message.
    return {{"apiErrorType", "ERROR_UPDATE_SERVER"}, {"apiErrorMessage", ""}, {"messageParams", {text}}};
}

// Gives up after 20 seconds by returning false rather than failing the test, so callers must
// assert the result or check the state themselves.
bool waitUntil(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists the top level only, which is enough to count download folders, since each lies directly in
// the temporary directory.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
    return entries;
}

std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    // The alphabet repeats, so content depends on position and a lost or shifted piece shows:
    // bytes(28) ends in "zab".
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Keeps the main queue busy until released (at the latest when it goes).
class MainQueueHold {
public:
    MainQueueHold() {
        // The block owns a shared_future, so it can be copied and its state stays valid even if
        // this object goes before the block has finished.
        dispatch::mainQueue()->async([wait = released_.get_future().share()] { wait.wait(); });
    }
    ~MainQueueHold() { release(); }
    void release() {
        // A second set_value on the same promise would throw, and the destructor calls release
        // again after an explicit call.
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

class FirmwareDownloadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // runMain occupies its thread until stopMain, so it cannot run on the test's own thread.
        mainThread_ = std::thread([] { dispatch::runMain(); });
    }
    // The order matters: destroying the downloads may leave completions on the main queue,
    // drainMain lets them run, and only then may the loop stop. Draining after stopMain could wait
    // forever.
    void TearDown() override {
        downloads_.reset();
        drainMain();
        dispatch::stopMain();
        mainThread_.join();
    }

    // Waits for a block queued behind the work already there. Must not be called from the main
    // queue itself, which would then wait for its own next block.
    void drainMain() {
        std::promise<void> done;
        dispatch::mainQueue()->async([&] { done.set_value(); });
        done.get_future().wait();
    }

    // Creates the object on the first call only, so maxBytes has no effect later in the same test.
    // The default is 256 shifted by 20 bits, or 268435456 bytes.
    FirmwareDownloads& downloads(std::uint64_t maxBytes = 256ull << 20) {
        if (!downloads_) {
            FirmwareDownloads::Options options;
            options.temporaryDirectory = temp_.path();
            options.maxDownloadBytes = maxBytes;
            downloads_ = std::make_unique<FirmwareDownloads>(options);
        }
        return *downloads_;
    }

    std::string link(const std::string& name) { return server_.url(FakeUpdateServer::downloadPath(name)); }

    // Waits until the download of `link` reports anything but "Downloading".
    json finished(const std::string& link) {
        json state;
        // The result is ignored: after a timeout the last "Downloading" state is returned and the
        // caller's check fails on it. Error payloads have no "state", so value yields "" and ends
        // the wait.
        waitUntil([&] {
            state = downloads().firmwareDownloadingStateFor(link);
            return state.value("state", "") != "Downloading";
        });
        return state;
    }

    // Sends the first chunk and then stalls: the 60 second pause is longer than waitUntil's 20, so
    // progress stays at first of size while a test looks at it.
    FakeUpdateServer::Answer paced(std::size_t size, std::size_t first) {
        auto answer = FakeUpdateServer::Answer::with(200, bytes(size), "application/octet-stream");
        answer.chunkBytes = first;
        answer.chunkDelay = 60s;  // released when the server stops
        return answer;
    }

    // Members are destroyed in reverse order, so the directory outlives both the server and the
    // downloads that write into it.
    platform::testsupport::TempDirectory temp_{"downloads-test"};
    FakeUpdateServer server_;
    std::unique_ptr<FirmwareDownloads> downloads_;

private:
    std::thread mainThread_;
};

TEST_F(FirmwareDownloadsTest, DownloadsIntoAPrivateFolderAndReportsDoneWithTheWholeFile) {
    server_.answer("GET", FakeUpdateServer::downloadPath("base.fwu"),
                   FakeUpdateServer::Answer::with(200, bytes(5000), "application/octet-stream"));
    EXPECT_EQ(downloads().downloadFirmwareFrom(link("base.fwu")), "Success");

    json state = finished(link("base.fwu"));
    ASSERT_EQ(state["state"], "Done") << state.dump();
    EXPECT_EQ(state["progressPercentage"], 100);
    fs::path file = state["pathToFile"].get<std::string>();
    EXPECT_EQ(file.filename(), "base.fwu");
    // Two levels up is the temporary directory, so the file sits in a folder of its own directly
    // below it.
    EXPECT_EQ(file.parent_path().parent_path(), temp_.path());
    EXPECT_EQ(readFile(file), bytes(5000));
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    // The mask keeps the permission bits only; 0700 lets nobody but the owner in.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto seen = server_.requestsTo(FakeUpdateServer::downloadPath("base.fwu"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("UDID"));  // no headers of the server client
}

// Five transfers end in different ways: two by status with a fixed payload, one with the server
// error text, one by exceeding the 2000 byte limit with 3000 bytes, and one by a connection cut
// after 1000 of 4000 bytes.
TEST_F(FirmwareDownloadsTest, EndOfATransferGivesTheStateOrThePayloadOfItsFailure) {
    auto cut = FakeUpdateServer::Answer::with(200, bytes(4000), "application/octet-stream");
    cut.cutAfter = 1000;
    struct Case {
        std::string name;
        FakeUpdateServer::Answer answer;
        json expected;  // null: a transport failure's payload, checked by its type
    } cases[] = {
        {"removed.fwu",
         FakeUpdateServer::Answer::with(404, "gone"),
         {{"apiErrorType", "ERROR_UPDATE_SERVER_FILE_REMOVED"},
          {"apiErrorMessage", ""},
          {"messageParams", json::array()}}},
        {"same.fwu", FakeUpdateServer::Answer::with(304, ""), kDefaultPayload},
        {"broken.fwu", FakeUpdateServer::Answer::with(500, "oops"), updateServerError("Something went wrong...")},
        {"huge.fwu", FakeUpdateServer::Answer::with(200, bytes(3000), "application/octet-stream"),
         updateServerError("The file is larger than allowed (more than 2000 bytes).")},
        {"cut.fwu", cut, nullptr},
    };
    // Has to come before any other call of downloads(), because the first call fixes the limit.
    downloads(/*maxBytes=*/2000);
    for (const auto& c : cases) server_.answer("GET", FakeUpdateServer::downloadPath(c.name), c.answer);
    // All are started before the first is awaited, so one failure must not disturb the others.
    for (const auto& c : cases) ASSERT_EQ(downloads().downloadFirmwareFrom(link(c.name)), "Success") << c.name;
    for (const auto& c : cases) {
        json state = finished(link(c.name));
        if (c.expected.is_null()) {
            EXPECT_EQ(state["apiErrorType"], "ERROR_UPDATE_SERVER") << c.name;
            ASSERT_EQ(state["messageParams"].size(), 1u) << c.name;
            EXPECT_NE(state["messageParams"][0], "Something went wrong...") << c.name;  // the transfer's own text
        } else {
            EXPECT_EQ(state, c.expected) << c.name;
        }
        // Nothing of a failed download is placed, and its folder is gone.
        auto entry = downloads().firmwareDownloadings().at(link(c.name));
        // A failed entry stays in the map and still names its intended path, which is how the test
        // knows where to look.
        EXPECT_FALSE(fs::exists(*entry.state.path)) << c.name;
    }
    EXPECT_TRUE(entriesOf(temp_.path()).empty());
}

// A server that sends one byte a second does not leave the download at
// "Downloading" for good: it fails, saying that the server sent too slowly.
TEST_F(FirmwareDownloadsTest, ADownloadFromAServerThatSendsTooSlowlyFailsAndSaysSo) {
    // At one byte a second the 600 bytes would need ten minutes, far beyond waitUntil's limit, so
    // only the low speed rule can end this in time.
    auto trickle = FakeUpdateServer::Answer::with(200, bytes(600), "application/octet-stream");
    trickle.chunkBytes = 1;
    trickle.chunkDelay = 1s;
    server_.answer("GET", FakeUpdateServer::downloadPath("slow.fwu"), trickle);
    FirmwareDownloads::Options options;
    options.temporaryDirectory = temp_.path();
    options.lowSpeedTime = 1s;
    // Fills downloads_ directly because downloads() can set only the size limit; later calls then
    // return this object.
    downloads_ = std::make_unique<FirmwareDownloads>(options);

    ASSERT_EQ(downloads().downloadFirmwareFrom(link("slow.fwu")), "Success");
    json state = finished(link("slow.fwu"));
    EXPECT_EQ(state["apiErrorType"], "ERROR_UPDATE_SERVER") << state.dump();
    ASSERT_EQ(state["messageParams"].size(), 1u) << state.dump();
    EXPECT_NE(state["messageParams"][0].get<std::string>().find("The server sent too slowly"), std::string::npos)
        << state.dump();
    EXPECT_TRUE(entriesOf(temp_.path()).empty());
}

TEST_F(FirmwareDownloadsTest, ProgressIsTheWholePercentReceivedAndCancelEndsTheDownloadForGood) {
    const std::string path = FakeUpdateServer::downloadPath("paced.fwu");
    // 537 of 1000 bytes is 53.7 percent, and the state must say 53: the value is cut down, not
    // rounded.
    server_.answer("GET", path, paced(1000, 537));
    ASSERT_EQ(downloads().downloadFirmwareFrom(link("paced.fwu")), "Success");
    ASSERT_TRUE(waitUntil(
        [&] { return downloads().firmwareDownloadingStateFor(link("paced.fwu"))["progressPercentage"] == 53; }));
    json state = downloads().firmwareDownloadingStateFor(link("paced.fwu"));
    EXPECT_EQ(state["state"], "Downloading");
    fs::path folder = fs::path(state["pathToFile"].get<std::string>()).parent_path();
    ASSERT_TRUE(fs::exists(folder));

    // The main queue is held while the link is cancelled and started again, so
    // the cancelled transfer's completion is handled only after the new entry
    // exists; it must not touch that entry.
    auto gate = std::make_shared<Gate>();
    auto held = FakeUpdateServer::Answer::with(200, bytes(100), "application/octet-stream");
    held.gate = gate;
    server_.answer("GET", path, held);
    server_.answer("GET", FakeUpdateServer::downloadPath("fence.fwu"),
                   FakeUpdateServer::Answer::with(200, "x", "application/octet-stream"));
    // Must be in place before the cancel, or the old completion could run before the new entry
    // exists and the test would prove nothing. If an assertion returns early, the destructor frees
    // the queue before TearDown drains it.
    MainQueueHold hold;

    EXPECT_EQ(downloads().cancelFirmwareDownloadingFrom(link("paced.fwu")), "Success");
    EXPECT_FALSE(fs::exists(folder));
    // The entry and its folder vanish within the cancel call itself, since the main queue is still
    // blocked here.
    EXPECT_EQ(downloads().firmwareDownloadingStateFor(link("paced.fwu")), kDefaultPayload);
    ASSERT_EQ(downloads().downloadFirmwareFrom(link("paced.fwu")), "Success");
    // The client ends the cancelled transfer, and queues its completion, before
    // it sends any request started after the cancel.
    ASSERT_EQ(downloads().downloadFirmwareFrom(link("fence.fwu")), "Success");
    // Once the fence request has reached the server, the cancelled transfer's completion is
    // already queued.
    ASSERT_TRUE(waitUntil([&] { return !server_.requestsTo(FakeUpdateServer::downloadPath("fence.fwu")).empty(); }));
    hold.release();
    // The fence's completion is queued behind the cancelled one, so "Done" here means that the old
    // one has been handled too.
    ASSERT_EQ(finished(link("fence.fwu"))["state"], "Done");

    state = downloads().firmwareDownloadingStateFor(link("paced.fwu"));
    EXPECT_EQ(state["state"], "Downloading") << state.dump();
    // The gate is still shut, so the new download has received nothing; 53 here would be a
    // leftover of the cancelled one.
    EXPECT_EQ(state["progressPercentage"], 0);
    EXPECT_FALSE(fs::exists(folder));
    gate->open();
    EXPECT_EQ(finished(link("paced.fwu"))["state"], "Done");
}

TEST_F(FirmwareDownloadsTest, ALinkStillDownloadingIsNotStartedAgainButAFinishedOneIs) {
    const std::string path = FakeUpdateServer::downloadPath("twice.fwu");
    auto gate = std::make_shared<Gate>();
    auto held = FakeUpdateServer::Answer::with(200, "first", "application/octet-stream");
    held.gate = gate;
    server_.answer("GET", path, held);
    ASSERT_EQ(downloads().downloadFirmwareFrom(link("twice.fwu")), "Success");
    // Makes sure the first transfer has reached the gate, so the second start meets a running
    // download.
    ASSERT_TRUE(server_.waitForRequests(1));
    EXPECT_EQ(downloads().downloadFirmwareFrom(link("twice.fwu")), kDefaultPayload);
    EXPECT_EQ(entriesOf(temp_.path()).size(), 1u);  // the refused start left no folder
    gate->open();
    json first = finished(link("twice.fwu"));
    ASSERT_EQ(first["state"], "Done");
    EXPECT_EQ(server_.requestsTo(path).size(), 1u);

    server_.answer("GET", path, FakeUpdateServer::Answer::with(200, "second", "application/octet-stream"));
    ASSERT_EQ(downloads().downloadFirmwareFrom(link("twice.fwu")), "Success");
    json second = finished(link("twice.fwu"));
    ASSERT_EQ(second["state"], "Done");
    // A restart gets a new folder, so the path handed out for the first download keeps its old
    // content.
    EXPECT_NE(second["pathToFile"], first["pathToFile"]);
    EXPECT_EQ(readFile(first["pathToFile"].get<std::string>()), "first");
    EXPECT_EQ(readFile(second["pathToFile"].get<std::string>()), "second");
}

TEST_F(FirmwareDownloadsTest, LinksAreFetchedAsTheServerWroteThemAndOneTextMeetsOneDownload) {
    // What a URL cannot hold is escaped for the request: the space, a percent sign with no hex
    // digits after it, and each UTF-8 byte of Ü and ï. An existing %2F is neither decoded nor
    // escaped twice. The stored name keeps the link's spelling, so "a%2Fb.fwu" stays one file name
    // and not a subfolder.
    struct Case {
        std::string name;        // as the link holds it
        std::string fetched;     // the path as sent
        std::string storedName;  // the file's name
    } cases[] = {
        {"new firmware.fwu", "/downloads/new%20firmware.fwu", "new firmware.fwu"},
        {"a%2Fb.fwu", "/downloads/a%2Fb.fwu", "a%2Fb.fwu"},
        {"100%.fwu", "/downloads/100%25.fwu", "100%.fwu"},
        {"Ünïcode.fwu", "/downloads/%C3%9Cn%C3%AFcode.fwu", "Ünïcode.fwu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets waitForRequests(1) and at(0) refer to this case's request and not to an earlier
        // one.
        server_.clearRequests();
        std::string url = link(c.name);
        ASSERT_EQ(downloads().downloadFirmwareFrom(url), "Success");
        ASSERT_TRUE(server_.waitForRequests(1));
        EXPECT_EQ(server_.requests().at(0).target, c.fetched);
        // Unscripted, so the download may already have failed (404): any answer
        // but the not-in-progress payload shows the entry was found.
        EXPECT_NE(downloads().firmwareDownloadingStateFor(url), kDefaultPayload);
        ASSERT_EQ(downloads().firmwareDownloadings().size(), 1u);
        fs::path file = downloads().firmwareDownloadings().begin()->second.state.path.value();
        EXPECT_EQ(file.filename(), c.storedName);
        EXPECT_EQ(file.parent_path().parent_path(), temp_.path());
        EXPECT_EQ(downloads().cancelFirmwareDownloadingFrom(url), "Success");
        EXPECT_EQ(downloads().firmwareDownloadingStateFor(url), kDefaultPayload);
        EXPECT_FALSE(fs::exists(file.parent_path()));
    }
    EXPECT_TRUE(downloads().firmwareDownloadings().empty());
}

TEST_F(FirmwareDownloadsTest, TheFileNameIsTheLastPieceOfTheLinkWithoutItsQuery) {
    // A trailing slash is skipped, so "dir/" gives "dir", and a bare origin gives host and port.
    // The piece ".." would point out of the download's folder, so it is replaced by a generated
    // name.
    struct Case {
        std::string link;
        std::string name;  // empty: a new UUID
    } cases[] = {
        {link("file.fwu?v=2"), "file.fwu"},
        {server_.url("/downloads/dir/"), "dir"},
        {server_.url("/downloads/?v=2"), "v=2"},
        {server_.url("/downloads/x/.."), ""},
        {server_.origin(), "127.0.0.1:" + std::to_string(server_.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(downloads().downloadFirmwareFrom(c.link), "Success");
        ASSERT_EQ(downloads().firmwareDownloadings().size(), 1u);
        fs::path file = downloads().firmwareDownloadings().begin()->second.state.path.value();
        EXPECT_EQ(file.parent_path().parent_path(), temp_.path());
        // A UUID in text form is 32 hex digits and 4 hyphens, hence 36; only the length is
        // checked, as the value is new each time.
        if (c.name.empty()) EXPECT_EQ(file.filename().string().size(), 36u) << file;
        else EXPECT_EQ(file.filename(), c.name);
        // Cancelled at once, so the next case again finds exactly one entry and begin() is its
        // own.
        downloads().cancelFirmwareDownloadingFrom(c.link);
    }
}

TEST_F(FirmwareDownloadsTest, LinksThatMayNotBeFetchedAreRefusedAndLeaveNoFolder) {
    // Plain http to a host other than the local one, a link without a scheme, another scheme even
    // to the local host, and an empty link.
    for (std::string bad : {"http://example.com/file.fwu", "downloads/file.fwu", "ftp://127.0.0.1/file.fwu", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(downloads().downloadFirmwareFrom(bad), kDefaultPayload);
        EXPECT_EQ(downloads().firmwareDownloadingStateFor(bad), kDefaultPayload);
        // Cancelling something unknown still counts as success, so callers need not check first.
        EXPECT_EQ(downloads().cancelFirmwareDownloadingFrom(bad), "Success");
    }
    EXPECT_TRUE(entriesOf(temp_.path()).empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FirmwareDownloadsTest, AFolderThatCannotBeMadeIsAnsweredWithTheDefaultPayloadAndItsReason) {
    FirmwareDownloads::Options options;
    // This parent is never created, so making the download's folder inside it fails; the parent is
    // not made on the way.
    options.temporaryDirectory = temp_.path() / "missing";
    FirmwareDownloads missing(options);
    auto expected = kDefaultPayload;
    // Takes the text from the standard library instead of spelling it out, because its wording
    // differs between platforms.
    expected["apiErrorMessage"] = std::make_error_code(std::errc::no_such_file_or_directory).message();
    EXPECT_EQ(missing.downloadFirmwareFrom(link("file.fwu")), expected);
    EXPECT_TRUE(missing.firmwareDownloadings().empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FirmwareDownloadsTest, CancelByLocalPathFindsTheDownloadWhoseFileIsThatFile) {
    for (std::string name : {"one.fwu", "two.fwu"}) {
        server_.answer("GET", FakeUpdateServer::downloadPath(name),
                       FakeUpdateServer::Answer::with(200, name, "application/octet-stream"));
        ASSERT_EQ(downloads().downloadFirmwareFrom(link(name)), "Success");
        ASSERT_EQ(finished(link(name))["state"], "Done");
    }
    fs::path one = downloads().firmwareDownloadings().at(link("one.fwu")).state.path.value();
    fs::path two = downloads().firmwareDownloadings().at(link("two.fwu")).state.path.value();

    // Another name for the same file matches; a copy of it, a missing file and a
    // folder that is not a download do not.
    fs::path copy = temp_.path() / "copy.fwu";
    fs::copy_file(two, copy);
    // None of these is the stored file, so the answer is "Success" while both entries stay.
    for (const fs::path& other : {copy, temp_.path() / "missing.fwu", fs::path(temp_.path())}) {
        EXPECT_EQ(downloads().cancelFirmwareDownloadingFrom(other.string()), "Success");
        EXPECT_EQ(downloads().firmwareDownloadings().size(), 2u) << other;
    }
    fs::path alias = temp_.path() / "alias.fwu";
    // The link's text and folder differ from the stored path, so only resolving it to the same
    // file can match; the folder removed is then the download's, not the alias's.
    fs::create_symlink(two, alias);
    EXPECT_EQ(downloads().cancelFirmwareDownloadingFrom(alias.string()), "Success");
    EXPECT_FALSE(fs::exists(two.parent_path()));
    EXPECT_EQ(downloads().firmwareDownloadings().count(link("two.fwu")), 0u);

    // The extra "." makes the text differ from the stored path although it names the same file.
    EXPECT_EQ(downloads().cancelFirmwareDownloadingFrom((one.parent_path() / "." / one.filename()).string()),
              "Success");
    EXPECT_FALSE(fs::exists(one.parent_path()));
    EXPECT_TRUE(downloads().firmwareDownloadings().empty());
    EXPECT_TRUE(fs::exists(copy));  // the argument's own folder is never removed
}

TEST_F(FirmwareDownloadsTest, CloudkeeperDownloadsBesideTheServerClientsQueue) {
    // The options take a plain pointer to this object, so it is declared before cloudkeeper and
    // destroyed after it.
    sharedmodel::GroupDefaults defaults(std::make_shared<platform::defaults::MemoryStore>());
    ServerClient::Options options;
    options.defaults = &defaults;
    FirmwareDownloads::Options downloadOptions;
    downloadOptions.temporaryDirectory = temp_.path();
    auto cloudkeeper = Cloudkeeper::create(options, downloadOptions);
    // A server operation that hangs holds back every server request, not a download.
    cloudkeeper->serverClient()->queue()->suspend();

    server_.answer("GET", FakeUpdateServer::downloadPath("side.fwu"),
                   FakeUpdateServer::Answer::with(200, "firmware", "application/octet-stream"));
    EXPECT_EQ(cloudkeeper->downloadFirmwareFrom(link("side.fwu")), "Success");
    // finished() would ask the fixture's own downloads_, so this test polls through cloudkeeper.
    json state;
    ASSERT_TRUE(waitUntil(
        [&] { return (state = cloudkeeper->firmwareDownloadingStateFor(link("side.fwu")))["state"] == "Done"; }));
    EXPECT_EQ(readFile(state["pathToFile"].get<std::string>()), "firmware");
    EXPECT_EQ(cloudkeeper->firmwareDownloadings().size(), 1u);
    EXPECT_EQ(cloudkeeper->cancelFirmwareDownloadingFrom(state["pathToFile"].get<std::string>()), "Success");
    EXPECT_TRUE(cloudkeeper->firmwareDownloadings().empty());
    EXPECT_TRUE(entriesOf(temp_.path()).empty());
    // Undoes the suspend before cloudkeeper goes, so its queue is not torn down while suspended.
    cloudkeeper->serverClient()->queue()->resume();
}

}  // namespace
}  // namespace cloudkeeper
