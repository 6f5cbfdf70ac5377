#include "Korvel_Pelmora_Helper/HelperLog.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "SharedModel/Logger.h"

namespace pelmorahelper {

namespace {

// Each call of a sink holds a reference to it; every reference to the current
// sink is taken and dropped under `mutex`, so its count can be waited for.
struct SinkState {
    std::mutex mutex;
    std::condition_variable callEnded;
    std::shared_ptr<const LogSink> sink;
    std::function<void()> waitHook;
};

// Never destroyed: threads still running at exit may log.
SinkState& state() {
    static auto* s = new SinkState;
    return *s;
}

// The sinks this thread is inside of, innermost last.
thread_local std::vector<const LogSink*> tCalling;

}  // namespace

void setLogSink(LogSink sink) {
    std::shared_ptr<const LogSink> replaced;
    if (sink) replaced = std::make_shared<const LogSink>(std::move(sink));
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.sink.swap(replaced);
    if (!replaced) return;
    // A call this thread is inside of cannot end before this returns.
    const auto own = std::count(tCalling.begin(), tCalling.end(), replaced.get());
    auto idle = [&] { return replaced.use_count() <= 1 + own; };
    if (!idle() && s.waitHook) s.waitHook();
    s.callEnded.wait(lock, idle);
    lock.unlock();
    replaced.reset();  // the sink's captures go outside the lock
}

void log(int level, const std::string& text) {
    auto& s = state();
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(s.mutex);
        sink = s.sink;
    }
    if (!sink) {
        sharedmodel::Log(text, sharedmodel::LogsScope{0}, sharedmodel::LogsLevel{level});
        return;
    }
    // Dropped under the lock, also when the sink throws: a replacement may wait for it.
    struct Call {
        SinkState& s;
        std::shared_ptr<const LogSink>& sink;
        ~Call() {
            tCalling.pop_back();
            std::shared_ptr<const LogSink> last;  // a sink already let go of, destroyed outside the lock
            {
                std::lock_guard lock(s.mutex);
                if (sink.use_count() == 1) last = std::move(sink);
                else sink.reset();
            }
            s.callEnded.notify_all();
        }
    };
    tCalling.push_back(sink.get());
    Call call{s, sink};
    (*sink)(level, text);  // outside the lock: a sink may log or swap sinks itself
}

void setLogSinkWaitHook(std::function<void()> hook) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.waitHook = std::move(hook);
}

}  // namespace pelmorahelper
