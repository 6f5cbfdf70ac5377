/*
 * Drives a real updater against a fake update server and checks what its delegate is told and what
 * its installer receives. The fixture writes two certificates and points the delegate at the
 * server; a test then publishes a signed feed, starts a check and waits for recorded events. Those
 * events and hand-overs come from other queues, so the recorder and the installer capture each
 * guard their lists with a mutex. Packages and feeds are altered before signing when a later step
 * is under test, and after signing when the signature itself is. The last tests call the feed
 * parser, the version comparison and the desktop installer directly, without a server.
 */
#include "Platform/Updater/Updater.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "Platform/TestSupport/InheritableDescriptor.h"

#include "testing/FakeUpdateServer/FakeUpdateServer.h"
#include "testing/FakeUpdateServer/TestSigning.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace platform::updater {
namespace {

using korvel::testing::FakeUpdateServer;
using korvel::testing::Gate;
using korvel::testing::SigningKey;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = korvel::testing;

struct TempDir : platform::testsupport::TempDirectory {
    TempDir() : TempDirectory("updater-test") {}
};

// Binary mode keeps package bytes unchanged, zero bytes included. A file that cannot be opened
// reads as an empty string, so a missing file shows up as a failed comparison and not as an
// exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isEmptyFolder(const fs::path& path) { return fs::is_empty(path); }

// What the updater told its delegate, in order.
class RecordingDelegate : public UpdaterDelegate {
public:
    // `item` is set only for "found" and `error` only for "aborted", so look at `kind` before
    // dereferencing either.
    struct Event {
        std::string kind;  // "found", "notFound", "aborted"
        std::optional<UpdateItem> item;
        std::optional<archive::ErrorObject> error;
    };

    std::optional<std::string> feed;
    // Counted without the lock: the address is asked on the thread that starts the check, which is
    // the test's own thread here.
    int feedQuestions = 0;

    std::optional<std::string> feedURLStringForUpdater(Updater&) override {
        ++feedQuestions;
        return feed;
    }
    void updaterDidFindValidUpdate(Updater&, const UpdateItem& item) override { add({"found", item, std::nullopt}); }
    void updaterDidNotFindUpdate(Updater&) override { add({"notFound", std::nullopt, std::nullopt}); }
    void updaterDidAbortWithError(Updater&, const archive::ErrorObject& error) override {
        add({"aborted", std::nullopt, error});
    }

    // The events once `count` have arrived (or what came within the limit).
    std::vector<Event> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Counts all events since the recorder was made, not new ones: waitFor(2) after waitFor(1)
        // returns the first event again at index 0. After 30 seconds it returns a shorter list,
        // which is why callers check the size.
        changed_.wait_for(lock, 30s, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    void add(Event e) {
        {
            // The event is stored under the lock and the waiter is woken after the lock is
            // released, so it need not block on the mutex again.
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Packages handed over, with their bytes at the moment of the hand-over.
struct InstallerCapture {
    // Guards the list, which the updater's queue appends to while the test's thread reads it.
    std::mutex mutex;
    std::vector<std::pair<fs::path, std::string>> handed;
    // Passed back as the installer's answer: none means the hand-over worked. Set it before
    // starting the check.
    std::optional<std::string> failure;

    Installer installer() {
        // Captures `this`, so the capture must outlive every call of the returned installer.
        return [this](const fs::path& package) {
            std::lock_guard lock(mutex);
            // The bytes have to be read here, during the hand-over, because a failed hand-over
            // removes the download afterwards.
            handed.emplace_back(package, readFile(package));
            return failure;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return handed.size();
    }
};

// All fields are text, the size too, so that a test can write values no number type would hold,
// such as "-1" or one too large for 64 bits.
struct Release {
    std::string version;
    std::string displayVersion;
    std::string url;
    std::string size;
    std::string sha256;
    std::string signature;
};

// Values go into the attributes unescaped, so a quote or "<" in a field changes the XML itself. An
// empty list gives a well-formed feed with no releases.
std::string feedXML(const std::vector<Release>& releases) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<updates>\n";
    for (const auto& r : releases)
        xml += "  <release version=\"" + r.version + "\" displayVersion=\"" + r.displayVersion + "\">\n" +
               "    <package url=\"" + r.url + "\" size=\"" + r.size + "\" sha256=\"" + r.sha256 + "\" signature=\"" +
               r.signature + "\"/>\n  </release>\n";
    return xml + "</updates>\n";
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes the kernel choose a free one; getsockname then reads back
    // which. The socket never listens and is closed before the number is used.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The error is tested before it is dereferenced, as "found" and "notFound" events carry none.
bool isAbort(const RecordingDelegate::Event& e, UpdaterError code) {
    return e.kind == "aborted" && e.error && archive::errorIs(*e.error, code);
}

std::string describe(const RecordingDelegate::Event& e) {
    return e.kind + (e.error ? " " + e.error->description() : "");
}

const std::string kFeedPath = FakeUpdateServer::filePath("appcast.xml");

class UpdaterTest : public ::testing::Test {
protected:
    // The two certificates come from different keys, so a signature made with one key cannot pass
    // under the other certificate. Both must be in place before an updater starts a check.
    void SetUp() override {
        fs::create_directory(certificates());
        kt::writeFile(certificates() / "certificate.der", kt::certificateFor(releaseKey.get(), "release"));
        kt::writeFile(certificates() / "certificate_dv.der", kt::certificateFor(developmentKey.get(), "development"));
        fs::create_directory(downloads());
        delegate->feed = server.url(kFeedPath);
    }

    fs::path certificates() const { return dir.path() / "Certificates"; }
    fs::path downloads() const { return dir.path() / "Downloads"; }

    // Replaces the delegate queue, download folder and installer of the configuration passed in;
    // other settings, such as the feed bound, stay as the caller set them. Tests that loop put
    // their own recorder in place of the shared delegate before starting a check.
    std::shared_ptr<Updater> makeUpdater(std::string version, UpdaterConfiguration configuration = {}) {
        // A queue of its own lets events arrive while the test's thread blocks in waitFor.
        configuration.delegateQueue = delegateQueue;
        configuration.downloadFolder = downloads();
        configuration.installer = installed.installer();
        auto updater = Updater::create({std::move(version), certificates()}, std::move(configuration));
        updater->setDelegate(delegate);
        return updater;
    }

    // Signs exactly the bytes that are served. Passing another key gives a feed that is well
    // formed but must not verify.
    void publishFeed(const std::string& xml, EVP_PKEY* key) {
        server.answer("GET", kFeedPath, FakeUpdateServer::Answer::with(200, xml, "application/xml"));
        server.answer("GET", kFeedPath + ".sig",
                      FakeUpdateServer::Answer::with(200, kt::signBase64(key, xml), "text/plain"));
    }

    // A package served at /downloads/<name>, and its release entry signed by `key`.
    Release publishPackage(const std::string& version, const std::string& name, const std::string& bytes,
                           EVP_PKEY* key) {
        // The entry returned is true in every field. Tests spoil it afterwards, before building
        // and signing the feed, so that the feed still verifies and only the package check can
        // fail.
        server.answer("GET", FakeUpdateServer::downloadPath(name),
                      FakeUpdateServer::Answer::with(200, bytes, "application/octet-stream"));
        return {version,
                version,
                server.url(FakeUpdateServer::downloadPath(name)),
                std::to_string(bytes.size()),
                kt::sha256Hex(bytes),
                kt::signBase64(key, bytes)};
    }

    TempDir dir;
    SigningKey releaseKey = kt::makeRsaKey();
    SigningKey developmentKey = kt::makeRsaKey();
    FakeUpdateServer server;
    std::shared_ptr<dispatch::Queue> delegateQueue = dispatch::Queue::serial("test.updater.delegate");
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    InstallerCapture installed;
    // The length 12 is needed because the literal contains a zero byte: without it the string
    // would end after the 10 characters before that byte. The whole package is 30,012 bytes.
    const std::string packageBytes = std::string("KORVEL-PKG\0\x01", 12) + std::string(30'000, '\x5a');
};

TEST_F(UpdaterTest, AGoodSignedFeedFindsItsNewestVersion) {
    auto a = publishPackage("1.1.0", "a.deb", "a", releaseKey.get());
    // The newest release stands in the middle, so taking the first or the last fails. Comparing as
    // text fails too: "1.10.0" sorts before "1.3.0", though 10 is greater than 3.
    auto b = publishPackage("1.10.0", "b.deb", "bb", releaseKey.get());
    b.displayVersion = "1.10 (winter)";
    auto c = publishPackage("1.3.0", "c.deb", "ccc", releaseKey.get());
    publishFeed(feedXML({a, b, c}), releaseKey.get());

    auto updater = makeUpdater("1.2.0");
    updater->checkForUpdateInformation();
    auto events = delegate->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, "found") << describe(events[0]);
    EXPECT_EQ(events[0].item->version, "1.10.0");
    EXPECT_EQ(events[0].item->displayVersionString, "1.10 (winter)");
    EXPECT_EQ(events[0].item->packageURL, b.url);
    EXPECT_EQ(events[0].item->packageSize, 2u);
    EXPECT_EQ(delegate->feedQuestions, 1);

    // A silent check downloads and hands over nothing.
    delegateQueue->sync([] {});
    // The empty sync above returns only after the serial queue has finished the blocks queued
    // before it, so the call that delivered "found" is over by now.
    EXPECT_EQ(installed.count(), 0u);
    EXPECT_TRUE(server.requestsTo(FakeUpdateServer::downloadPath("b.deb")).empty());
    EXPECT_EQ(server.requestsTo(kFeedPath).size(), 1u);
    EXPECT_EQ(server.requestsTo(kFeedPath + ".sig").size(), 1u);
    // Needs no wait: "found" is the last event of a silent check, and the check is ended before
    // its last event is queued.
    EXPECT_FALSE(updater->isChecking());
}

TEST_F(UpdaterTest, AFeedWithNothingNewerFindsNoUpdate) {
    // Two ways to have nothing newer: a release equal to the running version, and a feed with no
    // releases. The second must count as "notFound", not as a malformed feed.
    for (std::string feed : {feedXML({publishPackage("1.10.0", "a.deb", "a", releaseKey.get())}), feedXML({})}) {
        publishFeed(feed, releaseKey.get());
        // A fresh recorder for each round, as an event left from the round before would satisfy
        // waitFor(1) at once.
        auto recorder = std::make_shared<RecordingDelegate>();
        recorder->feed = delegate->feed;
        auto updater = makeUpdater("1.10.0");
        updater->setDelegate(recorder);
        updater->checkForUpdateInformation();
        auto events = recorder->waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "notFound") << describe(events[0]);
    }
}

TEST_F(UpdaterTest, FeedsThatCannotBeLoadedParsedOrVerifiedAbortWith1002) {
    // Version 2.0.0 is newer than the running 1.0.0, so a feed believed by mistake would be
    // reported as found and its package requested.
    const std::string good = feedXML({publishPackage("2.0.0", "a.deb", "a", releaseKey.get())});
    SigningKey stranger = kt::makeRsaKey();
    const std::string goodSignature = kt::signBase64(releaseKey.get(), good);
    struct Case {
        std::string name;
        std::string feed;
        std::optional<std::string> signature;  // none: no signature file (404)
        std::optional<std::string> feedURL;    // none: the fake server's feed
        std::uint64_t maxFeedBytes = 1u << 20;
    };
    std::string tampered = good;
    // Changes the release's version and keeps the length. The feed remains well formed, but it is
    // served with the signature of the untouched text.
    tampered.replace(tampered.find("2.0.0"), 5, "9.0.0");
    std::string missingSize = good;
    // Misspelling the attribute keeps the XML well formed. As this text is signed correctly below,
    // only the missing size can make it fail.
    missingSize.replace(missingSize.find("size="), 5, "sise=");
    const std::string malformed = "<updates><release version=\"2.0.0\"";
    // Cases that concern the parser are signed with the release key so that they get past the
    // signature check. The two address cases leave a good feed on the server and change only where
    // the updater looks.
    std::vector<Case> cases = {
        {"unsigned", good, std::nullopt, std::nullopt},
        {"tampered", tampered, goodSignature, std::nullopt},
        {"signed by another key", good, kt::signBase64(stranger.get(), good), std::nullopt},
        {"signed by the development key in a release build", good, kt::signBase64(developmentKey.get(), good),
         std::nullopt},
        {"signature is not base64", good, "not a signature!", std::nullopt},
        {"empty signature", good, "", std::nullopt},
        {"not XML", malformed, kt::signBase64(releaseKey.get(), malformed), std::nullopt},
        {"release without size", missingSize, kt::signBase64(releaseKey.get(), missingSize), std::nullopt},
        {"wrong root", "<feed/>", kt::signBase64(releaseKey.get(), "<feed/>"), std::nullopt},
        {"unreachable", good, goodSignature, "http://127.0.0.1:" + std::to_string(closedPort()) + "/appcast.xml"},
        {"plain http to the network", good, goodSignature, "http://updates.example.org/appcast.xml"},
        {"feed above its bound", good, goodSignature, std::nullopt, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer("GET", kFeedPath, FakeUpdateServer::Answer::with(200, c.feed, "application/xml"));
        if (c.signature)
            server.answer("GET", kFeedPath + ".sig", FakeUpdateServer::Answer::with(200, *c.signature, "text/plain"));
        else server.answer("GET", kFeedPath + ".sig", FakeUpdateServer::Answer::with(404, ""));
        auto recorder = std::make_shared<RecordingDelegate>();
        recorder->feed = c.feedURL.value_or(server.url(kFeedPath));
        UpdaterConfiguration configuration;
        // The last case allows 100 bytes. The feed's first two lines take 49 and the package
        // digest 64, so the feed is above that bound whatever else it holds.
        configuration.maxFeedBytes = c.maxFeedBytes;
        auto updater = makeUpdater("1.0.0", configuration);
        updater->setDelegate(recorder);
        // A user-started check is used so that a wrongly accepted feed would go on to download;
        // the two checks after the loop would then notice.
        updater->checkForUpdates();
        auto events = recorder->waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(isAbort(events[0], UpdaterError::feedUnavailable)) << describe(events[0]);
        EXPECT_EQ(events[0].error->domain, "Updater");
        // The number and the domain are spelled out because isAbort follows the enum and would not
        // notice a changed value.
        EXPECT_EQ(events[0].error->code, 1002);
    }
    EXPECT_EQ(installed.count(), 0u);
    EXPECT_TRUE(server.requestsTo(FakeUpdateServer::downloadPath("a.deb")).empty());
}

// Version 0.1.0 begins "0.", which selects the development certificate. The same feed is signed
// first with the release key and then with the development key, so only the signer decides the
// outcome.
TEST_F(UpdaterTest, ADevelopmentBuildBelievesOnlyTheDevelopmentCertificate) {
    const std::string feed = feedXML({publishPackage("0.9.0", "a.deb", "a", developmentKey.get())});
    struct Case {
        EVP_PKEY* key;
        const char* outcome;
    };
    for (auto c : {Case{releaseKey.get(), "aborted"}, Case{developmentKey.get(), "found"}}) {
        publishFeed(feed, c.key);
        auto recorder = std::make_shared<RecordingDelegate>();
        recorder->feed = delegate->feed;
        auto updater = makeUpdater("0.1.0");
        updater->setDelegate(recorder);
        updater->checkForUpdateInformation();
        auto events = recorder->waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, c.outcome) << describe(events[0]);
    }
}

TEST_F(UpdaterTest, AMissingCertificateAbortsWith1002) {
    // The feed itself is good and signed with the right key, which leaves the absent certificate
    // file as the cause of the abort.
    fs::remove(certificates() / "certificate.der");
    publishFeed(feedXML({publishPackage("2.0.0", "a.deb", "a", releaseKey.get())}), releaseKey.get());
    auto updater = makeUpdater("1.0.0");
    updater->checkForUpdateInformation();
    auto events = delegate->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(isAbort(events[0], UpdaterError::feedUnavailable)) << describe(events[0]);
}

TEST_F(UpdaterTest, NoFeedAddressAbortsWithoutARequest) {
    delegate->feed.reset();
    auto updater = makeUpdater("1.0.0");
    updater->checkForUpdateInformation();
    auto events = delegate->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(isAbort(events[0], UpdaterError::noFeedAddress)) << describe(events[0]);
    // The abort must come before anything is fetched, so the server sees no request at all.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterTest, ASecondCheckWhileOneRunsAbortsAndTheFirstGoesOn) {
    const std::string feed = feedXML({publishPackage("2.0.0", "a.deb", "a", releaseKey.get())});
    publishFeed(feed, releaseKey.get());
    auto gate = std::make_shared<Gate>();
    // The held answer carries the same bytes as the published feed, so the signature already
    // served for it still verifies once the gate opens.
    auto held = FakeUpdateServer::Answer::with(200, feed, "application/xml");
    held.gate = gate;
    server.answer("GET", kFeedPath, held);

    auto updater = makeUpdater("1.0.0");
    updater->checkForUpdateInformation();
    // Waits until the first check's request has reached the server, where the gate holds it; the
    // second check therefore surely overlaps it.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(updater->isChecking());
    updater->checkForUpdateInformation();
    auto events = delegate->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(isAbort(events[0], UpdaterError::checkInProgress)) << describe(events[0]);
    gate->open();
    // Returns both events: index 0 is the refused second check, index 1 the outcome of the first.
    events = delegate->waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, "found") << describe(events[1]);
    EXPECT_EQ(server.requestsTo(kFeedPath).size(), 1u);
}

TEST_F(UpdaterTest, AUserStartedCheckHandsOverTheCheckedPackage) {
    auto release = publishPackage("2.0.0", "korvel_2.0.0_amd64.deb", packageBytes, releaseKey.get());
    publishFeed(feedXML({release}), releaseKey.get());
    auto updater = makeUpdater("1.0.0");
    updater->checkForUpdates();
    auto events = delegate->waitFor(1);
    ASSERT_EQ(events[0].kind, "found") << describe(events[0]);
    // A successful install sends no event after "found", so the end of the check is polled for:
    // 3000 rounds of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && updater->isChecking(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(updater->isChecking());

    // Held to the end of the test, because `path` and `bytes` refer into the guarded list.
    std::lock_guard lock(installed.mutex);
    ASSERT_EQ(installed.handed.size(), 1u);
    const auto& [path, bytes] = installed.handed[0];
    EXPECT_EQ(bytes, packageBytes);
    EXPECT_EQ(path.filename(), "korvel_2.0.0_amd64.deb");
    // The package lies one level down, in a private folder made inside the download folder.
    EXPECT_EQ(path.parent_path().parent_path(), downloads());
    // The mask leaves out special bits such as set-group-ID, and the rest must be owner-only
    // (0700). This also shows that the folder outlives a successful hand-over.
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(delegate->waitFor(1).size(), 1u);  // nothing after "found"
}

TEST_F(UpdaterTest, APackageThatFailsItsChecksIsNeverHandedOver) {
    SigningKey stranger = kt::makeRsaKey();
    struct Case {
        std::string name;
        // Applied to the release after the package is published and before the feed is signed.
        std::function<void(Release&)> spoil;
        UpdaterError code;
    };
    // Each case breaks one property and leaves the others true, so the code names the check that
    // caught it. For the 30,012-byte package the size cases claim 30,011 and 30,013; 1ull << 40 is
    // far above the default bound of 256 MiB.
    std::vector<Case> cases = {
        {"wrong digest", [](Release& r) { r.sha256 = kt::sha256Hex("something else"); },
         UpdaterError::packageDigestMismatch},
        {"signed by another key", [&](Release& r) { r.signature = kt::signBase64(stranger.get(), packageBytes); },
         UpdaterError::packageSignatureInvalid},
        {"signature of other bytes", [&](Release& r) { r.signature = kt::signBase64(releaseKey.get(), "other"); },
         UpdaterError::packageSignatureInvalid},
        {"larger than the feed says", [&](Release& r) { r.size = std::to_string(packageBytes.size() - 1); },
         UpdaterError::packageSizeMismatch},
        {"smaller than the feed says", [&](Release& r) { r.size = std::to_string(packageBytes.size() + 1); },
         UpdaterError::packageSizeMismatch},
        {"above the package bound", [&](Release& r) { r.size = std::to_string(1ull << 40); },
         UpdaterError::packageSizeMismatch},
        {"not on the server", [&](Release& r) { r.url = server.url(FakeUpdateServer::downloadPath("missing.deb")); },
         UpdaterError::packageUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = publishPackage("2.0.0", "korvel.deb", packageBytes, releaseKey.get());
        c.spoil(release);
        publishFeed(feedXML({release}), releaseKey.get());
        auto recorder = std::make_shared<RecordingDelegate>();
        recorder->feed = delegate->feed;
        auto updater = makeUpdater("1.0.0");
        updater->setDelegate(recorder);
        updater->checkForUpdates();
        // "found" is told before the download starts, so a failing package gives two events, the
        // abort second.
        auto events = recorder->waitFor(2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, "found") << describe(events[0]);
        EXPECT_TRUE(isAbort(events[1], c.code)) << describe(events[1]);
        EXPECT_EQ(installed.count(), 0u);
        // Checked with no further wait, so the download has to be removed before the abort reaches
        // the delegate.
        EXPECT_TRUE(isEmptyFolder(downloads()));
    }
}

TEST_F(UpdaterTest, AFailedHandOverAbortsAndRemovesTheDownload) {
    installed.failure = "no installer";
    publishFeed(feedXML({publishPackage("2.0.0", "korvel.deb", packageBytes, releaseKey.get())}), releaseKey.get());
    auto updater = makeUpdater("1.0.0");
    updater->checkForUpdates();
    auto events = delegate->waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(isAbort(events[1], UpdaterError::installerFailed)) << describe(events[1]);
    // The installer was called once: the package passed its checks and only the hand-over failed.
    EXPECT_EQ(installed.count(), 1u);
    EXPECT_TRUE(isEmptyFolder(downloads()));
}

TEST(UpdaterFeedFormat, VersionsCompareByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Missing parts count as 0 (1.2 equals 1.2.0), leading zeros are ignored (01.002 equals 1.2)
    // and a "-beta" ending makes no difference. The very long pair does not fit in 64 bits, so
    // parts cannot simply be converted to integers.
    for (auto c : {Case{"1.10.0", "1.9.9", 1}, Case{"1.2", "1.2.0", 0}, Case{"1.2.0.1", "1.2", 1},
                   Case{"0.9", "1.0", -1}, Case{"01.002", "1.2", 0},
                   Case{"100000000000000000000001", "99999999999999999999999", 1}, Case{"1.2.3-beta", "1.2.3", 0}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // Expects exactly -1, 0 or 1, which is stricter than the sign the header promises.
        EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.expected);
        EXPECT_EQ(Updater::compareVersions(c.b, c.a), -c.expected);
    }
}

TEST(UpdaterFeedFormat, EveryReleaseMustBeWellFormed) {
    const std::string sha(64, 'A');
    auto feed = [&](std::string version, std::string size, std::string digest, std::string signature) {
        return feedXML({{version, "Display", "https://h/p.deb", size, digest, signature}});
    };
    // The well-formed entry is parsed first; each bad one below differs from it, so its rejection
    // can be put down to that difference.
    auto items = Updater::parseFeed(feed("1.2.3", "10", sha, "c2ln"));
    ASSERT_EQ(items.size(), 1u);
    // The digest was given in capitals and must come out in lower case.
    EXPECT_EQ(items[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(items[0].packageSize, 10u);
    // The long size is above the largest 64-bit value, 18446744073709551615, and must be refused,
    // not wrapped or cut. The shortened digest has 63 digits, and the last text is a release with
    // no package.
    for (const auto& bad :
         {feed("1.2.x", "10", sha, "c2ln"), feed("", "10", sha, "c2ln"), feed("1..2", "10", sha, "c2ln"),
          feed("1.2", "0", sha, "c2ln"), feed("1.2", "-1", sha, "c2ln"),
          feed("1.2", "99999999999999999999", sha, "c2ln"), feed("1.2", "10", sha.substr(1), "c2ln"),
          feed("1.2", "10", sha, ""), feed("1.2", "10", sha, "<>"),
          std::string("<updates><release version=\"1\" displayVersion=\"1\"/></updates>")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Updater::parseFeed(bad), std::runtime_error);
    }
}

// The default installer runs "xdg-open" from PATH with the package's path as its
// only argument, never through a shell, and with none of our descriptors beyond
// the standard three.
TEST(UpdaterDesktopInstaller, RunsXdgOpenWithThePathAsItsOneArgument) {
    TempDir dir;
    const fs::path record = dir.path() / "arguments";
    const fs::path descriptors = dir.path() / "descriptors";
    kt::writeFile(dir.path() / "xdg-open", "#!/bin/sh\nls -l /proc/$$/fd > \"" + descriptors.string() +
                                               "\"\n"
                                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                               record.string() +
                                               ".tmp\"\n"
                                               "mv \"" +
                                               record.string() + ".tmp\" \"" + record.string() + "\"\n");
    fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
    // With a shell in between, the spaces would split the path, and the semicolon and $(id) would
    // start commands, leaving a file named "pwned".
    const fs::path package = dir.path() / "korvel 2.0; touch pwned $(id).deb";
    kt::writeFile(package, "package");

    const char* old = std::getenv("PATH");
    // Copied before PATH is changed, because setenv may invalidate the pointer getenv returned.
    // The old folders stay behind the new one, as the script needs ls and mv.
    std::string saved = old ? old : "";
    ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
    // Must be open while the installer is started, so that the child would inherit it if
    // descriptors were not closed.
    const platform::testsupport::InheritableDescriptor ours;
    auto failure = openWithDesktopInstaller(package);
    ::setenv("PATH", saved.c_str(), 1);
    // PATH is restored before this line, as a failed ASSERT leaves the test at once.
    ASSERT_FALSE(failure) << *failure;

    // The installer does not wait for the program, so its output is polled for, up to about 30
    // seconds.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(readFile(record), package.string() + "\n");
    const std::string held = readFile(descriptors);
    // Proves that the listing was really written; otherwise an empty file would pass the next
    // check.
    EXPECT_NE(held.find(" 1 -> "), std::string::npos) << held;
    EXPECT_EQ(held.find(ours.name()), std::string::npos) << held;
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    // A relative "touch pwned" would write to the working directory, so that is checked as well as
    // the temporary folder.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(UpdaterDesktopInstaller, AMissingProgramIsAFailedHandOver) {
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    // An empty folder as the whole PATH means no xdg-open can be found, even on a machine that has
    // one installed.
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    // The failure to start has to come back in the return value, although a program that does
    // start is not waited for.
    auto failure = openWithDesktopInstaller("/tmp/none.deb");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(failure.has_value());
}

}  // namespace
}  // namespace platform::updater
