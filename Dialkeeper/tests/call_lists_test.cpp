// The per-headset call lists: every operation as one row of a table (lists before,
// stored in-call states before, the operation, the list it leaves, the stored
// states after and the controller's trace lines), the "TESTING" switch, and the
// identifier lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dialkeeper/Dialkeeper.h"
#include "LogCapture.h"
#include "SharedModel/DeviceAdditions.h"

namespace dialkeeper {
namespace {

using gearbase::DeviceID;
using platform::defaults::Dictionary;
using States = std::map<std::string, std::optional<std::string>>;  // device key -> stored in-call state

// The result of `fromKey` is dereferenced unchecked while the constants are initialized, before
// any test runs, so both keys have to be ones it accepts.
const DeviceID kA = *DeviceID::fromKey(std::string("AAAAAAAAAA"));
const DeviceID kB = *DeviceID::fromKey(std::string("BBBBBBBBBB"));

// Builds a new object on each call, so two calls with the same `uid` are equal by identifier but
// not by pointer. "held" sets both `isEstablished` and `isHeld`; a word that matches no test, such
// as "idle", leaves all four flags false.
CallPtr call(const std::string& uid, const std::string& state) {
    auto c = std::make_shared<AvayaEquinoxCall>(uid);
    c->isRinging = state == "ringing";
    c->isEstablished = state == "active" || state == "held";
    c->isHeld = state == "held";
    c->isEnded = state == "ended";
    return c;
}

// A defaults store that counts its reads and writes.
class CountingStore final : public platform::defaults::Store {
public:
    int loads = 0;
    int commits = 0;

protected:
    // `load` is const in the interface, so the counter is raised through a cast. This is defined
    // behaviour as long as the store itself is not a const object, as with the fixture's
    // `make_shared<CountingStore>()`.
    Dictionary load() const override {
        ++const_cast<CountingStore*>(this)->loads;
        return dictionary_;
    }
    // Counts the commit itself, even when `change` leaves the dictionary as it was, so an
    // unchanged count means that no write was tried.
    void commit(const std::function<void(Dictionary&)>& change) override {
        ++commits;
        change(dictionary_);
    }

private:
    Dictionary dictionary_ = Dictionary::object();
};

// The lines of one publication.
const std::vector<std::string> kConfigure = {"`configureDevice` - 1", "`configureDevice` - 2", "`configureDevice` - 3",
                                             "`configureDevice` - 4"};

// The publication runs inside the store, between its second and third trace line, which gives 2 +
// 4 + 1 = 7 lines in this order.
std::vector<std::string> storeLines() {
    std::vector<std::string> lines{"`setSoftphoneCalls` - 1", "`setSoftphoneCalls` - 2"};
    lines.insert(lines.end(), kConfigure.begin(), kConfigure.end());
    lines.push_back("`setSoftphoneCalls` - 3");
    return lines;
}

// Reading a list that exists takes two lines. Without an entry the read stores an empty list
// first, so a whole store and its publication sit inside it: 3 + 7 + 1 = 11 lines.
std::vector<std::string> readLines(bool present) {
    if (present) return {"`softphoneCalls` - 1", "`softphoneCalls` - 1-1"};
    std::vector<std::string> lines{"`softphoneCalls` - 1", "`softphoneCalls` - 2-1", "`softphoneCalls` - 2-2"};
    for (auto& l : storeLines()) lines.push_back(l);
    lines.push_back("`softphoneCalls` - 2-3");
    return lines;
}

// "<name> - 1", the read, "<name> - 2", "<name> - 3", the store, "<name> - 4".
std::vector<std::string> mutationLines(const std::string& name, bool present) {
    // The leading read decides the length. With an entry present there are 1 + 2 + 2 + 7 + 1 = 13
    // lines; without one there are 1 + 11 + 2 + 7 + 1 = 22, and the `configureDevice` lines come
    // twice.
    std::vector<std::string> lines{"`" + name + "` - 1"};
    for (auto& l : readLines(present)) lines.push_back(l);
    lines.push_back("`" + name + "` - 2");
    lines.push_back("`" + name + "` - 3");
    for (auto& l : storeLines()) lines.push_back(l);
    lines.push_back("`" + name + "` - 4");
    return lines;
}

// Gives each test a controller without a service connection, on a defaults store in memory. The
// member order matters: `defaults` is built from `store`, and the controller is given a pointer to
// `defaults`, so it is declared later and the fixture lets go of it first.
class CallListsTest : public ::testing::Test {
protected:
    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
    sharedmodel::GroupDefaults defaults{store};
    std::shared_ptr<Dialkeeper> dialkeeper;
    testing::LogCapture log;

    // Also called by hand for each row of the table test. It replaces only the controller, and
    // with it the lists; `store`, `defaults` and `log` keep their contents.
    void SetUp() override {
        ::unsetenv("TESTING");
        Dialkeeper::Options options;
        options.defaults = &defaults;
        dialkeeper = Dialkeeper::create(false, options);
    }
    // The variable belongs to the whole process, so it is cleared here too in case a test ends
    // before its own `unsetenv`.
    void TearDown() override { ::unsetenv("TESTING"); }

    // Lists stored without publishing.
    void preload(const std::map<std::string, std::vector<CallPtr>>& lists) {
        ::setenv("TESTING", "", 1);
        // A key with an empty vector still makes an entry. The "only ended calls" row relies on
        // this to get the short trace of an existing list.
        for (const auto& [key, calls] : lists) dialkeeper->setSoftphoneCalls(calls, *DeviceID::fromKey(key));
        ::unsetenv("TESTING");
    }
    // `nullopt` is passed on as an empty value, which clears a stored state; a key left out of the
    // map is not touched.
    void storeStates(const States& states) {
        for (const auto& [key, state] : states) {
            std::optional<sharedmodel::DefaultsValue> value;
            if (state) value = *state;
            defaults.setDeviceAddition(sharedmodel::UserDefaultsDevicesAdditionsKey::inCallState, value, key);
        }
    }
    // Names both headsets every time, with `nullopt` for no state, so an expected map has to list
    // both keys to compare equal.
    States states() { return {{kA.key(), defaults.inCallState(kA)}, {kB.key(), defaults.inCallState(kB)}}; }
    std::vector<std::string> uids(const Calls& calls) {
        std::vector<std::string> out;
        for (auto& c : calls) out.push_back(c->uid);
        return out;
    }
    // Runs `body` on the controller's queue, as its callers do.
    template <class F>
    auto onQueue(F body) {
        // Waits for `body` to finish and hands back its result, so bodies may capture the test's
        // locals by reference.
        return dialkeeper->queue()->syncResult(body);
    }
};

TEST_F(CallListsTest, OperationsLeaveTheirListsStatesAndTraceLines) {
    // `x1` and `x2` share an identifier but differ in object and state, which lets a row tell
    // removal by identifier from removal by pointer. The rows share these objects, so an operation
    // that changed a flag would affect later rows.
    auto x1 = call("x", "held");
    auto x2 = call("x", "ringing");
    auto y = call("y", "active");
    auto z = call("z", "ringing");
    struct Row {
        const char* what;
        std::map<std::string, std::vector<CallPtr>> lists;  // before
        States before;
        std::function<Calls(Dialkeeper&)> operation;
        std::vector<std::string> list;  // what the operation answers and A's stored list
        States after;
        std::vector<std::string> lines;
    };
    // A ringing call decides the stored state even from second place: active `y`, ringing `z`,
    // held `x` gives "ringing". Rows that publish leave B without a state, whatever A's new state
    // is; the row that only reads an existing list leaves B's "held" alone.
    std::vector<Row> rows = {
        {"reading a new headset's list clears the others and its own stored state",
         {},
         {{kA.key(), "active"}, {kB.key(), "held"}},
         [](Dialkeeper& d) { return d.softphoneCalls(kA); },
         {},
         {{kA.key(), std::nullopt}, {kB.key(), std::nullopt}},
         readLines(false)},
        {"reading a new headset's list with nothing stored for it",
         {},
         {{kB.key(), "held"}},
         [](Dialkeeper& d) { return d.softphoneCalls(kA); },
         {},
         {{kA.key(), std::nullopt}, {kB.key(), std::nullopt}},
         readLines(false)},
        {"reading an existing list publishes nothing",
         {{kA.key(), {y}}},
         {{kA.key(), "held"}, {kB.key(), "held"}},
         [](Dialkeeper& d) { return d.softphoneCalls(kA); },
         {"y"},
         {{kA.key(), "held"}, {kB.key(), "held"}},
         readLines(true)},
        {"appending to a new headset's list publishes twice",
         {},
         {{kB.key(), "active"}},
         [&](Dialkeeper& d) { return d.insertSoftphoneCall(z, kA); },
         {"z"},
         {{kA.key(), "ringing"}, {kB.key(), std::nullopt}},
         mutationLines("insertSoftphoneCall", false)},
        {"inserting at the front; the top call is the ringing one",
         {{kA.key(), {y, x1}}},
         {{kA.key(), "active"}},
         [&](Dialkeeper& d) { return d.insertSoftphoneCall(z, 0, kA); },
         {"z", "y", "x"},
         {{kA.key(), "ringing"}, {kB.key(), std::nullopt}},
         mutationLines("insertSoftphoneCall", true)},
        {"inserting in the middle",
         {{kA.key(), {y, x1}}},
         {},
         [&](Dialkeeper& d) { return d.insertSoftphoneCall(z, 1, kA); },
         {"y", "z", "x"},
         {{kA.key(), "ringing"}, {kB.key(), std::nullopt}},
         mutationLines("insertSoftphoneCall", true)},
        {"removing a call removes every call with its identifier, also by another object",
         {{kA.key(), {x1, y, x2}}},
         {{kA.key(), "ringing"}},
         [](Dialkeeper& d) { return d.removeSoftphoneCall(call("x", "idle"), kA); },
         {"y"},
         {{kA.key(), "active"}, {kB.key(), std::nullopt}},
         mutationLines("removeSoftphoneCall", true)},
        {"removing by position",
         {{kA.key(), {x1, y}}},
         {{kA.key(), "active"}},
         [](Dialkeeper& d) { return d.removeSoftphoneCallAt(1, kA); },
         {"x"},
         {{kA.key(), "held"}, {kB.key(), std::nullopt}},
         mutationLines("removeSoftphoneCallAt", true)},
        {"a state equal to the stored one still clears the other headsets",
         {{kA.key(), {y}}},
         {{kA.key(), "active"}, {kB.key(), "ringing"}},
         [&](Dialkeeper& d) { return d.insertSoftphoneCall(x1, kA); },
         {"y", "x"},
         {{kA.key(), "active"}, {kB.key(), std::nullopt}},
         mutationLines("insertSoftphoneCall", true)},
        {"removing all calls of a headset with a stored state stores none",
         {{kA.key(), {y, x1}}},
         {{kA.key(), "active"}, {kB.key(), "held"}},
         [](Dialkeeper& d) { return d.removeAllSoftphoneCalls(kA); },
         {},
         {{kA.key(), std::nullopt}, {kB.key(), std::nullopt}},
         [] {
             // Removing all calls does not read the list first, so no `softphoneCalls` lines
             // appear: 1 + 7 + 1 = 9 lines, whether or not there was an entry.
             std::vector<std::string> lines{"`removeAllSoftphoneCalls` - 1"};
             for (auto& l : storeLines()) lines.push_back(l);
             lines.push_back("`removeAllSoftphoneCalls` - 2");
             return lines;
         }()},
        {"only ended calls leave no state",
         {{kA.key(), {}}},
         {{kA.key(), "held"}},
         [](Dialkeeper& d) { return d.insertSoftphoneCall(call("e", "ended"), kA); },
         {"e"},
         {{kA.key(), std::nullopt}, {kB.key(), std::nullopt}},
         mutationLines("insertSoftphoneCall", true)},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        // The store outlives the row, so states left by the row before are cleared for both
        // headsets; `row.before` may then name only the ones it needs.
        storeStates({{kA.key(), std::nullopt}, {kB.key(), std::nullopt}});
        preload(row.lists);
        storeStates(row.before);
        // With "TESTING" set, `preload` keeps the defaults untouched but still leaves trace lines,
        // which would otherwise be counted as the operation's.
        log.clear();
        Calls answered = onQueue([&] { return row.operation(*dialkeeper); });
        EXPECT_EQ(uids(answered), row.list);
        // Looks at the stored lists directly, because `softphoneCalls` would add trace lines and
        // could itself make the entry that is checked here. `at` throws if the operation left no
        // entry for A.
        EXPECT_EQ(onQueue([&] { return uids(dialkeeper->callsBySerial().at(kA)); }), row.list);
        EXPECT_EQ(states(), row.after);
        EXPECT_EQ(log.lines(), row.lines);
    }
}

TEST_F(CallListsTest, WithTestingSetTheListsChangeButNoDefaultIsReadOrWritten) {
    storeStates({{kB.key(), "held"}});
    ::setenv("TESTING", "0", 1);  // any value
    // Taken after `storeStates`, which itself goes through the store, so only the operations below
    // can move the counts.
    int loads = store->loads;
    int commits = store->commits;
    Calls calls = onQueue([&] {
        dialkeeper->insertSoftphoneCall(call("r", "ringing"), kA);
        dialkeeper->insertSoftphoneCall(call("s", "active"), kB);
        dialkeeper->removeSoftphoneCallAt(0, kB);
        return dialkeeper->softphoneCalls(kA);
    });
    EXPECT_EQ(uids(calls), std::vector<std::string>{"r"});
    EXPECT_EQ(store->loads, loads);
    EXPECT_EQ(store->commits, commits);
    // The insert for A publishes twice and so does the one for B, the removal publishes once and
    // the last read finds its entry: 2 + 2 + 1 + 0 = 5.
    EXPECT_EQ(log.count("`configureDevice` - 2"), 5u);  // two new entries publish twice
    ::unsetenv("TESTING");
    // Comes after the count checks because it reads the defaults itself. B's "held" is still
    // there, although A's ringing call would have cleared it without "TESTING".
    EXPECT_EQ(states(), (States{{kA.key(), std::nullopt}, {kB.key(), "held"}}));
}

TEST_F(CallListsTest, PositionsOutsideTheListAreRefused) {
    onQueue([&] {
        dialkeeper->insertSoftphoneCall(call("a", "active"), kA);
        // The list holds one call, so position 2 lies beyond even the place after the last.
        EXPECT_THROW(dialkeeper->insertSoftphoneCall(call("b", "held"), 2, kA), std::out_of_range);
        EXPECT_THROW(dialkeeper->removeSoftphoneCallAt(1, kA), std::out_of_range);
        // B has no entry yet, so its list is empty and even position 0 is outside it.
        EXPECT_THROW(dialkeeper->removeSoftphoneCallAt(0, kB), std::out_of_range);
        // The refused operations must leave A's list as it was, without `b` and with `a` still in
        // place.
        EXPECT_EQ(uids(dialkeeper->softphoneCalls(kA)), std::vector<std::string>{"a"});
    });
}

TEST_F(CallListsTest, LookupsCompareIdentifiersExactly) {
    auto a1 = call("a", "held");
    auto b = call("b", "active");
    auto a2 = call("a", "ringing");
    auto upper = call("A", "active");
    Calls list{a1, b, a2, upper};
    // Compares pointers: the answer is the list's own first match, neither the object asked with
    // nor the later `a2`.
    EXPECT_EQ(dialkeeper->firstCall(call("a", "idle"), list), a1);
    EXPECT_EQ(dialkeeper->firstCall(call("c", "idle"), list), nullptr);
    // Both "a" calls go, while "A" stays because case counts, and the rest keep their order.
    EXPECT_EQ(dialkeeper->callsExcluding(call("a", "idle"), list), (Calls{b, upper}));
    EXPECT_EQ(dialkeeper->callsExcluding(call("c", "idle"), list), list);
    // Calls are shared: a change made through one list is seen in the other.
    onQueue([&] {
        dialkeeper->setSoftphoneCalls({a1}, kA);
        dialkeeper->setSoftphoneCalls({a1, b}, kB);
    });
    // `a1` was made held, so a copy in B's list would still say held; the check below passes only
    // if B's list has the same object.
    a1->isHeld = false;
    EXPECT_FALSE(onQueue([&] { return dialkeeper->softphoneCalls(kB).front()->isHeld; }));
}

}  // namespace
}  // namespace dialkeeper
