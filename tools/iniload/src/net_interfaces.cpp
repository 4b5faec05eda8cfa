// NET_INTERFACES_SETTINGS: interface identifiers (aliases), the interface
// named by its system name or one of its addresses.
#include <arpa/inet.h>
#include <strings.h>

#include <vector>

#include "consolekit/interf_controller.h"
#include "iniload/messages.h"
#include "iniload/sections.h"
#include "iputils.h"

namespace {

const char kQuantity[] = "NetInterfaces_Quantity";
const char kIp[] = "IP";
const char kName[] = "Name";
const char kIdentifier[] = "Identifier";
const char* const kNames[] = {kIp, kName, kIdentifier, kQuantity, nullptr};

const GroupNumbering kNumbering = {"NetInterface_", 1, LCL__NET_INTERFACES_error_wrong_line_s};

// Position of the interface a Name or IP item names, or -1.
int findInterface(const std::vector<NetInterfaceInfo>& interfaces, const TItem& item, bool byName) {
    if (byName) {
        // Interface names must match exactly, case included.
        for (size_t i = 0; i < interfaces.size(); ++i)
            if (interfaces[i].name == item.value()) return static_cast<int>(i);
        return -1;
    }
    const uint32_t address = IPUtils::str2ip(item.getValue());
    // Zero stands for a text that gives no usable address, so it is never looked up.
    if (address == 0) return -1;
    for (size_t i = 0; i < interfaces.size(); ++i)
        for (uint32_t a : interfaces[i].addresses)  // the list keeps network order
            if (a == htonl(address)) return static_cast<int>(i);
    return -1;
}

// Sets the alias in the caller's list only. A group whose interface is not found is dropped
// without a message, and one without an Identifier changes nothing but is still reported as
// updated.
void applyGroup(std::vector<NetInterfaceInfo>& interfaces, TItemList& items, const TItem& key, bool byName) {
    const int found = findInterface(interfaces, key, byName);
    if (found < 0) return;
    const TItem* identifier = items.search(kIdentifier, nullptr, key.index);
    // An Identifier that is present but empty is refused, unlike one that is absent.
    if (identifier != nullptr && identifier->value().empty()) {
        LogWarning("%s", LCL__NET_INTERFACES_Can_not_set_empty_identifier_To_remove_interface);
        return;
    }
    if (identifier != nullptr) {
        // The search covers the target itself. If eth1 already has the alias "taken", giving it to
        // eth1 again reports an update, while giving it to eth0 warns and leaves both unchanged.
        // Aliases set by earlier groups count too, because the list is changed in place.
        for (size_t i = 0; i < interfaces.size(); ++i) {
            if (interfaces[i].alias != identifier->value()) continue;
            if (static_cast<int>(i) == found)
                LogInformation(LCL__NET_INTERFACES_Updated_interface_s, key.getValue());
            else
                LogWarning(LCL__NET_INTERFACES_Interface_with_identifier_s_already_exists, identifier->getValue());
            return;
        }
        interfaces[static_cast<size_t>(found)].alias = identifier->value();
    }
    LogInformation(LCL__NET_INTERFACES_Updated_interface_s, key.getValue());
}

}  // namespace

// Works on the list in memory; net_interfaces_settings writes it afterwards. An error in one group
// consumes that group and the walk goes on with the next.
void process_update(TItemList& items, std::vector<NetInterfaceInfo>& interfaces) {
    for (TItem* item = items.first(); item != nullptr; item = items.next(item)) {
        if (item->index == kItemConsumed) continue;
        const int which = associate_string(kNames, item->getName());
        if (which < 0 || item->index == 0) {
            LogError(LCL__NET_INTERFACES_error_Unknown_parameter_s, item->getName());
            item->index = kItemConsumed;
            continue;
        }
        const int group = item->index;
        // Looks through the whole group, so a Name and an IP given together are caught before
        // either is applied.
        const bool hasName = items.search(kName, nullptr, group) != nullptr;
        const bool hasIp = items.search(kIp, nullptr, group) != nullptr;
        if (hasName && hasIp) {
            LogError("%s", LCL__NET_INTERFACES_error_Name_and_IP_can_t_be_specified_at_the_same);
            items.replace_index(group, kItemConsumed);
            continue;
        }
        // A group is applied at its Name or IP item, wherever its Identifier stands.
        if (!hasName && !hasIp) {
            items.replace_index(group, kItemConsumed);
            continue;
        }
        const bool byName = strcasecmp(item->getName(), kName) == 0;
        // An Identifier met first is passed over but not consumed, so applyGroup can still find
        // it. For Identifier then Name, the first turn does nothing and the second applies the
        // group.
        if (!byName && strcasecmp(item->getName(), kIp) != 0) continue;
        applyGroup(interfaces, items, *item, byName);
        items.replace_index(group, kItemConsumed);
    }
}

void net_interfaces_settings(TItemList& items, int) {
    std::vector<NetInterfaceInfo> interfaces;
    // The present interfaces are the base that the groups modify, so nothing can be done without
    // them.
    if (!InterfController::getInterfaces(interfaces)) {
        LogError("%s", LCL__NET_INTERFACES_Failed_to_read_parameters);
        return;
    }
    int quantity = 0;
    if (extract_quantity(items, kQuantity, quantity) < 0) {
        LogError("%s", LCL__NET_INTERFACES_error_NetInterfaces_Quantity_is_wrong);
        return;
    }
    int registered = 0;
    if (!number_groups(items, kNumbering, quantity, registered)) return;
    // Too few groups stop the section before any alias changes: a quantity of 2 with one group
    // registered writes nothing.
    if (registered < quantity) {
        LogError("%s", LCL__NET_INTERFACES_error_Found_less_interfaces_than_NetInterfaces);
        return;
    }
    process_update(items, interfaces);
    // The full list is written once, after all groups, even if no alias changed. The flag lets
    // iniload_main print its note on when changes take effect.
    if (InterfController::setInterfaces(interfaces))
        nis_updated = true;
    else
        LogError("%s", LCL__NET_INTERFACES_Failed_to_write_parameters);
}
