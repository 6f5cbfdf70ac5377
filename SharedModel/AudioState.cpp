/*
 * Converts between audio states, their integers and their log names.
 */
#include "SharedModel/AudioState.h"

namespace sharedmodel {

std::optional<AudioState> audioStateFromRaw(std::int64_t raw) {
    // The cast alone would accept an integer that names no state, so the bounds must follow the
    // enumeration.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<AudioState>(raw);
}

std::string_view logText(AudioState state) {
    switch (state) {
        case AudioState::unknown: return "unknown";
        case AudioState::playing: return "playing";
        case AudioState::paused: return "paused";
        case AudioState::stopped: return "stopped";
    }
    return "unknown";
}

}  // namespace sharedmodel
