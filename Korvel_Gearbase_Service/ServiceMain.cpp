#include "Korvel_Gearbase_Service/ServiceMain.h"

#include <malloc.h>

#include <exception>

#include "Platform/Dispatch/Dispatch.h"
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

int runService(const ServiceStart& start) {
    using sharedmodel::Log;
    using sharedmodel::LogsScope;
    sharedmodel::Logger::shared().start();
    if (start.beforeListener) start.beforeListener();
    XPCListenerForEarbase::Options options;
    options.makeDataSource = start.makeDataSource;
    gListenerObject = XPCListenerForEarbase::create(std::move(options));
    try {
        gListener = platform::xpc::Listener::serviceListener();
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
