// Where the agent's log lines go: the shared logger (SharedModel/Logger.h) in
// scope 0 at the line's level (3 for the update checks' lines), unless a test put
// a sink of its own in place to capture the lines.
#pragma once

#include <functional>
#include <string>

namespace pelmorahelper {

using LogSink = std::function<void(int level, const std::string& text)>;

// The level of the update checks' lines.
inline constexpr int kUpdatesLogLevel = 3;

// Replaces the process's sink; an empty sink restores the shared logger. Any
// thread. Returns once no call of the replaced sink runs any more (calls the
// calling thread itself is inside of excepted), so what the old sink writes to
// may go as soon as this returns.
void setLogSink(LogSink sink);

// Hands one finished line to the sink. Any thread; the sink runs on the caller's.
void log(int level, const std::string& text);

// Tests: runs when `setLogSink` begins to wait for calls of the replaced sink,
// on its thread and under the sink's lock (so it must not log). Empty: none.
void setLogSinkWaitHook(std::function<void()> hook);

}  // namespace pelmorahelper
