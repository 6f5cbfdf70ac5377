#include "Korvel_Gearbase_Service/ServiceMain.h"

#include <malloc.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "Earbase/FirmwareCopies.h"
#include "Earlink/Support/LoggerWrapper.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Logging.h"
#include "Platform/Xpc/Listener.h"
#include "SharedModel/Logger.h"

namespace gearbaseservice {

namespace {
// The one listener object and the service listener live as long as the process.
std::shared_ptr<XPCListenerForEarbase> gListenerObject;
std::shared_ptr<platform::xpc::Listener> gListener;
}  // namespace

// glibc gives each thread that allocates while the others hold their arenas an
// arena of its own, and keeps it, with its free pages, for the life of the
// process: a dozen in this service, most of them for the dispatch pool's
// threads. The service's work goes through one command queue, so two arenas
// are plenty.
void limitMallocArenas() { ::mallopt(M_ARENA_MAX, 2); }

// The private firmware copies of earlier processes of this user that ended before
// they removed them (killed during an update, for one).
static void removeStaleCopies() {
    std::error_code ec;
    auto temporary = std::filesystem::temp_directory_path(ec);
    if (ec) temporary = "/tmp";
    if (auto removed = earbase::removeStaleFirmwareCopies(temporary); removed > 0) {
        sharedmodel::Log("[Gearbase Service] Removed " + std::to_string(removed) + " stale firmware copies",
                         sharedmodel::LogsScope{0}, sharedmodel::logs::info);
    }
}

namespace {

// The headset layer formats and posts only the lines that the service's log
// writes: at the default info level, its trace and debug lines (about 150 heap
// allocations per device request) are never built.
void matchHeadsetLogLevel() {
    switch (platform::logging::logger()->level()) {
        case spdlog::level::trace: earlink::LoggerWrapper::setEnabledLevel(5); break;
        case spdlog::level::debug: earlink::LoggerWrapper::setEnabledLevel(4); break;
        case spdlog::level::info: earlink::LoggerWrapper::setEnabledLevel(3); break;
        case spdlog::level::warn: earlink::LoggerWrapper::setEnabledLevel(2); break;
        default: earlink::LoggerWrapper::setEnabledLevel(1); break;
    }
}

}  // namespace

int runService(const ServiceStart& start) {
    using sharedmodel::Log;
    using sharedmodel::LogsScope;
    sharedmodel::Logger::shared().start();
    matchHeadsetLogLevel();
    removeStaleCopies();
    if (start.beforeListener) start.beforeListener();
    XPCListenerForEarbase::Options options;
    options.makeDataSource = start.makeDataSource;
    gListenerObject = XPCListenerForEarbase::create(std::move(options));
    try {
        platform::xpc::ListenerOptions listenerOptions;
        if (start.idleTime) listenerOptions.idleTime = *start.idleTime;
        if (start.maxConnections) listenerOptions.maxConnections = *start.maxConnections;
        gListener = platform::xpc::Listener::serviceListener(std::move(listenerOptions));
    } catch (const std::exception& e) {
        Log(std::string("[Gearbase Service] Cannot listen: ") + e.what(), LogsScope{0}, sharedmodel::logs::error);
        return 1;
    }
    gListener->setDelegate(gListenerObject);
    if (start.afterListener) start.afterListener(gListener->serviceName());
    Log("[Gearbase Service] Resumed", LogsScope{0}, sharedmodel::logs::info);
    gListener->resume();
    platform::dispatch::runMain();
    return 0;
}

}  // namespace gearbaseservice
