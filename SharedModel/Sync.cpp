#include "SharedModel/Sync.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace sharedmodel {

namespace {
struct SyncState {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    std::optional<platform::archive::ErrorObject> error;
};
}  // namespace

void sync(const std::function<void(SyncCompletion)>& body) {
    // Shared with the completion, which may outlive this call when the body keeps it.
    auto state = std::make_shared<SyncState>();
    body([state](std::optional<platform::archive::ErrorObject> error) {
        std::lock_guard lock(state->mutex);
        if (state->called) return;
        state->called = true;
        state->error = std::move(error);
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->called; });
    if (state->error) throw platform::archive::ErrorException(*state->error);
}

}  // namespace sharedmodel
