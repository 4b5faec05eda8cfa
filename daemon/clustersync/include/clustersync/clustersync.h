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
// The values of the HA group's HA_MODE: whether the node takes part in a cluster.
enum ha_setting_t : int { HA_DISABLED = 0, HA_MULTICAST = 1 };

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

// The kind byte of the get-all-states request (no sender-mode bits).
constexpr uint8_t KIND_GET_ALL_STATES = 0xAE;

// Bridge module 19 (HAcmd::cmd_t on the client side).
enum command_t : long {
    CMD_SET_SINGLE = 0,
    CMD_SET_PASSIVE = 1,
    CMD_SET_ACTIVE = 2,
    CMD_GET_MODE = 3,
    CMD_GET_STATISTICS = 4,
};

}  // namespace HA
