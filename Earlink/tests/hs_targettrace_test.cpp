/*
 * Feeds trace records of the base to the trace channel and checks the log lines and reject mails
 * that result. Some records travel over the emulated USB link and need a selected channel, while
 * others are handed straight to the decoder or the mail handler to reach sizes and types at the
 * limits. Good records become log lines, unknown versions are answered with a reject, and mails
 * that cannot be decoded are only logged.
 */
#include "Earlink/Channels/HsTargetTrace.h"

#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace earlink;
using namespace earlink::testing;

namespace {

// The mail type with which the host refuses a record. The tests look for it among the mails the
// base has received.
constexpr std::uint16_t kRej = 0x9C02;

class HsTargetTraceTest : public EmulatedBaseFixture {
protected:
    void SetUp() override {
        EmulatedBaseFixture::SetUp();
        if (HasFatalFailure()) return;
        channel = HsTargetTrace::create(device);
    }
    void TearDown() override {
        // The channel is null if the base class failed in its set-up. Deselecting comes before the
        // base is taken down, while the device is still there.
        if (channel) channel->deselectDevice();
        EmulatedBaseFixture::TearDown();
    }
    std::shared_ptr<HsTargetTrace> channel;
};

TEST_F(HsTargetTraceTest, CreatingTheChannelInstallsTheLogFunctionForItsBase) {
    // No selection, and the decoder itself is given no log function: the record
    // can only reach "Log" through the one installed for the base.
    const auto mail = simulator::traceSimple(2, "installed before selection", 2);
    UsbPcLogApiMailTypeVeneer type{};
    UsbPcLogApiCmdTypeVeneer cmd{};
    UsbPcLogApiErrTypeVeneer err{};
    // The null argument is the log function this call could bring along. Without it, only the one
    // that create() installed for this serial number is left.
    ASSERT_EQ(TargetTraceVeneer::HandleIncomingMail(serial.c_str(), nullptr, mail.data(),
                                                    static_cast<std::uint32_t>(mail.size()), type, cmd, err),
              USB_PC_LOG_API_STATUS_SUCCESS);
    EXPECT_TRUE(logs.hasContaining("installed before selection"));
}

TEST_F(HsTargetTraceTest, TraceLinesFromTheBaseReachLog) {
    ASSERT_EQ(channel->selectDevice(), USB_PC_LOG_API_STATUS_SUCCESS);
    ASSERT_TRUE(base().sendTraceAssert(3, 120, "radio.c", "tune", "lost sync"));
    ASSERT_TRUE(base().sendTraceSimple(4, "battery critical"));
    // Waits for the second record only: the assert was sent first, so its line is in the log by
    // then and the loop can go through a finished list.
    ASSERT_TRUE(logs.waitForContaining("battery critical"));
    bool assertLine = false;
    for (const auto& l : logs.lines()) {
        if (l.message.find("radio.c | tune | line 120: lost sync") != std::string::npos) {
            assertLine = true;
            EXPECT_EQ(l.level, 2);  // the base's warning level
        }
    }
    EXPECT_TRUE(assertLine);
    EXPECT_TRUE(logs.contains("[HsTargetTrace] Data received from: " + device->deviceType() + " (" + serial + ")", 5));
    EXPECT_FALSE(logs.hasContaining("[HsTargetTrace] Unexpected status"));
    EXPECT_TRUE(mailsOf(kRej).empty());
}

TEST_F(HsTargetTraceTest, MailInAnUnknownVersionIsRejectedWithProgramIdOne) {
    ASSERT_EQ(channel->selectDevice(), USB_PC_LOG_API_STATUS_SUCCESS);
    // The last argument is the version. The other records here use 2 and are accepted, while 3 is
    // unknown and has to bring back a reject naming the command and the reason.
    ASSERT_TRUE(base().sendTraceSimple(2, "from the future", 3));
    ASSERT_TRUE(waitForMailCount(kRej, 1));
    const auto reject = mailsOf(kRej).front();
    EXPECT_EQ(reject.decoded.command, USB_PC_LOG_API_CMD_ASSERT_SIMPLE);
    EXPECT_EQ(reject.decoded.error, USB_PC_LOG_ERR_COMMAND_VERSION_UNKNOWN);
    EXPECT_EQ(reject.progId, 1);
    EXPECT_TRUE(
        logs.waitFor("[HsTargetTrace] PC_USB_PC_LOG_API_COMMAND_REJ-->USB_PC_LOG_API_CMD_ASSERT_SIMPLE sent "
                     "successfully to device " +
                     device->deviceType() + " (" + serial + ")"));
}

TEST_F(HsTargetTraceTest, MailSizeLimitsAndUndecodableMails) {
    simulator::Bytes record = simulator::traceSimple(2, "padded record", 2);
    // 255 bytes is the largest size that is taken. The zeros added at the end do not disturb the
    // text, while one byte more, or an empty mail, is discarded before it is decoded.
    record.resize(255, 0);
    channel->onTargetMail(device, record);
    EXPECT_TRUE(logs.hasContaining("padded record"));

    // The braces stay in the text so that both sizes can be filled in later. As it is put together
    // at run time, fmt needs fmt::runtime to accept it as a format.
    const std::string discard = "[HsTargetTrace] Received invalid data on USB from device " + device->deviceType() +
                                " (" + serial + "). Data size is: {} - discarding data.";
    simulator::Bytes tooLong = simulator::traceSimple(2, "too long", 2);
    tooLong.resize(256, 0);
    channel->onTargetMail(device, tooLong);
    channel->onTargetMail(device, {});
    EXPECT_FALSE(logs.hasContaining("too long"));
    EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(discard), 256), 2));
    EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(discard), 0), 2));

    // Cut off after three bytes, so the size is at fault. The next mail is long enough but has the
    // unknown type 0x1234, which gives another status and a dump of its bytes.
    channel->onTargetMail(device, {0x00, 0x9C, 0x01});
    EXPECT_TRUE(logs.contains("[HsTargetTrace] Unexpected status: USB_PC_LOG_API_STATUS_MAILSIZE_WRONG", 4));
    channel->onTargetMail(device, simulator::Bytes{0x34, 0x12, 0x02, 0x00, 0x01, 0x02});
    EXPECT_TRUE(logs.contains("[HsTargetTrace] Unexpected status: USB_PC_LOG_API_STATUS_COMMAND_NOT_SUPPORTED", 4));
    EXPECT_TRUE(logs.contains("[HsTargetTrace] Data: 34 12 02 00 01 02", 5));
}

TEST(HsTargetTraceDescriptions, TextsAndFallbacks) {
    EXPECT_EQ(description(PC_USB_PC_LOG_API_COMMAND_REJ), "PC_USB_PC_LOG_API_COMMAND_REJ");
    // Numbers without a name are printed in decimal: 0x9C03, one above the reject type, becomes
    // 39939. The casts are needed to get such values into the enum at all.
    EXPECT_EQ(description(static_cast<UsbPcLogApiMailTypeVeneer>(0x9C03)),
              "ILLEGAL USB_PC_LOG_API_COMMAND VALUE: 39939!");
    EXPECT_EQ(description(USB_PC_LOG_API_CMD_MAX), "USB_PC_LOG_API_CMD_MAX");
    EXPECT_EQ(description(static_cast<UsbPcLogApiCmdTypeVeneer>(2)), "ILLEGAL USB_PC_LOG_API_CMD VALUE: 2!");
    EXPECT_EQ(description(static_cast<UsbPcLogApiCmdTypeVeneer>(3)), "ILLEGAL USB_PC_LOG_API_CMD VALUE: 3!");
    EXPECT_EQ(description(USB_PC_LOG_ERR_UNKNOWN_COMMAND), "USB_PC_LOG_ERR_UNKNOWN_COMMAND");
    EXPECT_EQ(description(static_cast<UsbPcLogApiErrTypeVeneer>(4)), "ILLEGAL USB_PC_LOG_API_ERR VALUE: 4!");
    EXPECT_EQ(description(USB_PC_LOG_API_STATUS_COMMAND_UNSUCCESSFULL), "USB_PC_LOG_API_STATUS_COMMAND_UNSUCCESSFULL");
    EXPECT_EQ(description(static_cast<UsbPcLogApiStatusTypeVeneer>(9)), "ILLEGAL USB_PC_LOG_API_STATUS VALUE: 9!");
    EXPECT_EQ(description(USB_PC_LOG_API_TRACE_LEVEL_WARN), "USB_PC_LOG_API_TRACE_LEVEL_WARN");
    EXPECT_EQ(description(static_cast<UsbPcLogApiTraceLevelTypeVeneer>(6)),
              "ILLEGAL USB_PC_LOG_API_TRACE_LEVEL VALUE: 6!");
}

}  // namespace
