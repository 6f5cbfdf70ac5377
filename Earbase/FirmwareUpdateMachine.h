// The open firmware update as one state machine: named states, one table of the
// moves allowed, and one function that moves it and gives the new state's
// deadline. It does no I/O: the data source feeds it what it hears (reports of
// the engine and the base, the base leaving and coming back, the starter's
// requests, the passing of a deadline) and acts on what comes out.
//
//   starting   the engine was started; nothing reported yet
//   writing    the base takes the file (no restart yet): a stop or a complete
//              cuts it short
//   restarting the firmware is written; the base restarts to take it into use
//   away       off the bus for its restart
//   back       back on the bus after its restart, saying nothing more yet
//   finishing  back after its restart and reporting on: the headset part of a
//              combined image, or a base that goes on with its update
//   installed, failed, stopped: the ends
//
// Every state but an end has a deadline, and the state it goes to when it
// passes. Once the firmware is written (restarting, away, back, finishing) a stop is
// refused and a complete leaves the update to its end. An end is final: no
// event moves it again.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace earbase {

class FirmwareUpdateMachine {
public:
    enum class State { starting, writing, restarting, away, back, finishing, installed, failed, stopped };
    enum class Event {
        progress,     // a report of the update going on (status or progress)
        restart,      // the base restarts to take the written firmware into use
        stall,        // the engine gave up: the base stopped answering
        pull,         // the base left the bus
        returned,     // the base came back on the bus
        installed,    // the update's end as reported and judged: installed
        failed,       // the update's end as reported and judged: failed
        complete,     // the starter completed the update
        stop,         // the starter stopped the update
        starterGone,  // the starter's connection went
        deadline,     // the current state's deadline passed
    };
    static constexpr std::array kStates{State::starting,  State::writing, State::restarting,
                                        State::away,      State::back,    State::finishing,
                                        State::installed, State::failed,  State::stopped};
    static constexpr std::array kEvents{Event::progress, Event::restart,     Event::stall,   Event::pull,
                                        Event::returned, Event::installed,   Event::failed,  Event::complete,
                                        Event::stop,     Event::starterGone, Event::deadline};

    // Why an update ended as it did (the data source's words for it).
    enum class Reason {
        none,
        reported,  // the engine or the base reported the end
        stalled,   // no progress for the stall time-out: the base stopped answering
        removed,   // the base left the bus before its firmware was written
        notBack,   // the base did not come back within the restart time-out
        quiet,     // back and quiet for the quiet grace: judged by the firmware it runs
        cutShort,  // stopped or completed before the firmware was written
    };

    using Duration = std::chrono::milliseconds;
    struct Timeouts {
        Duration stall{60000};
        Duration restart{60000};
        Duration quiet{10000};
    };

    // What a move gives: the new state, its deadline (none at an end), whether
    // the deadline starts anew (entered, or progress while writing), and what
    // the data source does.
    struct Move {
        State state;
        std::optional<Duration> deadline;
        bool newDeadline = false;
        bool ended = false;  // reached an end by this move (told once)
        Reason reason = Reason::none;
        bool cutShort = false;     // stop or complete before the firmware is written: the engine stops
        bool stopRefused = false;  // a stop once the firmware is written
    };

    explicit FirmwareUpdateMachine(Timeouts timeouts) : timeouts_(timeouts) {}

    State state() const { return state_; }
    bool atEnd() const { return isEnd(state_); }
    // The firmware is written: no stop or complete cuts the update short.
    bool written() const { return isWritten(state_); }
    std::optional<Duration> deadline() const { return deadlineOf(state_); }

    // Moves the machine by `event` as the table says.
    Move move(Event event);

    static bool isEnd(State state);
    static bool isWritten(State state);
    // The state a state goes to when its deadline passes (none for an end).
    static std::optional<State> onDeadline(State state);
    std::optional<Duration> deadlineOf(State state) const;
    // The state `event` moves `from` to, without moving.
    static State target(State from, Event event);

    static std::string_view name(State state);
    static std::string_view name(Event event);

private:
    Timeouts timeouts_;
    State state_ = State::starting;
};

}  // namespace earbase
