/*
 * Makes a pipe that started programs inherit, and looks for it among a process's open descriptors
 * in /proc. Both ends share one inode, so a single name finds either of them.
 */
#include "Platform/TestSupport/InheritableDescriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace platform::testsupport {

InheritableDescriptor::InheritableDescriptor() {
    if (::pipe(fds_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    struct stat st {};
    ::fstat(fds_[0], &st);
    name_ = "pipe:[" + std::to_string(st.st_ino) + "]";
}

InheritableDescriptor::~InheritableDescriptor() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

bool InheritableDescriptor::heldBy(pid_t pid) const {
    const auto lines = openDescriptors(pid);
    // The name includes "pipe:[", so inode 234 does not match a line ending in "pipe:[1234]".
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(name_); });
}

std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> lines;
    std::error_code ec;
    // If the process is gone or may not be read, the list is empty and `heldBy` answers false.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError);
        // A descriptor closed since the listing has no link to read and is left out.
        if (!linkError) lines.push_back(entry.path().filename().string() + " -> " + target.string());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace platform::testsupport
