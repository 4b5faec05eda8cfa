// The daemon's parts that the engine's start and stop and its host bindings
// call: the management side, the SA database and the cluster library. Each
// is implemented by its own part of the daemon; the engine's tests link
// recording stand-ins.
#pragma once

#include <stdint.h>

class IkeRequestsInterface;

namespace PMP {
// Start and stop the management side with the IKE stage.
void init();
void finit();
}  // namespace PMP

namespace LPSADB {
// Give the SA database the engine's request interface, and take it back.
void ike_init(IkeRequestsInterface* requests);
void ike_finit();
}  // namespace LPSADB
