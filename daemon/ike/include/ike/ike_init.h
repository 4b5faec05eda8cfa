// The IKE engine's start and stop (the daemon's IKE stage) and its
// engine-wide switches: mode, cluster mode, clear, pause and resume, and the
// one-second tick that drives the engine's timers.
#pragma once

#include <stdint.h>

#include "ike/ike_sa_list.h"

class IkeRequestsInterface;
class VNetworkInterfacesManager;
struct _em_dest_t;

typedef int MRV_STATUS;

// Starts the management side, the sockets on the interfaces' addresses, the
// NAT keepalives, the tick, both bridge listeners, mode 2 outside a cluster,
// and hands the SA database the request interface. 0, or 9 when the
// engine's initialisation failed (nothing is left running then).
[[nodiscard]] MRV_STATUS IKE_Init(VNetworkInterfacesManager* interfaces);
// Undoes IKE_Init: listeners first, then the SA database's interface, the
// tick, every SA, the keepalives, the sockets and the management side.
void IKE_Fini();
void IKE_SetMode(int mode);
// The engine's request interface (the cluster library's and the SA database's way in).
IkeRequestsInterface* IKE_GetInterface();

// The engine-wide part of the start: the log level and the QCD secret; 0.
[[nodiscard]] int IkeInit();
// Mode off, every SA cleared at once, the keepalive list emptied.
void IkeFini();

// The event manager's callback of the tick.
void IkeTimerFunc_(const _em_dest_t* event);
// Runs the engine's due timers.
void IkeTickTimer();

// 0 is ignored; 1 initiate only, 2 initiate and answer.
void IkeSetMode(IkeMode mode);
void IkeSetHaMode(IkeHaMode mode);
// True when the node is passive or active in a cluster.
bool IkeClusterMode();
// Clears the SA table (mode 0 all, 1 all but the management SAs, 2 at engine
// stop); the callback gets the count when done; the rule limits the clear to
// its SAs unless invalid. The table's result.
[[nodiscard]] bool IkeClear(uint32_t mode, void (*callback)(unsigned), const IKE_RULE_ID& rule);
[[nodiscard]] bool IkePause(void (*callback)(unsigned));
void IkeResume();
