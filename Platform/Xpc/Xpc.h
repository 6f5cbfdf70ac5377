// Local IPC between the system's processes: interfaces and values
// (Interface.h), connections and proxies (Connection.h), the service listener
// (Listener.h), the wire form (Wire.h, docs/ipc.md) and the in-process test
// double (Loopback.h).
#pragma once

#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Interface.h"
#include "Platform/Xpc/Listener.h"
#include "Platform/Xpc/Loopback.h"
#include "Platform/Xpc/PeerCheck.h"
#include "Platform/Xpc/Wire.h"
