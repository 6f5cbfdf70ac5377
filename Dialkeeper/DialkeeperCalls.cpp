// The per-headset softphone call lists and the publication of each headset's
// in-call state in the group defaults. Runs on the controller's queue.
#include <cstdlib>
#include <stdexcept>

#include "Dialkeeper/Dialkeeper.h"
#include "Dialkeeper/DialkeeperLog.h"
#include "SharedModel/DeviceAdditions.h"

namespace dialkeeper {

// Returns a copy, so a change takes effect only when written back with `setSoftphoneCalls`. The
// first request for a headset stores an empty list, which also publishes its state.
Calls Dialkeeper::softphoneCalls(const gearbase::DeviceID& deviceId) {
    logLine(0, "`softphoneCalls` - 1");
    if (auto it = callsBySerial_.find(deviceId); it != callsBySerial_.end()) {
        logLine(0, "`softphoneCalls` - 1-1");
        return it->second;
    }
    logLine(0, "`softphoneCalls` - 2-1");
    Calls empty;
    logLine(0, "`softphoneCalls` - 2-2");
    setSoftphoneCalls(empty, deviceId);
    logLine(0, "`softphoneCalls` - 2-3");
    return empty;
}

void Dialkeeper::setSoftphoneCalls(Calls calls, const gearbase::DeviceID& deviceId) {
    logLine(0, "`setSoftphoneCalls` - 1");
    // The argument has been moved from, so the publication below must read the list through this
    // reference to the map's own entry.
    auto& stored = callsBySerial_.insert_or_assign(deviceId, std::move(calls)).first->second;
    logLine(0, "`setSoftphoneCalls` - 2");
    configureDevice(deviceId, stored);
    logLine(0, "`setSoftphoneCalls` - 3");
}

// Positions run from 0 to the size of the list, the latter meaning the end. A larger one throws
// before anything is stored. The identifier is not checked for duplicates; callers remove an older
// entry themselves.
Calls Dialkeeper::insertSoftphoneCall(const CallPtr& call, std::size_t index, const gearbase::DeviceID& deviceId) {
    logLine(0, "`insertSoftphoneCall` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine(0, "`insertSoftphoneCall` - 2");
    if (index > calls.size()) throw std::out_of_range("insertSoftphoneCall: position past the end of the list");
    calls.insert(calls.begin() + static_cast<std::ptrdiff_t>(index), call);
    logLine(0, "`insertSoftphoneCall` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine(0, "`insertSoftphoneCall` - 4");
    return calls;
}

Calls Dialkeeper::insertSoftphoneCall(const CallPtr& call, const gearbase::DeviceID& deviceId) {
    logLine(0, "`insertSoftphoneCall` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine(0, "`insertSoftphoneCall` - 2");
    calls.push_back(call);
    logLine(0, "`insertSoftphoneCall` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine(0, "`insertSoftphoneCall` - 4");
    return calls;
}

// Matches by identifier, not by object, so a newer record of a call removes the stored one. If
// nothing matches, the same list is stored and published again.
Calls Dialkeeper::removeSoftphoneCall(const CallPtr& call, const gearbase::DeviceID& deviceId) {
    logLine(0, "`removeSoftphoneCall` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine(0, "`removeSoftphoneCall` - 2");
    calls = callsExcluding(call, calls);
    logLine(0, "`removeSoftphoneCall` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine(0, "`removeSoftphoneCall` - 4");
    return calls;
}

// Needed where two entries share an identifier and only one may go, as in `replaceInPlace`. Here
// the size itself is already out of range.
Calls Dialkeeper::removeSoftphoneCallAt(std::size_t index, const gearbase::DeviceID& deviceId) {
    logLine(0, "`removeSoftphoneCallAt` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine(0, "`removeSoftphoneCallAt` - 2");
    if (index >= calls.size()) throw std::out_of_range("removeSoftphoneCallAt: position outside the list");
    calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(index));
    logLine(0, "`removeSoftphoneCallAt` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine(0, "`removeSoftphoneCallAt` - 4");
    return calls;
}

Calls Dialkeeper::removeAllSoftphoneCalls(const gearbase::DeviceID& deviceId) {
    logLine(0, "`removeAllSoftphoneCalls` - 1");
    // The headset keeps an entry with an empty list, and storing it publishes that there is no
    // call.
    setSoftphoneCalls({}, deviceId);
    logLine(0, "`removeAllSoftphoneCalls` - 2");
    return {};
}

void Dialkeeper::configureDevice(const gearbase::DeviceID& deviceId, const Calls& calls) {
    logLine(0, "`configureDevice` - 1");
    // Stays without a value when no call is found, which is how an idle headset is told apart from
    // one with a state.
    std::optional<std::string> state;
    if (auto top = sharedmodel::firstByPriority(calls, false)) state = top->stateDescription();
    logLine(0, "`configureDevice` - 2");
    // Setting this variable, even to an empty value, keeps the group defaults untouched.
    if (std::getenv("TESTING") == nullptr) {
        auto& group = defaults();
        group.resetDeviceCallStates(deviceId);
        // Read after the reset, so the comparison is with what the reset left behind.
        std::optional<std::string> stored = group.inCallState(deviceId);
        // Writes only on a difference. Two absent values count as equal, so an idle headset with
        // nothing stored causes no write; a stored state with no call left is overwritten with an
        // absent value.
        if (stored != state) {
            std::optional<sharedmodel::DefaultsValue> value;
            if (state) value = *state;
            group.setDeviceAddition(sharedmodel::UserDefaultsDevicesAdditionsKey::inCallState, value, deviceId.key());
        }
    }
    logLine(0, "`configureDevice` - 3");
    logLine(0, "`configureDevice` - 4");
}

// Gives back the list's own object, not the argument, so callers can compare the old state with
// the new. A null `matching` finds nothing.
CallPtr Dialkeeper::firstCall(const CallPtr& matching, const Calls& calls) const {
    for (const auto& call : calls)
        if (call && matching && call->uid == matching->uid) return call;
    return nullptr;
}

// Drops each entry with the call's identifier and keeps the order of the rest. Null entries are
// kept, and a null `call` removes nothing.
Calls Dialkeeper::callsExcluding(const CallPtr& call, const Calls& calls) const {
    Calls kept;
    for (const auto& c : calls)
        if (!(c && call && c->uid == call->uid)) kept.push_back(c);
    return kept;
}

}  // namespace dialkeeper
