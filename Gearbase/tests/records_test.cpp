// Device records and event records: JSON forms, archive
// round trips, and the failures of both.
#include <gtest/gtest.h>

#include "Gearbase/DeviceRecords.h"
#include "Gearbase/EventRecords.h"
#include "Platform/Hid/HidReturn.h"
#include "RecordTestSupport.h"

namespace gearbase {
namespace {

using coding::DecodingError;
using coding::Json;
using testing::archiveRoundTrip;
using testing::expectJSONFailures;
using testing::readJSON;
using testing::unarchiveEdited;
using testing::unarchiveWithout;
using ArchiveJson = nlohmann::json;  // the archive's wire form, edited by the tests

// Sixteen characters, so that key and serial number differ: the JSON tests below see the first
// ten, 1234567890, as the key beside the full serial number. With two equal strings, a mix-up of
// the two fields would go unnoticed.
std::shared_ptr<DeviceID> base() { return DeviceID::fromSerialNumber(std::string("1234567890ABCDEF")); }
// The bytes 1, 42, 255, 0, 155 become 012AFF009B, two hex digits each, as both key and serial
// number. The 1 and the 0 need a padding zero, and 255 and 155 lie above the signed char range, so
// a formatting slip on either side shows up in the text.
std::shared_ptr<DeviceID> handset() { return DeviceID::fromIPUI({1, 42, 255, 0, 155}); }
// The defaults give a plain success status with code 0, for tests that need a status but do not
// look at it closely.
std::shared_ptr<USBDeviceStatus> status(USBStatusCategory c = USBStatusCategory::hidSuccess, std::int32_t code = 0) {
    return std::make_shared<USBDeviceStatus>(c, code);
}

// Two null ids count as equal, which the optional registration id of a device needs. The assertion
// comes first so that the early return covers both pointers and nothing null is dereferenced. A
// failed ASSERT leaves only this helper; the calling test carries on.
void expectSameId(const std::shared_ptr<DeviceID>& a, const std::shared_ptr<DeviceID>& b) {
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a) return;
    EXPECT_EQ(a->key(), b->key());
    EXPECT_EQ(a->serialNumber(), b->serialNumber());
}

// Unlike the id comparison, null fails here even when both sides are null, because each caller
// expects a status to be present.
void expectSameStatus(const std::shared_ptr<USBDeviceStatus>& a, const std::shared_ptr<USBDeviceStatus>& b) {
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->category(), b->category());
    EXPECT_EQ(a->errorCode(), b->errorCode());
}

// ---- USBDeviceStatus --------------------------------------------------------------

TEST(USBDeviceStatusTest, ErrorCodeIsWrittenAsUSBStatusError) {
    // JSON does not carry the raw code but a small number: 0 stays 0, exclusive access becomes 2,
    // not open becomes 3, and the other codes tried become 1. The rows -1 and 5 show that a code
    // without a number of its own falls back to 1 and is not passed through.
    struct Row {
        std::int32_t code;
        int written;
    } rows[] = {{0, 0},  {platform::hid::kIOReturnExclusiveAccess, 2}, {platform::hid::kIOReturnNotOpen, 3},
                {-1, 1}, {platform::hid::kIOReturnError, 1},           {5, 1}};
    for (auto row : rows) {
        USBDeviceStatus s(USBStatusCategory::hidWriteError, row.code);
        // The text is compared as a whole, so the order of the keys counts as well as their
        // values.
        EXPECT_EQ(s.toJSON().dump(), R"({"category":"HidWriteError","errorCode":)" + std::to_string(row.written) + "}");
    }
}

// Writing to JSON loses information. The not-open code goes out as 3 and comes back as the plain
// number 3; reading does not turn it into the platform code again.
TEST(USBDeviceStatusTest, DecodingKeepsTheWrittenNumber) {
    USBDeviceStatus s(USBStatusCategory::hidWriteError, platform::hid::kIOReturnNotOpen);
    auto r = readJSON<USBDeviceStatus>(s.toJSON().dump());
    ASSERT_TRUE(r.value) << r.description();
    EXPECT_EQ(r.value->category(), USBStatusCategory::hidWriteError);
    EXPECT_EQ(r.value->errorCode(), 3);
}

TEST(USBDeviceStatusTest, DecodingFailures) {
    // Each row holds the input, the kind of error, its description and the path to the faulty
    // value. The path names the field when its value is bad, but is empty when the root object
    // itself is at fault, either for lacking a key or for being an array. Numbers that cannot be
    // an Int32, such as 1031.5 or 4294967296 (2 to the power 32), are corrupted data, while true
    // is a type mismatch. Category names are case-sensitive: HidSuccess is read, hidSuccess is
    // refused.
    expectJSONFailures<USBDeviceStatus>({
        {R"({"errorCode":0})", DecodingError::Kind::keyNotFound,
         R"(No value associated with key CodingKeys(stringValue: "category", intValue: nil) ("category").)", ""},
        {R"({"category":"HidSuccess","errorCode":1031.5})", DecodingError::Kind::dataCorrupted,
         "Parsed JSON number <1031.5> does not fit in Int32.", "errorCode"},
        {R"({"category":"HidSuccess","errorCode":true})", DecodingError::Kind::typeMismatch,
         "Expected to decode Int32 but found a number instead.", "errorCode"},
        {R"({"category":"HidSuccess","errorCode":4294967296})", DecodingError::Kind::dataCorrupted,
         "Parsed JSON number <4294967296> does not fit in Int32.", "errorCode"},
        {R"({"category":1,"errorCode":0})", DecodingError::Kind::typeMismatch,
         "Expected to decode String but found a number instead.", "category"},
        {R"({"category":"hidSuccess","errorCode":0})", DecodingError::Kind::dataCorrupted,
         "Undefined USBStatusCategory raw value: hidSuccess", "category"},
        {R"([1])", DecodingError::Kind::typeMismatch,
         "Expected to decode Dictionary<String, Any> but found an array instead.", ""},
    });
}

// In contrast to JSON, the archive stores the code itself, so the exclusive-access code returns
// unchanged and not as 2.
TEST(USBDeviceStatusTest, ArchiveKeepsCategoryAndExactCode) {
    USBDeviceStatus s(USBStatusCategory::hidReadError, platform::hid::kIOReturnExclusiveAccess);
    auto back = archiveRoundTrip(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->category(), USBStatusCategory::hidReadError);
    EXPECT_EQ(back->errorCode(), platform::hid::kIOReturnExclusiveAccess);
}

TEST(USBDeviceStatusTest, ArchiveWithBadOrMissingEntriesDecodesToNoObject) {
    USBDeviceStatus s(USBStatusCategory::hidSuccess, 0);
    EXPECT_FALSE(unarchiveWithout(s, "category"));
    EXPECT_FALSE(unarchiveWithout(s, "errorCode"));
    // In the archive the category is an integer. The value 2 is accepted further down, so 3 is
    // just past the end and -1 just before the start. The string "1" and the floating-point 1.0
    // are refused although they look like a valid number, because the kind of the entry counts
    // too.
    for (ArchiveJson bad : {ArchiveJson(3), ArchiveJson(-1), ArchiveJson("1"), ArchiveJson(1.0)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(unarchiveEdited(s, [&](ArchiveJson& f) { f["category"] = bad; }));
    }
    EXPECT_FALSE(unarchiveEdited(s, [](ArchiveJson& f) { f["errorCode"] = "0"; }));
    // 2 to the power 40 does not fit in 32 bits, and its low 32 bits are all zero. If the reader
    // cut it down instead of refusing it, the result would be 0, which looks like a normal code.
    EXPECT_FALSE(unarchiveEdited(s, [](ArchiveJson& f) { f["errorCode"] = std::int64_t{1} << 40; }));
    // The counterpart to the refusals: a valid edit still decodes, so the failures above come from
    // the bad values and not from the editing itself.
    EXPECT_EQ(unarchiveEdited(s, [](ArchiveJson& f) { f["category"] = 2; })->category(),
              USBStatusCategory::hidWriteError);
}

// ---- FirmwareUpdateState ----------------------------------------------------------

TEST(FirmwareUpdateStateTest, StateIsWrittenOnlyWhenPresent) {
    // An absent state leaves out its key altogether instead of writing null. When present, it
    // comes before the percentage.
    EXPECT_EQ(FirmwareUpdateState(40, std::nullopt).toJSON().dump(), R"({"percent":40})");
    EXPECT_EQ(FirmwareUpdateState(100, UpdateState::upToDate).toJSON().dump(), R"({"state":"UpToDate","percent":100})");

    // A missing key and an explicit null mean the same for an optional field: no state.
    for (const char* text : {R"({"percent":40})", R"({"percent":40,"state":null})"}) {
        auto r = readJSON<FirmwareUpdateState>(text);
        ASSERT_TRUE(r.value) << r.description();
        EXPECT_EQ(r.value->percent(), 40);
        EXPECT_FALSE(r.value->state());
    }
    // The key "other" belongs to no field and is skipped, whatever its value.
    auto r = readJSON<FirmwareUpdateState>(R"({"state":"Erasing","percent":3,"other":[1]})");
    ASSERT_TRUE(r.value) << r.description();
    EXPECT_EQ(r.value->state(), UpdateState::erasing);

    // Leniency ends at absence: a state that is present but unknown fails the read. The percentage
    // is required, and the string "40" is not converted to a number.
    EXPECT_EQ(readJSON<FirmwareUpdateState>(R"({"state":"Done","percent":3})").description(),
              "Undefined UpdateState raw value: Done");
    EXPECT_EQ(readJSON<FirmwareUpdateState>(R"({"state":"Erasing"})").error->kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(readJSON<FirmwareUpdateState>(R"({"percent":"40"})").description(),
              "Expected to decode Int but found a string/data instead.");
}

TEST(FirmwareUpdateStateTest, ArchiveRoundTrip) {
    // Both the absent and the present state must survive. The percentage of -7 shows that the
    // archive neither clamps nor rejects values outside 0 to 100.
    for (auto state : {std::optional<UpdateState>(), std::optional(UpdateState::verifying)}) {
        auto back = archiveRoundTrip(FirmwareUpdateState(-7, state));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->percent(), -7);
        EXPECT_EQ(back->state(), state);
    }
    FirmwareUpdateState s(1, UpdateState::writing);
    EXPECT_FALSE(unarchiveWithout(s, "percent"));
    // A bad number in an optional entry spoils the whole record; it is not read as an absent
    // state.
    EXPECT_FALSE(unarchiveEdited(s, [](ArchiveJson& f) { f["state"] = 8; }));
}

// ---- Registration and DeviceLite --------------------------------------------------

TEST(RegistrationTest, ConnectedAndHasIPUI) {
    // The answer needs both a connection and a full identifier. The five bytes of handset()
    // qualify, while the empty id and a four-byte one do not, even when connected.
    EXPECT_TRUE(Registration("PP", handset(), true).connectedAndHasIPUI());
    EXPECT_FALSE(Registration("PP", DeviceID::empty(), true).connectedAndHasIPUI());
    EXPECT_FALSE(Registration("PP", DeviceID::fromIPUI({1, 2, 3, 4}), true).connectedAndHasIPUI());
    // The result follows the current flag, so changing the connection afterwards changes the
    // answer without building a new registration.
    Registration r("PP", handset(), false);
    EXPECT_FALSE(r.connectedAndHasIPUI());
    r.setIsConnected(true);
    EXPECT_TRUE(r.connectedAndHasIPUI());
}

TEST(RegistrationTest, JsonHoldsIpuiAsNestedObject) {
    Registration r("Handset 1", handset(), true);
    EXPECT_EQ(
        r.toJSON().dump(),
        R"({"modelNamePP":"Handset 1","ipui":{"key":"012AFF009B","serialNumber":"012AFF009B"},"isConnected":true})");
    // The expected text above fixes the written form; reading that same output back then checks
    // that the nested id is rebuilt with both of its parts.
    auto back = readJSON<Registration>(r.toJSON().dump());
    ASSERT_TRUE(back.value) << back.description();
    EXPECT_EQ(back.value->modelNamePP(), "Handset 1");
    expectSameId(back.value->ipui(), r.ipui());
    EXPECT_TRUE(back.value->isConnected());

    auto archived = archiveRoundTrip(r);
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->modelNamePP(), "Handset 1");
    expectSameId(archived->ipui(), r.ipui());
    EXPECT_TRUE(archived->isConnected());
    // The identifier entry is required in the archive, so a registration without it gives no
    // object instead of one with a null id.
    EXPECT_FALSE(unarchiveWithout(r, "ipui"));
}

TEST(RegistrationTest, BooleansAndIntegersStayApart) {
    // The number 1 is not taken as true. The id is complete here, so the only thing left to fail
    // is the flag, and the path confirms it.
    auto r = readJSON<Registration>(R"({"modelNamePP":"x","ipui":{"key":"k","serialNumber":"s"},"isConnected":1})");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(r.description(), "Expected to decode Bool but found a number instead.");
    EXPECT_EQ(r.path(), "isConnected");
}

TEST(RegistrationTest, NestedIdentifierErrorsPassThrough) {
    // The path stops at the object that lacks the entry, "ipui", and the missing name is held
    // separately in the error's key. A test that looked for "ipui.serialNumber" as the path would
    // fail.
    auto r = readJSON<Registration>(R"({"modelNamePP":"x","ipui":{"key":"k"},"isConnected":true})");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(r.error->key(), "serialNumber");
    EXPECT_EQ(r.path(), "ipui");
}

TEST(DeviceLiteTest, JsonAndArchiveRoundTrips) {
    // Code 0 is chosen because JSON writes it as 0, so the status can be compared field for field
    // after reading. A platform code such as not open would come back as 3 and differ.
    DeviceLite lite(base(), "Base 10", status(USBStatusCategory::hidReadError, 0));
    EXPECT_EQ(lite.toJSON().dump(),
              R"({"deviceId":{"key":"1234567890","serialNumber":"1234567890ABCDEF"},"modelName":"Base 10",)"
              R"("usbStatus":{"category":"HidReadError","errorCode":0}})");
    auto r = readJSON<DeviceLite>(lite.toJSON().dump());
    ASSERT_TRUE(r.value) << r.description();
    expectSameId(r.value->deviceId(), lite.deviceId());
    EXPECT_EQ(r.value->modelName(), "Base 10");
    expectSameStatus(r.value->usbStatus(), lite.usbStatus());

    auto archived = archiveRoundTrip(lite);
    ASSERT_TRUE(archived);
    expectSameId(archived->deviceId(), lite.deviceId());
    EXPECT_EQ(archived->modelName(), "Base 10");
    expectSameStatus(archived->usbStatus(), lite.usbStatus());
    // None of the three entries is optional. The key is streamed into the message so that a
    // failure tells which one was wrongly let through.
    for (const char* key : {"deviceId", "modelName", "usbStatus"}) EXPECT_FALSE(unarchiveWithout(lite, key)) << key;

    auto missing = readJSON<DeviceLite>(R"({"deviceId":{"key":"k","serialNumber":"s"},"modelName":"m"})");
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.description(),
              R"(No value associated with key CodingKeys(stringValue: "usbStatus", intValue: nil) ("usbStatus").)");
    // Errors from a nested record keep their own description, while the path grows from the
    // outside in, joined by dots: usbStatus, then category.
    auto nested = readJSON<DeviceLite>(
        R"({"deviceId":{"key":"k","serialNumber":"s"},"modelName":"m","usbStatus":{"category":"Busy","errorCode":0}})");
    EXPECT_EQ(nested.description(), "Undefined USBStatusCategory raw value: Busy");
    EXPECT_EQ(nested.path(), "usbStatus.category");
}

// ---- Device and FirmwareInfo ------------------------------------------------------

std::shared_ptr<Device> fullDevice() {
    // Each pair of like fields gets different values, such as 1.2.3 and 4.5.6 for the two firmware
    // versions, so that a swap in the long argument list or in the archive shows. Charging is
    // false and not true, which tests that a present false is not mistaken for an absent value.
    return std::make_shared<Device>(
        base(), handset(), "Base", std::string("Headset"), std::string("Speaker"), "1.2.3", std::string("4.5.6"),
        "2024-01-02", std::string("2024-03-04"), SmartReleaseHeadsetType::stereo,
        status(USBStatusCategory::hidWriteError, platform::hid::kIOReturnNotOpen), false, BatteryStatusType::twenty);
}

std::shared_ptr<Device> sparseDevice() {
    // Everything that may be absent is absent: the registration id as a null pointer, the rest as
    // empty optionals. What remains is the set of values a device must have, matching the entries
    // the archive test treats as required.
    return std::make_shared<Device>(base(), nullptr, "Base", std::nullopt, std::nullopt, "1.2.3", std::nullopt,
                                    "2024-01-02", std::nullopt, SmartReleaseHeadsetType::none, status(), std::nullopt,
                                    std::nullopt);
}

// Compares through the getters, one by one. A field added to the device has to be added here too,
// or the archive round trip would pass without checking it. The registration id may be null on
// both sides; the status may not.
void expectSameDevice(const Device& a, const Device& b) {
    expectSameId(a.deviceId(), b.deviceId());
    expectSameId(a.registrationId(), b.registrationId());
    EXPECT_EQ(a.modelNameFP(), b.modelNameFP());
    EXPECT_EQ(a.modelNamePP(), b.modelNamePP());
    EXPECT_EQ(a.modelNameSpeakerphone(), b.modelNameSpeakerphone());
    EXPECT_EQ(a.firmwareVersionFP(), b.firmwareVersionFP());
    EXPECT_EQ(a.firmwareVersionPP(), b.firmwareVersionPP());
    EXPECT_EQ(a.firmwareBuildDateFP(), b.firmwareBuildDateFP());
    EXPECT_EQ(a.firmwareBuildDatePP(), b.firmwareBuildDatePP());
    EXPECT_EQ(a.smartReleaseHeadset(), b.smartReleaseHeadset());
    expectSameStatus(a.usbStatus(), b.usbStatus());
    EXPECT_EQ(a.batteryCharging(), b.batteryCharging());
    EXPECT_EQ(a.batteryLevel(), b.batteryLevel());
}

TEST(DeviceTest, OptionalFieldsReadBackAbsent) {
    auto d = sparseDevice();
    EXPECT_FALSE(d->registrationId());
    EXPECT_FALSE(d->modelNamePP());
    EXPECT_FALSE(d->modelNameSpeakerphone());
    EXPECT_FALSE(d->firmwareVersionPP());
    EXPECT_FALSE(d->firmwareBuildDatePP());
    EXPECT_FALSE(d->batteryCharging());
    EXPECT_FALSE(d->batteryLevel());
    // The battery values can be filled in after construction, turning an absent field into a
    // present one.
    d->setBatteryLevel(BatteryStatusType::full);
    d->setBatteryCharging(true);
    EXPECT_EQ(d->batteryLevel(), BatteryStatusType::full);
    EXPECT_EQ(d->batteryCharging(), true);
}

TEST(DeviceTest, ArchiveRoundTripFieldForField) {
    // The full device checks that values survive; the sparse one checks that absence survives and
    // is not replaced by a default.
    for (const auto& d : {fullDevice(), sparseDevice()}) {
        auto back = archiveRoundTrip(*d);
        ASSERT_TRUE(back);
        expectSameDevice(*back, *d);
    }
    auto d = fullDevice();
    // The entries without which no device is built. They are taken out of a full device one at a
    // time, so each refusal has a single cause.
    for (const char* key :
         {"deviceId", "modelNameFP", "firmwareVersionFP", "firmwareBuildDateFP", "smartReleaseHeadset", "usbStatus"})
        EXPECT_FALSE(unarchiveWithout(*d, key)) << key;
    // An optional entry left out reads as absent.
    auto noLevel = unarchiveWithout(*d, "batteryLevel");
    ASSERT_TRUE(noLevel);
    EXPECT_FALSE(noLevel->batteryLevel());
    // An optional entry may be left out but not be wrong: a level of 7 is refused, and so is the
    // number 1 where a boolean belongs. Either one costs the whole device, not just the field.
    EXPECT_FALSE(unarchiveEdited(*d, [](ArchiveJson& f) { f["batteryLevel"] = 7; }));
    EXPECT_FALSE(unarchiveEdited(*d, [](ArchiveJson& f) { f["batteryCharging"] = 1; }));
}

TEST(FirmwareInfoTest, ArchiveRoundTrip) {
    FirmwareInfo info("0x1234", "Base", "2024-05-06 07:08");
    // Renaming before archiving shows that the current name is stored, not the one given at
    // construction. The file fields are still unset here and have to come back absent.
    info.setModelName("Base 2");
    auto back = archiveRoundTrip(info);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->deviceIdentifier(), "0x1234");
    EXPECT_EQ(back->modelName(), "Base 2");
    EXPECT_EQ(back->buildTime(), "2024-05-06 07:08");
    EXPECT_FALSE(back->fullPath());
    EXPECT_FALSE(back->fileSize());

    info.setFullPath("/tmp/fw.bin");
    info.setFileName("fw.bin");
    // 2 to the power 33 is 8589934592, more than 32 bits can hold. Cut to 32 bits it would become
    // 0, so the comparison below catches any narrowing on the way.
    info.setFileSize(std::uint64_t{1} << 33);
    back = archiveRoundTrip(info);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fullPath(), "/tmp/fw.bin");
    EXPECT_EQ(back->fileName(), "fw.bin");
    EXPECT_EQ(back->fileSize(), std::uint64_t{1} << 33);
    EXPECT_FALSE(unarchiveWithout(info, "buildTime"));
}

// ---- event records ----------------------------------------------------------------

TEST(EventRecordsTest, CallControlMessageJson) {
    // Without a command the key hsCommand is not written, but callIdentifier is, even though it is
    // 0.
    DeviceCallControlMessage hookOn(base(), HeadsetEventType::hookOn, std::nullopt);
    EXPECT_EQ(hookOn.callIdentifier(), 0u);
    EXPECT_EQ(
        hookOn.toJSON().dump(),
        R"({"deviceId":{"key":"1234567890","serialNumber":"1234567890ABCDEF"},"hsEvent":"HookOn","callIdentifier":0})");

    DeviceCallControlMessage accepted(base(), HeadsetEventType::commandAccepted, HeadsetCommandType::ringOn);
    EXPECT_EQ(accepted.toJSON()["hsCommand"], "RingOn");

    // The input says 7, yet the record reports 0: the call identifier is written but not taken
    // over when reading.
    auto r = readJSON<DeviceCallControlMessage>(
        R"({"deviceId":{"key":"k","serialNumber":"s"},"hsEvent":"CommandRejected","hsCommand":"MusicOff","callIdentifier":7})");
    ASSERT_TRUE(r.value) << r.description();
    EXPECT_EQ(r.value->hsEvent(), HeadsetEventType::commandRejected);
    EXPECT_EQ(r.value->hsCommand(), HeadsetCommandType::musicOff);
    EXPECT_EQ(r.value->callIdentifier(), 0u);

    // The identifier may therefore be missing or even be a string without failing the read. The
    // command is optional, so a missing key and null both leave it absent.
    for (const char* text :
         {R"({"deviceId":{"key":"k","serialNumber":"s"},"hsEvent":"Redial"})",
          R"({"deviceId":{"key":"k","serialNumber":"s"},"hsEvent":"Redial","hsCommand":null,"callIdentifier":"x"})"}) {
        auto plain = readJSON<DeviceCallControlMessage>(text);
        ASSERT_TRUE(plain.value) << plain.description();
        EXPECT_FALSE(plain.value->hsCommand());
    }
    // Redial is a valid event but not a valid command. The two fields have separate sets of names,
    // and the error gives the set that refused the value.
    EXPECT_EQ(readJSON<DeviceCallControlMessage>(
                  R"({"deviceId":{"key":"k","serialNumber":"s"},"hsEvent":"Redial","hsCommand":"Redial"})")
                  .description(),
              "Undefined HeadsetCommandTypeName raw value: Redial");
}

TEST(EventRecordsTest, ConfigAndUpdateStatusMessages) {
    DeviceConfigMessage config(base(), ConfigMessageType::registrationsStatus);
    EXPECT_EQ(config.toJSON()["hsMessage"], "RegistrationsStatus");
    auto back = readJSON<DeviceConfigMessage>(config.toJSON().dump());
    ASSERT_TRUE(back.value) << back.description();
    EXPECT_EQ(back.value->hsMessage(), ConfigMessageType::registrationsStatus);

    // The message type is required, unlike the command of a call control message, and its name
    // must be a known one.
    auto missing = readJSON<DeviceConfigMessage>(R"({"deviceId":{"key":"k","serialNumber":"s"}})");
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(missing.error->key(), "hsMessage");
    EXPECT_EQ(
        readJSON<DeviceConfigMessage>(R"({"deviceId":{"key":"k","serialNumber":"s"},"hsMessage":"x"})").description(),
        "Undefined ConfigMessageType raw value: x");

    // The key is hsCommand, as in the call control message, but the values come from a different
    // enum, so the two records cannot be read in place of each other by key alone.
    DeviceUpdateStatusMessage update(base(), DeviceUpdateStatusCommandType::muteOff);
    EXPECT_EQ(update.toJSON()["hsCommand"], "MuteOff");
    auto u = readJSON<DeviceUpdateStatusMessage>(update.toJSON().dump());
    ASSERT_TRUE(u.value) << u.description();
    EXPECT_EQ(u.value->hsCommand(), DeviceUpdateStatusCommandType::muteOff);
}

TEST(EventRecordsTest, UsbEventsJson) {
    USBDeviceEvent inserted(base());
    EXPECT_EQ(inserted.toJSON().dump(), R"({"deviceId":{"key":"1234567890","serialNumber":"1234567890ABCDEF"}})");
    // The nested status follows the same rule as a status on its own: the exclusive-access code is
    // written as 2 and read back as the number 2.
    USBDeviceStatusEvent changed(base(),
                                 status(USBStatusCategory::hidReadError, platform::hid::kIOReturnExclusiveAccess));
    EXPECT_EQ(changed.toJSON()["usbStatus"].dump(), R"({"category":"HidReadError","errorCode":2})");
    auto r = readJSON<USBDeviceStatusEvent>(changed.toJSON().dump());
    ASSERT_TRUE(r.value) << r.description();
    EXPECT_EQ(r.value->usbStatus()->errorCode(), 2);
    EXPECT_EQ(readJSON<USBDeviceEvent>("{}").error->key(), "deviceId");
}

TEST(EventRecordsTest, ArchiveRoundTripsFieldForField) {
    auto cc = archiveRoundTrip(
        DeviceCallControlMessage(base(), HeadsetEventType::commandAccepted, HeadsetCommandType::musicPaused));
    ASSERT_TRUE(cc);
    expectSameId(cc->deviceId(), base());
    EXPECT_EQ(cc->hsEvent(), HeadsetEventType::commandAccepted);
    EXPECT_EQ(cc->hsCommand(), HeadsetCommandType::musicPaused);
    // Runs the archive without a command too, as absence has to survive there just as it does in
    // JSON.
    auto ccPlain = archiveRoundTrip(DeviceCallControlMessage(base(), HeadsetEventType::muteOff, std::nullopt));
    ASSERT_TRUE(ccPlain);
    EXPECT_FALSE(ccPlain->hsCommand());

    auto config = archiveRoundTrip(DeviceConfigMessage(base(), ConfigMessageType::batteryChargeStatusUpdate));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->hsMessage(), ConfigMessageType::batteryChargeStatusUpdate);

    auto update = archiveRoundTrip(DeviceUpdateStatusMessage(handset(), DeviceUpdateStatusCommandType::muteOn));
    ASSERT_TRUE(update);
    expectSameId(update->deviceId(), handset());
    EXPECT_EQ(update->hsCommand(), DeviceUpdateStatusCommandType::muteOn);

    auto inserted = archiveRoundTrip(USBDeviceEvent(base()));
    ASSERT_TRUE(inserted);
    expectSameId(inserted->deviceId(), base());

    // The code -77 is none of the numbers 0 to 3 that JSON uses for errors, so getting it back
    // shows that the nested status is archived with its raw code.
    USBDeviceStatusEvent statusEvent(base(), status(USBStatusCategory::hidReadError, -77));
    auto changed = archiveRoundTrip(statusEvent);
    ASSERT_TRUE(changed);
    expectSameStatus(changed->usbStatus(), statusEvent.usbStatus());

    // Each record is tried without an entry it requires, and the last with a number that its
    // command enum does not accept. In all of these the reader gives no object instead of a partly
    // filled one.
    EXPECT_FALSE(unarchiveWithout(statusEvent, "usbStatus"));
    EXPECT_FALSE(unarchiveWithout(USBDeviceEvent(base()), "deviceId"));
    EXPECT_FALSE(unarchiveWithout(DeviceConfigMessage(base(), ConfigMessageType::smartReleaseStatus), "hsMessage"));
    EXPECT_FALSE(unarchiveEdited(DeviceUpdateStatusMessage(base(), DeviceUpdateStatusCommandType::muteOn),
                                 [](ArchiveJson& f) { f["hsCommand"] = 2; }));
}

TEST(DeviceCallTest, DescriptionAndArchive) {
    DeviceCall fresh;
    // A new call starts with every flag false and a count of zero. The text is matched exactly,
    // including the space that begins each line after the first.
    EXPECT_EQ(fresh.description(),
              "isMuted = false\n isHeld = false\n isInCall = false\n isRinging = false\n isEnded = false\n"
              " hasRinging = false\n hasActiveCall = false\n activeCallMuted = false\n hasHeldCall = false\n"
              " heldCallMuted = false\n numberOfCalls = 0");

    DeviceCall call;
    call.isInCall = true;
    call.hasHeldCall = true;
    call.heldCallMuted = true;
    call.numberOfCalls = 2;
    auto back = archiveRoundTrip(call);
    ASSERT_TRUE(back);
    // Comparing the descriptions covers all the printed fields at once. The next check makes sure
    // that the text really carries the count of 2; otherwise two descriptions with default values
    // would match as well.
    EXPECT_EQ(back->description(), call.description());
    EXPECT_NE(back->description().find(" numberOfCalls = 2"), std::string::npos);
    // Flags are required entries: a missing one is not read as false.
    EXPECT_FALSE(unarchiveWithout(call, "heldCallMuted"));
}

TEST(RecordRegistrationTest, RuntimeNamesArePlainTypeNames) {
    using platform::archive::classNameOf;
    // The names carry no namespace. The test after this one admits classes by plain strings of the
    // same form, so renaming a registration also affects callers that list the classes they
    // accept.
    EXPECT_EQ(classNameOf<Device>(), "Device");
    EXPECT_EQ(classNameOf<DeviceLite>(), "DeviceLite");
    EXPECT_EQ(classNameOf<Registration>(), "Registration");
    EXPECT_EQ(classNameOf<USBDeviceStatus>(), "USBDeviceStatus");
    EXPECT_EQ(classNameOf<FirmwareInfo>(), "FirmwareInfo");
    EXPECT_EQ(classNameOf<FirmwareUpdateState>(), "FirmwareUpdateState");
    EXPECT_EQ(classNameOf<DeviceConfigMessage>(), "DeviceConfigMessage");
    EXPECT_EQ(classNameOf<DeviceCallControlMessage>(), "DeviceCallControlMessage");
    EXPECT_EQ(classNameOf<DeviceUpdateStatusMessage>(), "DeviceUpdateStatusMessage");
    EXPECT_EQ(classNameOf<USBDeviceEvent>(), "USBDeviceEvent");
    EXPECT_EQ(classNameOf<USBDeviceStatusEvent>(), "USBDeviceStatusEvent");
    EXPECT_EQ(classNameOf<DeviceCall>(), "DeviceCall");
}

TEST(RecordRegistrationTest, DisallowedClassesDecodeToNoObject) {
    // A Device archive read where only events are admitted yields nothing.
    auto data = platform::archive::archivedData(*fullDevice());
    // The same bytes are read twice. The second read succeeds, which proves that the data is sound
    // and that the first was refused only because Device was not on the list.
    EXPECT_FALSE(platform::archive::unarchivedObject(data, {"USBDeviceEvent"}));
    EXPECT_TRUE(platform::archive::unarchivedObject(data, {"Device"}));
}

}  // namespace
}  // namespace gearbase
