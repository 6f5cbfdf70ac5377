#include "Earlink/Support/Resources.h"

#include "Earlink/ResourceConfig.h"

#include <cerrno>
#include <system_error>

#include "Platform/Files/RegularFile.h"

namespace earlink::resources {

std::filesystem::path resourceDirectory() { return std::filesystem::path(config::kResourceDirectory); }

const char* hostShortVersion() { return config::kHostShortVersion; }

std::vector<std::uint8_t> readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // Never waits for a FIFO's writer or a device; reads to the end rather than
    // trusting the size, so a file that grows while it is read stays within the bound.
    std::vector<std::uint8_t> bytes;
    std::error_code error;
    if (platform::files::readRegularFile(path, maxBytes, bytes, error)) return bytes;
    using platform::files::FileError;
    if (error == FileError::notRegularFile)
        throw std::filesystem::filesystem_error("Not a regular file", path,
                                                std::error_code(EINVAL, std::generic_category()));
    if (error == FileError::tooLarge)
        throw std::filesystem::filesystem_error("File too large", path,
                                                std::error_code(EFBIG, std::generic_category()));
    throw std::filesystem::filesystem_error("Could not read file", path, error);
}

}  // namespace earlink::resources
