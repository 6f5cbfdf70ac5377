// Where the headset layer's own resources live, and how files from outside are
// read into memory.
//
// The resource folder holds "Certificates" (the firmware signing certificates,
// put there by the build) and "EHSSettings" (the desk-phone catalogue). Its
// location is fixed when the layer is built; it is never taken from the
// environment. Classes that read resources take the folder as a constructor
// parameter so tests can point them at fixture folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace earlink::resources {

// The layer's resource folder, as compiled in.
std::filesystem::path resourceDirectory();

// The host application's short version text as compiled in (empty: the host
// has no version entry).
const char* hostShortVersion();

// Reads a whole regular file of at most `maxBytes` bytes. Throws
// std::filesystem::filesystem_error naming the file when it cannot be opened,
// is not a regular file (EINVAL), is larger than `maxBytes` (EFBIG) or cannot
// be read. Never blocks on a FIFO or a device node.
std::vector<std::uint8_t> readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace earlink::resources
