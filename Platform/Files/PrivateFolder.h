// Folders only this user may use (sockets, locks, logs): made with mode 0700
// whatever the process's umask, and checked without following a link.
//
// A umask that takes the owner's bits too (0177, 0777) would leave a folder that
// mkdir made 0600 or 0000, which nobody can then use, not even its maker; the
// folder made here is set to 0700 as it stands, found through a descriptor that
// names it without following a link.
//
// Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace platform::files {

// Makes `folder` (its parent must be there) with mode 0700 whatever the umask.
// True when this call made it; false with errno set when it did not (EEXIST: it
// was there already, and is left as it is).
bool makePrivateFolder(const std::filesystem::path& folder);

// Makes `folder` as above when it is missing; one that is there must be a real
// folder (not a symbolic link) of the effective user that neither its group nor
// others may use. A mode narrower than 0700 (0600 or 0000, left by a narrow
// umask) is set to 0700. Returns the empty text when the folder is fit for use,
// else why not, to follow the folder's name: "is a symbolic link", "is not a
// folder", "belongs to user 1001, not 1000", "has mode 0755, not 0700", or a
// system error (": No such file or directory").
std::string ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace platform::files
