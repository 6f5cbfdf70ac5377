/*
 * Opens a path first and judges the open descriptor afterwards, so the file that was checked is
 * the file that is read, even if the path is replaced meanwhile. The whole-file reads start from
 * that open, then count the bytes as they arrive, since the size seen at opening may be out of
 * date. Contents are gathered in a local buffer and moved to the caller after the end of the file,
 * so a failed read leaves the caller's buffer as it was.
 */
#include "Platform/Files/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

namespace {

class FileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file"; }
    std::string message(int code) const override {
        switch (static_cast<FileError>(code)) {
            case FileError::notRegularFile: return "not a regular file";
            case FileError::tooLarge: return "file too large";
            case FileError::symbolicLink: return "a symbolic link";
        }
        // Reached by a number outside the enumeration, such as 0, which an error_code can still
        // carry.
        return "unknown file error";
    }
};

template <class Buffer>
bool readWhole(const std::filesystem::path& path, std::uint64_t maxSize, Buffer& out, std::error_code& error,
               Links links, struct stat* info) {
    struct stat st {};
    FileDescriptor fd = openRegularFile(path, error, {maxSize, links}, &st);
    if (!fd) return false;
    // Set before the reading starts, so `info` is filled even when a read fails afterwards.
    if (info) *info = st;
    Buffer bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::error_code(errno, std::generic_category());
            return false;
        }
        if (n == 0) break;
        // The bytes held never exceed maxSize, so the subtraction cannot wrap. With a bound of
        // 20000 and 16384 bytes held, 3616 more are taken and 3617 are refused.
        if (static_cast<std::uint64_t>(n) > maxSize - bytes.size()) {
            error = FileError::tooLarge;
            return false;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    out = std::move(bytes);
    error.clear();
    return true;
}

}  // namespace

const std::error_category& fileErrorCategory() {
    // Categories compare by address, so having one static object is what makes equal codes compare
    // equal.
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileError error) { return {static_cast<int>(error), fileErrorCategory()}; }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and keep -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileDescriptor openRegularFile(const std::filesystem::path& path, std::error_code& error, const OpenOptions& options,
                               struct stat* info) {
    // Non-blocking, so that a FIFO without a writer (or a device) does not hold
    // the open; the type check below refuses it anyway.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (options.links == Links::refuse) flags |= O_NOFOLLOW;
    FileDescriptor fd(::open(path.c_str(), flags));
    if (!fd) {
        const int code = errno;
        if (code == ENXIO) {
            error = FileError::notRegularFile;  // a socket, or a device without its driver
        } else if (code == ELOOP && options.links == Links::refuse) {
            // Without Links::refuse, ELOOP means too many links in the path and stays a system
            // error.
            error = FileError::symbolicLink;
        } else {
            error = std::error_code(code, std::generic_category());
        }
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = FileError::notRegularFile;
        return {};
    }
    // A size equal to the bound passes; without a bound the size is not looked at.
    if (options.maxSize && static_cast<std::uint64_t>(st.st_size) > *options.maxSize) {
        error = FileError::tooLarge;
        return {};
    }
    // Reads of a regular file never wait long; the caller reads as usual.
    const int status = ::fcntl(fd.get(), F_GETFL);
    // Clears that one flag and writes the others back as they were.
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    if (info) *info = st;
    error.clear();
    return fd;
}

bool readRegularFile(const std::filesystem::path& path, std::uint64_t maxSize, std::string& out, std::error_code& error,
                     Links links, struct stat* info) {
    return readWhole(path, maxSize, out, error, links, info);
}

bool readRegularFile(const std::filesystem::path& path, std::uint64_t maxSize, std::vector<std::uint8_t>& out,
                     std::error_code& error, Links links, struct stat* info) {
    return readWhole(path, maxSize, out, error, links, info);
}

}  // namespace platform::files
