// Where the agent's log lines go. Every line carries the level the shared logger
// takes (3 for the update checks' lines); the process plugs its logger in once at
// start-up, tests capture the lines.
#pragma once

#include <functional>
#include <string>

namespace pelmorahelper {

using LogSink = std::function<void(int level, const std::string& text)>;

// The level of the update checks' lines.
inline constexpr int kUpdatesLogLevel = 3;

// Replaces the process's sink; an empty sink restores the default, which writes
// to the platform log facility. Any thread.
void setLogSink(LogSink sink);

// Hands one finished line to the sink. Any thread; the sink runs on the caller's.
void log(int level, const std::string& text);

}  // namespace pelmorahelper
