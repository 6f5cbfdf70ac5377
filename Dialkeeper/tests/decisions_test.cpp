// Softphone call changes to headset commands: the decision table as one table of
// cases (the list and headset record before, the change the softphone reports ->
// the commands the device model controller passed to its data source, the
// controller's own command lines, the list and record after).
#include <gtest/gtest.h>

#include "ControllerFixture.h"

namespace dialkeeper::testing {
namespace {

// Each test here follows one order of steps: prepare sets up the call list and headset record,
// avayaEquinoxCallStateChanged reports a change, and settle runs before anything is read back. The
// log, the data source and the stored list are then checked separately, because a change can be
// right in one and wrong in another.
class DecisionsTest : public ControllerFixture {};

// The rows run one after another in a single test. The checks are EXPECT macros, so a failing row
// is reported and the remaining rows still run.
TEST_F(DecisionsTest, OneCallChangesBecomeHeadsetCommands) {
    // Calls are written as an identifier, a state and optional words, as in "a active muted" or "b
    // active exempt". The lists are compared as whole vectors, so the position of a call matters
    // as much as its state.
    struct Row {
        const char* what;
        std::vector<std::string> before;
        // Set independently of the list and not worked out from it. Two rows can therefore start
        // from the same kind of list with different records: "b ringing, a active" is paired with
        // "inCall ringing" when the headset already rings, while a row expecting a later RingOn
        // starts from "inCall" alone.
        std::string recordBefore;
        // One entry is the normal case. The last row reports two, "a ended" and "b ringing", and
        // expects no lines, no commands and an unchanged list and record.
        std::vector<std::string> reported;  // one call, or more
        std::vector<std::string> lines;     // command lines and ignored-state lines
        // Expected lists keep ringing calls first, then the active call, then held ones, and a
        // call that was just put on hold goes ahead of those already held. Answering b over "c
        // held, a active, b ringing" thus gives "b active, a held, c held". Ended calls are gone
        // from the list.
        std::vector<std::string> after;
        // In these expected records "held" shows up only when no call is active, so "a active, b
        // held" is just "inCall". Likewise "muted" follows the active call: a lone "a held muted"
        // gives "inCall held".
        std::string recordAfter;
    };
    // Several rows come in pairs that differ in what remains afterwards. Resuming the only held
    // call sends Unhold, HookOff and MuteOff, but with b still held the Unhold is left out. The
    // end of a ringing call sends RingOff only if no other call still rings. A hold-exempt active
    // call is dropped from the list where an ordinary one would become held. When changing a row,
    // check its partner too, since the pair together pins the condition.
    const std::vector<Row> rows = {
        {"a new ringing call rings the headset",
         {},
         "",
         {"a ringing"},
         {"Avaya Equinox -> Device: RingOn a"},
         {"a ringing"},
         "ringing"},
        {"a second ringing call above an active one",
         {"a active"},
         "inCall",
         {"b ringing"},
         {"Avaya Equinox -> Device: RingOn b"},
         {"b ringing", "a active"},
         "inCall ringing"},
        {"a ringing call that changes only its mute stands once and does not ring again",
         {"a ringing"},
         "ringing",
         {"a ringing muted"},
         {},
         {"a ringing muted"},
         "ringing"},
        {"a new active call takes the hook off",
         {},
         "",
         {"a active"},
         {"Avaya Equinox -> Device: HookOff a", "Avaya Equinox -> Device: MuteOff a"},
         {"a active"},
         "inCall"},
        {"a new muted active call",
         {},
         "",
         {"a active muted"},
         {"Avaya Equinox -> Device: HookOff a", "Avaya Equinox -> Device: MuteOn a"},
         {"a active muted"},
         "inCall muted"},
        {"a new active call while another is active holds the other",
         {"a active"},
         "inCall",
         {"b active"},
         {"Avaya Equinox -> Device: Hold", "Avaya Equinox -> Device: MuteOff"},
         {"b active", "a held"},
         "inCall"},
        {"a new active call while a hold-exempt call is active drops that call",
         {"a active exempt"},
         "inCall ringing",
         {"b active"},
         {"Avaya Equinox -> Device: RingOff b"},
         {"b active"},
         "inCall"},
        {"a new held call is ignored", {}, "", {"a held"}, {"Call state ignored: a"}, {}, ""},
        {"a new ended call is ignored",
         {"b active"},
         "inCall",
         {"a ended"},
         {"Call state ignored: a"},
         {"b active"},
         "inCall"},
        {"the first call answered while the headset rings",
         {"a ringing"},
         "ringing",
         {"a active"},
         {"Avaya Equinox -> Device: RingOff", "Avaya Equinox -> Device: HookOff a",
          "Avaya Equinox -> Device: MuteOff a"},
         {"a active"},
         "inCall"},
        {"answering a second call holds the active one just before the first held call",
         {"c held", "a active", "b ringing"},
         "inCall ringing",
         {"b active"},
         {"Avaya Equinox -> Device: Hold", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: RingOff"},
         {"b active", "a held", "c held"},
         "inCall"},
        {"a muted call answered while a muted call is active leaves the headset muted",
         {"b ringing muted", "a active muted"},
         "inCall ringing muted",
         {"b active muted"},
         {"Avaya Equinox -> Device: Hold", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: RingOff",
          "Avaya Equinox -> Device: MuteOn b"},
         {"b active muted", "a held muted"},
         "inCall muted"},
        {"answering while a hold-exempt call is active",
         {"b ringing", "a active exempt"},
         "inCall ringing",
         {"b active"},
         {"Avaya Equinox -> Device: RingOff"},
         {"b active"},
         "inCall"},
        {"resuming the only held call",
         {"a held"},
         "inCall held",
         {"a active"},
         {"Avaya Equinox -> Device: Unhold", "Avaya Equinox -> Device: HookOff", "Avaya Equinox -> Device: MuteOff a"},
         {"a active"},
         "inCall"},
        {"resuming one of two held calls",
         {"a held", "b held"},
         "inCall held",
         {"a active"},
         {"Avaya Equinox -> Device: HookOff", "Avaya Equinox -> Device: MuteOff a"},
         {"a active", "b held"},
         "inCall"},
        {"resuming while another call is active holds it",
         {"b active", "a held"},
         "inCall",
         {"a active"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: Hold",
          "Avaya Equinox -> Device: HookOff", "Avaya Equinox -> Device: MuteOff a"},
         {"a active", "b held"},
         "inCall"},
        {"resuming while a hold-exempt call is active drops it",
         {"b active exempt", "a held"},
         "inCall ringing",
         {"a active muted"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: RingOff",
          "Avaya Equinox -> Device: Unhold", "Avaya Equinox -> Device: HookOff", "Avaya Equinox -> Device: MuteOn a"},
         {"a active muted"},
         "inCall muted"},
        {"holding the active call",
         {"a active muted"},
         "inCall muted",
         {"a held muted"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: Hold"},
         {"a held muted"},
         "inCall held"},
        {"holding the active call while another rings and another is held",
         {"b ringing", "a active", "c held"},
         "inCall",
         {"a held"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: Hold",
          "Avaya Equinox -> Device: RingOn"},
         {"b ringing", "a held", "c held"},
         "inCall ringing held"},
        {"the only ringing call ends",
         {"a ringing"},
         "ringing",
         {"a ended"},
         {"Avaya Equinox -> Device: RingOff"},
         {},
         ""},
        {"a ringing call ends while another still rings",
         {"a ringing", "b ringing"},
         "ringing",
         {"a ended"},
         {},
         {"b ringing"},
         "ringing"},
        {"the top ringing call ends while a call is active",
         {"b ringing", "a active"},
         "inCall ringing",
         {"b ended"},
         {"Avaya Equinox -> Device: RingOff"},
         {"a active"},
         "inCall"},
        {"a ringing call below another ends while a call is active",
         {"c ringing", "b ringing", "a active"},
         "inCall ringing",
         {"b ended"},
         {},
         {"c ringing", "a active"},
         "inCall ringing"},
        {"the active call ends",
         {"a active muted"},
         "inCall muted",
         {"a ended"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff"},
         {},
         ""},
        {"the active call ends while one rings and one is held",
         {"b ringing", "a active", "c held"},
         "inCall",
         {"a ended"},
         {"Avaya Equinox -> Device: HookOn", "Avaya Equinox -> Device: MuteOff", "Avaya Equinox -> Device: RingOn"},
         {"b ringing", "c held"},
         "inCall ringing held"},
        {"the only held call ends while a call is active",
         {"b active", "a held"},
         "inCall",
         {"a ended"},
         {"Avaya Equinox -> Device: Unhold"},
         {"b active"},
         "inCall"},
        {"one of two held calls ends", {"a held", "b held"}, "inCall held", {"a ended"}, {}, {"b held"}, "inCall held"},
        {"an established hold-exempt call loses its flag in place",
         {"b ringing", "a active exempt"},
         "inCall ringing",
         {"a active"},
         {},
         {"b ringing", "a active"},
         "inCall ringing"},
        {"a change that leaves the mute as it was is ignored",
         {"a active"},
         "inCall",
         {"a active key=4"},
         {"Call state ignored: a"},
         {"a active"},
         "inCall"},
        {"muting the active call",
         {"b ringing", "a active"},
         "inCall ringing",
         {"a active muted"},
         {"Avaya Equinox -> Device: MuteOn a"},
         {"b ringing", "a active muted"},
         "inCall ringing muted"},
        {"unmuting the active call",
         {"a active muted"},
         "inCall muted",
         {"a active"},
         {"Avaya Equinox -> Device: MuteOff a"},
         {"a active"},
         "inCall"},
        {"an unchanged call",
         {"a active"},
         "inCall",
         {"a active"},
         {"Call state ignored as it has not changed: a"},
         {"a active"},
         "inCall"},
        {"two calls in one change do nothing",
         {"a active"},
         "inCall",
         {"a ended", "b ringing"},
         {},
         {"a active"},
         "inCall"},
    };

    // Links the word in the controller's log line to the name the data source records for the same
    // command. The lookup below uses at(), which throws for an unknown word, so a row with a new
    // command needs an entry here first.
    const std::map<std::string, std::string> commandOfLine = {
        {"RingOn", "ringOn"}, {"RingOff", "ringOff"}, {"HookOn", "hookOn"}, {"HookOff", "hookOff"},
        {"MuteOn", "muteOn"}, {"MuteOff", "muteOff"}, {"Hold", "hold"},     {"Unhold", "unhold"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one fixture object, so the exact comparisons below depend on this call
        // leaving no log lines or recorded commands from the row before.
        prepare(kA, row.before, row.recordBefore);
        dialkeeper->avayaEquinoxCallStateChanged(calls(row.reported), 1);
        settle();

        // Compares the order and the number of lines as well as their text, so an extra or swapped
        // command fails the row.
        EXPECT_EQ(commandLines(), row.lines);
        std::vector<std::string> expected;
        for (const auto& line : row.lines) {
            // Both ignored-state texts, "Call state ignored: a" and "Call state ignored as it has
            // not changed: a", begin this way. They stand for no command, so nothing is expected
            // from the data source for them.
            if (line.rfind("Call state", 0) == 0) continue;
            std::string name = line.substr(std::string("Avaya Equinox -> Device: ").size());
            // Cuts off the call identifier if there is one: "RingOn a" becomes "RingOn" and maps
            // to "ringOn". "Hold" has no space, so find returns npos and substr keeps the whole
            // word.
            expected.push_back(commandOfLine.at(name.substr(0, name.find(' '))));
        }
        // The expected commands are derived from the log lines, so this ties the two together:
        // what the controller logs must be what the data source received, in the same order.
        EXPECT_EQ(commands(), expected);
        // Checks the form of the selector itself, which the shortened names from commands() do not
        // show. Rows without commands have nothing to loop over.
        for (const auto& c : source->selectors()) EXPECT_NE(c.find("For:with:"), std::string::npos) << c;
        EXPECT_EQ(listOf(kA), row.after);
        EXPECT_EQ(record(), row.recordAfter);
    }
}

// Starts from an empty list so that one new active call yields exactly two commands, enough to see
// how the log lines of consecutive commands interleave.
TEST_F(DecisionsTest, CommandsGoToTheHeadsetWithCallIdentifierZeroAndAreLoggedByTheDeviceModelController) {
    prepare(kA, {}, "");
    dialkeeper->avayaEquinoxCallStateChanged(calls({"a active"}), 1);
    settle();
    // Has to be an ASSERT, since the loop below reads calls 0 and 1 by index.
    ASSERT_EQ(source->count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(source->call(i).deviceKey, kA.key());
        // The identifier "a" appears in the controller's log line, yet the command itself carries
        // 0.
        EXPECT_EQ(source->call(i).callIdentifier, 0u);
    }
    auto lines = log.lines();
    // Gives the position of a line in the log. A line that is absent gets lines.size(), which is
    // past all the others, so an absent left-hand line fails the comparison.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    // The device model controller's line, then the controller's own.
    EXPECT_LT(at("Avaya Equinox -> Device: `hookOff`"), at("Avaya Equinox -> Device: HookOff a"));
    // The first command is logged by both sides before the second one begins; the commands are not
    // gathered and logged as a batch.
    EXPECT_LT(at("Avaya Equinox -> Device: HookOff a"), at("Avaya Equinox -> Device: `muteOff`"));
    // After settle no command may still be waiting for completion.
    EXPECT_EQ(keeper->pendingCount(), 0u);
    EXPECT_EQ(keeper->callControlCommands(), (std::vector<std::string>{"hookOff", "muteOff"}));
}

// The empty device identifier stands for having no active headset. The reported change from
// ringing to active would otherwise send RingOff, HookOff and MuteOff, as the table above shows.
TEST_F(DecisionsTest, WithoutAnActiveHeadsetAOneCallChangeWritesOnlyItsFirstLine) {
    prepare(*DeviceID::empty(), {"a ringing"}, "ringing");
    dialkeeper->avayaEquinoxCallStateChanged(calls({"a active"}), 1);
    settle();
    // Compares the entire log, not just the command lines, so even an ignored-state line would
    // fail here.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"`avayaEquinoxCallStateChanged`"});
    EXPECT_EQ(source->count(), 0u);
    // Still "a ringing": the reported "a active" was not stored either, so the early exit comes
    // before the list is updated.
    EXPECT_EQ(listOf(kA), std::vector<std::string>{"a ringing"});
}

}  // namespace
}  // namespace dialkeeper::testing

namespace dialkeeper::testing {
namespace {

// The trace lines of the button handling, per path through the event table.
class ButtonTraceTest : public ControllerFixture {};

TEST_F(ButtonTraceTest, EachPathWritesItsTraceLines) {
    using H = gearbase::HeadsetEventType;
    // Adds the common prefix, so "7-1" becomes "`callControlMessage` - 7-1" and the rows can list
    // only the step labels.
    auto t = [](std::vector<std::string> steps) {
        std::vector<std::string> out;
        for (auto& s : steps) out.push_back("`callControlMessage` - " + s);
        return out;
    };
    struct Row {
        H button;
        std::vector<std::string> before;
        std::vector<std::string> lines;
    };
    // The number before the dash marks the branch taken for a button, and 17 to 19 form a tail
    // shared by many branches. Where a path stops is the point of each row: hookOn runs through
    // 7-4 and the tail for a held call but ends at 7-1 for a ringing one, hold on a ringing call
    // ends at 17, and an empty list ends after step 2.
    const std::vector<Row> rows = {
        {H::hookOn, {"a held"}, t({"1", "2", "3", "4", "7-1", "7-2", "7-3", "7-4", "17", "18", "19"})},
        {H::hookOn, {"a ringing"}, t({"1", "2", "3", "4", "7-1"})},
        {H::hookOff, {"a ringing"}, t({"1", "2", "3", "4", "5-1", "17", "18", "19"})},
        {H::reject, {"a ringing"}, t({"1", "2", "3", "4", "6-1", "17", "18", "19"})},
        {H::hold, {"a ringing"}, t({"1", "2", "3", "4", "10-1", "17"})},
        {H::hold, {"a active exempt"}, t({"1", "2", "3", "4", "10-1"})},
        {H::unhold, {"a held"}, t({"1", "2", "3", "4", "11-1", "17", "18", "19"})},
        {H::holdAndAccept, {"a ringing"}, t({"1", "2", "3", "4", "15-1", "17", "18", "19"})},
        {H::endAndAccept, {"b ringing", "a active"}, t({"1", "2", "3", "4", "14-1", "14-2", "14-3", "17", "18", "19"})},
        {H::endAndAccept, {"a active"}, t({"1", "2", "3", "4", "14-1"})},
        {H::callSwap,
         {"a active", "b held"},
         t({"1", "2", "3", "4", "13-1", "13-2", "13-3", "13-4", "17", "18", "19"})},
        {H::redial,
         {"a active"},
         t({"1", "2", "3", "4", "16-1 - Unhandled event from device redial", "17", "18", "19"})},
        {H::muteOn, {"a active"}, t({"1", "2", "3", "4", "8-1", "17", "18", "19"})},
        {H::muteOff, {"a active"}, t({"1", "2", "3", "4", "9-1", "17", "18", "19"})},
        {H::ignore, {"a ringing"}, t({"1", "2", "3", "4", "12-1", "17", "18", "19"})},
        {H::hookOff, {}, t({"1", "2", "calls is empty"})},
        {H::commandRejected, {"a active"}, t({"1"})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(gearbase::description(row.button)) + " on " + std::to_string(row.before.size()) +
                     " calls");
        // The record is "inCall" for all rows, even with an empty list, so only the button and the
        // call list vary.
        prepare(kA, row.before, "inCall");
        // The log is read straight after this without settle, so the handler's trace lines must be
        // written by the time onQueue returns.
        onQueue([&] {
            // An ErrorException does not end the test: the lines traced before it was thrown are
            // still compared with the row. Other exception types are not caught here.
            try {
                dialkeeper->callControlMessage(gearbase::DeviceCallControlMessage(nullptr, row.button, {}), kA);
            } catch (const platform::archive::ErrorException&) {
            }
        });
        std::vector<std::string> lines;
        // Keeps only the handler's own trace lines. Whatever else the button causes to be logged
        // does not affect these rows.
        for (const auto& l : log.lines())
            if (l.rfind("`callControlMessage` - ", 0) == 0) lines.push_back(l);
        EXPECT_EQ(lines, row.lines);
    }
}

}  // namespace
}  // namespace dialkeeper::testing
