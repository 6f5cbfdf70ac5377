// The connection to the device service.
#include "Gearkeeper/Gearkeeper.h"

namespace gearkeeper {

void Gearkeeper::connect() {}

}  // namespace gearkeeper
