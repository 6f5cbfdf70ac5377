// Events of one file-system object (a file or a folder itself, not its contents):
// renamed or moved, and deleted, through inotify (IN_MOVE_SELF, IN_DELETE_SELF).
//
// A source is made suspended; `resume()` starts delivery. Its event handler runs
// on the queue given at creation with the events seen together; `cancel()` stops
// delivery for good (a handler not yet run will not run) and then runs the cancel
// handler on the queue, once. The descriptor is closed when the source goes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/Dispatch.h"

namespace platform::workspace {

enum FileSystemEvent : unsigned {
    fileRename = 1u << 0,
    fileDelete = 1u << 1,
};

class FileSystemObjectSource {
public:
    // Watches `path` for the events in `mask`; none, with the reason in `why`, when
    // it cannot be watched (missing, no permission, no inotify). Any thread.
    static std::shared_ptr<FileSystemObjectSource> make(const std::filesystem::path& path, unsigned mask,
                                                        std::shared_ptr<dispatch::Queue> queue,
                                                        std::string* why = nullptr);
    ~FileSystemObjectSource();
    FileSystemObjectSource(const FileSystemObjectSource&) = delete;
    FileSystemObjectSource& operator=(const FileSystemObjectSource&) = delete;

    // Set before `resume()`.
    void setEventHandler(std::function<void(unsigned events)> handler);
    void setCancelHandler(std::function<void()> handler);
    void resume();
    // Any thread, any number of times.
    void cancel();
    bool isCancelled() const;
    // The inotify descriptor while the source lives.
    int fileDescriptor() const;

    struct State;

private:
    explicit FileSystemObjectSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace platform::workspace
