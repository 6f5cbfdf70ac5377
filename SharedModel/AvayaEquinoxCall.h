// The softphone's call record, shared by the softphone connection service and the
// softphone controller (it crosses the connection inside lists), and the lookups
// that pick one call of a list.
//
// Calls are shared objects: a list holds references, and a change of a call's flags
// is seen in every list that holds it. Not synchronised: the owner's queue guards
// a call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Archive/Archive.h"

namespace sharedmodel {

class AvayaEquinoxCall final : public platform::archive::Object {
public:
    static constexpr bool supportsSecureCoding = true;

    // A call with this identifier, every flag false and order key 0.
    explicit AvayaEquinoxCall(std::string uid);

    std::string uid;
    // The softphone's own ordering of its calls.
    std::int64_t orderKey = 0;
    bool isRinging = false;
    bool isEstablished = false;
    bool isHeld = false;
    bool isEnded = false;
    bool isMuted = false;
    // When another call becomes active, an active call with this flag is dropped
    // instead of being put on hold.
    bool isHoldExempt = false;

    // A new object with the same fields.
    std::shared_ptr<AvayaEquinoxCall> copy() const;

    // Established, not held, not ended.
    bool isActive() const { return isEstablished && !isHeld && !isEnded; }
    // Established and held, not ended.
    bool isHeldCall() const { return isEstablished && isHeld && !isEnded; }
    // Ringing, not ended.
    bool isRingingCall() const { return isRinging && !isEnded; }

    // "ended" when ended, else "ringing", "active" or "held" as above, else "idle".
    std::string stateDescription() const;

    // Equal when every field is equal.
    bool operator==(const AvayaEquinoxCall& other) const;
    bool isEqual(const platform::archive::Object* other) const override;
    std::size_t hash() const override;
    std::string description() const override;

    void encode(platform::archive::KeyedArchiver& archiver) const;
    static std::shared_ptr<AvayaEquinoxCall> decode(platform::archive::KeyedUnarchiver& unarchiver);
};

using AvayaEquinoxCalls = std::vector<std::shared_ptr<AvayaEquinoxCall>>;

// The first call of the list, in list order, that is active / ringing / held;
// null when there is none. Null entries are passed over.
std::shared_ptr<AvayaEquinoxCall> firstActive(const AvayaEquinoxCalls& calls);
std::shared_ptr<AvayaEquinoxCall> firstRinging(const AvayaEquinoxCalls& calls);
std::shared_ptr<AvayaEquinoxCall> firstHeld(const AvayaEquinoxCalls& calls);
// The call the headset should follow: the first ringing call (unless
// `skipRinging`), else the first active one, else the first held one, else the
// first that has not ended (and, with `skipRinging`, does not ring); null when
// there is none.
std::shared_ptr<AvayaEquinoxCall> firstByPriority(const AvayaEquinoxCalls& calls, bool skipRinging);

// What a softphone change report carries (an integer on the connection).
enum class AvayaCallStateChangeType : std::int64_t {
    singleCall = 1,  // one call changed; the list holds that call
    fullList = 2,    // the full list of the softphone's calls
};

}  // namespace sharedmodel
