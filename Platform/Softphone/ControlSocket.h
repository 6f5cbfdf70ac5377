// Plumbing shared by the scripted softphone and its driver: the private socket
// folder, peer checks, line framing and the JSON forms of calls and errors.
// Internal to Platform/Softphone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Archive/Error.h"
#include "Platform/Softphone/SoftphoneConnection.h"

namespace platform::softphone::detail {

// Longest list the decoders accept.
inline constexpr std::size_t kMaxListEntries = 256;

// `$XDG_RUNTIME_DIR/korvel-softphone`, made 0700 when missing; throws
// std::runtime_error when it is not a real folder of this user with mode 0700.
std::filesystem::path controlFolder();

// The uid of the peer of a connected Unix socket.
std::optional<uid_t> peerUid(int fd);

// Writes `line` and a newline; false when the peer has gone. Never raises SIGPIPE.
bool writeLine(int fd, std::string_view line);

// Collects lines from a stream socket, each at most `maxBytes` long.
class LineReader {
public:
    explicit LineReader(std::size_t maxBytes) : maxBytes_(maxBytes) {}
    enum class Result { ok, closed, overflow };
    // Reads what is there (once) and appends the complete lines to `lines`.
    Result readFrom(int fd, std::vector<std::string>& lines);

private:
    std::size_t maxBytes_;
    std::string buffer_;
};

// A pipe that wakes a poll loop.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    int readFd() const { return fds_[0]; }
    void wake();
    void drain();

private:
    int fds_[2] = {-1, -1};
};

nlohmann::json toJson(const Call& call);
// None, with the reason in `why`, when the value is not a call object.
std::optional<Call> callFromJson(const nlohmann::json& value, std::string& why);

nlohmann::json toJson(const archive::ErrorObject& error);
std::optional<archive::ErrorObject> errorFromJson(const nlohmann::json& value, std::string& why);

// A list of texts of at most kMaxListEntries entries.
std::optional<std::vector<std::string>> textsFromJson(const nlohmann::json& value, std::string& why);

// One line from the driver, decoded.
struct DriverMessage {
    enum class Kind { connected, stateChanged, sdkError, calls, activeAudioDevices, reply };
    Kind kind = Kind::stateChanged;
    bool connected = false;                     // connected
    std::vector<Call> calls;                    // calls
    std::int64_t changeType = 0;                // calls
    std::vector<std::string> names;             // activeAudioDevices
    std::uint64_t replyId = 0;                  // reply
    std::optional<archive::ErrorObject> error;  // reply: none for success
};
// None, with the reason in `why`, when the line is no valid driver message.
std::optional<DriverMessage> decodeDriverLine(std::string_view line, std::string& why);

// The value under `key` of an object when it has the JSON type `type`, else null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key, nlohmann::json::value_t type);

}  // namespace platform::softphone::detail
