// The two interfaces between the media player state service and its client
// (the audio state controller): the service's `AudioStateService` and the
// client's `AudioStateClient`. States cross as their integer raw values
// (AudioState.h).
//
//   AudioStateService  "initialize"                 one-way, no arguments
//                      "audioStateWithCompletion:"  reply (int64 state, error or nil)
//   AudioStateClient   "audioStateDidChange:"       one-way (int64 state)
#pragma once

#include <memory>
#include <string_view>

#include "Platform/Xpc/Interface.h"

namespace sharedmodel {

inline constexpr std::string_view kAudioStateServiceInitialize = "initialize";
inline constexpr std::string_view kAudioStateWithCompletion = "audioStateWithCompletion:";
inline constexpr std::string_view kAudioStateDidChange = "audioStateDidChange:";

// Made once, shared by every connection; any thread.
std::shared_ptr<const platform::xpc::Interface> audioStateServiceInterface();
std::shared_ptr<const platform::xpc::Interface> audioStateClientInterface();

}  // namespace sharedmodel
