/*
 * Keeps a list of the calls made to a data source so that tests can wait for them, inspect them
 * and answer them. The note overloads copy each argument into the Call field that suits its type;
 * record then stores the Call, wakes waiting tests and hands it to the responder, if one is set.
 * mutex_ guards the list and the responder.
 */
#include "support/RecordingGearbase.h"

#include <chrono>

namespace gearkeepertest {

using gearbase::DeviceID;

namespace {
std::string keyOf(const std::shared_ptr<DeviceID>& d) { return d ? d->key() : std::string(); }
}  // namespace

void RecordingGearbase::setResponder(std::function<void(Call&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void RecordingGearbase::record(Call call) {
    std::function<void(Call&)> responder;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        responder = responder_;
    }
    changed_.notify_all();
    // Runs outside the lock, so a responder may use this object again. It gets its own copy: its
    // changes do not reach calls_, and waitForCalls may return before it ends.
    if (responder) responder(call);
}

std::vector<std::string> RecordingGearbase::selectors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.selector);
    return out;
}

std::size_t RecordingGearbase::count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

bool RecordingGearbase::waitForCalls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    // Gives up after 20 seconds and returns false.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
}

RecordingGearbase::Call RecordingGearbase::call(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return calls_.at(i);
}

void RecordingGearbase::clear() {
    // Declared outside the locked block so that the old calls and responder are destroyed after
    // the lock is released.
    std::vector<Call> dropped;
    std::function<void(Call&)> responder;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(calls_);
        responder.swap(responder_);
    }
}

void RecordingGearbase::note(Call& call, const std::shared_ptr<DeviceID>& deviceId) {
    call.deviceKey = keyOf(deviceId);
}
void RecordingGearbase::note(Call& call, const std::string& text) { call.texts.push_back(text); }
// Only the size is kept: three bytes become "3".
void RecordingGearbase::note(Call& call, const gearbase::Bytes& bytes) {
    call.texts.push_back(std::to_string(bytes.size()));
}
void RecordingGearbase::note(Call& call, std::int64_t number) { call.texts.push_back(std::to_string(number)); }
void RecordingGearbase::note(Call& call, std::uint64_t callIdentifier) { call.callIdentifier = callIdentifier; }
void RecordingGearbase::note(Call& call, const std::shared_ptr<gearbase::DeviceSettings>& settings) {
    call.settings = settings;
}
void RecordingGearbase::note(Call& call, const std::shared_ptr<gearbase::DeviceCall>& deviceCall) {
    call.call = deviceCall;
}

#define KORVEL_GEARBASE_REQUEST(method, selector, label, parameters, flags) \
    void RecordingGearbase::method(KORVEL_REQUEST_PARAMETERS parameters) {  \
        recordRequest(selector, KORVEL_REQUEST_ARGUMENTS parameters);       \
    }
#include "Gearbase/GearbaseRequests.def"
#undef KORVEL_GEARBASE_REQUEST

}  // namespace gearkeepertest
