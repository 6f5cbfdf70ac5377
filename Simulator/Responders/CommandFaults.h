// The fault switches of a responder whose mails carry a command and a version
// (configuration, call control, update status): rejected, unanswered and
// version-1-only commands, and the version put into answers. Each such responder
// owns one, so a switch set for one protocol never touches another. Any thread.
#pragma once

#include "Simulator/DeviceCodec.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace simulator {

class CommandFaults {
public:
    // Rejects the host's mail of that primitive and command with `status`;
    // `times` < 0 for every such mail, 0 sets nothing.
    void reject(std::uint16_t hostPrimitive, std::uint8_t command, std::uint8_t status, int times);
    void clearRejects();
    // Takes the mail and answers nothing; `times` < 0 for every such mail.
    void ignore(std::uint16_t hostPrimitive, std::uint8_t command, int times);
    void setVersion1Only(std::uint16_t hostPrimitive, std::uint8_t command, bool only);
    // Answers carry this version instead of the asked one; none: the asked one.
    void setReplyVersion(std::optional<std::uint8_t> version);
    std::uint8_t replyVersion(std::uint8_t asked) const;

    // The steps before a responder acts on a host mail. A mail that did not
    // decode gets the protocol's reject (`rejectFor` its decode status) when its
    // command could be read; then the switches apply, each use counted: ignore,
    // reject, and "command version unknown" (`versionUnknown`) for a version 2
    // mail of a version-1-only command. `sendReject(command, status)` sends the
    // protocol's reject. Returns the command to act on, none when the mail is done.
    std::optional<std::uint8_t> admit(const HostMail& mail, DecodeStatus status,
                                      std::optional<std::uint8_t> (*rejectFor)(DecodeStatus),
                                      std::uint8_t versionUnknown,
                                      const std::function<void(std::uint8_t command, std::uint8_t status)>& sendReject);

private:
    using Key = std::pair<std::uint16_t, std::uint8_t>;
    std::optional<std::uint8_t> takeReject(Key key);
    bool takeIgnore(Key key);
    bool knowsOnlyVersion1(Key key) const;

    mutable std::mutex mutex_;
    std::map<Key, std::pair<std::uint8_t, int>> rejects_;  // status, uses left (-1: always)
    std::map<Key, int> ignores_;                           // uses left (-1: always)
    std::set<Key> version1Only_;
    std::optional<std::uint8_t> replyVersion_;
};

}  // namespace simulator
