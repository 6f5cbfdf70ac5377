#include "SharedModel/Sync.h"

#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"

namespace sharedmodel {

namespace {
struct SyncState {
    std::mutex mutex;
    bool called = false;
    std::optional<platform::archive::ErrorObject> error;
    // A wait of the dispatch library: on a connection's thread that runs a
    // request, the connection goes on on its other thread meanwhile.
    platform::dispatch::Semaphore done;
};
}  // namespace

void sync(const std::function<void(SyncCompletion)>& body) {
    // Shared with the completion, which may outlive this call when the body keeps it.
    auto state = std::make_shared<SyncState>();
    body([state](std::optional<platform::archive::ErrorObject> error) {
        {
            std::lock_guard lock(state->mutex);
            if (state->called) return;
            state->called = true;
            state->error = std::move(error);
        }
        state->done.signal();
    });
    state->done.wait();
    std::lock_guard lock(state->mutex);
    if (state->error) throw platform::archive::ErrorException(*state->error);
}

}  // namespace sharedmodel
