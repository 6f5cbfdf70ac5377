// The firmware engine against the emulated base (Simulator/), spoken to at mail
// level: whole transfers, recovery from a lost chunk, refusals, silence, stop,
// the ready indication, and the engine's life cycle.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/VirtualHidBackend.h"
#include "Simulator/EmulatedBase.h"
#include "UsbProtocols/FirmwareEngineMails.h"
#include "UsbProtocols/FirmwareFile.h"
#include "UsbProtocols/FirmwareUpdateVeneer.h"
#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the host's firmware engine and an emulated base in one process. The engine's mails pass
// through the transport hook to Base, the answers return through FirmwareUpdate_HandleMail, and
// the engine's callbacks append to a shared event list on which the tests wait. A typical test
// constructs the engine, lists a generated file, starts the update, waits for a final status and
// then inspects what the base recorded. Engine and event list are shared by the whole process, so
// the fixture resets them around each test. The long wait is only an upper limit, since waits end
// as soon as their event arrives.
constexpr auto kLongWait = 60s;

// ---- events --------------------------------------------------------------
struct Recorded {
    // Also tells how to read a and b: the ready flag for 'n', the status for 's', phase and
    // percent for 'p'.
    char kind;  // 'n', 's', 'p'
    uint16_t device;
    uint8_t a, b;
    std::thread::id thread;
};

std::mutex eventMutex;
std::condition_variable eventCv;
std::vector<Recorded> events;

void onNotify(bool ready) {
    std::lock_guard l(eventMutex);
    events.push_back({'n', 0, static_cast<uint8_t>(ready), 0, std::this_thread::get_id()});
    eventCv.notify_all();
}
void onStatus(uint16_t d, uint8_t s) {
    std::lock_guard l(eventMutex);
    events.push_back({'s', d, s, 0, std::this_thread::get_id()});
    eventCv.notify_all();
}
void onProgress(uint16_t d, uint8_t p, uint8_t pct) {
    std::lock_guard l(eventMutex);
    events.push_back({'p', d, p, pct, std::this_thread::get_id()});
    eventCv.notify_all();
}

bool isFinalStatus(uint8_t s) { return s != FWU_DS_UPDATE_PENDING && s != FWU_DS_UPDATE_IN_PROGRESS; }

// Waits for the first status that ends a run and returns it.
std::optional<uint8_t> waitFinalStatus() {
    // Looks through the list from its start on each wake-up, so a status that came before the call
    // counts too. It returns the oldest final status, so a test with several runs must clear the
    // list between them. Empty means that none came within kLongWait.
    std::unique_lock l(eventMutex);
    std::optional<uint8_t> found;
    eventCv.wait_for(l, kLongWait, [&] {
        for (auto& e : events)
            if (e.kind == 's' && isFinalStatus(e.a)) {
                found = e.a;
                return true;
            }
        return false;
    });
    return found;
}

// ---- the base ------------------------------------------------------------
// The emulated base, spoken to at mail level: the engine's mails go straight to
// it, and its answers (with some report padding after them) straight back to the
// engine as the HID read path would hand them over, on the base's own queue.
// It decodes and encodes with its own codec, never with the host's.
class Base {
public:
    explicit Base(simulator::FirmwareFaults faults = {}, simulator::BaseOptions options = {})
        : backend_(platform::hid::VirtualHidBackend::create()), base_(backend_, options) {
        base_.setFirmwareFaults(faults);
        base_.setMailSink([](const Bytes& mail) {
            Bytes padded = mail;
            padded.resize(padded.size() + 30, 0);  // report padding
            FirmwareUpdateVeneer::FirmwareUpdate_HandleMail("SN-1", padded.data(),
                                                            static_cast<uint32_t>(padded.size()));
        });
    }

    // Transport hook: the base answers on its own queue.
    bool receive(const Bytes& mail) {
        // Reports success whatever the base does with the mail, so a silent base shows up as
        // missing answers and not as a failed send.
        base_.receiveMail(mail);
        return true;
    }

    simulator::EmulatedBase& emulated() { return base_; }
    void drain() { base_.drain(); }

    // The image of the last transfer the base wrote and verified.
    Bytes written() {
        auto images = base_.firmware().writtenImages;
        return images.empty() ? Bytes{} : images.back();
    }
    std::vector<uint16_t> primitives() {
        std::vector<uint16_t> out;
        for (const auto& m : base_.receivedMails()) out.push_back(m.decoded.primitive);
        return out;
    }
    // One entry for each abort in order of arrival, so comparing with a list of one also proves
    // that no second abort was sent.
    std::vector<uint8_t> abortReasons() {
        std::vector<uint8_t> out;
        for (const auto& m : base_.receivedMails())
            if (m.decoded.primitive == simulator::primitive::fwuAbortInd) out.push_back(m.decoded.reason);
        return out;
    }
    // Data mails seen at that file offset.
    int dataMailsAt(uint32_t offset) {
        int n = 0;
        for (const auto& m : base_.receivedMails())
            n += m.decoded.primitive == simulator::primitive::fwuDataInd && m.decoded.offset == offset;
        return n;
    }
    std::size_t maxDataMail() {
        std::size_t most = 0;
        for (const auto& m : base_.receivedMails())
            if (m.decoded.primitive == simulator::primitive::fwuDataInd) most = std::max(most, m.mail.size());
        return most;
    }

private:
    // Declared before base_, which the constructor builds from it; members are initialised in this
    // order.
    std::shared_ptr<platform::hid::VirtualHidBackend> backend_;
    simulator::EmulatedBase base_;
};

// Writes the file field by field instead of using the simulator's builder. The header takes 4 + 4
// + 32 + 16 + 5 + 3 + 4 + 4 = 72 bytes, so the file is 72 bytes longer than payloadLength; the
// checksum covers the payload alone.
Bytes makeFirmware(std::size_t payloadLength, uint32_t deviceId = 0x00120004) {
    Bytes payload(payloadLength);
    std::mt19937 rng(7);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    ByteWriter w;
    w.bytes(kFwuMagic.data(), 4);
    w.u32(deviceId);
    Bytes model(32, 0), variant(16, 0);
    std::memcpy(model.data(), "M44", 3);
    std::memcpy(variant.data(), "EU", 2);
    w.bytes(model.data(), 32);
    w.bytes(variant.data(), 16);
    const uint8_t build[5] = {0x24, 0x05, 0x17, 0x14, 0x30};
    w.bytes(build, 5);
    w.u8(0);
    w.u8(0);
    w.u8(0);
    w.u32(static_cast<uint32_t>(payload.size()));
    w.u32(crc32Of(payload.data(), payload.size()));
    w.bytes(payload.data(), payload.size());
    return w.data();
}

class FirmwareEngine : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fwu-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        events.clear();
        ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_RegisterForEvents(onNotify, onStatus, onProgress));
    }
    void TearDown() override {
        // Returns 0 as well when a test has already ended the engine, as endRun does.
        EXPECT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Destructor(), 0u);
        FirmwareUpdateVeneer::FirmwareUpdate_RemoveAllPaths();
        FirmwareUpdateVeneer::FirmwareUpdate_SetTransport({});
        std::filesystem::remove_all(dir_);
    }
    std::string writeFile(const std::string& name, const Bytes& bytes) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is used.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    void useBase(Base& base, FwuEngineTimings t = {}) {
        // Set on each use, so that timings shortened by an earlier test do not carry over.
        FirmwareUpdateVeneer::FirmwareUpdate_SetTimings(t);
        FirmwareUpdateVeneer::FirmwareUpdate_SetTransport(
            [&base](const std::string&, const Bytes& m) { return base.receive(m); });
        ASSERT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Constructor("SN-1"), 0u);
    }
    // Lists `file` as a.fwu and starts its update.
    void startUpdateOf(const Bytes& file) {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_AddPath(writeFile("a.fwu", file).c_str(), true, true));
        ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate());
    }
    // Ends the engine and waits until the base has handled every mail it got.
    void endRun(Base& base) {
        // The engine ends first, so that no new mail can join the queue while it is being drained.
        ASSERT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Destructor(), 0u);
        base.drain();
    }
    std::string dir_;
};

}  // namespace

// The file is 20072 bytes with its header: 20 chunks of 992 and a last one of 232. The base's copy
// is compared with the whole file, header included.
TEST_F(FirmwareEngine, TransfersTheWholeFileInFullChunksAndReportsItsPhases) {
    Base base;
    useBase(base);
    Bytes file = makeFirmware(20000);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(file));
    EXPECT_EQ(waitFinalStatus(), FWU_DS_NO_DEVICE);  // the base restarts to activate
    base.drain();
    EXPECT_EQ(base.written(), file);
    // Data mails fill the 16 reports of a frame: 10 bytes of head and 992 of data.
    EXPECT_EQ(base.maxDataMail(), 1002u);

    std::lock_guard l(eventMutex);
    std::vector<std::string> phases;
    // Starts below 0 so that a first report of 0 percent passes the check for strict growth, which
    // also rules out a percentage reported twice.
    int lastWriting = -1;
    for (auto& e : events) {
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.device, 0);
        if (e.kind == 's') phases.push_back("s" + std::to_string(e.a));
        if (e.kind == 'p' && e.a == FWU_PS_WRITING) {
            EXPECT_GT(static_cast<int>(e.b), lastWriting);
            lastWriting = e.b;
        } else if (e.kind == 'p') {
            phases.push_back("p" + std::to_string(e.a) + ":" + std::to_string(e.b));
        }
    }
    EXPECT_EQ(lastWriting, 100);
    // Writing steps are checked by their growth above and left out here, so this list does not
    // depend on how many there are.
    EXPECT_EQ(phases, (std::vector<std::string>{"s3", "p1:0", "p1:100", "s4", "p3:0", "p3:100", "s5"}));
}

TEST_F(FirmwareEngine, ResendsFromTheGapWhenTheBaseMissesAChunk) {
    simulator::FirmwareFaults f;
    // With chunks of 500 this is the start of the third one. The file has 9072 bytes, so data
    // follows the lost chunk and makes the gap visible to the base.
    f.loseChunkAt = 1000;
    simulator::BaseOptions o;
    o.maxChunkSize = 500;  // the base may lower the chunk size
    o.maxWindow = 4;
    Base base(f, o);
    useBase(base);
    Bytes file = makeFirmware(9000);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(file));
    EXPECT_EQ(waitFinalStatus(), FWU_DS_NO_DEVICE);
    base.drain();
    EXPECT_EQ(base.written(), file);
    EXPECT_EQ(base.maxDataMail(), 510u);
    EXPECT_GE(base.dataMailsAt(1000), 2);  // the lost chunk was sent again
}

// The emulated base answers the start with the given result, which the engine has to turn into a
// status of its own. endRun is needed in each round, as the engine cannot be constructed a second
// time while one exists.
TEST_F(FirmwareEngine, RefusalsOfTheBaseEndTheRunWithTheirStatus) {
    struct Case {
        uint8_t result;
        uint8_t status;
    };
    for (Case c :
         {Case{FWU_RESULT_NOT_MATCHING, FWU_DS_NO_FILES_MATCHING}, Case{FWU_RESULT_BUSY, FWU_DS_BLOCKED},
          Case{FWU_RESULT_NO_CAPABILITY, FWU_DS_NO_CAPABILITY}, Case{FWU_RESULT_BAD_ARGUMENTS, FWU_DS_CONFIG_ERROR}}) {
        SCOPED_TRACE(static_cast<int>(c.result));
        {
            // Without this, waitFinalStatus would find the status of the previous case.
            std::lock_guard l(eventMutex);
            events.clear();
        }
        simulator::FirmwareFaults f;
        f.startResult = c.result;
        Base base(f);
        useBase(base);
        ASSERT_NO_FATAL_FAILURE(startUpdateOf(makeFirmware(3000)));
        EXPECT_EQ(waitFinalStatus(), c.status);
        ASSERT_NO_FATAL_FAILURE(endRun(base));
        EXPECT_EQ(base.abortReasons(), std::vector<uint8_t>{FWU_ABORT_ERROR});
        EXPECT_EQ(base.primitives().front(), FWU_START_REQ);
    }
}

TEST_F(FirmwareEngine, SilentBaseEndsWithNoResponseAfterTheRetries) {
    Base base;
    // Stops the answers only; the base still records the mails it receives.
    base.emulated().setSilent(true);
    FwuEngineTimings t;
    t.startTimeout = 20ms;
    // Repeats come on top of the first request: 1 + 2 gives the three start requests expected
    // below, followed by the abort.
    t.startRetries = 2;
    useBase(base, t);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(makeFirmware(100)));
    EXPECT_EQ(waitFinalStatus(), FWU_DS_NO_RESPONSE);
    ASSERT_NO_FATAL_FAILURE(endRun(base));
    EXPECT_EQ(base.primitives(), (std::vector<uint16_t>{FWU_START_REQ, FWU_START_REQ, FWU_START_REQ, FWU_ABORT_IND}));
}

TEST_F(FirmwareEngine, UnacknowledgedDataIsResentThenGivenUp) {
    simulator::FirmwareFaults f;
    // The start is still answered, but no data from offset 0 on is acknowledged.
    f.silentFromOffset = 0;
    Base base(f);
    FwuEngineTimings t;
    t.ackTimeout = 20ms;
    // Two timeouts each lead to a resend from offset 0 and the third ends the run, so the data
    // goes out three times.
    t.ackTimeouts = 2;
    useBase(base, t);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(makeFirmware(3000)));
    EXPECT_EQ(waitFinalStatus(), FWU_DS_NO_RESPONSE);
    ASSERT_NO_FATAL_FAILURE(endRun(base));
    auto prims = base.primitives();
    // 3072 bytes in 992-byte chunks: 4 mails per round, three rounds.
    EXPECT_EQ(std::count(prims.begin(), prims.end(), FWU_DATA_IND), 12);
    EXPECT_EQ(base.abortReasons(), std::vector<uint8_t>{FWU_ABORT_NO_ANSWER});
}

TEST_F(FirmwareEngine, StopEndsTheSessionOnTheBase) {
    simulator::FirmwareFaults f;
    // Without acknowledgements the transfer cannot finish, so the stop meets an update that is
    // still running.
    f.silentFromOffset = 0;
    Base base(f);
    useBase(base);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(makeFirmware(3000)));
    {
        std::unique_lock l(eventMutex);
        ASSERT_TRUE(eventCv.wait_for(l, kLongWait, [] {
            for (auto& e : events)
                if (e.kind == 's' && e.a == FWU_DS_UPDATE_IN_PROGRESS) return true;
            return false;
        }));
    }
    EXPECT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_StopUpdate());
    // Waits only for mails already queued, so the abort must have been sent before StopUpdate
    // returned.
    base.drain();
    EXPECT_EQ(base.abortReasons(), std::vector<uint8_t>{FWU_ABORT_STOPPED});
    EXPECT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_StopUpdate());  // nothing runs: still fine
}

TEST_F(FirmwareEngine, ReadyIndicationReachesTheNotifyFunction) {
    Base base;
    useBase(base);
    Bytes ready = simulator::fwuReadyInd(true);
    // The result tells whether the engine took the mail; another serial than the constructed one
    // is refused.
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_HandleMail("SN-other", ready.data(), ready.size()));
    EXPECT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_HandleMail("SN-1", ready.data(), ready.size()));
    std::unique_lock l(eventMutex);
    ASSERT_TRUE(eventCv.wait_for(l, kLongWait, [] { return !events.empty(); }));
    EXPECT_EQ(events[0].kind, 'n');
    EXPECT_EQ(events[0].a, 1);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
}

TEST_F(FirmwareEngine, LifeCycleAndFileChecks) {
    EXPECT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Destructor(), 0u);  // nothing constructed
    EXPECT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Constructor(""), 1u);
    std::string path = writeFile("a.fwu", makeFirmware(64));
    ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_AddPath(path.c_str(), true, true));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate());  // not constructed
    Base base;
    useBase(base);
    EXPECT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Constructor("SN-2"), 2u);  // one update at a time
    EXPECT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_RemovePath(path.c_str()));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_RemovePath(path.c_str()));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate());  // no files

    Bytes bad = makeFirmware(64);
    // The header still announces 64 payload bytes, but 63 are left.
    bad.pop_back();  // length no longer matches the header
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_AddPath(writeFile("short.fwu", bad).c_str(), true, true));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_AddPath(dir_.c_str(), true, true));  // a folder

    uint32_t id = 0;
    std::string model, variant;
    Bytes build;
    // Reads the file from its path and works although RemovePath took it off the list above.
    ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo(path.c_str(), id, model, variant, build));
    EXPECT_EQ(id, 0x00120004u);
    EXPECT_EQ(model, "M44");
    EXPECT_EQ(variant, "EU");
    EXPECT_EQ(build, (Bytes{0x24, 0x05, 0x17, 0x14, 0x30}));
    EXPECT_FALSE(
        FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo((dir_ + "/missing").c_str(), id, model, variant, build));
}

TEST_F(FirmwareEngine, AnOtaContainerIsAFirmwareFileWithItsInnerFileAt12360) {
    Bytes inner = makeFirmware(500, 0x00120004);
    // Filler between the container's own header and the inner file, which therefore starts exactly
    // kOtaHeaderLength bytes into the container.
    Bytes area(kOtaHeaderLength - kFwuHeaderLength, 0x5A);
    area.insert(area.end(), inner.begin(), inner.end());
    // Built without payload just for its header. The first 64 bytes are kept, up to the end of the
    // build field and its 3 zeros; the length and checksum behind them are written anew for the
    // real payload.
    Bytes container = makeFirmware(0, kOtaContainerIdentifier);
    // Rebuild with the area and the inner file as payload.
    container.resize(64);
    ByteWriter w;
    w.bytes(container.data(), 64);
    w.u32(static_cast<uint32_t>(area.size()));
    w.u32(crc32Of(area.data(), area.size()));
    w.bytes(area.data(), area.size());
    container = w.data();
    std::string path = writeFile("ota.fwu", container);
    uint32_t id = 0;
    std::string model, variant;
    Bytes build;
    ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo(path.c_str(), id, model, variant, build));
    EXPECT_EQ(id, kOtaContainerIdentifier);
    Bytes cut(container.begin() + kOtaHeaderLength, container.end());
    EXPECT_EQ(cut, inner);
    std::string innerPath = writeFile("inner.fwu", cut);
    ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo(innerPath.c_str(), id, model, variant, build));
    EXPECT_EQ(id, 0x00120004u);
}
