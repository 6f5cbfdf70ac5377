// The device scan against emulated bases, and the description texts of the
// configuration enumerations.
#include "Earlink/Channels/HsConfiguration.h"
#include "Earlink/Channels/UsbCfgApiStatusTypeVeneerDescription.h"
#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace earlink::testing {
namespace {

using namespace std::chrono_literals;
namespace prim = simulator::primitive;

// Long enough that a scan which wrongly waits for a silent base is noticed, while one whose
// awaited bases have answered returns early.
constexpr auto kScanWait = std::chrono::seconds(60);
// For scans that are meant to run out or that are repeated in a loop. A base that talks still has
// to answer within it.
constexpr auto kShortWait = std::chrono::milliseconds(300);

// Each test plugs in its own bases, makes them slow, silent or refusing, and runs a scan on the
// client queue. It then compares the status with the records, which are keyed by serial number. A
// base that gave no usable answer still has a record, the initial one with an empty firmware
// version, so that version tells who was heard.
class DeviceScanTest : public EmulatedBaseFixture {
protected:
    // Without a base from the fixture, the indexes count from 0 in the order of the addBase calls,
    // and a scan with no device at all can be tested.
    bool plugFirstBase() const override { return false; }

    // Differs from the default base in what the records show: P60 with version 3.4 against M44
    // with 1.1A. An answer filed under the wrong serial number is thus visible.
    simulator::BaseState wiredBase() const {
        simulator::BaseState s;
        s.deviceType = 11;
        s.headsetType = 255;
        s.baseVersion = {3, 4};
        return s;
    }

    // Looks at the raw mails the base has sent. The bytes 0x01 0x99 are the mail type 0x9901, a
    // command result, with the low byte first, and byte 4 is the command. The size is tested first
    // so that byte 4 exists.
    bool answered(std::size_t baseIndex) {
        for (auto& m : base(baseIndex).sentMails())
            if (m.size() >= 5 && m[0] == 0x01 && m[1] == 0x99 && m[4] == USB_CFG_API_CMD_GET_HS_INFO) return true;
        return false;
    }

    UsbCfgApiStatusTypeVeneer scan(std::map<std::string, DeviceInfo>& found,
                                   std::chrono::nanoseconds timeout = kScanWait) {
        return onClientQueue([&] { return HsConfiguration::findDevices(found, timeout); });
    }
};

TEST_F(DeviceScanTest, NoDeviceConnected) {
    // The stale entry shows that the map is emptied even when the scan fails.
    std::map<std::string, DeviceInfo> found{{"stale", DeviceInfo{}}};
    EXPECT_EQ(scan(found), USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(logs.contains("[HsConfiguration] Trying to scan devices but device list is empty", 2));
    EXPECT_EQ(HsConfiguration::findDevicesLite(found), USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES);
    EXPECT_TRUE(found.empty());
}

// Both bases are asked before either answers, and one group wait collects both.
TEST_F(DeviceScanTest, TwoBasesAreScannedInParallel) {
    simulator::BaseOptions slow;
    // Leaves ample time for both requests to go out before an answer arrives, so their order in
    // the log says something.
    slow.replyDelay = 3000ms;
    const auto first = addBase({}, slow).serial;
    const auto second = addBase(wiredBase(), slow).serial;

    std::map<std::string, DeviceInfo> found;
    EXPECT_EQ(scan(found), USB_CFG_API_STATUS_SUCCESS);

    // Both requests went out before the first answer came in.
    auto lines = logs.lines();
    // Gives the position of the first line that starts with the prefix, or the number of lines if
    // there is none. A request missing from the log thus counts as later than any answer and fails
    // the comparison.
    auto firstIndex = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].message.rfind(prefix, 0) == 0) return i;
        return lines.size();
    };
    // M44 is right for both bases, even the wired one: its real type, P60, is known only from the
    // answer, which has not come when this line is logged.
    auto sentTo = [&](const std::string& serialNumber) {
        return firstIndex(
            "[HsConfiguration] USB_CFG_API_COMMAND_IND-->USB_CFG_API_CMD_GET_HS_INFO sent successfully to "
            "device M44 (" +
            serialNumber + ")");
    };
    const auto firstAnswer = firstIndex("[HsConfiguration] Received mail from ");
    // Makes sure an answer was logged at all; otherwise its position would be the end of the log,
    // and the two comparisons below would prove nothing.
    ASSERT_LT(firstAnswer, lines.size());
    EXPECT_LT(sentTo(first), firstAnswer);
    EXPECT_LT(sentTo(second), firstAnswer);

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(first).deviceType, "M44");
    EXPECT_EQ(found.at(first).firmwareVersion, "1.1A");
    EXPECT_EQ(found.at(second).deviceType, "P60");
    EXPECT_EQ(found.at(second).firmwareVersion, "3.4");
    EXPECT_EQ(found.at(second).firmwareBuilddate, "2024-05-17 14:30");
}

TEST_F(DeviceScanTest, SilentBaseTimesOutAndKeepsItsInitialRecord) {
    const auto talking = addBase().serial;
    auto& silentBase = addBase(wiredBase());
    const auto silent = silentBase.serial;
    silentBase.emulated->setSilent(true);

    std::map<std::string, DeviceInfo> found;
    // One silent base is enough for TIMEOUT, yet the map is complete: the base that answered has
    // its data and the silent one its initial record.
    EXPECT_EQ(scan(found, kShortWait), USB_CFG_API_STATUS_TIMEOUT);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(talking).firmwareVersion, "1.1A");
    EXPECT_EQ(found.at(silent).firmwareVersion, "");
    EXPECT_EQ(found.at(silent).deviceType,
              BaseHIDDevice::productIdToDeviceType(bases[1].device->attributes().productId));
    EXPECT_EQ(static_cast<int>(found.at(silent).smartReleaseHeadset), 255);
}

// Bases the caller does not await (being set up) are neither asked nor waited
// for: a silent one costs the scan nothing and is not marked as not responding
// by it; one that answers keeps its initial record all the same.
TEST_F(DeviceScanTest, BasesNotAwaitedAreNeitherAskedNorWaitedFor) {
    const auto silent = addBase(wiredBase()).serial;
    // Index 0 is the silent base, 1 the awaited one and 2 the one that could answer but is not
    // asked.
    base(0).setSilent(true);
    const auto awaited = addBase().serial;
    const auto settingUp = addBase().serial;
    std::map<std::string, DeviceInfo> found;
    // The long wait would run out if the scan waited for the silent base.
    EXPECT_EQ(onClientQueue([&] {
                  // The predicate gets a serial number and returns true for a base the scan shall
                  // ask and wait for.
                  return HsConfiguration::findDevices(found, kScanWait,
                                                      [&](const std::string& serial) { return serial == awaited; });
              }),
              USB_CFG_API_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found.at(awaited).firmwareVersion, "1.1A");
    for (const auto& serial : {silent, settingUp}) {
        EXPECT_EQ(found.at(serial).firmwareVersion, "") << serial;
        EXPECT_TRUE(logs.contains("[HsConfiguration] Not waiting for device " + serial + ": it is being set up", 4));
    }
    // Silence counts against a base only after a request to it, and this one was sent none.
    EXPECT_FALSE(bases[0].device->isNotResponding());
    // Only the awaited base was asked.
    EXPECT_TRUE(answered(1));
    EXPECT_FALSE(answered(2));
}

// A base that answered nothing during a scan's whole wait is not waited for by
// the next scans, until it answers the probe a scan sends it (at most one per
// wait); mails of its own do not count.
TEST_F(DeviceScanTest, ABaseThatStoppedAnsweringIsNotAwaitedUntilItAnswers) {
    const auto talking = addBase().serial;
    auto& silentBase = addBase(wiredBase());
    const auto silent = silentBase.serial;
    silentBase.emulated->setSilent(true);
    std::map<std::string, DeviceInfo> found;
    // This first scan uses up its whole wait and thereby marks the silent base as not responding;
    // the talking one stays unmarked.
    EXPECT_EQ(scan(found, kShortWait), USB_CFG_API_STATUS_TIMEOUT);
    EXPECT_TRUE(silentBase.device->isNotResponding());
    EXPECT_FALSE(bases[0].device->isNotResponding());

    // The long wait would run out if the scan waited for the silent base.
    EXPECT_EQ(scan(found), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(talking).firmwareVersion, "1.1A");
    EXPECT_EQ(found.at(silent).firmwareVersion, "");
    EXPECT_TRUE(logs.contains(
        "[HsConfiguration] Not waiting for device " + silent + ": it has not answered since a command timed out", 4));

    // A mail of its own, then the next scans: the one after its wait since the
    // last probe probes it, and the answer counts whenever it comes.
    ASSERT_TRUE(silentBase.emulated->sendMail(simulator::callMail(prim::ccSpCommandRes, 12, 1, 0)));
    // From here on the base can answer a probe. The mail sent before was not a reply to a command
    // and does not lift the mark.
    silentBase.emulated->setSilent(false);
    // Several scans may be needed, as a probe is sent at most once per wait and its answer may
    // come after the scan that sent it. Each scan must succeed meanwhile, because the marked base
    // is not waited for.
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(scan(found, kShortWait), USB_CFG_API_STATUS_SUCCESS);
        return !silentBase.device->isNotResponding();
    }));
    EXPECT_TRUE(answered(1));
    // With the mark gone the base is awaited again, so this scan's record carries its version.
    EXPECT_EQ(scan(found), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(found.at(silent).firmwareVersion, "3.4");
}

TEST_F(DeviceScanTest, BaseWhoseRequestCannotBeWrittenIsNotAwaited) {
    const auto good = addBase().serial;
    auto& refusing = addBase(wiredBase());
    const auto bad = refusing.serial;
    // Makes the writing of the request itself fail, unlike a silent base, which takes the request
    // and does not reply.
    refusing.emulated->refuseSetReports(1000);

    std::map<std::string, DeviceInfo> found;
    // SUCCESS within the long wait: a request that never went out has no answer to wait for. The
    // failure is visible in the record's write code instead.
    EXPECT_EQ(scan(found), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(good).firmwareVersion, "1.1A");
    EXPECT_EQ(found.at(bad).firmwareVersion, "");
    EXPECT_NE(found.at(bad).hidWriteCode, 0);
    EXPECT_EQ(found.at(bad).hidWriteCode, refusing.device->hidWriteCode());
}

// A second answer from one base must not count for another base: the scan
// still waits for the slow base and fills its record.
TEST_F(DeviceScanTest, SecondAnswerOfOneBaseIsIgnored) {
    const auto quick = addBase().serial;
    simulator::BaseOptions slow;
    // Keeps the scan waiting while the quick base sends its second answer.
    slow.replyDelay = 2000ms;
    const auto late = addBase(wiredBase(), slow).serial;

    std::map<std::string, DeviceInfo> found;
    // The scan blocks, so it runs on another thread while the test sends mails. The future is
    // declared after the map and destroyed before it; its destructor waits for the scan, so the
    // map outlives the thread even if an ASSERT ends the test early.
    auto result = std::async(std::launch::async, [&] { return scan(found); });
    // The first answer must be out before the next one is sent, otherwise the mail below would be
    // the first.
    ASSERT_TRUE(waitUntil([&] { return answered(0); }));
    const auto body = simulator::deviceInfoBody({{6, simulator::numberItem(18, 1)}});
    ASSERT_TRUE(base(0).sendMail(simulator::cfgResult(USB_CFG_API_CMD_GET_HS_INFO, 2, body)));
    ASSERT_TRUE(waitUntil([&] { return logs.count("[HsConfiguration] Ignoring unexpected mail from device") > 0; }));

    // Fetching the result ends the other thread's work on the map, so it has to come before the
    // records are read.
    EXPECT_EQ(result.get(), USB_CFG_API_STATUS_SUCCESS);
    EXPECT_EQ(found.at(quick).deviceType, "M44");
    EXPECT_EQ(found.at(late).firmwareVersion, "3.4");
}

TEST_F(DeviceScanTest, AnswerInUnknownVersionIsRejected) {
    addBase().emulated->setReplyVersion(3);
    std::map<std::string, DeviceInfo> found;
    // An answer in version 3 does not count as one, so the scan runs out although the base
    // replied.
    EXPECT_EQ(scan(found, kShortWait), USB_CFG_API_STATUS_TIMEOUT);
    // The base is also told: it receives a reject that names the command and the unknown version.
    EXPECT_TRUE(base(0).waitForMail(
        [](const simulator::ReceivedMail& m) {
            return m.decoded.primitive == prim::cfgRej && m.decoded.command == USB_CFG_API_CMD_GET_HS_INFO &&
                   m.decoded.error == USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN;
        },
        20000ms));
}

TEST_F(DeviceScanTest, LiteScanSendsNothing) {
    const auto a = addBase().serial;
    const auto b = addBase().serial;
    std::map<std::string, DeviceInfo> found;
    // Called without the client queue, as it fills the records from what is known of the devices
    // and needs no reply.
    EXPECT_EQ(HsConfiguration::findDevicesLite(found), USB_CFG_API_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(a).serialNumber, a);
    EXPECT_EQ(found.at(b).firmwareVersion, "");
    EXPECT_TRUE(configIndications(USB_CFG_API_CMD_GET_HS_INFO, 0).empty());
    EXPECT_TRUE(configIndications(USB_CFG_API_CMD_GET_HS_INFO, 1).empty());
}

// ---- description texts ------------------------------------------------------------------

TEST(ConfigurationDescriptions, StatusTexts) {
    // Samples both ends of the gap from 5 to 127 and the first value after the last name, 155.
    // Values without a name give a text with their number and no failure.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "USB_CFG_API_STATUS_SUCCESS"},
        {4, "USB_CFG_API_STATUS_SMART_RELEASE_STATUS_CHANGED"},
        {5, "ILLEGAL USB_CFG_API_STATUS CODE: 5!"},
        {127, "ILLEGAL USB_CFG_API_STATUS CODE: 127!"},
        {128, "USB_CFG_API_STATUS_NO_COMPATIBLE_DEVICES"},
        {135, "USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL"},
        {146, "USB_CFG_API_STATUS_COMMAND_VERSION_UNKNOWN"},
        {155, "USB_CFG_API_STATUS_MAX"},
        {156, "ILLEGAL USB_CFG_API_STATUS CODE: 156!"},
        {255, "ILLEGAL USB_CFG_API_STATUS CODE: 255!"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(description(static_cast<UsbCfgApiStatusTypeVeneer>(value)), text);
}

TEST(ConfigurationDescriptions, CommandMailSettingAndDeviceTexts) {
    using Cmd = UsbCfgApiCmdTypeVeneer;
    EXPECT_EQ(description(static_cast<Cmd>(0)), "USB_CFG_API_CMD_GET_HS_INFO");
    EXPECT_EQ(description(static_cast<Cmd>(28)), "USB_CFG_API_CMD_SET_EHS_AUDIO_2_CONFIG");
    EXPECT_EQ(description(static_cast<Cmd>(35)), "ILLEGAL USB_CFG_API_CMD: 35!");
    EXPECT_EQ(description(static_cast<Cmd>(36)), "USB_CFG_API_CMD_BATTERY_CHARGE_STATUS_UPDATE");
    // MAX has a name like a real command, while 35, between two named commands, has none.
    EXPECT_EQ(description(static_cast<Cmd>(37)), "USB_CFG_API_CMD_MAX");
    EXPECT_EQ(description(static_cast<Cmd>(38)), "ILLEGAL USB_CFG_API_CMD: 38!");

    EXPECT_EQ(description(static_cast<UsbCfgApiMailTypeVeneer>(0x9901)), "PC_USB_CFG_API_COMMAND_RES");
    // The number is written in decimal: 0x9903 is 39171.
    EXPECT_EQ(description(static_cast<UsbCfgApiMailTypeVeneer>(0x9903)), "ILLEGAL MAIL TYPE: 39171!");

    using Setting = UsbCfgApiSettingsTypeVeneer;
    EXPECT_EQ(description(static_cast<Setting>(44)), "USB_CFG_API_SETTINGS_LANGUAGE_IDENTIFIER");
    EXPECT_EQ(description(static_cast<Setting>(56)), "USB_CFG_API_SETTINGS_PRIO_INC_CALL");
    EXPECT_EQ(description(static_cast<Setting>(63)), "USB_CFG_API_SETTINGS_API_NO_SETTINGS");
    for (int illegal : {52, 57, 62, 64})
        EXPECT_EQ(description(static_cast<Setting>(illegal)), fmt::format("ILLEGAL USB_CFG_API_SETTING: {}!", illegal));

    EXPECT_EQ(description(static_cast<ConfDeviceTypeVeneer>(22)), "W80pp");
    // 25 and 255 have texts of their own in angle brackets, whereas 26 is already illegal.
    EXPECT_EQ(description(static_cast<ConfDeviceTypeVeneer>(25)), "<unknown>");
    EXPECT_EQ(description(static_cast<ConfDeviceTypeVeneer>(26)), "ILLEGAL DEVICE TYPE: 26!");
    EXPECT_EQ(description(static_cast<ConfDeviceTypeVeneer>(255)), "<no device>");
    EXPECT_EQ(description(static_cast<ConfSpeakerphoneTypeVeneer>(0)), "SP9");
    EXPECT_EQ(description(static_cast<ConfSpeakerphoneTypeVeneer>(2)), "ILLEGAL SPEAKERPHONE TYPE: 2!");
}

TEST(ConfigurationDescriptions, CaseListsAndFamilies) {
    // The list is not in numerical order: 28 stands at position 9, between 8 and 9. Code that
    // takes a position for a command number goes wrong from there on.
    EXPECT_EQ(allUsbCfgApiCmdTypes[8], 8);
    EXPECT_EQ(allUsbCfgApiCmdTypes[9], 28);
    EXPECT_EQ(allUsbCfgApiCmdTypes[10], 9);
    EXPECT_EQ(allUsbCfgApiCmdTypes.back(), 34);
    // 36 and 37 have description texts but are no members of the list, so having a name does not
    // imply being listed.
    for (auto c : allUsbCfgApiCmdTypes) EXPECT_TRUE(c != 19 && c != 35 && c != 36 && c != 37) << int(c);
    EXPECT_EQ(allUsbCfgApiSettingsTypes.back(), 56);

    std::vector<int> kxx, pxx;
    // Goes through all values of a byte, so a type wrongly added to a family fails as surely as a
    // missing one. No type is in both lists, and some, such as 18 and 22, are in neither.
    for (int t = 0; t < 256; ++t) {
        if (isWiredHeadset(static_cast<ConfDeviceTypeVeneer>(t))) kxx.push_back(t);
        if (isWiredBaseOrDongle(static_cast<ConfDeviceTypeVeneer>(t))) pxx.push_back(t);
    }
    EXPECT_EQ(kxx, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 15, 16, 17}));
    EXPECT_EQ(pxx, (std::vector<int>{11, 12, 13, 14, 20, 21}));
}

}  // namespace
}  // namespace earlink::testing
