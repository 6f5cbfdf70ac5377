/*
 * Holds the fault switches of one responder and applies them to its incoming mails. The setters
 * may run on a test's thread while admit() runs on another, so each helper locks for its own
 * lookup and lets go before a reject is sent. Counted switches remove themselves with their last
 * use.
 */
#include "Simulator/Responders/CommandFaults.h"

namespace simulator {

void CommandFaults::reject(std::uint16_t hostPrimitive, std::uint8_t command, std::uint8_t status, int times) {
    if (times == 0) return;
    std::lock_guard lock(mutex_);
    // Replaces an earlier entry for the same key, its remaining uses included. Any negative count
    // is stored as -1.
    rejects_[{hostPrimitive, command}] = {status, times < 0 ? -1 : times};
}

void CommandFaults::clearRejects() {
    std::lock_guard lock(mutex_);
    rejects_.clear();
}

void CommandFaults::ignore(std::uint16_t hostPrimitive, std::uint8_t command, int times) {
    if (times == 0) return;
    std::lock_guard lock(mutex_);
    ignores_[{hostPrimitive, command}] = times < 0 ? -1 : times;
}

void CommandFaults::setVersion1Only(std::uint16_t hostPrimitive, std::uint8_t command, bool only) {
    std::lock_guard lock(mutex_);
    if (only) version1Only_.insert({hostPrimitive, command});
    else version1Only_.erase({hostPrimitive, command});
}

void CommandFaults::setReplyVersion(std::optional<std::uint8_t> version) {
    std::lock_guard lock(mutex_);
    replyVersion_ = version;
}

std::uint8_t CommandFaults::replyVersion(std::uint8_t asked) const {
    std::lock_guard lock(mutex_);
    return replyVersion_.value_or(asked);
}

std::optional<std::uint8_t> CommandFaults::takeReject(Key key) {
    std::lock_guard lock(mutex_);
    auto it = rejects_.find(key);
    if (it == rejects_.end()) return std::nullopt;
    const std::uint8_t status = it->second.first;
    // With 2 uses, the first leaves 1 and the second reaches 0 and erases the entry, so the third
    // mail passes. -1 fails the first test and is never counted down.
    if (it->second.second > 0 && --it->second.second == 0) rejects_.erase(it);
    return status;
}

bool CommandFaults::takeIgnore(Key key) {
    std::lock_guard lock(mutex_);
    auto it = ignores_.find(key);
    if (it == ignores_.end()) return false;
    if (it->second > 0 && --it->second == 0) ignores_.erase(it);
    return true;
}

bool CommandFaults::knowsOnlyVersion1(Key key) const {
    std::lock_guard lock(mutex_);
    return version1Only_.count(key) != 0;
}

std::optional<std::uint8_t> CommandFaults::admit(const HostMail& mail, DecodeStatus status,
                                                 std::optional<std::uint8_t> (*rejectFor)(DecodeStatus),
                                                 std::uint8_t versionUnknown,
                                                 const std::function<void(std::uint8_t, std::uint8_t)>& sendReject) {
    // Undecoded mails leave before the switches are looked at, so they use up none of the counts.
    // Without a readable command, or a reject for this status, they end unanswered.
    if (status != DecodeStatus::ok) {
        const auto reject = rejectFor(status);
        if (mail.command && reject) sendReject(*mail.command, *reject);
        return std::nullopt;
    }
    // Relies on a mail with status ok carrying a command, and a version for the test further down.
    const std::uint8_t command = *mail.command;
    const Key key{mail.primitive, command};
    // Ignoring comes first: with both switches set for a command, an ignored mail leaves the
    // reject count untouched.
    if (takeIgnore(key)) return std::nullopt;
    if (auto reject = takeReject(key)) {
        sendReject(command, *reject);
        return std::nullopt;
    }
    // Only version 2 is refused; the same command sent with version 1 is admitted.
    if (*mail.version == 2 && knowsOnlyVersion1(key)) {
        sendReject(command, versionUnknown);
        return std::nullopt;
    }
    return command;
}

}  // namespace simulator
