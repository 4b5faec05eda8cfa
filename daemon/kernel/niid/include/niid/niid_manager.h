// The network-interfaces manager: the daemon's one view of the host's IPv4
// interfaces, refreshed every 5 seconds, and the interface table of the
// kernel packet module built from it. The interfaces whose logical names the
// active policy uses come first, in the policy's order (a position is the
// interface number policy filters carry); the other named interfaces follow.
// Bridge module 12 lists the interfaces and sets their logical names and types.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "basekit/locks.h"
#include "basekit/net_interfaces.h"
#include "cmdlink/server.h"
#include "frame/interface_wire.h"  // the bridge form of NetInterfaceInfo
#include "journal/log_catalogue.h"
#include "policy/lp_cfg_services.h"

struct _em_dest_t;

// Interface types (the INTERFACES list's TYPE and NetInterfaceInfo::encapsulation).
enum : uint32_t { IP_ENC_GENERIC = 0, IP_ENC_L2_BRIDGE = 1, IP_ENC_L2_BRIDGE_WITH_IP_FILT = 2 };

// Same index, name, MTU, addresses and broadcasts, position by position.
bool IsNetworkInterfacesInfoEqual(const std::vector<NetInterfaceInfo>& a, const std::vector<NetInterfaceInfo>& b);

class RNetworkInterfacesManager : public VNetworkInterfacesManager,
                                  public CommandListener,
                                  public basekit::ReadWriteLockable {
public:
    // The process-wide manager registers its module 12 listener and itself as
    // the policy's interfaces manager; others (tests) stay unregistered.
    explicit RNetworkInterfacesManager(bool processWide = false);
    ~RNetworkInterfacesManager() override;

    // Addresses passed and returned in host order unless said otherwise.
    uint32_t GetAnyLocalIP() override;
    [[nodiscard]] bool FindInterfacePhysicalNameByAddr(uint32_t address, std::string& name, unsigned& index,
                                                       unsigned* reserved) override;
    // True with the logical name of the first listed interface of that index
    // that has one; false (name untouched) when no such interface has one.
    [[nodiscard]] bool FindInterfaceNameByIndex(unsigned index, std::string& name);
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t address) override;
    bool AppendIfLogicalName(unsigned position, std::string& out) override;
    void GetAllLocalAddresses(std::vector<uint32_t>& addresses) override;
    // Appends (network order) the addresses of the interfaces of that name.
    void GetAllMulticastedLocalAddresses(const std::string& name, std::vector<uint32_t>& addresses) override;
    [[nodiscard]] bool CreateAutopassMulticastFilters(const std::vector<uint32_t>& addresses, uint16_t port,
                                                      const std::string& group, __log_level& level) override;
    [[nodiscard]] bool DeleteAutopassMulticastFilters() override;
    [[nodiscard]] bool RequestToKernelSetActive() override;
    [[nodiscard]] bool RequestToKernelSetPassive() override;
    // Appends (network order) the broadcasts of the table's entries, in table order.
    void GetPcapBroadcastAddresses(std::vector<uint32_t>& addresses);

    // One update cycle: list, compare, rebuild and push when changed (or when
    // the last push was refused), then rebind IKE and reload the broadcast
    // autopass filters after a change. A failed listing changes nothing.
    void UpdateInterfacesInfo();
    // Rebuilds the table for those logical names (null: the active policy's)
    // and pushes it unless it equals the table the kernel already has.
    void ReloadInterfacesInfo(const std::vector<std::string>* names);
    // Calls back for each listed interface until the callback returns true
    // (under the read lock: it must not call the writing operations).
    void EnumInterfacesInfo(bool (*callback)(const NetInterfaceInfo& info, void* user), void* user) override;

    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;

    // Copies of the state, for diagnostics and tests.
    std::vector<NetInterfaceInfo> systemList() const;
    std::vector<NetInterfaceInfo> niidTable() const;
    [[nodiscard]] bool niidLoaded() const;

private:
    void setSystemList_(const std::vector<NetInterfaceInfo>& fresh);
    void LoadNiidToKernel(const std::vector<std::string>& used, bool checkUnchanged);

    std::vector<NetInterfaceInfo> system_list;
    std::vector<NetInterfaceInfo> niid_table;
    std::vector<uint32_t> local_addrs;
    bool niid_loaded = false;
    const bool processWide_;
};

// The process-wide manager.
RNetworkInterfacesManager* GetRNetworkInterfacesManager();

// The start stage "pcap": one update cycle, then one every 5 seconds.
[[nodiscard]] int mrv_pcap_init();
void mrv_pcap_fini();
void MonitorIPchangesTimer(const _em_dest_t* event);

// "<logical name>:" of a table position (see AppendIfLogicalName) into the
// buffer, cut to its size; the formatted length.
int print_logical_itf_name(char* buffer, size_t size, unsigned position);
