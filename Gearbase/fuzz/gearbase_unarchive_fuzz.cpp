// Fuzz target: archive decoding of every class Gearbase registers (DeviceID, the
// records, the platform error object), as a process reads them from a peer. All
// registered classes are allowed, so every decoder is reachable; whatever decodes
// is archived again and must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Gearbase/DeviceID.h"
#include "Platform/Archive/Archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::archive;
    // Naming DeviceID keeps the library (and its registrations) linked.
    static const AllowedClasses allowed = [] {
        auto names = ClassRegistry::shared().registeredNames();
        names.insert(classNameOf<gearbase::DeviceID>());
        return names;
    }();
    auto object = unarchivedObject(std::span<const uint8_t>(data, size), allowed);
    if (!object) return 0;
    (void)object->description();
    if (!unarchivedObject(archivedData(*object), allowed)) std::abort();
    return 0;
}
