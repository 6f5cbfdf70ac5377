// The per-headset softphone call lists and the publication of each headset's
// in-call state in the group defaults. Runs on the controller's queue.
#include <cstdlib>
#include <stdexcept>

#include "Dialkeeper/Dialkeeper.h"
#include "Dialkeeper/DialkeeperLog.h"
#include "SharedModel/DeviceAdditions.h"

namespace dialkeeper {

Calls Dialkeeper::softphoneCalls(const gearbase::DeviceID& deviceId) {
    logLine("`softphoneCalls` - 1");
    if (auto it = callsBySerial_.find(deviceId); it != callsBySerial_.end()) {
        logLine("`softphoneCalls` - 1-1");
        return it->second;
    }
    logLine("`softphoneCalls` - 2-1");
    Calls empty;
    logLine("`softphoneCalls` - 2-2");
    setSoftphoneCalls(empty, deviceId);
    logLine("`softphoneCalls` - 2-3");
    return empty;
}

void Dialkeeper::setSoftphoneCalls(Calls calls, const gearbase::DeviceID& deviceId) {
    logLine("`setSoftphoneCalls` - 1");
    auto& stored = callsBySerial_.insert_or_assign(deviceId, std::move(calls)).first->second;
    logLine("`setSoftphoneCalls` - 2");
    configureDevice(deviceId, stored);
    logLine("`setSoftphoneCalls` - 3");
}

Calls Dialkeeper::insertSoftphoneCall(const CallPtr& call, std::size_t index, const gearbase::DeviceID& deviceId) {
    logLine("`insertSoftphoneCall` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine("`insertSoftphoneCall` - 2");
    if (index > calls.size()) throw std::out_of_range("insertSoftphoneCall: position past the end of the list");
    calls.insert(calls.begin() + static_cast<std::ptrdiff_t>(index), call);
    logLine("`insertSoftphoneCall` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine("`insertSoftphoneCall` - 4");
    return calls;
}

Calls Dialkeeper::insertSoftphoneCall(const CallPtr& call, const gearbase::DeviceID& deviceId) {
    logLine("`insertSoftphoneCall` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine("`insertSoftphoneCall` - 2");
    calls.push_back(call);
    logLine("`insertSoftphoneCall` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine("`insertSoftphoneCall` - 4");
    return calls;
}

Calls Dialkeeper::removeSoftphoneCall(const CallPtr& call, const gearbase::DeviceID& deviceId) {
    logLine("`removeSoftphoneCall` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine("`removeSoftphoneCall` - 2");
    calls = callsExcluding(call, calls);
    logLine("`removeSoftphoneCall` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine("`removeSoftphoneCall` - 4");
    return calls;
}

Calls Dialkeeper::removeSoftphoneCallAt(std::size_t index, const gearbase::DeviceID& deviceId) {
    logLine("`removeSoftphoneCallAt` - 1");
    Calls calls = softphoneCalls(deviceId);
    logLine("`removeSoftphoneCallAt` - 2");
    if (index >= calls.size()) throw std::out_of_range("removeSoftphoneCallAt: position outside the list");
    calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(index));
    logLine("`removeSoftphoneCallAt` - 3");
    setSoftphoneCalls(calls, deviceId);
    logLine("`removeSoftphoneCallAt` - 4");
    return calls;
}

Calls Dialkeeper::removeAllSoftphoneCalls(const gearbase::DeviceID& deviceId) {
    logLine("`removeAllSoftphoneCalls` - 1");
    setSoftphoneCalls({}, deviceId);
    logLine("`removeAllSoftphoneCalls` - 2");
    return {};
}

void Dialkeeper::configureDevice(const gearbase::DeviceID& deviceId, const Calls& calls) {
    logLine("`configureDevice` - 1");
    std::optional<std::string> state;
    if (auto top = sharedmodel::firstByPriority(calls, false)) state = top->stateDescription();
    logLine("`configureDevice` - 2");
    if (std::getenv("TESTING") == nullptr) {
        auto& group = defaults();
        group.resetDeviceCallStates(deviceId);
        std::optional<std::string> stored = group.inCallState(deviceId);
        if (stored != state) {
            std::optional<sharedmodel::DefaultsValue> value;
            if (state) value = *state;
            group.setDeviceAddition(sharedmodel::UserDefaultsDevicesAdditionsKey::inCallState, value, deviceId.key());
        }
    }
    logLine("`configureDevice` - 3");
    logLine("`configureDevice` - 4");
}

CallPtr Dialkeeper::firstCall(const CallPtr& matching, const Calls& calls) const {
    for (const auto& call : calls)
        if (call && matching && call->uid == matching->uid) return call;
    return nullptr;
}

Calls Dialkeeper::callsExcluding(const CallPtr& call, const Calls& calls) const {
    Calls kept;
    for (const auto& c : calls)
        if (!(c && call && c->uid == call->uid)) kept.push_back(c);
    return kept;
}

}  // namespace dialkeeper
