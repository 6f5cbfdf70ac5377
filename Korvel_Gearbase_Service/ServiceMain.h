// The device service's process entry, shared by the service and its demo build.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Korvel_Gearbase_Service/XPCListenerForEarbase.h"

namespace gearbaseservice {

struct ServiceStart {
    // Runs after the logger started and before the listener object is made (the
    // demo build installs its emulated bases here).
    std::function<void()> beforeListener;
    // Runs once the service listener is bound (the demo's control socket).
    std::function<void(const std::string& serviceName)> afterListener;
    // Makes the data source (the headset data source with its defaults when empty).
    std::function<std::shared_ptr<gearbase::Gearbase>()> makeDataSource;
    // How long a connection must have been idle before it may give way to a new
    // client when the service is full (`ListenerOptions::idleTime`); the
    // listener's own time when absent.
    std::optional<std::chrono::milliseconds> idleTime;
    // How many connections the service serves at once
    // (`ListenerOptions::maxConnections`); the listener's own cap when absent.
    std::optional<std::size_t> maxConnections;
};

// Caps glibc's malloc arenas for the service process. Call first in `main`,
// before any thread starts.
void limitMallocArenas();

// Starts the logger, makes the one `XPCListenerForEarbase`, binds the service
// listener (named by the starting client, else after the executable), logs
// "[Gearbase Service] Resumed", resumes the listener and runs the main queue on
// the calling thread. Returns only when binding fails (exit status 1).
int runService(const ServiceStart& start);

}  // namespace gearbaseservice
