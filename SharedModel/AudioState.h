// Whether music plays on the computer, as the media player state service reports
// it (an integer on the connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sharedmodel {

enum class AudioState : std::int64_t { unknown = 0, playing = 1, paused = 2, stopped = 3 };

inline constexpr std::int64_t rawValue(AudioState s) { return static_cast<std::int64_t>(s); }
// The state with this value; none for any other value.
std::optional<AudioState> audioStateFromRaw(std::int64_t raw);
// "unknown", "playing", "paused", "stopped".
std::string_view logText(AudioState state);

}  // namespace sharedmodel
