// The failures of requests whose answering process went away, as a person reads
// them: the connection's error keeps its domain and code and gains the payload
// ("apiErrorType", "apiErrorMessage", "messageParams") that the web page shows,
// instead of the default payload ("ERROR_UNKNOWN").
//
// One table (LostPeer.cpp) holds every such failure: the peer, the connection
// error and the payload's type and words.
#pragma once

#include "Platform/Archive/Error.h"

namespace gearkeeper {

// The processes a request may be waiting on.
enum class Peer { deviceService, helperAgent };

// `error` with the payload of the table's row for `peer` and `error`'s connection
// error; `error` as it is when no row matches (or it carries a payload already).
platform::archive::ErrorObject withLostPeerPayload(Peer peer, platform::archive::ErrorObject error);

}  // namespace gearkeeper
