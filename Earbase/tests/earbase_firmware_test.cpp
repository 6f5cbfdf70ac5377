// The firmware requests against emulated bases: verification, the update flow with
// its private verified copy, the state request and the file identity.
#include "EarbaseTestSupport.h"

#include "testing/FakeUpdateServer/TestSigning.h"
#include "Earlink/Channels/FirmwareUpdateWrapper.h"
#include "Earlink/Support/SecurityWrapper.h"
#include "Gearbase/FWUBookmarks.h"
#include "Platform/Bookmarks/Bookmarks.h"
#include "Simulator/FwuFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace earbase::testing {
namespace {

namespace fs = std::filesystem;
using earlink::FirmwareUpdateWrapper;
using earlink::HsFirmwareUpdate;
using S = earlink::FwuDeviceStatusType;
using P = earlink::FwuDeviceProgressType;
using gearbase::UpdateState;

constexpr std::array<std::uint8_t, 5> kBuildTime{0x24, 0x03, 0x15, 0x10, 0x30};
constexpr std::int64_t kError = 1;

// The library's engine, except that a started update does not run: the state
// request is then fed by hand. It records the files it was given.
class IdleEngine : public earlink::FirmwareEngine {
public:
    bool addPath(const std::string& path, bool a, bool b) override {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        return FirmwareEngine::addPath(path, a, b);
    }
    bool startUpdate() override { return true; }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

// The library's engine, except that its "no device" report, which follows the
// base's announcement of the restart that ends its update, never reaches the
// controller: the base's leaving the bus is then the only sign of the restart.
class EngineWithoutNoDevice : public earlink::FirmwareEngine {
public:
    bool registerForEvents(FwuNotifyCallback notify, FwuStatusCallback status, FwuProgressCallback progress) override {
        forward = status;
        return FirmwareEngine::registerForEvents(notify, &dropNoDevice, progress);
    }

private:
    static void dropNoDevice(std::uint16_t deviceNr, std::uint8_t status) {
        if (status == usbprotocols::FWU_DS_NO_DEVICE) return;
        if (auto f = forward.load()) f(deviceNr, status);
    }
    static inline std::atomic<FwuStatusCallback> forward{nullptr};
};

class EarbaseFirmwareTest : public EarbaseFixture {
protected:
    void SetUp() override {
        EarbaseFixture::SetUp();
        if (HasFatalFailure()) return;
        std::string pattern = (fs::temp_directory_path() / "earbase-fwu-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        fs::create_directory(temporary());
        fs::create_directory(folder / "Certificates");
        korvel::testing::writeFile(folder / "Certificates" / "certificate.der",
                                   korvel::testing::certificateFor(key.get()));
        wrapper = std::make_shared<earlink::SecurityWrapper>(std::string("1.0.0"), folder / "Certificates");
        const auto& fwu = HsFirmwareUpdate::shared();
        fwu->setFwuEnabled(true);  // clears what an earlier test left
        fwu->setFwuEnabled(false);
        fwu->setFwuFilePath(std::nullopt);
    }

    void TearDown() override {
        FirmwareUpdateWrapper::installEngine(nullptr);
        FirmwareUpdateVeneer::FirmwareUpdate_SetTimings({});  // what a test made the engine wait
        FirmwareUpdateWrapper::stopUpdate();
        FirmwareUpdateWrapper::removeAllPaths();
        HsFirmwareUpdate::shared()->setFwuFilePath(std::nullopt);
        EarbaseFixture::TearDown();
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }

    Earbase::Options firmwareOptions() {
        auto options = shortOptions();
        options.pingInterval = 0.1;
        options.pingLeeway = 0.01;
        options.temporaryDirectory = temporary();
        auto check = wrapper;
        options.verifySignature = [check](const fs::path& f, const fs::path& s) { return check->verify(f, s); };
        return options;
    }
    std::shared_ptr<Earbase> startFirmware() { return start(firmwareOptions()); }

    fs::path temporary() const { return folder / "tmp"; }
    std::set<std::string> temporaryFolders() const {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(temporary())) out.insert(e.path().filename().string());
        return out;
    }

    simulator::Bytes baseFile(std::uint32_t deviceId = 0x00120004, std::size_t payloadSize = 5000,
                              std::uint8_t seed = 3) const {
        simulator::Bytes payload(payloadSize);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return simulator::buildFwuFile(deviceId, "M44 Base", "EU", kBuildTime, payload);
    }
    simulator::Bytes combinedFile() const {
        simulator::Bytes payload(12288, 0xA5);
        const auto inner = baseFile(0x00120004, 3000);
        payload.insert(payload.end(), inner.begin(), inner.end());
        return simulator::buildFwuFile(simulator::kOtaContainerId, "OTA Pack", "", kBuildTime, payload);
    }
    std::string write(const std::string& name, const simulator::Bytes& bytes) const {
        const auto path = (folder / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string signatureOf(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto sig = path + ".sig";
        korvel::testing::writeFile(sig, korvel::testing::signBase64(key.get(), bytes));
        return sig;
    }

    gearbase::OptionalError verify(const std::string& firmware, const std::string& signature) {
        return std::get<0>(
            ask<gearbase::OptionalError>([&](auto done) { earbase->verifyFirmwareAtURL(firmware, signature, done); }));
    }
    gearbase::OptionalError startUpdate(const std::string& serial, const std::string& path) {
        return std::get<0>(ask<gearbase::OptionalError>([&](auto done) {
            earbase->startFirmwareUpdateWithURL(gearbase::DeviceID::fromSerialNumber(serial), path, done);
        }));
    }
    gearbase::OptionalError stopUpdate(const std::string& serial) {
        return std::get<0>(ask<gearbase::OptionalError>(
            [&](auto done) { earbase->stopFirmwareUpdate(gearbase::DeviceID::fromSerialNumber(serial), done); }));
    }
    // Completes the update of the base `serial`; the open one when no base is named.
    gearbase::OptionalError completeUpdate(const std::string& serial = {}) {
        const auto id = serial.empty() ? gearbase::DeviceID::empty() : gearbase::DeviceID::fromSerialNumber(serial);
        return std::get<0>(ask<gearbase::OptionalError>([&](auto done) { earbase->completeFirmwareUpdate(id, done); }));
    }
    // A verified single image, started on the base `serial` with the library's engine.
    gearbase::OptionalError startVerified(const std::string& serial, const std::string& name = "update.fwu") {
        const auto path = write(name, baseFile());
        EXPECT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
        return startUpdate(serial, path);
    }
    bool stateStartsWith(const std::string& serial, const std::string& prefix) {
        return stateText(serial).rfind(prefix, 0) == 0;
    }
    // The state of the update of the base `serial`; of the update opened last when
    // no base is named.
    std::pair<std::shared_ptr<gearbase::FirmwareUpdateState>, gearbase::OptionalError> state(
        const std::string& serial = {}) {
        const auto id = serial.empty() ? gearbase::DeviceID::empty() : gearbase::DeviceID::fromSerialNumber(serial);
        auto [s, e] = ask<std::shared_ptr<gearbase::FirmwareUpdateState>, gearbase::OptionalError>(
            [&](auto done) { earbase->firmwareUpdateState(id, done); });
        return {s, e};
    }
    // The state as "STATE PERCENT" or "none PERCENT", followed by " TYPE" when the
    // reply carries an error beside it; without a state, the error's type.
    std::string stateText(const std::string& serial = {}) {
        auto [s, e] = state(serial);
        if (!s) return typeOf(e);
        auto text = (s->state() ? std::to_string(static_cast<int>(*s->state())) : std::string("none")) + " " +
                    std::to_string(s->percent());
        if (e) text += " " + typeOf(e);
        return text;
    }
    std::pair<std::shared_ptr<gearbase::FirmwareInfo>, gearbase::OptionalError> info(const std::string& path) {
        auto [i, e] = ask<std::shared_ptr<gearbase::FirmwareInfo>, gearbase::OptionalError>(
            [&](auto done) { earbase->firmwareInfo(path, done); });
        return {i, e};
    }
    // A verified single image of the first base, started with the idle engine.
    std::shared_ptr<IdleEngine> startIdle(const std::string& serial, const simulator::Bytes& bytes) {
        auto engine = std::make_shared<IdleEngine>();
        FirmwareUpdateWrapper::installEngine(engine);
        const auto path = write("idle.fwu", bytes);
        EXPECT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
        EXPECT_EQ(typeOf(startUpdate(serial, path)), "no error");
        return engine;
    }
    int pings(std::size_t i = 0) const { return base(i).state().call.pings; }

    fs::path folder;
    korvel::testing::SigningKey key = korvel::testing::makeRsaKey();
    std::shared_ptr<earlink::SecurityWrapper> wrapper;
};

simulator::BaseOptions k20Base() {
    simulator::BaseOptions options;
    options.identity = *simulator::identityOf(0x3C5E, 0xA020);
    return options;
}
simulator::BaseState k20State() {
    simulator::BaseState state;
    state.deviceType = simulator::deviceTypeOf("K20");
    return state;
}

// ---- verification ----

TEST_F(EarbaseFirmwareTest, VerificationOutcomes) {
    startFirmware();
    const auto firmware = write("base.fwu", baseFile());
    const auto good = signatureOf(firmware);
    const auto other = write("other.fwu", baseFile(0x00120004, 5000, 9));
    korvel::testing::writeFile(folder / "text.sig", std::string("%%%% #### !!!! ****"));
    ASSERT_EQ(mkfifo((folder / "fifo.fwu").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string firmware, signature;
        std::string type;
        std::string message;  // empty: any
        bool errorLine;
    };
    const std::string missing = (folder / "missing.fwu").string();
    const std::vector<Case> cases{
        {"valid pair", firmware, good, "no error", "no error", false},
        {"no signature, no firmware", missing, missing + ".sig", "ERROR_FWU_MISSING_SIGNATURE_FILE",
         "Missing firmware signature file", false},
        {"no signature", firmware, missing + ".sig", "ERROR_FWU_MISSING_SIGNATURE_FILE",
         "Missing firmware signature file", false},
        {"no firmware", missing, good, "ERROR_FWU_VERIFICATION_FAIL",
         "Missing firmware file: " + missing + " is gone (No such file or directory)", true},
        {"signature of another file", other, good, "ERROR_FWU_VERIFICATION_FAIL", "", true},
        {"signature not base64", firmware, (folder / "text.sig").string(), "ERROR_FWU_VERIFICATION_FAIL",
         "SecurityWrapper.verifySignature() returned: false", true},
        {"firmware is a FIFO", (folder / "fifo.fwu").string(), good, "ERROR_FWU_VERIFICATION_FAIL", "", true},
        {"firmware is a folder", folder.string(), good, "ERROR_FWU_VERIFICATION_FAIL", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const auto error = verify(c.firmware, c.signature);
        EXPECT_EQ(typeOf(error), c.type);
        if (!c.message.empty()) {
            EXPECT_EQ(messageOf(error), c.message);
        }
        const auto errors = logs.messages(kError);
        if (c.errorLine) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], line(messageOf(error)));
        } else {
            EXPECT_TRUE(errors.empty());
        }
        if (c.type == "no error") {
            EXPECT_EQ(logs.count(line("SecurityWrapper.verifySignature() returned: true")), 1u);
        }
    }
    // No private copy is left behind.
    EXPECT_TRUE(temporaryFolders().empty());
}

TEST_F(EarbaseFirmwareTest, VerificationWithoutAUsableKeyAnswersFalse) {
    auto options = firmwareOptions();
    auto empty = std::make_shared<earlink::SecurityWrapper>(std::string("1.0.0"), folder / "NoCertificates");
    options.verifySignature = [empty](const fs::path& f, const fs::path& s) { return empty->verify(f, s); };
    start(options);
    const auto firmware = write("base.fwu", baseFile());
    const auto error = verify(firmware, signatureOf(firmware));
    EXPECT_EQ(typeOf(error), "ERROR_FWU_VERIFICATION_FAIL");
    EXPECT_EQ(messageOf(error), "SecurityWrapper.verifySignature() returned: false");
    EXPECT_EQ(logs.count(line("SecurityWrapper.verifySignature() returned: false")), 2u);
}

TEST_F(EarbaseFirmwareTest, VerificationByBookmarkOpensAndClosesAccess) {
    startFirmware();
    const auto firmware = write("base.fwu", baseFile());
    const auto signature = signatureOf(firmware);
    const auto fwMark = gearbase::bookmark(firmware);
    const auto sigMark = gearbase::bookmark(signature);
    auto byBookmark = [&](const gearbase::Bytes& f, const gearbase::Bytes& s) {
        return std::get<0>(
            ask<gearbase::OptionalError>([&](auto done) { earbase->verifyFirmwareAtBookmark(f, s, done); }));
    };
    auto noAccessOpen = [&] {
        return platform::bookmarks::accessCount(firmware) == 0 && platform::bookmarks::accessCount(signature) == 0;
    };
    EXPECT_EQ(typeOf(byBookmark(fwMark, sigMark)), "no error");
    EXPECT_TRUE(noAccessOpen());

    // Unresolvable signature data: the platform's error; the firmware's access ended.
    const auto error = byBookmark(fwMark, gearbase::Bytes{1, 2, 3});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Platform.BookmarkError");
    EXPECT_TRUE(noAccessOpen());

    // A replaced firmware file: stale, and the signature is never opened.
    const auto staleMark = gearbase::bookmark(firmware);
    write("base.new", baseFile());  // a new file (another inode) in its place
    fs::rename(folder / "base.new", firmware);
    const auto stale = byBookmark(staleMark, sigMark);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(platform::archive::errorIs(*stale, gearbase::FWUBookmarksError::isStale));
    EXPECT_TRUE(noAccessOpen());
}

// ---- file identity ----

TEST_F(EarbaseFirmwareTest, FirmwareInfoOfPlainFilesAndContainers) {
    startFirmware();
    auto [plain, plainError] = info(write("base.fwu", baseFile()));
    ASSERT_TRUE(plain) << typeOf(plainError);
    EXPECT_EQ(plain->deviceIdentifier(), "00120004");  // leading zeros kept
    EXPECT_EQ(plain->modelName(), "M44 Base");
    EXPECT_EQ(plain->buildTime(), "2024-03-15 10:30");

    logs.clear();
    auto [container, containerError] = info(write("combined.fwu", combinedFile()));
    ASSERT_TRUE(container) << typeOf(containerError);
    EXPECT_EQ(container->deviceIdentifier(), "4F544131");
    EXPECT_EQ(container->modelName(), "M44 Base");
    EXPECT_EQ(container->buildTime(), "2024-03-15 10:30");
    EXPECT_EQ(logs.count(line("Bytes skipped: 12360")), 1u);
    EXPECT_EQ(logs.count(line("Adjusted firmwareInfo.modelName: M44 Base")), 1u);
    EXPECT_EQ(logs.count(line("Leaving function: firmwareInfo(for:completion:)")), 1u);
    EXPECT_TRUE(temporaryFolders().empty());

    logs.clear();
    auto [none, error] = info(write("garbage.fwu", simulator::Bytes(200, 0x11)));
    EXPECT_FALSE(none);
    ASSERT_TRUE(error);
    EXPECT_TRUE(platform::archive::errorIs(*error, gearbase::GearbaseError::fwuStatus));
    EXPECT_TRUE(error->userInfo.empty());
    EXPECT_EQ(logs.count(line("firmwareInfo(for:completion:) - getFileInfo returned false")), 1u);
    EXPECT_TRUE(temporaryFolders().empty());
}

// ---- the state table ----

TEST_F(EarbaseFirmwareTest, StateBeforeAnyUpdateIsZeroWithoutState) {
    startFirmware();
    auto [s, e] = state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(e);
    EXPECT_EQ(s->percent(), 0);
    EXPECT_FALSE(s->state());
}

struct StateCase {
    const char* name;
    std::optional<S> statusFP;
    std::optional<P> progressFP;
    int percentageFP;
    std::optional<S> statusPP;
    std::optional<P> progressPP;
    int percentagePP;
    std::optional<UpdateState> state;
    int percent;
    const char* errorPhase;  // a fwuStatus error with this phase
};

void feed(const StateCase& c) {
    const auto& fwu = HsFirmwareUpdate::shared();
    fwu->setFwuEnabled(true);  // a clean snapshot
    if (c.statusFP) fwu->fwuStatusCallback(0, *c.statusFP);
    if (c.progressFP) fwu->fwuProgressCallback(0, *c.progressFP, static_cast<std::uint8_t>(c.percentageFP));
    if (c.statusPP) fwu->fwuStatusCallback(1, *c.statusPP);
    if (c.progressPP) fwu->fwuProgressCallback(1, *c.progressPP, static_cast<std::uint8_t>(c.percentagePP));
}

TEST_F(EarbaseFirmwareTest, PhaseTableOfASingleImage) {
    // The idle engine's base never restarts: a restart reported ends soon.
    auto options = firmwareOptions();
    options.firmwareRestartTimeout = 200ms;
    start(options);
    auto& plugged = plug();
    const auto N = std::nullopt;
    const std::vector<StateCase> cases{
        // From the start's success on, the answer carries a state.
        {"status absent", N, P::PS_WRITING, 50, N, N, 0, UpdateState::updatePending, 3, nullptr},
        {"pending, no progress", S::DS_UPDATE_PENDING, N, 0, N, N, 0, UpdateState::updatePending, 3, nullptr},
        {"checking 0", S::DS_UPDATE_IN_PROGRESS, P::PS_CHECKING, 0, N, N, 0, UpdateState::checking, 4, nullptr},
        {"checking 100", S::DS_UPDATE_IN_PROGRESS, P::PS_CHECKING, 100, N, N, 0, UpdateState::checking, 11, nullptr},
        {"erasing 100", S::DS_UPDATE_PENDING, P::PS_ERASING, 100, N, N, 0, UpdateState::erasing, 25, nullptr},
        {"writing 50", S::DS_UPDATE_IN_PROGRESS, P::PS_WRITING, 50, N, N, 0, UpdateState::writing, 50, nullptr},
        {"writing 255 clamped", S::DS_UPDATE_IN_PROGRESS, P::PS_WRITING, 255, N, N, 0, UpdateState::writing, 75,
         nullptr},
        {"verifying 100", S::DS_UPDATE_IN_PROGRESS, P::PS_VERIFYING, 100, N, N, 0, UpdateState::verifying, 97, nullptr},
        {"no device", S::DS_NO_DEVICE, P::PS_WRITING, 10, N, N, 0, UpdateState::deviceRestarting, 98, nullptr},
        {"up to date", S::DS_UP_TO_DATE, N, 0, N, N, 0, UpdateState::upToDate, 100, nullptr},
        {"unknown", S::DS_UNKNOWN, N, 0, N, N, 0, UpdateState::unknown, 0, nullptr},
        {"headset ignored", S::DS_UPDATE_IN_PROGRESS, P::PS_WRITING, 0, S::DS_UPDATE_IN_PROGRESS, P::PS_WRITING, 90,
         UpdateState::writing, 26, nullptr},
        {"idle progress", S::DS_UPDATE_IN_PROGRESS, P::PS_IDLE, 0, N, N, 0, N, 0, "Idle"},
        {"max progress", S::DS_UPDATE_PENDING, P::PS_MAX, 0, N, N, 0, N, 0, "<unknown>"},
        {"no files", S::DS_NO_FILES_FOUND, N, 0, N, N, 0, N, 0, "No files found"},
        {"blocked", S::DS_BLOCKED, N, 0, N, N, 0, N, 0, "Blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An update of its own for each case: a failure or an end closes it.
        startIdle(plugged.serial, baseFile());
        feed(c);
        auto [s, e] = state();
        if (c.errorPhase) {
            EXPECT_FALSE(s);
            EXPECT_EQ(typeOf(e), "ERROR_FWU_STATUS");
            EXPECT_EQ(messageOf(e),
                      std::string("Status received from the FirmwareUpdate component is ") + c.errorPhase);
            EXPECT_EQ(gearbase::gearbaseErrorPayloadOrDefault(*e).at("messageParams"),
                      nlohmann::json::array({c.errorPhase}));
            // The update ends failed: every base is served again.
            EXPECT_TRUE(waitUntil([] { return !HsFirmwareUpdate::shared()->fwuEnabled(); }));
        } else {
            ASSERT_TRUE(s) << typeOf(e);
            EXPECT_EQ(s->state(), c.state);
            EXPECT_EQ(s->percent(), c.percent);
        }
        if (HsFirmwareUpdate::shared()->fwuEnabled()) stopUpdate(plugged.serial);
        ASSERT_TRUE(waitUntil([] { return !HsFirmwareUpdate::shared()->fwuEnabled(); }));
    }
}

TEST_F(EarbaseFirmwareTest, PhaseTableOfACombinedImage) {
    auto options = firmwareOptions();
    options.firmwareRestartTimeout = 200ms;
    start(options);
    auto& plugged = plug(k20State(), k20Base());
    const auto N = std::nullopt;
    const std::vector<StateCase> cases{
        {"base writing 50", S::DS_UPDATE_IN_PROGRESS, P::PS_WRITING, 50, N, N, 0, UpdateState::writing, 25, nullptr},
        {"base pending", S::DS_UPDATE_PENDING, N, 0, N, N, 0, UpdateState::updatePending, 1, nullptr},
        {"base verifying 100", S::DS_UPDATE_IN_PROGRESS, P::PS_VERIFYING, 100, N, N, 0, UpdateState::verifying, 48,
         nullptr},
        {"base up to date, headset silent", S::DS_UP_TO_DATE, N, 0, N, N, 0, UpdateState::updatePending, 50, nullptr},
        {"base restarting", S::DS_NO_DEVICE, N, 0, N, N, 0, UpdateState::deviceRestarting, 49, nullptr},
        {"headset unknown: base reports", S::DS_UPDATE_IN_PROGRESS, P::PS_WRITING, 50, S::DS_UNKNOWN, N, 0,
         UpdateState::writing, 25, nullptr},
        {"headset pending", S::DS_UP_TO_DATE, N, 0, S::DS_UPDATE_PENDING, N, 0, UpdateState::updatePending, 51,
         nullptr},
        {"headset writing 50", S::DS_UP_TO_DATE, N, 0, S::DS_UPDATE_IN_PROGRESS, P::PS_WRITING, 50,
         UpdateState::writing, 75, nullptr},
        {"headset verifying 99", S::DS_UP_TO_DATE, N, 0, S::DS_UPDATE_IN_PROGRESS, P::PS_VERIFYING, 99,
         UpdateState::verifying, 98, nullptr},
        {"headset verifying 100", S::DS_UP_TO_DATE, N, 0, S::DS_UPDATE_IN_PROGRESS, P::PS_VERIFYING, 100,
         UpdateState::deviceRestarting, 99, nullptr},
        {"headset up to date", S::DS_UP_TO_DATE, N, 0, S::DS_UP_TO_DATE, N, 0, UpdateState::upToDate, 100, nullptr},
        {"headset blocked", S::DS_UP_TO_DATE, N, 0, S::DS_BLOCKED, N, 0, N, 0, "Blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An update of its own for each case: a failure or an end closes it.
        startIdle(plugged.serial, combinedFile());
        feed(c);
        auto [s, e] = state();
        if (HsFirmwareUpdate::shared()->fwuEnabled()) stopUpdate(plugged.serial);
        ASSERT_TRUE(waitUntil([] { return !HsFirmwareUpdate::shared()->fwuEnabled(); }));
        if (c.errorPhase) {
            EXPECT_FALSE(s);
            EXPECT_EQ(messageOf(e),
                      std::string("Status received from the FirmwareUpdate component is ") + c.errorPhase);
        } else {
            ASSERT_TRUE(s) << typeOf(e);
            EXPECT_EQ(s->state(), c.state);
            EXPECT_EQ(s->percent(), c.percent);
        }
    }
}

// ---- the OTA strip ----

TEST_F(EarbaseFirmwareTest, OnlyMxxBasesUpdateFromTheInnerFileOfAContainer) {
    startFirmware();
    const auto container = combinedFile();
    const simulator::Bytes inner(container.begin() + 12360, container.end());
    struct Case {
        const char* name;
        simulator::BaseState state;
        simulator::BaseOptions options;
        simulator::Bytes expected;
    };
    for (auto& c :
         {Case{"M44 strips", {}, {}, inner}, Case{"K20 keeps the container", k20State(), k20Base(), container}}) {
        SCOPED_TRACE(c.name);
        auto& plugged = plug(c.state, c.options);
        auto engine = startIdle(plugged.serial, container);
        ASSERT_EQ(engine->paths().size(), 1u);
        std::ifstream in(engine->paths()[0], std::ios::binary);
        const simulator::Bytes handed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(handed, c.expected);
        // The file handed over lives in a private folder the start made.
        const auto handedFolder = fs::path(engine->paths()[0]).parent_path();
        EXPECT_EQ(handedFolder.parent_path(), temporary());
        EXPECT_EQ(fs::status(handedFolder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(typeOf(completeUpdate()), "no error");
        EXPECT_TRUE(temporaryFolders().empty());
    }
}

// ---- only verified firmware reaches a base ----

TEST_F(EarbaseFirmwareTest, UnverifiedOrChangedFilesNeverReachTheBase) {
    startFirmware();
    auto& plugged = plug();
    const auto unverified = write("unverified.fwu", baseFile());
    auto error = startUpdate(plugged.serial, unverified);
    EXPECT_EQ(typeOf(error), "ERROR_FWU_VERIFICATION_FAIL");
    EXPECT_EQ(messageOf(error), "Firmware file was not verified");

    const auto changed = write("changed.fwu", baseFile(0x00120004, 5000, 5));
    ASSERT_EQ(typeOf(verify(changed, signatureOf(changed))), "no error");
    write("changed.fwu", baseFile(0x00120004, 5000, 6));
    error = startUpdate(plugged.serial, changed);
    EXPECT_EQ(messageOf(error), "Firmware file was not verified");

    // Nothing was written and the flow is idle with its pings running.
    EXPECT_EQ(base().firmware().sessionsStarted, 0);
    EXPECT_EQ(base().firmware().bytesReceived, 0u);
    EXPECT_FALSE(HsFirmwareUpdate::shared()->fwuEnabled());
    EXPECT_TRUE(temporaryFolders().empty());
    const int before = pings();
    EXPECT_TRUE(waitUntil([&] { return pings() > before + 2; }));
}

TEST_F(EarbaseFirmwareTest, AFifoOrFolderPathIsRefusedWithoutBlocking) {
    startFirmware();
    auto& plugged = plug();
    ASSERT_EQ(mkfifo((folder / "fifo.fwu").c_str(), 0600), 0);
    // The client gets the reason with the error, and the file it is about.
    const std::string missing = std::strerror(ENOENT);
    for (const auto& [path, reason] :
         std::vector<std::pair<std::string, std::string>>{{(folder / "fifo.fwu").string(), "Not a regular file"},
                                                          {folder.string(), "Not a regular file"},
                                                          {"/dev/zero", "Not a regular file"},
                                                          {(folder / "missing.fwu").string(), missing}}) {
        SCOPED_TRACE(path);
        const auto error = startUpdate(plugged.serial, path);  // returns: the command thread is not held
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, std::string(std::generic_category().name()));
        const auto description = error->userInfo.find("description");
        ASSERT_NE(description, error->userInfo.end()) << error->description();
        EXPECT_NE(description->second.dump().find(reason), std::string::npos) << error->description();
        EXPECT_NE(description->second.dump().find(path), std::string::npos) << error->description();
        EXPECT_FALSE(HsFirmwareUpdate::shared()->fwuEnabled());
    }
    EXPECT_EQ(base().firmware().sessionsStarted, 0);
}

// A firmware file that is gone once it was chosen, and a private copy for which
// the disk has no room, are said as they are, with the system's reason: in the
// verification (its error type unchanged) and in the start (the platform's error,
// with the system's code). Nothing is written to the base, and no copy is left.
TEST_F(EarbaseFirmwareTest, AFileGoneOrNoRoomForItsCopyIsSaidAsItIs) {
    auto full = std::make_shared<std::atomic<bool>>(false);
    auto options = firmwareOptions();
    options.writeFirmwareCopy = [full](const std::string& path, std::span<const std::uint8_t> bytes) {
        if (*full)
            throw fs::filesystem_error("Cannot write file", path, std::make_error_code(std::errc::no_space_on_device));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    start(options);
    auto& plugged = plug();
    const auto gone = write("gone.fwu", baseFile());
    const auto goneSignature = signatureOf(gone);
    ASSERT_EQ(typeOf(verify(gone, goneSignature)), "no error");
    const auto kept = write("kept.fwu", baseFile(0x00120004, 5000, 5));
    const auto keptSignature = signatureOf(kept);
    ASSERT_EQ(typeOf(verify(kept, keptSignature)), "no error");
    fs::remove(gone);

    const std::string goneText = "Missing firmware file: " + gone + " is gone (" + std::strerror(ENOENT) + ")";
    const std::string noRoomText =
        "No room to copy the firmware file into " + temporary().string() + ": " + std::strerror(ENOSPC);
    struct Case {
        const char* name;
        bool start;  // else the verification
        std::string path;
        bool diskFull;
        int code;  // of the start's error
        std::string text;
    };
    const std::vector<Case> cases{
        {"verification of a file gone", false, gone, false, 0, goneText},
        {"verification without room for the copy", false, kept, true, 0, noRoomText},
        {"start of a file gone", true, gone, false, ENOENT, goneText},
        {"start without room for the copy", true, kept, true, ENOSPC, noRoomText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *full = c.diskFull;
        logs.clear();
        if (!c.start) {
            const auto error = verify(c.path, c.path == gone ? goneSignature : keptSignature);
            EXPECT_EQ(typeOf(error), "ERROR_FWU_VERIFICATION_FAIL");
            EXPECT_EQ(messageOf(error), c.text);
            EXPECT_TRUE(paramsOf(error).empty());
            EXPECT_EQ(logs.messages(kError), std::vector<std::string>{line(c.text)});
        } else {
            const auto error = startUpdate(plugged.serial, c.path);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, std::string(std::generic_category().name()));
            EXPECT_EQ(error->code, c.code);
            // The client reads the description as the message of an unknown error.
            EXPECT_EQ(typeOf(error), "ERROR_UNKNOWN");
            EXPECT_EQ(messageOf(error), c.text);
            EXPECT_FALSE(HsFirmwareUpdate::shared()->fwuEnabled());
        }
        EXPECT_TRUE(temporaryFolders().empty());
    }
    EXPECT_EQ(base().firmware().sessionsStarted, 0);
}

// A temporary directory that cannot hold the private copy is named, with the
// system's reason.
TEST_F(EarbaseFirmwareTest, ATemporaryDirectoryThatCannotHoldTheCopyIsNamed) {
    auto options = firmwareOptions();
    options.temporaryDirectory = folder / "a-file";
    korvel::testing::writeFile(options.temporaryDirectory, std::string("not a folder"));
    start(options);
    const auto firmware = write("base.fwu", baseFile());
    const auto error = verify(firmware, signatureOf(firmware));
    EXPECT_EQ(typeOf(error), "ERROR_FWU_VERIFICATION_FAIL");
    EXPECT_EQ(messageOf(error), "The firmware file could not be copied into " + options.temporaryDirectory.string() +
                                    ": " + std::strerror(ENOTDIR));
}

TEST_F(EarbaseFirmwareTest, AFailedSecondStartEndsIdleWithPingsRunning) {
    startFirmware();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto firstSerial = plug().serial;
    const auto secondSerial = plug().serial;
    startIdle(firstSerial, baseFile());
    const auto& fwu = HsFirmwareUpdate::shared();
    ASSERT_TRUE(fwu->fwuEnabled());
    const int suspended = pings(0);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(pings(0), suspended + 1);  // at most one already under way

    // While the first update is under way, a start for the other base is refused
    // before anything is done.
    const auto unverified = write("unverified.fwu", baseFile(0x00120004, 4000, 1));
    auto error = startUpdate(secondSerial, unverified);
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_BUSY");
    EXPECT_EQ(messageOf(error), "Device is being updated, try again later.");
    // It names the base under update.
    const auto named = paramsOf(error);
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[0], gearbase::DeviceID::fromSerialNumber(firstSerial)->key());
    EXPECT_EQ(named[2], firstSerial);
    EXPECT_TRUE(fwu->fwuEnabled());
    EXPECT_EQ(fwu->hidDevice()->serialNumber(), firstSerial);
    EXPECT_EQ(temporaryFolders().size(), 1u);

    // Once it has ended, a second, unverified start for the other base closes it,
    // fails and ends idle.
    fwu->fwuStatusCallback(0, S::DS_UP_TO_DATE);
    error = startUpdate(secondSerial, unverified);
    EXPECT_EQ(messageOf(error), "Firmware file was not verified");
    EXPECT_FALSE(fwu->fwuEnabled());
    EXPECT_FALSE(fwu->fwuFilePath());
    EXPECT_TRUE(temporaryFolders().empty());
    const int first0 = pings(0), second0 = pings(1);
    EXPECT_TRUE(waitUntil([&] { return pings(0) > first0 + 2 && pings(1) > second0 + 2; }));
    // The lists answer again; the first base's update answers as it ended.
    auto [devices, listError] = list(&Earbase::devicesLite);
    EXPECT_EQ(typeOf(listError), "no error");
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_EQ(stateText(firstSerial), "7 100");
    EXPECT_EQ(stateText(secondSerial), "none 0");
}

TEST_F(EarbaseFirmwareTest, RemovingTheBaseUnderUpdateEndsTheUpdateAtOnce) {
    startFirmware();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto updated = plug().serial;
    const auto other = plug().serial;
    startIdle(updated, baseFile());
    const auto& fwu = HsFirmwareUpdate::shared();
    ASSERT_TRUE(fwu->fwuEnabled());
    ASSERT_EQ(temporaryFolders().size(), 1u);
    const int others = pings(1);
    ASSERT_TRUE(waitUntil([&] { return pings(1) > others + 2; }));  // the other base's pings go on

    base(0).unplug();
    ASSERT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->removed(), keyOf(updated)) == 1; }));
    // Ended before the removal was announced: guard released, engine and files let go.
    EXPECT_FALSE(fwu->fwuEnabled());
    EXPECT_FALSE(fwu->fwuFilePath());
    EXPECT_EQ(fwu->hidDevice(), nullptr);
    EXPECT_TRUE(temporaryFolders().empty());
    auto [s, e] = state();
    EXPECT_FALSE(s);
    EXPECT_EQ(typeOf(e), "ERROR_DEVICE_REMOVED");
    EXPECT_EQ(messageOf(e), "The device was removed during its firmware update.");
    EXPECT_TRUE(logs.hasContaining("Firmware update of device " + updated + " ended: The device was removed"));
    // Every request is served again; the other base keeps its pings.
    auto [devices, listError] = list(&Earbase::devicesLite);
    EXPECT_EQ(typeOf(listError), "no error");
    EXPECT_EQ(devices.size(), 1u);
    const int later = pings(1);
    EXPECT_TRUE(waitUntil([&] { return pings(1) > later + 2; }));
    // A second removal report of that base changes nothing more.
    onClientQueue([&] { earbase->hidDeviceRemovedCallback(updated); });
    EXPECT_EQ(typeOf(state().second), "ERROR_DEVICE_REMOVED");
}

TEST_F(EarbaseFirmwareTest, ASuccessfulSecondStartForAnotherBaseResumesTheFirstBasesPings) {
    startFirmware();
    const auto firstSerial = plug().serial;
    const auto secondSerial = plug().serial;
    startIdle(firstSerial, baseFile());
    HsFirmwareUpdate::shared()->fwuStatusCallback(0, S::DS_UP_TO_DATE);
    const auto path = write("second.fwu", baseFile(0x00120004, 4000, 2));
    ASSERT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
    ASSERT_EQ(typeOf(startUpdate(secondSerial, path)), "no error");
    EXPECT_EQ(temporaryFolders().size(), 1u);  // the first update's folder is gone
    const int first0 = pings(0);
    EXPECT_TRUE(waitUntil([&] { return pings(0) > first0 + 2; }));
    EXPECT_EQ(HsFirmwareUpdate::shared()->hidDevice()->serialNumber(), secondSerial);
    // Each base's state is its own update's.
    EXPECT_EQ(stateText(firstSerial), "7 100");
    // Started, and nothing reported yet: pending.
    EXPECT_EQ(stateText(secondSerial), "1 3");
    EXPECT_EQ(stateText(), "1 3");  // no base named: the open update
}

TEST_F(EarbaseFirmwareTest, StopAndCompleteRemoveOnlyTheFoldersAStartMade) {
    startFirmware();
    auto& plugged = plug();
    const auto serial = plugged.serial;
    fs::create_directory(temporary() / "someone-elses");
    const auto client = write("client.fwu", baseFile());
    startIdle(serial, baseFile());
    ASSERT_EQ(temporaryFolders().size(), 2u);

    // Not connected: fwuStop, and nothing changes.
    auto error = stopUpdate("NOTCONNECTED1");
    EXPECT_EQ(typeOf(error), "ERROR_FWU_STOP");
    EXPECT_EQ(messageOf(error), "Firmware update could not be stopped right now! Please try later.");
    EXPECT_TRUE(HsFirmwareUpdate::shared()->fwuEnabled());

    EXPECT_EQ(typeOf(stopUpdate(serial)), "no error");
    EXPECT_FALSE(HsFirmwareUpdate::shared()->fwuEnabled());
    EXPECT_FALSE(HsFirmwareUpdate::shared()->fwuFilePath());
    EXPECT_EQ(temporaryFolders(), std::set<std::string>{"someone-elses"});
    EXPECT_TRUE(fs::exists(client));
    const int before = pings();
    EXPECT_TRUE(waitUntil([&] { return pings() > before + 2; }));

    // A complete when nothing runs changes nothing.
    EXPECT_EQ(typeOf(completeUpdate()), "no error");
    EXPECT_EQ(temporaryFolders(), std::set<std::string>{"someone-elses"});
}

// ---- whole updates ----

struct Seen {
    std::vector<std::pair<std::optional<UpdateState>, std::int64_t>> states;
    bool has(UpdateState s) const {
        return std::any_of(states.begin(), states.end(), [&](auto& p) { return p.first == s; });
    }
};

TEST_F(EarbaseFirmwareTest, WholeUpdatesWithTheBaseRestartingPolledToUpToDate) {
    struct Case {
        const char* name;
        simulator::BaseState state;
        simulator::BaseOptions options;
        bool combined;
    };
    startFirmware();
    earbase->initialize("1.0.0.0", 81, 81);
    for (auto& c :
         {Case{"single image on M44", {}, {}, false}, Case{"combined image on K20", k20State(), k20Base(), true}}) {
        SCOPED_TRACE(c.name);
        auto options = c.options;
        options.statusRepeats = 300;
        auto& plugged = plug(c.state, options);
        const auto serial = plugged.serial;
        auto& emulated = *plugged.emulated;
        const auto bytes = c.combined ? combinedFile() : baseFile();
        const auto path = write("update.fwu", bytes);
        ASSERT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
        ASSERT_EQ(typeOf(startUpdate(serial, path)), "no error");

        Seen seen;
        std::int64_t last = -1;
        bool monotonic = true;
        ASSERT_TRUE(waitUntil([&] {
            auto [s, e] = state();
            if (!s) return false;
            if (seen.states.empty() || seen.states.back() != std::make_pair(s->state(), s->percent()))
                seen.states.emplace_back(s->state(), s->percent());
            if (s->percent() < last) monotonic = false;
            last = s->percent();
            return s->state() == UpdateState::upToDate;
        }));
        EXPECT_TRUE(monotonic);
        // (How many intermediate phases a poll catches depends on the machine's load.)
        EXPECT_EQ(seen.states.back(), std::make_pair(std::optional(UpdateState::upToDate), std::int64_t{100}));
        if (c.combined) {
            // The base half never shows the whole update as done.
            for (auto& [s, p] : seen.states) {
                if (p <= 50) {
                    EXPECT_NE(s, UpdateState::upToDate);
                }
            }
        }
        EXPECT_GE(emulated.firmware().restarts, 1);
        ASSERT_FALSE(emulated.firmware().writtenImages.empty());
        EXPECT_EQ(emulated.firmware().writtenImages.back(), bytes);
        EXPECT_EQ(typeOf(completeUpdate()), "no error");
        EXPECT_FALSE(HsFirmwareUpdate::shared()->fwuEnabled());
        EXPECT_TRUE(temporaryFolders().empty());
        // The state stays with the last answer until the next start.
        EXPECT_EQ(state().first->state(), UpdateState::upToDate);
        fs::remove(path);
    }
}

// ---- the data source's own end of an update ----

// A base that reports its update installed after its restart, whatever the load.
simulator::BaseOptions patientBase() {
    simulator::BaseOptions options;
    options.statusRepeats = 300;
    return options;
}

// An update that has ended (installed, or refused by the base at its end) is
// closed by the data source at once, whether or not its client ends it: every
// request is served again, the base's state stays readable, and a late complete
// changes nothing, also while another base's update runs.
TEST_F(EarbaseFirmwareTest, AnUpdateThatHasEndedIsClosedAtOnce) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> endResult;  // the base's answer to the end of the transfer
        std::string ended;                      // the state once it has ended
        std::string line;                       // what the log says of it
    };
    start(firmwareOptions());
    earbase->initialize("1.0.0.0", 81, 81);
    const auto& fwu = HsFirmwareUpdate::shared();
    for (const auto& c : {Case{"installed", std::nullopt, "7 100", " installed: the base reported it installed"},
                          Case{"refused at its end", simulator::fwuresult::crcMismatch, "ERROR_FWU_STATUS",
                               " ended: the engine reported its failure"}}) {
        SCOPED_TRACE(c.name);
        auto& plugged = plug({}, patientBase());
        simulator::FirmwareFaults faults;
        faults.endResult = c.endResult;
        plugged.emulated->setFirmwareFaults(faults);
        ASSERT_EQ(typeOf(startVerified(plugged.serial)), "no error");

        ASSERT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); })) << stateText(plugged.serial);
        EXPECT_EQ(stateText(plugged.serial), c.ended);
        EXPECT_TRUE(logs.hasContaining("Firmware update of device " + plugged.serial + c.line));
        auto [devices, listError] = list(&Earbase::devicesLite);
        EXPECT_EQ(typeOf(listError), "no error");
        // The guard goes first as the update closes; its folder goes a moment later.
        EXPECT_TRUE(waitUntil([&] { return temporaryFolders().empty(); }));
        EXPECT_EQ(typeOf(completeUpdate(plugged.serial)), "no error");
        EXPECT_EQ(stateText(plugged.serial), c.ended);
    }

    // A late complete for the first base while another base's update runs.
    const auto first = bases.at(0).serial;
    auto& writing = plug({}, patientBase());
    simulator::FirmwareFaults silent;
    silent.silentFromOffset = 2048;
    writing.emulated->setFirmwareFaults(silent);
    ASSERT_EQ(typeOf(startVerified(writing.serial)), "no error");
    ASSERT_TRUE(waitUntil([&] { return stateStartsWith(writing.serial, "4 "); })) << stateText(writing.serial);
    EXPECT_EQ(typeOf(completeUpdate(first)), "no error");
    EXPECT_TRUE(fwu->fwuEnabled());
    EXPECT_TRUE(stateStartsWith(writing.serial, "4 ")) << stateText(writing.serial);
    EXPECT_EQ(stateText(first), "7 100");
    EXPECT_EQ(typeOf(stopUpdate(writing.serial)), "no error");
}

// An update whose client has gone goes on to its end and is closed there.
TEST_F(EarbaseFirmwareTest, AnUpdateWhoseClientHasGoneIsClosedAtItsEnd) {
    startFirmware();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto& fwu = HsFirmwareUpdate::shared();
    for (const bool goneBeforeTheEnd : {true, false}) {
        SCOPED_TRACE(goneBeforeTheEnd ? "gone before the end" : "gone after the end");
        auto& plugged = plug({}, patientBase());
        ASSERT_EQ(typeOf(startVerified(plugged.serial)), "no error");
        if (goneBeforeTheEnd) earbase->firmwareUpdateClientGone();
        ASSERT_TRUE(waitUntil([&] { return stateText(plugged.serial) == "7 100"; })) << stateText(plugged.serial);
        if (!goneBeforeTheEnd) earbase->firmwareUpdateClientGone();
        ASSERT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); }));
        if (goneBeforeTheEnd) {
            EXPECT_TRUE(logs.hasContaining("The client of the firmware update of device " + plugged.serial +
                                           " has gone: the update goes on to its end"));
        }
        EXPECT_TRUE(logs.hasContaining("Firmware update of device " + plugged.serial + " installed"));
        EXPECT_EQ(stateText(plugged.serial), "7 100");
    }
}

// Stop in each state of an update that can be held: what it answers, whether the
// update stays open, and what the state request answers afterwards. Each row's
// update is held still where it is stopped, however slow the machine: the silent
// base holds it checking (the engine waits for the start to be confirmed), the
// base that stops taking data holds it writing (the engine waits a minute for an
// acknowledgement), and the base away or back and quiet holds it for the restart
// time-out or the quiet grace, each far longer than its announcement takes; the
// row then waits for the end that deadline brings.
TEST_F(EarbaseFirmwareTest, StopInEachStateOfAnUpdate) {
    enum class Hold { nothing, silentBase, dataSilent, awayAfterRestart, quietAfterRestart, ended };
    struct Case {
        const char* name;
        Hold hold;
        std::string reached;      // the state's start once the update is held there ("" none started)
        bool namesAnotherBase;    // the stop names a base without an update
        std::string answer;       // the stop's answer
        bool staysOpen;           // the update goes on after the stop
        std::string closedLater;  // the state once it closes by itself, when it stays open
        bool readsStopped;        // the state then says it was stopped (with the phase it had reached)
    };
    // A base back from its restart may miss its first read (it then waits for the
    // reply time-out and is read again): its announcement can take this long, and
    // the quiet grace outlasts it with room for the stop and what the row reads.
    constexpr std::chrono::milliseconds kUntilHeld = 30s;
    constexpr std::chrono::milliseconds kRestartTimeout = 15s;
    constexpr std::chrono::milliseconds kQuietGrace = kUntilHeld + 10s;
    // The end a held row waits for comes at its deadline.
    const auto untilClosed = std::max(kRestartTimeout, kQuietGrace) + earlink::testing::kWait;
    FwuEngineTimings patientEngine;
    patientEngine.ackTimeouts = 30;  // a minute without an acknowledgement before the engine gives up
    FirmwareUpdateVeneer::FirmwareUpdate_SetTimings(patientEngine);
    auto options = firmwareOptions();
    options.firmwareRestartTimeout = kRestartTimeout;
    options.firmwareQuietGrace = kQuietGrace;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto bystander = plug().serial;
    const auto& fwu = HsFirmwareUpdate::shared();
    const std::vector<Case> cases{
        {"no update", Hold::nothing, "", false, "no error", false, "", false},
        {"checking, the base silent", Hold::silentBase, "2 11", false, "no error", false, "", true},
        {"writing", Hold::dataSilent, "4 ", false, "no error", false, "", true},
        {"writing, the stop names another base", Hold::dataSilent, "4 ", true, "no error", true, "", false},
        {"restart wait, the base away", Hold::awayAfterRestart, "6 98", false, "ERROR_FWU_STOP", true,
         "ERROR_DEVICE_NOT_RESPONDING", false},
        {"restart wait, the base back and quiet", Hold::quietAfterRestart, "6 98", false, "ERROR_FWU_STOP", true,
         "7 100", false},
        {"ended, not yet closed", Hold::ended, "7 100", false, "no error", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& plugged = plug({}, patientBase());
        const auto serial = plugged.serial;
        auto& emulated = *plugged.emulated;
        simulator::FirmwareFaults faults;
        if (c.hold == Hold::dataSilent) faults.silentFromOffset = 2048;
        faults.stayAwayAfterRestart = c.hold == Hold::awayAfterRestart;
        faults.quietAfterRestart = c.hold == Hold::quietAfterRestart;
        emulated.setFirmwareFaults(faults);
        if (c.hold == Hold::silentBase) emulated.setSilent(true);
        if (c.hold != Hold::nothing) ASSERT_EQ(typeOf(startVerified(serial)), "no error");
        const auto key = keyOf(serial);
        if (!c.reached.empty()) {
            ASSERT_TRUE(waitUntil(
                [&] {
                    if (!stateStartsWith(serial, c.reached)) return false;
                    if (c.hold == Hold::awayAfterRestart)
                        return RecordingDelegate::countFor(delegate->removed(), key) == 1;
                    if (c.hold == Hold::quietAfterRestart)
                        return RecordingDelegate::countFor(delegate->inserted(), key) == 2;
                    return true;
                },
                kUntilHeld))
                << stateText(serial);
        }
        // Held there: the phase it is stopped in (without an update, what the state request answers).
        const auto phase = c.reached.empty() ? stateText(serial).substr(0, 2) : c.reached.substr(0, 2);

        EXPECT_EQ(typeOf(stopUpdate(c.namesAnotherBase ? bystander : serial)), c.answer);
        EXPECT_EQ(fwu->fwuEnabled(), c.staysOpen);
        EXPECT_TRUE(stateStartsWith(serial, phase)) << stateText(serial);  // the last state stays readable
        EXPECT_EQ(stateText(serial).ends_with(" ERROR_FWU_STOP"), c.readsStopped) << stateText(serial);
        if (c.hold == Hold::silentBase) emulated.setSilent(false);
        if (!c.closedLater.empty()) {
            ASSERT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); }, untilClosed)) << stateText(serial);
            EXPECT_TRUE(waitUntil([&] { return stateText(serial) == c.closedLater; })) << stateText(serial);
        } else if (c.staysOpen) {
            EXPECT_TRUE(stateStartsWith(serial, c.reached)) << stateText(serial);
            EXPECT_EQ(typeOf(stopUpdate(serial)), "no error");
        }
        // The stop sends the base its abort; the emulated base counts it on its own thread.
        if (c.hold == Hold::dataSilent && !c.staysOpen)
            EXPECT_TRUE(waitUntil([&] { return emulated.firmware().aborts >= 1; })) << emulated.firmware().aborts;
        // Every base is served again.
        auto [devices, listError] = list(&Earbase::devicesLite);
        EXPECT_EQ(typeOf(listError), "no error");
    }
}

// A base that leaves the bus after announcing the restart that ends its update,
// without the engine's "no device" report, has the restart time-out to come back:
// back with the new firmware and reporting it, the update is installed; away, it
// ends as failed at the time-out. Either way every base is served afterwards.
TEST_F(EarbaseFirmwareTest, ABaseGoneAtItsRestartIsAwaitedWithoutTheEnginesReport) {
    struct Case {
        const char* name;
        bool staysAway;
        std::string ended;  // the state once the update has closed
    };
    auto options = firmwareOptions();
    options.firmwareRestartTimeout = 2s;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    FirmwareUpdateWrapper::installEngine(std::make_shared<EngineWithoutNoDevice>());
    const auto& fwu = HsFirmwareUpdate::shared();
    for (const auto& c : {Case{"back with the new firmware", false, "7 100"},
                          Case{"away for good", true, "ERROR_DEVICE_NOT_RESPONDING"}}) {
        SCOPED_TRACE(c.name);
        auto& plugged = plug({}, patientBase());
        const auto serial = plugged.serial;
        simulator::FirmwareFaults faults;
        faults.stayAwayAfterRestart = c.staysAway;
        plugged.emulated->setFirmwareFaults(faults);
        ASSERT_EQ(typeOf(startVerified(serial)), "no error");
        ASSERT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->removed(), keyOf(serial)) == 1; }));

        ASSERT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); })) << stateText(serial);
        EXPECT_TRUE(waitUntil([&] { return stateText(serial) == c.ended; })) << stateText(serial);
        EXPECT_EQ(plugged.emulated->firmware().writtenImages.size(), 1u);
        auto [devices, listError] = list(&Earbase::devicesLite);
        EXPECT_EQ(typeOf(listError), "no error");
    }
    // The engine never reported the restart.
    EXPECT_FALSE(logs.hasContaining("fwuStatusCallback(_:_:)(0, No device)"));
}

// Once its firmware is written (the base restarts into it, or, for a combined
// image, the base part is done), no stop or complete cuts an update short: a stop
// is refused and changes nothing, a complete is answered and the update is closed
// at its real end, which the data source follows itself: the base's report of
// its end, or, from a base back on the bus that says nothing of the update, the
// firmware it runs compared with the one it ran at the start, or its absence at
// the restart time-out.
TEST_F(EarbaseFirmwareTest, OnceItsFirmwareIsWrittenAnUpdateRunsToItsRealEnd) {
    enum class Hold {
        restartWait,
        backAndQuiet,
        backAndQuietWithTheOldFirmware,
        backAndQuietNotTellingItsFirmware,
        baseOfACombinedImageDone,
        away
    };
    enum class Action { stop, complete };
    struct Case {
        const char* name;
        Hold hold;
        Action action;
        std::string answer;               // the stop's or the complete's
        std::string ended;                // the state at the update's end
        std::optional<bool> newFirmware;  // the base runs another firmware after it (none: the base is gone)
        std::string says = {};            // part of the failure's message
    };
    auto options = firmwareOptions();
    options.firmwareRestartTimeout = 5s;
    options.firmwareQuietGrace = 6s;  // long enough to be seen back and quiet on a busy machine
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto& fwu = HsFirmwareUpdate::shared();
    const std::vector<Case> cases{
        {"restart wait, stop", Hold::restartWait, Action::stop, "ERROR_FWU_STOP", "7 100", true},
        {"restart wait, complete", Hold::restartWait, Action::complete, "no error", "7 100", true},
        {"back and quiet, stop", Hold::backAndQuiet, Action::stop, "ERROR_FWU_STOP", "7 100", true},
        {"back and quiet, complete", Hold::backAndQuiet, Action::complete, "no error", "7 100", true},
        // The file's build again: installed, though the base runs what it ran.
        {"back and quiet with the file's build it ran already, complete", Hold::backAndQuietWithTheOldFirmware,
         Action::complete, "no error", "7 100", false},
        // (Which firmware it runs then is not known to the data source.)
        {"back and quiet, its firmware not told, complete", Hold::backAndQuietNotTellingItsFirmware, Action::complete,
         "no error", "ERROR_DEVICE_NOT_RESPONDING", std::nullopt, "could not be compared with the file's"},
        {"base part of a combined image done, stop", Hold::baseOfACombinedImageDone, Action::stop, "ERROR_FWU_STOP",
         "7 100", true},
        {"base part of a combined image done, complete", Hold::baseOfACombinedImageDone, Action::complete, "no error",
         "7 100", true},
        {"away for good, complete", Hold::away, Action::complete, "no error", "ERROR_DEVICE_NOT_RESPONDING",
         std::nullopt, "did not come back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool combined = c.hold == Hold::baseOfACombinedImageDone;
        auto state = combined ? k20State() : simulator::BaseState{};
        auto baseOptions = combined ? k20Base() : simulator::BaseOptions{};
        baseOptions.statusRepeats = 300;
        // A restart long enough to act in, and a headset part slow enough to.
        if (c.hold == Hold::restartWait) baseOptions.restartDelay = 1s;
        if (combined) baseOptions.headsetUpdateStep = 500ms;
        if (c.hold == Hold::backAndQuietWithTheOldFirmware) {
            // The file's build, and no new version: the base runs what it ran.
            state.baseBuildDate = kBuildTime;
            state.nextBaseVersion = state.baseVersion;
        }
        const bool quiet = c.hold == Hold::backAndQuiet || c.hold == Hold::backAndQuietWithTheOldFirmware ||
                           c.hold == Hold::backAndQuietNotTellingItsFirmware;
        auto& plugged = addBase(state, baseOptions, [&](simulator::EmulatedBase& base) {
            // From its plug-in on, the base refuses to tell its information, so its firmware.
            if (c.hold == Hold::backAndQuietNotTellingItsFirmware)
                base.rejectCommand(simulator::primitive::cfgInd, 0, 135);
        });
        const auto serial = plugged.serial;
        ASSERT_TRUE(waitForInsertion(serial));
        const auto key = keyOf(serial);
        auto& emulated = *plugged.emulated;
        const auto versionBefore = emulated.state().baseVersion;
        simulator::FirmwareFaults faults;
        faults.quietAfterRestart = quiet;
        faults.stayAwayAfterRestart = c.hold == Hold::away;
        emulated.setFirmwareFaults(faults);
        const auto path = write("update.fwu", combined ? combinedFile() : baseFile());
        ASSERT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
        ASSERT_EQ(typeOf(startUpdate(serial, path)), "no error");

        ASSERT_TRUE(waitUntil([&] {
            auto [s, e] = this->state(serial);
            if (!s || e) return false;
            switch (c.hold) {
                case Hold::restartWait: return s->state() == UpdateState::deviceRestarting;
                case Hold::backAndQuiet:
                case Hold::backAndQuietWithTheOldFirmware:
                case Hold::backAndQuietNotTellingItsFirmware:
                    // Its second insertion has ended, announced or not.
                    return s->state() == UpdateState::deviceRestarting &&
                           RecordingDelegate::countFor(delegate->inserted(), key) +
                                   logs.count(notAnnouncedLine(serial)) ==
                               2;
                case Hold::baseOfACombinedImageDone: return s->percent() >= 50 && s->state() != UpdateState::upToDate;
                case Hold::away: return RecordingDelegate::countFor(delegate->removed(), key) == 1;
            }
            return false;
        })) << stateText(serial);
        if (c.hold == Hold::restartWait) {
            EXPECT_EQ(emulated.firmware().restarts, 0);
        }
        const auto phase = stateText(serial);

        const auto answer = c.action == Action::stop ? stopUpdate(serial) : completeUpdate(serial);
        EXPECT_EQ(typeOf(answer), c.answer);
        if (c.action == Action::stop) {
            EXPECT_EQ(messageOf(answer), "Firmware update could not be stopped right now! Please try later.");
        }
        // Nothing was cut short: the update runs on, and never reads as stopped.
        EXPECT_TRUE(fwu->fwuEnabled());
        const auto now = stateText(serial);
        EXPECT_FALSE(now.ends_with("ERROR_FWU_STOP")) << now << " (was " << phase << ")";

        EXPECT_TRUE(waitUntil([&] { return stateText(serial) == c.ended; }, 30s)) << stateText(serial);
        if (c.action == Action::complete) {
            // Completed: closed at its end, without the grace.
            EXPECT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); })) << stateText(serial);
        } else if (fwu->fwuEnabled()) {
            // Reported installed: open for its client to end it.
            EXPECT_EQ(typeOf(completeUpdate(serial)), "no error");
            EXPECT_FALSE(fwu->fwuEnabled());
        }
        EXPECT_EQ(stateText(serial), c.ended);
        if (c.newFirmware) {
            EXPECT_EQ(emulated.state().baseVersion != versionBefore, *c.newFirmware);
        }
        if (!c.says.empty()) {
            const auto error = this->state(serial).second;
            EXPECT_NE(messageOf(error).find(c.says), std::string::npos) << messageOf(error);
        }
        // Every base is served again (and tells its information again).
        emulated.clearRejects();
        auto [devices, listError] = list(&Earbase::devicesLite);
        EXPECT_EQ(typeOf(listError), "no error");
        fs::remove(path);
    }
}

// A base that stops reporting once its firmware is written, and whose client
// completed the update then, ends failed within the stall time-out: a combined
// image whose headset part stalls after the base part, and a plain image whose
// base reports once after its restart and goes quiet. Every base is served again.
TEST_F(EarbaseFirmwareTest, ABaseThatStopsReportingAfterItsRestartEndsFailedWithinTheStallTimeout) {
    struct Case {
        const char* name;
        bool combined;
    };
    auto options = firmwareOptions();
    options.firmwareStallTimeout = 5s;  // far above a report's gap while writing, on a busy machine
    options.firmwareRestartTimeout = 10s;
    options.firmwareQuietGrace = 10s;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto& fwu = HsFirmwareUpdate::shared();
    for (const auto& c : {Case{"combined image, its headset part stalls after the base part", true},
                          Case{"plain image, its base reports once after its restart", false}}) {
        SCOPED_TRACE(c.name);
        auto baseOptions = c.combined ? k20Base() : simulator::BaseOptions{};
        auto& plugged = plug(c.combined ? k20State() : simulator::BaseState{}, baseOptions);
        const auto serial = plugged.serial;
        simulator::FirmwareFaults faults;
        faults.headsetSilent = c.combined;
        faults.reportOnceAfterRestart = !c.combined;
        plugged.emulated->setFirmwareFaults(faults);
        const auto path = write("update.fwu", c.combined ? combinedFile() : baseFile());
        ASSERT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
        ASSERT_EQ(typeOf(startUpdate(serial, path)), "no error");
        // Written: the base restarts into its new firmware.
        ASSERT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->removed(), keyOf(serial)) == 1; }))
            << stateText(serial);
        EXPECT_EQ(typeOf(completeUpdate(serial)), "no error");

        EXPECT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(options.firmwareStallTimeout) + 5s))
            << stateText(serial);
        EXPECT_EQ(stateText(serial), "ERROR_DEVICE_NOT_RESPONDING");
        EXPECT_EQ(messageOf(state(serial).second), "The device stopped answering during its firmware update.");
        EXPECT_EQ(plugged.emulated->firmware().restarts, 1);
        auto [devices, listError] = list(&Earbase::devicesLite);
        EXPECT_EQ(typeOf(listError), "no error");
        fs::remove(path);
    }
}

// The end is judged against the file: the build it installs, whatever the base
// ran before, and the base's firmware is read again after its return until it
// answers.
TEST_F(EarbaseFirmwareTest, TheEndIsJudgedAgainstTheFile) {
    enum class Base { reporting, quiet, quietAndSlowToAnswer };
    struct Case {
        const char* name;
        bool combined;
        Base base;
        bool sameBuild;  // the base runs the file's build already
    };
    auto options = firmwareOptions();
    options.firmwareQuietGrace = 15s;  // long enough for the slow base to answer on a busy machine
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto& fwu = HsFirmwareUpdate::shared();
    for (const auto& c :
         {Case{"the same build installed again", false, Base::reporting, true},
          Case{"the same build installed again, the base quiet after it", false, Base::quiet, true},
          Case{"a combined image with an unchanged base part", true, Base::reporting, true},
          Case{"a base slow to answer its first read after its return", false, Base::quietAndSlowToAnswer, false}}) {
        SCOPED_TRACE(c.name);
        auto state = c.combined ? k20State() : simulator::BaseState{};
        auto baseOptions = c.combined ? k20Base() : simulator::BaseOptions{};
        baseOptions.statusRepeats = 300;
        if (c.sameBuild) {
            state.baseBuildDate = kBuildTime;
            state.nextBaseVersion = state.baseVersion;
        }
        auto& plugged = plug(state, baseOptions);
        const auto serial = plugged.serial;
        const auto key = keyOf(serial);
        auto& emulated = *plugged.emulated;
        simulator::FirmwareFaults faults;
        faults.quietAfterRestart = c.base != Base::reporting;
        emulated.setFirmwareFaults(faults);
        // From now on it does not tell its information, until the test lets it.
        if (c.base == Base::quietAndSlowToAnswer) emulated.rejectCommand(simulator::primitive::cfgInd, 0, 135);
        const auto path = write("update.fwu", c.combined ? combinedFile() : baseFile());
        ASSERT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
        ASSERT_EQ(typeOf(startUpdate(serial, path)), "no error");
        if (c.base == Base::quietAndSlowToAnswer) {
            // Its insertion after the restart could not read it; now it answers.
            ASSERT_TRUE(waitUntil([&] { return logs.count(notAnnouncedLine(serial)) == 1; })) << stateText(serial);
            EXPECT_TRUE(fwu->fwuEnabled());
            emulated.clearRejects();
        }
        ASSERT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); }, 40s)) << stateText(serial);
        EXPECT_EQ(stateText(serial), "7 100");
        EXPECT_EQ(emulated.state().baseBuildDate, kBuildTime);
        EXPECT_EQ(emulated.firmware().writtenImages.size(), 1u);
        EXPECT_FALSE(logs.hasContaining("could not be compared"));
        // Every base is served again.
        auto [devices, listError] = list(&Earbase::devicesLite);
        EXPECT_EQ(typeOf(listError), "no error");
        EXPECT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->inserted(), key) >= 1; }));
        fs::remove(path);
    }
}

// From the start's success on, the state request answers a state: 50 starts,
// each followed at once by a state request.
TEST_F(EarbaseFirmwareTest, EveryFirstStateAnswerAfterAStartCarriesAState) {
    start(firmwareOptions());
    earbase->initialize("1.0.0.0", 81, 81);
    const auto path = write("update.fwu", baseFile());
    ASSERT_EQ(typeOf(verify(path, signatureOf(path))), "no error");
    const auto& fwu = HsFirmwareUpdate::shared();
    // At the emulator's own pace, and paced as a real base (a report a millisecond).
    for (const auto interval : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
        SCOPED_TRACE(interval.count());
        auto options = patientBase();
        options.outputReportInterval = interval;
        auto& plugged = plug({}, options);
        const auto serial = plugged.serial;
        // Its writing is held, so that each update can be stopped.
        simulator::FirmwareFaults faults;
        faults.silentFromOffset = 2048;
        plugged.emulated->setFirmwareFaults(faults);
        for (int i = 0; i < 50; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(typeOf(startUpdate(serial, path)), "no error");
            auto [s, e] = state(serial);
            ASSERT_TRUE(s) << typeOf(e);
            EXPECT_TRUE(s->state().has_value()) << s->percent();
            if (i == 0) {
                // Every other request names the base under update.
                auto [devices, listError] = list(&Earbase::devicesLite);
                EXPECT_EQ(typeOf(listError), "ERROR_DEVICE_BUSY");
                EXPECT_EQ(paramsOf(listError), (std::vector<std::string>{keyOf(serial), "M44", serial}));
            }
            EXPECT_EQ(typeOf(stopUpdate(serial)), "no error");
            ASSERT_TRUE(waitUntil([&] { return !fwu->fwuEnabled(); }));
        }
    }
}

}  // namespace
}  // namespace earbase::testing
