// The admission rule of a service that serves only certain programs, shared by
// every service and the helper agent: a peer is admitted when it runs as this
// user and its executable (/proc/<pid>/exe) is the same file as one of the
// admitted executables, links resolved. The listener checks the user first as
// well; the rule holds on its own wherever it is used.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Xpc/Connection.h"

namespace platform::xpc {

// Reads a process's executable; platform::processinfo::executableOf when empty.
// Tests put a double here.
using ExecutableLookup = std::function<std::optional<std::filesystem::path>(pid_t)>;

// Whether `peer` runs as this user and one of `executables`.
bool isPeerExecutable(const PeerCredentials& peer, const std::vector<std::filesystem::path>& executables,
                      const ExecutableLookup& lookup = {});

// The rule above as a listener's `ListenerOptions::peerCheck`.
std::function<bool(const PeerCredentials&)> executablePeerCheck(std::vector<std::filesystem::path> executables,
                                                                ExecutableLookup lookup = {});

}  // namespace platform::xpc
