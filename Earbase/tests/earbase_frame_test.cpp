// Device contexts: insertion with the provider filter, removal, pings and the
// update guard, against emulated bases.
#include "EarbaseTestSupport.h"

#include "Platform/Hid/HidReturn.h"

#include <future>
#include <thread>

namespace earbase::testing {
namespace {

namespace prim = simulator::primitive;
using gearbase::GearbaseError;

using EarbaseFrameTest = EarbaseFixture;

simulator::BaseState providers(std::optional<std::uint32_t> mmi, std::optional<std::uint32_t> sys) {
    simulator::BaseState state;
    state.mmiProvider = mmi;
    state.systemProvider = sys;
    return state;
}

// Which bases are announced, for several bases at once, by the numbers the client
// stored and the numbers the base reports (absent: not reported).
TEST_F(EarbaseFrameTest, TheProviderFilterDecidesWhichBasesAreAnnounced) {
    struct Base {
        std::optional<std::uint32_t> mmi, sys;
        bool announced;
    };
    struct Group {
        std::optional<std::pair<std::int64_t, std::int64_t>> client;
        std::vector<Base> bases;
    };
    const std::vector<Group> groups = {
        {std::nullopt, {{300, 70000, false}, {255, 255, false}}},
        {std::pair{81, 81},
         {{300, 70000, true}, {255, 255, true}, {300, std::nullopt, false}, {std::nullopt, std::nullopt, false}}},
        {std::pair{300, 70000},
         {{300, 70000, true}, {255, 255, true}, {300, 70001, false}, {255, std::nullopt, false}}},
        {std::pair{10, 20}, {{255, 255, true}, {300, 70000, false}, {81, 81, false}}},
    };
    start();
    std::vector<std::string> listedAtTheEnd;
    for (const auto& group : groups) {
        if (group.client) earbase->initialize("1.2.3.4", group.client->first, group.client->second);
        std::vector<std::string> serials;
        for (const auto& b : group.bases) serials.push_back(addBase(providers(b.mmi, b.sys)).serial);
        for (std::size_t i = 0; i < serials.size(); ++i) {
            ASSERT_TRUE(waitForInsertion(serials[i])) << serials[i];
            EXPECT_EQ(announced(serials[i]), group.bases[i].announced)
                << "client " << (group.client ? group.client->first : -1) << ", base " << i;
            EXPECT_EQ(logs.count(notAnnouncedLine(serials[i])), group.bases[i].announced ? 0u : 1u);
        }
    }
    // The last client's pair (10, 20) filters the list of every base plugged in.
    auto [lite, error] = list<gearbase::DeviceLite>(&Earbase::devicesLite);
    EXPECT_FALSE(error);
    std::vector<std::string> keys;
    for (const auto& d : lite) keys.push_back(d->deviceId()->key());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        auto info = base(i).state();
        if (info.mmiProvider == 255u && info.systemProvider == 255u) expected.push_back(keyOf(bases[i].serial));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
}

// A base present before the data source exists is set up through the monitor's
// enumeration before any client stored its numbers: it is not announced and gets
// no tool version, but shows in the lists once a client has initialized.
TEST_F(EarbaseFrameTest, ABaseFromBeforeInitializeIsSetUpButOnlyListedAfterIt) {
    const auto early = addBase().serial;
    auto options = shortOptions();
    options.pingInterval = 0.02;
    start(options);
    EXPECT_TRUE(logs.waitFor(line("HID device enumeration done")));
    EXPECT_TRUE(waitForInsertion(early));
    EXPECT_FALSE(announced(early));
    const auto toolInfo = base(0).state().toolInfo;
    const std::array<std::uint16_t, 4> noVersion{};
    EXPECT_TRUE(!toolInfo || toolInfo->version == noVersion);
    EXPECT_TRUE(waitUntil([&] { return base(0).state().call.pings >= 3; })) << "no pings";
    EXPECT_TRUE(list<gearbase::DeviceLite>(&Earbase::devicesLite).first.empty());

    earbase->initialize("2.3.4.5", 81, 81);
    auto [lite, error] = list<gearbase::DeviceLite>(&Earbase::devicesLite);
    ASSERT_EQ(lite.size(), 1u);
    EXPECT_EQ(lite[0]->deviceId()->key(), keyOf(early));
    EXPECT_FALSE(announced(early));

    const auto late = plug().serial;
    EXPECT_TRUE(announced(late));
    ASSERT_TRUE(base(1).state().toolInfo);
    EXPECT_EQ(base(1).state().toolInfo->version, (std::array<std::uint16_t, 4>{2, 3, 4, 5}));
}

// Only the models with a clock are told the time and date; every base gets the
// tool information.
TEST_F(EarbaseFrameTest, TimeAndDateGoOnlyToTheModelsWithAClock) {
    const std::vector<std::pair<std::int64_t, bool>> products = {
        {0xA262, true},  {0xA145, true},  {0xA144, true},  {0xA146, true}, {0xA380, true},  // P62 M45 M44 M46 W81
        {0xA140, false}, {0xA260, false}, {0xA263, false},                                  // M40 P60 P63
    };
    start();
    earbase->initialize("1.0.0.7", 81, 81);
    for (auto [product, clock] : products) {
        simulator::BaseOptions options;
        options.identity.productId = product;
        auto& plugged = plug({}, options);
        auto state = plugged.emulated->state();
        EXPECT_EQ(state.timeDate.has_value(), clock) << std::hex << product;
        ASSERT_TRUE(state.toolInfo) << std::hex << product;
        EXPECT_EQ(state.toolInfo->version, (std::array<std::uint16_t, 4>{1, 0, 0, 7}));
        EXPECT_TRUE(announced(plugged.serial));
    }
}

// A second insertion under the same key replaces the context. Its configuration
// channel cannot be selected (the base refuses the write): the set-up stops there,
// without observers, and the base is announced all the same.
TEST_F(EarbaseFrameTest, AFailedSelectionCutsTheSetUpShortButTheBaseIsStillAnnounced) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug().serial;
    ASSERT_TRUE(base().sendRegistrationsStatus());
    ASSERT_TRUE(waitUntil([&] { return delegate->configs().size() == 1; }));

    base().refuseSetReports(earlink::HeadsetHIDDevice::kWriteTries);
    onClientQueue([&] { earbase->hidDeviceInsertedCallback(serial); });
    EXPECT_EQ(logs.count(line("ERROR: config.selectDevice failed with device ID = " + keyOf(serial) +
                              ", status = USB_CFG_API_STATUS_COMMAND_UNSUCCESSFULL")),
              1u);
    EXPECT_EQ(RecordingDelegate::countFor(delegate->inserted(), keyOf(serial)), 2u);

    // The new context replaced the old one: its configuration channel took over
    // the base's configuration mails, without an observer.
    ASSERT_TRUE(base().sendRegistrationsStatus());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delegate->configs().size(), 1u);
    // The device requests use the new context.
    auto [registrations, error] = ask<std::vector<std::shared_ptr<gearbase::Registration>>, gearbase::OptionalError>(
        [&](auto done) { earbase->registrations(gearbase::DeviceID::fromSerialNumber(serial), done); });
    EXPECT_FALSE(error) << typeOf(error);
}

// The same base inserted twice at once (at start, the enumeration's list and the
// insertion notification can both name a base plugged meanwhile): the second
// set-up replaces the first as if they came one after the other, and neither
// waits for answers the other's channel took.
TEST_F(EarbaseFrameTest, TwoInsertionsOfOneBaseAtOnceEndAsOneAfterTheOther) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug().serial;
    for (int round = 1; round <= 5; ++round) {
        std::thread other([&] { earbase->hidDeviceInsertedCallback(serial); });
        earbase->hidDeviceInsertedCallback(serial);
        other.join();
        EXPECT_EQ(RecordingDelegate::countFor(delegate->inserted(), keyOf(serial)), 1u + 2u * round);
    }
    EXPECT_EQ(logs.count(notAnnouncedLine(serial)), 0u);
    EXPECT_EQ(logs.count(line("ERROR: config.selectDevice failed with device ID = " + keyOf(serial) +
                              ", status = USB_CFG_API_STATUS_TIMEOUT")),
              0u);
    auto [registrations, error] = ask<std::vector<std::shared_ptr<gearbase::Registration>>, gearbase::OptionalError>(
        [&](auto done) { earbase->registrations(gearbase::DeviceID::fromSerialNumber(serial), done); });
    EXPECT_FALSE(error) << typeOf(error);
}

// The first ping cannot be written: no ping timer, and the base is still announced.
TEST_F(EarbaseFrameTest, AFailedFirstPingLeavesTheBaseWithoutTimerButAnnounced) {
    auto options = shortOptions();
    options.pingInterval = 0.02;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug().serial;
    ASSERT_TRUE(announced(serial));
    ASSERT_TRUE(waitUntil([&] { return base().state().call.pings >= 2; }));

    // The insertion again: the new context replaces the old one, whose timer ends
    // with it. The removal then ends the new context's timer; had the old one run
    // on, the count would never keep still.
    onClientQueue([&] { earbase->hidDeviceInsertedCallback(serial); });
    EXPECT_EQ(RecordingDelegate::countFor(delegate->inserted(), keyOf(serial)), 2u);
    onClientQueue([&] { earbase->hidDeviceRemovedCallback(serial); });
    // A ping handed to the pool before may still arrive (late on a busy machine):
    // still for five ping periods, no ping of either timer is left on its way.
    ASSERT_TRUE(pingsOnceStill(0, 100ms)) << "a replaced or removed context's timer pinged on";

    // Once more, with the base refusing the writes that follow its first mail (the
    // channel selection), that is the first ping: no earlier ping can take them.
    base().refuseReportsAfterMail(prim::cfgInd, earlink::HeadsetHIDDevice::kWriteTries);
    onClientQueue([&] { earbase->hidDeviceInsertedCallback(serial); });
    EXPECT_EQ(RecordingDelegate::countFor(delegate->inserted(), keyOf(serial)), 3u);
    EXPECT_EQ(logs.count(notAnnouncedLine(serial)), 0u);
    const auto pings = pingsOnceStill(0, 100ms);
    ASSERT_TRUE(pings) << "the pings never stopped";
    std::this_thread::sleep_for(200ms);  // ten ping periods
    EXPECT_EQ(base().state().call.pings, *pings);
}

// Removal: a base without announcement is still reported gone; an unknown serial
// number sends nothing.
TEST_F(EarbaseFrameTest, RemovalIsReportedForEveryBaseWithAContext) {
    start();
    earbase->initialize("1.0.0.0", 10, 20);
    const auto filtered = plug(providers(300, 70000)).serial;
    const auto admitted = plug(providers(255, 255)).serial;
    ASSERT_FALSE(announced(filtered));
    ASSERT_TRUE(announced(admitted));

    base(0).unplug();
    ASSERT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->removed(), keyOf(filtered)) == 1; }));
    EXPECT_TRUE(logs.contains(line("HID device removed: serial = " + filtered), 3));

    onClientQueue([&] { earbase->hidDeviceRemovedCallback("NOSUCHBASE000001"); });
    EXPECT_EQ(delegate->removed().size(), 1u);
    EXPECT_TRUE(logs.contains(line("Leaving function: hidDeviceRemovedCallback()"), 4));

    // The removed base's requests find no context any more.
    auto [device, error] = ask<std::shared_ptr<gearbase::Device>, gearbase::OptionalError>(
        [&](auto done) { earbase->device(gearbase::DeviceID::fromSerialNumber(filtered), done); });
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(messageOf(error), "ERROR: Device with serial key " + keyOf(filtered) + " was not found!");
}

// A base that goes is written nothing more: its removal does not ask it for its
// information, and a request waiting for its answer ends at once with the
// device-not-found error instead of waiting out the reply time.
TEST_F(EarbaseFrameTest, ARemovalWritesNothingAndEndsTheRequestWaitingForTheBase) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug().serial;
    ASSERT_TRUE(announced(serial));
    base(0).setSilent(true);
    const auto mailsBefore = base(0).receivedMails().size();
    auto waiting = std::async(std::launch::async, [&] {
        std::optional<gearbase::OptionalError> got;
        earbase->settings(gearbase::DeviceID::fromSerialNumber(serial), [&](auto, auto error) { got = error; });
        return got;
    });
    // The request has gone out and waits for the answer.
    ASSERT_TRUE(waitUntil([&] { return base(0).receivedMails().size() > mailsBefore; }));
    base(0).unplug();
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    const auto answer = waiting.get();
    ASSERT_TRUE(answer) << "the completion was not called";
    EXPECT_EQ(typeOf(*answer), "ERROR_DEVICE_NOT_FOUND");
    ASSERT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->removed(), keyOf(serial)) == 1; }));
    EXPECT_FALSE(logs.hasContaining("IOHIDDeviceSetReport() failed"));
    EXPECT_FALSE(logs.hasContaining("not sent to device"));
    EXPECT_FALSE(logs.hasContaining("hidDeviceRemovedCallback - unable to get device configuration"));
}

TEST_F(EarbaseFrameTest, PingsRunEveryPeriodUntilTheRemoval) {
    auto options = shortOptions();
    options.pingInterval = 0.02;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    plug();
    plug();
    ASSERT_TRUE(waitUntil([&] { return base(0).state().call.pings >= 5 && base(1).state().call.pings >= 5; }));
    // The answers to the pings reach the delegate as accepted commands without command.
    ASSERT_TRUE(waitUntil([&] { return !delegate->calls().empty(); }));
    for (const auto& m : delegate->calls()) {
        EXPECT_EQ(m->hsEvent(), gearbase::HeadsetEventType::commandAccepted);
        EXPECT_FALSE(m->hsCommand());
    }

    // The monitor reports the first base gone while it is still on the bus: its
    // pings stop, the other base's go on.
    onClientQueue([&] { earbase->hidDeviceRemovedCallback(bases[0].serial); });
    // A ping handed to the pool before the removal may still arrive, late on a
    // busy machine: the count is final once it kept still for five ping periods.
    const auto stopped = pingsOnceStill(0, 100ms);
    ASSERT_TRUE(stopped) << "the removed base's pings never stopped";
    const int other = base(1).state().call.pings;
    ASSERT_TRUE(waitUntil([&] { return base(1).state().call.pings >= other + 10; }));
    EXPECT_EQ(base(0).state().call.pings, *stopped);
    EXPECT_EQ(RecordingDelegate::countFor(delegate->removed(), keyOf(bases[0].serial)), 1u);
}

// Pings run on the global pool beside the requests on the same base.
TEST_F(EarbaseFrameTest, APingRunsBesideARequestOnTheSameBase) {
    auto options = shortOptions();
    options.pingInterval = 0.005;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug(wiredBaseWith({{0x3C5EA140, {1, 2, 3, 4, 5}, true}}), wiredBase()).serial;
    const auto id = gearbase::DeviceID::fromSerialNumber(serial);
    const int before = base().state().call.pings;
    for (int i = 0; i < 20; ++i) {
        auto [registrations, error] =
            ask<std::vector<std::shared_ptr<gearbase::Registration>>, gearbase::OptionalError>(
                [&](auto done) { earbase->registrations(id, done); });
        ASSERT_FALSE(error) << typeOf(error);
        ASSERT_EQ(registrations.size(), 1u);
    }
    EXPECT_TRUE(waitUntil([&] { return base().state().call.pings > before + 5; }));
}

// While a firmware update is enabled: the lists are busy; requests for the base
// under update are busy, for another base they proceed; with no base selected for
// the update every device request proceeds. Each busy answer names the base under
// update (its key, model and serial number), so that a client that did not start
// the update can follow it.
TEST_F(EarbaseFrameTest, TheUpdateGuardStopsTheListsAndTheBaseUnderUpdate) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto updated = gearbase::DeviceID::fromSerialNumber(plug().serial);
    const auto other = gearbase::DeviceID::fromSerialNumber(plug().serial);
    auto registrationsOf = [&](const DeviceIDPtr& id) {
        return std::get<1>(ask<std::vector<std::shared_ptr<gearbase::Registration>>, gearbase::OptionalError>(
            [&](auto done) { earbase->registrations(id, done); }));
    };
    auto deviceOf = [&](const DeviceIDPtr& id) {
        return std::get<1>(ask<std::shared_ptr<gearbase::Device>, gearbase::OptionalError>(
            [&](auto done) { earbase->device(id, done); }));
    };
    const auto record = std::get<0>(ask<std::shared_ptr<gearbase::Device>, gearbase::OptionalError>(
        [&](auto done) { earbase->device(updated, done); }));
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->modelNameFP().empty());
    const std::vector<std::string> named{updated->key(), record->modelNameFP(), bases[0].serial};

    const auto& fwu = earlink::HsFirmwareUpdate::shared();
    ASSERT_TRUE(fwu->selectDevice(bases[0].serial));
    fwu->setFwuEnabled(true);
    auto informOf = [&](const DeviceIDPtr& id) {
        return std::get<0>(ask<gearbase::OptionalError>([&](auto done) { earbase->informHsPelmoraStarted(id, done); }));
    };

    // The lists answer at once, on the caller's thread.
    for (auto* request : {+[](Earbase&e, bool&answered, gearbase::OptionalError&error) {
                              e.devices([&](auto, gearbase::OptionalError err) { answered = true, error = err; });
                          },
                          +[](Earbase&e, bool&answered, gearbase::OptionalError&error) {
                              e.devicesLite([&](auto, gearbase::OptionalError err) { answered = true, error = err; });
                          }}) {
        bool answered = false;
        gearbase::OptionalError error;
        request(*earbase, answered, error);
        EXPECT_TRUE(answered);
        EXPECT_EQ(typeOf(error), "ERROR_DEVICE_BUSY");
        EXPECT_EQ(messageOf(error), "Device is being updated, try again later.");
        EXPECT_EQ(paramsOf(error), named);
    }
    for (const auto& error : {registrationsOf(updated), deviceOf(updated), informOf(updated)}) {
        EXPECT_EQ(typeOf(error), "ERROR_DEVICE_BUSY");
        EXPECT_EQ(messageOf(error), "Device is being updated, try again later.");
        EXPECT_EQ(paramsOf(error), named);
    }
    for (const auto& error : {registrationsOf(other), deviceOf(other), informOf(other)})
        EXPECT_FALSE(error) << typeOf(error);

    // A later start whose selection failed: enabled, no selected base.
    ASSERT_TRUE(fwu->deselectDevice());
    for (const auto& id : {updated, other})
        for (const auto& error : {registrationsOf(id), deviceOf(id), informOf(id)})
            EXPECT_FALSE(error) << typeOf(error);
    const auto unnamed = list<gearbase::DeviceLite>(&Earbase::devicesLite).second;
    EXPECT_EQ(typeOf(unnamed), "ERROR_DEVICE_BUSY");
    EXPECT_TRUE(paramsOf(unnamed).empty());
}

TEST_F(EarbaseFrameTest, InsertionWritesItsLines) {
    start();
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plug().serial;
    EXPECT_TRUE(logs.contains(line("Entering function: hidDeviceInsertedCallback(), serial = " + serial), 4));
    EXPECT_TRUE(logs.contains(line("HID device inserted: serial = " + serial), 3));
    EXPECT_TRUE(logs.waitFor(line("Leaving function: hidDeviceInsertedCallback()")));

    // An insertion the monitor no longer has a device for: the set-up and the
    // announcement fail, each with its line.
    onClientQueue([&] { earbase->hidDeviceInsertedCallback("NOSUCHBASE000001"); });
    EXPECT_TRUE(logs.contains(
        line("ERROR: HeadsetHIDDeviceMonitor.findHeadsetHIDDevice failed with serial = NOSUCHBASE000001"), 1));
    EXPECT_TRUE(logs.contains(notAnnouncedLine("NOSUCHBASE000001"), 1));
}

// Deinitialize stops every ping and forgets every context.
TEST_F(EarbaseFrameTest, DeinitializeForgetsEveryContext) {
    auto options = shortOptions();
    options.pingInterval = 0.02;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto id = gearbase::DeviceID::fromSerialNumber(plug().serial);
    ASSERT_TRUE(waitUntil([&] { return base().state().call.pings >= 2; }));
    earbase->deinitialize();
    // The pings on their way have been written when deinitialize returns; the
    // base reads them on its own queue: once that ran, the count is final.
    base().drain();
    const int pings = base().state().call.pings;
    auto [device, error] =
        ask<std::shared_ptr<gearbase::Device>, gearbase::OptionalError>([&](auto done) { earbase->device(id, done); });
    EXPECT_EQ(typeOf(error), "ERROR_DEVICE_NOT_FOUND");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(base().state().call.pings, pings);
}

// Bases that answer nothing when they are plugged in (a real base may be slow to
// answer once its USB link is up) and answer later.
class EarbaseReadAgainTest : public EarbaseFixture {
protected:
    // A reply wait that a loaded machine's answers stay well within, and reads
    // again every few milliseconds.
    static Earbase::Options readAgainOptions() {
        auto options = shortOptions();
        options.configuration.replyTimeout = options.scanTimeout = 2s;
        options.readAgainFirstPause = 10ms;
        options.readAgainLongestPause = 80ms;
        options.pingInterval = 0.05;
        return options;
    }
    // Plugs in a base that answers nothing from the start and waits until its
    // insertion has failed.
    PluggedBase& plugSilent() {
        auto& plugged = addBase({}, {}, [](simulator::EmulatedBase& b) { b.setSilent(true); });
        EXPECT_TRUE(waitForInsertion(plugged.serial)) << plugged.serial;
        EXPECT_FALSE(announced(plugged.serial));
        return plugged;
    }
    // The device information requests base `i` received.
    std::size_t readsOf(std::size_t i) { return configIndications(USB_CFG_API_CMD_GET_HS_INFO, i).size(); }
    std::string readAgainLine(const std::string& serial) const {
        return line("Serial = " + serial +
                    " did not answer: it is read again while it is plugged in, until it answers");
    }
    std::string announcedAfterAllLine(const std::string& serial) const {
        return line("Serial = " + serial + " answers: read again after its insertion, and announced");
    }
};

// Once it answers, the base is set up and announced without any request: its
// pings run and its headset's button reaches the delegate. The failure is logged
// once, when it starts, and so is the recovery; the reads end with the
// announcement.
TEST_F(EarbaseReadAgainTest, ABaseSilentAtItsPlugInIsAnnouncedOnceItAnswers) {
    start(readAgainOptions());
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plugSilent().serial;
    EXPECT_EQ(base().state().call.pings, 0);

    base().setSilent(false);
    ASSERT_TRUE(waitUntil([&] { return announced(serial); })) << "never announced";
    EXPECT_TRUE(waitUntil([&] { return base().state().call.pings >= 3; })) << "no pings";
    ASSERT_TRUE(base().sendHeadsetRequest(1, 0));  // hook off
    EXPECT_TRUE(waitUntil([&] {
        const auto calls = delegate->calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& m) { return m->hsEvent() == gearbase::HeadsetEventType::hookOff; });
    })) << "the button did not reach the delegate";

    // No read after the announcement: still for ten of the longest pauses.
    ASSERT_TRUE(onceStill([&] { return readsOf(0); }, 800ms)) << "the reads went on";
    EXPECT_EQ(RecordingDelegate::countFor(delegate->inserted(), keyOf(serial)), 1u);
    EXPECT_EQ(logs.count(notAnnouncedLine(serial)), 1u);
    EXPECT_TRUE(logs.contains(readAgainLine(serial), 3));
    EXPECT_EQ(logs.count(readAgainLine(serial)), 1u);
    EXPECT_TRUE(logs.contains(announcedAfterAllLine(serial), 3));
    EXPECT_EQ(logs.count(announcedAfterAllLine(serial)), 1u);
    EXPECT_EQ(logs.count("[HeadsetHIDDevice] Device " + serial + " answers again"), 1u);
    EXPECT_EQ(logs.count("[HeadsetHIDDevice] Device " + serial +
                         " does not respond: its commands fail at once until it answers again"),
              1u);
}

// With pauses longer than the test, the base is read again when it sends
// something: its headset's button, pressed again and again once it answers.
TEST_F(EarbaseReadAgainTest, ABaseThatDidNotAnswerIsReadAgainWhenItSendsAMail) {
    auto options = readAgainOptions();
    options.readAgainFirstPause = options.readAgainLongestPause = 1h;
    start(options);
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plugSilent().serial;
    base().setSilent(false);
    // A probe goes out for a mail at most once per reply wait; one press a tenth of it.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!announced(serial) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(base().sendHeadsetRequest(11, 0));  // ignore
        waitUntil([&] { return announced(serial); }, 200ms);
    }
    EXPECT_TRUE(announced(serial));
}

// A base under a firmware update is left to the update, as its pings are: it is
// read again once the update has ended.
TEST_F(EarbaseReadAgainTest, ABaseUnderAnUpdateIsReadAgainOnlyOnceTheUpdateHasEnded) {
    start(readAgainOptions());
    earbase->initialize("1.0.0.0", 81, 81);
    const auto serial = plugSilent().serial;
    const auto& fwu = earlink::HsFirmwareUpdate::shared();
    ASSERT_TRUE(fwu->selectDevice(serial));
    fwu->setFwuEnabled(true);
    const auto reads = readsOf(0);
    base().setSilent(false);
    // Longer than a reply wait, the most a probe waits for the one before.
    ASSERT_TRUE(onceStill([&] { return readsOf(0); }, 3s)) << "read during the update";
    EXPECT_EQ(readsOf(0), reads);
    EXPECT_FALSE(announced(serial));

    fwu->setFwuEnabled(false);
    EXPECT_TRUE(waitUntil([&] { return announced(serial); })) << "never announced";
}

// A base whose removal the monitor reports before it answered is never announced,
// though it stays on the bus and answers; nor is it read any more. A base pulled
// while silent and plugged in again answering is announced by its new insertion
// alone. Beside them, a base that answers late is announced.
TEST_F(EarbaseReadAgainTest, ABaseRemovedBeforeItAnsweredIsNeverAnnounced) {
    start(readAgainOptions());
    earbase->initialize("1.0.0.0", 81, 81);
    const auto removed = plugSilent().serial;
    const auto replugged = plugSilent().serial;
    const auto late = plugSilent().serial;

    monitor->hidDeviceMonitor().callbackQueue()->sync([&] { earbase->hidDeviceRemovedCallback(removed); });
    base(1).unplug();
    ASSERT_TRUE(waitUntil([&] { return RecordingDelegate::countFor(delegate->removed(), keyOf(replugged)) == 1; }));
    for (std::size_t i = 0; i < 3; ++i) base(i).setSilent(false);
    base(1).plug();

    ASSERT_TRUE(waitUntil([&] { return announced(late); })) << "the late base was never announced";
    ASSERT_TRUE(waitUntil([&] { return announced(replugged); })) << "the base plugged in again was never announced";
    ASSERT_TRUE(onceStill([&] { return readsOf(0); }, 800ms)) << "the removed base was read on";
    ASSERT_TRUE(onceStill([&] { return readsOf(1); }, 800ms)) << "the base plugged in again was read on";
    EXPECT_FALSE(announced(removed));
    EXPECT_EQ(RecordingDelegate::countFor(delegate->inserted(), keyOf(replugged)), 1u);
    EXPECT_EQ(RecordingDelegate::countFor(delegate->inserted(), keyOf(late)), 1u);
    EXPECT_EQ(logs.count(announcedAfterAllLine(replugged)), 0u);
}

}  // namespace
}  // namespace earbase::testing
