// A softphone client played by a driver over a control socket.
//
// The driver (Driver/SoftphoneDriver.h) listens on the Unix stream socket
// `$XDG_RUNTIME_DIR/korvel-softphone/<name>`; the folder is private to the user
// (0700, checked). Each `ScriptedSoftphone` that is switched on links to it, as a
// client library links to the running softphone client, retrying every
// `reconnectInterval` while the driver is not there. Switched off, it drops its
// link.
//
// JSON lines, one object per line, at most `maxLineBytes` each:
//   softphone -> driver  {"type":"hello","pid":<pid>}
//                        {"type":"event","id":<n>,"event":<event>,"uid":<text>}
//   driver -> softphone  {"type":"connected","value":<bool>}
//                        {"type":"stateChanged"}  {"type":"sdkError"}
//                        {"type":"calls","calls":[<call>...],"changeType":<n>}
//                        {"type":"activeAudioDevices","names":[<text>...]}
//                        {"type":"reply","id":<n>,"error":null|{"domain":<text>,"code":<n>,"userInfo":{...}}}
// where <call> is {"uid":<text>,"orderKey":<n>,"isRinging":<bool>,...} with the
// fields of `Call` (flags may be left out: false).
//
// `isConnected` is true while the link stands, the object is switched on and the
// driver last said "connected" true. A lost driver (the link closes) makes it false
// and fails the outstanding events with `SoftphoneError::notConnected`. A line that
// is not valid is logged and skipped; a line longer than the limit drops the link.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "Platform/Softphone/SoftphoneConnection.h"

namespace platform::softphone {

struct ScriptedSoftphoneOptions {
    std::chrono::milliseconds reconnectInterval{1000};
    std::size_t maxLineBytes = 64 * 1024;
};

class ScriptedSoftphone final : public SoftphoneConnection {
public:
    // Links to the driver at `socketPath` from its own thread.
    ScriptedSoftphone(bool isEnabled, std::filesystem::path socketPath, ScriptedSoftphoneOptions options = {});
    // Stops the thread, closes the link and fails outstanding events.
    ~ScriptedSoftphone() override;

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;
    void sendEvent(std::int64_t event, std::string uid, SendCompletion completion) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The control socket of `name` (letters, digits, '.', '_', '-'; at most 64): the
// path in the private folder, which is made when missing. Throws
// std::invalid_argument for a bad name and std::runtime_error when the folder is
// unsafe or XDG_RUNTIME_DIR is not an absolute path.
std::filesystem::path controlSocketPath(std::string_view name);

}  // namespace platform::softphone
