// What the round-trip benchmarks share for their raw baseline: whole reads and
// writes on a stream socket, length-prefixed messages, a forked peer on a socket
// pair, and the echo and relay peers of the request round trips.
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

// A message: u32 length, then the bytes. Reads one into `bytes`.
inline bool readMessage(int fd, std::vector<std::uint8_t>& bytes) {
    std::uint32_t length = 0;
    if (!readAll(fd, &length, 4)) return false;
    bytes.resize(length);
    return readAll(fd, bytes.data(), length);
}
inline bool writeMessage(int fd, const std::vector<std::uint8_t>& bytes) {
    std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    return writeAll(fd, &length, 4) && writeAll(fd, bytes.data(), bytes.size());
}

// Answers each message with a reply of `replySize` bytes, until the stream ends.
inline void echo(int fd, std::size_t replySize) {
    std::vector<std::uint8_t> in, reply(replySize, 0x5A);
    while (readMessage(fd, in))
        if (!writeMessage(fd, reply)) return;
}

// Passes each message on to `next` and its reply back, until either stream ends.
inline void relay(int fd, int next) {
    std::vector<std::uint8_t> in, reply;
    while (readMessage(fd, in)) {
        if (!writeMessage(next, in) || !readMessage(next, reply) || !writeMessage(fd, reply)) return;
    }
}

// A forked echo peer answering `replySize` bytes; this side's end of its socket.
inline int forkEchoPeer(std::size_t replySize, std::vector<pid_t>& children) {
    return forkPeer([replySize](int fd) { echo(fd, replySize); }, children);
}

// One raw round trip: `request` out, the peer's reply back into `reply`.
inline bool rawRoundTrip(int fd, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply) {
    return writeMessage(fd, request) && readMessage(fd, reply);
}

}  // namespace bench
