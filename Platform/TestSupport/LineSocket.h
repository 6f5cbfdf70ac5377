// Line commands on a Unix stream socket, for tests that drive a daemon through a
// control socket of its own.
//
// Blocking; call from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace platform::testsupport {

// Connects to the socket at `path`, sends `line` and a newline, and returns the
// answer line (without its newline). Empty when nobody listens there.
std::string socketCommand(const std::filesystem::path& path, const std::string& line);

}  // namespace platform::testsupport
