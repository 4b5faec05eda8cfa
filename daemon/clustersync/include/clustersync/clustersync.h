// The cluster library's frame: start and stop inside the daemon, the node's
// mode (single, passive, active), the reaction to the HA group of the local
// parameters, the (re)start of the transport and bridge module 19.
#pragma once

#include <stdint.h>

class VNetworkInterfacesManager;
class IkeRequestsInterface;
namespace LPSADB {
class RequestsInterface;
}

namespace HA {

class MulticastTransport;

enum mode_t : uint32_t { MODE_SINGLE = 0, MODE_PASSIVE = 1, MODE_ACTIVE = 2 };

// Always true; the node takes the mode the local parameters ask for.
[[nodiscard]] bool init(VNetworkInterfacesManager* network, IkeRequestsInterface* ike, LPSADB::RequestsInterface* sadb);
void fini();

uint32_t GetMode();
void SetModeSingle();
void SetModePassive();
void SetModeActive();
IkeRequestsInterface* GetIkeInterface();
LPSADB::RequestsInterface* GetSadbInterface();
// A passive node asks the active one for all states again (after a new policy).
void restoreAllStates();

void MulticastTransportRestart();
void MulticastTransportStop();
MulticastTransport& MulticastTransportGet();
void MulticastInit();
void MulticastFinit();
// The one-byte get-all-states request, counted as sent.
void MulticastSendGetAllStates();

}  // namespace HA
