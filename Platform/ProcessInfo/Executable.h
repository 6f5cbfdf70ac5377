// Executables of running processes: which file a process runs, this process's
// own, the programs installed beside it, and whether two paths name the same
// executable. The one place that reads /proc/<pid>/exe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::processinfo {

// The executable of a running process, from /proc/<pid>/exe (links resolved).
// None when the process has ended or cannot be read. The process may end (or its
// pid be reused) right after: callers compare the path, they do not open it.
std::optional<std::filesystem::path> executableOf(pid_t pid);

// This process's executable; none when /proc cannot be read.
std::optional<std::filesystem::path> ownExecutable();

// The program `name` beside this process's executable (in the same folder);
// empty when the own executable is unknown.
std::filesystem::path siblingProgram(std::string_view name);

// Where a program `name` lies for a program whose executable is in `folder`:
// beside it (installed) and in a folder of its own name one level up (the build
// tree). Empty when `name` is empty, holds a '/' or is "." or "..".
std::vector<std::filesystem::path> programPlaces(const std::filesystem::path& folder, std::string_view name);

// Whether `a` and `b` name the same file, links resolved (device and inode);
// false when either is empty or does not exist.
bool sameExecutable(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform::processinfo
