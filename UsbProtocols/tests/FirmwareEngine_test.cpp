// The firmware engine against a small in-test base that speaks the transfer
// protocol: whole transfers, recovery from a lost chunk, refusals, silence, stop,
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
#include "UsbProtocols/FirmwareEngineMails.h"
#include "UsbProtocols/FirmwareFile.h"
#include "UsbProtocols/FirmwareUpdateVeneer.h"
#include "UsbProtocols/WireCodec.h"

using namespace usbprotocols;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto kLongWait = 60s;

// ---- events --------------------------------------------------------------
struct Recorded {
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

bool isFinalStatus(uint8_t s) {
    return s != FWU_DS_UPDATE_PENDING && s != FWU_DS_UPDATE_IN_PROGRESS;
}

// Waits for the first status that ends a run and returns it.
std::optional<uint8_t> waitFinalStatus() {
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
struct BaseOptions {
    uint8_t startResult = FWU_RESULT_OK;
    uint16_t chunk = 992;
    uint8_t window = 8;
    bool silent = false;
    bool silentAfterStart = false;
    long dropOffsetOnce = -1;
};

class FakeBase {
public:
    explicit FakeBase(BaseOptions o) : opt_(o), queue_(platform::dispatch::Queue::serial("fake-base")) {}

    // Transport hook: the base answers on its own queue, as the HID read path would.
    bool receive(const std::string& serial, const std::vector<uint8_t>& mail) {
        queue_->async([this, serial, mail] { handle(serial, mail); });
        return true;
    }

    void handle(const std::string& serial, const Bytes& mail) {
        MailHead head;
        ASSERT_EQ(readMailHead(mail.data(), mail.size(), head), HeadResult::Ok);
        ByteReader r(head.body, head.length);
        std::lock_guard l(m_);
        primitives_.push_back(head.primitive);
        if (opt_.silent) return;
        uint16_t session = 0;
        r.u16(session);
        switch (head.primitive) {
            case FWU_START_REQ: {
                r.u32(fileSize_);
                ++starts_;
                received_.clear();
                lastBadOffsetFor_ = -1;
                session_ = session;
                reply(serial, FWU_START_CFM, [&](ByteWriter& w) {
                    w.u16(session);
                    w.u8(opt_.startResult);
                    w.u16(opt_.chunk);
                    w.u8(opt_.window);
                });
                break;
            }
            case FWU_DATA_IND: {
                if (opt_.silentAfterStart) return;
                uint32_t offset = 0;
                r.u32(offset);
                const uint32_t n = static_cast<uint32_t>(r.remaining());
                maxDataMail_ = std::max<std::size_t>(maxDataMail_, mail.size());
                const uint8_t* data = nullptr;
                r.bytes(n, data);
                if (static_cast<long>(offset) == opt_.dropOffsetOnce) {
                    opt_.dropOffsetOnce = -1;
                    return;
                }
                if (offset != received_.size()) {
                    if (lastBadOffsetFor_ != static_cast<long>(received_.size())) {
                        lastBadOffsetFor_ = static_cast<long>(received_.size());
                        ack(serial, session, FWU_RESULT_BAD_OFFSET);
                    }
                    return;
                }
                received_.insert(received_.end(), data, data + n);
                ack(serial, session, FWU_RESULT_OK);
                break;
            }
            case FWU_END_REQ: {
                uint32_t size = 0, crc = 0;
                r.u32(size);
                r.u32(crc);
                const bool ok = size == received_.size() && crc == crc32Of(received_.data(), received_.size());
                reply(serial, FWU_END_CFM, [&](ByteWriter& w) {
                    w.u16(session);
                    w.u8(ok ? FWU_RESULT_OK : FWU_RESULT_CRC_MISMATCH);
                    w.u8(1);
                });
                break;
            }
            case FWU_ABORT_IND: {
                uint8_t reason = 0xFF;
                r.u8(reason);
                abortReasons_.push_back(reason);
                break;
            }
            default:
                ADD_FAILURE() << "unexpected primitive " << head.primitive;
        }
    }

    Bytes received() { std::lock_guard l(m_); return received_; }
    std::vector<uint16_t> primitives() { std::lock_guard l(m_); return primitives_; }
    std::vector<uint8_t> abortReasons() { std::lock_guard l(m_); return abortReasons_; }
    std::size_t maxDataMail() { std::lock_guard l(m_); return maxDataMail_; }
    void drain() { queue_->sync([] {}); }

private:
    template <class F>
    void reply(const std::string& serial, uint16_t primitive, F fill) {
        ByteWriter w;
        fill(w);
        Bytes out = finishMail(primitive, w.data());
        out.resize(out.size() + 30, 0);  // report padding
        FirmwareUpdateVeneer::FirmwareUpdate_HandleMail(serial.c_str(), out.data(), static_cast<uint32_t>(out.size()));
    }
    void ack(const std::string& serial, uint16_t session, uint8_t result) {
        reply(serial, FWU_DATA_ACK, [&](ByteWriter& w) {
            w.u16(session);
            w.u32(static_cast<uint32_t>(received_.size()));
            w.u8(result);
        });
    }

    BaseOptions opt_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::mutex m_;
    Bytes received_;
    uint32_t fileSize_ = 0;
    uint16_t session_ = 0;
    int starts_ = 0;
    long lastBadOffsetFor_ = -1;
    std::vector<uint16_t> primitives_;
    std::vector<uint8_t> abortReasons_;
    std::size_t maxDataMail_ = 0;
};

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
    w.u8(0); w.u8(0); w.u8(0);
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
        EXPECT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Destructor(), 0u);
        FirmwareUpdateVeneer::FirmwareUpdate_RemoveAllPaths();
        FirmwareUpdateVeneer::FirmwareUpdate_SetTransport({});
        std::filesystem::remove_all(dir_);
    }
    std::string writeFile(const std::string& name, const Bytes& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    void useBase(FakeBase& base, FwuEngineTimings t = {}) {
        FirmwareUpdateVeneer::FirmwareUpdate_SetTimings(t);
        FirmwareUpdateVeneer::FirmwareUpdate_SetTransport(
            [&base](const std::string& s, const Bytes& m) { return base.receive(s, m); });
        ASSERT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Constructor("SN-1"), 0u);
    }
    // Lists `file` as a.fwu and starts its update.
    void startUpdateOf(const Bytes& file) {
        ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_AddPath(writeFile("a.fwu", file).c_str(), true, true));
        ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate());
    }
    // Ends the engine and waits until the base has handled every mail it got.
    void endRun(FakeBase& base) {
        ASSERT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Destructor(), 0u);
        base.drain();
    }
    std::string dir_;
};

}  // namespace

TEST_F(FirmwareEngine, TransfersTheWholeFileInFullChunksAndReportsItsPhases) {
    FakeBase base({});
    useBase(base);
    Bytes file = makeFirmware(20000);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(file));
    EXPECT_EQ(waitFinalStatus(), FWU_DS_NO_DEVICE);  // the base restarts to activate
    base.drain();
    EXPECT_EQ(base.received(), file);
    // Data mails fill the 16 reports of a frame: 10 bytes of head and 992 of data.
    EXPECT_EQ(base.maxDataMail(), 1002u);

    std::lock_guard l(eventMutex);
    std::vector<std::string> phases;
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
    EXPECT_EQ(phases, (std::vector<std::string>{"s3", "p1:0", "p1:100", "s4", "p3:0", "p3:100", "s5"}));
}

TEST_F(FirmwareEngine, ResendsFromTheGapWhenTheBaseMissesAChunk) {
    BaseOptions o;
    o.dropOffsetOnce = 992;
    o.chunk = 500;  // the base may lower the chunk size
    o.window = 4;
    FakeBase base(o);
    useBase(base);
    Bytes file = makeFirmware(9000);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(file));
    EXPECT_EQ(waitFinalStatus(), FWU_DS_NO_DEVICE);
    base.drain();
    EXPECT_EQ(base.received(), file);
    EXPECT_EQ(base.maxDataMail(), 510u);
}

TEST_F(FirmwareEngine, RefusalsOfTheBaseEndTheRunWithTheirStatus) {
    struct Case {
        uint8_t result;
        uint8_t status;
    };
    for (Case c : {Case{FWU_RESULT_NOT_MATCHING, FWU_DS_NO_FILES_MATCHING}, Case{FWU_RESULT_BUSY, FWU_DS_BLOCKED},
                   Case{FWU_RESULT_NO_CAPABILITY, FWU_DS_NO_CAPABILITY},
                   Case{FWU_RESULT_BAD_ARGUMENTS, FWU_DS_CONFIG_ERROR}}) {
        SCOPED_TRACE(static_cast<int>(c.result));
        {
            std::lock_guard l(eventMutex);
            events.clear();
        }
        BaseOptions o;
        o.startResult = c.result;
        FakeBase base(o);
        useBase(base);
        ASSERT_NO_FATAL_FAILURE(startUpdateOf(makeFirmware(3000)));
        EXPECT_EQ(waitFinalStatus(), c.status);
        ASSERT_NO_FATAL_FAILURE(endRun(base));
        EXPECT_EQ(base.abortReasons(), std::vector<uint8_t>{FWU_ABORT_ERROR});
        EXPECT_EQ(base.primitives().front(), FWU_START_REQ);
    }
}

TEST_F(FirmwareEngine, SilentBaseEndsWithNoResponseAfterTheRetries) {
    BaseOptions o;
    o.silent = true;
    FakeBase base(o);
    FwuEngineTimings t;
    t.startTimeout = 20ms;
    t.startRetries = 2;
    useBase(base, t);
    ASSERT_NO_FATAL_FAILURE(startUpdateOf(makeFirmware(100)));
    EXPECT_EQ(waitFinalStatus(), FWU_DS_NO_RESPONSE);
    ASSERT_NO_FATAL_FAILURE(endRun(base));
    EXPECT_EQ(base.primitives(),
              (std::vector<uint16_t>{FWU_START_REQ, FWU_START_REQ, FWU_START_REQ, FWU_ABORT_IND}));
}

TEST_F(FirmwareEngine, UnacknowledgedDataIsResentThenGivenUp) {
    BaseOptions o;
    o.silentAfterStart = true;
    FakeBase base(o);
    FwuEngineTimings t;
    t.ackTimeout = 20ms;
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
    BaseOptions o;
    o.silentAfterStart = true;
    FakeBase base(o);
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
    base.drain();
    EXPECT_EQ(base.abortReasons(), std::vector<uint8_t>{FWU_ABORT_STOPPED});
    EXPECT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_StopUpdate());  // nothing runs: still fine
}

TEST_F(FirmwareEngine, ReadyIndicationReachesTheNotifyFunction) {
    FakeBase base({});
    useBase(base);
    Bytes ready = finishMail(FWU_READY_IND, {1});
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
    FakeBase base({});
    useBase(base);
    EXPECT_EQ(FirmwareUpdateVeneer::FirmwareUpdate_Constructor("SN-2"), 2u);  // one update at a time
    EXPECT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_RemovePath(path.c_str()));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_RemovePath(path.c_str()));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_StartUpdate());  // no files

    Bytes bad = makeFirmware(64);
    bad.pop_back();  // length no longer matches the header
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_AddPath(writeFile("short.fwu", bad).c_str(), true, true));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_AddPath(dir_.c_str(), true, true));  // a folder

    uint32_t id = 0;
    std::string model, variant;
    Bytes build;
    ASSERT_TRUE(FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo(path.c_str(), id, model, variant, build));
    EXPECT_EQ(id, 0x00120004u);
    EXPECT_EQ(model, "M44");
    EXPECT_EQ(variant, "EU");
    EXPECT_EQ(build, (Bytes{0x24, 0x05, 0x17, 0x14, 0x30}));
    EXPECT_FALSE(FirmwareUpdateVeneer::FirmwareUpdate_GetFileInfo((dir_ + "/missing").c_str(), id, model, variant, build));
}

TEST_F(FirmwareEngine, AnOtaContainerIsAFirmwareFileWithItsInnerFileAt12360) {
    Bytes inner = makeFirmware(500, 0x00120004);
    Bytes area(kOtaHeaderLength - kFwuHeaderLength, 0x5A);
    area.insert(area.end(), inner.begin(), inner.end());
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
