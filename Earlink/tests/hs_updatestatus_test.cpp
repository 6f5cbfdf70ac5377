/*
 * Checks how the host answers mute requests that a headset sends through the base. A request in a
 * known version is confirmed to the base and reported to the observers with its command, 0 for
 * mute on and 1 for mute off; one in an unknown version is rejected and not reported. The
 * observers and the base are reached separately, so the tests wait for each of them. Sizes and
 * mail types at the limits go straight into the channel's mail handler, with the log as the
 * witness.
 */
#include "Earlink/Channels/HsUpdateStatus.h"

#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace earlink;
using namespace earlink::testing;

namespace {

// Stores the command and the serial number under one lock, so entries with the same index in both
// lists belong to the same callback. The getters return copies for the test's thread.
class UsRecorder : public HsUpdateStatusObserver {
public:
    void updateStatusCallback(HsUpdateStatus& channel, std::int64_t command) override {
        std::lock_guard lock(mutex_);
        serials_.push_back(channel.hidDevice()->serialNumber());
        commands_.push_back(command);
    }
    std::vector<std::int64_t> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<std::string> serials() const {
        std::lock_guard lock(mutex_);
        return serials_;
    }
    // Returns once at least n callbacks are in, or false when the wait runs out. Tests that need
    // an exact number compare the list afterwards.
    bool waitForCount(std::size_t n) const {
        return waitUntil([&] { return commands().size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> commands_;
    std::vector<std::string> serials_;
};

// Request, confirm and reject as they appear in a mail's first two bytes, low byte first: 0x9B32
// is sent as 32 9B.
constexpr std::uint16_t kReq = 0x9B32;
constexpr std::uint16_t kCfm = 0x9B33;
constexpr std::uint16_t kRej = 0x9B34;

class HsUpdateStatusTest : public EmulatedBaseFixture {
protected:
    void SetUp() override {
        EmulatedBaseFixture::SetUp();
        if (HasFatalFailure()) return;
        channel = HsUpdateStatus::create(device);
        ASSERT_EQ(channel->selectDevice(), USB_US_API_STATUS_SUCCESS);
        // Added after selecting, but before a test sends its first request, so no callback is
        // missed.
        channel->addObserver(observer);
    }
    void TearDown() override {
        if (channel) channel->deselectDevice();
        EmulatedBaseFixture::TearDown();
    }
    std::string entering() const { return "[HsUpdateStatus] Entering function: onMailFromHs(), device = " + serial; }

    std::shared_ptr<HsUpdateStatus> channel;
    std::shared_ptr<UsRecorder> observer = std::make_shared<UsRecorder>();
};

TEST_F(HsUpdateStatusTest, MuteRequestsAreConfirmedWithProgramIdTwoAndReported) {
    ASSERT_TRUE(base().sendMuteRequest(true, 7));
    // The call id needs 40 bits. Had it been cut to 32 on the way, the confirm would carry
    // 0xCDEF0123 and the comparison below would fail.
    ASSERT_TRUE(base().sendMuteRequest(false, 0xABCDEF0123ull));
    ASSERT_TRUE(observer->waitForCount(2));
    EXPECT_EQ(observer->commands(), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(observer->serials().front(), serial);
    // Waited for on its own, as the observer's callback says nothing about whether the confirm has
    // reached the base yet.
    ASSERT_TRUE(waitForMailCount(kCfm, 2));
    const auto confirms = mailsOf(kCfm);
    EXPECT_EQ(confirms[0].decoded.command, 0);
    EXPECT_EQ(confirms[0].decoded.callId, 7u);
    EXPECT_EQ(confirms[0].progId, 2);
    EXPECT_EQ(confirms[0].dstTask, 1);
    EXPECT_EQ(confirms[1].decoded.command, 1);
    EXPECT_EQ(confirms[1].decoded.callId, 0xABCDEF0123ull);
    EXPECT_TRUE(
        logs.contains("[HsUpdateStatus] USB_US_API_HS_COMMAND_REQ-->USB_US_API_CMD_HS_TO_SP_MUTE_ON_REQ received "
                      "from headset " +
                          device->deviceType() + " (" + serial + ")",
                      3));
    EXPECT_TRUE(
        logs.contains("[HsUpdateStatus] USB_US_API_HS_COMMAND_CFM-->USB_US_API_CMD_HS_TO_SP_MUTE_ON_REQ sent "
                      "successfully to device " +
                          device->deviceType() + " (" + serial + ")",
                      3));
}

TEST_F(HsUpdateStatusTest, FailedConfirmWriteStillTellsObservers) {
    // The base turns down what the host writes, so the confirm cannot go out. The request travels
    // the other way and still arrives.
    base().refuseSetReports(1000);
    ASSERT_TRUE(base().sendMuteRequest(true, 3));
    ASSERT_TRUE(observer->waitForCount(1));
    EXPECT_EQ(observer->commands(), (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(
        logs.contains("[HsUpdateStatus] USB_US_API_HS_COMMAND_CFM-->USB_US_API_CMD_HS_TO_SP_MUTE_ON_REQ not sent "
                      "to device " +
                          device->deviceType() + " (" + serial + ")",
                      1));
    EXPECT_TRUE(
        logs.contains("[HsUpdateStatus] Cannot send the command confirm message to headset, "
                      "USB_US_API_STATUS_COMMAND_UNSUCCESSFULL",
                      1));
    // Shows that the confirm really got lost, so the callback above did not depend on it.
    EXPECT_TRUE(mailsOf(kCfm).empty());
}

TEST_F(HsUpdateStatusTest, RequestInAnUnknownVersionIsRejected) {
    // The third argument is the version; without it the request is accepted, as in the other
    // tests. Mute off is used here and mute on further down, so the two can be told apart in the
    // observer's list.
    ASSERT_TRUE(base().sendMuteRequest(false, 5, 3));
    ASSERT_TRUE(waitForMailCount(kRej, 1));
    const auto reject = mailsOf(kRej).front();
    EXPECT_EQ(reject.decoded.command, 1);
    EXPECT_EQ(reject.decoded.error, USB_US_API_ERR_COMMAND_VERSION_UNKNOWN);
    EXPECT_EQ(reject.progId, 2);
    // A request after it is reported; the rejected one never was.
    ASSERT_TRUE(base().sendMuteRequest(true, 6));
    ASSERT_TRUE(observer->waitForCount(1));
    // Had the rejected request been reported as well, the list would be 1, 0 and not just 0.
    // Sending a second request avoids having to wait for something that should not happen.
    EXPECT_EQ(observer->commands(), (std::vector<std::int64_t>{0}));
    ASSERT_TRUE(waitForMailCount(kCfm, 1));
    EXPECT_EQ(mailsOf(kCfm).size(), 1u);
    EXPECT_EQ(mailsOf(kCfm).front().decoded.callId, 6u);
}

TEST_F(HsUpdateStatusTest, MailSizeLimitsAndMailsThatAreOnlyLogged) {
    simulator::Bytes request = simulator::callMail(kReq, 1, 2, 11);
    // Padded with zeros up to the largest size that is taken. It still counts as a mute off
    // request, which the observer has on record right after the call.
    request.resize(255, 0);
    channel->onMailFromHs(device, request);
    EXPECT_EQ(observer->commands(), (std::vector<std::int64_t>{1}));

    request.resize(256, 0);
    channel->onMailFromHs(device, request);
    channel->onMailFromHs(device, {});
    // Still only the first request: 256 bytes and an empty mail are both discarded with a warning
    // before any observer is told.
    EXPECT_EQ(observer->commands().size(), 1u);
    for (int size : {256, 0}) {
        EXPECT_TRUE(
            logs.contains(fmt::format("[HsUpdateStatus] Received invalid data on USB from device {}. Data size is "
                                      "{} - Discarding data",
                                      serial, size),
                          2));
    }

    struct Case {
        simulator::Bytes mail;
        std::vector<std::string> lines;
        std::int64_t level;
    };
    // A confirm is something the host sends, so receiving one is merely noted. The second mail has
    // the request's type but ends after three bytes, and the third is a reject coming from the
    // headset. Each is expected at a log level of its own.
    const std::vector<Case> cases = {
        {simulator::callMail(kCfm, 0, 2, 1), {"[HsUpdateStatus] Unexpected mail type: USB_US_API_HS_COMMAND_CFM"}, 5},
        {{0x32, 0x9B, 0x03}, {"[HsUpdateStatus] Unexpected status: USB_US_API_STATUS_MAILSIZE_WRONG"}, 4},
        {simulator::callReject(kRej, 0, 1, 1),
         {"[HsUpdateStatus] USB_US_API_COMMAND_REJ-->UNKNOWN_COMMAND (Cmd: USB_US_API_CMD_HS_TO_SP_MUTE_ON_REQ) "
          "received from headset " +
          device->deviceType() + " (" + serial + ")"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        channel->onMailFromHs(device, c.mail);
        for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(line, c.level));
    }
    // None of the mails in the table was passed on as a command.
    EXPECT_EQ(observer->commands().size(), 1u);
}

TEST_F(HsUpdateStatusTest, RejectWithAnUnknownErrorLogsOnlyEnteringAndLeaving) {
    // Drops the lines from selecting the channel, since the whole list is compared below and not
    // just single entries.
    logs.clear();
    channel->onMailFromHs(device, simulator::callReject(kRej, 1, 0, 3));
    std::vector<std::string> mine;
    for (const auto& l : logs.lines())
        if (l.message.rfind("[HsUpdateStatus]", 0) == 0) mine.push_back(l.message);
    // The comparison is exact, so an extra line about the error, a different order or a changed
    // wording in the channel makes the test fail.
    EXPECT_EQ(mine, (std::vector<std::string>{
                        entering(),
                        "[HsUpdateStatus] Entering function: handleUsApiCmdRej(), cmd = "
                        "USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ, serialNumber = " +
                            serial,
                        "[HsUpdateStatus] Leaving function: handleCcApiCmdRej()",
                        "[HsUpdateStatus] Leaving function: onMailFromHs()",
                    }));
}

TEST(HsUpdateStatusDescriptions, TextsAndFallbacks) {
    EXPECT_EQ(description(USB_US_API_HS_COMMAND_CFM), "USB_US_API_HS_COMMAND_CFM");
    // One above the reject type: 0x9B35 has no name and is printed in decimal as 39733.
    // USB_US_API_ERR_MAX, by contrast, has a text of its own.
    EXPECT_EQ(description(static_cast<UsbUsApiMailTypeVeneer>(0x9B35)), "ILLEGAL USB_US_API MAIL TYPE: 39733!");
    EXPECT_EQ(description(USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ), "USB_US_API_CMD_HS_TO_SP_MUTE_OFF_REQ");
    EXPECT_EQ(description(static_cast<UsbUsApiCmdHsToSpTypeVeneer>(3)), "ILLEGAL USB_US_API_CMD_HS_TO_SP VALUE: 3!");
    EXPECT_EQ(description(USB_US_API_ERR_MAX), "USB_US_API_ERR_MAX");
    EXPECT_EQ(description(static_cast<UsbUsApiErrTypeVeneer>(9)), "ILLEGAL USB_US_API_ERR VALUE: 9!");
    EXPECT_EQ(description(USB_US_API_STATUS_CANNOT_FIND_DEVICE), "USB_US_API_STATUS_CANNOT_FIND_DEVICE");
    EXPECT_EQ(description(static_cast<UsbUsApiStatusTypeVeneer>(200)), "ILLEGAL USB_US_API_STATUS VALUE: 200!");
}

}  // namespace
