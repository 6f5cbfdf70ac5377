/*
 * Arms a one-shot watch on a path: the new source is built first and takes the place of the old
 * one, and its cancel handler later empties the fields.
 */
#include "Korvel_Pelmora_Helper/MainAppEventsObserver.h"

#include "Platform/Dispatch/Dispatch.h"

namespace pelmorahelper {

using platform::workspace::FileSystemObjectSource;

bool MainAppEventsObserver::startObserving(const std::filesystem::path& path, unsigned events,
                                           std::function<void(unsigned)> handler, std::string* why) {
    auto source = FileSystemObjectSource::make(path, events, platform::dispatch::mainQueue(), why);
    if (!source) return false;
    // This source's cancel handler may run when the fields already describe the new one, which is
    // why it compares pointers.
    if (fileSource) fileSource->cancel();
    fileDescriptor = source->fileDescriptor();
    fileSource = source;
    // Weak, since the source stores this handler and a strong reference would form a cycle.
    std::weak_ptr<FileSystemObjectSource> weak = source;
    source->setEventHandler([weak, events, handler = std::move(handler)](unsigned seen) {
        if (!(seen & events)) return;
        if (auto s = weak.lock()) s->cancel();
        handler(seen);
    });
    source->setCancelHandler([observer = weak_from_this(), raw = source.get()] {
        // Only the source still held here empties the fields.
        auto self = observer.lock();
        if (self && self->fileSource.get() == raw) {
            self->fileDescriptor.reset();
            self->fileSource.reset();
        }
    });
    source->resume();
    return true;
}

}  // namespace pelmorahelper
