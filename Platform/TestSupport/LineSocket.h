// Line commands on a Unix stream socket, for tests that drive a daemon through a
// control socket of its own.
//
// Blocking; call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::testsupport {

// Connects to the socket at `path`, sends `line` and a newline, and returns the
// answer line (without its newline). Empty when nobody listens there.
std::string socketCommand(const std::filesystem::path& path, const std::string& line);

// Sends `lines` in one write, so that the daemon runs them one right after the
// other, and returns their answers (fewer when the daemon closed or nobody listens).
std::vector<std::string> socketCommands(const std::filesystem::path& path, const std::vector<std::string>& lines);

}  // namespace platform::testsupport
