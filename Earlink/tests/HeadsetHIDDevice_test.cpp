/*
 * Checks how HeadsetHIDDevice carries mails over a HID interface. write() puts a mail into a
 * frame, cuts the frame into output reports of the declared length and retries refused ones; input
 * reports are joined back into mails for the activated observers. The fixture runs a
 * VirtualHidBackend on a run loop thread, and its `handle` links the device object to the reports
 * the backend recorded. Input is asynchronous: a report passes the loop and then the device's read
 * queue, so tests that count mails exactly drain both in that order. The later tests cover
 * identity, model names, printed descriptions and raw error codes.
 */
#include "Earlink/Channels/DeviceInfo.h"
#include "Earlink/Transport/HeadsetHIDDevice.h"
#include "Gearbase/KnownDevices.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Hid/VirtualHidBackend.h"

#include "support/HidTestDevices.h"
#include "support/HidTransportTestSupport.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace earlink;
using earlink::testing::headsetProperties;
using earlink::testing::inputReportWithMail;
using earlink::testing::LogCapture;
using earlink::testing::RecordingObserver;
using earlink::testing::waitUntil;
using platform::hid::VirtualHidBackend;

namespace {

// Second argument of create(), kept at 1 ms so that the cases with refused reports finish quickly.
// The BaseHIDDeviceTest cases write nothing and leave it out.
constexpr std::chrono::milliseconds kShortRetry{1};

// Members are destroyed in reverse order, so the loop goes before the fixture's reference to the
// backend. TearDown() has already stopped the backend by then, while the loop it was started on
// still exists.
class HeadsetHIDDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { backend->start(loop.loop(), {}); }
    void TearDown() override { backend->stop(); }

    // An open virtual interface and its device object.
    std::shared_ptr<HeadsetHIDDevice> makeDevice(platform::hid::Properties properties) {
        // Each call overwrites `handle`, so sentReports() and a test's refuseSetReport() concern
        // the interface attached last through this method.
        handle = backend->attach(std::move(properties));
        auto hid = backend->device(handle);
        // EXPECT and not ASSERT: the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_EQ(hid->open(), platform::hid::kIOReturnSuccess);
        return HeadsetHIDDevice::create(hid, kShortRetry);
    }

    std::vector<Bytes> sentReports() const {
        std::vector<Bytes> out;
        for (auto& r : backend->outputReports(handle)) {
            // The id is checked here, yet r.data still begins with it: expected reports below
            // start with 0x58, and frame byte n sits at report byte n + 1.
            EXPECT_EQ(r.reportId, HeadsetHIDDevice::kOutputReportId);
            out.push_back(r.data);
        }
        return out;
    }

    std::shared_ptr<VirtualHidBackend> backend = VirtualHidBackend::create();
    platform::dispatch::RunLoopThread loop{"hid-test"};
    VirtualHidBackend::Handle handle = 0;
};

}  // namespace

// The report id takes one of the 64 bytes and leaves 63 for the frame, so 70 bytes split into 63 +
// 7. The second report is filled up with zeros.
TEST_F(HeadsetHIDDeviceTest, SeventyByteFrameGoesOutAsTwoReportsOfTheDeclaredSixtyFourBytes) {
    auto device = makeDevice(headsetProperties("SN1"));
    Bytes mail(64);
    // The values 1 to 64 differ from each other and from the zero padding, so a lost, doubled or
    // shifted byte shows up.
    for (std::size_t i = 0; i < mail.size(); ++i) mail[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(device->write(1, mail, 2));

    // Start character, length 67 with the high byte first (64 mail bytes + 3), sequence number 1
    // in the upper half of 0x10, then write()'s third argument and its first.
    Bytes frame = {0x10, 0x00, 67, 0x10, 0x02, 0x01};
    frame.insert(frame.end(), mail.begin(), mail.end());
    ASSERT_EQ(frame.size(), 70u);
    Bytes first = {0x58};
    first.insert(first.end(), frame.begin(), frame.begin() + 63);
    Bytes second = {0x58};
    second.insert(second.end(), frame.begin() + 63, frame.end());
    second.resize(64, 0x00);
    EXPECT_EQ(sentReports(), (std::vector<Bytes>{first, second}));
    EXPECT_EQ(device->hidWriteCode(), 0);
}

// A report gets at most three tries. Every refused try gives the observer an error and the log a
// line, but the numeric code is passed on only when it changes: two refusals and a success give
// {err, 0}, not {err, err, 0}.
TEST_F(HeadsetHIDDeviceTest, RefusedReportsAreRetriedAndReported) {
    struct Case {
        const char* name;
        // Refusals the backend is told to make. This can exceed `attempts`: the "gone" case
        // arranges 3 and uses up 1.
        int refusals;
        std::int32_t code;
        bool result;
        // Codes the observer receives, in order. The last one is also the expected hidWriteCode(),
        // so the list must not be empty, as back() on an empty vector is undefined.
        std::vector<std::int32_t> codes;
        std::size_t reportsSent;
        int attempts;  // refused ones
    };
    const std::int32_t err = platform::hid::kIOReturnError;
    const std::int32_t gone = platform::hid::kIOReturnNotOpen;
    const Case cases[] = {
        {"refused twice, accepted at the third try", 2, err, true, {err, 0}, 1, 2},
        {"refused three times", 3, err, false, {err}, 0, 3},
        // A device that has gone is not tried again.
        {"gone", 3, gone, false, {gone}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new interface and device for each case, so that unused refusals, the gone state and
        // recorded reports do not carry over into the next one.
        auto device = makeDevice(headsetProperties("SN1"));
        auto observer = std::make_shared<RecordingObserver>();
        device->activate(observer);
        LogCapture log;
        backend->refuseSetReport(handle, c.refusals, c.code);
        EXPECT_EQ(device->write(1, Bytes{0x00, 0x9B, 0x01}, 1), c.result);
        EXPECT_EQ(observer->errors(),
                  std::vector<HeadsetHIDDeviceErrorCode>(c.attempts, HeadsetHIDDeviceErrorCode::deviceRemoved));
        EXPECT_EQ(observer->codes(), c.codes);
        EXPECT_EQ(log.messages(2),
                  std::vector<std::string>(c.attempts, fmt::format("[HeadsetHIDDevice] Call to "
                                                                   "IOHIDDeviceSetReport() failed: "
                                                                   "0x{:02X}",
                                                                   static_cast<std::uint32_t>(c.code))));
        EXPECT_EQ(sentReports().size(), c.reportsSent);
        EXPECT_EQ(device->hidWriteCode(), c.codes.back());
        // Only the not-open code marks the device as gone. Three ordinary errors end the write but
        // leave the device in service.
        EXPECT_EQ(device->isGone(), c.code == gone && !c.result);
        EXPECT_TRUE(log.contains(fmt::format("[HeadsetHIDDevice] Leaving function: write(), with return value: {}",
                                             c.result ? "true" : "false"),
                                 5));
        backend->detach(handle);
    }
}

// A 100-byte mail makes a frame of 106 bytes, sent as 63 + 43. Three refusals use up all tries of
// the first chunk, and the second must then not be sent on its own.
TEST_F(HeadsetHIDDeviceTest, ChunkFailingAllTriesEndsTheWrite) {
    auto device = makeDevice(headsetProperties("SN1"));
    backend->refuseSetReport(handle, 3);
    EXPECT_FALSE(device->write(1, Bytes(100, 0x11), 1));  // two chunks
    EXPECT_TRUE(sentReports().empty());                   // no frame with a gap reaches the base
    // The next write goes through whole, with its own sequence number.
    EXPECT_TRUE(device->write(1, Bytes(100, 0x22), 1));
    auto reports = sentReports();
    ASSERT_EQ(reports.size(), 2u);
    // Report byte 4 is frame byte 3, which holds the sequence number in its upper half. 0x20 means
    // number 2: the failed write had already used number 1.
    EXPECT_EQ(reports[0][4], 0x20);
}

// Two reasons to refuse before anything is sent: a mail one byte above the limit, and an output
// report length of 1, where the id leaves no room for a frame byte.
TEST_F(HeadsetHIDDeviceTest, UnsendableMailsSendNothing) {
    auto device = makeDevice(headsetProperties("SN1"));
    EXPECT_FALSE(device->write(1, Bytes(NorqEap::kMaxMailLength + 1, 0), 1));
    auto tiny = HeadsetHIDDevice::create(
        backend->device(backend->attach(headsetProperties("SN2", "Base", 0xFF58, 0xA262, /*outputLength=*/1))),
        kShortRetry);
    EXPECT_FALSE(tiny->write(1, Bytes{0x00, 0x9B}, 1));
    EXPECT_TRUE(sentReports().empty());
}

TEST_F(HeadsetHIDDeviceTest, InputReportsBecomeMailsInOrder) {
    auto device = makeDevice(headsetProperties("SN1"));
    auto observer = std::make_shared<RecordingObserver>();
    device->activate(observer);

    // A 64-byte report hands 62 bytes to the framer: the payload is 56 bytes.
    ASSERT_TRUE(backend->sendInputReport(handle, inputReportWithMail({0x00, 0x9B, 0x07})));
    // Shorter than two bytes: ignored.
    ASSERT_TRUE(backend->sendInputReport(handle, {0x58}));
    // A report of another id (another collection of the interface) holds no frame
    // bytes, even when its bytes look like a frame.
    auto foreign = inputReportWithMail({0x00, 0x9B, 0x08});
    foreign[0] = 0x01;
    ASSERT_TRUE(backend->sendInputReport(handle, foreign));
    // A frame over two reports.
    Bytes frame(100, 0x33);
    frame[0] = 0x10;
    frame[1] = 0;
    // The length field counts the frame without its first three bytes: 100 - 3 = 97.
    frame[2] = 97;
    Bytes r1 = {0x58};
    r1.insert(r1.end(), frame.begin(), frame.begin() + 62);
    // The last byte of a 64-byte report is not part of the frame data. If it were passed on, 0xEE
    // would land at payload index 56, inside the 94 bytes compared at the end.
    r1.push_back(0xEE);
    Bytes r2 = {0x58};
    r2.insert(r2.end(), frame.begin() + 62, frame.end());
    // One id byte and the remaining 38 frame bytes, padded to 63; the marker byte then makes 64.
    r2.resize(63, 0);
    r2.push_back(0xEE);
    ASSERT_TRUE(backend->sendInputReport(handle, r1));
    // A report of another id between the two parts does not end up in the frame.
    ASSERT_TRUE(backend->sendInputReport(handle, Bytes(64, 0x01)));
    ASSERT_TRUE(backend->sendInputReport(handle, r2));

    ASSERT_TRUE(waitUntil([&] { return observer->mails().size() >= 2; }));
    // waitUntil() returns at two mails and would not notice a third one made from the foreign
    // reports. The marker on the loop, followed by an empty block on the read queue, lets
    // everything pending arrive before the exact count.
    platform::dispatch::Semaphore delivered;
    loop.post([&] { delivered.signal(); });
    ASSERT_TRUE(delivered.waitFor(std::chrono::seconds(20)));
    device->readQueue()->sync([] {});
    auto mails = observer->mails();
    ASSERT_EQ(mails.size(), 2u);
    ASSERT_EQ(mails[0].size(), 56u);
    EXPECT_EQ(Bytes(mails[0].begin(), mails[0].begin() + 3), (Bytes{0x00, 0x9B, 0x07}));
    // Two reports of 62 bytes less the 6 header bytes give 118. The first 94 are the mail and the
    // other 24 are padding, which is delivered too.
    ASSERT_EQ(mails[1].size(), 124u - 6u);
    EXPECT_EQ(Bytes(mails[1].begin(), mails[1].begin() + 94), Bytes(94, 0x33));
}

TEST_F(HeadsetHIDDeviceTest, DeactivatedDeviceAndVanishedObserversGetNothing) {
    auto device = makeDevice(headsetProperties("SN1"));
    auto kept = std::make_shared<RecordingObserver>();
    auto dropped = std::make_shared<RecordingObserver>();
    device->activate(kept);
    device->activate(dropped);
    // Gives up the test's reference while the observer is still registered, with no deactivate()
    // call. The next report must still reach `kept`.
    dropped.reset();
    ASSERT_TRUE(backend->sendInputReport(handle, inputReportWithMail({0x00, 0x99})));
    ASSERT_TRUE(waitUntil([&] { return kept->mails().size() == 1; }));

    device->deactivate();
    ASSERT_TRUE(backend->sendInputReport(handle, inputReportWithMail({0x00, 0x99})));
    // A marker block on the loop runs after the report's delivery.
    platform::dispatch::Semaphore delivered;
    loop.post([&] { delivered.signal(); });
    ASSERT_TRUE(delivered.waitFor(std::chrono::seconds(20)));
    device->readQueue()->sync([] {});
    // Still the one mail from before deactivate(). That nothing arrives can only be checked after
    // draining loop and read queue, since waitUntil() can confirm an arrival but not its absence.
    EXPECT_EQ(kept->mails().size(), 1u);
}

TEST(BaseHIDDeviceTest, PropertiesDescriptionAndIdentity) {
    auto backend = VirtualHidBackend::create();
    auto props = headsetProperties("SN-42", "Desk Base");
    auto hid = backend->device(backend->attach(props));
    auto a = HeadsetHIDDevice::create(hid);
    auto b = HeadsetHIDDevice::create(hid);
    // Two device objects over one interface are equal and hash alike, as hash containers require.
    // A second interface with the very same properties is a different device, so equality does not
    // rest on the properties.
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(std::hash<BaseHIDDevice>{}(*a), std::hash<BaseHIDDevice>{}(*b));
    auto other = HeadsetHIDDevice::create(backend->device(backend->attach(props)));
    EXPECT_FALSE(*a == *other);

    EXPECT_EQ(a->serialNumber(), "SN-42");
    EXPECT_EQ(a->name(), "Desk Base");
    EXPECT_EQ(a->deviceType(), "P62");
    EXPECT_EQ(a->outputReportLength(), 64);
    // The hash is printed as its low 32 bits in eight hex digits. The address is that of the
    // platform's interface object, not of the HeadsetHIDDevice around it.
    EXPECT_EQ(a->toString(),
              fmt::format("Device name: Desk Base\nSerial number: SN-42\nLocation: 0x14200000\nAttributes:\n"
                          " - Vendor id: 0x3C5E\n - Product id: 0xA262\n - Version: 531\nCapabilities:\n"
                          " - Usage: 0x0001\n - Usage page: 0xFF58\n - Input report length: 64\n"
                          " - Output report length: 64\n - Feature report length: 0\nLow-level:\n"
                          " - Hashvalue: 0x{:08X}\n - Memory address: {}\n",
                          static_cast<std::uint32_t>(hid->hashValue()), static_cast<const void*>(hid.get())));

    // Missing properties read as 0 or empty.
    auto bare = HeadsetHIDDevice::create(backend->device(backend->attach({})));
    EXPECT_EQ(bare->serialNumber(), "");
    EXPECT_EQ(bare->name(), "");
    EXPECT_EQ(bare->outputReportLength(), 0);
    EXPECT_EQ(bare->deviceType(), "");
}

// A device id holds the vendor in its upper 16 bits and the product in the lower: 0x3C5EA262 is
// vendor 0x3C5E with product 0xA262. A value not in the tables gives an empty string, not an
// error.
TEST(BaseHIDDeviceTest, ModelNameTables) {
    EXPECT_EQ(BaseHIDDevice::productIdToDeviceType(0xA020), "K20");
    EXPECT_EQ(BaseHIDDevice::productIdToDeviceType(0x0B11), "W80pp");
    EXPECT_EQ(BaseHIDDevice::productIdToDeviceType(0x1205), "M46");
    EXPECT_EQ(BaseHIDDevice::productIdToDeviceType(0xFFFF), "");
    EXPECT_EQ(BaseHIDDevice::deviceIdToDeviceType(0x3C5EA262u), "P62");
    EXPECT_EQ(BaseHIDDevice::deviceIdToDeviceType(0x3C5F0B10u), "W80");
    EXPECT_EQ(BaseHIDDevice::deviceIdToDeviceType(0x4B222304u), "M45");
    EXPECT_EQ(BaseHIDDevice::deviceIdToDeviceType(0x1234A262u), "");  // known product, unknown vendor
    EXPECT_EQ(BaseHIDDevice::deviceIdToDeviceType(0x4B211202u), BaseHIDDevice::productIdToDeviceType(0x1202));

    // Every supported interface has a model name.
    for (const auto& device : gearbase::devices::kKnownDevices) {
        // Rows that are not discoverable may lack a model name. A new discoverable row needs one,
        // or this loop fails.
        if (!device.discoverable) continue;
        // Both ids are held as unsigned 32-bit values so that the shift by 16 keeps all vendor
        // bits.
        const std::uint32_t vendor = device.vendorId, product = device.productId;
        EXPECT_NE(BaseHIDDevice::deviceIdToDeviceType(vendor << 16 | product), "")
            << std::hex << vendor << ":" << product;
    }
}

// Members left out of the initializer keep their label and print nothing after it, so the number
// and order of lines stay the same. The write code has at least two hex digits: 5 prints as 0x05
// and 255 as 0xFF.
TEST(DeviceInfoTest, DescriptionPrintsAbsentValuesEmpty) {
    DeviceInfo info{.serialNumber = "SN1",
                    .deviceType = "P62",
                    .firmwareVersion = "1.2.3",
                    .firmwareBuilddate = "2024-01-02",
                    .smartReleaseHeadset = ConfSrHsTypeVeneer{3},
                    .hidWriteCode = 5};
    EXPECT_EQ(info.toString(),
              "serialNumber: SN1\ndeviceType: P62\nfirmwareVersion: 1.2.3\nfirmwareBuilddate: 2024-01-02\n"
              "deviceTypePP: \nfirmwareVersionPP: \nfirmwareBuilddatePP: \nsmartReleaseHeadset: 3\n"
              "hidWriteCode: 0x05\n");
    info.hidWriteCode = 255;
    info.deviceTypePP = "W81pp";
    auto text = info.toString();
    EXPECT_NE(text.find("hidWriteCode: 0xFF\n"), std::string::npos);
    EXPECT_NE(text.find("deviceTypePP: W81pp\n"), std::string::npos);

    // A default-constructed registration must read as "nothing registered": id 0, no ipui and a
    // connected state of 0.
    RegistrationInfo reg;
    EXPECT_EQ(reg.deviceId, 0u);
    EXPECT_FALSE(reg.ipui);
    EXPECT_EQ(static_cast<int>(reg.connected), 0);
}

// The raw values just outside the enumeration, -1 and 2, give an empty result and are not cast to
// an enumerator.
TEST(HeadsetHIDDeviceErrorCodeTest, RawValues) {
    EXPECT_EQ(headsetHIDDeviceErrorCodeFromRawValue(0), HeadsetHIDDeviceErrorCode::deviceRemoved);
    EXPECT_EQ(headsetHIDDeviceErrorCodeFromRawValue(1), HeadsetHIDDeviceErrorCode::max);
    EXPECT_FALSE(headsetHIDDeviceErrorCodeFromRawValue(2));
    EXPECT_FALSE(headsetHIDDeviceErrorCodeFromRawValue(-1));
}
