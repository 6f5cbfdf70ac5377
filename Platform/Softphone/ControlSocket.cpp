/*
 * Carries messages as lines over a local socket and converts between JSON and typed values.
 * Received bytes go through LineReader, which cuts them into lines; decodeDriverLine parses one
 * line, picks the message kind by its "type" and hands nested values to callFromJson,
 * errorFromJson or textsFromJson. These decoders return none at the first bad value and leave a
 * reason in `why`, which they do not touch on success. The toJson functions build the opposite
 * form, and writeLine sends one text with its line feed. Setting up the folder or the wake pipe
 * throws on failure, while socket reads and writes report it in their result.
 */
#include "Platform/Softphone/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "Platform/Files/BoundedJson.h"
#include "Platform/Files/PrivateFolder.h"

namespace platform::softphone::detail {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path controlFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative path would depend on the current folder; the test of the first character also
    // refuses an empty value.
    if (!runtime || runtime[0] != '/') throw std::runtime_error("XDG_RUNTIME_DIR is not an absolute path");
    fs::path folder = fs::path(runtime) / "korvel-softphone";
    const std::string why = files::ensurePrivateFolder(folder);
    if (!why.empty()) throw std::runtime_error(folder.string() + (why[0] == ':' ? "" : " ") + why);
    return folder;
}

std::optional<uid_t> peerUid(int fd) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    // The kernel fills this in for the connection, so the uid does not rest on what the peer
    // sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
    return cred.uid;
}

// `line` must hold no line feed of its own, since a line feed marks the end of a message.
bool writeLine(int fd, std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    std::size_t done = 0;
    // send may take only part of the data: of 10 bytes with 4 taken, the next round sends 6 from
    // offset 4.
    while (done < data.size()) {
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, whose default action ends the
        // process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer reads slowly; wait for room, but not for ever.
            struct pollfd p {
                fd, POLLOUT, 0
            };
            // Five seconds bound each wait, not the whole line. On false a part of the line may
            // already be out, so the stream may no longer be at a line boundary.
            if (::poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

LineReader::Result LineReader::readFrom(int fd, std::vector<std::string>& lines) {
    char chunk[4096];
    ssize_t n;
    do {
        // At most 4096 bytes are taken per call, so a busy peer cannot hold the caller; the rest
        // stays in the socket for the next call.
        n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::ok;
    // Zero means the peer has closed; a last line without its line feed is never handed out.
    if (n <= 0) return Result::closed;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With "ab\ncd\nef" the loop hands out "ab" and "cd" and leaves start at 6, so "ef" stays for
    // the next read.
    for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The line feed does not count: a line of exactly maxBytes_ passes.
        if (nl - start > maxBytes_) return Result::overflow;
        lines.emplace_back(buffer_, start, nl - start);
    }
    buffer_.erase(0, start);
    // Bounds the unfinished line as well, or the buffer would grow as long as no line feed came.
    if (buffer_.size() > maxBytes_) return Result::overflow;
    return Result::ok;
}

WakePipe::WakePipe() {
    // Non-blocking at both ends: wake must not stall on a full pipe, and drain ends when the empty
    // pipe gives EAGAIN.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

WakePipe::~WakePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void WakePipe::wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);  // a full pipe wakes the loop already
}

void WakePipe::drain() {
    char buffer[64];
    // Several wakes before a drain count as one.
    while (::read(fds_[0], buffer, sizeof buffer) > 0) {
    }
}

const json* member(const json& object, std::string_view key, json::value_t type) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    // The library stores a parsed non-negative integer as number_unsigned, so comparing types
    // exactly would accept -5 and refuse 5.
    if (type == json::value_t::number_integer) return it->is_number_integer() ? &*it : nullptr;
    return it->type() == type ? &*it : nullptr;
}

namespace {

// An integer that fits int64.
std::optional<std::int64_t> int64Of(const json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Checked before the cast: 9223372036854775807 passes, one more has no int64 value.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

// callFromJson reads these same keys, so a rename must be made in both.
json toJson(const Call& c) {
    return json{
        {"uid", c.uid},       {"orderKey", c.orderKey}, {"isRinging", c.isRinging}, {"isEstablished", c.isEstablished},
        {"isHeld", c.isHeld}, {"isEnded", c.isEnded},   {"isMuted", c.isMuted},     {"isHoldExempt", c.isHoldExempt}};
}

std::optional<Call> callFromJson(const json& value, std::string& why) {
    if (!value.is_object()) {
        why = "a call is not an object";
        return std::nullopt;
    }
    const json* uid = member(value, "uid", json::value_t::string);
    if (!uid) {
        why = "a call has no text \"uid\"";
        return std::nullopt;
    }
    Call call;
    call.uid = uid->get<std::string>();
    // An absent key keeps Call's default; a null is present and is refused as no integer.
    if (auto it = value.find("orderKey"); it != value.end()) {
        auto key = int64Of(*it);
        if (!key) {
            why = "a call's \"orderKey\" is not an integer";
            return std::nullopt;
        }
        call.orderKey = *key;
    }
    struct Flag {
        const char* key;
        bool Call::*field;
    };
    static constexpr Flag flags[] = {{"isRinging", &Call::isRinging}, {"isEstablished", &Call::isEstablished},
                                     {"isHeld", &Call::isHeld},       {"isEnded", &Call::isEnded},
                                     {"isMuted", &Call::isMuted},     {"isHoldExempt", &Call::isHoldExempt}};
    for (const auto& flag : flags) {
        auto it = value.find(flag.key);
        if (it == value.end()) continue;
        if (!it->is_boolean()) {
            why = std::string("a call's \"") + flag.key + "\" is not a Boolean";
            return std::nullopt;
        }
        call.*flag.field = it->get<bool>();
    }
    return call;
}

json toJson(const archive::ErrorObject& error) {
    json info = json::object();
    for (const auto& [key, value] : error.userInfo) info[key] = value;
    return json{{"domain", error.domain}, {"code", error.code}, {"userInfo", std::move(info)}};
}

std::optional<archive::ErrorObject> errorFromJson(const json& value, std::string& why) {
    const json* domain = member(value, "domain", json::value_t::string);
    // operator[] on a constant object needs an existing key, hence contains first.
    auto code = value.is_object() && value.contains("code") ? int64Of(value["code"]) : std::nullopt;
    if (!domain || !code) {
        why = "an error needs a text \"domain\" and an integer \"code\"";
        return std::nullopt;
    }
    archive::ErrorObject error(domain->get<std::string>(), *code);
    if (auto it = value.find("userInfo"); it != value.end() && !it->is_null()) {
        if (!it->is_object() || it->size() > kMaxListEntries) {
            why = "an error's \"userInfo\" is not a small object";
            return std::nullopt;
        }
        for (const auto& [key, entry] : it->items()) error.userInfo.emplace(key, entry);
    }
    return error;
}

std::optional<std::vector<std::string>> textsFromJson(const json& value, std::string& why) {
    if (!value.is_array() || value.size() > kMaxListEntries) {
        why = "not a list of at most 256 texts";
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const auto& entry : value) {
        if (!entry.is_string()) {
            why = "a list entry is not a text";
            return std::nullopt;
        }
        texts.push_back(entry.get<std::string>());
    }
    return texts;
}

std::optional<DriverMessage> decodeDriverLine(std::string_view line, std::string& why) {
    json message = files::parseJsonWithin(line);
    const json* type = member(message, "type", json::value_t::string);
    if (message.is_discarded() || !type) {
        why = "no message object with a text \"type\"";
        return std::nullopt;
    }
    // Refers into `message`, which therefore has to stay unchanged until the end.
    const std::string& kind = type->get_ref<const std::string&>();
    DriverMessage out;
    if (kind == "connected") {
        const json* value = member(message, "value", json::value_t::boolean);
        if (!value) {
            why = "no Boolean \"value\"";
            return std::nullopt;
        }
        out.kind = DriverMessage::Kind::connected;
        out.connected = value->get<bool>();
        return out;
    }
    if (kind == "stateChanged") {
        out.kind = DriverMessage::Kind::stateChanged;
        return out;
    }
    if (kind == "sdkError") {
        out.kind = DriverMessage::Kind::sdkError;
        return out;
    }
    if (kind == "calls") {
        const json* list = member(message, "calls", json::value_t::array);
        auto change = message.contains("changeType") ? int64Of(message["changeType"]) : std::nullopt;
        if (!list || !change || list->size() > kMaxListEntries) {
            why = "needs a list \"calls\" of at most 256 and an integer \"changeType\"";
            return std::nullopt;
        }
        out.kind = DriverMessage::Kind::calls;
        out.changeType = *change;
        for (const auto& entry : *list) {
            auto call = callFromJson(entry, why);
            // `why` already holds callFromJson's reason; one bad call refuses the whole message.
            if (!call) return std::nullopt;
            out.calls.push_back(std::move(*call));
        }
        return out;
    }
    if (kind == "activeAudioDevices") {
        const json* names = member(message, "names", json::value_t::array);
        if (!names) {
            why = "no list \"names\"";
            return std::nullopt;
        }
        auto texts = textsFromJson(*names, why);
        if (!texts) return std::nullopt;
        out.kind = DriverMessage::Kind::activeAudioDevices;
        out.names = std::move(*texts);
        return out;
    }
    if (kind == "reply") {
        const json* id = member(message, "id", json::value_t::number_integer);
        // Stricter than member's integer check, which lets a negative id through.
        if (!id || !id->is_number_unsigned()) {
            why = "no unsigned \"id\"";
            return std::nullopt;
        }
        out.kind = DriverMessage::Kind::reply;
        out.replyId = id->get<std::uint64_t>();
        // A missing or null error leaves out.error empty; any other value must decode, or the
        // whole reply is refused.
        if (auto it = message.find("error"); it != message.end() && !it->is_null()) {
            out.error = errorFromJson(*it, why);
            if (!out.error) return std::nullopt;
        }
        return out;
    }
    why = "unknown message type";
    return std::nullopt;
}

}  // namespace platform::softphone::detail
