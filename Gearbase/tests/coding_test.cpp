/*
 * Checks how JSON text is read into typed values: which error kind, message and coding path a bad
 * value gives, and which values just inside a range are accepted. Text goes through parse and then
 * decode, which hands a Decoder to a small lambda that reads one field. The failure helper turns
 * the thrown DecodingError into a return value, so a test can inspect it. Messages are compared
 * word for word, so a change of wording in the decoder breaks these tests. The last test covers
 * writing, where absent values are left out.
 */
#include "Gearbase/Coding.h"

#include <gtest/gtest.h>

namespace gearbase::coding {
namespace {

// Parsing happens inside the try as well, so malformed text also comes back as a DecodingError. An
// exception of another type is not caught and fails the test.
template <class F>
DecodingError failure(const char* json, F read) {
    try {
        decode(parse(json), read);
    } catch (const DecodingError& e) {
        return e;
    }
    // A non-fatal failure is used because gtest's fatal assertions cannot be used in a function
    // that returns a value. The placeholder error returned next only lets the caller's checks go
    // on.
    ADD_FAILURE() << "decoded " << json;
    return DecodingError::dataCorrupted({}, "");
}

// Keeps integer, float and Boolean apart.
TEST(Coding, ScalarKindsStayApart) {
    struct Row {
        const char* json;
        DecodingError::Kind kind;
        const char* description;
    };
    auto asInt = [](const Decoder& d) { return d.container().decodeInt64("v"); };
    // A number Int cannot hold exactly is dataCorrupted, another JSON type is typeMismatch and
    // null is valueNotFound. 9223372036854775808 is INT64_MAX + 1, the first whole number too
    // large. A Boolean is refused too, although the message calls it a number.
    const std::vector<Row> intRows = {
        {R"({"v": 1031.5})", DecodingError::Kind::dataCorrupted, "Parsed JSON number <1031.5> does not fit in Int."},
        {R"({"v": true})", DecodingError::Kind::typeMismatch, "Expected to decode Int but found a number instead."},
        {R"({"v": "1031"})", DecodingError::Kind::typeMismatch,
         "Expected to decode Int but found a string/data instead."},
        {R"({"v": {}})", DecodingError::Kind::typeMismatch, "Expected to decode Int but found a dictionary instead."},
        {R"({"v": []})", DecodingError::Kind::typeMismatch, "Expected to decode Int but found an array instead."},
        {R"({"v": null})", DecodingError::Kind::valueNotFound, "Expected Int value but found null instead."},
        {R"({"v": 9223372036854775808})", DecodingError::Kind::dataCorrupted,
         "Parsed JSON number <9223372036854775808> does not fit in Int."},
        {R"({"v": 1e300})", DecodingError::Kind::dataCorrupted, "Parsed JSON number <1e+300> does not fit in Int."},
    };
    for (const auto& row : intRows) {
        SCOPED_TRACE(row.json);
        auto e = failure(row.json, asInt);
        EXPECT_EQ(e.kind(), row.kind);
        EXPECT_EQ(e.debugDescription(), row.description);
        EXPECT_EQ(describePath(e.codingPath()), "v");
    }
    EXPECT_EQ(decode(parse(R"({"v": 1031})"), asInt), 1031);
    EXPECT_EQ(decode(parse(R"({"v": -9223372036854775808})"), asInt), INT64_MIN);

    auto asBool = [](const Decoder& d) { return d.container().decodeBool("v"); };
    EXPECT_EQ(failure(R"({"v": 1})", asBool).debugDescription(), "Expected to decode Bool but found a number instead.");
    EXPECT_EQ(failure(R"({"v": "true"})", asBool).kind(), DecodingError::Kind::typeMismatch);
    EXPECT_TRUE(decode(parse(R"({"v": true})"), asBool));

    auto asDouble = [](const Decoder& d) { return d.container().decodeDouble("v"); };
    EXPECT_EQ(decode(parse(R"({"v": 3})"), asDouble), 3.0);
    EXPECT_EQ(decode(parse(R"({"v": 2.5})"), asDouble), 2.5);
    EXPECT_EQ(failure(R"({"v": false})", asDouble).debugDescription(),
              "Expected to decode Double but found a number instead.");

    auto asString = [](const Decoder& d) { return d.container().decodeString("v"); };
    EXPECT_EQ(failure(R"({"v": 5})", asString).debugDescription(),
              "Expected to decode String but found a number instead.");

    auto asInt32 = [](const Decoder& d) { return d.container().decodeInt32("v"); };
    // The limits follow the requested width: 2147483648 is INT32_MAX + 1, so it fails here
    // although an Int64 would hold it.
    EXPECT_EQ(decode(parse(R"({"v": -2147483648})"), asInt32), INT32_MIN);
    EXPECT_EQ(failure(R"({"v": 2147483648})", asInt32).debugDescription(),
              "Parsed JSON number <2147483648> does not fit in Int32.");
    auto asUInt64 = [](const Decoder& d) { return d.container().decodeUInt64("v"); };
    EXPECT_EQ(decode(parse(R"({"v": 18446744073709551615})"), asUInt64), UINT64_MAX);
    EXPECT_EQ(failure(R"({"v": -1})", asUInt64).debugDescription(), "Parsed JSON number <-1> does not fit in UInt64.");
}

TEST(Coding, MissingKeyNamesTheKeyAndTheContainerPath) {
    auto e = failure(R"({"a": {"b": {}}})", [](const Decoder& d) {
        return d.container().nestedContainer("a").nestedContainer("b").decodeString("c");
    });
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(e.key(), "c");
    EXPECT_EQ(e.debugDescription(),
              R"(No value associated with key CodingKeys(stringValue: "c", intValue: nil) ("c").)");
    // The path ends at the container that lacks the key; the key itself is reported by key() and
    // in the message.
    EXPECT_EQ(describePath(e.codingPath()), "a.b");
}

TEST(Coding, OptionalFieldsTreatMissingAndNullAlike) {
    auto json = parse(R"({"n": null, "s": "x", "b": 1})");
    // The container is used after decode has returned, so the document is kept in a local that
    // outlives it.
    auto c = decode(json, [](const Decoder& d) { return d.container(); });
    EXPECT_EQ(c.decodeStringIfPresent("n"), std::nullopt);
    EXPECT_EQ(c.decodeStringIfPresent("missing"), std::nullopt);
    EXPECT_EQ(c.decodeStringIfPresent("s"), "x");
    // The IfPresent readers forgive absence, not a wrong type: 1 is present but no Boolean, so
    // this throws.
    EXPECT_THROW(c.decodeBoolIfPresent("b"), DecodingError);
    // contains asks whether the key is there, even with null; isAbsent also counts null as absent.
    EXPECT_TRUE(c.contains("n"));
    EXPECT_TRUE(c.isAbsent("n"));
    EXPECT_EQ(c.decodeIfPresent("n", readString), std::nullopt);
    EXPECT_EQ(c.decodeIfPresent("s", readString), "x");
}

TEST(Coding, ArraysCarryIndexPaths) {
    auto json = parse(R"({"list": [1, 2, "three"]})");
    try {
        decode(json, [](const Decoder& d) { return d.container().decodeArray("list", readInt64); });
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        // Array positions count from 0, so the third element gives "Index 2" after the name of the
        // list.
        EXPECT_EQ(describePath(e.codingPath()), "list.Index 2");
        EXPECT_EQ(e.codingPath().back().intValue, 2);
    }
    auto ok = decode(parse(R"({"list": ["a", "b"]})"),
                     [](const Decoder& d) { return d.container().decodeArray("list", readString); });
    EXPECT_EQ(ok, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(failure(R"({"list": {}})", [](const Decoder& d) { return d.container().decodeArray("list", readString); })
                  .debugDescription(),
              "Expected to decode Array<Any> but found a dictionary instead.");
}

TEST(Coding, MalformedText) {
    try {
        parse("{\"a\": ");
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.debugDescription(), "The given data was not valid JSON.");
    }
}

TEST(Coding, EncodeIfPresentKeepsOrder) {
    Json j = Json::object();
    encodeIfPresent(j, "z", std::optional<int>(1));
    // An empty optional writes no entry at all, not null, while the false below is a value and is
    // written. Having "z" before "a" in the output shows insertion order, not sorted keys.
    encodeIfPresent(j, "m", std::optional<int>());
    encodeIfPresent(j, "a", std::optional<bool>(false));
    EXPECT_EQ(j.dump(), R"({"z":1,"a":false})");
}

}  // namespace
}  // namespace gearbase::coding
