// The configuration channel's command engine against an emulated base: the
// whole road from the channel through the library, the framing and the virtual
// HID backend to the base and back. Requests run on a client queue, replies on
// the registry's callback queue.
#include "Earlink/Channels/HsConfiguration.h"
#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"
#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace earlink::testing {
namespace {

using namespace std::chrono_literals;
namespace prim = simulator::primitive;

// Replies that should come get all the time they need; a wait whose time-out is
// the expected result is short, yet long enough for the channel selection that
// precedes it (it waits with the same time-out) on a loaded race-checker build.
constexpr auto kReplyWait = std::chrono::seconds(60);
constexpr auto kShortWait = std::chrono::milliseconds(1000);

class StatusRecorder : public HsConfigurationObserver {
public:
    void configurationCallback(HsConfiguration& configuration, UsbCfgApiStatusTypeVeneer status) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({&configuration, status});
    }
    std::vector<std::pair<HsConfiguration*, UsbCfgApiStatusTypeVeneer>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<HsConfiguration*, UsbCfgApiStatusTypeVeneer>> calls_;
};

// Exposes the inbound handler, to hand it mails no base can frame.
class InspectableConfiguration : public HsConfiguration {
public:
    using HsConfiguration::HsConfiguration;
    using HsConfiguration::onCfgMail;
};

class HsConfigurationTest : public EmulatedBaseFixture {
protected:
    std::shared_ptr<HsConfiguration> makeChannel(std::chrono::nanoseconds replyTimeout = kReplyWait) {
        HsConfiguration::Options options;
        options.replyTimeout = replyTimeout;
        return std::make_shared<InspectableConfiguration>(device, options);
    }

    // A selected channel whose first GET_HS_INFO was answered.
    std::shared_ptr<HsConfiguration> selectedChannel(std::chrono::nanoseconds replyTimeout = kReplyWait) {
        auto channel = makeChannel(replyTimeout);
        EXPECT_EQ(onClientQueue([&] { return channel->selectDevice(); }), USB_CFG_API_STATUS_SUCCESS);
        return channel;
    }

    std::string noResponseLine(UsbCfgApiCmdTypeVeneer cmd) const {
        return "[HsConfiguration] No response after sending command " + description(cmd) + " to device " + serial;
    }
};

TEST_F(HsConfigurationTest, SelectingAsksTheBaseForItsDeviceInformation) {
    auto channel = makeChannel();
    EXPECT_EQ(onClientQueue([&] { return channel->selectDevice(); }), USB_CFG_API_STATUS_SUCCESS);

    ASSERT_EQ(configIndications(0).size(), 1u);
    EXPECT_TRUE(logs.contains("[HsConfiguration] Entering function selectDevice()", 5));
    EXPECT_TRUE(logs.contains(
        "[HsConfiguration] Leaving function: selectDevice(), with return value: USB_CFG_API_STATUS_SUCCESS", 5));
    EXPECT_TRUE(
        logs.contains("[HsConfiguration] USB_CFG_API_COMMAND_RES-->USB_CFG_API_CMD_GET_HS_INFO received from "
                      "headset " +
                          device->deviceType() + " (" + serial + ")",
                      3));
}

TEST_F(HsConfigurationTest, NoReplyEndsTheWaitWithTimeout) {
    auto channel = selectedChannel(kShortWait);
    base().setSilent(true);

    EXPECT_EQ(onClientQueue([&] { return channel->factoryReset(); }), USB_CFG_API_STATUS_TIMEOUT);
    EXPECT_TRUE(logs.contains(noResponseLine(USB_CFG_API_CMD_FACTORY_DEFAULT), 2));
    // factoryReset() writes its leaving line only on success.
    EXPECT_EQ(logs.count("[HsConfiguration] Leaving function: factoryReset(), with return value: "
                         "USB_CFG_API_STATUS_TIMEOUT"),
              0u);
}

TEST_F(HsConfigurationTest, RejectsEndTheWaitAtOnceWithTheirError) {
    auto channel = selectedChannel();
    for (std::uint8_t error : {129, 143, 131, 2}) {
        SCOPED_TRACE(static_cast<int>(error));
        base().rejectCommand(prim::cfgInd, USB_CFG_API_CMD_RESTART, error, 1);
        EXPECT_EQ(onClientQueue([&] { return channel->restartDevice(); }),
                  static_cast<UsbCfgApiStatusTypeVeneer>(error));
    }
    EXPECT_EQ(configIndications(USB_CFG_API_CMD_RESTART).size(), 4u);
    EXPECT_EQ(logs.count(noResponseLine(USB_CFG_API_CMD_RESTART)), 0u);
    EXPECT_TRUE(
        logs.contains("[HsConfiguration] USB_CFG_API_COMMAND_REJ-->USB_CFG_API_STATUS_UNKNOWN_COMMAND received "
                      "from headset " +
                          device->deviceType() + " (" + serial + ").\n Cmd: USB_CFG_API_CMD_RESTART",
                      2));
    EXPECT_TRUE(logs.contains("[HsConfiguration] PC_USB_CFG_API_COMMAND_REJ-->[UNKNOWN ERROR] received from headset " +
                                  device->deviceType() + " (" + serial + ").\n Cmd: USB_CFG_API_CMD_RESTART",
                              3));
}

TEST_F(HsConfigurationTest, TimeoutRejectResendsAndTheCallerGetsTheResentCommandsReply) {
    auto channel = selectedChannel();
    base().rejectCommand(prim::cfgInd, USB_CFG_API_CMD_FACTORY_DEFAULT, 137, 2);

    EXPECT_EQ(onClientQueue([&] { return channel->factoryReset(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(configIndications(USB_CFG_API_CMD_FACTORY_DEFAULT).size(), 3u);
    EXPECT_EQ(logs.count(noResponseLine(USB_CFG_API_CMD_FACTORY_DEFAULT)), 0u);
    EXPECT_EQ(
        logs.count("[HsConfiguration] USB_CFG_API_COMMAND_REJ-->USB_CFG_API_STATUS_TIMEOUT received from headset " +
                   device->deviceType() + " (" + serial +
                   "), resending command.\n Cmd: "
                   "USB_CFG_API_CMD_FACTORY_DEFAULT"),
        2u);
}

// Each resend gives the base the whole reply wait again: a base that needs
// most of the wait for every reject still gets its final answer through.
class SlowBaseConfigurationTest : public HsConfigurationTest {
protected:
    simulator::BaseOptions baseOptions() const override {
        simulator::BaseOptions options;
        options.replyDelay = std::chrono::milliseconds(1000);
        return options;
    }
};

TEST_F(SlowBaseConfigurationTest, EveryResendRestartsTheReplyWait) {
    auto channel = selectedChannel(std::chrono::milliseconds(2500));
    base().rejectCommand(prim::cfgInd, USB_CFG_API_CMD_GET_LANGUAGE_IDS, 137, HsConfiguration::kMaxResends);

    EXPECT_EQ(onClientQueue([&] { return channel->getLanguageIdsFromDevice(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(configIndications(USB_CFG_API_CMD_GET_LANGUAGE_IDS).size(), 4u);
}

TEST_F(HsConfigurationTest, VersionUnknownRejectResendsInTheOlderVersion) {
    auto channel = selectedChannel();
    base().setVersion1Only(prim::cfgInd, USB_CFG_API_CMD_CLEAR_REGISTRATIONS);

    EXPECT_EQ(onClientQueue([&] { return channel->clearRegistrations(); }), USB_CFG_API_STATUS_SUCCESS);
    auto sent = configIndications(USB_CFG_API_CMD_CLEAR_REGISTRATIONS);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].decoded.version, 2);
    EXPECT_EQ(sent[1].decoded.version, 1);
}

// A base that keeps rejecting gets the command three more times, then the
// caller has the reject's status (not a time-out of its own).
TEST_F(HsConfigurationTest, ResendsAreBoundedAndEndWithTheRejectsStatus) {
    for (std::uint8_t error : {137, 146}) {
        SCOPED_TRACE(static_cast<int>(error));
        auto channel = selectedChannel();
        base().clearRejects();
        const std::size_t before = configIndications(USB_CFG_API_CMD_GET_LANGUAGE_IDS).size();
        base().rejectCommand(prim::cfgInd, USB_CFG_API_CMD_GET_LANGUAGE_IDS, error);

        EXPECT_EQ(onClientQueue([&] { return channel->getLanguageIdsFromDevice(); }),
                  static_cast<UsbCfgApiStatusTypeVeneer>(error));
        EXPECT_EQ(configIndications(USB_CFG_API_CMD_GET_LANGUAGE_IDS).size() - before,
                  1u + static_cast<std::size_t>(HsConfiguration::kMaxResends));
        EXPECT_EQ(logs.count(noResponseLine(USB_CFG_API_CMD_GET_LANGUAGE_IDS)), 0u);
        EXPECT_TRUE(logs.contains("[HsConfiguration] Sending GET_LANGUAGE_IDS failed", 2));
    }
}

// A reply that comes after its command timed out is stale: the next command of
// that type waits for its own reply.
TEST_F(HsConfigurationTest, StaleReplyDoesNotReleaseALaterCommand) {
    auto channel = selectedChannel(kShortWait);
    // The base answers late: after the caller gave up.
    base().setSilent(true);
    EXPECT_EQ(onClientQueue([&] { return channel->factoryReset(); }), USB_CFG_API_STATUS_TIMEOUT);
    // Deliver the late reply now and make sure the channel has handled it.
    const std::string handled = "[HsConfiguration] Leaving function: handleResMails()";
    const auto handledBefore = logs.count(handled);
    ASSERT_TRUE(base().sendMail(simulator::cfgResult(USB_CFG_API_CMD_FACTORY_DEFAULT, 2, {})));
    ASSERT_TRUE(waitUntil([&] { return logs.count(handled) == handledBefore + 1; }));
    EXPECT_EQ(logs.count("[HsConfiguration] USB_CFG_API_COMMAND_RES-->USB_CFG_API_CMD_FACTORY_DEFAULT received from "
                         "headset " +
                         device->deviceType() + " (" + serial + ")"),
              1u);

    EXPECT_EQ(onClientQueue([&] { return channel->factoryReset(); }), USB_CFG_API_STATUS_TIMEOUT);
    EXPECT_EQ(logs.count(noResponseLine(USB_CFG_API_CMD_FACTORY_DEFAULT)), 2u);
}

// Once a command has waited out its reply wait on a base that answered no
// command, later commands are not sent: they fail at once with TIMEOUT, whatever
// else the base sends, until it answers a command (the probe).
TEST_F(HsConfigurationTest, AfterATimeoutCommandsToTheSilentBaseFailAtOnceUntilItAnswers) {
    auto channel = selectedChannel(kShortWait);
    base().setSilent(true);
    EXPECT_EQ(onClientQueue([&] { return channel->factoryReset(); }), USB_CFG_API_STATUS_TIMEOUT);
    EXPECT_TRUE(logs.contains(noResponseLine(USB_CFG_API_CMD_FACTORY_DEFAULT), 2));

    // Refused without waiting out a reply wait of their own: nothing goes out.
    EXPECT_EQ(onClientQueue([&] { return channel->restartDevice(); }), USB_CFG_API_STATUS_TIMEOUT);
    std::optional<DeviceInfo> info;
    EXPECT_EQ(onClientQueue([&] { return channel->getHeadsetDeviceInfo(info); }), USB_CFG_API_STATUS_TIMEOUT);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialNumber, serial);
    EXPECT_TRUE(configIndications(USB_CFG_API_CMD_RESTART).empty());
    EXPECT_EQ(logs.count(noResponseLine(USB_CFG_API_CMD_RESTART)), 0u);
    EXPECT_EQ(logs.count(noResponseLine(USB_CFG_API_CMD_GET_HS_INFO)), 0u);
    EXPECT_TRUE(logs.contains("[HsConfiguration] Command USB_CFG_API_CMD_RESTART not sent to device " + serial +
                                  ": the device has not answered since a command timed out",
                              2));

    // Mails of its own (a button pressed, a result it sends by itself) answer no
    // command: it is still refused.
    auto observer = std::make_shared<StatusRecorder>();
    channel->addObserver(observer);
    ASSERT_TRUE(base().sendMail(simulator::callMail(prim::ccSpCommandRes, 12, 1, 0)));
    ASSERT_TRUE(base().sendConfigSettingChanged({8}));
    ASSERT_TRUE(waitUntil([&] { return observer->calls().size() == 1; }));
    EXPECT_EQ(onClientQueue([&] { return channel->restartDevice(); }), USB_CFG_API_STATUS_TIMEOUT);
    EXPECT_TRUE(device->isNotResponding());
    EXPECT_TRUE(configIndications(USB_CFG_API_CMD_RESTART).empty());

    // It answers a probe (at most one per reply wait), and is served again.
    base().setSilent(false);
    ASSERT_TRUE(waitUntil([&] {
        channel->probeWhileNotResponding();
        return !device->isNotResponding();
    }));
    // The line follows the flag.
    const std::string answersAgain = "[HeadsetHIDDevice] Device " + serial + " answers again";
    ASSERT_TRUE(logs.waitFor(answersAgain));
    EXPECT_EQ(logs.count(answersAgain), 1u);
    EXPECT_EQ(onClientQueue([&] { return channel->restartDevice(); }), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(configIndications(USB_CFG_API_CMD_RESTART).size(), 1u);
}

// A base that is refused commands gets a device information request as a probe,
// at most one per reply wait; its answer ends the refusals.
TEST_F(HsConfigurationTest, ARefusedCommandProbesTheSilentBase) {
    auto channel = selectedChannel(kShortWait);
    base().setSilent(true);
    EXPECT_EQ(onClientQueue([&] { return channel->factoryReset(); }), USB_CFG_API_STATUS_TIMEOUT);
    base().setSilent(false);  // it would answer now, but sends nothing by itself

    ASSERT_TRUE(waitUntil(
        [&] { return onClientQueue([&] { return channel->restartDevice(); }) == USB_CFG_API_STATUS_SUCCESS; }));
    EXPECT_TRUE(logs.contains(
        "[HsConfiguration] Probing device " + serial + ", which has not answered since a command timed out", 3));
    // The selection's request and the probe; only the command that succeeded was sent.
    EXPECT_GE(configIndications(USB_CFG_API_CMD_GET_HS_INFO).size(), 2u);
    EXPECT_EQ(configIndications(USB_CFG_API_CMD_RESTART).size(), 1u);
}

// A command that gets no answer fails alone when the base answered another
// command meanwhile; a base that only sent mails of its own meanwhile counts as
// not responding, and the next command is refused.
TEST_F(HsConfigurationTest, ATimeoutMarksTheBaseUnlessItAnsweredAnotherCommandMeanwhile) {
    struct Case {
        const char* name;
        bool answersAnotherCommand;  // else: a call-control mail of its own
        bool marked;
    };
    const Case cases[] = {
        {"another command answered", true, false},
        {"a mail of its own", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Room enough for the other exchange within the wait on a loaded machine.
        auto channel = selectedChannel(std::chrono::seconds(3));
        base().ignoreCommand(prim::cfgInd, USB_CFG_API_CMD_FACTORY_DEFAULT, 1);
        const auto resetsBefore = configIndications(USB_CFG_API_CMD_FACTORY_DEFAULT).size();
        auto otherQueue = platform::dispatch::Queue::serial("HeadsetDataSource.test.second");
        std::promise<UsbCfgApiStatusTypeVeneer> reset;
        otherQueue->async([&] { reset.set_value(channel->factoryReset()); });
        ASSERT_TRUE(waitForConfigIndications(USB_CFG_API_CMD_FACTORY_DEFAULT, resetsBefore + 1));
        if (c.answersAnotherCommand)
            EXPECT_EQ(onClientQueue([&] { return channel->getLanguageIdsFromDevice(); }), USB_CFG_API_STATUS_SUCCESS);
        else ASSERT_TRUE(base().sendMail(simulator::callMail(prim::ccSpCommandRes, 12, 1, 0)));
        EXPECT_EQ(reset.get_future().get(), USB_CFG_API_STATUS_TIMEOUT);

        EXPECT_EQ(device->isNotResponding(), c.marked);
        const auto clearsBefore = configIndications(USB_CFG_API_CMD_CLEAR_REGISTRATIONS).size();
        EXPECT_EQ(onClientQueue([&] { return channel->clearRegistrations(); }),
                  c.marked ? USB_CFG_API_STATUS_TIMEOUT : USB_CFG_API_STATUS_SUCCESS);
        EXPECT_EQ(configIndications(USB_CFG_API_CMD_CLEAR_REGISTRATIONS).size(), clearsBefore + (c.marked ? 0 : 1));
        // Served again once it answers the probe (for the next case on the same base).
        ASSERT_TRUE(waitUntil([&] {
            channel->probeWhileNotResponding();
            return !device->isNotResponding();
        }));
        channel->deselectDevice();
    }
}

TEST_F(HsConfigurationTest, CommandsOfDifferentTypesAreAnsweredIndependently) {
    auto channel = selectedChannel();
    base().rejectCommand(prim::cfgInd, USB_CFG_API_CMD_GET_LANGUAGE_IDS, 143);
    auto otherQueue = platform::dispatch::Queue::serial("HeadsetDataSource.test.second");

    std::promise<UsbCfgApiStatusTypeVeneer> languages;
    otherQueue->async([&] { languages.set_value(channel->getLanguageIdsFromDevice()); });
    const auto restart = onClientQueue([&] { return channel->factoryReset(); });

    EXPECT_EQ(restart, USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(languages.get_future().get(), USB_CFG_API_STATUS_UNKNOWN_COMMAND);
}

TEST_F(HsConfigurationTest, FailedWriteIsCommandUnsuccessful) {
    auto channel = selectedChannel();
    base().refuseSetReports(1000);
    EXPECT_EQ(onClientQueue([&] { return channel->getLanguageIdsFromDevice(); }),
              USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL);
    EXPECT_TRUE(
        logs.contains("[HsConfiguration] USB_CFG_API_COMMAND_IND-->USB_CFG_API_CMD_GET_LANGUAGE_IDS not sent to "
                      "device " +
                          device->deviceType() + " (" + serial + ")",
                      1));
}

// Results the base sends on its own reach every observer with their status.
TEST_F(HsConfigurationTest, UnsolicitedResultsReachObservers) {
    auto channel = selectedChannel();
    auto first = std::make_shared<StatusRecorder>();
    auto second = std::make_shared<StatusRecorder>();
    channel->addObserver(first);
    channel->addObserver(second);

    struct Case {
        const char* name;
        std::function<bool(simulator::EmulatedBase&)> send;
        UsbCfgApiStatusTypeVeneer status;
    };
    const std::vector<Case> cases = {
        {"wireless headset status", [](auto& b) { return b.sendWirelessHeadsetStatus(); },
         USB_CFG_API_STATUS_DEVICEINFO_UPDATED},
        {"smart release status", [](auto& b) { return b.sendSmartReleaseStatus(); },
         USB_CFG_API_STATUS_SMART_RELEASE_STATUS_CHANGED},
        {"registrations status", [](auto& b) { return b.sendRegistrationsStatus(); },
         USB_CFG_API_STATUS_REGISTRATIONS_CHANGED},
        {"setting changed", [](auto& b) { return b.sendConfigSettingChanged({8}); },
         USB_CFG_API_STATUS_CONFIG_SETTING_CHANGED},
        {"battery", [](auto& b) { return b.sendBatteryStatus(); }, HsConfiguration::kBatteryChargeStatusChanged},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.send(base()));
        ++expected;
        ASSERT_TRUE(waitUntil([&] { return first->calls().size() == expected && second->calls().size() == expected; }));
        for (auto* recorder : {first.get(), second.get()}) {
            EXPECT_EQ(recorder->calls().back().first, channel.get());
            EXPECT_EQ(recorder->calls().back().second, c.status);
        }
    }

    // A removed observer hears no more.
    channel->removeObserver(second.get());
    ASSERT_TRUE(base().sendBatteryStatus());
    ASSERT_TRUE(waitUntil([&] { return first->calls().size() == expected + 1; }));
    EXPECT_EQ(second->calls().size(), expected);
}

TEST_F(HsConfigurationTest, TimeRequestIsAnsweredWithTheTimeAndNotifiesNobody) {
    auto channel = selectedChannel();
    auto observer = std::make_shared<StatusRecorder>();
    channel->addObserver(observer);

    ASSERT_TRUE(base().requestTimeDate());
    ASSERT_TRUE(waitForConfigIndications(USB_CFG_API_CMD_SET_TIME_DATE, 1));
    ASSERT_TRUE(waitUntil([&] { return base().state().timeDate.has_value(); }));
    const auto timeDate = *base().state().timeDate;
    EXPECT_GE(timeDate.year, 2024);
    EXPECT_GE(timeDate.month, 1);
    EXPECT_LE(timeDate.month, 12);
    EXPECT_TRUE(observer->calls().empty());
}

// A result in a version the library does not know is answered with a reject
// carrying COMMAND_VERSION_UNKNOWN for that command.
TEST_F(HsConfigurationTest, ResultInUnknownVersionIsRejected) {
    auto channel = selectedChannel();
    base().setReplyVersion(3);
    ASSERT_TRUE(base().sendBatteryStatus());
    ASSERT_TRUE(base().waitForMail(
        [](const simulator::ReceivedMail& m) {
            return m.decoded.primitive == prim::cfgRej &&
                   m.decoded.command == USB_CFG_API_CMD_BATTERY_CHARGE_STATUS_UPDATE &&
                   m.decoded.error == USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN;
        },
        std::chrono::milliseconds(20000)));
}

TEST_F(HsConfigurationTest, MailsOfNoOrExcessiveSizeAreDropped) {
    auto channel = makeChannel();
    auto* inspectable = static_cast<InspectableConfiguration*>(channel.get());
    const std::string prefix = "[HsConfiguration] Received invalid data on USB from device " + device->deviceType() +
                               " (" + serial + "). Data size is ";
    inspectable->onCfgMail(device, {});
    inspectable->onCfgMail(device, Bytes(65536, 0x99));
    EXPECT_TRUE(logs.contains(prefix + "0 - discarding data", 2));
    EXPECT_TRUE(logs.contains(prefix + "65536 - discarding data", 2));
    EXPECT_EQ(logs.count("[HsConfiguration] Data received from: " + device->deviceType() + " (" + serial + ")"), 0u);
}

}  // namespace
}  // namespace earlink::testing
