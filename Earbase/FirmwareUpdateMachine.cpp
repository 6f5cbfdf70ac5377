#include "Earbase/FirmwareUpdateMachine.h"

namespace earbase {

namespace {

using S = FirmwareUpdateMachine::State;
using E = FirmwareUpdateMachine::Event;
using R = FirmwareUpdateMachine::Reason;

// The moves allowed. A state and event not listed here stay where they are (an
// end takes no event at all).
struct MachineMove {
    FirmwareUpdateMachine::State from;
    FirmwareUpdateMachine::Event event;
    FirmwareUpdateMachine::State to;
    FirmwareUpdateMachine::Reason reason = FirmwareUpdateMachine::Reason::none;
};

constexpr MachineMove kMachineMoves[] = {
    // Started: the first report makes it writing.
    {S::starting, E::progress, S::writing},
    {S::starting, E::restart, S::restarting},
    {S::starting, E::stall, S::failed, R::stalled},
    {S::starting, E::pull, S::failed, R::removed},
    {S::starting, E::installed, S::installed, R::reported},
    {S::starting, E::failed, S::failed, R::reported},
    {S::starting, E::complete, S::stopped, R::cutShort},
    {S::starting, E::stop, S::stopped, R::cutShort},
    {S::starting, E::deadline, S::failed, R::stalled},

    // Writing: each report starts the stall time-out anew.
    {S::writing, E::progress, S::writing},
    {S::writing, E::restart, S::restarting},
    {S::writing, E::stall, S::failed, R::stalled},
    {S::writing, E::pull, S::failed, R::removed},
    {S::writing, E::installed, S::installed, R::reported},
    {S::writing, E::failed, S::failed, R::reported},
    {S::writing, E::complete, S::stopped, R::cutShort},
    {S::writing, E::stop, S::stopped, R::cutShort},
    {S::writing, E::deadline, S::failed, R::stalled},

    // Written, the base restarting: what the engine still says of the writing
    // is no news; leaving the bus is expected.
    {S::restarting, E::stall, S::failed, R::stalled},
    {S::restarting, E::pull, S::away},
    {S::restarting, E::returned, S::back},
    {S::restarting, E::installed, S::installed, R::reported},
    {S::restarting, E::failed, S::failed, R::reported},
    {S::restarting, E::deadline, S::failed, R::notBack},

    // Off the bus: what it reports now comes from its new firmware.
    {S::away, E::progress, S::finishing},
    {S::away, E::stall, S::failed, R::stalled},
    {S::away, E::returned, S::back},
    {S::away, E::installed, S::installed, R::reported},
    {S::away, E::failed, S::failed, R::reported},
    {S::away, E::deadline, S::failed, R::notBack},

    // Back on the bus: it reports on, or it is judged by its firmware.
    {S::back, E::progress, S::finishing},
    {S::back, E::restart, S::restarting},
    {S::back, E::stall, S::failed, R::stalled},
    {S::back, E::pull, S::away},
    {S::back, E::returned, S::back},
    {S::back, E::installed, S::installed, R::reported},
    {S::back, E::failed, S::failed, R::reported},
    {S::back, E::deadline, S::failed, R::quiet},

    // Back and reporting on (a combined image's headset part): no progress for
    // the stall time-out is a base that stopped answering.
    {S::finishing, E::progress, S::finishing},
    {S::finishing, E::restart, S::restarting},
    {S::finishing, E::stall, S::failed, R::stalled},
    {S::finishing, E::pull, S::away},
    {S::finishing, E::installed, S::installed, R::reported},
    {S::finishing, E::failed, S::failed, R::reported},
    {S::finishing, E::deadline, S::failed, R::stalled},
};

const MachineMove* machineMoveOf(FirmwareUpdateMachine::State from, FirmwareUpdateMachine::Event event) {
    for (const auto& row : kMachineMoves)
        if (row.from == from && row.event == event) return &row;
    return nullptr;
}

}  // namespace

bool FirmwareUpdateMachine::isEnd(State state) {
    return state == State::installed || state == State::failed || state == State::stopped;
}

bool FirmwareUpdateMachine::isWritten(State state) {
    return state == State::restarting || state == State::away || state == State::back || state == State::finishing;
}

std::optional<FirmwareUpdateMachine::State> FirmwareUpdateMachine::onDeadline(State state) {
    if (isEnd(state)) return std::nullopt;
    return target(state, Event::deadline);
}

std::optional<FirmwareUpdateMachine::Duration> FirmwareUpdateMachine::deadlineOf(State state) const {
    switch (state) {
        case State::starting:
        case State::writing:
        case State::finishing: return timeouts_.stall;
        case State::restarting:
        case State::away: return timeouts_.restart;
        case State::back: return timeouts_.quiet;
        case State::installed:
        case State::failed:
        case State::stopped: break;
    }
    return std::nullopt;
}

FirmwareUpdateMachine::State FirmwareUpdateMachine::target(State from, Event event) {
    const auto* row = machineMoveOf(from, event);
    return row ? row->to : from;
}

FirmwareUpdateMachine::Move FirmwareUpdateMachine::move(Event event) {
    const State from = state_;
    Move out{from, deadlineOf(from)};
    if (isEnd(from)) return out;
    const auto* row = machineMoveOf(from, event);
    if (!row) {
        out.stopRefused = event == Event::stop && isWritten(from);
        return out;
    }
    state_ = row->to;
    out.state = state_;
    out.deadline = deadlineOf(state_);
    out.reason = row->reason;
    out.ended = isEnd(state_);
    // Entered anew, or a report while the base writes: the deadline starts again.
    out.newDeadline = !out.ended && (state_ != from || event == Event::progress || event == Event::returned);
    out.cutShort = row->reason == Reason::cutShort;
    return out;
}

std::string_view FirmwareUpdateMachine::name(State state) {
    switch (state) {
        case State::starting: return "starting";
        case State::writing: return "writing";
        case State::restarting: return "restarting";
        case State::away: return "away";
        case State::back: return "back";
        case State::finishing: return "finishing";
        case State::installed: return "installed";
        case State::failed: return "failed";
        case State::stopped: return "stopped";
    }
    return "?";
}

std::string_view FirmwareUpdateMachine::name(Event event) {
    switch (event) {
        case Event::progress: return "progress";
        case Event::restart: return "restart";
        case Event::stall: return "stall";
        case Event::pull: return "pull";
        case Event::returned: return "return";
        case Event::installed: return "installed";
        case Event::failed: return "failed";
        case Event::complete: return "complete";
        case Event::stop: return "stop";
        case Event::starterGone: return "starter gone";
        case Event::deadline: return "deadline";
    }
    return "?";
}

}  // namespace earbase
