// Conversations with the emulated base over the virtual HID bus, driven by raw
// mails from a host written from the wire-format document.
#include "Simulator/EmulatedBase.h"
#include "Simulator/FwuFile.h"
#include "Simulator/tests/support/TestHost.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

namespace simulator {
namespace {

using namespace std::chrono_literals;
namespace hid = platform::hid;

// An upper limit only: a wait ends as soon as the awaited thing happens, so a passing test does
// not spend it.
constexpr auto kWait = 20s;         // for what must happen
// A passing test does spend this one in full, since it shows that nothing came.
constexpr auto kQuietWait = 300ms;  // for what must not

// Vendor and product id together select the entry. The M44 is also what a default BaseIdentity
// describes, so the two are compared member by member.
TEST(BaseIdentityTest, IdentitiesComeFromTheDeviceTable) {
    const BaseIdentity defaults;
    const auto m44 = identityOf(0x3C5E, 0xA144);
    ASSERT_TRUE(m44);
    EXPECT_EQ(m44->vendorId, defaults.vendorId);
    EXPECT_EQ(m44->productId, defaults.productId);
    EXPECT_EQ(m44->serialNumber, defaults.serialNumber);
    EXPECT_EQ(m44->product, defaults.product);
    EXPECT_EQ(identityOf(0x4B21, 0x1201, "SIM62")->product, "Headset Base P62");
    // The product id is the M44's, but under another vendor it must not match.
    EXPECT_EQ(identityOf(0x1234, 0xA144), std::nullopt);

    EXPECT_EQ(BaseState{}.deviceType, 18);
    EXPECT_EQ(BaseState{}.headsetType, 7);
    EXPECT_EQ(deviceTypeOf("W81pp"), 23);
    // A name that is not in the table gives 255, not an error.
    EXPECT_EQ(deviceTypeOf("X99"), 255);
}

// One virtual bus with one base and one host on it. Nothing is plugged in before start(), so a
// test can first prepare the options and the state it wants; afterwards it changes the base
// through its switches.
class EmulatedBaseTest : public ::testing::Test {
protected:
    void start(BaseOptions options = {}, BaseState state = {}) {
        serial = options.identity.serialNumber;
        base = std::make_unique<EmulatedBase>(backend, options, state);
        // The host matches on the ids of the identity just given to the base, so a test with
        // another identity still gets its device.
        host = std::make_unique<TestHost>(
            backend, std::vector<hid::DeviceMatch>{{options.identity.vendorId, options.identity.productId}});
        // Returning only once the host sees the device lets a test send its first mail at once.
        ASSERT_TRUE(host->waitForDevice(serial, kWait));
    }

    // Sends one mail and waits for an answer with the given primitive. The command is not looked
    // at, so a test has to take the answer to an earlier mail before it asks again, or it would
    // get that one. On a timeout the failure is recorded and an empty mail returned, which then
    // fails the caller's comparison as well.
    Bytes ask(const std::string& hex, std::uint16_t answer) {
        EXPECT_TRUE(host->sendHex(hex));
        auto mail = host->takeMail(answer, kWait);
        EXPECT_TRUE(mail) << "no answer to " << hex;
        return mail.value_or(Bytes{});
    }

    // The host goes before the base it talks to. Both resets also work on null pointers, so a test
    // that never got through start() ends cleanly.
    void TearDown() override {
        host.reset();
        base.reset();
    }

    // Each test has its own bus, so devices of one test cannot appear in another.
    std::shared_ptr<hid::VirtualHidBackend> backend = hid::VirtualHidBackend::create();
    std::unique_ptr<EmulatedBase> base;
    std::unique_ptr<TestHost> host;
    std::string serial;
};

// The first n bytes, or the whole mail if it is shorter. Used where padding or a body of no
// interest may follow.
Bytes head(const Bytes& mail, std::size_t n) { return Bytes(mail.begin(), mail.begin() + std::min(n, mail.size())); }

// A configuration result of that command and version whose L runs to its end.
void expectResult(const Bytes& mail, std::uint8_t command, std::uint8_t version) {
    // Guards the reads of bytes 2 to 5 below.
    ASSERT_GE(mail.size(), 6u);
    EXPECT_EQ(primitiveOf(mail), primitive::cfgRes);
    // The shift binds tighter than the or, so this is the little-endian L. It leaves out the four
    // bytes of primitive and L itself: a mail with an empty body has six bytes and L = 2.
    EXPECT_EQ(mail[2] | mail[3] << 8, static_cast<int>(mail.size()) - 4);
    EXPECT_EQ(mail[4], command);
    EXPECT_EQ(mail[5], version);
}

TEST_F(EmulatedBaseTest, ShowsTheHidInterfaceOfABase) {
    BaseOptions options;
    options.extraInterface = true;
    start(options);
    const auto device = host->waitForDevice(serial, kWait);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->vendorId(), 0x3C5E);
    EXPECT_EQ(device->productId(), 0xA144);
    EXPECT_EQ(device->integerProperty(hid::kVersionNumberKey), 0x011A);
    EXPECT_EQ(device->integerProperty(hid::kPrimaryUsagePageKey), 0xFF58);
    EXPECT_EQ(device->integerProperty(hid::kMaxInputReportSizeKey), 64);
    EXPECT_EQ(device->integerProperty(hid::kMaxOutputReportSizeKey), 64);
    EXPECT_EQ(device->integerProperty(hid::kLocationIDKey), 0x14100000);
    EXPECT_EQ(device->stringProperty(hid::kProductKey), "Headset Base M44");
    EXPECT_EQ(device->usagePairs(), (std::vector<hid::UsagePair>{{0xFF58, 1}}));

    // The second interface: same serial, another usage page, no mails.
    ASSERT_TRUE(base->extraInterfaceHandle());
    // Looked up on the bus by its handle, since the serial number alone cannot tell the two
    // interfaces apart.
    const auto extra = backend->device(*base->extraInterfaceHandle());
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->stringProperty(hid::kSerialNumberKey), serial);
    EXPECT_NE(extra->integerProperty(hid::kPrimaryUsagePageKey), 0xFF58);
}

TEST_F(EmulatedBaseTest, AnswersConfigurationCommands) {
    BaseState state;
    // A small image, so that the settings answers below stay short.
    state.settings = {{0, 1}, {8, 3}, {44, 1033}};
    // FACTORY_DEFAULT copies this image back. It has to start out equal to the settings, so that
    // setting 8 can return to 3 at the end of the test.
    state.factorySettings = state.settings;
    state.registrations = {{0x3C5EA380, {1, 2, 3, 4, 5}, true}};
    start({}, state);

    // GET_HS_INFO: every item, ascending.
    const Bytes info = ask("009902000002", primitive::cfgRes);
    expectResult(info, 0, 2);
    // The items start behind the six bytes up to the version, each as id, length and value. The
    // first four take 3 + 3 + 7 + 3 = 16 bytes, hence the range from 6 to 22.
    EXPECT_EQ(Bytes(info.begin() + 6, info.begin() + 22),
              fromHex("03 01 01  04 01 1A  05 05 24 05 17 14 30  06 01 12"));
    const auto& received = base->receivedMails();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().progId, 1);
    EXPECT_EQ(received.back().dstTask, 1);

    // SET_Mxx_CONFIG (the document's vector), then GET_Mxx_CONFIG in both versions.
    EXPECT_EQ(ask("00991100030200010000000803000000 2C09040000", primitive::cfgRes), fromHex("01 99 02 00 03 02"));
    // L is 0x0B: command, version and three entries of three bytes.
    ASSERT_TRUE(host->sendHex("00 99 0B 00 03 01 00 01 00 08 05 00 2C 09 04"));  // version 1: 8 -> 5
    ASSERT_TRUE(host->takeMail(primitive::cfgRes, kWait));
    // The value written in version 1 is read back in both versions: the base keeps one image, and
    // the version only sets the width of a value on the wire. Here L is 2 + 3 * 5 = 0x11, below it
    // is 2 + 3 * 3 = 0x0B.
    EXPECT_EQ(ask("009902000402", primitive::cfgRes),
              fromHex("01 99 11 00 04 02 00 01 00 00 00 08 05 00 00 00 2C 09 04 00 00"));
    EXPECT_EQ(ask("009902000401", primitive::cfgRes), fromHex("01 99 0B 00 04 01 00 01 00 08 05 00 2C 09 04"));

    // Registrations, languages, then CLEAR_REGISTRATIONS empties the list.
    EXPECT_EQ(ask("009902001202", primitive::cfgRes), fromHex("01 99 0C 00 12 02 80 A3 5E 3C 01 02 03 04 05 01"));
    EXPECT_EQ(ask("009902000F02", primitive::cfgRes), fromHex("01 99 0B 00 0F 02 0B 01 01 0C 04 09 04 07 04"));
    EXPECT_EQ(ask("009902000C02", primitive::cfgRes), fromHex("01 99 02 00 0C 02"));
    EXPECT_TRUE(base->state().registrations.empty());

    // Time, tool information and EHS data are kept.
    ask("00 99 09 00 15 02 E8 07 05 11 0E 1E 05", primitive::cfgRes);
    ask("00 99 0B 00 16 02 02 00 01 00 00 00 0F 00 01", primitive::cfgRes);
    ask("00 99 09 00 07 02 05 00 01 02 03 04 05", primitive::cfgRes);
    // Taken once all three answers are in, so the state already holds what the mails brought. The
    // year 2024 arrived as E8 07, and the EHS data is filed under its command, 7.
    const BaseState after = base->state();
    EXPECT_EQ(after.timeDate, (TimeDate{2024, 5, 17, 14, 30, 5}));
    EXPECT_EQ(after.toolInfo, (ToolInfo{{2, 1, 0, 15}, 1}));
    EXPECT_EQ(after.ehsData.at(7), fromHex("0102030405"));
    EXPECT_EQ(after.settings.at(8), 5u);

    // FACTORY_DEFAULT restores the factory image.
    ask("009902000A02", primitive::cfgRes);
    EXPECT_EQ(base->state().settings.at(8), 3u);
}

// Every family's image holds all setting ids; a setting the model lacks reads
// as kSettingNotOnModel and keeps that value whatever the host writes.
TEST(FactorySettingsTest, EachFamilyHoldsItsOwnSettings) {
    struct Case {
        const char* model;
        // Empty for a base without a headset.
        const char* headset;
        // Ids whose factory value must be a real one, and below them ids that must read as
        // kSettingNotOnModel. Ids named in neither list are not checked for that row.
        std::vector<std::uint8_t> held;
        std::vector<std::uint8_t> lacking;
    };
    // P60 stands here twice because the headset decides part of the image: 11, 48, 53 and 61 are
    // lacking on the base alone and held once it has an M40, while 35, 55 and 62 stay lacking.
    const Case cases[] = {
        {"K20", "", {0, 5, 35, 36, 55, 58, 59, 60, 44}, {2, 7, 8, 41, 42, 45, 50, 57, 61, 62}},
        {"M44", "M40", {0, 2, 4, 7, 8, 12, 23, 48, 53, 57, 61}, {35, 36, 41, 42, 45, 50, 55, 62}},
        {"P60", "", {2, 4, 7, 8, 12, 41, 42, 45, 50, 51, 57}, {5, 11, 35, 48, 53, 55, 61, 62}},
        {"P60", "M40", {11, 48, 53, 61}, {35, 55, 62}},
        {"W81", "", {4, 12, 35, 36, 47, 56, 57, 62}, {2, 7, 8, 41, 42, 45, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + "/" + c.headset);
        const auto state = EmulatedBase::stateFor(c.model, c.headset);
        EXPECT_EQ(state.deviceType, deviceTypeOf(c.model));
        // The ids run from 0 to 62 with 52 left out, which makes 62 entries.
        EXPECT_EQ(state.settings.size(), 62u);
        EXPECT_EQ(state.settings.count(52), 0u);
        EXPECT_EQ(state.settings, state.factorySettings);
        // The cast makes a failure print the id as a number; a std::uint8_t would be written as a
        // character.
        for (auto id : c.held) EXPECT_NE(state.settings.at(id), kSettingNotOnModel) << int(id);
        for (auto id : c.lacking) EXPECT_EQ(state.settings.at(id), kSettingNotOnModel) << int(id);
    }
    // A default state is that of an M44 with an M40 headset.
    EXPECT_EQ(BaseState{}.settings, factorySettingsOf(deviceTypeOf("M44"), deviceTypeOf("M40")));
}

TEST_F(EmulatedBaseTest, KeepsOnlyTheSettingsOfItsModel) {
    auto state = EmulatedBase::stateFor("K20");
    // Replaces the K20's full image by two entries, one that can be written and one the model
    // lacks.
    state.settings = {{5, 0}, {7, kSettingNotOnModel}};
    start({}, state);
    // SET_Kxx_CONFIG: 5 -> 2, 7 -> 1 (not on the model), 9 -> 1 (not in the image).
    EXPECT_EQ(ask("00 99 11 00 01 02 05 02 00 00 00 07 01 00 00 00 09 01 00 00 00", primitive::cfgRes),
              fromHex("01 99 02 00 01 02"));
    // The command is accepted as a whole, yet the entries fare differently: 5 takes its new value,
    // 7 keeps its marker, and 9 is not added to the image.
    const std::map<std::uint8_t, std::uint32_t> expected{{5, 2}, {7, kSettingNotOnModel}};
    EXPECT_EQ(base->state().settings, expected);
}

// At mail level the base answers without the HID link, with its fault
// switches applied, and records what it took and sent.
TEST(EmulatedBaseMailLevel, AnswersHandedMailsThroughTheSink) {
    BaseState state;
    // A small image, so that the settings answer stays short.
    state.settings = {{0, 1}, {8, 3}, {44, 1033}};
    state.factorySettings = state.settings;
    EmulatedBase base(hid::VirtualHidBackend::create(), {}, state);
    std::mutex mutex;
    std::vector<Bytes> answers;
    // The sink is called from the base's queue while the test reads the list, hence the lock.
    base.setMailSink([&](const Bytes& mail) {
        std::lock_guard lock(mutex);
        answers.push_back(mail);
    });
    // Waits until the base has worked off its queue, then hands over the answers and leaves the
    // list empty for the next step. drain() must run before the lock is taken: with the lock held,
    // the sink could not store its mail and the queue would not run dry.
    const auto taken = [&] {
        base.drain();
        std::lock_guard lock(mutex);
        return std::exchange(answers, {});
    };

    base.receiveMail(fromHex("009902000402"));  // GET_Mxx_CONFIG, version 2
    EXPECT_EQ(taken(), std::vector<Bytes>{fromHex("01 99 11 00 04 02 00 01 00 00 00 08 03 00 00 00 2C 09 04 00 00")});

    // Count 1: the next mail with this command is refused with status 0x81, and the switch is then
    // used up.
    base.rejectCommand(primitive::cfgInd, 4, cfgstatus::cannotFindDevice, 1);
    base.receiveMail(fromHex("009902000402"));
    EXPECT_EQ(taken(), std::vector<Bytes>{fromHex("02 99 03 00 04 01 81")});

    // Stays on to the end of the test. It holds back answers only, as the ready mail below still
    // goes out.
    base.setSilent(true);
    base.receiveMail(fromHex("009902000402"));
    EXPECT_TRUE(taken().empty());

    // Mails of its own go the same way.
    EXPECT_TRUE(base.sendReadyInd(true));
    EXPECT_EQ(taken(), std::vector<Bytes>{fwuReadyInd(true)});
    // Three mails came in, the one met with silence included. Three went out: the result, the
    // reject and the ready mail.
    EXPECT_EQ(base.receivedMails().size(), 3u);
    EXPECT_EQ(base.sentMails().size(), 3u);
}

// A base with a bounded history keeps only its latest mails each way.
TEST(EmulatedBaseMailLevel, KeepsOnlyItsLatestMailsWhenItsHistoryIsBounded) {
    BaseState state;
    state.settings = {{0, 1}};
    state.factorySettings = state.settings;
    BaseOptions options;
    options.mailHistory = 2;
    EmulatedBase base(hid::VirtualHidBackend::create(), options, state);
    base.setMailSink([](const Bytes&) {});
    // The version is the mail's last byte and serves to tell the three apart. Versions 1 and 2 are
    // answered with a result, version 3 with a reject, so every mail leaves one in the sent
    // history as well.
    for (std::uint8_t version : {1, 2, 3}) base.receiveMail(Bytes{0x00, 0x99, 0x02, 0x00, 0x04, version});
    EXPECT_TRUE(base.sendReadyInd(true));
    // The mails are handled on the queue, so the histories are complete only after this.
    base.drain();
    const auto received = base.receivedMails();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].mail.back(), 2);
    EXPECT_EQ(received[1].mail.back(), 3);
    const auto sent = base.sentMails();
    // Four mails were sent; the reject of version 3 and the ready mail are the two that remain.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back(), fwuReadyInd(true));
}

TEST_F(EmulatedBaseTest, RejectsWhatItCannotTake) {
    start();
    struct Case {
        const char* what;
        const char* mail;
        const char* reject;
    };
    // A configuration reject ends in a status, the other two protocols' rejects in the call id and
    // an error. The rejects themselves are written in version 1, whatever version the refused mail
    // had. Where no call id could be read, it is zero.
    const Case cases[] = {
        {"unknown version", "009902000003", "02 99 03 00 00 01 92"},
        {"unknown command", "009902002302", "02 99 03 00 23 01 8F"},
        {"settings with part of an entry", "0099040003020001", "02 99 03 00 03 01 86"},
        {"call control version 9", "009B0A000109 0000000000000000", "04 9B 0B 00 01 01 00 00 00 00 00 00 00 00 02"},
        {"call control command 13", "009B0A000D02 0000000000000000", "04 9B 0B 00 0D 01 00 00 00 00 00 00 00 00 01"},
        {"mute confirm version 3", "339B02000003", "34 9B 0B 00 00 01 00 00 00 00 00 00 00 00 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes expected = fromHex(c.reject);
        ASSERT_TRUE(host->sendHex(c.mail));
        // Waits by the primitive alone, so that a reject with a wrong command or status still
        // arrives here and is shown by the comparison below.
        auto got = host->takeMail([&](const Bytes& m) { return primitiveOf(m) == primitiveOf(expected); }, kWait);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
    }
    // The host's own rejects and a truncated mail are never answered.
    ASSERT_TRUE(host->sendHex("02 99 03 00 04 01 92"));
    ASSERT_TRUE(host->sendHex("04 9B 0B 00 03 01 00 00 00 00 00 00 00 00 02"));
    ASSERT_TRUE(host->sendHex("009903"));
    // Accepts every mail, since an answer of any protocol would be wrong here.
    EXPECT_FALSE(host->takeMail([](const Bytes&) { return true; }, kQuietWait));
    // Six from the table and the three above: a mail is recorded even if it cannot be decoded.
    EXPECT_EQ(base->receivedMails().size(), 9u);
}

TEST_F(EmulatedBaseTest, FaultSwitchesShapeTheAnswers) {
    start();
    // A scripted reject, used up after one mail.
    base->rejectCommand(primitive::cfgInd, 18, cfgstatus::cannotFindDevice, 1);
    EXPECT_EQ(ask("009902001202", primitive::cfgRej), fromHex("02 99 03 00 12 01 81"));
    EXPECT_EQ(head(ask("009902001202", primitive::cfgRes), 6), fromHex("01 99 02 00 12 02"));

    // A base that knows only version 1 of GET_HS_INFO and of MUSIC_OFF.
    base->setVersion1Only(primitive::cfgInd, 0);
    // The switch holds for one primitive and command. Command 11 is the 0x0B in the mails below;
    // version 2 is refused with the call id sent back, version 1 gets its result.
    base->setVersion1Only(primitive::ccSpCommandInd, 11);
    EXPECT_EQ(ask("009902000002", primitive::cfgRej), fromHex("02 99 03 00 00 01 92"));
    expectResult(ask("009902000001", primitive::cfgRes), 0, 1);
    EXPECT_EQ(ask("00 9B 0A 00 0B 02 05 00 00 00 00 00 00 00", primitive::ccCommandRej),
              fromHex("04 9B 0B 00 0B 01 05 00 00 00 00 00 00 00 02"));
    // Call mails of version 1 have no call id, so command and version are the whole content and L
    // is 2.
    EXPECT_EQ(ask("00 9B 02 00 0B 01", primitive::ccSpCommandRes), fromHex("01 9B 02 00 0B 01"));

    // Answers in a version the host does not know.
    base->setReplyVersion(3);
    // Only the version byte differs; the command was handled as usual.
    EXPECT_EQ(ask("009902000C02", primitive::cfgRes), fromHex("01 99 02 00 0C 03"));
    // Has to be cleared, or the later answers would carry version 3 too.
    base->setReplyVersion(std::nullopt);

    // Silence: the mail is taken, nothing comes back.
    base->setSilent(true);
    ASSERT_TRUE(host->sendHex("009902000002"));
    EXPECT_FALSE(host->takeMail(primitive::cfgRes, kQuietWait));
    base->setSilent(false);

    // An ignored command: the mail is recorded, no answer comes; once used up, the
    // base answers again. Other commands are answered meanwhile.
    base->ignoreCommand(primitive::cfgInd, 12, 1);
    ASSERT_TRUE(host->sendHex("009902000C02"));
    // Makes sure that the base has taken the mail. Otherwise the missing answer could simply mean
    // that it had not been handled yet.
    EXPECT_TRUE(base->waitForMail([](const ReceivedMail& m) { return m.decoded.command == 12; }, kWait));
    EXPECT_EQ(head(ask("009902001202", primitive::cfgRes), 6), fromHex("01 99 02 00 12 02"));
    // Looks again after another command was answered, so an answer that is merely late would be
    // noticed.
    EXPECT_FALSE(host->takeMail(primitive::cfgRes, kQuietWait));
    EXPECT_EQ(ask("009902000C02", primitive::cfgRes), fromHex("01 99 02 00 0C 02"));
    base->ignoreCommand(primitive::ccSpCommandInd, 1);
    ASSERT_TRUE(host->sendHex("00 9B 0A 00 01 02 07 00 00 00 00 00 00 00"));
    EXPECT_FALSE(host->takeMail(primitive::ccSpCommandRes, kQuietWait));

    // Refused output reports fail the host's write; the next one goes through.
    base->refuseSetReports(1);
    // The write itself fails here, unlike with silence, where the host's write succeeds and just
    // the answer is missing.
    EXPECT_FALSE(host->sendHex("009902000C02"));
    EXPECT_TRUE(host->sendHex("009902000C02"));
    EXPECT_TRUE(host->takeMail(primitive::cfgRes, kWait));
}

TEST_F(EmulatedBaseTest, CallControlAndUpdateStatus) {
    start();
    // RING_ON for call 0x1122334455667788 (the document's vector) is answered in kind.
    EXPECT_EQ(ask("00 9B 0A 00 01 02 88 77 66 55 44 33 22 11", primitive::ccSpCommandRes),
              fromHex("01 9B 0A 00 01 02 88 77 66 55 44 33 22 11"));
    ask("00 9B 0A 00 04 02 88 77 66 55 44 33 22 11", primitive::ccSpCommandRes);  // HOOK_OFF
    ask("00 9B 0A 00 05 02 88 77 66 55 44 33 22 11", primitive::ccSpCommandRes);  // MUTE_ON
    ask("00 9B 0A 00 0C 02 00 00 00 00 00 00 00 00", primitive::ccSpCommandRes);  // PING
    // RING_ON came first, so ringing being false shows that HOOK_OFF ended it. The state is a
    // copy, taken after the last answer.
    const CallState call = base->state().call;
    EXPECT_FALSE(call.ringing);
    EXPECT_TRUE(call.offHook);
    EXPECT_TRUE(call.muted);
    EXPECT_EQ(call.pings, 1);

    // The headset's requests and the host's confirms.
    ASSERT_TRUE(base->sendHeadsetRequest(1, 42));
    EXPECT_EQ(host->takeMail(primitive::ccHsCommandReq, kWait), fromHex("02 9B 0A 00 01 02 2A 00 00 00 00 00 00 00"));
    // Muting is command 0 and unmuting command 1, hence the 00 behind L.
    ASSERT_TRUE(base->sendMuteRequest(true, 0x99));
    EXPECT_EQ(host->takeMail(primitive::usHsCommandReq, kWait), fromHex("32 9B 0A 00 00 02 99 00 00 00 00 00 00 00"));
    // A base that knows only version 1 of the MUTE_ON confirm rejects the version 2 one.
    base->setVersion1Only(primitive::usHsCommandCfm, 0);
    // The reject repeats command 0 and call id 0x99 from the confirm and ends in error 2, the one
    // for an unknown version.
    EXPECT_EQ(ask("33 9B 0A 00 00 02 99 00 00 00 00 00 00 00", primitive::usCommandRej),
              fromHex("34 9B 0B 00 00 01 99 00 00 00 00 00 00 00 02"));
    ASSERT_TRUE(base->waitForMail(
        [](const ReceivedMail& m) { return m.decoded.primitive == primitive::usHsCommandCfm; }, kWait));
}

TEST_F(EmulatedBaseTest, SendsEventsTracesAndStatusMails) {
    BaseState state;
    state.batteryCharging = false;
    state.batteryLevel = 30;
    start({}, state);
    ASSERT_TRUE(base->sendBatteryStatus());
    // Items 18 and 19 as id, length and value: not charging, and level 30, which is 0x1E.
    EXPECT_EQ(host->takeMail(primitive::cfgRes, kWait), fromHex("01 99 08 00 24 02 12 01 00 13 01 1E"));
    ASSERT_TRUE(base->requestTimeDate());
    EXPECT_EQ(host->takeMail(primitive::cfgRes, kWait), fromHex("01 99 02 00 17 02"));
    // The numbers are setting ids. 8 is sent with its current value, 3, while 63 is not in the
    // image and is left out.
    ASSERT_TRUE(base->sendConfigSettingChanged({8, 63}));
    EXPECT_EQ(host->takeMail(primitive::cfgRes, kWait), fromHex("01 99 07 00 18 02 08 03 00 00 00"));
    ASSERT_TRUE(base->sendWirelessHeadsetStatus());
    EXPECT_EQ(host->takeMail(primitive::cfgRes, kWait),
              fromHex("01 99 12 00 0D 02 07 01 02 08 01 03 09 05 24 03 15 10 30 0A 01 07"));
    ASSERT_TRUE(base->sendRegistrationsStatus());
    EXPECT_EQ(host->takeMail(primitive::cfgRes, kWait), fromHex("01 99 02 00 13 02"));
    ASSERT_TRUE(base->sendTraceAssert(4, 123, "main.c", "init", "boom"));
    EXPECT_EQ(host->takeMail(primitive::traceInd, kWait),
              fromHex("00 9C 17 00 00 02 04 7B 00 06 6D 61 69 6E 2E 63 04 69 6E 69 74 04 00 62 6F 6F 6D"));
    ASSERT_TRUE(base->sendFirmwareStatus(1, 17));
    EXPECT_EQ(host->takeMail(primitive::fwuStatusInd, kWait), fromHex("0C 4F 01 00 11"));
    // A 57-byte trace mail: its frame spans two reports and arrives whole.
    const std::string text(57 - 9, 'x');
    ASSERT_TRUE(base->sendTraceSimple(2, text));
    const auto trace = host->takeMail(primitive::traceInd, kWait);
    ASSERT_TRUE(trace);
    // The frame may have been padded, so only the 57 bytes of the mail are compared.
    EXPECT_EQ(head(*trace, 57), traceSimple(2, text, 2));
}

TEST_F(EmulatedBaseTest, StartCharacterChangeAndLongFrames) {
    start();
    // 0x20 is refused as a start character, and the base goes on with the one it has.
    ASSERT_FALSE(base->changeStartCharacter(0x20));
    ASSERT_TRUE(base->changeStartCharacter(0x45));
    EXPECT_EQ(ask("009902000C02", primitive::cfgRes), fromHex("01 99 02 00 0C 02"));
    // The host took the new character from the base's announcement; the test never told it.
    EXPECT_EQ(host->startCharacter(), 0x45);

    base->setMinimumReportsPerFrame(3);
    const Bytes answer = ask("009902000C02", primitive::cfgRes);
    // Two full reports and one byte of a third make 2 * 62 + 1 = 125 frame bytes, of which six are
    // the frame's head.
    EXPECT_EQ(answer.size(), 125u - 6u);  // the mail and zero padding up to three reports
    EXPECT_EQ(head(answer, 6), fromHex("01 99 02 00 0C 02"));
    // Neither the announcement nor the padding was taken for a broken frame.
    EXPECT_EQ(host->skippedReports(), 0u);
}

TEST_F(EmulatedBaseTest, UnplugAndReplugKeepTheSerial) {
    start();
    base->unplug();
    EXPECT_FALSE(base->isPlugged());
    // The removal must have been seen before plugging in again; otherwise the wait below could be
    // met by the old device.
    ASSERT_TRUE(host->waitForRemoval(serial, kWait));
    base->plug();
    // Kept for the restart below: the serial stays the same, so it cannot tell the returned device
    // from this one.
    const auto plugged = host->waitForDevice(serial, kWait);
    ASSERT_TRUE(plugged);
    expectResult(ask("009902000002", primitive::cfgRes), 0, 2);

    // RESTART: the answer, then off the bus and back.
    EXPECT_EQ(ask("009902000B02", primitive::cfgRes), fromHex("01 99 02 00 0B 02"));
    ASSERT_TRUE(base->waitForRestarts(1, kWait));
    ASSERT_TRUE(host->waitForReturn(serial, plugged, kWait));
    // Shows that the base also takes and answers mails after the restart, not just that it is
    // listed on the bus.
    EXPECT_TRUE(host->sendHex("009902000C02"));
    EXPECT_TRUE(host->takeMail(primitive::cfgRes, kWait));
}

}  // namespace
}  // namespace simulator
