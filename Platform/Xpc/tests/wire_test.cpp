// The wire form: golden bytes (as docs/ipc.md shows them), bounded decoding and
// the per-slot checks of archived values.
#include <gtest/gtest.h>

#include "Platform/Xpc/Wire.h"
#include "TestInterfaces.h"

namespace {

using namespace platform::xpc;
using namespace platform::xpc::wire;

// Copies the letters without a terminating NUL, since the view of a literal ends before it; a NUL
// would shift each golden byte after the text.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
// Joins the parts in list order, so the golden frames below can be written field by field, each
// length byte next to the text it counts.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One-way "emit:" with the text "hi": the example of docs/ipc.md.
const std::vector<uint8_t> kGoldenEmit = cat({
    {0x00, 0x00, 0x00, 0x44},  // message length 68
    {0x02},                    // one-way
    {0, 0, 0, 0, 0, 0, 0, 0},  // serial 0
    {0x05},
    bytes("emit:"),  // selector
    {0xA3},          // CBOR map of 3
    {0x69},
    bytes("$archiver"),
    {0x74},
    bytes("Korvel.KeyedArchiver"),
    {0x64},
    bytes("$top"),
    {0xA1, 0x61},
    bytes("0"),
    {0x62},
    bytes("hi"),
    {0x68},
    bytes("$version"),
    {0x01},
});

// The reply 42 to request 7.
const std::vector<uint8_t> kGoldenReply = cat({
    {0x00, 0x00, 0x00, 0x3D},
    {0x03},
    {0, 0, 0, 0, 0, 0, 0, 0x07},
    {0xA3},
    {0x69},
    bytes("$archiver"),
    {0x74},
    bytes("Korvel.KeyedArchiver"),
    {0x64},
    bytes("$top"),
    {0xA1, 0x61},
    bytes("0"),
    {0x18, 0x2A},
    {0x68},
    bytes("$version"),
    {0x01},
});

// The golden length counts what follows the four length bytes. For the emit frame that is 1 byte
// of kind, 8 of serial, 1 of selector length, 5 of "emit:" and 53 of archived values, 68 in all.
// The reply has no selector field, not even a length byte: 1 + 8 + 52 = 61, or 0x3D.
TEST(WireTest, GoldenFramesEncode) {
    EXPECT_EQ(encodeFrame({MessageKind::oneWay, 0, "emit:", archiveValues({std::string("hi")})}), kGoldenEmit);
    EXPECT_EQ(encodeFrame({MessageKind::reply, 7, "", archiveValues({int64_t{42}})}), kGoldenReply);
    // A refusal is kind 4 and a zero serial and nothing more, so its length is 9; not even an
    // empty archive follows.
    EXPECT_EQ(encodeFrame({MessageKind::refusal, 0, "", {}}),
              (std::vector<uint8_t>{0, 0, 0, 9, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// This overload takes the values themselves rather than their archive. It must give the same bytes
// as archiving first, since the receiver can't tell which one the sender used.
TEST(WireTest, GoldenFramesEncodeWithTheValuesArchivedInPlace) {
    EXPECT_EQ(encodeFrame(MessageKind::oneWay, 0, "emit:", Values{std::string("hi")}), kGoldenEmit);
    EXPECT_EQ(encodeFrame(MessageKind::reply, 7, "", Values{int64_t{42}}), kGoldenReply);
    // A reply carries no selector even when one is given.
    EXPECT_EQ(encodeFrame(MessageKind::reply, 7, "emit:", Values{int64_t{42}}), kGoldenReply);
    // Values of every size: the frame's length is that of its message.
    for (std::size_t size : {0u, 1u, 300u, 70000u}) {
        // The sizes need CBOR length fields of different widths: 0 and 1 fit in the initial byte,
        // 300 needs two more bytes and 70000 four more.
        const Values values{Bytes(size, 0xAB), std::string(size, 'x')};
        // The expected side archives separately and then frames, so a wrong length prefix or a
        // wrongly placed value shows up as a difference at that size.
        EXPECT_EQ(encodeFrame(MessageKind::invocation, 3, "take:", values),
                  encodeFrame({MessageKind::invocation, 3, "take:", archiveValues(values)}))
            << size;
    }
}

// The decoded selector and values must point into the message instead of copying it, so a view is
// good only as long as the frame's bytes live.
TEST(WireTest, GoldenFramesDecodeAsViewsIntoTheirBytes) {
    // The decoder takes the message without its length prefix, so the offsets below count from the
    // kind byte.
    const auto message = std::span(kGoldenEmit).subspan(kFrameHeaderSize);
    auto m = decodeMessageView(message);
    // An assertion rather than an expectation: the lines below dereference the result, so the test
    // must stop here when decoding fails.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, MessageKind::oneWay);
    EXPECT_EQ(m->serial, 0u);
    EXPECT_EQ(m->selector, "emit:");
    // Compares addresses, not text. The selector starts at offset 10, after the kind (1), serial
    // (8) and selector length (1). The casts give the two pointers, to different character types,
    // one type to compare.
    EXPECT_EQ(static_cast<const void*>(m->selector.data()), static_cast<const void*>(message.data() + 10));
    // The values start at 15, after the five letters of "emit:", and run to the end of the
    // message; they have no length field of their own.
    EXPECT_EQ(m->values.data(), message.data() + 15);
    EXPECT_EQ(m->values.size(), message.size() - 15);
    EXPECT_EQ(unarchiveValues(m->values, {Slot::string()})->string(0), "hi");

    std::string why;
    // Nine bytes are a complete header, so the decoder gets past the length check and it is the
    // kind that is refused.
    EXPECT_FALSE(decodeMessageView(std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0, 0}, &why));
    EXPECT_NE(why.find("unknown message kind 9"), std::string::npos) << why;
}

TEST(WireTest, GoldenFramesDecode) {
    // The peek takes the whole frame and reads its prefix. The result leaves out the prefix
    // itself: the frame is 72 bytes long, the message 68.
    ASSERT_EQ(peekFrameLength(kGoldenEmit), 68u);
    auto m = decodeMessage(std::span(kGoldenEmit).subspan(kFrameHeaderSize));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, MessageKind::oneWay);
    EXPECT_EQ(m->serial, 0u);
    EXPECT_EQ(m->selector, "emit:");
    auto values = unarchiveValues(m->values, {Slot::string()});
    ASSERT_TRUE(values);
    EXPECT_EQ(values->string(0), "hi");

    auto r = decodeMessage(std::span(kGoldenReply).subspan(kFrameHeaderSize));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, MessageKind::reply);
    EXPECT_EQ(r->serial, 7u);
    // In the archive 42 takes two bytes, 0x18 0x2A, because CBOR keeps only integers up to 23 in
    // the initial byte.
    EXPECT_EQ(unarchiveValues(r->values, {Slot::int64()})->int64(0), 42);
}

TEST(WireTest, MalformedMessagesAreRefusedWithAReason) {
    struct Case {
        std::vector<uint8_t> message;
        // Looked for as a part of the reported reason, so the text around it may change without
        // breaking the test.
        const char* reason;
    };
    // Each message is well formed up to the fault it is named for. Together they fix the header's
    // rules: kinds 1 and 3 need a serial other than 0, a one-way message needs serial 0, a
    // selector has at least one character and must fit in the bytes left (length 4 with two
    // letters is refused), a space is not allowed in it, and a refusal ends after its serial.
    const std::vector<Case> cases{
        {{2, 0, 0, 0}, "shorter than its header"},
        {{9, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown message kind 9"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown message kind 0"},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'a'}, "with serial 0"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 5, 1, 'a'}, "with serial 5"},
        {{3, 0, 0, 0, 0, 0, 0, 0, 0}, "with serial 0"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0}, "ends before its selector"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "selector length 0"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b'}, "selector length 4"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'a', ' '}, "outside printable ASCII"},
        {{4, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "refusal carries values"},
    };
    for (auto& c : cases) {
        std::string why;
        EXPECT_FALSE(decodeMessage(c.message, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // Three bytes can't hold the four-byte length, so there is no length to report yet.
    EXPECT_FALSE(peekFrameLength(std::vector<uint8_t>{0, 0, 0}));
}

// Sends values through the archive and back against a list of expected slots. The receiver's slots
// decide what is accepted, not what the sender chose to archive.
TEST(WireTest, ValuesAreCheckedSlotBySlot) {
    auto record = std::make_shared<xpctest::Record>("r", 1);
    struct Case {
        const char* name;
        Values sent;
        std::vector<Slot> slots;
        const char* reason;  // empty: decodes
    };
    // The first case puts one value of every kind used here in a slot of the same kind. The others
    // show that error and string slots take nil while an integer slot doesn't, and that an
    // object's class must be the one its slot names, also for the elements of a list.
    const std::vector<Case> cases{
        {"every kind",
         Values{int64_t{-5}, 2.5, true, std::string("t"), Bytes{1, 2}, record, Values::list(std::vector{record}),
                std::vector<int64_t>{1, 2}, std::vector<std::string>{"a"}},
         {Slot::int64(), Slot::real(), Slot::boolean(), Slot::string(), Slot::bytes(), Slot::object<xpctest::Record>(),
          Slot::objects<xpctest::Record>(), Slot::int64s(), Slot::strings()},
         ""},
        {"nil where allowed", Values{Nil{}, Nil{}}, {Slot::error(), Slot::string()}, ""},
        {"nil integer", Values{Nil{}}, {Slot::int64()}, "value 0 (an integer) is missing"},
        {"wrong kind", Values{std::string("x")}, {Slot::int64()}, "not an integer"},
        {"class not allowed",
         Values{std::make_shared<xpctest::Stranger>()},
         {Slot::object<xpctest::Record>()},
         "\"XpcTestStranger\", which is not allowed"},
        {"class not allowed in a list",
         Values{Values::list(std::vector{std::make_shared<xpctest::Stranger>()})},
         {Slot::objects<xpctest::Record>()},
         "which is not allowed"},
    };
    for (auto& c : cases) {
        std::string why;
        auto values = unarchiveValues(archiveValues(c.sent), c.slots, &why);
        if (std::string(c.reason).empty()) {
            ASSERT_TRUE(values) << c.name << ": " << why;
            EXPECT_EQ(values->size(), c.slots.size()) << c.name;
        } else {
            EXPECT_FALSE(values) << c.name;
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        }
    }
    // The decoded record is a usable object of its class, and a nil in an error slot reads back as
    // a null pointer rather than failing.
    auto round = unarchiveValues(archiveValues({record, Nil{}}), {Slot::object<xpctest::Record>(), Slot::error()});
    ASSERT_TRUE(round);
    EXPECT_EQ(round->object<xpctest::Record>(0)->name, "r");
    EXPECT_EQ(round->error(1), nullptr);
    std::string why;
    // In CBOR 0xFF is the break code, which can't begin an item. The bytes are refused even though
    // no slots are expected, and a reason is still given.
    EXPECT_FALSE(unarchiveValues(std::vector<uint8_t>{0xFF, 0x00}, {}, &why));
    EXPECT_FALSE(why.empty());
}

// A selector must have one colon for each argument slot, plus one for the completion when the
// method replies. Reply slots don't count: "devicesWithCompletion:" has one colon, no arguments
// and two reply values.
TEST(InterfaceTest, SelectorsMustMatchTheirSlots) {
    struct Case {
        Method method;
        bool valid;
    };
    // "deviceFor:completion:" fails because its two colons stand against no arguments and one
    // completion. The name of 256 letters fails although it has no colons to mismatch; the wire
    // gives a selector's length in one byte, which ends at 255.
    const std::vector<Case> cases{
        {Method::withReply("devicesWithCompletion:", {}, {Slot::objects<xpctest::Record>(), Slot::error()}), true},
        {Method::oneWay("initializeWithVersion:mmiProvider:sysProvider:",
                        {Slot::string(), Slot::int64(), Slot::int64()}),
         true},
        {Method::oneWay("ping", {}), true},
        {Method::withReply("deviceFor:completion:", {}, {}), false},
        {Method::oneWay("emit:", {}), false},
        {Method::oneWay("", {}), false},
        {Method::oneWay("bad name:", {Slot::string()}), false},
        {Method::oneWay(std::string(256, 'a'), {}), false},
    };
    for (auto& c : cases) {
        if (c.valid) EXPECT_NO_THROW(Interface::make("I", {c.method})) << c.method.selector;
        else EXPECT_THROW(Interface::make("I", {c.method}), std::invalid_argument) << c.method.selector;
    }
    // Methods are looked up by selector, so one interface can't hold the same selector twice.
    EXPECT_THROW(Interface::make("I", {Method::oneWay("a", {}), Method::oneWay("a", {})}), std::invalid_argument);
    auto i = Interface::make("I", {Method::oneWay("a", {})});
    EXPECT_NE(i->find("a"), nullptr);
    EXPECT_EQ(i->find("b"), nullptr);
}

}  // namespace
