// The "-rri" view: the routes that route injection keeps (module 24), the
// main table of the routes it installed and the system table of the routes
// it read, their record and decoder, the nine filterable fields, the list
// requests with their enumerators, and the five printed forms.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "sawatch/cli.h"
#include "sawatch/ikecfg_view.h"
#include "sawatch/monitor_opers.h"
#include "sawatch/monitor_opers_addr.h"
#include "sawatch/monitor_requests.h"

namespace MON {

// The table choice of "-show".
enum ShowTable_t { SHOW_ALL = 0, SHOW_VPN = 1, SHOW_SYS = 2 };

namespace RRI {

constexpr ModuleIdType kModule = 24;
constexpr long kMainListCommand = 1;
constexpr long kItemCommand = 2;
constexpr long kSystemListCommand = 3;

// One route; the header's id is the daemon's route handle.
struct container_t : container_header_t<uint32_t> {
    uint8_t table_id = 0;
    uint32_t ifindex = 0;
    std::string ifname;  // "name (index)"
    TIPSubnet dst_subnet;
    unsigned int gateway = 0;
    unsigned int refcount = 0;
    uint32_t created = 0;
    std::string created_str;
    unsigned int localip = 0;
    std::string details;
    std::string lasterror;

    // Decodes one item reply into record; a reply shorter than its fields
    // throws CommandStreamError and leaves the record as it was.
    static void ClientGet(CommandStreamIn& in, container_t& record);
};

struct details_FieldInfo {
    // "protocol: ..., scope: ..., type: ..., priority: N", zero values left out.
    static std::string clientGet(uint32_t protocol, uint32_t scope, uint32_t type, uint32_t priority);
};

// "MAIN (254)" and the like for the named tables, else the number.
std::string tableText(uint8_t table);

struct table_FieldInfo {
    // The table id compared as an unsigned 32-bit number.
    class Validator : public t_ValidatorOper<container_t, uintopers_Operations> {
    public:
        using t_ValidatorOper<container_t, uintopers_Operations>::t_ValidatorOper;
        bool validate(const container_t& record) const override {
            return operation->perform(static_cast<unsigned int>(record.table_id), etalon);
        }
    };
};

struct Validators {
    typedef container_t record_type;
    static const char* label() { return "RRI"; }
    Validators();

    template <class S, typename S::value_type container_t::*F>
    using Field = t_ValidatorInfoOpers<container_t, S, t_FieldValidator<container_t, S, F>>;

    t_ValidatorInfoOpers<container_t, uintopers_Operations, table_FieldInfo::Validator> table_FieldValidator;
    Field<stropers_Operations, &container_t::ifname> ifname_FieldValidator;
    Field<ipsubnet_Operations, &container_t::dst_subnet> dst_subnet_FieldValidator;
    Field<ipaddr_Operations, &container_t::gateway> gateway_FieldValidator;
    Field<uintopers_Operations, &container_t::refcount> refcount_FieldValidator;
    Field<stropers_Operations, &container_t::created_str> created_str_FieldValidator;
    Field<ipaddr_Operations, &container_t::localip> localip_FieldValidator;
    Field<stropers_Operations, &container_t::details> details_FieldValidator;
    Field<stropers_Operations, &container_t::lasterror> lasterror_FieldValidator;
    std::vector<const t_ValidatorInfo<container_t>*> fields;
};

typedef t_Validators<container_t>::list_t rules_t;

}  // namespace RRI

// One printable route: points to a record owned by its item request.
struct CmdLineRouteData {
    const RRI::container_t* record = nullptr;
};

// The list request of one table (command 1 main, 3 system) and its
// enumerator: entries in the order their records were first completed.
template <long ListCommand>
class RRIEnumerator : public t_AreaListCommand<RRIEnumerator<ListCommand>, CmdLineRouteData, RRI::container_t> {
public:
    static constexpr ModuleIdType kModule = RRI::kModule;
    static constexpr long kListCommand = ListCommand;
    static constexpr long kItemCommand = RRI::kItemCommand;
    static void ClientGet(CommandStreamIn& in, RRI::container_t& record) { RRI::container_t::ClientGet(in, record); }

    CmdLineRouteData* itemAdd(RRI::container_t& record) {
        entries.push_back(CmdLineRouteData{&record});
        return &entries.back();
    }
    bool itemDel(CmdLineRouteData*, RRI::container_t&) { return false; }
    bool itemUpdate(CmdLineRouteData*, RRI::container_t&) { return false; }

    // The routes in the map whose shown flag is set.
    uint32_t RRI_ValidCount() {
        basekit::ObjectLevelLockable::Lock guard(this->lock);
        uint32_t n = 0;
        for (const auto& item : this->items) n += item.second->record->valid != 0 ? 1 : 0;
        return n;
    }

    std::deque<CmdLineRouteData> entries;  // stable addresses: the item requests keep them
};

// Handler of "-rri" (words after the command word).
void ShowRRI(cli::argsi_t words, cli::usage& usage);
// The chosen tables in a view through the filter words; false after a filter error.
bool RRI_ShowTable(ViewMode_t view, ShowTable_t show, const std::vector<std::string>& filter);
// The filter help of the command.
void RRI_PrintUsage();

}  // namespace MON
