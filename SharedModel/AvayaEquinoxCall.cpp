/*
 * Implements the call record: its state in words, its comparison, its archived form and the choice
 * of one call from a list. The lookups share one scan that returns the first match as a reference
 * to the listed object, not a copy. They judge a call by its flags and take the list's order as it
 * is; `orderKey` plays no part.
 */
#include "SharedModel/AvayaEquinoxCall.h"

#include <functional>

namespace sharedmodel {

PLATFORM_ARCHIVE_REGISTER_CLASS(AvayaEquinoxCall, "AvayaEquinoxCall");

AvayaEquinoxCall::AvayaEquinoxCall(std::string uid) : uid(std::move(uid)) {}

std::shared_ptr<AvayaEquinoxCall> AvayaEquinoxCall::copy() const { return std::make_shared<AvayaEquinoxCall>(*this); }

std::string AvayaEquinoxCall::stateDescription() const {
    // The order decides when several flags are set: an ended call is "ended" whatever else it has,
    // and a call both ringing and established is "ringing".
    if (isEnded) return "ended";
    if (isRinging) return "ringing";
    if (isActive()) return "active";
    if (isHeldCall()) return "held";
    return "idle";
}

bool AvayaEquinoxCall::operator==(const AvayaEquinoxCall& o) const {
    return uid == o.uid && orderKey == o.orderKey && isRinging == o.isRinging && isEstablished == o.isEstablished &&
           isHeld == o.isHeld && isEnded == o.isEnded && isMuted == o.isMuted && isHoldExempt == o.isHoldExempt;
}

bool AvayaEquinoxCall::isEqual(const platform::archive::Object* other) const {
    // The cast gives null for a null pointer or an object of another class, which then counts as
    // unequal.
    auto* call = dynamic_cast<const AvayaEquinoxCall*>(other);
    return call && *call == *this;
}

// Equal calls have equal identifiers, so hashing the identifier alone agrees with `isEqual`, and a
// change of flags leaves the hash as it was.
std::size_t AvayaEquinoxCall::hash() const { return std::hash<std::string>{}(uid); }

std::string AvayaEquinoxCall::description() const { return uid + " - " + stateDescription(); }

void AvayaEquinoxCall::encode(platform::archive::KeyedArchiver& a) const {
    a.encodeString("uid", uid);
    a.encodeInt64("orderKey", orderKey);
    a.encodeBool("isRinging", isRinging);
    a.encodeBool("isEstablished", isEstablished);
    a.encodeBool("isHeld", isHeld);
    a.encodeBool("isEnded", isEnded);
    a.encodeBool("isMuted", isMuted);
    a.encodeBool("isHoldExempt", isHoldExempt);
}

std::shared_ptr<AvayaEquinoxCall> AvayaEquinoxCall::decode(platform::archive::KeyedUnarchiver& u) {
    auto uid = u.decodeString("uid");
    auto orderKey = u.decodeInt64("orderKey");
    // A flag that is absent keeps its default, false; only the identifier and the order key are
    // required.
    auto flag = [&](const char* key, bool& out) {
        if (auto v = u.decodeBool(key)) out = *v;
    };
    if (!uid || !orderKey) return nullptr;
    auto call = std::make_shared<AvayaEquinoxCall>(std::move(*uid));
    call->orderKey = *orderKey;
    flag("isRinging", call->isRinging);
    flag("isEstablished", call->isEstablished);
    flag("isHeld", call->isHeld);
    flag("isEnded", call->isEnded);
    flag("isMuted", call->isMuted);
    flag("isHoldExempt", call->isHoldExempt);
    // Checked after the last field, so a failure noted while reading any of them rejects the whole
    // call.
    if (u.failed()) return nullptr;
    return call;
}

namespace {

template <class P>
std::shared_ptr<AvayaEquinoxCall> firstWhere(const AvayaEquinoxCalls& calls, P predicate) {
    for (const auto& call : calls) {
        if (call && predicate(*call)) return call;
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<AvayaEquinoxCall> firstActive(const AvayaEquinoxCalls& calls) {
    return firstWhere(calls, [](const AvayaEquinoxCall& c) { return c.isActive(); });
}

std::shared_ptr<AvayaEquinoxCall> firstRinging(const AvayaEquinoxCalls& calls) {
    return firstWhere(calls, [](const AvayaEquinoxCall& c) { return c.isRingingCall(); });
}

std::shared_ptr<AvayaEquinoxCall> firstHeld(const AvayaEquinoxCalls& calls) {
    return firstWhere(calls, [](const AvayaEquinoxCall& c) { return c.isHeldCall(); });
}

std::shared_ptr<AvayaEquinoxCall> firstByPriority(const AvayaEquinoxCalls& calls, bool skipRinging) {
    if (!skipRinging) {
        if (auto call = firstRinging(calls)) return call;
    }
    if (auto call = firstActive(calls)) return call;
    if (auto call = firstHeld(calls)) return call;
    // Reached when no call is active or held. For an idle call listed after a ringing one,
    // `skipRinging` gives the idle call; without it the ringing call has already been returned
    // above.
    return firstWhere(calls, [&](const AvayaEquinoxCall& c) { return !c.isEnded && !(skipRinging && c.isRinging); });
}

}  // namespace sharedmodel
