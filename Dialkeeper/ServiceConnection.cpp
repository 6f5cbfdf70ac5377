#include "Dialkeeper/Dialkeeper.h"

namespace dialkeeper {

// The connection to the softphone connection service is made on the IPC layer,
// which this tree does not hold yet.
void Dialkeeper::connectToService() {}

}  // namespace dialkeeper
