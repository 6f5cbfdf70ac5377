/*
 * Tests the call control channel against an emulated base, in both directions. Commands called on
 * the channel become mails that the base records and answers, and requests sent by the base come
 * back as observer callbacks. A recording observer collects those callbacks, and tests wait for a
 * count before comparing contents, because delivery is asynchronous. Other tests cover rejects,
 * resends in the older mail format, malformed mails, failed writes and observer lifetime. The
 * fixture selects the device before a test and deselects it afterwards.
 */
#include "Earlink/Channels/HsCallControl.h"

#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

#include "Earlink/Transport/HidDeviceCallbackPurpose.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

using namespace earlink;
using namespace earlink::testing;

namespace {

// One callback as plain data. The event field holds a command number for responses and rejects,
// and a request number for requests from the headset, so it has to be read together with the type.
struct CcEvent {
    UsbCcApiCallBackTypeVeneer type;
    std::int64_t event;
    std::uint64_t callId;
    bool operator==(const CcEvent&) const = default;
};

// Lets GoogleTest print readable values when a comparison of events fails.
std::ostream& operator<<(std::ostream& os, const CcEvent& e) {
    return os << "{" << static_cast<int>(e.type) << ", " << e.event << ", " << e.callId << "}";
}

// Stores what the channel reports. Callbacks can arrive while the test thread is reading, so a
// mutex guards both lists and the getters return copies instead of references.
class CcRecorder : public HsCallControlObserver {
public:
    void callControlCallback(HsCallControl& channel, UsbCcApiCallBackTypeVeneer type, std::int64_t event,
                             std::uint64_t callId) override {
        // Both lists grow under one lock, so equal indexes in them belong to the same callback.
        std::lock_guard lock(mutex_);
        channels_.push_back(&channel);
        events_.push_back({type, event, callId});
    }
    std::vector<CcEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<const HsCallControl*> channels() const {
        std::lock_guard lock(mutex_);
        return channels_;
    }
    // Polls until at least n events are there. More than n also ends the wait, so a test that
    // needs an exact number must compare the list afterwards. The mutex must not be held here,
    // because events() locks it.
    bool waitForCount(std::size_t n) const {
        return waitUntil([&] { return events().size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<CcEvent> events_;
    std::vector<const HsCallControl*> channels_;
};

// Mail types: the first carries commands to the headset, the second the host's reject of a headset
// request.
constexpr std::uint16_t kInd = 0x9B00;
constexpr std::uint16_t kRej = 0x9B04;

class HsCallControlTest : public EmulatedBaseFixture {
protected:
    void SetUp() override {
        EmulatedBaseFixture::SetUp();
        // A failed assertion in the base SetUp only returns from that function, so without this
        // check the code below would go on with a device that may not exist.
        if (HasFatalFailure()) return;
        channel = HsCallControl::create(device);
        ASSERT_EQ(channel->selectDevice(), USB_CFG_API_STATUS_SUCCESS);
        channel->addObserver(observer);
    }
    void TearDown() override {
        // The channel is null if SetUp stopped early. Deselecting comes first, while the emulated
        // base that the channel talks to still exists.
        if (channel) channel->deselectDevice();
        EmulatedBaseFixture::TearDown();
    }

    // Waits until the base has answered every mail it took: a ping, answered last.
    void drain() {
        // Remembering the count keeps an earlier ping response from ending the wait. The newest
        // event must be a response to command 12, the ping, and must have arrived after this
        // point.
        const auto before = observer->events().size();
        ASSERT_EQ(channel->ping(), USB_CC_API_STATUS_SUCCESS);
        ASSERT_TRUE(waitUntil([&] {
            auto e = observer->events();
            return e.size() > before && e.back().type == USB_CC_API_CALLBACK_CMD_RESPONSE && e.back().event == 12;
        }));
    }

    std::shared_ptr<HsCallControl> channel;
    // The fixture owns the observer; the channel doesn't keep it alive, as the test that releases
    // it shows.
    std::shared_ptr<CcRecorder> observer = std::make_shared<CcRecorder>();
};

// One row of the command table: the call to make, and the command number and call identifier
// expected in the mail and in its response.
struct CommandCase {
    const char* name;
    std::function<UsbCcApiStatusTypeVeneer(HsCallControl&)> call;
    std::uint8_t command;
    std::uint64_t callId;
};

TEST_F(HsCallControlTest, EveryCommandIsSentAndItsResponseReachesTheObserver) {
    // The command numbers don't follow the order of the rows: hookOff is 4 and hookOn is 3. The
    // identifier for hold has eight different bytes, so a truncated or reordered one would show
    // up. Commands that take no identifier are expected to carry 0.
    const std::vector<CommandCase> cases = {
        {"ringOn", [](HsCallControl& c) { return c.ringOn(101); }, 1, 101},
        {"ringOff", [](HsCallControl& c) { return c.ringOff(102); }, 2, 102},
        {"hookOff", [](HsCallControl& c) { return c.hookOff(103); }, 4, 103},
        {"hookOn", [](HsCallControl& c) { return c.hookOn(104); }, 3, 104},
        {"muteOn", [](HsCallControl& c) { return c.muteOn(105); }, 5, 105},
        {"muteOff", [](HsCallControl& c) { return c.muteOff(106); }, 6, 106},
        {"hold", [](HsCallControl& c) { return c.hold(0x1122334455667788ull); }, 7, 0x1122334455667788ull},
        {"retrieve", [](HsCallControl& c) { return c.retrieve(108); }, 8, 108},
        {"musicOn", [](HsCallControl& c) { return c.musicOn(); }, 9, 0},
        {"musicPaused", [](HsCallControl& c) { return c.musicPaused(); }, 10, 0},
        {"musicOff", [](HsCallControl& c) { return c.musicOff(); }, 11, 0},
        {"ping", [](HsCallControl& c) { return c.ping(); }, 12, 0},
    };
    // Each command is sent and answered before the next one starts, so index i names the same
    // command in the table, in the recorded mails and in the events.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(*channel), USB_CC_API_STATUS_SUCCESS);
        ASSERT_TRUE(waitForMailCount(kInd, i + 1));
        const auto sent = mailsOf(kInd)[i];
        EXPECT_EQ(sent.decoded.command, c.command);
        EXPECT_EQ(sent.decoded.callId, c.callId);
        EXPECT_EQ(sent.progId, 1);
        EXPECT_EQ(sent.dstTask, 1);
        ASSERT_TRUE(observer->waitForCount(i + 1));
        EXPECT_EQ(observer->events()[i], (CcEvent{USB_CC_API_CALLBACK_CMD_RESPONSE, c.command, c.callId}));
    }
    EXPECT_EQ(observer->channels().front(), channel.get());
    EXPECT_TRUE(
        logs.contains("[HsCallControl] USB_CC_API_SP_COMMAND_IND-->USB_CC_API_CMD_SP_TO_HS_RING_ON sent "
                      "successfully to device " +
                          device->deviceType() + " (" + serial + ")",
                      3));
    // The ping's send is logged at trace level only.
    EXPECT_TRUE(
        logs.contains("[HsCallControl] USB_CC_API_SP_COMMAND_IND-->USB_CC_API_CMD_SP_TO_HS_PING sent "
                      "successfully to device " +
                          device->deviceType() + " (" + serial + ")",
                      5));
    // Confirms from the base's own state that the one ping arrived.
    EXPECT_EQ(base().state().call.pings, 1);
}

TEST_F(HsCallControlTest, HeadsetRequestsReachObserversWithTheirCallId) {
    ASSERT_TRUE(base().sendHeadsetRequest(1, 4242));  // HOOK_OFF_REQ
    ASSERT_TRUE(base().sendHeadsetRequest(9, 7));     // MUTE_ON_REQ
    ASSERT_TRUE(observer->waitForCount(2));
    // The requests must arrive in the order they were sent, each with its own identifier.
    EXPECT_EQ(observer->events(), (std::vector<CcEvent>{{USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, 1, 4242},
                                                        {USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, 9, 7}}));
    EXPECT_TRUE(
        logs.contains("[HsCallControl] USB_CC_API_SP_COMMAND_REQ-->USB_CC_API_CMD_HS_TO_SP_MUTE_ON_REQ received "
                      "from headset " +
                          device->deviceType() + " (" + serial + ")",
                      3));
}

TEST_F(HsCallControlTest, VersionRejectIsResentInVersionOneAndAnswered) {
    // Makes the base refuse command 7, hold, unless it comes in version 1.
    base().setVersion1Only(kInd, 7);
    ASSERT_EQ(channel->hold(55), USB_CC_API_STATUS_SUCCESS);
    ASSERT_TRUE(observer->waitForCount(1));
    // The observer sees only the final response and not the reject in between. Its identifier is 0
    // although 55 was passed, because the resent version 1 mail had no room for it.
    EXPECT_EQ(observer->events(), (std::vector<CcEvent>{{USB_CC_API_CALLBACK_CMD_RESPONSE, 7, 0}}));
    const auto sent = mailsOf(kInd);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].decoded.version, 2);
    EXPECT_EQ(sent[0].decoded.callId, 55u);
    EXPECT_EQ(sent[1].decoded.version, 1);  // a version 1 mail carries no call identifier
    EXPECT_TRUE(
        logs.contains("[HsCallControl] USB_CC_API_COMMAND_REJ--COMMAND_VERSION_UNKNOWN (Cmd: "
                      "USB_CC_API_CMD_SP_TO_HS_HOLD_ON) received from headset " +
                          device->deviceType() + " (" + serial + ")",
                      3));
}

TEST_F(HsCallControlTest, VersionRejectsAreResentThreeTimesThenReported) {
    // Without a count the reject applies to each attempt. The first send and three resends are all
    // refused, and only the fourth reject is passed on to the observer.
    base().rejectCommand(kInd, 11, USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN);
    ASSERT_EQ(channel->musicOff(), USB_CC_API_STATUS_SUCCESS);
    ASSERT_TRUE(observer->waitForCount(1));
    EXPECT_EQ(observer->events(), (std::vector<CcEvent>{{USB_CC_API_CALLBACK_CMD_REJECT, 11, 0}}));
    // Rejecting ends here, and the ping then acts as a marker: a further resend would have been
    // recorded before it and would raise the total above five.
    base().clearRejects();
    drain();
    const auto sent = mailsOf(kInd);
    ASSERT_EQ(sent.size(), 5u);  // musicOff, three resends, the ping
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i].decoded.command, 11);
        EXPECT_EQ(sent[i].decoded.callId, 0u);
    }
    // A new call of the command starts a new round.
    base().rejectCommand(kInd, 11, USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN, 1);
    // The base now rejects once, so one resend is enough for an answer. If the count of resends
    // were carried over from the first round, this would end in a reject instead.
    ASSERT_EQ(channel->musicOff(), USB_CC_API_STATUS_SUCCESS);
    ASSERT_TRUE(waitUntil([&] { return observer->events().size() >= 3; }));
    // Index 2, because the reject of the first round and the ping response come before it.
    EXPECT_EQ(observer->events()[2], (CcEvent{USB_CC_API_CALLBACK_CMD_RESPONSE, 11, 0}));
}

TEST_F(HsCallControlTest, OtherRejectsReachObserversWithoutResend) {
    base().rejectCommand(kInd, 1, USB_CC_API_ERR_UNKNOWN_COMMAND, 1);
    base().rejectCommand(kInd, 2, USB_CC_API_ERR_UNEXPECTED_ERROR, 1);
    ASSERT_EQ(channel->ringOn(31), USB_CC_API_STATUS_SUCCESS);
    ASSERT_TRUE(observer->waitForCount(1));
    ASSERT_EQ(channel->ringOff(32), USB_CC_API_STATUS_SUCCESS);
    ASSERT_TRUE(observer->waitForCount(2));
    // Only the unknown version error leads to a resend. These two errors are reported at once with
    // the identifier of the command, and the mail count of two confirms that nothing was sent
    // again.
    EXPECT_EQ(observer->events(),
              (std::vector<CcEvent>{{USB_CC_API_CALLBACK_CMD_REJECT, 1, 31}, {USB_CC_API_CALLBACK_CMD_REJECT, 2, 32}}));
    EXPECT_EQ(mailsOf(kInd).size(), 2u);
    EXPECT_TRUE(
        logs.contains("[HsCallControl] USB_CC_API_COMMAND_REJ-->UNKNOWN_COMMAND (Cmd: "
                      "USB_CC_API_CMD_SP_TO_HS_RING_ON) received from headset " +
                          device->deviceType() + " (" + serial + ")",
                      2));
}

TEST_F(HsCallControlTest, RequestInAnUnknownVersionIsRejectedAndNotReported) {
    // Request 3 with call identifier 9, sent in version 3, which the channel doesn't accept.
    ASSERT_TRUE(base().sendHeadsetRequest(3, 9, 3));
    ASSERT_TRUE(waitForMailCount(kRej, 1));
    const auto reject = mailsOf(kRej).front();
    EXPECT_EQ(reject.decoded.command, 3);
    EXPECT_EQ(reject.decoded.error, USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN);
    EXPECT_EQ(reject.progId, 1);
    // The ping gives a wrongly forwarded request time to show up before the events are counted.
    drain();
    EXPECT_EQ(observer->events().size(), 1u);  // only the ping's response
}

TEST_F(HsCallControlTest, MailSizeLimitsAndUndecodableMails) {
    // Holds a placeholder for the size. It is filled in at run time, hence fmt::runtime, with 256
    // and 0 below.
    const std::string discard =
        "[HsCallControl] Received invalid data on USB from device " + serial + ". Data size is {} - Discarding data";
    simulator::Bytes response = simulator::callMail(0x9B01, 12, 2, 42);
    response.resize(255, 0);  // padding after the mail's own length is ignored
    // Calling the handler directly skips the transport, so the result can be checked without
    // waiting. 255 bytes is the largest size accepted.
    channel->onMailFromHs(device, response);
    EXPECT_EQ(observer->events(), (std::vector<CcEvent>{{USB_CC_API_CALLBACK_CMD_RESPONSE, 12, 42}}));

    // One byte more is discarded, and so is an empty mail. Neither adds an event.
    response.resize(256, 0);
    channel->onMailFromHs(device, response);
    channel->onMailFromHs(device, {});
    EXPECT_EQ(observer->events().size(), 1u);
    EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(discard), 256), 2));
    EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(discard), 0), 2));

    struct Case {
        simulator::Bytes mail;
        std::string line;
    };
    // The type is stored low byte first, so 0x01, 0x9B reads as 0x9B01, a known type, but three
    // bytes are too short for a mail. The second case has a type the channel doesn't know, and the
    // third a known type that it doesn't expect to receive.
    const std::vector<Case> cases = {
        {{0x01, 0x9B, 0x02}, "[HsCallControl] Unexpected status: USB_CC_API_STATUS_MAILSIZE_WRONG"},
        {simulator::callMail(0x1234, 1, 2, 5),
         "[HsCallControl] Unexpected status: USB_CC_API_STATUS_COMMAND_NOT_SUPPORTED"},
        {simulator::callMail(0x9B03, 1, 2, 5), "[HsCallControl] Unexpected mail type: PC_USB_CC_API_HS_COMMAND_CFM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        channel->onMailFromHs(device, c.mail);
        EXPECT_EQ(logs.count(c.line), 1u);
    }
    EXPECT_EQ(observer->events().size(), 1u);
}

TEST_F(HsCallControlTest, FailedWriteIsCommandUnsuccessful) {
    // A count far above what one ping needs, so the write fails even if it is tried more than
    // once.
    base().refuseSetReports(1000);
    EXPECT_EQ(channel->ping(), USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL);
    EXPECT_TRUE(
        logs.contains("[HsCallControl] USB_CC_API_SP_COMMAND_IND-->USB_CC_API_CMD_SP_TO_HS_PING not sent to "
                      "device " +
                          device->deviceType() + " (" + serial + ")",
                      1));
    EXPECT_TRUE(
        logs.contains("[HsCallControl] Leaving function: sendCallControlIndication(), with return value: "
                      "USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL",
                      5));
}

TEST_F(HsCallControlTest, DeselectedChannelHearsNothingAndReleasedObserverIsSkipped) {
    // A catch-all handler of the test's own shows when the registry has dealt with a mail.
    // Shared, not on the stack: removing a handler does not wait for a call in flight.
    auto delivered = std::make_shared<std::atomic<int>>(0);
    monitor->addMailReceivedCallback(serial, HidDeviceCallbackPurpose::defaultCallbackPurpose,
                                     [delivered](const auto&, const Bytes& mail) {
                                         // The type's high byte is the second byte of the mail, so
                                         // this counts only call control mails. The size check
                                         // comes first because shorter mails may arrive.
                                         if (mail.size() > 1 && mail[1] == 0x9B) ++*delivered;
                                     });
    channel->deselectDevice();
    ASSERT_TRUE(base().sendHeadsetRequest(4, 1));
    // Waiting for the other handler first gives the empty event list meaning; checked straight
    // away, it could be empty just because the mail was still on its way.
    ASSERT_TRUE(waitUntil([&] { return *delivered == 1; }));
    EXPECT_TRUE(observer->events().empty());

    channel->selectDevice();
    auto other = std::make_shared<CcRecorder>();
    channel->addObserver(other);
    std::weak_ptr<CcRecorder> gone = observer;
    // Gives up the fixture's reference while the observer is still registered. The next request
    // must pass over it and still reach the other one.
    observer.reset();
    ASSERT_TRUE(base().sendHeadsetRequest(5, 2));
    ASSERT_TRUE(other->waitForCount(1));
    EXPECT_EQ(other->events(), (std::vector<CcEvent>{{USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, 5, 2}}));
    EXPECT_TRUE(gone.expired());
    monitor->removeMailReceivedCallback(serial, HidDeviceCallbackPurpose::defaultCallbackPurpose);
    observer = other;
}

TEST(HsCallControlDescriptions, TextsAndFallbacks) {
    EXPECT_EQ(description(PC_USB_CC_API_SP_COMMAND_RES), "PC_USB_CC_API_SP_COMMAND_RES");
    // The fallback texts print the value in decimal: 0x9B05 is 39685. The MAX entries have names
    // of their own, so the fallback is tested with numbers that match no enumerator.
    EXPECT_EQ(description(static_cast<UsbCcApiMailTypeVeneer>(0x9B05)), "ILLEGAL USB_CC_API MAIL TYPE: 39685!");
    EXPECT_EQ(description(USB_CC_API_CMD_SP_TO_HS_MUSIC_PAUSED), "USB_CC_API_CMD_SP_TO_HS_MUSIC_PAUSED");
    EXPECT_EQ(description(USB_CC_API_CMD_SP_TO_HS_MAX), "USB_CC_API_CMD_SP_TO_HS_MAX");
    EXPECT_EQ(description(static_cast<UsbCcApiCmdSpToHsTypeVeneer>(14)), "ILLEGAL USB_CC_API_CMD_SP_TO_HS VALUE: 14!");
    EXPECT_EQ(description(USB_CC_API_CMD_HS_TO_SP_END_ACCEPT_REQ), "USB_CC_API_CMD_HS_TO_SP_END_ACCEPT_REQ");
    EXPECT_EQ(description(static_cast<UsbCcApiCmdHsToSpTypeVeneer>(255)),
              "ILLEGAL USB_CC_API_CMD_HS_TO_SP VALUE: 255!");
    EXPECT_EQ(description(USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN), "USB_CC_API_ERR_COMMAND_VERSION_UNKNOWN");
    EXPECT_EQ(description(static_cast<UsbCcApiErrTypeVeneer>(4)), "ILLEGAL USB_CC_API_ERR VALUE: 4!");
    EXPECT_EQ(description(USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL), "USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL");
    EXPECT_EQ(description(USB_CC_API_STATUS_MAX), "USB_CC_API_STATUS_MAX");
    EXPECT_EQ(description(static_cast<UsbCcApiStatusTypeVeneer>(11)), "ILLEGAL USB_CC_API_STATUS VALUE: 11!");
    EXPECT_EQ(description(USB_CC_API_CALLBACK_CMD_REJECT), "USB_CC_API_CALLBACK_CMD_REJECT");
    EXPECT_EQ(description(static_cast<UsbCcApiCallBackTypeVeneer>(3)), "ILLEGAL USB_CC_API_CALLBACK VALUE: 3!");
}

}  // namespace
