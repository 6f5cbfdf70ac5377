// The softphone's call record and its lookups, the softphone events, and the audio
// and change-type enumerations.
#include <gtest/gtest.h>

#include "SharedModel/AudioState.h"
#include "SharedModel/AvayaEquinoxCall.h"
#include "SharedModel/SoftphoneEvent.h"

namespace sharedmodel {
namespace {

// A call from a short state code: r ringing, a active, h held, e ended, i idle
// (nothing set), R ringing and ended.
std::shared_ptr<AvayaEquinoxCall> call(const std::string& uid, char state) {
    auto c = std::make_shared<AvayaEquinoxCall>(uid);
    switch (state) {
        case 'r': c->isRinging = true; break;
        case 'a': c->isEstablished = true; break;
        case 'h': c->isEstablished = c->isHeld = true; break;
        case 'e': c->isEstablished = c->isEnded = true; break;
        case 'R': c->isRinging = c->isEnded = true; break;
        default: break;
    }
    return c;
}

// "a1 h2" -> calls "1" (active) and "2" (held).
AvayaEquinoxCalls calls(const std::string& layout) {
    AvayaEquinoxCalls list;
    for (std::size_t i = 0; i + 1 < layout.size(); i += 3) list.push_back(call(layout.substr(i + 1, 1), layout[i]));
    return list;
}

std::string uidOf(const std::shared_ptr<AvayaEquinoxCall>& c) { return c ? c->uid : "-"; }

TEST(AvayaEquinoxCallTest, Lookups) {
    struct Case {
        const char* list;
        const char* active;
        const char* ringing;
        const char* held;
        const char* byPriority;
        const char* byPrioritySkippingRinging;
    };
    const std::vector<Case> cases{
        {"", "-", "-", "-", "-", "-"},         {"a1", "1", "-", "-", "1", "1"},    {"h1 a2", "2", "-", "1", "2", "2"},
        {"h1 r2 a3", "3", "2", "1", "2", "3"}, {"r1 r2", "-", "1", "-", "1", "-"}, {"a1 a2", "1", "-", "-", "1", "1"},
        {"h1 h2", "-", "-", "1", "1", "1"},    {"e1 i2", "-", "-", "-", "2", "2"}, {"e1 R2", "-", "-", "-", "-", "-"},
        {"e1 h2 a3", "3", "-", "2", "3", "3"}, {"i1 h2", "-", "-", "2", "2", "2"}, {"r1 i2", "-", "1", "-", "1", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        auto list = calls(c.list);
        EXPECT_EQ(uidOf(firstActive(list)), c.active);
        EXPECT_EQ(uidOf(firstRinging(list)), c.ringing);
        EXPECT_EQ(uidOf(firstHeld(list)), c.held);
        EXPECT_EQ(uidOf(firstByPriority(list, false)), c.byPriority);
        EXPECT_EQ(uidOf(firstByPriority(list, true)), c.byPrioritySkippingRinging);
    }
    // Lookups answer the list's own object, and pass over empty entries.
    AvayaEquinoxCalls list{nullptr, call("7", 'a')};
    EXPECT_EQ(firstActive(list), list[1]);
}

TEST(AvayaEquinoxCallTest, StateDescription) {
    for (auto [state, text] : std::vector<std::pair<char, const char*>>{
             {'r', "ringing"}, {'a', "active"}, {'h', "held"}, {'e', "ended"}, {'R', "ended"}, {'i', "idle"}}) {
        EXPECT_EQ(call("1", state)->stateDescription(), text) << state;
    }
    auto c = call("1", 'i');
    c->isHeld = true;  // held without being established
    EXPECT_EQ(c->stateDescription(), "idle");
}

TEST(AvayaEquinoxCallTest, EqualityTakesEveryField) {
    auto base = call("1", 'a');
    base->orderKey = 4;
    EXPECT_EQ(*base, *base->copy());
    EXPECT_TRUE(base->isEqual(base->copy().get()));
    std::vector<std::function<void(AvayaEquinoxCall&)>> changes{
        [](auto& c) { c.uid = "2"; },        [](auto& c) { c.orderKey = 5; },
        [](auto& c) { c.isRinging = true; }, [](auto& c) { c.isEstablished = false; },
        [](auto& c) { c.isHeld = true; },    [](auto& c) { c.isEnded = true; },
        [](auto& c) { c.isMuted = true; },   [](auto& c) { c.isHoldExempt = true; }};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto other = base->copy();
        changes[i](*other);
        EXPECT_FALSE(*base == *other) << i;
        EXPECT_FALSE(base->isEqual(other.get())) << i;
    }
    // A copy is a new object: changing it leaves the original.
    auto copy = base->copy();
    copy->isMuted = true;
    EXPECT_FALSE(base->isMuted);
}

TEST(AvayaEquinoxCallTest, ListsCrossAnArchiveUnchanged) {
    auto a = call("call-1", 'h');
    a->orderKey = -3;
    a->isMuted = true;
    a->isHoldExempt = true;
    auto b = call("call-2", 'r');

    platform::archive::KeyedArchiver archiver;
    archiver.encodeObjects("calls", AvayaEquinoxCalls{a, b});
    auto bytes = archiver.encodedData();
    platform::archive::KeyedUnarchiver unarchiver(bytes, platform::archive::allowedClasses<AvayaEquinoxCall>());
    auto decoded = unarchiver.decodeObjects<AvayaEquinoxCall>("calls");
    ASSERT_TRUE(decoded.has_value()) << unarchiver.error();
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ(*(*decoded)[0], *a);
    EXPECT_EQ(*(*decoded)[1], *b);
}

TEST(AvayaEquinoxCallTest, ArchiveWithoutARequiredFieldYieldsNoCall) {
    platform::archive::KeyedArchiver archiver;
    archiver.encodeString("uid", "x");
    archiver.encodeInt64("orderKey", 1);
    auto bytes = archiver.encodedData();
    platform::archive::KeyedUnarchiver unarchiver(bytes, {});
    EXPECT_EQ(AvayaEquinoxCall::decode(unarchiver), nullptr);
}

TEST(SoftphoneEventTest, HeadsetEventsMapAsTheLoopBackExpects) {
    using H = gearbase::HeadsetEventType;
    const std::vector<std::pair<H, std::int64_t>> cases{
        {H::hookOn, 3},           {H::hookOff, 4},         {H::reject, 9},       {H::hold, 7},
        {H::unhold, 8},           {H::holdAndAccept, 4},   {H::endAndAccept, 4}, {H::callSwap, 8},
        {H::redial, 0},           {H::muteOn, 5},          {H::muteOff, 6},      {H::ignore, 10},
        {H::commandAccepted, 13}, {H::commandRejected, 13}};
    for (auto [hs, raw] : cases) EXPECT_EQ(rawValue(softphoneEvent(hs)), raw) << gearbase::identifier(hs);
}

TEST(SoftphoneEventTest, RawValuesAndNames) {
    EXPECT_EQ(rawValue(SoftphoneEvent::endCall), 3);
    EXPECT_EQ(rawValue(SoftphoneEvent::holdCall), 7);
    EXPECT_EQ(rawValue(SoftphoneEvent::activeDeviceChanged), 11);
    EXPECT_EQ(rawValue(SoftphoneEvent::activeAudioDevicesRequest), 12);
    EXPECT_EQ(rawValue(SoftphoneEvent::none), 13);
    for (std::int64_t raw : {-1, 1, 2, 14}) EXPECT_EQ(softphoneEventFromRaw(raw), std::nullopt) << raw;
    for (std::int64_t raw : {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
        auto e = softphoneEventFromRaw(raw);
        ASSERT_TRUE(e.has_value()) << raw;
        EXPECT_EQ(rawValue(*e), raw);
    }
    EXPECT_EQ(asString(SoftphoneEvent::endCall), "endCall");
    EXPECT_EQ(asString(SoftphoneEvent::none), "none");
    EXPECT_EQ(asString(static_cast<SoftphoneEvent>(2)), "unknown(2)");
}

TEST(AudioStateTest, RawValuesAndLogTexts) {
    const std::vector<std::pair<std::int64_t, const char*>> cases{
        {0, "unknown"}, {1, "playing"}, {2, "paused"}, {3, "stopped"}};
    for (auto [raw, text] : cases) {
        auto s = audioStateFromRaw(raw);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(logText(*s), text);
    }
    EXPECT_EQ(audioStateFromRaw(4), std::nullopt);
    EXPECT_EQ(audioStateFromRaw(-1), std::nullopt);
    EXPECT_EQ(static_cast<std::int64_t>(AvayaCallStateChangeType::singleCall), 1);
    EXPECT_EQ(static_cast<std::int64_t>(AvayaCallStateChangeType::fullList), 2);
}

}  // namespace
}  // namespace sharedmodel
