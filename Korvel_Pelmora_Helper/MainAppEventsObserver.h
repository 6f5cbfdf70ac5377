// Watches the main application's bundle folder: its rename (or move) and its
// deletion. The first such event cancels the watch (so no second one can arrive)
// and then calls the handler. Main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Workspace/FileSystemObjectSource.h"

namespace pelmorahelper {

// Held by a shared pointer (the cancel handler finds the observer through it).
class MainAppEventsObserver : public std::enable_shared_from_this<MainAppEventsObserver> {
public:
    // Starts watching `path` for `events` (FileSystemEvent bits). False when the
    // folder cannot be watched; the observer then watches nothing.
    bool startObserving(const std::filesystem::path& path, unsigned events, std::function<void(unsigned)> handler,
                        std::string* why = nullptr);

    std::optional<int> fileDescriptor;
    std::shared_ptr<platform::workspace::FileSystemObjectSource> fileSource;
};

}  // namespace pelmorahelper
