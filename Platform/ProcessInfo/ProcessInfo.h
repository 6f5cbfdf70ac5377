// The process-information stand-in: the automatic-termination hold.
//
// On Linux nothing ends an idle service of ours, so the hold only counts: each
// `disableAutomaticTermination` with a reason needs one `enableAutomaticTermination`
// with the same reason. Safe from any thread.
#pragma once

#include <string>

namespace platform::processinfo {

void disableAutomaticTermination(const std::string& reason);
// Releases one hold of `reason`; a reason that holds nothing is ignored.
void enableAutomaticTermination(const std::string& reason);
// Holds of all reasons.
int automaticTerminationHolds();
bool automaticTerminationIsDisabled();

}  // namespace platform::processinfo
