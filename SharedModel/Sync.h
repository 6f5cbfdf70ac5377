// `sync`: runs an asynchronous operation and blocks the calling thread until the
// operation's completion has been called.
//
// The body gets a completion taking an optional error; it must call it once, on
// any thread but the calling one (later calls are ignored). With an error, `sync`
// throws it as platform::archive::ErrorException.
#pragma once

#include "Platform/Archive/Error.h"

#include <functional>
#include <optional>

namespace sharedmodel {

using SyncCompletion = std::function<void(std::optional<platform::archive::ErrorObject>)>;

void sync(const std::function<void(SyncCompletion)>& body);

}  // namespace sharedmodel
