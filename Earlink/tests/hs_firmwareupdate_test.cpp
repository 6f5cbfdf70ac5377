/*
 * Runs firmware updates against an emulated base and checks what the host-side controller stores,
 * logs and passes on to its observers. The fixture writes a generated image to a temporary folder,
 * selects the base, hands the path to FirmwareUpdateWrapper and then sets the controller's path
 * and update flag. From there, events arrive both from the engine's thread and from the base's
 * mails, and one recorder collects them. The controller comes from shared() and keeps its state
 * between tests, so set-up and tear-down both reset it. Tests that run a whole update poll for
 * results, while the mail and status tests call the controller directly.
 */
#include "Earlink/Channels/HsFirmwareUpdate.h"

#include "Earlink/Channels/FirmwareUpdateWrapper.h"
#include "Earlink/Channels/HsCallControl.h"
#include "Simulator/FwuFile.h"
#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

using namespace earlink;
using namespace earlink::testing;
using S = FwuDeviceStatusType;
using P = FwuDeviceProgressType;

namespace {

// Keeps the callbacks in the order they arrive, one list for each kind. They come on another
// thread than the test's, so each access to a list takes the mutex, and the getters hand out
// copies that a test can walk through while more events come in.
class FwuRecorder : public HsFirmwareUpdateObserver {
public:
    using Status = std::pair<std::uint16_t, S>;
    using Progress = std::tuple<std::uint16_t, P, std::uint8_t>;

    void fwuNotifyCallback(bool ready) override {
        std::lock_guard lock(mutex_);
        notifies_.push_back(ready);
    }
    void fwuStatusCallback(std::uint16_t n, S s) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back({n, s});
    }
    void fwuProgressCallback(std::uint16_t n, P p, std::uint8_t q) override {
        std::lock_guard lock(mutex_);
        progresses_.push_back({n, p, q});
    }
    std::vector<bool> notifies() const {
        std::lock_guard lock(mutex_);
        return notifies_;
    }
    std::vector<Status> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<Progress> progresses() const {
        std::lock_guard lock(mutex_);
        return progresses_;
    }
    // Looks through the whole history, not just the latest entry, so a status that lasted only a
    // moment still counts. The part number and the status must both match.
    bool sawStatus(Status s) const {
        auto all = statuses();
        return std::find(all.begin(), all.end(), s) != all.end();
    }
    // Ignores the percentage, so one report of the phase for that part is enough. A test that
    // cares about the value compares whole Progress tuples instead.
    bool sawProgress(std::uint16_t n, P p) const {
        for (auto& [dn, dp, q] : progresses())
            if (dn == n && dp == p) return true;
        return false;
    }

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex mutex_;
    std::vector<bool> notifies_;
    std::vector<Status> statuses_;
    std::vector<Progress> progresses_;
};

// Makes chosen engine calls fail; everything else goes to the library.
class FailingEngine : public FirmwareEngine {
public:
    // An empty optional lets the call through to the library. A set one replaces the return code,
    // and the library's constructor or destructor is then not called at all.
    std::optional<std::uint32_t> destructorCode;
    std::optional<std::uint32_t> constructorCode;
    std::optional<std::vector<std::uint8_t>> buildTime;

    std::uint32_t destructor() override { return destructorCode ? *destructorCode : FirmwareEngine::destructor(); }
    std::uint32_t constructor(const std::string& serial) override {
        return constructorCode ? *constructorCode : FirmwareEngine::constructor(serial);
    }
    bool getFileInfo(const std::string& path, std::uint32_t& id, std::string& model, std::string& variant,
                     std::vector<std::uint8_t>& time) override {
        // The library runs first and its result is kept. Only the time is swapped afterwards, so
        // the caller sees a successful read that carries a build time of the wrong form.
        const bool ok = FirmwareEngine::getFileInfo(path, id, model, variant, time);
        if (buildTime) time = *buildTime;
        return ok;
    }
};

// The hex digits read as decimal ones: the FileInformation test expects these five bytes to come
// out as "2024-03-15 10:30".
constexpr std::array<std::uint8_t, 5> kBuildTime{0x24, 0x03, 0x15, 0x10, 0x30};

// Joins the emulated base, the shared controller and a temporary folder. A restarted base shows up
// as a new device object with the same serial number, so the inserted callback has to hook the
// controller up to it again, or the mails sent after the restart would not get through.
class HsFirmwareUpdateTest : public EmulatedBaseFixture {
protected:
    simulator::BaseOptions baseOptions() const override {
        simulator::BaseOptions o;
        // With 300 repeats, 50 ms apart, the status goes on for about 15 s.
        o.statusInterval = 50ms;
        o.statusRepeats = 300;  // long enough for the host to register again
        return o;
    }

    void SetUp() override {
        EmulatedBaseFixture::SetUp();
        // A failed ASSERT in the base class only leaves that function, so this one has to stop by
        // itself. The controller then stays null, which TearDown checks for.
        if (HasFatalFailure()) return;
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/hs_fwu_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        controller = HsFirmwareUpdate::shared();
        // Setting the flag is what empties the stored status; clearing it keeps the values. Hence
        // on first and then off: the off call alone would let an earlier test's "up to date" block
        // new statuses.
        controller->setFwuEnabled(true);  // clears what an earlier test left
        controller->setFwuEnabled(false);
        controller->setFwuFilePath(std::nullopt);
        controller->addObserver(observer);
        // As the headset data source does: the base being updated that comes
        // back after a restart gets its handlers again.
        std::weak_ptr<HsFirmwareUpdate> weak = controller;
        monitor->registerDeviceInsertedCallback([this, weak](const HidDeviceCallbackArgs& args) {
            auto c = weak.lock();
            if (!c || !c->fwuEnabled()) return;
            auto selected = c->hidDevice();
            // Compares serial numbers because the device object itself changes with a restart.
            // Other devices that are plugged in, and insertions while no update is on, are passed
            // over.
            if (selected && selected->serialNumber() == args.serialNumber) {
                // Must come before refreshDevice: until the handlers are back, a test can hold up
                // the new base's mails here and so fix the order of events.
                if (beforeRefresh) beforeRefresh();
                c->refreshDevice();
            }
        });
    }

    void TearDown() override {
        if (controller) {
            // Goes first, because a FailingEngine left behind by a test would also answer the
            // calls below, and deselectDevice would then fail with its code.
            FirmwareUpdateWrapper::installEngine(nullptr);
            controller->removeObserver(observer.get());
            FirmwareUpdateWrapper::stopUpdate();
            controller->deselectDevice();
            FirmwareUpdateWrapper::removeAllPaths();
            controller->setFwuEnabled(false);
            controller->setFwuFilePath(std::nullopt);
        }
        EmulatedBaseFixture::TearDown();
        // The folder name is only set once mkdtemp has succeeded, so an empty one means there is
        // nothing to delete.
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }

    simulator::Bytes baseFile(std::size_t payloadSize = 5000) const {
        simulator::Bytes payload(payloadSize);
        // The cast keeps the low byte: 3, 10, 17 and so on, with 262 wrapping to 6 at i = 37. As 7
        // is odd, the pattern repeats only after 256 bytes, so most lost or swapped pieces would
        // show when the images are compared.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return simulator::buildFwuFile(base().state().firmwareDeviceId, "M44 Base", "EU", kBuildTime, payload);
    }
    // Puts a complete base file inside an outer container: 12288 filler bytes first, then the
    // inner file with its own header. The container carries its own id instead of the base's, and
    // this is the image that makes the headset part report as well.
    simulator::Bytes combinedFile() const {
        simulator::Bytes payload(12288, 0xA5);
        const auto inner = baseFile(3000);
        payload.insert(payload.end(), inner.begin(), inner.end());
        return simulator::buildFwuFile(simulator::kOtaContainerId, "M44 OTA", "", kBuildTime, payload);
    }
    std::string writeFile(const std::string& name, const simulator::Bytes& bytes) const {
        const std::string path = folder + "/" + name;
        // The stream is closed when the function returns, so the bytes are written out before the
        // caller passes the path on.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // What the headset data source does to start an update.
    void startUpdate(const std::string& path) {
        // Selection comes first, since the engine is set up for a serial number there. The path
        // and the flag at the end are for the controller: with them it can add the file and start
        // again by itself when a restarted base reports ready.
        ASSERT_TRUE(controller->selectDevice(serial));
        ASSERT_EQ(controller->hidDevice(), device);
        ASSERT_TRUE(FirmwareUpdateWrapper::addPath(path, true, true));
        ASSERT_TRUE(FirmwareUpdateWrapper::startUpdate());
        controller->setFwuFilePath(path);
        controller->setFwuEnabled(true);
    }

    // The base's new device after its restart.
    std::shared_ptr<HeadsetHIDDevice> afterRestart(int restarts) {
        // EXPECT and not ASSERT, because ASSERT only works in functions that return void. The
        // caller gets a null pointer if no new device turns up and has to check for it.
        EXPECT_TRUE(base().waitForRestarts(restarts, kWait));
        auto again = waitForDevice(device);
        EXPECT_TRUE(again);
        return again;
    }

    // Runs before the returning base gets its handlers again (on the monitor's thread).
    std::function<void()> beforeRefresh;
    std::string folder;
    std::shared_ptr<HsFirmwareUpdate> controller;
    // GoogleTest builds a new fixture object for each test, so every test begins with an empty
    // recorder, unlike the controller, which is shared.
    std::shared_ptr<FwuRecorder> observer = std::make_shared<FwuRecorder>();
};

TEST_F(HsFirmwareUpdateTest, UpdateIsTransferredAndReportedThenTheBaseRestartsAndIsSelectedAgain) {
    simulator::FirmwareFaults faults;
    // Makes the base send an erasing report of its own, which gives the test a progress value that
    // is known to come from a mail and not from the engine.
    faults.erasingProgress = true;
    base().setFirmwareFaults(faults);
    const auto file = baseFile();
    // The engine reports "no device" for the restart from its own thread, while the
    // emulated base is back 40 ms after its last reply and says it is up to date,
    // which stays. A real base takes far longer: hold the returning base's mails
    // until the host has seen the passing status.
    beforeRefresh = [this] { waitUntil([&] { return observer->sawStatus({0, S::DS_NO_DEVICE}); }); };
    startUpdate(writeFile("base.fwu", file));

    auto again = afterRestart(1);
    ASSERT_TRUE(again);
    // The base's own status mail after its restart: up to date.
    ASSERT_TRUE(waitUntil([&] { return controller->fwuStatusInfo().statusFP == S::DS_UP_TO_DATE; }));

    // From the engine's thread ...
    EXPECT_TRUE(observer->sawStatus({0, S::DS_UPDATE_PENDING}));
    EXPECT_TRUE(observer->sawStatus({0, S::DS_UPDATE_IN_PROGRESS}));
    EXPECT_TRUE(observer->sawStatus({0, S::DS_NO_DEVICE}));
    EXPECT_TRUE(observer->sawProgress(0, P::PS_CHECKING));
    EXPECT_TRUE(observer->sawProgress(0, P::PS_VERIFYING));
    // ... and from the base's mails.
    EXPECT_TRUE(observer->sawProgress(0, P::PS_ERASING));
    // The last entry can be relied on because "up to date" stays until the update flag is set
    // again: a later status for this part is neither stored nor passed on.
    EXPECT_EQ(observer->statuses().back(), (FwuRecorder::Status{0, S::DS_UP_TO_DATE}));
    auto progresses = observer->progresses();
    EXPECT_NE(std::find(progresses.begin(), progresses.end(), FwuRecorder::Progress{0, P::PS_WRITING, 100}),
              progresses.end());

    const auto info = controller->fwuStatusInfo();
    EXPECT_EQ(info.deviceNrStatus, 0);
    EXPECT_EQ(info.deviceNrProgress, 0);
    // Status and progress are kept apart, so the last phase and its 100 percent remain after the
    // status has moved on. The headset's status is still empty, as this image has no part for it.
    EXPECT_EQ(info.progressFP, P::PS_VERIFYING);
    EXPECT_EQ(info.percentageFP, 100);
    EXPECT_FALSE(info.statusPP);
    ASSERT_EQ(base().firmware().writtenImages.size(), 1u);
    // The whole file is compared, header included, and not just the payload.
    EXPECT_EQ(base().firmware().writtenImages.front(), file);

    // Finishing does not deselect; the next selection finds the base that came back.
    ASSERT_TRUE(FirmwareUpdateWrapper::stopUpdate());
    controller->setFwuEnabled(false);
    controller->setFwuFilePath(std::nullopt);
    EXPECT_EQ(controller->fwuStatusInfo(), info);  // kept after the flag is cleared
    EXPECT_TRUE(controller->selectDevice(serial));
    // The serial number now leads to the device object from after the restart, not to the one the
    // test started with.
    EXPECT_EQ(controller->hidDevice(), again);
}

// A base paced as a real full-speed one: it takes the host's output reports one
// per millisecond, so its acknowledgements keep up with the transfer and the
// engine's window of unacknowledged chunks never fills.
class PacedFirmwareUpdateTest : public HsFirmwareUpdateTest {
protected:
    simulator::BaseOptions baseOptions() const override {
        // Starts from the parent's options so that the status timing, which lets the host register
        // again after the restart, stays the same.
        auto o = HsFirmwareUpdateTest::baseOptions();
        o.outputReportInterval = std::chrono::microseconds(1000);
        return o;
    }
};

// The write's percentage follows what the base has acknowledged, step by step,
// not only at the end of the write.
TEST_F(PacedFirmwareUpdateTest, WritingProgressFollowsTheAcknowledgedBytes) {
    const auto file = baseFile(30000);
    startUpdate(writeFile("base.fwu", file));
    // The engine's events come in order: once it verifies, every write report is in.
    ASSERT_TRUE(waitUntil([&] { return observer->sawProgress(0, P::PS_VERIFYING); }));
    // Only the writing phase of part 0 is of interest. Other phases bring percentages of their
    // own, which would spoil the check for rising values.
    std::vector<int> writing;
    for (const auto& [n, p, q] : observer->progresses())
        if (n == 0 && p == P::PS_WRITING) writing.push_back(q);
    ASSERT_FALSE(writing.empty());
    EXPECT_EQ(writing.front(), 0);
    EXPECT_EQ(writing.back(), 100);
    EXPECT_TRUE(std::is_sorted(writing.begin(), writing.end()));
    // adjacent_find returns the end when no two neighbours are equal. Together with the sorted
    // check this demands strictly rising values: 0, 3, 7 would pass, while 0, 3, 3 would not.
    EXPECT_EQ(std::adjacent_find(writing.begin(), writing.end()), writing.end());  // whole-percent steps only
    const auto between = std::count_if(writing.begin(), writing.end(), [](int q) { return q > 0 && q < 100; });
    // A write that reported only its start and its end would give 0 and 100, leave nothing in
    // between and fail here.
    EXPECT_GE(between, 5) << ::testing::PrintToString(writing);
    ASSERT_TRUE(afterRestart(1));
    ASSERT_EQ(base().firmware().writtenImages.size(), 1u);
    EXPECT_EQ(base().firmware().writtenImages.front(), file);
}

TEST_F(HsFirmwareUpdateTest, CombinedImageReportsTheHeadsetPartFromTheBase) {
    startUpdate(writeFile("combined.fwu", combinedFile()));
    auto again = afterRestart(1);
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitUntil([&] { return controller->fwuStatusInfo().statusFP == S::DS_UP_TO_DATE; }));
    // The base carries on with the headset once the host speaks to it again.
    EXPECT_EQ(HsCallControl::create(again)->ping(), USB_CC_API_STATUS_SUCCESS);
    // Waited for separately, because the headset's result comes later than the base's and only
    // after the ping above.
    ASSERT_TRUE(waitUntil([&] { return controller->fwuStatusInfo().statusPP == S::DS_UP_TO_DATE; }));
    const auto info = controller->fwuStatusInfo();
    // The number tells which part reported last. It was 0 for the base and is 1 now that the
    // headset has reported, while the base's own status stays in statusFP.
    EXPECT_EQ(info.deviceNrStatus, 1);
    EXPECT_EQ(info.deviceNrProgress, 1);
    EXPECT_EQ(info.progressPP, P::PS_VERIFYING);
    EXPECT_EQ(info.percentagePP, 100);
    EXPECT_TRUE(observer->sawStatus({1, S::DS_UPDATE_IN_PROGRESS}));
    EXPECT_TRUE(observer->sawProgress(1, P::PS_WRITING));
    EXPECT_TRUE(logs.waitFor("[HsFirmwareUpdate] Received API_FWU_COMPLETE_IND mail from fixed part"));
}

TEST_F(HsFirmwareUpdateTest, ReadyFromARestartedBaseAddsTheFileAgainAndRestartsTheUpdate) {
    // One transfer window: the engine can stall on a last acknowledgement that
    // arrives while it is still sending a later window.
    const auto file = baseFile(7000);
    simulator::FirmwareFaults faults;
    // That is 1984, well inside the 7000 byte payload, so the base restarts in the middle of the
    // transfer and no image has been completed by then.
    faults.restartAtOffset = 2 * 992;
    base().setFirmwareFaults(faults);
    const auto path = writeFile("base.fwu", file);
    startUpdate(path);

    ASSERT_TRUE(afterRestart(1));
    // The base asks for the file again; the update then runs to its end.
    ASSERT_TRUE(waitUntil([&] { return base().firmware().writtenImages.size() == 1; }));
    EXPECT_EQ(base().firmware().writtenImages.front(), file);
    // One session from before the restart and at least one after it. More are allowed, since only
    // the restarted update matters here.
    EXPECT_GE(base().firmware().sessionsStarted, 2);
    EXPECT_FALSE(observer->notifies().empty());
    EXPECT_TRUE(observer->notifies().front());
    // The test called the wrapper itself the first time, so these lines, which carry the
    // controller's prefix, come from its own second start.
    EXPECT_TRUE(logs.contains("[HsFirmwareUpdate] FirmwareUpdateWrapper.addPath(" + path + ") returned: true", 4));
    EXPECT_TRUE(logs.contains("[HsFirmwareUpdate] FirmwareUpdateWrapper.startUpdate returned: true", 4));
}

// Neither the path nor the flag is set here. The ready mail is therefore passed on, but no file is
// added and no session starts.
TEST_F(HsFirmwareUpdateTest, ReadyWithoutARunningUpdateOnlyReachesObservers) {
    ASSERT_TRUE(controller->selectDevice(serial));
    ASSERT_TRUE(base().sendReadyInd(true));
    ASSERT_TRUE(waitUntil([&] { return !observer->notifies().empty(); }));
    EXPECT_EQ(observer->notifies(), std::vector<bool>{true});
    EXPECT_EQ(base().firmware().sessionsStarted, 0);
    EXPECT_FALSE(logs.hasContaining("FirmwareUpdateWrapper.addPath("));
}

TEST_F(HsFirmwareUpdateTest, StatusMailsAreCheckedAndStored) {
    struct Case {
        simulator::Bytes mail;
        std::string warning;  // empty: none expected
    };
    const std::string type = device->deviceType();
    // The first two bytes are the mail's type, low byte first, so A3 9A is 0x9AA3, the progress
    // mail. Then come the part, the phase and the percentage: 00 02 2A is part 0, writing, 42. In
    // the 4F0C status mail the last byte is the raw status, and 0x11 is 17, an update pending.
    const std::vector<Case> cases = {
        {{0x0C, 0x4F, 0x01, 0x00, 0x11}, ""},
        {{0xA3, 0x9A, 0x00, 0x02, 0x2A}, ""},
        {{0xA3, 0x9A, 0x03, 0x04, 0x07}, ""},
        {{0xA3, 0x9A, 0x00, 0x02}, "Invalid data length 4 for FWU primitive BASE_TO_PC_FWU_PP_PROGRESS!"},
        {{0xA2, 0x9A, 0x00}, "Invalid data length 3 for FWU primitive BASE_TO_PC_FWU_PP_STATUS!"},
        {{0x0C, 0x4F, 0x00, 0x00}, "Invalid data length 4 for FWU primitive FP_TO_PC_API_FWU_STATUS_IND!"},
        {{0x0C},
         "Received invalid data on USB from device " + type + " (" + serial + "). Data size is 1 - discarding data"},
        {{0x34, 0x12, 0x00, 0x00, 0x00}, "Invalid FWU mail primitive!"},
        {{0x0C, 0x4F, 0x00, 0x00, 0x05}, "Invalid RsStatus 5 for FWU primitive FP_TO_PC_API_FWU_STATUS_IND!"},
        {{0xA2, 0x9A, 0x00, 0x0B}, "Invalid status field for FWU primitive BASE_TO_PC_FWU_PP_STATUS!"},
        {{0xA3, 0x9A, 0x00, 0x06, 0x01}, "Invalid progress field for FWU primitive BASE_TO_PC_FWU_PP_PROGRESS!"},
        {{0x0B, 0x4F}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // Goes straight into the mail handler, so malformed mails can be tried that the emulated
        // base would not send by itself.
        controller->onFwuMail(device, c.mail);
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.contains("[HsFirmwareUpdate] " + c.warning, 2));
        }
    }
    FwuStatusInfo expected;
    expected.deviceNrStatus = 1;
    expected.statusPP = S::DS_UPDATE_PENDING;
    // The mail for part 3 came later, yet the stored progress stays with part 0. Only the
    // observers get to see the other one, as the list below shows.
    expected.deviceNrProgress = 0;
    expected.progressFP = P::PS_WRITING;
    expected.percentageFP = 42;
    EXPECT_EQ(controller->fwuStatusInfo(), expected);
    EXPECT_EQ(observer->statuses(), (std::vector<FwuRecorder::Status>{{1, S::DS_UPDATE_PENDING}}));
    EXPECT_EQ(observer->progresses(),
              (std::vector<FwuRecorder::Progress>{{0, P::PS_WRITING, 42}, {3, P::PS_ERASING, 7}}));
    EXPECT_TRUE(logs.contains("[HsFirmwareUpdate] fpFwuStatus(1, Update pending)", 4));
}

TEST_F(HsFirmwareUpdateTest, UpToDateIsKeptUntilTheUpdateFlagIsSet) {
    controller->fwuStatusCallback(0, S::DS_UP_TO_DATE);
    // Dropped altogether: neither stored nor reported. The observer list at the end of this test
    // therefore has a single "no response", from the call made after the flag was set.
    controller->fwuStatusCallback(0, S::DS_NO_RESPONSE);
    EXPECT_EQ(controller->fwuStatusInfo().statusFP, S::DS_UP_TO_DATE);
    EXPECT_TRUE(
        logs.contains("[HsFirmwareUpdate] fwuStatusCallback: deviceNr=0, status=Up to date} is left, new status "
                      "No response is ignored",
                      5));
    // Clearing the flag does not lift the hold on "up to date"; only setting it does, and that
    // empties all stored values as well.
    controller->setFwuEnabled(false);
    controller->fwuStatusCallback(0, S::DS_NO_RESPONSE);
    EXPECT_EQ(controller->fwuStatusInfo().statusFP, S::DS_UP_TO_DATE);

    controller->setFwuEnabled(true);
    EXPECT_EQ(controller->fwuStatusInfo(), FwuStatusInfo{});
    controller->fwuStatusCallback(0, S::DS_NO_RESPONSE);
    controller->fwuStatusCallback(7, S::DS_BLOCKED);  // other parts: number only
    const auto info = controller->fwuStatusInfo();
    EXPECT_EQ(info.statusFP, S::DS_NO_RESPONSE);
    EXPECT_EQ(info.deviceNrStatus, 7);
    EXPECT_FALSE(info.statusPP);
    EXPECT_EQ(observer->statuses(),
              (std::vector<FwuRecorder::Status>{{0, S::DS_UP_TO_DATE}, {0, S::DS_NO_RESPONSE}, {7, S::DS_BLOCKED}}));
}

// Observers run on the controller's queue; reading its values there must not
// make the queue wait for itself.
TEST_F(HsFirmwareUpdateTest, ObserverMayReadTheControllerFromItsCallback) {
    struct Reader : HsFirmwareUpdateObserver {
        std::shared_ptr<HsFirmwareUpdate> c;
        // Counted up on the controller's queue and read by the test's thread, hence atomic.
        std::atomic<int> reads{0};
        void fwuNotifyCallback(bool) override {}
        void fwuStatusCallback(std::uint16_t, S) override {
            // Counts only if the value is already there, so the test also shows that a status is
            // stored before observers hear of it. If the read got stuck, the count would stay 0
            // and the wait would run out.
            if (c->fwuStatusInfo().statusFP) ++reads;
        }
        void fwuProgressCallback(std::uint16_t, P, std::uint8_t) override {}
    };
    auto reader = std::make_shared<Reader>();
    reader->c = controller;
    controller->addObserver(reader);
    ASSERT_TRUE(controller->selectDevice(serial));
    ASSERT_TRUE(base().sendFirmwareStatus(0, 18));  // RSS_BUSY, through the registry
    ASSERT_TRUE(waitUntil([&] { return reader->reads == 1; }));
    EXPECT_EQ(controller->fwuStatusInfo().statusFP, S::DS_UPDATE_IN_PROGRESS);
}

TEST_F(HsFirmwareUpdateTest, SelectionFailures) {
    EXPECT_FALSE(controller->selectDevice("NO-SUCH-BASE"));
    EXPECT_FALSE(controller->hidDevice());

    // The test keeps its own pointer, so it can change the return codes while the engine is
    // installed.
    auto engine = std::make_shared<FailingEngine>();
    FirmwareUpdateWrapper::installEngine(engine);
    engine->constructorCode = 2;
    EXPECT_FALSE(controller->selectDevice(serial));
    EXPECT_TRUE(
        logs.contains("[HsFirmwareUpdate] FirmwareUpdateWrapper.constructor(" + serial + ") failed! (rc=2)", 1));
    EXPECT_EQ(controller->hidDevice(), device);  // stays selected

    // Reset so that the next failures can only come from the destructor.
    engine->constructorCode.reset();
    engine->destructorCode = 9;
    EXPECT_FALSE(controller->deselectDevice());
    EXPECT_TRUE(logs.contains("[HsFirmwareUpdate] FirmwareUpdateWrapper.destructor() failed!", 1));
    // Selecting begins with deselecting, so a failing destructor stops it before the new device is
    // taken. The old one is gone all the same, as hidDevice() is empty afterwards.
    EXPECT_FALSE(controller->selectDevice(serial));
    EXPECT_TRUE(logs.contains("[HsFirmwareUpdate] Could not deselect the device!", 1));
    EXPECT_FALSE(controller->hidDevice());
    EXPECT_TRUE(logs.contains("[FirmwareUpdateWrapper] FirmwareUpdateWrapper.destructor() returning: 9", 4));

    engine->destructorCode.reset();
    EXPECT_TRUE(controller->selectDevice(serial));
}

TEST_F(HsFirmwareUpdateTest, FileInformation) {
    const auto path = writeFile("base.fwu", baseFile());
    std::uint32_t id = 0;
    // Dummy values, so that the checks below can tell that each text was really filled in.
    std::string model = "m", variant = "v", time = "t";
    ASSERT_TRUE(FirmwareUpdateWrapper::getFileInfo(path, id, model, variant, time));
    EXPECT_EQ(id, base().state().firmwareDeviceId);
    EXPECT_EQ(model, "M44 Base");
    EXPECT_EQ(variant, "EU");
    EXPECT_EQ(time, "2024-03-15 10:30");
    EXPECT_TRUE(
        logs.contains("[FirmwareUpdateWrapper] FirmwareUpdateWrapper.getFileInfo(" + path + ") returning: true", 4));

    auto engine = std::make_shared<FailingEngine>();
    // One byte short of the five that make up a build time. The engine still reports success; it
    // is the wrapper that refuses the length and leaves the caller's text alone.
    engine->buildTime = std::vector<std::uint8_t>{0x24, 0x03, 0x15, 0x10};
    FirmwareUpdateWrapper::installEngine(engine);
    time = "unchanged";
    EXPECT_FALSE(FirmwareUpdateWrapper::getFileInfo(path, id, model, variant, time));
    EXPECT_EQ(time, "unchanged");
    EXPECT_TRUE(logs.contains("[FirmwareUpdateWrapper] Invalid length 4 returned for buildTimeNS !", 2));

    FirmwareUpdateWrapper::installEngine(nullptr);
    EXPECT_FALSE(FirmwareUpdateWrapper::getFileInfo(folder + "/missing.fwu", id, model, variant, time));
}

// Needs no base, as it covers plain conversions only. Numbers without a meaning give an empty
// optional: 10 is still a status, 11 is not. PS_MAX has a case of its own but no text.
TEST(FwuValueTypes, TextsAndMappings) {
    EXPECT_EQ(description(S::DS_NO_FILES_MATCHING), "Firmware file does not match selected device");
    EXPECT_EQ(description(S::DS_CONFIG_ERROR), "Configuration error");
    EXPECT_EQ(description(P::PS_MAX), "<unknown>");
    EXPECT_EQ(description(P::PS_ERASING), "Erasing");
    EXPECT_EQ(fwuDeviceStatusType(10), S::DS_CONFIG_ERROR);
    EXPECT_FALSE(fwuDeviceStatusType(11));
    EXPECT_FALSE(fwuDeviceProgressType(6));
    const std::vector<std::pair<std::uint8_t, S>> mapping = {
        {0, S::DS_UP_TO_DATE},      {2, S::DS_CONFIG_ERROR},        {9, S::DS_NO_DEVICE},      {12, S::DS_NO_RESPONSE},
        {17, S::DS_UPDATE_PENDING}, {18, S::DS_UPDATE_IN_PROGRESS}, {30, S::DS_NO_CAPABILITY}, {36, S::DS_UNKNOWN},
        {37, S::DS_BLOCKED},        {255, S::DS_UNKNOWN},
    };
    for (auto [raw, status] : mapping) {
        // Must be an ASSERT, since the next line reads the optional and an empty one must not be
        // read. The cast to int prints the value as a number and not as a character.
        ASSERT_TRUE(rsStatusType(raw)) << int(raw);
        EXPECT_EQ(toFwuDeviceStatus(*rsStatusType(raw)), status) << int(raw);
    }
    EXPECT_FALSE(rsStatusType(5));
    EXPECT_EQ(caseName(*fwuMailPrimitiveType(0x9AA3)), "BASE_TO_PC_FWU_PP_PROGRESS");
    EXPECT_FALSE(fwuMailPrimitiveType(0x4F07));
}

}  // namespace
