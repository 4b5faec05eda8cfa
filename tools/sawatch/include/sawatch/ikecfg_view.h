// The "-ike-cfg" view: the leases of the daemon's configuration-address
// server (module 22), their record and decoder, the eight filterable fields,
// the list request with its enumerator, and the five printed forms.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "sawatch/cli.h"
#include "sawatch/monitor_opers.h"
#include "sawatch/monitor_opers_addr.h"
#include "sawatch/monitor_requests.h"

class BridgeSession;

namespace MON {

// The view choice of the listings; the numbers are the option values.
enum ViewMode_t { VIEW_COUNT = 0, VIEW_TABLE = 1, VIEW_DETAILS = 2, VIEW_LIST = 3, VIEW_LINE = 4 };

namespace IKECFG {

constexpr ModuleIdType kModule = 22;
constexpr long kListCommand = 1;
constexpr long kItemCommand = 2;

// One lease; the header's id is the lease reference.
struct container_t : container_header_t<uint64_t> {
    unsigned int ip = 0;
    std::string ike_idref;
    std::string ike_id_remote;
    unsigned int peer_ip = 0;
    bool allocated = false;
    uint32_t state = 0;
    std::string status;
    uint32_t request_time = 0;
    std::string request_time_str;
    uint32_t free_time = 0;
    std::string free_time_str;
    std::string rule_name;

    // Decodes one item reply into record, in the current language; a reply
    // shorter than its fields throws CommandStreamError.
    static void ClientGet(CommandStreamIn& in, container_t& record);
};

struct status_FieldInfo {
    // The state text of an allocated flag and a state, in the current language.
    static std::string clientGet(bool allocated, uint32_t state);
};

struct Validators {
    typedef container_t record_type;
    static const char* label() { return "IKECFG"; }
    Validators();

    template <class S, typename S::value_type container_t::*F>
    using Field = t_ValidatorInfoOpers<container_t, S, t_FieldValidator<container_t, S, F>>;

    Field<ipaddr_Operations, &container_t::ip> ip_FieldValidator;
    Field<stropers_Operations, &container_t::ike_idref> ike_idref_FieldValidator;
    Field<stropers_Operations, &container_t::ike_id_remote> ike_id_remote_FieldValidator;
    Field<ipaddr_Operations, &container_t::peer_ip> peer_ip_FieldValidator;
    Field<stropers_Operations, &container_t::status> status_FieldValidator;
    Field<stropers_Operations, &container_t::request_time_str> request_time_str_FieldValidator;
    Field<stropers_Operations, &container_t::free_time_str> free_time_str_FieldValidator;
    Field<stropers_Operations, &container_t::rule_name> rule_name_FieldValidator;
    std::vector<const t_ValidatorInfo<container_t>*> fields;
};

typedef t_Validators<container_t>::list_t rules_t;

}  // namespace IKECFG

// One printable lease: points to a record owned by its item request.
struct IKECFG_CmdLineData {
    const IKECFG::container_t* record = nullptr;
};

// The list request of the leases and its enumerator: entries in the order
// their records were first completed.
class IKECFGEnumerator : public t_AreaListCommand<IKECFGEnumerator, IKECFG_CmdLineData, IKECFG::container_t> {
public:
    static constexpr ModuleIdType kModule = IKECFG::kModule;
    static constexpr long kListCommand = IKECFG::kListCommand;
    static constexpr long kItemCommand = IKECFG::kItemCommand;
    static void ClientGet(CommandStreamIn& in, IKECFG::container_t& record) {
        IKECFG::container_t::ClientGet(in, record);
    }

    IKECFG_CmdLineData* itemAdd(IKECFG::container_t& record) {
        entries.push_back(IKECFG_CmdLineData{&record});
        return &entries.back();
    }
    bool itemDel(IKECFG_CmdLineData*, IKECFG::container_t&) { return false; }
    bool itemUpdate(IKECFG_CmdLineData*, IKECFG::container_t&) { return false; }

    // The leases in the map whose shown flag is set.
    uint32_t IKECFG_ValidCount();

    std::deque<IKECFG_CmdLineData> entries;  // stable addresses: the item requests keep them
};

// Handler of "-ike-cfg" (words after the command word).
void ShowIkeCfg(cli::argsi_t words, cli::usage& usage);
// All leases in a view through the filter words; false after a filter error.
bool IKECFG_ShowTable(ViewMode_t view, const std::vector<std::string>& filter);
// The lease holding the address text, in the details or list view.
void IKECFG_ShowDetails(const char* address, ViewMode_t view);
// The filter help of the command.
void IKECFG_PrintUsage();

}  // namespace MON
