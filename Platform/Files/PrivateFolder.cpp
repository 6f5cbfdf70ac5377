#include "Platform/Files/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/Files/RegularFile.h"

namespace platform::files {

namespace {

std::string systemError(int error) { return std::string(": ") + std::strerror(error); }

// `folder` itself (a link is opened as the link), for fstat and chmod only: an
// O_PATH descriptor needs no permission on the folder, so one left 0000 opens too.
FileDescriptor openItself(const std::filesystem::path& folder) {
    return FileDescriptor(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Sets the folder `fd` names to 0700. An O_PATH descriptor takes no fchmod; its
// entry in /proc names that very folder, whatever becomes of the path meanwhile.
bool setOwnerOnly(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::chmod(path, 0700) == 0;
}

}  // namespace

bool makePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) return false;
    const FileDescriptor fd = openItself(folder);
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700)
        setOwnerOnly(fd.get());
    return true;
}

std::string ensurePrivateFolder(const std::filesystem::path& folder) {
    if (!makePrivateFolder(folder) && errno != EEXIST) return systemError(errno);
    const FileDescriptor fd = openItself(folder);
    if (fd.get() < 0) return systemError(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return systemError(errno);
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != ::geteuid())
        return "belongs to user " + std::to_string(st.st_uid) + ", not " + std::to_string(::geteuid());
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 077) != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "has mode %04o, not 0700", mode);
        return text;
    }
    // Ours and closed to everyone else: a mode that shuts out its owner too is set right.
    if (mode != 0700 && !setOwnerOnly(fd.get())) return systemError(errno);
    return {};
}

}  // namespace platform::files
