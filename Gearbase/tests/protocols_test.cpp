// The data-source protocols: a complete implementer, the weak
// delegate, the wire names, and what the interprocess interfaces admit.
#include <gtest/gtest.h>

#include <set>

#include "Gearbase/GearbaseError.h"
#include "Gearbase/GearbaseProtocols.h"

namespace gearbase {
namespace {

// Answers every request at once: the device "1234567890" exists, any other fails
// with deviceNotFound. Being instantiable shows that it implements every member.
class FakeDataSource final : public Gearbase {
public:
    // Gives null once the delegate's last owner has let go, so callers must test the result before
    // using it.
    std::shared_ptr<GearbaseDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<GearbaseDelegate> d) override { delegate_ = std::move(d); }

    // The version is stored, while the two integers are ignored.
    void initialize(std::string version, std::int64_t, std::int64_t) override { version_ = std::move(version); }
    void informHsPelmoraStarted(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    void devices(DevicesCompletion c) override { c({}, std::nullopt); }
    void devicesLite(DevicesLiteCompletion c) override { c({}, std::nullopt); }
    void device(std::shared_ptr<DeviceID> id, DeviceCompletion c) override { c(nullptr, check(id)); }
    void settings(std::shared_ptr<DeviceID> id, SettingsCompletion c) override { c(nullptr, check(id)); }
    // The values are empty even for the known device; just the error tells success from failure
    // here.
    void settingsAndVoicePromptLanguagesAndPhoneNames(std::shared_ptr<DeviceID> id,
                                                      SettingsAndListsCompletion c) override {
        c(nullptr, std::nullopt, std::nullopt, check(id));
    }
    void updateSettings(std::shared_ptr<DeviceID> id, std::shared_ptr<DeviceSettings> s,
                        SettingsCompletion c) override {
        // The check runs once and its result serves both arguments, so settings and error cannot
        // disagree: a known device gets its own settings object back, another gets null plus the
        // error.
        auto error = check(id);
        c(error ? nullptr : s, error);
    }
    void clearRegistrations(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    void factoryReset(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    void restart(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    // There is no device to check in a verification, so it reports success whatever files it is
    // given.
    void verifyFirmwareAtURL(FileURL, FileURL, ErrorCompletion c) override { c(std::nullopt); }
    void verifyFirmwareAtBookmark(Bytes, Bytes, ErrorCompletion c) override { c(std::nullopt); }
    void startFirmwareUpdateWithURL(std::shared_ptr<DeviceID> id, FileURL, ErrorCompletion c) override { c(check(id)); }
    void startFirmwareUpdateWithBookmark(std::shared_ptr<DeviceID> id, Bytes, ErrorCompletion c) override {
        c(check(id));
    }
    void firmwareUpdateState(std::shared_ptr<DeviceID> id, FirmwareUpdateStateCompletion c) override {
        c(nullptr, check(id));
    }
    void stopFirmwareUpdate(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    void completeFirmwareUpdate(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    void firmwareInfo(std::string, FirmwareInfoCompletion c) override { c(nullptr, std::nullopt); }
    // Answers with an empty list, which differs from the absent list that voicePromptLanguages
    // passes.
    void phoneNames(TextsCompletion c) override { c(std::vector<std::string>{}, std::nullopt); }
    void getDeviceIdFromFriendlyName(std::string, DeviceIDCompletion c) override { c(nullptr, std::nullopt); }
    void voicePromptLanguages(std::shared_ptr<DeviceID> id, IntegersCompletion c) override {
        c(std::nullopt, check(id));
    }
    void ringOn(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void ringOff(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void hookOn(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void hookOff(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void muteOn(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void muteOff(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void hold(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void unhold(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void musicOn(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    void musicPaused(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    void musicOff(std::shared_ptr<DeviceID> id, ErrorCompletion c) override { c(check(id)); }
    // Hands the same call object back whether or not the device is known, so a caller has to look
    // at the error and not at the call.
    void updateDevice(std::shared_ptr<DeviceID> id, std::uint64_t, std::shared_ptr<DeviceCall> call,
                      DeviceCallCompletion c) override {
        c(call, check(id));
    }
    // Replies with a newly made call instead of the one passed in. The spelling of the method name
    // agrees with the wire name checked in WireNames.
    void resetDeviceToDefautlState(std::shared_ptr<DeviceID> id, std::shared_ptr<DeviceCall>,
                                   DeviceCallCompletion c) override {
        c(std::make_shared<DeviceCall>(), check(id));
    }
    void endCallAndAccept(std::shared_ptr<DeviceID> id, std::uint64_t, ErrorCompletion c) override { c(check(id)); }
    void registrations(std::shared_ptr<DeviceID> id, RegistrationsCompletion c) override { c({}, check(id)); }

    // Stands in for a device being plugged in. The local shared pointer keeps the delegate alive
    // until its method returns; without a delegate, no event is built and the identifier is
    // dropped.
    void insert(std::shared_ptr<DeviceID> id) {
        if (auto d = delegate()) d->deviceDidInsert(std::make_shared<USBDeviceEvent>(std::move(id)));
    }

private:
    // Shared by the requests that name a device: nullopt means success. A null identifier is
    // tested before its key is read, and is reported with an empty string as the message
    // parameter.
    static OptionalError check(const std::shared_ptr<DeviceID>& id) {
        if (id && id->key() == "1234567890") return std::nullopt;
        return withPayload(GearbaseError::deviceNotFound, "Device not found", {id ? id->key() : ""});
    }

    // Held weakly so that the data source does not keep its delegate alive; whoever sets the
    // delegate must own it for as long as events are wanted.
    std::weak_ptr<GearbaseDelegate> delegate_;
    std::string version_;
};

// Stores the key of each inserted device in order of arrival and ignores the other events.
class RecordingDelegate final : public GearbaseDelegate {
public:
    void configMessageDidReceive(std::shared_ptr<DeviceConfigMessage>) override {}
    void callControlMessageDidReceive(std::shared_ptr<DeviceCallControlMessage>) override {}
    void updateStatusMessageDidReceive(std::shared_ptr<DeviceUpdateStatusMessage>) override {}
    void deviceStatusDidChange(std::shared_ptr<USBDeviceStatusEvent>) override {}
    void deviceDidInsert(std::shared_ptr<USBDeviceEvent> e) override { inserted.push_back(e->deviceId()->key()); }
    void deviceDidRemove(std::shared_ptr<USBDeviceEvent>) override {}

    std::vector<std::string> inserted;
};

TEST(GearbaseProtocolsTest, EmptyIdentifierFindsNoDevice) {
    FakeDataSource source;
    // The fake calls its completions before returning, so the lambdas may capture this local by
    // reference and the count can be checked right after the requests. It also catches a
    // completion that never ran, whose inner checks would otherwise be skipped unnoticed.
    int calls = 0;
    source.restart(DeviceID::empty(), [&](OptionalError error) {
        ++calls;
        // A fatal assertion leaves just the lambda, not the test, but that is enough to protect
        // the dereference on the next line.
        ASSERT_TRUE(error);
        EXPECT_EQ(gearbaseErrorPayloadOrDefault(*error).at("apiErrorType"), "ERROR_DEVICE_NOT_FOUND");
    });
    source.restart(DeviceID::fromKey(std::string("1234567890")), [&](OptionalError error) {
        ++calls;
        EXPECT_FALSE(error);
    });
    EXPECT_EQ(calls, 2);
}

TEST(GearbaseProtocolsTest, DelegateIsHeldWeakly) {
    FakeDataSource source;
    auto delegate = std::make_shared<RecordingDelegate>();
    source.setDelegate(delegate);
    source.insert(DeviceID::fromKey(std::string("ABC")));
    EXPECT_EQ(delegate->inserted, std::vector<std::string>{"ABC"});
    // A weak watcher can report whether anything still owns the delegate without owning it itself.
    // After the reset it must have expired, which shows that neither setDelegate nor the earlier
    // insert kept a strong reference.
    std::weak_ptr<RecordingDelegate> watch = delegate;
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(source.delegate());
    source.insert(DeviceID::fromKey(std::string("DEF")));  // dropped, no crash
}

// Positions are pinned along with texts, so adding, removing or moving a name ahead of index 36
// fails here even if the spelling is right.
TEST(GearbaseProtocolsTest, WireNames) {
    EXPECT_EQ(kGearbaseWireNames.front(), "delegate");
    EXPECT_EQ(kGearbaseWireNames[2], "initializeWithVersion:mmiProvider:sysProvider:");
    EXPECT_EQ(kGearbaseWireNames[36], "resetDeviceToDefautlStateFor:call:completion:");
    EXPECT_EQ(kGearbaseWireNames.back(), "registrationsFor:completion:");
    // A set drops duplicates, so a name listed twice would make it smaller than the array.
    std::set<std::string_view> unique(kGearbaseWireNames.begin(), kGearbaseWireNames.end());
    EXPECT_EQ(unique.size(), kGearbaseWireNames.size());
    EXPECT_EQ(kGearbaseDelegateWireNames[3], "deviceStatusDidChange:");
}

TEST(GearbaseProtocolsTest, InterfacesAdmitWhatCrossesThem) {
    // The three sets limit which classes may be unpacked in each direction: arguments of requests,
    // replies to them, and events sent to the delegate. Names must match exactly as written, for
    // example "LEDSEttings" beside the C++ type LEDSettings.
    auto requests = gearbaseRequestClasses();
    for (const char* name : {"DeviceID", "DeviceSettings", "GeneralSettings", "EHSSettings", "AudioPromptSettings",
                             "LEDSEttings", "WiredHSLED", "DeviceCall"})
        EXPECT_TRUE(requests.contains(name)) << name;
    // Device is admitted in replies but not in requests, where a device is named by its DeviceID.
    EXPECT_FALSE(requests.contains("Device"));

    auto replies = gearbaseReplyClasses();
    for (const char* name : {"ErrorObject", "Device", "DeviceLite", "Registration", "DeviceSettings", "LEDSEttings",
                             "FirmwareUpdateState", "FirmwareInfo", "DeviceID", "DeviceCall", "USBDeviceStatus"})
        EXPECT_TRUE(replies.contains(name)) << name;

    auto events = gearbaseDelegateClasses();
    for (const char* name : {"DeviceConfigMessage", "DeviceCallControlMessage", "DeviceUpdateStatusMessage",
                             "USBDeviceStatusEvent", "USBDeviceEvent", "DeviceID", "USBDeviceStatus"})
        EXPECT_TRUE(events.contains(name)) << name;
    // Settings travel in requests and replies, never as an event, so the delegate's set must leave
    // them out.
    EXPECT_FALSE(events.contains("DeviceSettings"));

    // A request argument made of everything it may hold crosses intact; a reply
    // record sent where only requests are admitted does not.
    DeviceSettings tree(std::make_shared<GeneralSettings>(GeneralSettings::Fields{
                            .ehsSettings = std::make_shared<EHSSettings>(RingtoneType::ringtone_1, 1, "P", "S")}),
                        std::make_shared<LEDSettings>(std::make_shared<WiredHSLED>(LedColorsType::red, std::nullopt)),
                        std::make_shared<AudioPromptSettings>(1031, true, std::nullopt, std::nullopt, std::nullopt),
                        std::vector<std::int64_t>{1031}, std::vector<std::string>{"P"});
    // The identifier is set after construction, so that the archived tree holds a DeviceID as well
    // as the nested settings.
    tree.setDeviceId(DeviceID::fromKey(std::string("1234567890")));
    auto data = platform::archive::archivedData(tree);
    // Unpacking is given the request set instead of one expected type, so the result comes back as
    // a general object and is cast below. A rejected class or a wrong type both end as a null
    // pointer, which the assertion stops before it is dereferenced.
    auto object = platform::archive::unarchivedObject(data, requests);
    auto back = std::dynamic_pointer_cast<DeviceSettings>(object);
    ASSERT_TRUE(back);
    // Reads one value from each of the three branches, the first two lying two levels deep, to
    // show that nested objects were restored and not just the outer one.
    EXPECT_EQ(back->general()->ehsSettings()->phoneName(), "P");
    EXPECT_EQ(back->ledSettings()->wiredHSLED()->callLED(), LedColorsType::red);
    EXPECT_EQ(back->audioPrompt()->voicePromptLanguage(), 1031);

    // FirmwareUpdateState belongs to the reply set. Unpacked against the request set it yields an
    // empty result, not an exception, so a receiver has to test what it gets.
    FirmwareUpdateState state(5, UpdateState::writing);
    EXPECT_FALSE(platform::archive::unarchivedObject(platform::archive::archivedData(state), requests));
}

}  // namespace
}  // namespace gearbase
