// The firmware update's state machine on its own: every state with every event,
// and long random runs.
#include "Earbase/FirmwareUpdateMachine.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace earbase::testing {
namespace {

using Machine = FirmwareUpdateMachine;
using State = Machine::State;
using Event = Machine::Event;
using namespace std::chrono_literals;

constexpr Machine::Timeouts kTimeouts{Machine::Duration(600), Machine::Duration(2000), Machine::Duration(900)};

// Brings a new machine to `state` by the shortest way the table allows.
Machine machineAt(State state) {
    Machine m(kTimeouts);
    const std::map<State, std::vector<Event>> ways{
        {State::starting, {}},
        {State::writing, {Event::progress}},
        {State::restarting, {Event::progress, Event::restart}},
        {State::away, {Event::progress, Event::restart, Event::pull}},
        {State::back, {Event::progress, Event::restart, Event::returned}},
        {State::finishing, {Event::progress, Event::restart, Event::pull, Event::progress}},
        {State::installed, {Event::installed}},
        {State::failed, {Event::stall}},
        {State::stopped, {Event::stop}},
    };
    for (auto e : ways.at(state)) m.move(e);
    EXPECT_EQ(m.state(), state);
    return m;
}

TEST(FirmwareUpdateMachineTest, EveryStateWithEveryEvent) {
    // Columns: progress, restart, stall, pull, return, installed, failed,
    // complete, stop, starter gone, deadline. Letters: S starting, W writing,
    // R restarting, A away, B back, F finishing, I installed, X failed, T stopped.
    const std::map<State, std::string> table{
        {State::starting, "WRXXSIXTTSX"},  {State::writing, "WRXXWIXTTWX"}, {State::restarting, "RRXABIXRRRX"},
        {State::away, "FAXABIXAAAX"},      {State::back, "FRXABIXBBBX"},    {State::finishing, "FRXAFIXFFFX"},
        {State::installed, "IIIIIIIIIII"}, {State::failed, "XXXXXXXXXXX"},  {State::stopped, "TTTTTTTTTTT"},
    };
    const std::map<char, State> letter{{'S', State::starting},  {'W', State::writing}, {'R', State::restarting},
                                       {'A', State::away},      {'B', State::back},    {'F', State::finishing},
                                       {'I', State::installed}, {'X', State::failed},  {'T', State::stopped}};
    ASSERT_EQ(table.size(), Machine::kStates.size());
    for (auto from : Machine::kStates) {
        const auto& row = table.at(from);
        ASSERT_EQ(row.size(), Machine::kEvents.size());
        for (std::size_t i = 0; i < Machine::kEvents.size(); ++i) {
            const auto event = Machine::kEvents[i];
            SCOPED_TRACE(std::string(Machine::name(from)) + " + " + std::string(Machine::name(event)));
            auto m = machineAt(from);
            const auto move = m.move(event);
            const auto expected = letter.at(row[i]);
            EXPECT_EQ(Machine::name(move.state), Machine::name(expected));
            EXPECT_EQ(m.state(), expected);
            EXPECT_EQ(move.ended, !Machine::isEnd(from) && Machine::isEnd(expected));
            EXPECT_EQ(move.deadline.has_value(), !Machine::isEnd(expected));
            // A stop is refused exactly once the firmware is written.
            EXPECT_EQ(move.stopRefused, event == Event::stop && Machine::isWritten(from));
            // Only a stop or a complete before the firmware is written cuts it short.
            EXPECT_EQ(move.cutShort, (event == Event::stop || event == Event::complete) && !Machine::isWritten(from) &&
                                         !Machine::isEnd(from));
        }
    }
}

TEST(FirmwareUpdateMachineTest, EveryStateButAnEndHasADeadlineThatLeadsToAnEnd) {
    struct Case {
        State state;
        Machine::Duration deadline;
        Machine::Reason reason;
    };
    for (const auto& c : {Case{State::starting, kTimeouts.stall, Machine::Reason::stalled},
                          Case{State::writing, kTimeouts.stall, Machine::Reason::stalled},
                          Case{State::restarting, kTimeouts.restart, Machine::Reason::notBack},
                          Case{State::away, kTimeouts.restart, Machine::Reason::notBack},
                          Case{State::back, kTimeouts.quiet, Machine::Reason::quiet},
                          Case{State::finishing, kTimeouts.stall, Machine::Reason::stalled}}) {
        SCOPED_TRACE(std::string(Machine::name(c.state)));
        auto m = machineAt(c.state);
        EXPECT_EQ(m.deadline(), c.deadline);
        EXPECT_EQ(Machine::onDeadline(c.state), State::failed);
        const auto move = m.move(Event::deadline);
        EXPECT_EQ(move.state, State::failed);
        EXPECT_TRUE(move.ended);
        EXPECT_EQ(move.reason, c.reason);
    }
    for (auto end : {State::installed, State::failed, State::stopped}) {
        EXPECT_FALSE(machineAt(end).deadline().has_value());
        EXPECT_FALSE(Machine::onDeadline(end).has_value());
    }
}

TEST(FirmwareUpdateMachineTest, ProgressRenewsOnlyTheDeadlinesOfWriting) {
    struct Case {
        State state;
        Event event;
        bool renewed;
    };
    for (const auto& c : {Case{State::writing, Event::progress, true}, Case{State::finishing, Event::progress, true},
                          Case{State::away, Event::pull, false}, Case{State::back, Event::complete, false},
                          Case{State::back, Event::returned, true}, Case{State::writing, Event::starterGone, false},
                          Case{State::restarting, Event::returned, true}}) {
        SCOPED_TRACE(std::string(Machine::name(c.state)) + " + " + std::string(Machine::name(c.event)));
        auto m = machineAt(c.state);
        EXPECT_EQ(m.move(c.event).newDeadline, c.renewed);
    }
}

// 10,000 random runs: events at random gaps, and the deadline whenever a gap is
// longer than what is left of it. Each run reaches an end within the sum of the
// deadlines of the states it went through, tells its end once, and no event
// after the end changes it.
TEST(FirmwareUpdateMachineTest, RandomRunsAlwaysEndWithinTheirDeadlines) {
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> anEvent(0, Machine::kEvents.size() - 2);  // all but the deadline
    std::uniform_int_distribution<int> aGap(0, 2500);                                    // ms
    std::uniform_int_distribution<int> aLength(1, 40);
    for (int run = 0; run < 10000; ++run) {
        Machine m(kTimeouts);
        const int length = aLength(random);
        long long now = 0;
        long long due = m.deadline()->count();  // when the current deadline passes
        long long budget = due;                 // the sum of the deadlines set on the way
        int ends = 0;
        long long endedAt = -1;
        std::optional<State> end;
        auto apply = [&](Event event) {
            const auto move = m.move(event);
            if (move.ended) {
                ++ends;
                end = move.state;
                endedAt = now;
            }
            if (end) {
                EXPECT_EQ(m.state(), *end) << "run " << run << ": " << Machine::name(event) << " after the end";
                return;
            }
            if (move.newDeadline) {
                due = now + move.deadline->count();
                budget += move.deadline->count();
            }
        };
        for (int i = 0; i < length; ++i) {
            const long long next = now + aGap(random);
            if (!end && next >= due) {
                now = due;
                apply(Event::deadline);
            }
            now = next;
            apply(Machine::kEvents[anEvent(random)]);
        }
        // Then only time passes: the deadline of the state it is in follows.
        if (!end) {
            now = due;
            apply(Event::deadline);
        }
        ASSERT_TRUE(end.has_value()) << "run " << run << " never ended";
        EXPECT_EQ(ends, 1) << "run " << run;
        EXPECT_TRUE(Machine::isEnd(m.state()));
        EXPECT_LE(endedAt, budget) << "run " << run;
        // Nothing moves an end.
        for (auto event : Machine::kEvents) {
            EXPECT_FALSE(m.move(event).ended);
            EXPECT_EQ(m.state(), *end);
        }
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace earbase::testing
