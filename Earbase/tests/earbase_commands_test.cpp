// The one-command requests: maintenance on the configuration channel, call state
// and music state on the call-control channel.
#include "EarbaseTestSupport.h"

#include "Simulator/DeviceCodec.h"

namespace earbase::testing {
namespace {

using gearbase::OptionalError;
namespace prim = simulator::primitive;

using CallRequest = void (Earbase::*)(DeviceIDPtr, std::uint64_t, Earbase::ErrorCompletion);
using PlainRequest = void (Earbase::*)(DeviceIDPtr, Earbase::ErrorCompletion);

// Both run overloads go through ask, which runs the request on the client queue and expects the
// completion to be called before the request returns. An empty OptionalError means success, so the
// tests check it with EXPECT_FALSE.
class EarbaseCommandsTest : public EarbaseFixture {
protected:
    // The type of the member pointer picks the overload: call-state requests take a call
    // identifier, while music and maintenance requests take only the device. The serial is turned
    // into a device ID here, so a serial that no base has can be passed too.
    OptionalError run(CallRequest request, const std::string& serial, std::uint64_t callId) {
        auto [error] = ask<OptionalError>(
            [&](auto done) { ((*earbase).*request)(gearbase::DeviceID::fromSerialNumber(serial), callId, done); });
        return error;
    }
    OptionalError run(PlainRequest request, const std::string& serial) {
        auto [error] = ask<OptionalError>(
            [&](auto done) { ((*earbase).*request)(gearbase::DeviceID::fromSerialNumber(serial), done); });
        return error;
    }
};

// One row per call-state request. The label and failure texts stand in the row because they can't
// be built from the name: hookOn logs "devide ID", and unhold reports its failure as retrieve().
struct CallCase {
    const char* name;
    CallRequest request;
    std::uint8_t command;
    const char* label;
    const char* failure;
};
// The texts are compared exactly with the log and the error message, so a spelling changed here
// must change in the data source as well. The order matters for the last check of the test: hold
// comes before unhold, which leaves the call not held.
const CallCase kCallCases[] = {
    {"ringOn", &Earbase::ringOn, 1, "device ID", "HsCallControl.ringOn() for device w/ ID"},
    {"ringOff", &Earbase::ringOff, 2, "device ID", "HsCallControl.ringOff() for device w/ ID"},
    {"hookOn", &Earbase::hookOn, 3, "devide ID", "HsCallControl.hookOn() for device w/ ID"},
    {"hookOff", &Earbase::hookOff, 4, "device ID", "HsCallControl.hookOff() for device w/ ID"},
    {"muteOn", &Earbase::muteOn, 5, "device ID", "HsCallControl.muteOn() for device w/ ID"},
    {"muteOff", &Earbase::muteOff, 6, "device ID", "HsCallControl.muteOff() for device w/ ID"},
    {"hold", &Earbase::hold, 7, "device ID", "HsCallControl.hold() for device w/ ID"},
    {"unhold", &Earbase::unhold, 8, "device ID", "HsCallControl.retrieve() for device w/ ID"},
};

// The command number serves twice: it is the command sent, and the value the base's music state
// must show afterwards.
struct MusicCase {
    const char* name;
    PlainRequest request;
    std::uint8_t command;
};
const MusicCase kMusicCases[] = {
    {"musicOn", &Earbase::musicOn, 9},
    {"musicPaused", &Earbase::musicPaused, 10},
    {"musicOff", &Earbase::musicOff, 11},
};

// Each call-state command reaches the base as its mail with the call identifier;
// a mail that cannot be written answers commandUnsuccessfull with the failure line.
TEST_F(EarbaseCommandsTest, CallStateCommands) {
    start();
    const auto serial = plug().serial;
    const auto key = keyOf(serial);
    // Raised before each case, so the first command carries 8 and the last 15. With its own
    // identifier, a case can't be satisfied by the mail of an earlier one.
    std::uint64_t callId = 7;
    for (const auto& c : kCallCases) {
        SCOPED_TRACE(c.name);
        ++callId;
        EXPECT_FALSE(run(c.request, serial, callId));
        // Pings share this primitive under command 12, so the primitive alone would not tell the
        // mail apart; command and call identifier must match too.
        EXPECT_TRUE(base().waitForMail(
            [&](const simulator::ReceivedMail& m) {
                return m.decoded.primitive == prim::ccSpCommandInd && m.decoded.command == c.command &&
                       m.decoded.callId == callId;
            },
            kWait));
        EXPECT_TRUE(logs.contains(
            line(fmt::format("Entering function: {}(), {} = {}, callId = {}", c.name, c.label, key, callId)), 4));
        EXPECT_TRUE(logs.contains(line(fmt::format("Leaving function: {}()", c.name)), 4));

        // The count is far above what one request should use up, so that repeated tries of the
        // same write are refused as well. It goes back to 0 right after the request, or the next
        // case's command would be refused too.
        base().refuseSetReports(1000);
        const auto error = run(c.request, serial, callId);
        base().refuseSetReports(0);
        EXPECT_EQ(typeOf(error), "ERROR_COMMAND_UNSUCCESSFUL");
        const auto text =
            fmt::format("ERROR: {} {} failed with USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL.", c.failure, key);
        // The error's developer message and the log line at level 1 carry the same text, the log
        // only adding its "[Earbase] " prefix.
        EXPECT_EQ(messageOf(error), text);
        EXPECT_TRUE(logs.contains(line(text), 1));
    }
    EXPECT_TRUE(base().state().call.held == false);
}

TEST_F(EarbaseCommandsTest, MusicCommands) {
    start();
    const auto serial = plug().serial;
    const auto key = keyOf(serial);
    for (const auto& c : kMusicCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run(c.request, serial));
        // The state is polled until it shows the command's number, for example 10 after
        // musicPaused. The values differ from row to row, so the state left by the previous case
        // can't pass for this one.
        EXPECT_TRUE(waitUntil([&] { return base().state().call.music == c.command; }));
        EXPECT_TRUE(logs.contains(line(fmt::format("Entering function: {}(), device ID = {}", c.name, key)), 4));

        base().refuseSetReports(1000);
        const auto error = run(c.request, serial);
        base().refuseSetReports(0);
        EXPECT_EQ(messageOf(error),
                  fmt::format("ERROR: {}() for device w/ ID {} failed with USB_CC_API_STATUS_COMMAND_UNSUCCESSFULL.",
                              c.name, key));
    }
}

TEST_F(EarbaseCommandsTest, MaintenanceCommands) {
    start(shortOptions());
    // The base starts with one registration, so that the empty list after clearRegistrations shows
    // a real change.
    simulator::BaseState state = wiredBaseWith({{0x3C5EA140, {0x01, 0x02, 0x03, 0x04, 0x05}, true}});
    state.settings[8] = 5;
    const auto serial = plug(state, wiredBase()).serial;
    const auto key = keyOf(serial);

    EXPECT_FALSE(run(&Earbase::clearRegistrations, serial));
    EXPECT_TRUE(base().state().registrations.empty());
    EXPECT_TRUE(logs.contains(line("Entering function: clearRegistrations(), device ID = " + key), 4));

    EXPECT_FALSE(run(&Earbase::factoryReset, serial));
    EXPECT_EQ(base().state().settings, base().state().factorySettings);

    // Failures carry the configuration mapping's payload.
    base().rejectCommand(prim::cfgInd, 12, 135, 1);
    // The reject prepared above is for one command only and carries status 135, which the
    // configuration mapping turns into ERROR_COMMAND_UNSUCCESSFUL.
    auto error = run(&Earbase::clearRegistrations, serial);
    EXPECT_EQ(typeOf(error), "ERROR_COMMAND_UNSUCCESSFUL");
    EXPECT_EQ(messageOf(error), "ERROR: clearRegistrations() of device with device ID " + key +
                                    " failed with USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL.");

    // Status 137 is the time-out status, given here as the base's answer, so the test need not sit
    // through a real silence. No count is passed, so the reject must be cleared before the restart
    // that is meant to succeed.
    base().rejectCommand(prim::cfgInd, 11, 137);
    error = run(&Earbase::restart, serial);
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_RESPONDING");
    EXPECT_EQ(messageOf(error),
              "ERROR: restart() of device with serial key " + key + " failed with USB_CFG_API_STATUS_TIMEOUT.");
    base().clearRejects();

    // Counted afresh because the rejected restart may already be among the indications. Exactly
    // one more shows that the good request is sent once.
    const auto before = configIndications(11).size();
    EXPECT_FALSE(run(&Earbase::restart, serial));
    EXPECT_EQ(configIndications(11).size(), before + 1);
    EXPECT_TRUE(base().waitForRestarts(1, kWait));
}

TEST_F(EarbaseCommandsTest, UnknownDeviceSendsNothing) {
    start();
    plug();
    // Mails up to here belong to the insertion and are left out of the check below.
    const auto mails = base().receivedMails().size();
    // One request of each kind is tried: call state, music and maintenance. Each must fail while
    // looking up the device.
    EXPECT_EQ(typeOf(run(&Earbase::ringOn, "NOSUCHBASE", 1)), "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(typeOf(run(&Earbase::musicOff, "NOSUCHBASE")), "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(typeOf(run(&Earbase::factoryReset, "NOSUCHBASE")), "ERROR_DEVICE_NOT_FOUND");
    // Pings may arrive meanwhile; no command does.
    const auto received = base().receivedMails();
    // Starts at the first mail after the baseline and accepts nothing but command 12, the ping. A
    // mail without a command fails the check and is printed as 0.
    for (std::size_t i = mails; i < received.size(); ++i) {
        const auto& m = received[i].decoded;
        EXPECT_TRUE(m.primitive == prim::ccSpCommandInd && m.command == 12) << int(m.command.value_or(0));
    }
}

}  // namespace
}  // namespace earbase::testing
