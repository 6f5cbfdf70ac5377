#include "Korvel_Pelmora_Helper/HelperLog.h"

#include <memory>
#include <mutex>

#include "SharedModel/Logger.h"

namespace pelmorahelper {

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const LogSink>& sinkSlot() {
    static std::shared_ptr<const LogSink> sink;
    return sink;
}

}  // namespace

void setLogSink(LogSink sink) {
    std::shared_ptr<const LogSink> next;
    if (sink) next = std::make_shared<const LogSink>(std::move(sink));
    std::lock_guard lock(sinkMutex());
    sinkSlot().swap(next);
}

void log(int level, const std::string& text) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = sinkSlot();
    }
    if (sink) {
        (*sink)(level, text);  // outside the lock: a sink may log or swap sinks itself
        return;
    }
    sharedmodel::Log(text, sharedmodel::LogsScope{0}, sharedmodel::LogsLevel{level});
}

}  // namespace pelmorahelper
