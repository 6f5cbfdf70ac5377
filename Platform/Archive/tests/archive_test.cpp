/*
 * Checks the keyed archive by writing objects to CBOR bytes and reading them back, and checks how
 * C++ errors turn into error objects. Small archivable classes supply the entries, and the helpers
 * edit a finished archive as a JSON tree to rename a class or drop an entry. Other tests assemble
 * CBOR by hand and take nlohmann's own reader or writer as the measure of what is expected.
 * Registered class names live in one registry shared by the whole process, so names registered by
 * one test can be seen by those that run after it.
 */
#include "Platform/Archive/Archive.h"
#include "Platform/Archive/Error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace platform::archive {
namespace {

// A class with one entry of every kind, the optional ones left out when absent.
class Sample : public Object {
public:
    int64_t number = 0;
    double fraction = 0;
    bool flag = false;
    std::string text;
    Bytes bytes;
    std::vector<int64_t> numbers;
    std::vector<std::string> texts;
    Value plist;
    std::shared_ptr<ErrorObject> nested;
    std::vector<std::shared_ptr<ErrorObject>> list;
    std::optional<std::string> maybeText;
    std::optional<int64_t> maybeNumber;

    // Must use the same keys and kinds as decode(). The order of the calls does not show in the
    // bytes, because the archive puts its keys in byte order.
    void encode(KeyedArchiver& c) const {
        c.encodeInt64("number", number);
        c.encodeDouble("fraction", fraction);
        c.encodeBool("flag", flag);
        c.encodeString("text", text);
        c.encodeBytes("bytes", bytes);
        c.encodeInt64s("numbers", numbers);
        c.encodeStrings("texts", texts);
        c.encodeValue("plist", plist);
        c.encodeObjectIfPresent("nested", nested);
        c.encodeObjects("list", list);
        c.encodeStringIfPresent("maybeText", maybeText);
        c.encodeInt64IfPresent("maybeNumber", maybeNumber);
    }

    // Reads every entry into a local optional first and fills the object only once all of them are
    // there, so a failed read yields nullptr and not a half-filled Sample.
    static std::shared_ptr<Sample> decode(KeyedUnarchiver& c) {
        auto s = std::make_shared<Sample>();
        auto number = c.decodeInt64("number");
        auto fraction = c.decodeDouble("fraction");
        auto flag = c.decodeBool("flag");
        auto text = c.decodeString("text");
        auto bytes = c.decodeBytes("bytes");
        auto numbers = c.decodeInt64s("numbers");
        auto texts = c.decodeStrings("texts");
        auto plist = c.decodeValue("plist");
        // There are two layers here: the outer optional is empty when the read failed, while the
        // pointer inside is null when the entry was merely absent. The same holds for maybeText
        // and maybeNumber.
        auto nested = c.decodeObjectIfPresent<ErrorObject>("nested");
        auto list = c.decodeObjects<ErrorObject>("list");
        auto maybeText = c.decodeStringIfPresent("maybeText");
        auto maybeNumber = c.decodeInt64IfPresent("maybeNumber");
        // For the three optional entries this tests the outer layer only. An absent "nested"
        // therefore passes and leaves a null pointer, while a "nested" of the wrong kind ends the
        // decoding.
        if (!number || !fraction || !flag || !text || !bytes || !numbers || !texts || !plist || !nested || !list ||
            !maybeText || !maybeNumber)
            return nullptr;
        s->number = *number;
        s->fraction = *fraction;
        s->flag = *flag;
        s->text = *text;
        s->bytes = *bytes;
        s->numbers = *numbers;
        s->texts = *texts;
        s->plist = *plist;
        s->nested = *nested;
        s->list = *list;
        // Dereferencing takes off the outer layer only, so what is assigned is itself an optional
        // and may be empty.
        s->maybeText = *maybeText;
        s->maybeNumber = *maybeNumber;
        return s;
    }
};
PLATFORM_ARCHIVE_REGISTER_CLASS(Sample, "Sample");

// Registered under a name other than its type name, as "LEDSEttings" is.
class OddlyNamed : public Object {
public:
    std::string value;
    void encode(KeyedArchiver& c) const { c.encodeString("value", value); }
    static std::shared_ptr<OddlyNamed> decode(KeyedUnarchiver& c) {
        auto v = c.decodeString("value");
        if (!v) return nullptr;
        auto o = std::make_shared<OddlyNamed>();
        o->value = *v;
        return o;
    }
};
// The spelling in the string is what gets written as "$class" and looked up on reading. It differs
// from the type name in one capital, so any code that fell back on the C++ name would be noticed.
PLATFORM_ARCHIVE_REGISTER_CLASS(OddlyNamed, "OddlyNAmed");

// Writes whatever entries the test puts in, under the name "Loose"; reads as
// `Sample` would, so tests can hand `Sample` an archive with one entry changed.
class Loose : public Object {
public:
    // Has to be set before the object is archived, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<void(KeyedArchiver&)> write;
    void encode(KeyedArchiver& c) const { write(c); }
    // Ignores the entries and leaves `write` empty, so a Loose that was read back cannot be
    // archived again as it is.
    static std::shared_ptr<Loose> decode(KeyedUnarchiver&) { return std::make_shared<Loose>(); }
};
PLATFORM_ARCHIVE_REGISTER_CLASS(Loose, "Loose");

// The archive of a `Sample` whose entries are written by `write`.
Bytes sampleArchive(const std::function<void(KeyedArchiver&)>& write) {
    // Archive a Loose object and rename its class.
    Loose loose;
    // The copy of `write` runs inside archivedData() on the next line, so whatever the caller's
    // lambda captured by reference is still alive then.
    loose.write = write;
    auto json = nlohmann::json::from_cbor(archivedData(loose));
    // Only the class name changes; "$fields" stays as Loose wrote it. Sample::decode() is thus
    // handed entries that Sample::encode() would never produce.
    json["$top"]["root"]["$class"] = "Sample";
    return nlohmann::json::to_cbor(json);
}

// Takes one entry out of the root object and writes the tree back as CBOR. Erasing a key that is
// not there does nothing, so a misspelt key returns an equivalent archive that still decodes.
Bytes withoutEntry(const Bytes& data, const std::string& key) {
    auto json = nlohmann::json::from_cbor(data);
    json["$top"]["root"]["$fields"].erase(key);
    return nlohmann::json::to_cbor(json);
}

// Sets every entry except maybeNumber, which stays empty so that one object covers both a present
// and an absent optional.
Sample fullSample() {
    Sample s;
    s.number = -42;
    s.fraction = 2.5;
    s.flag = true;
    s.text = "Grüße";
    // A zero byte and 0xFF would be damaged if bytes were handled as a C string or as UTF-8 text.
    s.bytes = {0x00, 0xFF, 0x10};
    // The largest int64_t has no exact double, so it would come back changed if integers passed
    // through floating point on the way.
    s.numbers = {1031, -1, std::numeric_limits<int64_t>::max()};
    s.texts = {"a", ""};
    // The braces build a dictionary with the single key "k", whose value is a list of five
    // different kinds, null among them.
    s.plist = nlohmann::json{{"k", {1, "two", 3.5, true, nullptr}}};
    s.nested = std::make_shared<ErrorObject>("D", 7, UserInfo{{"x", "y"}});
    s.list = {std::make_shared<ErrorObject>("A", 1), std::make_shared<ErrorObject>("B", 2)};
    s.maybeText = "here";
    return s;
}

// Encodes straight into the given archiver without wrapping the Sample as an object, so the
// entries land beside whatever the caller writes next.
void writeFull(KeyedArchiver& c) { fullSample().encode(c); }

TEST(Archive, RoundTripKeepsEveryEntryKind) {
    auto original = fullSample();
    std::string error;
    // Sample is not in the allowed set: the templated call allows its own type argument.
    // ErrorObject is listed for the nested objects.
    auto back = unarchivedObject<Sample>(archivedData(original), allowedClasses<ErrorObject>(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->number, -42);
    EXPECT_EQ(back->fraction, 2.5);
    EXPECT_TRUE(back->flag);
    EXPECT_EQ(back->text, "Grüße");
    EXPECT_EQ(back->bytes, original.bytes);
    EXPECT_EQ(back->numbers, original.numbers);
    EXPECT_EQ(back->texts, original.texts);
    EXPECT_EQ(back->plist, original.plist);
    ASSERT_TRUE(back->nested);
    EXPECT_EQ(*back->nested, *original.nested);
    // An ASSERT and not an EXPECT, because indexing list[1] below would be undefined on a shorter
    // list.
    ASSERT_EQ(back->list.size(), 2u);
    EXPECT_EQ(back->list[1]->domain, "B");
    EXPECT_EQ(back->maybeText, "here");
    EXPECT_EQ(back->maybeNumber, std::nullopt);
    EXPECT_TRUE(error.empty());
}

// Unlike maybeNumber in the full sample, these entries are cleared after being set, and "nested"
// covers the object form of an optional entry. Absence must read back as null or nullopt and must
// not fail the whole object.
TEST(Archive, OptionalEntriesLeftOutReadBackAbsent) {
    Sample s = fullSample();
    s.nested = nullptr;
    s.maybeText = std::nullopt;
    auto back = unarchivedObject<Sample>(archivedData(s), allowedClasses<ErrorObject>());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nested, nullptr);
    EXPECT_EQ(back->maybeText, std::nullopt);
}

// Each row replaces or drops one entry of a full archive; none decodes.
TEST(Archive, MissingOrMistypedEntryGivesNoObject) {
    // `change` runs on an archiver that already holds a full Sample, and `errorPart` is a piece of
    // the reason that the failed read must report.
    struct Row {
        const char* name;
        std::function<void(KeyedArchiver&)> change;
        const char* errorPart;
    };
    // Kinds are never converted, even where the value would fit: 1031.0 is a whole number and is
    // still refused as an integer, and 1 is refused as a bool. An optional entry may be absent,
    // but if present it has to be of the right kind.
    const std::vector<Row> rows = {
        {"integer as double", [](KeyedArchiver& c) { c.encodeDouble("number", 1031.0); }, "\"number\" is a double"},
        {"integer as bool", [](KeyedArchiver& c) { c.encodeBool("number", true); }, "\"number\" is a bool"},
        {"double as integer", [](KeyedArchiver& c) { c.encodeInt64("fraction", 2); }, "\"fraction\" is an integer"},
        {"bool as integer", [](KeyedArchiver& c) { c.encodeInt64("flag", 1); }, "\"flag\" is an integer"},
        {"text as bytes", [](KeyedArchiver& c) { c.encodeBytes("text", {65}); }, "\"text\" is bytes"},
        {"bytes as text", [](KeyedArchiver& c) { c.encodeString("bytes", "A"); }, "\"bytes\" is a string"},
        {"list with a text", [](KeyedArchiver& c) { c.encodeStrings("numbers", {"1"}); }, "list of integers"},
        {"optional of wrong kind", [](KeyedArchiver& c) { c.encodeInt64("maybeText", 3); },
         "\"maybeText\" is an integer"},
        {"nested of other class",
         [](KeyedArchiver& c) {
             // OddlyNamed is registered, so the refusal comes from the allowed set, which holds no
             // such class here, and not from an unknown name.
             OddlyNamed o;
             c.encodeObject("nested", o);
         },
         "not allowed"},
        {"nested is a text", [](KeyedArchiver& c) { c.encodeString("nested", "x"); }, "not an object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The full entries go in first because a key written again keeps its last value. In the
        // other order writeFull() would put the good entry back and the row would decode.
        auto data = sampleArchive([&](KeyedArchiver& c) {
            writeFull(c);
            row.change(c);
        });
        std::string error;
        EXPECT_EQ(unarchivedObject<Sample>(data, allowedClasses<ErrorObject>(), &error), nullptr);
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    }
}

TEST(Archive, ArchiveMissingARequiredEntryGivesNoObject) {
    auto full = archivedData(fullSample());
    // Proves that the untouched archive decodes, so each failure in the loop is due to the one
    // entry taken out.
    ASSERT_TRUE(unarchivedObject<Sample>(full, allowedClasses<ErrorObject>()));
    // Lists the required keys only; "nested", "maybeText" and "maybeNumber" may be absent and
    // would still give an object.
    for (const char* key : {"number", "fraction", "flag", "text", "bytes", "numbers", "texts", "plist", "list"}) {
        SCOPED_TRACE(key);
        std::string error;
        EXPECT_EQ(unarchivedObject<Sample>(withoutEntry(full, key), allowedClasses<ErrorObject>(), &error), nullptr);
        // The closing quote is part of the search, so that a message about "texts" cannot pass for
        // one about "text".
        EXPECT_NE(error.find(std::string("entry \"") + key + "\""), std::string::npos) << error;
        EXPECT_NE(error.find("is missing"), std::string::npos) << error;
    }
}

TEST(Archive, ClassMustBeAllowedAndRegistered) {
    Sample s = fullSample();
    auto data = archivedData(s);
    std::string error;
    // A nested read that names its class (decodeObject<ErrorObject>) allows that
    // class for itself, as the platform's decodeObjectOfClass does.
    EXPECT_NE(unarchivedObject<Sample>(data, {}, &error), nullptr) << error;
    // The top-level class itself must be allowed.
    EXPECT_EQ(unarchivedObject(data, allowedClasses<ErrorObject>(), &error), nullptr);
    // The untemplated call adds no class on its own, so Sample is refused even though it is
    // registered and everything nested in it is allowed.
    EXPECT_NE(error.find("\"Sample\", which is not allowed"), std::string::npos) << error;
    // A name that nothing is registered under.
    auto json = nlohmann::json::from_cbor(data);
    json["$top"]["root"]["$class"] = "Unheard";
    // "Unheard" is put in the allowed set on purpose: the name then gets past that check and the
    // failure can only come from the registry lookup.
    EXPECT_EQ(unarchivedObject(nlohmann::json::to_cbor(json), {"Unheard"}, &error), nullptr);
    EXPECT_NE(error.find("unknown class \"Unheard\""), std::string::npos) << error;
    // Asking for another class than the archive holds.
    EXPECT_EQ(unarchivedObject<OddlyNamed>(data, allowedClasses<Sample, ErrorObject>(), &error), nullptr);
}

// The registered name has to agree in three places: className() on the object, the registry in
// both directions, and the "$class" entry in the bytes. The C++ spelling must not be known to the
// registry at all.
TEST(Archive, ExplicitRegistrationNameIsTheRuntimeName) {
    OddlyNamed o;
    o.value = "v";
    EXPECT_EQ(o.className(), "OddlyNAmed");
    EXPECT_EQ(ClassRegistry::shared().nameOf<OddlyNamed>(), "OddlyNAmed");
    EXPECT_TRUE(ClassRegistry::shared().isRegistered("OddlyNAmed"));
    EXPECT_FALSE(ClassRegistry::shared().isRegistered("OddlyNamed"));
    auto json = nlohmann::json::from_cbor(archivedData(o));
    EXPECT_EQ(json["$top"]["root"]["$class"], "OddlyNAmed");
    auto back = unarchivedObject<OddlyNamed>(archivedData(o));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, "v");
}

// A type has one name and a name has one type. Registering the same pair again is harmless, while
// a second name for a type or a second type for a name throws std::logic_error.
TEST(Archive, RegistrationConflictsThrow) {
    auto& registry = ClassRegistry::shared();
    EXPECT_NO_THROW(registry.registerClass<OddlyNamed>("OddlyNAmed"));
    EXPECT_THROW(registry.registerClass<OddlyNamed>("Another"), std::logic_error);
    EXPECT_THROW(registry.registerClass<Loose>("OddlyNAmed"), std::logic_error);
}

// Archiving needs a registered name to write as "$class", so without one it throws instead of
// storing a name that nothing could read back. className() still answers with text containing the
// type name, for use in messages.
TEST(Archive, UnregisteredClassCannotBeArchived) {
    struct Unregistered : Object {
        void encode(KeyedArchiver&) const {}
    };
    Unregistered u;
    EXPECT_THROW(archivedData(u), std::logic_error);
    EXPECT_NE(u.className().find("Unregistered"), std::string::npos);
}

// The archive of a `Loose` object whose entries are `fields`, built as the entry
// tree and written with nlohmann's CBOR writer: the wire form the archiver's bytes
// must match.
Bytes treeForm(nlohmann::json fields) {
    // nlohmann keeps object keys sorted, so the bytes come out as "$archiver", "$top", "$version"
    // whatever the order of writing here.
    nlohmann::json root = {{"$archiver", "Korvel.KeyedArchiver"},
                           {"$version", 1},
                           {"$top", {{"root", {{"$class", "Loose"}, {"$fields", std::move(fields)}}}}}};
    return nlohmann::json::to_cbor(root);
}

// The form a nested object takes in the tree: a dictionary with its registered class name and its
// own fields, the same shape as the root object.
nlohmann::json oddly(const std::string& value) { return {{"$class", "OddlyNAmed"}, {"$fields", {{"value", value}}}}; }

TEST(Archive, BytesAreTheEntryTreeWrittenAsCbor) {
    using Json = nlohmann::json;
    // Each length needs a wider CBOR length field: 255 still fits in one byte, 256 takes two and
    // 70000 takes four.
    const std::string long1(255, 'x'), long2(256, 'y'), long3(70000, 'z');
    // The values sit on both sides of the borders between CBOR integer widths. 23 fits in the head
    // byte and 24 needs one more. A negative n is stored as -1 - n, so -24 is stored as 23 and -25
    // as 24, which moves the borders by one.
    const std::vector<int64_t> ints = {0,
                                       23,
                                       24,
                                       255,
                                       256,
                                       65535,
                                       65536,
                                       4294967295LL,
                                       4294967296LL,
                                       std::numeric_limits<int64_t>::max(),
                                       -1,
                                       -24,
                                       -25,
                                       -256,
                                       -257,
                                       -65537,
                                       std::numeric_limits<int64_t>::min()};
    // A double may be written in a shorter form when nothing is lost. 0.5 is exact in single
    // precision, 0.1 is not, 1e300 is beyond its range, and the last value is the largest finite
    // single. Comparing bytes also tells -0.0 from 0.0 and lets NaN match itself.
    const std::vector<double> doubles = {0.0,
                                         -0.0,
                                         0.5,
                                         0.1,
                                         1e300,
                                         -2.5e-310,
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         3.4028234663852886e38};
    OddlyNamed a, b;
    a.value = "a";
    // Thirty characters no longer fit the short length form, which ends at 23. The lambdas below
    // hold `a` and `b` by reference, so both must outlive the loop that runs the rows.
    b.value = std::string(30, 'b');
    // `write` and `fields` describe the same entries twice, once as archiver calls and once as the
    // expected tree. A change to one needs the same change in the other.
    struct Row {
        const char* name;
        std::function<void(KeyedArchiver&)> write;
        Json fields;
    };
    std::vector<Row> rows;
    {
        Row row{"integers of every width", {}, Json::object()};
        // Captures `ints` by reference. That is fine because the vector is declared before `rows`
        // and lives until the end of the test.
        row.write = [&](KeyedArchiver& c) {
            for (std::size_t i = 0; i < ints.size(); ++i) c.encodeInt64(fmt::format("i{}", i), ints[i]);
        };
        for (std::size_t i = 0; i < ints.size(); ++i) row.fields[fmt::format("i{}", i)] = ints[i];
        rows.push_back(row);
    }
    {
        Row row{"doubles, bools", {}, Json::object()};
        row.write = [&](KeyedArchiver& c) {
            for (std::size_t i = 0; i < doubles.size(); ++i) c.encodeDouble(fmt::format("d{}", i), doubles[i]);
            c.encodeBool("yes", true);
            c.encodeBool("no", false);
        };
        for (std::size_t i = 0; i < doubles.size(); ++i) row.fields[fmt::format("d{}", i)] = doubles[i];
        row.fields["yes"] = true;
        row.fields["no"] = false;
        rows.push_back(row);
    }
    rows.push_back({"texts and bytes of every length form",
                    [&](KeyedArchiver& c) {
                        c.encodeString("t0", "");
                        c.encodeString("t1", "Grüße");
                        c.encodeString("t2", long1);
                        c.encodeString("t3", long2);
                        c.encodeString("t4", long3);
                        c.encodeBytes("b0", {});
                        c.encodeBytes("b1", Bytes(24, 0xFF));
                        c.encodeBytes("b2", Bytes(long2.begin(), long2.end()));
                        c.encodeBytes("b3", Bytes(long3.begin(), long3.end()));
                    },
                    {{"t0", ""},
                     {"t1", "Grüße"},
                     {"t2", long1},
                     {"t3", long2},
                     {"t4", long3},
                     {"b0", Json::binary({})},
                     {"b1", Json::binary(Bytes(24, 0xFF))},
                     {"b2", Json::binary(Bytes(long2.begin(), long2.end()))},
                     {"b3", Json::binary(Bytes(long3.begin(), long3.end()))}}});
    rows.push_back({"lists and property-list values",
                    [&](KeyedArchiver& c) {
                        c.encodeInt64s("none", {});
                        c.encodeInt64s("ints", ints);
                        c.encodeStrings("texts", {"", "a", long1});
                        // Thirty items push the list's count past 23 and out of the head byte.
                        c.encodeStrings("many", std::vector<std::string>(30, "m"));
                        // encodeValue() wraps its value in a dictionary with the single key
                        // "$value", as the expected tree below shows, which keeps a stored
                        // dictionary apart from an archived object.
                        c.encodeValue("plist", Json{{"k", {1, "two", 3.5, true, nullptr}}, {"b", Json::binary({1})}});
                        // A null value is still an entry, written as a "$value" wrapper around
                        // null, and so differs from a key that is absent.
                        c.encodeValue("null", Json());
                    },
                    {{"none", Json::array()},
                     {"ints", ints},
                     {"texts", {"", "a", long1}},
                     {"many", std::vector<std::string>(30, "m")},
                     {"plist", {{"$value", {{"k", {1, "two", 3.5, true, nullptr}}, {"b", Json::binary({1})}}}}},
                     {"null", {{"$value", nullptr}}}}});
    rows.push_back({"objects and lists of objects",
                    [&](KeyedArchiver& c) {
                        c.encodeObject("one", a);
                        c.encodeObjects("two", std::vector<std::shared_ptr<OddlyNamed>>{
                                                   std::make_shared<OddlyNamed>(a), std::make_shared<OddlyNamed>(b)});
                        c.encodeObjects("empty", std::vector<std::shared_ptr<OddlyNamed>>{});
                    },
                    {{"one", oddly("a")}, {"two", {oddly("a"), oddly(b.value)}}, {"empty", Json::array()}}});
    rows.push_back({"keys in byte order, whatever the order of writing",
                    [&](KeyedArchiver& c) {
                        // The bytes must come out as "", "$z", "B", "a", "aa", "b", "~" and then
                        // the accented key. That one starts with 0xC3 and comes last only if bytes
                        // are compared as unsigned; as signed chars it would come first.
                        for (const char* k : {"b", "a", "B", "aa", "\xC3\xA9", "", "$z", "~"}) c.encodeInt64(k, 1);
                    },
                    {{"b", 1}, {"a", 1}, {"B", 1}, {"aa", 1}, {"\xC3\xA9", 1}, {"", 1}, {"$z", 1}, {"~", 1}}});
    // The key goes from a text to an object to an integer, so both the size and the kind of the
    // entry change. Nothing of the earlier values may stay in the bytes, and the dictionary's
    // count must be 2 and not 4.
    rows.push_back({"a key written again keeps its last value",
                    [&](KeyedArchiver& c) {
                        c.encodeString("k", "first");
                        c.encodeInt64("other", 2);
                        c.encodeObject("k", a);
                        c.encodeInt64("k", 7);
                    },
                    {{"k", 7}, {"other", 2}}});
    {
        Row row{"a dictionary of more than 23 entries", {}, Json::object()};
        row.write = [](KeyedArchiver& c) {
            // Written in counting order, which is not byte order: "k10" sorts before "k2". The row
            // therefore tests the sorting as well as the wider count.
            for (int i = 0; i < 300; ++i) c.encodeInt64(fmt::format("k{}", i), i);
        };
        for (int i = 0; i < 300; ++i) row.fields[fmt::format("k{}", i)] = i;
        rows.push_back(row);
    }
    // The expected fields are given as Json::object() because a default Json is null, and the
    // archive writes an empty dictionary.
    rows.push_back({"no entries", [](KeyedArchiver&) {}, Json::object()});
    for (const auto& row : rows) {
        Loose loose;
        loose.write = row.write;
        // Compares whole byte strings, so key order, number widths and length forms must all
        // match, not merely the decoded values.
        EXPECT_EQ(archivedData(loose), treeForm(row.fields)) << row.name;
    }
}

// An encode call that throws must undo its work completely, so that a caller can catch the
// exception and go on using the archiver.
TEST(Archive, ObjectThatCannotBeArchivedLeavesTheArchiverAsItWas) {
    struct Unregistered : Object {
        void encode(KeyedArchiver&) const {}
    };
    OddlyNamed a;
    a.value = "a";
    KeyedArchiver c;
    c.encodeInt64("k", 1);
    // Reuses the key that already holds 1, so the failed call may neither replace that entry nor
    // drop it.
    EXPECT_THROW(c.encodeObject("k", Unregistered{}), std::logic_error);
    // The first element can be archived and only the second fails, so part of the list may already
    // be written when the exception comes.
    EXPECT_THROW(c.encodeObjects("list", std::vector<std::shared_ptr<Object>>{std::make_shared<OddlyNamed>(a),
                                                                              std::make_shared<Unregistered>()}),
                 std::logic_error);
    KeyedArchiver expected;
    expected.encodeInt64("k", 1);
    EXPECT_EQ(c.encodedData(), expected.encodedData());
}

// CBOR pieces for archives made by hand.
Bytes cborHead(uint8_t major, uint64_t n) {
    Bytes out;
    // The major type takes the top three bits and a number up to 23 the lower five. A dictionary
    // of three entries is 5 << 5 | 3, which is 0xA3.
    if (n <= 23) return {static_cast<uint8_t>(major << 5 | n)};
    // A 27 in the lower bits announces an eight-byte number. Every n above 23 takes this form,
    // even where CBOR has a shorter one, so longer texts built here are valid but not in the
    // shortest form.
    out.push_back(static_cast<uint8_t>(major << 5 | 27));
    // Writes the highest byte first, as CBOR requires; the cast keeps the low eight bits of each
    // shifted value. `shift` must be signed, or the condition would never become false.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    return out;
}
Bytes cborText(const std::string& text) {
    // The length counts bytes, not characters, so a text with an accented letter gives more than
    // its visible length.
    Bytes out = cborHead(3, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}
// Joins the pieces without checking them. The count given to cborHead() has to agree with the
// items that follow, with two items for each dictionary entry.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// An archive whose top-level container is the dictionary `entries` (its head included).
Bytes archiveWithTop(const Bytes& entries) {
    // `entries` must be exactly one complete CBOR item, since the head promises three key and
    // value pairs and the version follows directly after it.
    return cat({cborHead(5, 3),
                cborText("$archiver"),
                cborText("Korvel.KeyedArchiver"),
                cborText("$top"),
                entries,
                cborText("$version"),
                {0x01}});
}

TEST(Archive, ReadsWhatTheJsonReaderReads) {
    // Each row's top-level container holds "a" (and maybe more); the unarchiver's
    // reading of "a" must give what the entry tree read by nlohmann gives.
    const Bytes one = {0x01}, two = {0x02};
    struct Row {
        const char* name;
        Bytes top;
    };
    // The rows hold forms that the archiver itself does not write, such as repeated or unsorted
    // keys. Expected results are not listed but computed from nlohmann's tree, so for numbers
    // outside int64_t the library's reading is the rule.
    const std::vector<Row> rows = {
        {"a key given twice keeps its last value", cat({cborHead(5, 2), cborText("a"), one, cborText("a"), two})},
        {"keys out of order", cat({cborHead(5, 2), cborText("b"), one, cborText("a"), two})},
        {"half-precision one", cat({cborHead(5, 1), cborText("a"), {0xF9, 0x3C, 0x00}})},
        {"half-precision smallest", cat({cborHead(5, 1), cborText("a"), {0xF9, 0x00, 0x01}})},
        {"half-precision minus infinity", cat({cborHead(5, 1), cborText("a"), {0xF9, 0xFC, 0x00}})},
        {"single precision", cat({cborHead(5, 1), cborText("a"), {0xFA, 0x3F, 0xC0, 0x00, 0x00}})},
        {"double precision",
         cat({cborHead(5, 1), cborText("a"), {0xFB, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}})},
        {"largest negative argument", cat({cborHead(5, 1), cborText("a"), cborHead(1, ~uint64_t{0})})},
        {"negative beyond int64", cat({cborHead(5, 1), cborText("a"), cborHead(1, uint64_t{1} << 63)})},
        {"unsigned beyond int64", cat({cborHead(5, 1), cborText("a"), cborHead(0, ~uint64_t{0})})},
        {"8-byte length form of a small number", cat({cborHead(5, 1), cborText("a"), {0x1B, 0, 0, 0, 0, 0, 0, 0, 5}})},
        {"a value with a key given twice", cat({cborHead(5, 1),
                                                cborText("a"),
                                                cborHead(5, 1),
                                                cborText("$value"),
                                                cborHead(5, 2),
                                                cborText("k"),
                                                one,
                                                cborText("k"),
                                                cborHead(4, 2),
                                                one,
                                                {0xF6}})},
        // Nested containers read between the entries of the one that holds them.
        {"a key given twice around nested containers",
         cat({cborHead(5, 3), cborText("a"), cborHead(5, 2), cborText("x"), one, cborText("x"), two, cborText("b"),
              cborHead(4, 2), one, cborHead(5, 1), cborText("y"), one, cborText("a"), two})},
        {"a value after an unsorted nested dictionary",
         cat({cborHead(5, 2), cborText("b"), cborHead(5, 2), cborText("z"), one, cborText("y"), two, cborText("a"),
              cborHead(5, 1), cborText("$value"), cborHead(4, 2), two, cborHead(5, 1), cborText("k"), one})},
    };
    for (const auto& row : rows) {
        const Bytes data = archiveWithTop(row.top);
        // The tree must be a copy, because the parsed document is a temporary that is gone at the
        // end of this statement.
        const auto tree = nlohmann::json::from_cbor(data)["$top"]["a"];
        // Each kind of read gets an unarchiver of its own, since the first mismatch marks an
        // unarchiver as failed and later reads on it answer nothing.
        KeyedUnarchiver integer(data, {}), real(data, {}), value(data, {});
        const auto i = integer.decodeInt64("a");
        // nlohmann counts unsigned numbers as integers too, so they are excluded here and handled
        // below, where they must also fit in int64_t. A plain 2 takes the second branch and the
        // largest uint64_t falls through to the last.
        if (tree.is_number_integer() && !tree.is_number_unsigned()) {
            EXPECT_EQ(i, tree.get<int64_t>()) << row.name;
        } else if (tree.is_number_unsigned() && tree.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
            EXPECT_EQ(i, static_cast<int64_t>(tree.get<uint64_t>())) << row.name;
        } else {
            EXPECT_FALSE(i) << row.name;
        }
        const auto d = real.decodeDouble("a");
        if (tree.is_number_float()) {
            ASSERT_TRUE(d) << row.name;
            // Compares bit patterns because == would take 0.0 and -0.0 for equal and would never
            // match a NaN.
            EXPECT_EQ(std::bit_cast<uint64_t>(*d), std::bit_cast<uint64_t>(tree.get<double>())) << row.name;
        } else {
            EXPECT_FALSE(d) << row.name;
        }
        const auto v = value.decodeValue("a");
        // Only a dictionary whose single key is "$value" counts as a stored value, so a bare
        // number under "a" is refused by decodeValue().
        if (tree.is_object() && tree.size() == 1 && tree.contains("$value")) {
            EXPECT_EQ(v, tree["$value"]) << row.name;
        } else {
            EXPECT_FALSE(v) << row.name;
        }
    }
}

TEST(Archive, DictionaryKeyThatIsNoTextFailsWithTheJsonReadersReason) {
    const Bytes data = archiveWithTop(cat({cborHead(5, 1), {0x01}, {0x02}}));
    std::string expected;
    // The expected text is taken from the library's exception at run time, so the test does not
    // depend on the wording of its messages.
    try {
        const auto tree = nlohmann::json::from_cbor(data);
        (void)tree;
    } catch (const std::exception& e) {
        expected = std::string("archive data is not readable: ") + e.what();
    }
    // Stops the test if nlohmann accepted the data after all, since there would then be no reason
    // to compare with.
    ASSERT_FALSE(expected.empty());
    KeyedUnarchiver u(data, {});
    // The constructor does not throw on unreadable data. It records the reason, and the object
    // then answers as if it held no entries.
    EXPECT_TRUE(u.failed());
    EXPECT_EQ(u.error(), expected);
    EXPECT_FALSE(u.contains("a"));
}

TEST(Archive, MalformedDataGivesNoObject) {
    auto good = archivedData(fullSample());
    std::vector<std::pair<const char*, Bytes>> rows = {
        {"empty", {}},
        {"garbage", {0xde, 0xad, 0xbe, 0xef}},
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"trailing byte",
         [&] {
             // Works on a copy, because `good` is needed unchanged by the row for the wrong
             // version further down.
             auto b = good;
             b.push_back(0);
             return b;
         }()},
        {"plain JSON text", {'{', '}'}},
        {"a CBOR tag", {0xc1, 0x00}},
        {"indefinite map", {0xbf, 0xff}},
        {"huge declared list", {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"huge declared text", {0x7a, 0x7f, 0xff, 0xff, 0xff}},
        {"not an archive", nlohmann::json::to_cbor(nlohmann::json{{"root", 1}})},
        {"wrong version",
         [&] {
             auto j = nlohmann::json::from_cbor(good);
             j["$version"] = 2;
             return nlohmann::json::to_cbor(j);
         }()},
    };
    // Lists nested far deeper than any archive: rejected before parsing.
    Bytes deep(100000, 0x81);
    // 0x81 opens a list of one item, so with this final zero the data is well-formed CBOR and only
    // its depth stands in the way.
    deep.push_back(0x00);
    rows.emplace_back("deep nesting", deep);
    for (auto& [name, data] : rows) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_EQ(unarchivedObject(data, allowedClasses<Sample, ErrorObject>(), &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

TEST(Archive, NestingUpToTheLimitIsReadAndBeyondItRefused) {
    // A property-list value of lists nested `depth` deep, under the archive's own
    // three levels (top dictionary, "$top", the value's wrapper).
    auto nested = [](int depth) {
        nlohmann::json value = 7;
        // Each round wraps the value so far as the first item of a new list and adds a number
        // after it. The reader must therefore return to the outer list after every nested one and
        // not only go down.
        for (int i = 0; i < depth; ++i) value = nlohmann::json::array({value, i});
        KeyedArchiver a;
        a.encodeValue("v", value);
        return std::pair(a.encodedData(), value);
    };
    // With the three levels around it, a depth of 124 makes 127 containers, the most that is read.
    // A depth of 125 makes 128 and is refused.
    for (int depth : {1, 31, 32, 33, 60, 124}) {
        SCOPED_TRACE(depth);
        auto [data, value] = nested(depth);
        KeyedUnarchiver u(data, {});
        EXPECT_EQ(u.decodeValue("v"), value);
        EXPECT_FALSE(u.failed()) << u.error();
    }
    for (int depth : {125, 200}) {
        SCOPED_TRACE(depth);
        KeyedUnarchiver u(nested(depth).first, {});
        // The failure shows before any read, so the depth is judged when the unarchiver is
        // constructed.
        EXPECT_TRUE(u.failed());
        EXPECT_EQ(u.error(), "archive data is nested too deeply");
    }
}

TEST(Archive, UnarchiverReadsTopLevelEntriesAndStopsAfterFailure) {
    KeyedArchiver a;
    a.encodeInt64("n", 5);
    a.encodeString("s", "x");
    KeyedUnarchiver u(a.encodedData(), {});
    EXPECT_TRUE(u.contains("n"));
    EXPECT_EQ(u.decodeInt64("n"), 5);
    auto missing = u.decodeInt64IfPresent("missing");
    // Absence gives a present outer optional with an empty one inside, and the unarchiver has not
    // failed. A read of the wrong kind, as with "s" below, gives an empty outer optional and marks
    // it as failed.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(u.failed());
    EXPECT_EQ(u.decodeBool("s"), std::nullopt);
    EXPECT_TRUE(u.failed());
    // The first reason stays; later reads answer nothing.
    EXPECT_EQ(u.decodeString("s"), std::nullopt);
    // "s" does hold a string, so the read just above was refused only because of the earlier
    // failure, and it left the first message in place.
    EXPECT_EQ(u.error(), "entry \"s\" is a string, not a bool");
}

// A thread reuses the tables of the unarchiver it let go last: what one archive
// left there must not show through in the next, smaller one, nor in one read
// while another is still open.
TEST(Archive, UnarchiversOnOneThreadReadOnlyTheirOwnArchive) {
    KeyedArchiver large;
    for (int i = 0; i < 200; ++i) large.encodeString(fmt::format("key{:03}", i), std::string(40, 'a'));
    KeyedArchiver small;
    // Shares the key "key000" with the large archive but holds an integer there, so a leftover
    // entry would show up as a text of the wrong kind.
    small.encodeInt64("key000", 7);
    const Bytes largeData = large.encodedData(), smallData = small.encodedData();
    // Repeating the round makes a large archive follow a small one as well as the other way round.
    for (int round = 0; round < 3; ++round) {
        {
            KeyedUnarchiver u(largeData, {});
            EXPECT_EQ(u.decodeString("key199"), std::string(40, 'a'));
            // A second one while the first is open gets tables of its own.
            KeyedUnarchiver inner(smallData, {});
            EXPECT_EQ(inner.decodeInt64("key000"), 7);
            EXPECT_FALSE(inner.contains("key199"));
            // Goes back to the outer unarchiver after the inner one has been used, to show that
            // the inner one did not overwrite its tables.
            EXPECT_EQ(u.decodeString("key000"), std::string(40, 'a'));
        }
        KeyedUnarchiver u(smallData, {});
        // Both unarchivers of the inner block are gone by now, so this one may take over tables
        // that last held 200 entries.
        EXPECT_FALSE(u.contains("key001"));
        EXPECT_EQ(u.decodeInt64("key000"), 7);
        EXPECT_FALSE(u.failed());
    }
}

TEST(Archive, DecoderThatThrowsGivesNoObject) {
    struct Thrower : Object {
        void encode(KeyedArchiver&) const {}
        static std::shared_ptr<Thrower> decode(KeyedUnarchiver&) { throw std::runtime_error("boom"); }
    };
    // The type is local to the test and is registered by a direct call. It stays registered for
    // the rest of the process, which does no harm on a repeated run because the same pair may be
    // registered again.
    ClassRegistry::shared().registerClass<Thrower>("Thrower");
    std::string error;
    // The exception from decode() does not reach the caller: the result is null and the
    // exception's text becomes part of the reported reason.
    EXPECT_EQ(unarchivedObject<Thrower>(archivedData(Thrower{}), {}, &error), nullptr);
    EXPECT_NE(error.find("boom"), std::string::npos);
}

// ---- error objects -----------------------------------------------------------

enum class SampleError { first, second, third };
// The argument only selects the overload by its type, and its value is not looked at, so all cases
// share one domain.
constexpr std::string_view errorDomain(SampleError) { return "Tests.SampleError"; }

// A system error keeps its reason: a client that gets it has more to show than a
// domain and a number.
TEST(ErrorObject, SystemErrorsKeepTheirReason) {
    // The system's own wording is fetched at run time, as it differs between platforms. It is
    // copied into a string because a later strerror() call may overwrite the buffer.
    const std::string noSpace = std::strerror(ENOSPC);
    const std::filesystem::filesystem_error written("Cannot write file", "/tmp/x/update.fwu",
                                                    std::error_code(ENOSPC, std::generic_category()));
    struct Case {
        const char* what;
        ErrorObject error;
        std::string description;
    };
    for (const auto& c : std::vector<Case>{
             {"an error code", toErrorObject(std::error_code(ENOSPC, std::generic_category())), noSpace},
             {"a system error", toErrorObject(std::system_error(ENOSPC, std::generic_category(), "saving")),
              "saving: " + noSpace},
             {"a file system error", toErrorObject(written), written.what()},
         }) {
        SCOPED_TRACE(c.what);
        // All three forms carry the same error code, so the domain is the name of its category and
        // the code is the errno value, however the error was wrapped.
        EXPECT_EQ(c.error.domain, "generic");
        EXPECT_EQ(c.error.code, ENOSPC);
        ASSERT_TRUE(c.error.userInfo.contains("description"));
        // A bare code has only its reason to offer, while an exception contributes its whole
        // what() text, here "saving: " followed by the reason.
        EXPECT_EQ(c.error.userInfo.at("description"), c.description);
        EXPECT_NE(c.error.description().find(noSpace), std::string::npos) << c.error.description();
    }
    // The exact what() text of a filesystem_error is left to the library, so only the part with
    // the message and the reason is looked for.
    EXPECT_NE(std::string(written.what()).find("Cannot write file: " + noSpace), std::string::npos);
}

TEST(ErrorObject, EnumerationBridgesToDomainAndCaseIndex) {
    auto e = toErrorObject(SampleError::third);
    EXPECT_EQ(e.domain, "Tests.SampleError");
    // The code is the enumerator's value counted from zero, so `third` gives 2. Reordering the
    // cases of an enumeration would change the meaning of codes already archived.
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(e.userInfo.empty());
    EXPECT_TRUE(errorIs(e, SampleError::third));
    EXPECT_FALSE(errorIs(e, SampleError::first));

    auto ec = toErrorObject(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(ec.domain, "generic");
    EXPECT_EQ(ec.code, ENOENT);

    // Caught exceptions bridge too.
    EXPECT_EQ(toErrorObject(static_cast<const std::exception&>(ErrorException(SampleError::first))),
              toErrorObject(SampleError::first));
    EXPECT_EQ(toErrorObject(std::system_error(std::make_error_code(std::errc::timed_out))).code, ETIMEDOUT);
    // An exception that carries no error code gets its type name as the domain, the code 1, and
    // its text under "description".
    auto other = toErrorObject(std::runtime_error("went wrong"));
    EXPECT_EQ(other.domain, "std::runtime_error");
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.userInfo.at("description"), "went wrong");

    ErrorException thrown(SampleError::second, {{"k", "v"}});
    EXPECT_TRUE(thrown.is(SampleError::second));
    EXPECT_EQ(thrown.error().userInfo.at("k"), "v");
    // what() gives the domain, the code and the user information as JSON; `second` appears as
    // Code=1.
    EXPECT_STREQ(thrown.what(), "Error Domain=Tests.SampleError Code=1 UserInfo={\"k\":\"v\"}");
}

TEST(ErrorObject, ArchiveRoundTripKeepsUserInformation) {
    ErrorObject e("Gearbase.GearbaseError", 1,
                  {{"apiErrorType", "ERROR_DEVICE_NOT_FOUND"},
                   {"apiErrorMessage", "no device"},
                   {"messageParams", {"12345678"}},
                   {"blob", nlohmann::json::binary({1, 2})},
                   {"count", 3}});
    auto back = unarchivedObject<ErrorObject>(archivedData(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    EXPECT_TRUE(back->isEqual(&e));
    // Equal objects must have equal hashes, even when one of them was rebuilt from bytes.
    EXPECT_EQ(back->hash(), e.hash());
}

TEST(ErrorObject, ArchiveWithoutAnEntryGivesNoObject) {
    // This object has no user information, yet taking out "userInfo" makes the read fail. The
    // entry is therefore written even when empty and is required on reading.
    for (const char* drop : {"domain", "code", "userInfo"}) {
        SCOPED_TRACE(drop);
        EXPECT_EQ(unarchivedObject<ErrorObject>(withoutEntry(archivedData(ErrorObject("D", 1)), drop)), nullptr);
    }
}

}  // namespace
}  // namespace platform::archive
