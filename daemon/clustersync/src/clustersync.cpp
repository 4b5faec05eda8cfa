// The cluster library's frame: the node mode and its changes, the reaction
// to the HA group of the local parameters, the (re)start of the transport
// and bridge module 19. The node-mode lock is the outermost lock of the
// library: the transport's locks and the statistics lock are taken inside it.
#include "clustersync/clustersync.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "clustersync/hamulticast.h"
#include "clustersync/hastatistics.h"
#include "clustersync/mcast_transp.h"
#include "cmdlink/protocol.h"
#include "cmdlink/registered_listener.h"
#include "cmdlink/stream.h"
#include "cp/cp_conf.h"
#include "ike/ike_interface.h"
#include "iputils.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_services.h"
#include "sadb/sadb_ike_delete.h"
#include "secret_wipe.h"
#include "settingstore/server.h"

namespace HA {

namespace {

basekit::ObjectLevelLockable g_ha_lock;
uint32_t g_ha_mode = MODE_SINGLE;  // under g_ha_lock

VNetworkInterfacesManager* g_networkManager = nullptr;
IkeRequestsInterface* g_ikeInterface = nullptr;
LPSADB::RequestsInterface* g_sadbInterface = nullptr;

MulticastTransport g_multicastTransport(&g_multicastReceiver);

// The mode commands of module 19: an administrator's session only, and only
// a node that takes part in a cluster changes.
struct mode_command_t {
    command_t command;
    void (*change)();
};
constexpr mode_command_t kModeCommands[] = {
    {CMD_SET_SINGLE, SetModeSingle},
    {CMD_SET_PASSIVE, SetModePassive},
    {CMD_SET_ACTIVE, SetModeActive},
};

int haModeSetting() { return LPARAMS::server.HA.HA_MODE.getValue(); }

class HaCommandListener : public RegisteredListener {
public:
    HaCommandListener() : RegisteredListener(bridge::module::Cluster) {}
    ~HaCommandListener() override { Unregister(); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        (void)in;  // no command takes a request
        for (const mode_command_t& mode : kModeCommands) {
            if (mode.command != command) continue;
            // Refused: the bridge has told the client that authorisation is needed.
            if (!_BridgeServerSide_AuthSession(session, ModuleId(), command)) return false;
            if (haModeSetting() == HA_MULTICAST) mode.change();
            return true;
        }
        switch (command) {
            case CMD_GET_MODE: {
                CommandStreamOut reply(out);
                reply << GetMode();
                return true;
            }
            case CMD_GET_STATISTICS: {
                stats_lock_t stats;
                EncodeStatistics(*stats, out);
                return true;
            }
            default: return true;
        }
    }
};

HaCommandListener g_haListener;

void ha_apply_lparams_(bool before) {
    if (before) return;
    if (haModeSetting() != HA_MULTICAST) {
        SetModeSingle();
        return;
    }
    std::string key = LPARAMS::server.HA.KEY.getValue();
    const secret::WipeOnExit wipeKey(key);
    (void)CP_Conf_SetPluginsKey(key.data(), static_cast<uint32_t>(key.size()));  // the registry logs a refusal
    MulticastTransportRestart();
    if (GetMode() == MODE_ACTIVE) {
        SetModeActive();
    } else {
        SetModePassive();
    }
}

void addApplyCallback() {
    auto& group = LPARAMS::server.HA;
    LPARAMS::Server::Param::Lock guard(group);
    auto& callbacks = group.applyCallbacks;
    if (std::find(callbacks.begin(), callbacks.end(), ha_apply_lparams_) == callbacks.end())
        callbacks.push_back(ha_apply_lparams_);
}

// Leaves the group, so that a change after the stop reaches no stopped
// library and a start after a stop does not apply twice.
void removeApplyCallback() {
    auto& group = LPARAMS::server.HA;
    LPARAMS::Server::Param::Lock guard(group);
    auto& callbacks = group.applyCallbacks;
    callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), ha_apply_lparams_), callbacks.end());
}

// The local synchronisation addresses (network order), in entry order: a
// dotted entry is that address, any other names the interfaces whose
// addresses it adds.
std::vector<uint32_t> syncAddresses() {
    std::vector<uint32_t> addresses;
    auto& list = LPARAMS::server.HA.MULTICAST_ADDRS;
    LPARAMS::Server::Param::Lock guard(list);
    for (const LPARAMS::Server::MULTICAST_ADDR_t* entry : list.items) {
        const std::string text = entry->getValue();
        const uint32_t address = IPUtils::str2ip(text.c_str());
        if (address != 0) {
            addresses.push_back(htonl(address));
        } else if (g_networkManager != nullptr) {
            g_networkManager->GetAllMulticastedLocalAddresses(text, addresses);
        }
    }
    return addresses;
}

std::string addressesText(const std::vector<uint32_t>& addresses) {
    std::string text;
    for (uint32_t address : addresses) {
        char dotted[IPUtils::kIpTextSize];
        if (!text.empty()) text += ", ";
        text += IPUtils::ip2str(ntohl(address), dotted);
    }
    return text;
}

void kernelRole(bool active) {
    if (g_networkManager == nullptr) return;
    // A refusal is the kernel link's to log; the mode changes all the same.
    if (active) {
        (void)g_networkManager->RequestToKernelSetActive();
    } else {
        (void)g_networkManager->RequestToKernelSetPassive();
    }
}

void ikeMode(IkeHaMode mode) {
    if (g_ikeInterface != nullptr) g_ikeInterface->IkeSetHaMode(mode);
}

}  // namespace

bool init(VNetworkInterfacesManager* network, IkeRequestsInterface* ike, LPSADB::RequestsInterface* sadb) {
    g_networkManager = network;
    g_ikeInterface = ike;
    g_sadbInterface = sadb;
    MulticastInit();
    ha_apply_lparams_(false);
    addApplyCallback();
    // A second listener of module 19 is refused by the bridge; the node still
    // takes part in its cluster, without the tools' commands.
    (void)g_haListener.Register();
    return true;
}

void fini() {
    removeApplyCallback();
    g_haListener.Unregister();
    g_multicastTransport.Stop();
}

uint32_t GetMode() {
    basekit::ObjectLevelLockable::Lock guard(g_ha_lock);
    return g_ha_mode;
}

void SetModeSingle() {
    MulticastTransportStop();
    {
        basekit::ObjectLevelLockable::Lock guard(g_ha_lock);
        stats_lock_t stats;
        if (g_ha_mode == MODE_SINGLE && stats->single_start_count != 0) return;
        stats.ModeSingleStart();
        g_ha_mode = MODE_SINGLE;
    }
    kernelRole(true);
    ikeMode(IKE_HA_SINGLE);
    TLogMessage(LOG_MSG_HA_CLUSTER_MODE_OFF, no_log_ident());
}

void SetModePassive() {
    {
        basekit::ObjectLevelLockable::Lock guard(g_ha_lock);
        if (g_ha_mode == MODE_PASSIVE) return;
        if (g_ha_mode == MODE_SINGLE) MulticastTransportRestart();
        stats_lock_t stats;
        stats.ModePassiveStart();
        g_ha_mode = MODE_PASSIVE;
    }
    kernelRole(false);
    ikeMode(IKE_HA_PASSIVE);
    // The node drops what it holds before it asks the active node for all.
    if (g_sadbInterface != nullptr) g_sadbInterface->ClearIPsecSa();
    MulticastSendGetAllStates();
    TLogMessage(LOG_MSG_HA_CLUSTER_NODE_SWITCHED_PASSIVE, no_log_ident());
}

void SetModeActive() {
    {
        basekit::ObjectLevelLockable::Lock guard(g_ha_lock);
        if (g_ha_mode == MODE_ACTIVE) return;
        if (g_ha_mode == MODE_SINGLE) MulticastTransportRestart();
        stats_lock_t stats;
        stats.ModeActiveStart();
        g_ha_mode = MODE_ACTIVE;
    }
    kernelRole(true);
    ikeMode(IKE_HA_ACTIVE);
    TLogMessage(LOG_MSG_HA_CLUSTER_NODE_SWITCHED_ACTIVE, no_log_ident());
}

IkeRequestsInterface* GetIkeInterface() { return g_ikeInterface; }
LPSADB::RequestsInterface* GetSadbInterface() { return g_sadbInterface; }

void restoreAllStates() {
    if (GetMode() == MODE_PASSIVE) MulticastSendGetAllStates();
}

void MulticastTransportRestart() {
    const std::vector<uint32_t> addresses = syncAddresses();
    auto& group = LPARAMS::server.HA;
    const unsigned port = group.MULTICAST_PORT.getValue();
    const std::string groupText = group.MULTICAST_GROUP.getValue();
    __log_level level{group.MULTICAST_FILTER_LOGLEVEL.getValue()};
    if (g_networkManager != nullptr) {
        // A filter that does not load is logged by the filter database; the
        // transport starts all the same.
        (void)g_networkManager->CreateAutopassMulticastFilters(addresses, static_cast<uint16_t>(port), groupText,
                                                               level);
    }
    {
        // The seal's key for this start: empty runs the channel unsealed.
        std::string key = group.KEY.getValue();
        const secret::WipeOnExit wipeKey(key);
        g_multicastTransport.SetKey(key);
    }
    g_multicastTransport.Start(groupText, static_cast<uint16_t>(port), addresses);
    TLogMessage message(LOG_MSG_HA_MULTICAST_GROUP_PORT_SYNC, no_log_ident());
    message.addStr(groupText);
    const uint32_t portValue = port;
    message.append_attr(elog::message_t::attr_t::u32, &portValue, sizeof portValue);
    message.addStr(addressesText(addresses));
}

void MulticastTransportStop() {
    g_multicastTransport.Stop();
    // Nothing loaded, or a refusal the filter database logs: nothing to undo here.
    if (g_networkManager != nullptr) (void)g_networkManager->DeleteAutopassMulticastFilters();
}

MulticastTransport& MulticastTransportGet() { return g_multicastTransport; }

void MulticastInit() {}

void MulticastFinit() { g_multicastTransport.Stop(); }

void MulticastSendGetAllStates() {
    const uint8_t request = KIND_GET_ALL_STATES;
    const send_result_t result = g_multicastTransport.Send(&request, sizeof request, true);
    stats_lock_t stats;
    stats.CountSent(&totalstats_t::request_ike_sa_list, result);
}

}  // namespace HA
