// Firmware transfers to the emulated base, driven by the document-written host
// driver: progress, restart with the same serial, the new version afterwards,
// and the transfer faults.
#include "Simulator/EmulatedBase.h"
#include "Simulator/FwuFile.h"
#include "Simulator/tests/support/TestHost.h"

#include <gtest/gtest.h>

namespace simulator {
namespace {

using namespace std::chrono_literals;
namespace hid = platform::hid;

constexpr auto kWait = 20s;

Bytes firmwareFile(std::size_t payloadSize, std::uint32_t deviceId = 0x00120004,
                   std::array<std::uint8_t, 5> time = {0x25, 0x01, 0x02, 0x03, 0x04}) {
    Bytes payload(payloadSize);
    for (std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return buildFwuFile(deviceId, "M44", "EU", time, payload);
}

FirmwareFaults faults(const std::function<void(FirmwareFaults&)>& set) {
    FirmwareFaults f;
    set(f);
    return f;
}

class FirmwareTransferTest : public ::testing::Test {
protected:
    void start(BaseState state = {}, BaseOptions options = {}) {
        base = std::make_unique<EmulatedBase>(backend, options, state);
        host = std::make_unique<TestHost>(backend, std::vector<hid::DeviceMatch>{{0x3C5E, 0xA144}});
        first = host->waitForDevice(serial, kWait);
        ASSERT_TRUE(first);
    }
    void TearDown() override {
        base.reset();
        host.reset();
    }
    // A transfer that expects every acknowledgement: the driver's own waits, long
    // enough for a loaded machine (a late acknowledgement is a resend, and too
    // many end the transfer). The tests of a silent base shorten them.
    FirmwareTransfer transfer() { return FirmwareTransfer{}; }

    std::shared_ptr<hid::VirtualHidBackend> backend = hid::VirtualHidBackend::create();
    std::unique_ptr<EmulatedBase> base;
    std::unique_ptr<TestHost> host;
    const std::string serial = BaseIdentity{}.serialNumber;
    hid::HidDeviceRef first;  // the base's interface before any restart
};

TEST_F(FirmwareTransferTest, UpdateEndsWithRestartAndTheNewVersion) {
    BaseState state;
    state.nextBaseVersion = FirmwareVersion{1, 0x20};
    start(state);
    const Bytes file = firmwareFile(20000);
    const auto result = transferFirmware(*host, file, transfer());
    ASSERT_EQ(result.startResult, 0);
    EXPECT_EQ(result.chunkSize, 992);
    EXPECT_EQ(result.window, 8);
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.restart);
    EXPECT_EQ(result.resends, 0);
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(result.progress.begin(), result.progress.end()));

    // Off the bus, back with the same serial and the new version.
    ASSERT_TRUE(base->waitForRestarts(1, kWait));
    const auto device = host->waitForReturn(serial, first, kWait);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->integerProperty(hid::kVersionNumberKey), 0x0120);
    // The status mail repeats until the host speaks; then the completion.
    EXPECT_EQ(host->takeMail(primitive::fwuStatusInd, kWait), fromHex("0C 4F 00 00 00"));
    ASSERT_TRUE(host->sendHex("009902000002"));
    EXPECT_EQ(host->takeMail(primitive::fwuCompleteInd, kWait), fromHex("0B 4F"));
    const auto info = host->takeMail(primitive::cfgRes, kWait);
    ASSERT_TRUE(info);
    EXPECT_EQ(Bytes(info->begin() + 6, info->begin() + 19), fromHex("03 01 01  04 01 20  05 05 25 01 02 03 04"));

    const auto record = base->firmware();
    ASSERT_EQ(record.writtenImages.size(), 1u);
    EXPECT_EQ(record.writtenImages[0], file);
    EXPECT_EQ(record.restarts, 1);
}

TEST_F(FirmwareTransferTest, CombinedImageUpdatesTheHeadsetAfterTheBase) {
    start();
    Bytes area(12288, 0xEE);
    const Bytes inner = firmwareFile(3000);
    area.insert(area.end(), inner.begin(), inner.end());
    const Bytes container = buildFwuFile(kOtaContainerId, "OTA", "", {0x25, 0x02, 0x03, 0x04, 0x05}, area);
    const auto result = transferFirmware(*host, container, transfer());
    ASSERT_TRUE(result.succeeded());
    ASSERT_TRUE(base->waitForRestarts(1, kWait));
    ASSERT_TRUE(host->waitForReturn(serial, first, kWait));
    ASSERT_TRUE(host->takeMail(primitive::fwuStatusInd, kWait));
    ASSERT_TRUE(host->sendHex("009902000C02"));
    ASSERT_TRUE(host->takeMail(primitive::fwuCompleteInd, kWait));
    EXPECT_EQ(host->takeMail(primitive::fwuPpStatus, kWait), fromHex("A2 9A 01 04"));
    EXPECT_EQ(host->takeMail(primitive::fwuPpProgress, kWait), fromHex("A3 9A 01 02 00"));
    EXPECT_EQ(host->takeMail(primitive::fwuPpStatus, kWait), fromHex("A2 9A 01 00"));
    EXPECT_EQ(base->state().headsetVersion, (FirmwareVersion{2, 4}));
}

TEST_F(FirmwareTransferTest, RefusedStarts) {
    start();
    struct Case {
        const char* what;
        Bytes file;
        std::uint8_t flags;
        std::function<void(EmulatedBase&)> script;
        std::uint8_t result;
    };
    const std::vector<Case> cases = {
        {"another product", firmwareFile(100, 0x00990001), 3, {}, fwuresult::notMatching},
        {"the build it runs",
         firmwareFile(100, 0x00120004, {0x24, 0x05, 0x17, 0x14, 0x30}),
         2,
         {},
         fwuresult::alreadyRunning},
        {"no capability", firmwareFile(100), 3,
         [](EmulatedBase& b) { b.updateState([](BaseState& s) { s.updateCapable = false; }); },
         fwuresult::noCapability},
        {"busy", firmwareFile(100), 3,
         [](EmulatedBase& b) {
             b.updateState([](BaseState& s) { s.updateCapable = true; });
             b.setFirmwareFaults(faults([](FirmwareFaults& f) { f.startResult = fwuresult::busy; }));
         },
         fwuresult::busy},
    };
    std::uint16_t session = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script) c.script(*base);
        FirmwareTransfer how = transfer();
        how.session = session++;
        how.flags = c.flags;
        const auto result = transferFirmware(*host, c.file, how);
        EXPECT_EQ(result.startResult, c.result);
        EXPECT_FALSE(result.endResult);
    }
    EXPECT_EQ(base->firmware().sessionsStarted, 0);
}

TEST_F(FirmwareTransferTest, LostChunkIsResentFromTheExpectedOffset) {
    start();
    base->setFirmwareFaults(faults([](FirmwareFaults& f) { f.loseChunkAt = 992u * 2; }));
    const Bytes file = firmwareFile(12000);
    const auto result = transferFirmware(*host, file, transfer());
    EXPECT_TRUE(result.succeeded());
    EXPECT_GE(result.resends, 1);
    ASSERT_EQ(base->firmware().writtenImages.size(), 1u);
    EXPECT_EQ(base->firmware().writtenImages[0], file);
}

// A base updated again and again (the demo service's) counts every image it
// wrote and keeps only the last few of them.
TEST_F(FirmwareTransferTest, WrittenImagesAreCountedAndOnlyTheLastFewKept) {
    start();
    const std::size_t kept = FirmwareRecord::kKeptWrittenImages;
    const int updates = static_cast<int>(kept) + 3;
    std::vector<Bytes> files;
    for (int i = 0; i < updates; ++i) {
        SCOPED_TRACE(i);
        files.push_back(firmwareFile(1000 + static_cast<std::size_t>(i) * 100));
        FirmwareTransfer how = transfer();
        how.session = static_cast<std::uint16_t>(20 + i);
        how.flags = 0x01;  // write even the same build, no restart: the base stays on the bus
        ASSERT_TRUE(transferFirmware(*host, files.back(), how).succeeded());
    }
    const auto record = base->firmware();
    EXPECT_EQ(record.imagesWritten, updates);
    EXPECT_EQ(record.writtenImages, std::vector<Bytes>(files.end() - static_cast<std::ptrdiff_t>(kept), files.end()));
}

TEST_F(FirmwareTransferTest, VerifyFailureAndSilenceEndTheTransfer) {
    start();
    base->setFirmwareFaults(faults([](FirmwareFaults& f) { f.endResult = fwuresult::flashError; }));
    auto result = transferFirmware(*host, firmwareFile(3000), transfer());
    EXPECT_EQ(result.endResult, fwuresult::flashError);
    EXPECT_FALSE(result.restart);
    EXPECT_TRUE(base->firmware().writtenImages.empty());

    base->setFirmwareFaults(faults([](FirmwareFaults& f) { f.silentFromOffset = 992u; }));
    FirmwareTransfer how = transfer();
    how.session = 2;
    how.ackTimeout = 100ms;
    result = transferFirmware(*host, firmwareFile(5000), how);
    EXPECT_TRUE(result.noAnswer);
    EXPECT_FALSE(result.endResult);
    ASSERT_TRUE(
        base->waitForMail([](const ReceivedMail& m) { return m.decoded.primitive == primitive::fwuAbortInd; }, kWait));
    EXPECT_EQ(base->firmware().aborts, 1);
}

TEST_F(FirmwareTransferTest, RestartInTheMiddleAsksForTheFileAgain) {
    start();
    base->setFirmwareFaults(faults([](FirmwareFaults& f) { f.restartAtOffset = 992u * 4; }));
    FirmwareTransfer how = transfer();
    how.ackTimeout = 100ms;
    how.ackTimeouts = 2;
    EXPECT_FALSE(transferFirmware(*host, firmwareFile(10000), how).succeeded());
    ASSERT_TRUE(base->waitForRestarts(1, kWait));
    ASSERT_TRUE(host->waitForReturn(serial, first, kWait));
    EXPECT_EQ(host->takeMail(primitive::fwuReadyInd, kWait), fromHex("07 4F 01 00 01"));
    FirmwareTransfer again = transfer();
    again.session = 3;
    EXPECT_TRUE(transferFirmware(*host, firmwareFile(10000), again).succeeded());
}

// A paced base takes the host's output reports one per interval: a transfer of N
// reports lasts at least N - 1 intervals (the first goes at once). Unpaced, the
// same transfer is not held back (its duration is not asserted: the machine may
// be slow).
TEST_F(FirmwareTransferTest, APacedBaseTakesOneReportPerInterval) {
    constexpr auto kInterval = 2ms;
    BaseOptions options;
    options.outputReportInterval = kInterval;
    start({}, options);
    const auto handle = base->handle();
    const auto before = backend->outputReports(handle).size();
    FirmwareTransfer how = transfer();
    how.flags = 0x01;  // no restart: the reports stay on this handle
    const auto begin = std::chrono::steady_clock::now();
    const auto result = transferFirmware(*host, firmwareFile(4000), how);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(result.succeeded());
    const auto reports = backend->outputReports(handle).size() - before;
    EXPECT_GE(reports, 4000u / 63);  // 63 bytes of a 64-byte report carry the frame
    EXPECT_GE(took, (static_cast<long>(reports) - 1) * kInterval) << reports << " reports";
}

}  // namespace
}  // namespace simulator
