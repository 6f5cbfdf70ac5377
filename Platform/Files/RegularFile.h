// Opening and reading a file whose path came from outside: given by a client,
// found on disk, or a settings file someone else may have replaced.
//
// The file is opened without waiting (a FIFO without a writer, a device, a
// socket never hold the caller), and anything but a regular file is refused at
// once with a clear error. The descriptor handed back reads as usual (blocking).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::files {

// What the helpers below refuse, beside the system's own errors (a missing file,
// no permission): errors of `fileErrorCategory()`.
enum class FileError {
    notRegularFile = 1,  // a folder, FIFO, socket or device
    tooLarge,            // larger than the caller's bound
    symbolicLink,        // a link where the caller does not follow one
};
const std::error_category& fileErrorCategory();
std::error_code make_error_code(FileError error);

// Whether a link in the last component of the path is followed.
enum class Links { follow, refuse };

// A descriptor that closes itself.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct OpenOptions {
    std::optional<std::uint64_t> maxSize;  // larger files are refused (tooLarge)
    Links links = Links::follow;
};

// Opens `path` for reading (close-on-exec, never as a controlling terminal),
// without waiting for anything, and keeps it only when it is a regular file no
// larger than `options.maxSize`; `info` (when given) receives its attributes.
// An empty descriptor and `error` set otherwise: the system's error for a file
// that cannot be opened, FileError for one that is refused.
FileDescriptor openRegularFile(const std::filesystem::path& path, std::error_code& error,
                               const OpenOptions& options = {}, struct stat* info = nullptr);

// Reads the whole regular file at `path`, at most `maxSize` bytes (to its end,
// not to the size it had when opened: a file that grows past the bound while it
// is read is refused as tooLarge). False with `error` set as above.
bool readRegularFile(const std::filesystem::path& path, std::uint64_t maxSize, std::string& out, std::error_code& error,
                     Links links = Links::follow, struct stat* info = nullptr);
bool readRegularFile(const std::filesystem::path& path, std::uint64_t maxSize, std::vector<std::uint8_t>& out,
                     std::error_code& error, Links links = Links::follow, struct stat* info = nullptr);

}  // namespace platform::files

template <>
struct std::is_error_code_enum<platform::files::FileError> : std::true_type {};
