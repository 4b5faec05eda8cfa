#include "niid/niid_manager.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <memory>

#include "cmdlink/stream.h"
#include "filtdb/filtdb.h"   // lp_filtdb_autopass_*_reload
#include "ike/ike_socket.h"  // IKE_RebindUDPsockets
#include "iputils.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "kernel/kern_calls.h"    // niid_update, pktcore_disp_ha_set_active/passive
#include "kernel/kern_records.h"  // niid_k_t
#include "policy/lp_cfg.h"
#include "reactor.h"
#include "settingstore/server.h"

namespace {

constexpr ModuleIdType kModuleInterfaces = 12;

std::string dotted(uint32_t networkOrder) {
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(ntohl(networkOrder), text);
}

// One block per entry, each on a continuation line of the log.
std::string niid_info_to_log_string_(const std::vector<NetInterfaceInfo>& list) {
    std::string text;
    for (const NetInterfaceInfo& e : list) {
        text += "\\\n\t";
        text += e.alias;
        text += " [";
        text += e.name.empty() ? "???" : e.name;
        text += "]: ";
        if (e.addresses.empty()) text += "none";
        for (size_t i = 0; i < e.addresses.size(); ++i) {
            if (i) text += ", ";
            text += dotted(e.addresses[i]);
        }
        if (e.encapsulation == IP_ENC_L2_BRIDGE) text += " (L2_BRIDGE)";
        if (e.encapsulation == IP_ENC_L2_BRIDGE_WITH_IP_FILT) text += " (IP_BRIDGE)";
    }
    return text;
}

uint8_t niid_flags(uint32_t type) {
    switch (type) {
        case IP_ENC_L2_BRIDGE: return 3;
        case IP_ENC_L2_BRIDGE_WITH_IP_FILT: return 1;
        default: return 0;
    }
}

bool contains(const std::vector<uint32_t>& list, uint32_t value) {
    for (uint32_t v : list)
        if (v == value) return true;
    return false;
}

void log_text(log_msg_id id, const std::string& text) { TLogMessage(id, no_log_ident()).addStr(text); }

void used_interfaces(std::vector<std::string>& names) {
    names.clear();
    LPCFG::get_used_interfaces(names);
}

void reload_broadcast_autopass(RNetworkInterfacesManager& manager) {
    std::vector<uint32_t> broadcasts;
    manager.GetPcapBroadcastAddresses(broadcasts);
    (void)lp_filtdb_autopass_broadcast_reload(broadcasts);  // a refused push is logged by the filter database
}

}  // namespace

bool IsNetworkInterfacesInfoEqual(const std::vector<NetInterfaceInfo>& a, const std::vector<NetInterfaceInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const NetInterfaceInfo& x = a[i];
        const NetInterfaceInfo& y = b[i];
        if (x.index != y.index || x.name != y.name || x.mtu != y.mtu || x.addresses != y.addresses ||
            x.broadcasts != y.broadcasts)
            return false;
    }
    return true;
}

RNetworkInterfacesManager::RNetworkInterfacesManager(bool processWide)
    : CommandListener(kModuleInterfaces), processWide_(processWide) {
    if (!processWide_) return;
    AddCommandListener(this);
    SetVNetworkInterfacesManager(this);
}

RNetworkInterfacesManager::~RNetworkInterfacesManager() {
    if (!processWide_) return;
    if (GetVNetworkInterfacesManager() == this) SetVNetworkInterfacesManager(nullptr);
    DelCommandListener(this);
}

uint32_t RNetworkInterfacesManager::GetAnyLocalIP() {
    ReadLock guard(*this);
    return local_addrs.empty() ? 0 : local_addrs.front();
}

bool RNetworkInterfacesManager::FindInterfacePhysicalNameByAddr(uint32_t address, std::string& name, unsigned& index,
                                                                unsigned*) {
    ReadLock guard(*this);
    const uint32_t wanted = htonl(address);
    for (const NetInterfaceInfo& e : system_list)
        if (contains(e.addresses, wanted)) {
            name = e.name;
            index = e.index;
            return true;
        }
    return false;
}

bool RNetworkInterfacesManager::FindInterfaceNameByIndex(unsigned index, std::string& name) {
    ReadLock guard(*this);
    for (const NetInterfaceInfo& e : system_list)
        if (e.index == index && !e.alias.empty()) {
            name = e.alias;
            return true;
        }
    return false;
}

unsigned RNetworkInterfacesManager::FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t address) {
    ReadLock guard(*this);
    const uint32_t wanted = htonl(address);
    for (const NetInterfaceInfo& e : niid_table) {
        if (!contains(e.addresses, wanted)) continue;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == e.alias) return static_cast<unsigned>(i);
        break;
    }
    return static_cast<unsigned>(names.size());
}

bool RNetworkInterfacesManager::AppendIfLogicalName(unsigned position, std::string& out) {
    ReadLock guard(*this);
    if (position < niid_table.size()) {
        out += niid_table[position].alias;
        if (niid_table[position].name.empty()) out += "(?)";
        return true;
    }
    char text[32];
    snprintf(text, sizeof text, "Unknown(%u)", position);
    out += text;
    return false;
}

void RNetworkInterfacesManager::GetAllLocalAddresses(std::vector<uint32_t>& addresses) {
    ReadLock guard(*this);
    addresses = local_addrs;
}

void RNetworkInterfacesManager::GetAllMulticastedLocalAddresses(const std::string& name,
                                                                std::vector<uint32_t>& addresses) {
    ReadLock guard(*this);
    for (const NetInterfaceInfo& e : system_list)
        if (e.name == name) addresses.insert(addresses.end(), e.addresses.begin(), e.addresses.end());
}

bool RNetworkInterfacesManager::CreateAutopassMulticastFilters(const std::vector<uint32_t>& addresses, uint16_t port,
                                                               const std::string& group, __log_level& level) {
    // inet_addr's rules; a text it refuses gives 255.255.255.255.
    const uint32_t groupAddress = ntohl(inet_addr(group.c_str()));
    return lp_filtdb_autopass_multicast_reload(addresses, port, groupAddress, level);
}

bool RNetworkInterfacesManager::DeleteAutopassMulticastFilters() {
    __log_level level{3};
    return lp_filtdb_autopass_multicast_reload(std::vector<uint32_t>(), 0, 0, level);
}

bool RNetworkInterfacesManager::RequestToKernelSetActive() { return pktcore_disp_ha_set_active(); }
bool RNetworkInterfacesManager::RequestToKernelSetPassive() { return pktcore_disp_ha_set_passive(); }

void RNetworkInterfacesManager::GetPcapBroadcastAddresses(std::vector<uint32_t>& addresses) {
    ReadLock guard(*this);
    for (const NetInterfaceInfo& e : niid_table)
        addresses.insert(addresses.end(), e.broadcasts.begin(), e.broadcasts.end());
}

void RNetworkInterfacesManager::setSystemList_(const std::vector<NetInterfaceInfo>& fresh) {
    system_list = fresh;
    local_addrs.clear();
    for (const NetInterfaceInfo& e : system_list)
        for (uint32_t a : e.addresses) local_addrs.push_back(ntohl(a));

    // Logical names and types from the local parameters, by physical name.
    auto& list = LPARAMS::server.INTERFACES;
    basekit::ObjectLevelLockable::Lock listGuard(list);
    for (NetInterfaceInfo& e : system_list) {
        e.alias.clear();
        for (LPARAMS::Server::INTERFACE_t* item : list.items) {
            if (item->REAL_NAME.getValue() != e.name) continue;
            e.alias = item->PSEUDO_NAME.getValue();
            e.encapsulation = static_cast<uint32_t>(item->TYPE.getValue());
            break;
        }
    }
}

void RNetworkInterfacesManager::LoadNiidToKernel(const std::vector<std::string>& used, bool checkUnchanged) {
    std::vector<NetInterfaceInfo> work(used.size());
    for (size_t i = 0; i < used.size(); ++i) work[i].alias = used[i];
    for (const NetInterfaceInfo& e : system_list) {
        if (e.alias.empty()) continue;
        bool placed = false;
        for (size_t i = 0; i < used.size() && !placed; ++i)
            if (work[i].alias == e.alias) {
                work[i] = e;  // a later interface of the same name takes the position
                placed = true;
            }
        if (!placed) work.push_back(e);
    }

    std::string undefined;
    for (size_t i = 0; i < used.size(); ++i)
        if (work[i].name.empty()) {
            if (!undefined.empty()) undefined += ", ";
            undefined += work[i].alias;
        }
    if (!undefined.empty()) log_text(LOG_MSG_LP_UNDEFINED_LOGICAL_INTERFACE_NAMES, undefined);

    if (checkUnchanged && niid_loaded && IsNetworkInterfacesInfoEqual(work, niid_table)) {
        log_text(LOG_MSG_SYSTEM_INFORMATION_ABOUT_NETWORK_INTERFACES_NOT_CHANGED_LOADED,
                 niid_info_to_log_string_(niid_table));
        return;
    }
    niid_table = work;

    std::vector<niid_k_t> entries(niid_table.size());
    for (size_t i = 0; i < niid_table.size(); ++i) {
        const NetInterfaceInfo& e = niid_table[i];
        entries[i].flags = niid_flags(e.encapsulation);
        entries[i].addr_count = static_cast<uint32_t>(e.addresses.size());
        entries[i].addr_list = e.addresses.empty() ? nullptr : e.addresses.data();
        entries[i].phys_name = e.name.c_str();
    }
    niid_loaded = niid_update(entries.empty() ? nullptr : entries.data(), static_cast<uint32_t>(entries.size()));
    if (!niid_loaded)
        log_text(LOG_MSG_SYSTEM_FAILED_LOAD_INFORMATION_ABOUT, niid_info_to_log_string_(niid_table));
    else if (niid_table.empty())
        TLogMessage(LOG_MSG_SYSTEM_EMPTY_LIST_NETWORK_INTERFACES, no_log_ident());
    else
        log_text(LOG_MSG_SYSTEM_INFORMATION_ABOUT_NETWORK_INTERFACES_SUCCESSFULLY_LOADED_DRIVER,
                 niid_info_to_log_string_(niid_table));
}

void RNetworkInterfacesManager::UpdateInterfacesInfo() {
    std::vector<NetInterfaceInfo> fresh;
    // A failed listing is not an empty host: keep everything for the next cycle.
    if (!basekit::CollectNetInterfaceInfo(fresh)) return;
    bool retry;
    {
        ReadLock guard(*this);
        const bool same = IsNetworkInterfacesInfoEqual(fresh, system_list);
        if (same && niid_loaded) return;
        retry = same;
    }
    std::vector<std::string> used;
    used_interfaces(used);
    if (retry) {
        WriteLock guard(*this);
        LoadNiidToKernel(used, false);
        return;
    }
    TLogMessage(LOG_MSG_SYSTEM_NETWORK_INTERFACES_SETTINGS_CHANGED, no_log_ident());
    {
        WriteLock guard(*this);
        setSystemList_(fresh);
        LoadNiidToKernel(used, false);
    }
    IKE_RebindUDPsockets();
    reload_broadcast_autopass(*this);
}

void RNetworkInterfacesManager::ReloadInterfacesInfo(const std::vector<std::string>* names) {
    std::vector<std::string> used;
    if (names != nullptr)
        used = *names;
    else
        used_interfaces(used);
    WriteLock guard(*this);
    LoadNiidToKernel(used, true);
}

void RNetworkInterfacesManager::EnumInterfacesInfo(bool (*callback)(const NetInterfaceInfo&, void*), void* user) {
    ReadLock guard(*this);
    for (const NetInterfaceInfo& e : system_list)
        if (callback(e, user)) break;
}

bool RNetworkInterfacesManager::ExecCommand(BridgeSession& session, long command, const std::string& in,
                                            std::string& out) {
    if (command == 0) {
        ReadLock guard(*this);
        CommandStreamOut stream(out);
        stream << system_list;
        return true;
    }
    if (command != 1) return false;
    if (!_BridgeServerSide_AuthSession(session, kModuleInterfaces, command)) return false;

    std::vector<NetInterfaceInfo> records;
    CommandStreamIn stream(in);
    stream >> records;
    std::vector<std::string> used;
    used_interfaces(used);
    bool changing = false;
    {
        WriteLock guard(*this);
        for (const NetInterfaceInfo& r : records)
            for (NetInterfaceInfo& e : system_list) {
                if (e.name != r.name) continue;
                if (e.alias != r.alias) e.alias = r.alias, changing = true;
                if (e.encapsulation != r.encapsulation) e.encapsulation = r.encapsulation, changing = true;
                break;
            }
        if (changing) {
            auto& list = LPARAMS::server.INTERFACES;
            {
                basekit::ObjectLevelLockable::Lock listGuard(list);
                LPARAMS::Server::listClear(list);
                for (const NetInterfaceInfo& e : system_list) {
                    LPARAMS::Server::INTERFACE_t* item = LPARAMS::Server::listAdd(list);
                    item->REAL_NAME.setValue(e.name);
                    item->PSEUDO_NAME.setValue(e.alias);
                    item->TYPE.setValue(static_cast<int>(e.encapsulation));
                }
            }
            LoadNiidToKernel(used, false);
        }
    }
    if (changing) {
        for (auto callback : LPARAMS::server.INTERFACES.applyCallbacks) callback(false);
        reload_broadcast_autopass(*this);
    }
    return true;
}

std::vector<NetInterfaceInfo> RNetworkInterfacesManager::systemList() const {
    ReadLock guard(*this);
    return system_list;
}
std::vector<NetInterfaceInfo> RNetworkInterfacesManager::niidTable() const {
    ReadLock guard(*this);
    return niid_table;
}
bool RNetworkInterfacesManager::niidLoaded() const {
    ReadLock guard(*this);
    return niid_loaded;
}

namespace {
RNetworkInterfacesManager g_manager(true);
}  // namespace

RNetworkInterfacesManager* GetRNetworkInterfacesManager() { return &g_manager; }

void MonitorIPchangesTimer(const _em_dest_t*) { g_manager.UpdateInterfacesInfo(); }

int mrv_pcap_init() {
    g_manager.UpdateInterfacesInfo();
    (void)EM_SetTimer(1, 5, MonitorIPchangesTimer, 0);  // fails only for a null callback or an unknown mode
    return 0;
}

void mrv_pcap_fini() { EM_DelTimer(MonitorIPchangesTimer); }

int print_logical_itf_name(char* buffer, size_t size, unsigned position) {
    std::string name;
    g_manager.AppendIfLogicalName(position, name);
    return snprintf(buffer, size, "%s:", name.c_str());
}
