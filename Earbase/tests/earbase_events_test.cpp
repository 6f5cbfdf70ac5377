// What the bases report reaches the delegate as the right record.
#include "EarbaseTestSupport.h"

#include "Platform/Hid/HidReturn.h"

#include <thread>

namespace earbase::testing {
namespace {

using gearbase::ConfigMessageType;
using gearbase::HeadsetCommandType;
using gearbase::HeadsetEventType;

// Two bases are plugged in for each test, so that a record carrying the wrong device ID would
// show. The tests send from the first base and filter by its key.
class EarbaseEventsTest : public EarbaseFixture {
protected:
    void SetUp() override {
        EarbaseFixture::SetUp();
        // The data source and its delegate must be in place before the bases are plugged in,
        // because plug waits for the insertion to reach the delegate or the log.
        start();
        earbase->initialize("1.0.0.0", 81, 81);
        serial = plug().serial;
        other = plug().serial;
        key = keyOf(serial);
        // Quiet time: the pings' answers are call-control events too.
    }

    // The events of the first base, once `count` of them have arrived.
    template <class Get>
    auto eventsOfFirst(Get get, std::size_t count) {
        // The result of the wait is not checked here: after a time-out the caller gets fewer
        // events than asked for, and its own checks fail. More than `count` may come back too, as
        // nothing is cut off.
        waitUntil([&] { return RecordingDelegate::countFor(get(), key) >= count; });
        // Each call of get hands back a copy of the list taken under the delegate's lock, so going
        // through it is not disturbed by events that arrive meanwhile.
        auto all = get();
        decltype(all) mine;
        for (auto& e : all)
            if (e->deviceId()->key() == key) mine.push_back(e);
        return mine;
    }

    // `key` is a device ID key and can be compared with an event directly; `other` is a plain
    // serial number and has to go through keyOf first.
    std::string key;
    std::string other;
};

TEST_F(EarbaseEventsTest, ConfigurationMailsBecomeConfigMessages) {
    // A fresh delegate starts with empty lists, so records from the insertions in SetUp don't mix
    // with those the test causes.
    delegate = std::make_shared<RecordingDelegate>();
    earbase->setDelegate(delegate);
    ASSERT_TRUE(base().sendWirelessHeadsetStatus());
    ASSERT_TRUE(base().sendSmartReleaseStatus());
    ASSERT_TRUE(base().sendRegistrationsStatus());
    ASSERT_TRUE(base().sendConfigSettingChanged({8}));
    ASSERT_TRUE(base().sendBatteryStatus());
    auto got = eventsOfFirst([&] { return delegate->configs(); }, 5);
    std::vector<ConfigMessageType> types;
    for (auto& m : got) types.push_back(m->hsMessage());
    // The whole list is compared, so the messages must arrive in the order the base sent them,
    // with none added or lost.
    EXPECT_EQ(types, (std::vector<ConfigMessageType>{
                         ConfigMessageType::wirelessHeadsetStatus, ConfigMessageType::smartReleaseStatus,
                         ConfigMessageType::registrationsStatus, ConfigMessageType::configSettingChanged,
                         ConfigMessageType::batteryChargeStatusUpdate}));
    // Read after all five messages have arrived: none of them may have been given to the second
    // base.
    EXPECT_EQ(RecordingDelegate::countFor(delegate->configs(), keyOf(other)), 0u);
    EXPECT_TRUE(logs.contains(line("Entering function: configurationCallback() with serial = " + serial +
                                   ", status = USB_CFG_API_STATUS_REGISTRATIONS_CHANGED"),
                              4));
}

// The channel answers a time and date request of the base itself; the status
// still maps when it is reported. Statuses outside the table give a line only.
TEST_F(EarbaseEventsTest, ConfigurationStatusesOutsideTheTableGiveOnlyALine) {
    // The channel is made on the first base's device and handed to the callback directly, which
    // allows statuses to be reported that the base would not send on its own.
    auto channel = std::make_shared<earlink::HsConfiguration>(bases[0].device);
    delegate = std::make_shared<RecordingDelegate>();
    earbase->setDelegate(delegate);
    earbase->configurationCallback(*channel, USB_CFG_API_STATUS_TIME_DATE_REQUEST);
    earbase->configurationCallback(*channel, USB_CFG_API_STATUS_SUCCESS);
    earbase->configurationCallback(*channel, USB_CFG_API_STATUS_TIMEOUT);
    // No wait is needed: the callback runs on this thread and has called the delegate by the time
    // it returns. Of the three statuses only the time and date request may have left a message.
    auto got = delegate->configs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->hsMessage(), ConfigMessageType::syncTimeDateRequest);
    EXPECT_EQ(got[0]->deviceId()->key(), key);
    EXPECT_TRUE(logs.contains(line("Unexpected status in configurationCallback(): USB_CFG_API_STATUS_SUCCESS"), 1));
    EXPECT_TRUE(logs.contains(line("Unexpected status in configurationCallback(): USB_CFG_API_STATUS_TIMEOUT"), 1));
    // Each of the three calls must log its end, including the two that give no message. The check
    // is "at least" because lines from other callbacks may be in the log as well.
    EXPECT_EQ(logs.count(line("Leaving function: configurationCallback()")) >= 3, true);
}

// Every request of the headset (0 to 13) reaches the delegate as the event of the
// same number; 12 and 13 read as accepted and rejected.
TEST_F(EarbaseEventsTest, HeadsetRequestsBecomeTheirEvents) {
    delegate = std::make_shared<RecordingDelegate>();
    earbase->setDelegate(delegate);
    // The requests carry the call numbers 40 to 51, yet the events are expected with call
    // identifier 0 below.
    for (std::uint8_t request = 0; request <= 11; ++request)
        ASSERT_TRUE(base().sendHeadsetRequest(request, 40 + request));
    auto got = eventsOfFirst([&] { return delegate->calls(); }, 12);
    std::vector<HeadsetEventType> events;
    for (auto& m : got) {
        if (m->hsEvent() == HeadsetEventType::commandAccepted && !m->hsCommand()) continue;  // a ping's answer
        events.push_back(m->hsEvent());
        EXPECT_FALSE(m->hsCommand());
        EXPECT_EQ(m->callIdentifier(), 0u);
    }
    std::vector<HeadsetEventType> expected;
    // The expected events are built by casting 0 to 11, which ties the numbers of HeadsetEventType
    // to the request numbers; reordering that enum would break this.
    for (int i = 0; i <= 11; ++i) expected.push_back(static_cast<HeadsetEventType>(i));
    EXPECT_EQ(events, expected);

    // 12 and 13 come only from a channel's own mapping; 14 has no event.
    auto channel = earlink::HsCallControl::create(bases[0].device);
    // The four callbacks below may add just two events, for 12 and 13, found at `before` and
    // `before + 1`. Request 14 and the callback type 3 leave only a log line at level 1.
    auto before = delegate->calls().size();
    earbase->callControlCallback(*channel, USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, 12, 7);
    earbase->callControlCallback(*channel, USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, 13, 7);
    earbase->callControlCallback(*channel, USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, 14, 7);
    earbase->callControlCallback(*channel, static_cast<UsbCcApiCallBackTypeVeneer>(3), 1, 7);
    auto after = delegate->calls();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before]->hsEvent(), HeadsetEventType::commandAccepted);
    EXPECT_EQ(after[before + 1]->hsEvent(), HeadsetEventType::commandRejected);
    EXPECT_TRUE(logs.contains(line("Unexpected headsetEvent in callControlCallback(): 14"), 1));
    EXPECT_TRUE(logs.contains(line("Unknown UsbCcApiCallBackTypeVeneer value used in switch!"), 1));
    EXPECT_TRUE(logs.contains(line("Entering function: callControlCallback() with serial = " + serial +
                                   ", callback type = USB_CC_API_CALLBACK_MMI_REQUEST_FROM_HS, headset event = 14, "
                                   "call ID = 7"),
                              4));
}

// Answers and rejects of commands carry the command; a ping's carry none.
TEST_F(EarbaseEventsTest, AnswersAndRejectsCarryTheirCommand) {
    auto channel = earlink::HsCallControl::create(bases[0].device);
    delegate = std::make_shared<RecordingDelegate>();
    earbase->setDelegate(delegate);
    struct Case {
        UsbCcApiCallBackTypeVeneer type;
        std::int64_t command;
        HeadsetEventType event;
        std::optional<HeadsetCommandType> hsCommand;
    };
    // The callback type decides between accepted and rejected, and the number decides the command:
    // 1 gives ringOn, 7 gives hold, 0 gives apiVersionRequest. Numbers 12 and 13 still give an
    // event, but with no command in it.
    const std::vector<Case> cases = {
        {USB_CC_API_CALLBACK_CMD_RESPONSE, 1, HeadsetEventType::commandAccepted, HeadsetCommandType::ringOn},
        {USB_CC_API_CALLBACK_CMD_RESPONSE, 0, HeadsetEventType::commandAccepted, HeadsetCommandType::apiVersionRequest},
        {USB_CC_API_CALLBACK_CMD_RESPONSE, 11, HeadsetEventType::commandAccepted, HeadsetCommandType::musicOff},
        {USB_CC_API_CALLBACK_CMD_RESPONSE, 12, HeadsetEventType::commandAccepted, std::nullopt},
        {USB_CC_API_CALLBACK_CMD_REJECT, 7, HeadsetEventType::commandRejected, HeadsetCommandType::hold},
        {USB_CC_API_CALLBACK_CMD_REJECT, 12, HeadsetEventType::commandRejected, std::nullopt},
        {USB_CC_API_CALLBACK_CMD_REJECT, 13, HeadsetEventType::commandRejected, std::nullopt},
    };
    // Each callback must add exactly one event, so the last entry of the list is the one to check.
    for (const auto& c : cases) {
        const auto before = delegate->calls().size();
        earbase->callControlCallback(*channel, c.type, c.command, 0);
        auto after = delegate->calls();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back()->hsEvent(), c.event) << c.command;
        EXPECT_EQ(after.back()->hsCommand(), c.hsCommand) << c.command;
    }

    // Through the base: the answer to a ping, and the reject of one.
    base().rejectCommand(simulator::primitive::ccSpCommandInd, 12, 2, 1);
    ASSERT_EQ(onClientQueue([&] { return channel->ping(); }), USB_CC_API_STATUS_SUCCESS);
    ASSERT_TRUE(waitUntil([&] {
        for (auto& m : delegate->calls())
            if (m->hsEvent() == HeadsetEventType::commandRejected && !m->hsCommand()) return true;
        return false;
    }));
}

TEST_F(EarbaseEventsTest, MuteRequestsBecomeUpdateStatusMessages) {
    ASSERT_TRUE(base().sendMuteRequest(true, 1));
    ASSERT_TRUE(base().sendMuteRequest(false, 1));
    auto got = eventsOfFirst([&] { return delegate->updates(); }, 2);
    // ASSERT guards the two indexed reads below, as eventsOfFirst can return fewer events after a
    // time-out. Mute on must come first, in the order sent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->hsCommand(), gearbase::DeviceUpdateStatusCommandType::muteOn);
    EXPECT_EQ(got[1]->hsCommand(), gearbase::DeviceUpdateStatusCommandType::muteOff);

    // Commands without a message are logged and dropped.
    auto channel = earlink::HsUpdateStatus::create(bases[0].device);
    // Command 2 is passed straight to the callback, so the unchanged count of 2 can be read at
    // once, without waiting for something that should not come.
    earbase->updateStatusCallback(*channel, 2);
    EXPECT_EQ(delegate->updates().size(), 2u);
    EXPECT_TRUE(
        logs.contains(line("updateStatusCallback() with serial = " + serial + ", unsupported hsCommand = 2"), 4));
}

// A refused write and the next good one change the write status.
TEST_F(EarbaseEventsTest, WriteStatusChangesBecomeStatusEvents) {
    const auto id = gearbase::DeviceID::fromSerialNumber(serial);
    // The refusals are just enough to use up the tries of one write: the first request fails for
    // good, and the next one finds the base accepting again.
    base().refuseSetReports(earlink::HeadsetHIDDevice::kWriteTries);
    // The request's own error is ignored; the test looks only at the status events that its write
    // causes.
    ask<gearbase::OptionalError>([&](auto done) { earbase->informHsPelmoraStarted(id, done); });
    // Waits for the error event before writing again, so that the failure is reported before the
    // good write changes the status back.
    ASSERT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->statuses(), key) >= 1; }));
    ask<gearbase::OptionalError>([&](auto done) { earbase->informHsPelmoraStarted(id, done); });
    auto got = eventsOfFirst([&] { return delegate->statuses(); }, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->usbStatus()->category(), gearbase::USBStatusCategory::hidWriteError);
    EXPECT_EQ(got[0]->usbStatus()->errorCode(), platform::hid::kIOReturnError);
    EXPECT_EQ(got[1]->usbStatus()->category(), gearbase::USBStatusCategory::hidSuccess);
    EXPECT_EQ(got[1]->usbStatus()->errorCode(), 0);
    // The cast to an unsigned 32-bit value makes the code print as its plain bit pattern in hex,
    // with no minus sign should it be negative.
    EXPECT_TRUE(logs.contains(line(fmt::format("New status received from USB:\nStatus code: 0x{:02X}\nDevice: {}",
                                               static_cast<std::uint32_t>(platform::hid::kIOReturnError), serial)),
                              4));
}

// Without a delegate every callback still logs and sends nothing.
TEST_F(EarbaseEventsTest, WithoutDelegateEventsAreDropped) {
    // The fixture holds the owning reference, and the data source doesn't keep the delegate alive,
    // as the next check confirms. From here on plug and waitForInsertion must not be used, because
    // they read through `delegate`.
    delegate.reset();
    ASSERT_FALSE(earbase->delegate());
    // Clears the log so that the line awaited below can only come from a callback after this
    // point.
    logs.clear();
    ASSERT_TRUE(base().sendMuteRequest(true, 1));
    // Waiting for the leaving line shows that the callback ran to its end with no delegate to
    // call.
    EXPECT_TRUE(logs.waitFor(line("Leaving function: updateStatusCallback()")));
}

}  // namespace
}  // namespace earbase::testing
