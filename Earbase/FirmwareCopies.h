// Where firmware updates keep their private copies, and the removal of copies
// that a process of the same user left behind (one ended mid-update, or killed).
//
// A process keeps its copies in "<root>/korvel-firmware-<uid>/<id>/", a folder of
// its own (0700) that it holds, for as long as it lives, through an exclusive
// `flock` on "<id>.lock" beside it. The lock is made and taken before the folder
// and removed after it, so a copy folder whose lock can be taken, or that has
// none, belongs to no living process.
#pragma once

#include <cstddef>
#include <filesystem>

namespace earbase {

// This process's copy folder under `root`, made (and held) on first use. When
// "<root>/korvel-firmware-<uid>" cannot be made, or is not a private folder of
// this user, `root` itself (the copies then stay in folders of their own there,
// and are not found again by `removeStaleFirmwareCopies`).
std::filesystem::path firmwareCopiesFolder(const std::filesystem::path& root);

// Removes the copy folders under "<root>/korvel-firmware-<uid>" that no living
// process holds; returns how many were removed.
std::size_t removeStaleFirmwareCopies(const std::filesystem::path& root);

}  // namespace earbase
