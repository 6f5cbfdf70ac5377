// The request table, reply queues, post-processing and the reset, against the
// recording double of the data source.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "Gearbase/GearbaseError.h"
#include "SharedModel/DeviceAdditions.h"
#include "SharedModel/DeviceConfiguration.h"
#include "support/Fixture.h"

namespace gearkeepertest {
namespace {

namespace dispatch = platform::dispatch;
using gearbase::DeviceCall;
using gearbase::DeviceID;
using gearbase::Gearbase;
using gearbase::OptionalError;
using gearkeeper::Gearkeeper;
using gearkeeper::GearkeeperError;
using platform::archive::ErrorObject;
using platform::archive::toErrorObject;

// A completion's values flattened to a short text: "-" for an error-only reply,
// "[n]" for a list of n, "none" for an absent optional list, "obj"/"null" for a
// record, "given" for the DeviceCall the request was given.
using Done = std::function<void(std::string, OptionalError)>;

// Keeps the length and drops the elements, so a present but empty list reads "[0]" and can be told
// apart from an absent one, which the optional adapter below writes as "none".
template <class T>
std::string listText(const std::vector<T>& v) {
    return "[" + std::to_string(v.size()) + "]";
}

// One request as the table tests need it: how to send it and what must be seen at the data source,
// in the log and in the completion. The tests loop over the rows, so a new request is covered by
// adding a row.
struct Row {
    // Identifies the row in failure messages, and its text matters too: a name containing
    // "OnlyForSyncFunction" makes the reply test expect the completion off the main thread.
    std::string name;
    // Not unique: a blocking-friendly variant reaches the data source through the same selector as
    // its plain counterpart, so rows have to be told apart by name.
    std::string selector;
    // The complete text of the single line the request logs. It can differ from the request's
    // name; the request for settings with both lists logs plain `settings`, for example.
    std::string logLine;
    // The flattened values expected when the keeper has no data source. The error is checked
    // separately and is not part of this text.
    std::string noSourceValues;
    // Receives the DeviceCall from the test instead of making one, because the test for "given"
    // compares object identity. Rows that have no use for it leave the parameter unnamed.
    std::function<void(Gearkeeper&, const std::shared_ptr<DeviceCall>&, Done)> invoke;
};

// The device the rows are aimed at. Its key is the serial number itself, which the read-back test
// below relies on when it compares deviceKey with the same text.
std::shared_ptr<DeviceID> dev() { return DeviceID::fromSerialNumber(std::string("AB12345678")); }

// Adapts a completion that carries nothing but an error. The fixed "-" keeps such rows comparable
// with rows that do return values.
Gearbase::ErrorCompletion onError(Done d) {
    return [d](OptionalError e) { d("-", e); };
}
// Neither template argument can be deduced from the Done parameter, so callers name both: C is the
// completion type to build and T the element type behind the shared pointers.
template <class C, class T>
C onList(Done d) {
    return [d](std::vector<std::shared_ptr<T>> v, OptionalError e) { d(listText(v), e); };
}
// Reduces the record to present or absent. Tests that care about its contents pass their own
// lambda instead of this adapter.
template <class C, class T>
C onRecord(Done d) {
    return [d](std::shared_ptr<T> v, OptionalError e) { d(v ? "obj" : "null", e); };
}
// Unlike the list adapter above, T is held by value here and the list itself may be missing: no
// value gives "none", an empty list "[0]", two entries "[2]".
template <class C, class T>
C onOptList(Done d) {
    return [d](std::optional<std::vector<T>> v, OptionalError e) { d(v ? listText(*v) : "none", e); };
}
// Compares pointers, not contents: an equal copy of the call would read "obj". Null is tested
// first, so a null reply is not mistaken for the given call even if that were null too.
Gearbase::DeviceCallCompletion onCall(const std::shared_ptr<DeviceCall>& given, Done d) {
    return [given, d](std::shared_ptr<DeviceCall> v, OptionalError e) {
        d(!v ? "null" : v == given ? "given" : "obj", e);
    };
}

// Each row has to cause exactly one call at the data source when it is answered with an error. The
// reply test pairs row i with recorded call i, so a row that sent two calls or none would shift
// every later pairing.
std::vector<Row> rows() {
    using G = Gearbase;
    // Call control lines use scope 1 and are led by the softphone's name, here "Common" because
    // the keeper was made without another one.
    auto cc = [](std::string n) { return "[scope 1] Common -> Device: `" + n + "`"; };
    // The other requests log under scope 0 with nothing but the backquoted name, so the choice
    // between these two helpers in a row is itself an expectation about the scope.
    auto dl = [](std::string n) { return "[scope 0] `" + n + "`"; };
    return {
        {"informHsPelmoraStarted", "informHsPelmoraStartedFor:completion:", dl("informHsPelmoraStarted"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.informHsPelmoraStarted(dev(), onError(d)); }},
        {"devices", "devicesWithCompletion:", dl("devices"), "[0]",
         [](Gearkeeper& k, auto&, Done d) { k.devices(onList<G::DevicesCompletion, gearbase::Device>(d)); }},
        {"devicesLite", "devicesLiteWithCompletion:", dl("devicesLite"), "[0]",
         [](Gearkeeper& k, auto&, Done d) {
             k.devicesLite(onList<G::DevicesLiteCompletion, gearbase::DeviceLite>(d));
         }},
        {"device", "deviceFor:completion:", dl("device"), "null",
         [](Gearkeeper& k, auto&, Done d) { k.device(dev(), onRecord<G::DeviceCompletion, gearbase::Device>(d)); }},
        {"settings", "settingsFor:completion:", dl("settings"), "null",
         [](Gearkeeper& k, auto&, Done d) {
             k.settings(dev(), onRecord<G::SettingsCompletion, gearbase::DeviceSettings>(d));
         }},
        {"settingsAndVoicePromptLanguagesAndPhoneNames",
         "settingsAndVoicePromptLanguagesAndPhoneNamesFor:completion:", dl("settings"), "null,none,none",
         [](Gearkeeper& k, auto&, Done d) {
             // This completion has three values where Done takes one text, so they are joined with
             // commas. With no data source, all three missing give "null,none,none".
             k.settingsAndVoicePromptLanguagesAndPhoneNames(dev(), [d](auto s, auto l, auto p, OptionalError e) {
                 d(std::string(s ? "obj" : "null") + "," + (l ? listText(*l) : "none") + "," +
                       (p ? listText(*p) : "none"),
                   e);
             });
         }},
        {"updateSettings", "updateSettingsFor:with:completion:", dl("updateSettings"), "null",
         [](Gearkeeper& k, auto&, Done d) {
             // The settings passed in are not echoed back on failure: the row expects "null",
             // whereas the rows that pass a DeviceCall expect to get theirs back as "given".
             k.updateSettings(
                 dev(),
                 std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt),
                 onRecord<G::SettingsCompletion, gearbase::DeviceSettings>(d));
         }},
        {"clearRegistrations", "clearRegistrationsFor:completion:", dl("clearRegistrations"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.clearRegistrations(dev(), onError(d)); }},
        {"factoryReset", "factoryResetFor:completion:", dl("factoryReset"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.factoryReset(dev(), onError(d)); }},
        {"restart", "restartFor:completion:", dl("restart"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.restart(dev(), onError(d)); }},
        {"verifyFirmwareAtBookmark", "verifyFirmwareAtBookmark:with:completion:", dl("verifyFirmwareAtBookmark"), "-",
         [](Gearkeeper& k, auto&, Done d) {
             k.verifyFirmwareAtBookmark({1, 2}, {3}, onError(d));
         }},
        {"verifyFirmwareAtURL", "verifyFirmwareAtURL:with:completion:", dl("verifyFirmware"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.verifyFirmwareAtURL("/tmp/f.bin", "/tmp/f.sig", onError(d)); }},
        {"startFirmwareUpdateWithBookmark",
         "startFirmwareUpdateFor:withBookmark:completion:", dl("startFirmwareUpdateWithBookmark"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.startFirmwareUpdateWithBookmark(dev(), {9}, onError(d)); }},
        {"startFirmwareUpdateWithURL", "startFirmwareUpdateFor:withURL:completion:", dl("startFirmwareUpdate"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.startFirmwareUpdateWithURL(dev(), "/tmp/f.bin", onError(d)); }},
        {"firmwareUpdateState", "firmwareUpdateStateFor:completion:", dl("firmwareUpdateState"), "null",
         [](Gearkeeper& k, auto&, Done d) {
             k.firmwareUpdateState(dev(), onRecord<G::FirmwareUpdateStateCompletion, gearbase::FirmwareUpdateState>(d));
         }},
        {"stopFirmwareUpdate", "stopFirmwareUpdateFor:completion:", dl("stopFirmwareUpdate"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.stopFirmwareUpdate(dev(), onError(d)); }},
        {"completeFirmwareUpdate", "completeFirmwareUpdateFor:completion:", dl("completeFirmwareUpdate"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.completeFirmwareUpdate(dev(), onError(d)); }},
        {"firmwareInfo", "firmwareInfoFor:completion:", dl("firmwareInfo"), "null",
         [](Gearkeeper& k, auto&, Done d) {
             k.firmwareInfo("/tmp/f.bin", onRecord<G::FirmwareInfoCompletion, gearbase::FirmwareInfo>(d));
         }},
        {"phoneNames", "phoneNamesWithCompletion:", dl("phoneNames(completion:)"), "none",
         [](Gearkeeper& k, auto&, Done d) { k.phoneNames(onOptList<G::TextsCompletion, std::string>(d)); }},
        {"getDeviceIdFromFriendlyName", "getDeviceIdFromFriendlyNameFrom:completion:", dl("serialKey"), "null",
         [](Gearkeeper& k, auto&, Done d) {
             // The log line for this request reads `serialKey`, not the request's name, so it
             // cannot be derived from the first column.
             k.getDeviceIdFromFriendlyName("Base", onRecord<G::DeviceIDCompletion, DeviceID>(d));
         }},
        {"voicePromptLanguages", "voicePromptLanguagesFor:completion:", dl("voicePromptLanguages"), "none",
         [](Gearkeeper& k, auto&, Done d) {
             k.voicePromptLanguages(dev(), onOptList<G::IntegersCompletion, std::int64_t>(d));
         }},
        {"ringOn", "ringOnFor:with:completion:", cc("ringOn"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.ringOn(dev(), 1, onError(d)); }},
        {"ringOff", "ringOffFor:with:completion:", cc("ringOff"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.ringOff(dev(), 1, onError(d)); }},
        {"hookOn", "hookOnFor:with:completion:", cc("hookOn"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.hookOn(dev(), 1, onError(d)); }},
        {"hookOff", "hookOffFor:with:completion:", cc("hookOff"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.hookOff(dev(), 1, onError(d)); }},
        {"muteOn", "muteOnFor:with:completion:", cc("muteOn"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.muteOn(dev(), 1, onError(d)); }},
        {"muteOff", "muteOffFor:with:completion:", cc("muteOff"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.muteOff(dev(), 1, onError(d)); }},
        {"hold", "holdFor:with:completion:", cc("hold"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.hold(dev(), 1, onError(d)); }},
        {"unhold", "unholdFor:with:completion:", cc("unhold"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.unhold(dev(), 1, onError(d)); }},
        {"endCallAndAccept", "endCallAndAcceptFor:with:completion:", cc("endCallAndAccept"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.endCallAndAccept(dev(), 1, onError(d)); }},
        {"resetDeviceToDefautlState", "resetDeviceToDefautlStateFor:call:completion:", cc("resetDeviceToDefautlState"),
         "given", [](Gearkeeper& k, auto& call, Done d) { k.resetDeviceToDefautlState(dev(), call, onCall(call, d)); }},
        {"updateDevice", "updateDeviceFor:callIdentifier:call:completion:", cc("updateDevice"), "given",
         [](Gearkeeper& k, auto& call, Done d) { k.updateDevice(dev(), 3, call, onCall(call, d)); }},
        {"musicOn", "musicOnFor:completion:", dl("musicOn"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.musicOn(dev(), onError(d)); }},
        {"musicPaused", "musicPausedFor:completion:", dl("musicPaused"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.musicPaused(dev(), onError(d)); }},
        {"musicOff", "musicOffFor:completion:", dl("musicOff"), "-",
         [](Gearkeeper& k, auto&, Done d) { k.musicOff(dev(), onError(d)); }},
        {"registrations", "registrationsFor:completion:", dl("registrations"), "[0]",
         [](Gearkeeper& k, auto&, Done d) {
             k.registrations(dev(), onList<G::RegistrationsCompletion, gearbase::Registration>(d));
         }},
        // The blocking-friendly variants.
        {"getDeviceIdFromFriendlyNameOnlyForSyncFunction",
         "getDeviceIdFromFriendlyNameFrom:completion:", dl("serialKeyOnlyForSyncFunction"), "null",
         [](Gearkeeper& k, auto&, Done d) {
             // Shares its selector with the plain lookup above; the log line and the thread its
             // completion runs on are what set the two apart.
             k.getDeviceIdFromFriendlyNameOnlyForSyncFunction("Base", onRecord<G::DeviceIDCompletion, DeviceID>(d));
         }},
        {"resetDeviceToDefaultStateOnlyForSyncFunction",
         "resetDeviceToDefautlStateFor:call:completion:", cc("resetDeviceToDefaultStateOnlyForSyncFunction"), "given",
         [](Gearkeeper& k, auto& call, Done d) {
             // The same call goes in twice, once as the request's argument and once as the object
             // the adapter compares the returned pointer with.
             k.resetDeviceToDefaultStateOnlyForSyncFunction(dev(), call, onCall(call, d));
         }},
        {"updateDeviceOnlyForSyncFunction",
         "updateDeviceFor:callIdentifier:call:completion:", cc("updateDeviceOnlyForSyncFunction"), "given",
         [](Gearkeeper& k, auto& call, Done d) { k.updateDeviceOnlyForSyncFunction(dev(), 3, call, onCall(call, d)); }},
    };
}

// Adds nothing to the fixture; it gives the suite its name. The keeper, the recording data source
// and the defaults used below come from the base class.
class RequestTableTest : public GearkeeperFixture {};

// The main queue is not drained anywhere in this test, so a completion that was posted instead of
// run directly would leave the count at 0 and fail.
TEST_F(RequestTableTest, WithoutDataSourceEveryRequestFailsBeforeItReturnsAndStoresNothing) {
    // Made without a call to configure, which is what leaves it with no data source.
    auto lonely = makeKeeper();
    auto call = std::make_shared<DeviceCall>();
    for (const auto& row : rows()) {
        // Emptied for each row, because the log is compared as a whole below; a line left by the
        // previous row would break the match.
        clearLogLines();
        int calls = 0;
        std::string values;
        OptionalError error;
        // The captured locals last for one pass of the loop. That is enough here because the
        // completion is expected to have run by the time invoke returns.
        row.invoke(*lonely, call, [&](std::string v, OptionalError e) {
            ++calls;
            values = v;
            error = e;
        });
        EXPECT_EQ(calls, 1) << row.name;
        EXPECT_EQ(values, row.noSourceValues) << row.name;
        // Stops the test when the error is missing, since the next checks dereference it.
        ASSERT_TRUE(error) << row.name;
        EXPECT_TRUE(platform::archive::errorIs(*error, GearkeeperError::connectionWithDataSourceInvalid)) << row.name;
        EXPECT_EQ(error->domain, "Gearkeeper.Gearkeeper.GearkeeperError");
        EXPECT_EQ(lonely->pendingCount(), 0u) << row.name;
        // The request is logged even though it fails, and exactly once: the comparison is with a
        // list of one line, not a search for it.
        EXPECT_EQ(logLines(), std::vector<std::string>{row.logLine}) << row.name;
    }
}

TEST_F(RequestTableTest, WithoutDataSourceTheErrorCarriesThePayloadItsOwnerSet) {
    auto lonely = makeKeeper();
    // Set once on the keeper and expected in the userInfo of every later failure. The error's
    // identity stays the same, as the errorIs check in the loop shows.
    lonely->setUnavailablePayload(gearbase::helperNotRunningPayload());
    auto call = std::make_shared<DeviceCall>();
    for (const auto& row : rows()) {
        OptionalError error;
        row.invoke(*lonely, call, [&](std::string, OptionalError e) { error = e; });
        ASSERT_TRUE(error) << row.name;
        EXPECT_TRUE(platform::archive::errorIs(*error, GearkeeperError::connectionWithDataSourceInvalid)) << row.name;
        EXPECT_EQ(error->userInfo, gearbase::helperNotRunningPayload()) << row.name;
    }
}

// Requests are sent one at a time and answered before the next, so one pending entry before the
// reply and none after it can be checked for each row.
TEST_F(RequestTableTest, EveryRequestReachesTheDataSourceAndItsReplyCompletesOnTheMainQueueOnce) {
    auto call = std::make_shared<DeviceCall>();
    // Built once and kept, so that its index can also serve as the index of the recorded call.
    const auto table = rows();
    // An error with a payload, because the reply is compared as a whole at the end: a completion
    // that passed on the code but lost the text would fail.
    const auto failure = gearbase::withPayload(gearbase::GearbaseError::deviceBusy, "busy", {"x"});
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        clearLogLines();
        // Atomic because the blocking-friendly completions run off the main thread while the test
        // thread polls the count.
        std::atomic<int> calls{0};
        std::atomic<bool> onMainThread{false};
        std::string values;
        OptionalError error;
        onMain([&] {
            // The count is raised last on purpose. Once the waiting thread reads 1, the values,
            // the error and the thread flag written before it are complete and may be read.
            row.invoke(*keeper_, call, [&](std::string v, OptionalError e) {
                values = v;
                error = e;
                onMainThread = dispatch::isMainThread();
                ++calls;
            });
        });
        // An assertion that stops the test, because the next line and the reply both index call i.
        ASSERT_EQ(source_->count(), i + 1) << row.name;
        EXPECT_EQ(source_->call(i).selector, row.selector) << row.name;
        EXPECT_EQ(logLines(), std::vector<std::string>{row.logLine}) << row.name;
        EXPECT_EQ(keeper_->pendingCount(), 1u) << row.name;
        // Guards against a completion that runs before any reply has been given.
        EXPECT_EQ(calls, 0) << row.name;
        // The data source answers on a thread of its own.
        std::thread([&] { answerWithError(source_->call(i).completion, failure); }).join();
        ASSERT_TRUE(waitUntil([&] { return calls == 1; })) << row.name;
        // Gives a wrongly queued second completion the chance to run, so that the count checked
        // next would be 2 instead of 1.
        drainMain();
        EXPECT_EQ(calls, 1) << row.name;
        // The thread rule is taken from the row's name: a plain request made on the main thread
        // completes there, a blocking-friendly one must not.
        const bool blockingFriendly = row.name.find("OnlyForSyncFunction") != std::string::npos;
        EXPECT_EQ(onMainThread, !blockingFriendly) << row.name;
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(*error, failure) << row.name;
        EXPECT_EQ(keeper_->pendingCount(), 0u) << row.name;
    }
}

TEST_F(RequestTableTest, RequestKeysAreFreshUpperCaseUUIDs) {
    std::set<std::string> keys;
    onMain([&] {
        // Three requests for one device that are left unanswered, so their keys stay pending and
        // can be read. A key derived from the device would not give three entries.
        for (int i = 0; i < 3; ++i) keeper_->device(dev(), [](auto, auto) {});
    });
    auto pending = keeper_->pendingKeys("deviceHandlers");
    ASSERT_EQ(pending.size(), 3u);
    // The fixed 4 is the version digit of a random UUID and [89AB] its variant digit. The classes
    // hold capitals only, so a lower-case key does not match.
    const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    for (const auto& k : pending) {
        EXPECT_TRUE(std::regex_match(k, uuid)) << k;
        keys.insert(k);
    }
    EXPECT_EQ(keys.size(), 3u);
}

// Both requests name the same device, so the replies can be told apart only by the request each
// belongs to.
TEST_F(RequestTableTest, TwoRequestsForOneDeviceEachGetTheirOwnReply) {
    std::vector<std::string> got(2);
    onMain([&] {
        keeper_->device(dev(), [&](auto d, auto) { got[0] = d ? d->modelNameFP() : "none"; });
        keeper_->device(dev(), [&](auto d, auto) { got[1] = d ? d->modelNameFP() : "none"; });
    });
    // The name is the third constructor argument and is what modelNameFP gives back; the other
    // values are filler.
    auto make = [](std::string name) {
        return std::make_shared<gearbase::Device>(
            dev(), nullptr, name, std::nullopt, std::nullopt, "1", std::nullopt, "d", std::nullopt,
            gearbase::SmartReleaseHeadsetType::none,
            std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
            std::nullopt);
    };
    // Answered in reverse order. If replies were matched by arrival, the first request would
    // receive "second" and the final comparison would fail.
    source_->answer<Gearbase::DeviceCompletion>(1, make("second"), std::nullopt);
    source_->answer<Gearbase::DeviceCompletion>(0, make("first"), std::nullopt);
    drainMain();
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(RequestTableTest, RepliesRunOnTheCallersQueueElseOnTheMainQueue) {
    auto queue = dispatch::Queue::serial("caller");
    std::atomic<int> where{0};  // 1: the caller's queue, 2: main
    // Sending from inside the serial queue makes it the current queue at the moment of the
    // request, which is when the reply's destination is decided.
    queue->sync([&] {
        // Records 3 when the completion runs on neither queue, so a wrong thread shows up as a
        // value and not as a timeout.
        keeper_->restart(dev(), [&](auto) { where = queue->isCurrent() ? 1 : dispatch::isMainThread() ? 2 : 3; });
    });
    // Answered from the test thread, outside the caller's queue, so the completion has to be
    // carried back to that queue to record 1.
    source_->answer<Gearbase::ErrorCompletion>(0, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return where != 0; }));
    EXPECT_EQ(where, 1);

    where = 0;
    // A bare thread belongs to no dispatch queue, which is the case that falls back to the main
    // queue. It has ended before the reply is given.
    std::thread([&] {
        keeper_->restart(dev(), [&](auto) { where = queue->isCurrent() ? 1 : dispatch::isMainThread() ? 2 : 3; });
    }).join();
    source_->answer<Gearbase::ErrorCompletion>(1, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return where != 0; }));
    EXPECT_EQ(where, 2);
}

TEST_F(RequestTableTest, UpdateSettingsSendsTheSettingsAsGiven) {
    auto settings = std::make_shared<gearbase::DeviceSettings>(nullptr, nullptr, nullptr, std::nullopt, std::nullopt);
    onMain([&] { keeper_->updateSettings(dev(), settings, [](auto, auto) {}); });
    // Compares pointers: the data source must receive the very object the caller passed, not a
    // rebuilt one.
    EXPECT_EQ(source_->call(0).settings, settings);
    // The device named in the request is not written into the caller's settings, whose device id
    // was null and stays null.
    EXPECT_EQ(settings->deviceId(), nullptr);
}

// The name given when the keeper is made takes the place of "Common" in the line that the table's
// helper builds.
TEST_F(RequestTableTest, AnotherSoftphoneNameLeadsTheCallControlLines) {
    auto named = makeKeeper("Avaya Equinox");
    named->configure(source_);
    onMain([&] { named->hold(dev(), 1, [](auto) {}); });
    EXPECT_EQ(logLines(), std::vector<std::string>{"[scope 1] Avaya Equinox -> Device: `hold`"});
}

// ---- post-processing ----------------------------------------------------------------------------

TEST_F(RequestTableTest, CallControlRepliesAreRecordedInArrivalOrderErrorsIncluded) {
    // Seeds the list so the test can show that replies are appended to what is already there.
    keeper_->setCallControlCommands({"earlier"});
    // Six requests, of which three are recorded. Ending and accepting a call, music and the device
    // update leave no entry, although the first and last of these are logged as call control.
    onMain([&] {
        keeper_->ringOn(dev(), 1, [](auto) {});
        keeper_->hold(dev(), 1, [](auto) {});
        keeper_->unhold(dev(), 1, [](auto) {});
        keeper_->endCallAndAccept(dev(), 1, [](auto) {});
        keeper_->musicOn(dev(), [](auto) {});
        keeper_->updateDevice(dev(), 1, std::make_shared<DeviceCall>(), [](auto, auto) {});
    });
    const auto error = gearbase::withPayload(gearbase::GearbaseError::commandUnsuccessfull, "no", {});
    source_->answer<Gearbase::ErrorCompletion>(0, std::nullopt);
    // Hold and unhold are answered with an error and must still be recorded; a reply counts here
    // whatever its outcome.
    source_->answer<Gearbase::ErrorCompletion>(1, error);
    source_->answer<Gearbase::ErrorCompletion>(2, error);
    source_->answer<Gearbase::ErrorCompletion>(3, std::nullopt);
    source_->answer<Gearbase::ErrorCompletion>(4, std::nullopt);
    source_->answer<Gearbase::DeviceCallCompletion>(5, nullptr, std::nullopt);
    drainMain();
    // Traced: "earlier" was there, reply 0 adds "ringOn", reply 1 "holdOn" and reply 2 "unhold",
    // while replies 3 to 5 add nothing. Hold is recorded as "holdOn", not under its request name.
    EXPECT_EQ(keeper_->callControlCommands(), (std::vector<std::string>{"earlier", "ringOn", "holdOn", "unhold"}));
}

// The error reply ends the request: the caller gets that same error, no second call reaches the
// data source and nothing stays pending.
TEST_F(RequestTableTest, FactoryResetWithAnErrorSendsNoReadBack) {
    OptionalError got;
    onMain([&] { keeper_->factoryReset(dev(), [&](auto e) { got = e; }); });
    const auto error = gearbase::withPayload(gearbase::GearbaseError::deviceNotResponding, "silent", {});
    source_->answer<Gearbase::ErrorCompletion>(0, error);
    drainMain();
    EXPECT_EQ(got, error);
    EXPECT_EQ(source_->count(), 1u);
    EXPECT_EQ(keeper_->pendingCount(), 0u);
}

// A minimal record with fixed values. Its device id is the part the tests below depend on, since
// stored configurations are looked up through the device.
std::shared_ptr<gearbase::Device> deviceRecord(std::shared_ptr<DeviceID> id) {
    return std::make_shared<gearbase::Device>(
        id, nullptr, "Base", std::nullopt, std::nullopt, "1.0", std::nullopt, "2024", std::nullopt,
        gearbase::SmartReleaseHeadsetType::none,
        std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
        std::nullopt);
}

// The reset takes two calls. Its own reply triggers a read of the device, and only the reply to
// that read empties the stored configuration and completes the caller.
TEST_F(RequestTableTest, SuccessfulFactoryResetReadsBackFromTheSameSourceAndEmptiesTheConfiguration) {
    auto device = deviceRecord(dev());
    // Stores a configuration with an entry first; without it, finding an empty one at the end
    // would prove nothing.
    sharedmodel::setConfiguration(
        *device, sharedmodel::DeviceConfiguration(dev(), {{"AB12345678", {"sum", {{"general", {{"anc", true}}}}}}}),
        *defaults_);
    int completions = 0;
    OptionalError got;
    onMain([&] {
        keeper_->factoryReset(dev(), [&](auto e) {
            ++completions;
            got = e;
        });
    });
    // The controller's data source changes before the reset answers.
    auto other = std::make_shared<RecordingGearbase>();
    // The read-back must still go to the source that performed the reset, so the new one is
    // expected to record no call.
    keeper_->configure(other);
    source_->answer<Gearbase::ErrorCompletion>(0, std::nullopt);
    // Checked before the main queue is drained, so the read-back has to be sent while the reset's
    // reply is being handled.
    ASSERT_EQ(source_->count(), 2u);
    EXPECT_EQ(source_->call(1).selector, "deviceFor:completion:");
    EXPECT_EQ(source_->call(1).deviceKey, "AB12345678");
    EXPECT_EQ(other->count(), 0u);
    drainMain();
    // The reset has succeeded by now, but the caller must not be told before the device has been
    // read again.
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(keeper_->pendingKeys("errorHandlers").size(), 1u);  // waits for the read-back

    source_->answer<Gearbase::DeviceCompletion>(1, device, std::nullopt);
    drainMain();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(got);
    auto stored = sharedmodel::configuration(*device, *defaults_);
    // The configuration is replaced by an empty one for the same device, not removed, so a stored
    // object must still be found.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->deviceId()->key(), "AB12345678");
    EXPECT_TRUE(stored->configs().empty());
    EXPECT_EQ(keeper_->pendingCount(), 0u);
}

TEST_F(RequestTableTest, FactoryResetReportsTheReadBacksErrorAndKeepsTheConfiguration) {
    auto device = deviceRecord(dev());
    // Kept in a variable so that its JSON form can be compared with what is stored after the
    // failed read-back.
    sharedmodel::DeviceConfiguration kept(dev(), {{"AB12345678", {"sum", {{"x", 1}}}}});
    sharedmodel::setConfiguration(*device, kept, *defaults_);
    OptionalError got;
    onMain([&] { keeper_->factoryReset(dev(), [&](auto e) { got = e; }); });
    source_->answer<Gearbase::ErrorCompletion>(0, std::nullopt);
    const auto readError = gearbase::withPayload(gearbase::GearbaseError::deviceNotFound, "gone", {});
    // The reset itself succeeded, yet the caller receives this error, because the outcome of the
    // second call decides the result.
    source_->answer<Gearbase::DeviceCompletion>(1, nullptr, readError);
    drainMain();
    EXPECT_EQ(got, readError);
    EXPECT_EQ(sharedmodel::configuration(*device, *defaults_)->toJSON(), kept.toJSON());
}

// Both devices start with stored update information. The requested one must lose it on the
// up-to-date state alone, and the other must keep it through all cases.
TEST_F(RequestTableTest, UpToDateClearsTheFirmwareUpdateInformationOfTheRequestedDeviceOnly) {
    auto mine = dev();
    auto theirs = DeviceID::fromSerialNumber(std::string("CD98765432"));
    for (auto& id : {mine, theirs})
        sharedmodel::DeviceAdditions(*id, *defaults_)
            .setFirmwareUpdateInfo(sharedmodel::DeviceFirmwareUpdateInfo{
                sharedmodel::FirmwareUpdateInfo{"https://files.example.test/fp.bin", "2.0"}, std::nullopt});
    struct Case {
        std::shared_ptr<gearbase::FirmwareUpdateState> state;
        bool clears;
    };
    // The clearing case has to stay last: the information is stored once before the loop and not
    // again between cases, so an earlier clearing would make the following cases read as cleared.
    // No state, a missing update state and verifying must each leave it in place.
    const std::vector<Case> cases{
        {nullptr, false},
        {std::make_shared<gearbase::FirmwareUpdateState>(50, std::nullopt), false},
        {std::make_shared<gearbase::FirmwareUpdateState>(90, gearbase::UpdateState::verifying), false},
        {std::make_shared<gearbase::FirmwareUpdateState>(100, gearbase::UpdateState::upToDate), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        bool clearedBeforeCompletion = false;
        bool completed = false;
        onMain([&] {
            keeper_->firmwareUpdateState(mine, [&](auto state, auto) {
                completed = true;
                // Looked up inside the completion, not after it, to pin the order: the stored
                // information must already be gone when the caller hears that the device is up to
                // date.
                clearedBeforeCompletion = !sharedmodel::DeviceAdditions(*mine, *defaults_).firmwareUpdateInfo();
                EXPECT_EQ(state, cases[i].state);
            });
        });
        // Each case sends one call, so the case index is also the index of the recorded call.
        source_->answer<Gearbase::FirmwareUpdateStateCompletion>(i, cases[i].state, std::nullopt);
        drainMain();
        EXPECT_TRUE(completed) << i;
        EXPECT_EQ(clearedBeforeCompletion, cases[i].clears) << i;
        EXPECT_TRUE(sharedmodel::DeviceAdditions(*theirs, *defaults_).firmwareUpdateInfo()) << i;
    }
}

// The keeper completes the firmware information from the file on disk, so these tests need real
// paths. Each test gets a folder of its own.
class FirmwareInfoTest : public GearkeeperFixture {
protected:
    void SetUp() override {
        GearkeeperFixture::SetUp();
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "gearkeeper-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        // Removes the folder together with whatever the test left in it, including the pipe.
        std::filesystem::remove_all(folder_);
        GearkeeperFixture::TearDown();
    }
    // Asks for the information of `path`, answered with `info` and `error`.
    std::pair<std::shared_ptr<gearbase::FirmwareInfo>, OptionalError> ask(const std::string& path,
                                                                          std::shared_ptr<gearbase::FirmwareInfo> info,
                                                                          OptionalError error) {
        std::pair<std::shared_ptr<gearbase::FirmwareInfo>, OptionalError> got;
        // Taken before the request is sent, so one test can ask several times and still answer the
        // call that belongs to this request.
        const auto index = source_->count();
        // The completion writes into a local of this function, so the main queue has to be drained
        // before the function returns.
        onMain([&] { keeper_->firmwareInfo(path, [&](auto i, auto e) { got = {i, e}; }); });
        // The path must reach the data source exactly as given.
        EXPECT_EQ(source_->call(index).texts, std::vector<std::string>{path});
        source_->answer<Gearbase::FirmwareInfoCompletion>(index, info, error);
        drainMain();
        return got;
    }
    std::filesystem::path folder_;
};

TEST_F(FirmwareInfoTest, ExistingFileGetsPathNameAndSizeAndAnErrorBesideItIsDropped) {
    const auto path = (folder_ / "base.fwu").string();
    // The temporary stream is closed at the end of this statement, so all 1234 bytes are in the
    // file before its size is read.
    std::ofstream(path) << std::string(1234, 'x');
    // The reply carries both information and an error. When the file's attributes can be read, the
    // information wins and the caller sees no error.
    auto [info, error] = ask(path, std::make_shared<gearbase::FirmwareInfo>("id", "model", "time"),
                             gearbase::withPayload(gearbase::GearbaseError::unknown, "beside", {}));
    ASSERT_TRUE(info);
    EXPECT_FALSE(error);
    EXPECT_EQ(info->fullPath(), path);
    EXPECT_EQ(info->fileName(), "base.fwu");
    EXPECT_EQ(info->fileSize(), 1234u);
}

TEST_F(FirmwareInfoTest, UnreadableAttributesMissingInformationAndSizelessItems) {
    // The reply is good but the file does not exist. The information is withheld, and the caller
    // gets an error whose code is the system's ENOENT.
    auto [missingInfo, missingError] =
        ask((folder_ / "absent.fwu").string(), std::make_shared<gearbase::FirmwareInfo>("id", "m", "t"), std::nullopt);
    EXPECT_FALSE(missingInfo);
    ASSERT_TRUE(missingError);
    EXPECT_EQ(missingError->code, ENOENT);

    const auto replyError = gearbase::withPayload(gearbase::GearbaseError::fwuPathAdd, "bad", {});
    // This path does not exist either, yet the reply's own error comes back and not ENOENT: with
    // no information to complete, the file's state does not decide the result.
    auto [noInfo, noInfoError] = ask((folder_ / "x").string(), nullptr, replyError);
    EXPECT_FALSE(noInfo);
    EXPECT_EQ(noInfoError, replyError);

    const auto fifo = (folder_ / "pipe").string();
    // A pipe exists and has attributes but is no regular file with a size, which leads to the
    // keeper's own error instead of a system one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto [pipeInfo, pipeError] = ask(fifo, std::make_shared<gearbase::FirmwareInfo>("id", "m", "t"), std::nullopt);
    EXPECT_FALSE(pipeInfo);
    ASSERT_TRUE(pipeError);
    EXPECT_TRUE(platform::archive::errorIs(*pipeError, GearkeeperError::unableToGetFileSizeForFirmware));
}

// ---- blocking-friendly variants ------------------------------------------------------------------

TEST_F(RequestTableTest, BlockingFriendlyCompletionNeedsNoMainThread) {
    source_->setResponder([](RecordingGearbase::Call& call) {
        // The cast must name exactly the type that was stored for this selector; any_cast throws
        // on any other.
        auto completion = std::any_cast<Gearbase::DeviceIDCompletion>(call.completion);
        // Answers from another thread, since the main thread will be blocked. The completion is
        // captured by copy because the thread is detached and may outlive the recorded call's
        // reference.
        std::thread([completion] { completion(DeviceID::fromKey(std::string("1234567890")), std::nullopt); }).detach();
    });
    std::string key;
    onMain([&] {
        // Blocks the main thread until the completion has run.
        std::promise<std::string> answered;
        keeper_->getDeviceIdFromFriendlyNameOnlyForSyncFunction(
            "Base", [&](auto id, auto) { answered.set_value(id ? id->key() : ""); });
        // If the completion were posted to the main queue, this wait would block the very thread
        // that has to run it, and the test would hang instead of failing.
        key = answered.get_future().get();
    });
    EXPECT_EQ(key, "1234567890");
    EXPECT_EQ(keeper_->pendingCount(), 0u);
}

// ---- reset ----------------------------------------------------------------------------------------

TEST_F(RequestTableTest, ResetFailsMixedPendingRequestsWithTheirEmptyValues) {
    std::vector<std::string> got;
    // Joins the value and the error's domain into one text, so that a single comparison covers
    // order, values and error.
    auto record = [&](std::string v, OptionalError e) { got.push_back(v + (e ? ":" + e->domain : ":none")); };
    auto call = std::make_shared<DeviceCall>();
    // Sent in an order that differs from the expected one: the phone names go first but are
    // reported fourth, which shows that the order comes from the reset and not from the requests.
    onMain([&] {
        keeper_->phoneNames(onOptList<Gearbase::TextsCompletion, std::string>(record));
        keeper_->device(dev(), onRecord<Gearbase::DeviceCompletion, gearbase::Device>(record));
        keeper_->voicePromptLanguages(dev(), onOptList<Gearbase::IntegersCompletion, std::int64_t>(record));
        keeper_->devices(onList<Gearbase::DevicesCompletion, gearbase::Device>(record));
        keeper_->updateDevice(dev(), 1, call, onCall(call, record));
        keeper_->settingsAndVoicePromptLanguagesAndPhoneNames(dev(), [&](auto s, auto l, auto p, OptionalError e) {
            record(std::string(s ? "obj" : "null") + (l ? "list" : "none") + (p ? "list" : "none"), e);
        });
    });
    const ErrorObject error("Platform.Xpc.ConnectionError", 1);
    // No drain follows, so the completions must have run by the time the reset returns.
    onMain([&] { keeper_->resetAllHandlers(error); });
    // Field order: devices, device, settings with lists, strings, ints, call.
    EXPECT_EQ(got,
              (std::vector<std::string>{"[0]:Platform.Xpc.ConnectionError", "null:Platform.Xpc.ConnectionError",
                                        "nullnonenone:Platform.Xpc.ConnectionError", "[0]:Platform.Xpc.ConnectionError",
                                        "[0]:Platform.Xpc.ConnectionError", "null:Platform.Xpc.ConnectionError"}));
    EXPECT_EQ(keeper_->pendingCount(), 0u);

    // Replies that come after the reset find nothing to complete.
    for (std::size_t i = 0; i < source_->count(); ++i) answerWithError(source_->call(i).completion, error);
    drainMain();
    // Still one entry for each of the six requests; a late reply that found its handler would have
    // added a seventh.
    EXPECT_EQ(got.size(), 6u);
}

TEST_F(RequestTableTest, RequestStartedByACompletionDuringTheResetSurvivesOnlyInATakenDictionary) {
    std::vector<std::string> failed;
    onMain([&] {
        // Taken first: the new registrations request lands in a dictionary still to
        // come and fails in the same reset; the new devices request lands in one
        // already taken and survives.
        keeper_->devices([&](auto, auto) {
            failed.push_back("devices");
            keeper_->registrations(dev(), [&](auto, auto) { failed.push_back("registrations"); });
        });
        keeper_->musicOff(dev(), [&](auto) {
            failed.push_back("musicOff");
            keeper_->devices([&](auto, auto) { failed.push_back("second devices"); });
        });
    });
    // Traced: the devices handler runs and adds a registrations request, the musicOff handler runs
    // and adds a devices request, then the registrations handlers are taken and the new one fails
    // as well.
    onMain([&] { keeper_->resetAllHandlers(ErrorObject("test", 1)); });
    EXPECT_EQ(failed, (std::vector<std::string>{"devices", "musicOff", "registrations"}));
    // The remaining entry is the devices request made by the musicOff completion. It keeps waiting
    // for a reply and is not failed by this reset.
    EXPECT_EQ(keeper_->pendingKeys("devicesHandlers").size(), 1u);
    EXPECT_EQ(keeper_->pendingCount(), 1u);
}

TEST_F(RequestTableTest, ConfigureWithNoneFailsLaterRequestsAndKeepsPendingOnes) {
    onMain([&] { keeper_->restart(dev(), [](auto) {}); });
    // Removing the data source is not a reset: the first restart stays pending, while the second
    // fails at once and is never recorded by the old source.
    keeper_->configure(nullptr);
    OptionalError got;
    onMain([&] { keeper_->restart(dev(), [&](auto e) { got = e; }); });
    ASSERT_TRUE(got);
    EXPECT_TRUE(platform::archive::errorIs(*got, GearkeeperError::connectionWithDataSourceInvalid));
    EXPECT_EQ(keeper_->pendingCount(), 1u);
    EXPECT_EQ(source_->count(), 1u);
}

TEST_F(RequestTableTest, NoCompletionRunsTwiceWhenRepliesRaceTheReset) {
    // Repeated because the outcome of a single race depends on timing; many rounds let both the
    // reply and the reset come first.
    constexpr int kRounds = 200;
    // Atomic because completions can run on the race queue, on the replying thread or on the
    // thread that resets.
    std::atomic<int> completions{0};
    std::atomic<int> blockingCompletions{0};
    for (int round = 0; round < kRounds; ++round) {
        // The recorder keeps the calls of earlier rounds, so each round needs the index at which
        // its own two begin.
        const auto before = source_->count();
        auto queue = dispatch::Queue::serial("race");
        // Sent from the serial queue so that the restart's completion is delivered there, while
        // the blocking-friendly one does not depend on that queue.
        queue->sync([&] {
            keeper_->restart(dev(), [&](auto) { ++completions; });
            keeper_->updateDeviceOnlyForSyncFunction(dev(), 1, std::make_shared<DeviceCall>(),
                                                     [&](auto, auto) { ++blockingCompletions; });
        });
        std::thread replier([&] {
            source_->answer<Gearbase::ErrorCompletion>(before, std::nullopt);
            source_->answer<Gearbase::DeviceCallCompletion>(before + 1, nullptr, std::nullopt);
        });
        // Runs on the test thread at the same time as the replies. Whichever takes a handler first
        // completes it, and the other must find nothing.
        keeper_->resetAllHandlers(ErrorObject("race", 1));
        replier.join();
        // An empty block on a serial queue returns only after the blocks queued before it, so this
        // round's restart completion has run before the queue is let go.
        queue->sync([] {});
    }
    drainMain();
    // Equality checks both directions: a higher count means a completion ran twice, a lower one
    // that a request was lost between the reply and the reset.
    EXPECT_EQ(completions, kRounds);
    EXPECT_EQ(blockingCompletions, kRounds);
    EXPECT_EQ(keeper_->pendingCount(), 0u);
}

TEST_F(RequestTableTest, InitializeSentToTheControllerSendsNothing) {
    keeper_->initialize("9.9", 1, 2);
    EXPECT_EQ(source_->count(), 0u);
}

}  // namespace
}  // namespace gearkeepertest
