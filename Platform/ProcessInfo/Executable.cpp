/*
 * Reads the links under /proc to find a process's file, and builds or compares paths from there;
 * failed lookups come back as none, an empty path or false, not as exceptions.
 */
#include "Platform/ProcessInfo/Executable.h"

#include <string>
#include <system_error>

namespace platform::processinfo {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executableAt(const fs::path& link) {
    std::error_code error;
    auto path = fs::read_symlink(link, error);
    if (error) return std::nullopt;
    return path;
}

}  // namespace

std::optional<fs::path> executableOf(pid_t pid) { return executableAt("/proc/" + std::to_string(pid) + "/exe"); }

std::optional<fs::path> ownExecutable() { return executableAt("/proc/self/exe"); }

fs::path siblingProgram(std::string_view name) {
    auto own = ownExecutable();
    return own ? own->parent_path() / name : fs::path();
}

std::vector<fs::path> programPlaces(const fs::path& folder, std::string_view name) {
    // `name` must be one path component, since joining an absolute path drops the folder and ".."
    // would climb out of it.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return {};
    return {folder / name, folder.parent_path() / name / name};
}

bool sameExecutable(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, error);
}

}  // namespace platform::processinfo
