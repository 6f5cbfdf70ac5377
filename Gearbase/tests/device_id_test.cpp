/*
 * Pins down how a device identifier gets its key and serial number from a serial number, an IPUI
 * or a ready key, and what survives JSON and archive round trips. The key alone decides equality,
 * hash and description. The two stored forms differ: JSON restores both texts as written, while
 * the archive derives the key again from the serial number. Ten zeros are the key that stands for
 * "no value".
 */
#include "Gearbase/DeviceID.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "Platform/Archive/Error.h"

namespace gearbase {
namespace {

using platform::archive::archivedData;
using platform::archive::unarchivedObject;

TEST(DeviceID, KeyFromSerialNumber) {
    struct Row {
        std::optional<std::string> serial;
        std::string key;
        std::string serialNumber;
    };
    // The length picks the rule. 10 characters are kept whole and 16 are cut to the first 10; the
    // other lengths above 4 here lose their last 4, so 11 gives 7 and 17 gives 13. The texts of 4
    // and 1 characters stay whole. An empty or absent text gives the zero key but keeps an empty
    // serial number.
    const std::vector<Row> rows = {
        {"ABCDEFGHIJ123456", "ABCDEFGHIJ", "ABCDEFGHIJ123456"},  // 16: first 10 (not all but 4)
        {"ABCDEFGH1234", "ABCDEFGH", "ABCDEFGH1234"},            // 12: all but the last 4
        {"A1234", "A", "A1234"},                                 // 5: all but the last 4
        {"1234567890", "1234567890", "1234567890"},              // 10: the whole text
        {"ABCD", "ABCD", "ABCD"},                                // 4: the whole text
        {"A", "A", "A"},
        {"ABCDEFGHIJK", "ABCDEFG", "ABCDEFGHIJK"},                    // 11
        {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLM", "ABCDEFGHIJKLMNOPQ"},  // 17
        {"\xC3\x9C"
         "BCDE",
         "\xC3\x9C",
         "\xC3\x9C"
         "BCDE"},  // 5 characters, 6 bytes
        {"", "0000000000", ""},
        {std::nullopt, "0000000000", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.serial.value_or("(no text)"));
        auto id = DeviceID::fromSerialNumber(row.serial);
        EXPECT_EQ(id->key(), row.key);
        EXPECT_EQ(id->serialNumber(), row.serialNumber);
        // hasValue is false just for the zero key, so the empty and the absent serial number both
        // count as no value.
        EXPECT_EQ(id->hasValue(), row.key != "0000000000");
        EXPECT_EQ(id->description(), row.key);
    }
}

TEST(DeviceID, KeyFromIPUI) {
    // Each byte becomes two upper-case hex digits, zeros included: 1 is 01, 42 is 2A, 255 is FF, 0
    // is 00 and 155 is 9B. The 10 digits serve as both key and serial number.
    auto id = DeviceID::fromIPUI(std::vector<uint8_t>{1, 42, 255, 0, 155});
    EXPECT_EQ(id->key(), "012AFF009B");
    EXPECT_EQ(id->serialNumber(), "012AFF009B");
    EXPECT_TRUE(id->hasValue());
    // Five bytes are accepted; four, six or none give the empty identifier. Its serial number is
    // the ten zeros, not the empty text that an absent serial number leaves.
    for (const auto& bytes :
         {std::vector<uint8_t>{1, 2, 3, 4}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, std::vector<uint8_t>{}}) {
        auto other = DeviceID::fromIPUI(bytes);
        EXPECT_EQ(other->key(), "0000000000");
        EXPECT_EQ(other->serialNumber(), "0000000000");
        EXPECT_FALSE(other->hasValue());
    }
}

TEST(DeviceID, EmptyAndFromKey) {
    auto empty = DeviceID::empty();
    EXPECT_EQ(empty->key(), "0000000000");
    EXPECT_EQ(empty->serialNumber(), "0000000000");
    EXPECT_FALSE(empty->hasValue());
    EXPECT_FALSE(DeviceID::fromKey(std::string("0000000000"))->hasValue());
    EXPECT_EQ(*DeviceID::fromKey(std::string("0000000000")), *empty);
    EXPECT_EQ(*DeviceID::fromKey(std::string("")), *empty);
    EXPECT_EQ(DeviceID::fromKey(std::string(""))->serialNumber(), "0000000000");
    EXPECT_EQ(*DeviceID::fromKey(std::nullopt), *empty);
    // A given key is not shortened: these 12 characters stay whole, where fromSerialNumber would
    // cut them to 8.
    auto keyed = DeviceID::fromKey(std::string("ABCDEFGH1234"));
    EXPECT_EQ(keyed->key(), "ABCDEFGH1234");
    EXPECT_EQ(keyed->serialNumber(), "ABCDEFGH1234");
}

TEST(DeviceID, EqualityHashAndDescriptionGoByKey) {
    auto a = DeviceID::fromSerialNumber(std::string("ABCDEFGHIJ123456"));
    auto b = DeviceID::fromSerialNumber(std::string("ABCDEFGHIJ999999"));
    // Differs from the others in the tenth character, the last one that the key of a 16-character
    // serial number keeps.
    auto c = DeviceID::fromSerialNumber(std::string("ABCDEFGHIK123456"));
    EXPECT_NE(a->serialNumber(), b->serialNumber());
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_EQ(std::hash<DeviceID>{}(*a), std::hash<DeviceID>{}(*b));
    EXPECT_EQ(a->description(), b->description());
    EXPECT_FALSE(*a == *c);
    EXPECT_FALSE(a->isEqual(c.get()));

    EXPECT_TRUE(a->isEqual(a.get()));
    EXPECT_FALSE(a->isEqual(nullptr));
    // An archive object of another class compares unequal instead of failing.
    platform::archive::ErrorObject other("D", 1);
    EXPECT_FALSE(a->isEqual(&other));
    EXPECT_FALSE(a->isEqual(std::any(std::string("ABCDEFGHIJ"))));  // a text equal to the key
    EXPECT_FALSE(a->isEqual(std::any()));
    // An any may hold either a shared pointer to an identifier or the identifier itself; both are
    // unwrapped and compared by key.
    EXPECT_TRUE(a->isEqual(std::any(b)));
    EXPECT_TRUE(a->isEqual(std::any(*b)));

    // The two functors look through the pointers to the keys, so a and b collapse into one entry.
    // With the default pointer hash and comparison the set would hold 3.
    std::unordered_set<std::shared_ptr<DeviceID>, DeviceIDKeyHash, DeviceIDKeyEqual> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DeviceID, KeyedCodingTakesBothValuesAsTheyAre) {
    auto id = DeviceID::fromKey(std::string("ABCDEFGH1234"));
    auto json = id->toJSON();
    EXPECT_EQ(json.dump(), R"({"key":"ABCDEFGH1234","serialNumber":"ABCDEFGH1234"})");
    // The shortening rule would turn this serial number into ABCDEFGH, so a full key here proves
    // that JSON decoding took it as written.
    auto back = coding::decode(json, DeviceID::fromJSON);
    EXPECT_EQ(back->key(), "ABCDEFGH1234");  // not derived again
    EXPECT_EQ(back->serialNumber(), "ABCDEFGH1234");

    auto emptySerial = DeviceID::fromSerialNumber(std::nullopt)->toJSON();
    EXPECT_EQ(emptySerial.dump(), R"({"key":"0000000000","serialNumber":""})");
}

TEST(DeviceID, KeyedDecodingFailures) {
    struct Row {
        const char* json;
        coding::DecodingError::Kind kind;
        const char* description;
        std::string path;
    };
    // A missing key is reported at the container, here the top, so its path is empty. A value of
    // the wrong type or null is reported at its own key.
    const std::vector<Row> rows = {
        {R"({"serialNumber":"S"})", coding::DecodingError::Kind::keyNotFound,
         R"(No value associated with key CodingKeys(stringValue: "key", intValue: nil) ("key").)", ""},
        {R"({"key":"K"})", coding::DecodingError::Kind::keyNotFound,
         R"(No value associated with key CodingKeys(stringValue: "serialNumber", intValue: nil) ("serialNumber").)",
         ""},
        {R"({"key":1,"serialNumber":"S"})", coding::DecodingError::Kind::typeMismatch,
         "Expected to decode String but found a number instead.", "key"},
        {R"({"key":"K","serialNumber":null})", coding::DecodingError::Kind::valueNotFound,
         "Expected String value but found null instead.", "serialNumber"},
        {R"(["K","S"])", coding::DecodingError::Kind::typeMismatch,
         "Expected to decode Dictionary<String, Any> but found an array instead.", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            coding::decode(coding::parse(row.json), DeviceID::fromJSON);
            ADD_FAILURE() << "decoded";
        } catch (const coding::DecodingError& e) {
            EXPECT_EQ(e.kind(), row.kind);
            EXPECT_EQ(e.debugDescription(), row.description);
            EXPECT_EQ(coding::describePath(e.codingPath()), row.path);
        }
    }
}

TEST(DeviceID, ArchiveRederivesTheKeyFromTheSerialNumber) {
    struct Row {
        std::shared_ptr<DeviceID> id;
        std::string key;
        std::string serialNumber;
    };
    // The serial numbers of the IPUI and empty identifiers have 10 characters, a length kept
    // whole, so their keys come back unchanged. The absent serial number is archived as empty text
    // and gives the zero key again.
    const std::vector<Row> rows = {
        // fromKey with 12 characters: the key comes back as the first 8.
        {DeviceID::fromKey(std::string("ABCDEFGH1234")), "ABCDEFGH", "ABCDEFGH1234"},
        {DeviceID::fromSerialNumber(std::string("ABCDEFGHIJ123456")), "ABCDEFGHIJ", "ABCDEFGHIJ123456"},
        {DeviceID::fromSerialNumber(std::nullopt), "0000000000", ""},
        {DeviceID::fromIPUI(std::vector<uint8_t>{1, 42, 255, 0, 155}), "012AFF009B", "012AFF009B"},
        {DeviceID::empty(), "0000000000", "0000000000"},
        {DeviceID::fromKey(std::string("ABCD")), "ABCD", "ABCD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id->serialNumber());
        std::string error;
        auto back = unarchivedObject<DeviceID>(archivedData(*row.id), {}, &error);
        // Must be fatal, since the next lines dereference the result.
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(back->key(), row.key);
        EXPECT_EQ(back->serialNumber(), row.serialNumber);
    }
    EXPECT_EQ(DeviceID::empty()->className(), "DeviceID");
    EXPECT_TRUE(DeviceID::supportsSecureCoding);
}

TEST(DeviceID, ArchiveMissingOrMistypedEntryGivesNoObject) {
    // The archive of an identifier with its entries edited.
    auto edited = [](auto edit) {
        // Decodes the archive's CBOR into a JSON tree, lets the caller change the root object's
        // fields, then encodes and unarchives it. The starting key is ABCDEFGH, derived from 12
        // characters.
        auto json = nlohmann::json::from_cbor(archivedData(*DeviceID::fromSerialNumber(std::string("ABCDEFGH1234"))));
        edit(json["$top"]["root"]["$fields"]);
        return unarchivedObject<DeviceID>(nlohmann::json::to_cbor(json));
    };
    // The control case: an unedited archive survives the CBOR rewrite, so the null results below
    // come from the edits.
    auto unchanged = edited([](nlohmann::json&) {});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->key(), "ABCDEFGH");
    // Without "key", even though "serialNumber" is there.
    EXPECT_EQ(edited([](nlohmann::json& f) { f.erase("key"); }), nullptr);
    EXPECT_EQ(edited([](nlohmann::json& f) { f.erase("serialNumber"); }), nullptr);
    // The key must be present as text although its content is not used afterwards.
    EXPECT_EQ(edited([](nlohmann::json& f) { f["key"] = 1; }), nullptr);
    // A CBOR byte string is not accepted in place of a text string.
    EXPECT_EQ(edited([](nlohmann::json& f) { f["serialNumber"] = nlohmann::json::binary({'S'}); }), nullptr);
    // The archived key is not checked: only the serial number counts.
    auto otherKey = edited([](nlohmann::json& f) { f["key"] = "whatever"; });
    ASSERT_TRUE(otherKey);
    EXPECT_EQ(otherKey->key(), "ABCDEFGH");
}

}  // namespace
}  // namespace gearbase
