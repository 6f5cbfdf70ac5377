/*
 * Decides admission by resolving the peer's pid to an executable at each check and comparing it
 * with a fixed list, either directly or through a closure that carries the list.
 */
#include "Platform/Xpc/PeerCheck.h"

#include <unistd.h>

#include <algorithm>

#include "Platform/ProcessInfo/Executable.h"

namespace platform::xpc {

bool isPeerExecutable(const PeerCredentials& peer, const std::vector<std::filesystem::path>& executables,
                      const ExecutableLookup& lookup) {
    // A pid of 0 or below names no single process, so it is refused before any lookup.
    if (peer.uid != ::geteuid() || peer.pid <= 0) return false;
    const auto executable = lookup ? lookup(peer.pid) : processinfo::executableOf(peer.pid);
    if (!executable) return false;
    // An empty list admits nobody, as `any_of` over no elements is false.
    return std::any_of(executables.begin(), executables.end(), [&](const std::filesystem::path& admitted) {
        return processinfo::sameExecutable(*executable, admitted);
    });
}

std::function<bool(const PeerCredentials&)> executablePeerCheck(std::vector<std::filesystem::path> executables,
                                                                ExecutableLookup lookup) {
    // The closure owns the list and the lookup, so it can outlive the caller's arguments.
    return [executables = std::move(executables), lookup = std::move(lookup)](const PeerCredentials& peer) {
        return isPeerExecutable(peer, executables, lookup);
    };
}

}  // namespace platform::xpc
