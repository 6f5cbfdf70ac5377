// What the round-trip benchmarks share for their raw baseline: whole reads and
// writes on a stream socket, and a forked peer on a socket pair.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bench {

// Reads exactly `size` bytes; false at the end of the stream or on an error.
inline bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes all `size` bytes (no SIGPIPE); false when the peer is gone.
inline bool writeAll(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A forked peer on a socket pair; the child runs `serve` on its end and exits.
// Returns this side's end (-1 on failure) and adds the child to `children`.
template <class Serve>
int forkPeer(Serve serve, std::vector<pid_t>& children) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        serve(pair[1]);
        std::_Exit(0);
    }
    ::close(pair[1]);
    children.push_back(pid);
    return pair[0];
}

} // namespace bench
