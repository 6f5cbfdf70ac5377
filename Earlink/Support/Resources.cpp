#include "Earlink/Support/Resources.h"

#include "Earlink/ResourceConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace earlink::resources {

std::filesystem::path resourceDirectory() { return std::filesystem::path(config::kResourceDirectory); }

const char* hostShortVersion() { return config::kHostShortVersion; }

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<std::uint8_t> readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; the type
    // check below rejects it anyway.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) fail("Could not open file", path, errno);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("Could not read file", path, errno);
    if (!S_ISREG(st.st_mode)) fail("Not a regular file", path, EINVAL);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes) fail("File too large", path, EFBIG);

    // Read to the end rather than trusting the size: the file may change while
    // we read it, and it must stay within the bound all the same.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Could not read file", path, errno);
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > maxBytes - bytes.size()) fail("File too large", path, EFBIG);
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace earlink::resources
