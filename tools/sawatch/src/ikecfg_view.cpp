// The "-ike-cfg" view (see ikecfg_view.h).
#include "sawatch/ikecfg_view.h"

#include <cstdio>

#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "iputils.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_sync.h"
#include "sawatch/monitor_utils.h"
#include "sawatch/record_views.h"
#include "sawatch/tableview.h"
#include "sawatch/view_filter_help.h"

namespace MON {

namespace {
const char* tr(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

const char* const kStateWords[][2] = {
    {"No free address", "Нет свободных адресов"},
    {nullptr, nullptr},  // 1 and 2 have texts of their own
    {nullptr, nullptr},
    {"Requesting by DHCP", "Запрашивается по DHCP"},
    {"Releasing by DHCP", "Освобождается по DHCP"},
    {"Allocated by DHCP", "Выделен по DHCP"},
    {"Syncronized", "Синхронизирован"},
    {"Not syncronized", "Не синхронизирован"},
    {"Re-allocated", "Повторно выделен"},
    {"Not re-allocated", "Ошибка при повторном выделении"},
};

// The dotted address, or the empty text for none.
std::string dottedOrEmpty(unsigned int address) {
    std::string text;
    if (address != 0) IpToSStr(address, text);
    return text;
}

// The printed values of a lease in the order of the details, list and line
// views; an empty value is left out by each of them.
struct LeaseValues {
    explicit LeaseValues(const IKECFG::container_t& r)
        : address(dottedOrEmpty(r.ip)),
          identity(r.ike_id_remote + " [" + r.ike_idref + "]"),
          peer(dottedOrEmpty(r.peer_ip)),
          record(r) {}

    template <class F>
    void each(F f) const {
        f(tr("Address", "Адрес"), address);
        f(tr("Remote IKE ID", "IKE ID партнера"), identity);
        f(tr("Peer IP", "Адрес партнера"), peer);
        f(tr("State/Status", "Состояние/Статус"), record.status);
        f(tr("Requested at", "Запрошен"), record.request_time_str);
        f(tr("Released at", "Освобождён"), record.free_time_str);
        f(tr("Rule name", "Правило"), record.rule_name);
    }

    std::string address, identity, peer;
    const IKECFG::container_t& record;
};

void printTable(const std::vector<const IKECFG::container_t*>& shown) {
    ConsoleTableViewWrap table;
    table.AddColumn(tr("Address", "Адрес"), 16);
    table.AddColumn(tr("Remote IKE ID", "IKE ID партнера"), 36);
    table.AddColumn(tr("Peer IP", "Адрес партнера"), 16);
    table.AddColumn(tr("State/Status", "Состояние/Статус"), 12);
    table.PrintHeader();
    for (const IKECFG::container_t* r : shown) {
        const LeaseValues v(*r);
        ConsoleTableView::Row row;
        row.View_SetText(0, v.address.c_str());
        row.View_SetText(1, v.identity.c_str());
        row.View_SetText(2, v.peer.c_str());
        row.View_SetText(3, r->status.c_str());
        table.PrintRow(row);
    }
}

// Runs the list and item requests of the leases to their end on session.
void collect(IKECFGEnumerator& leases, BridgeSession* session) {
    runPasses(leases, session);
    leases.doneRequests(0, true);
}
}  // namespace

namespace IKECFG {

std::string status_FieldInfo::clientGet(bool allocated, uint32_t state) {
    if (state == 1) return allocated ? tr("Allocated", "Выделен") : tr("Not allocated", "Не выделен");
    if (state == 2) return allocated ? tr("Not released", "Не освобождён") : tr("Released", "Освобождён");
    std::string text = allocated ? tr("Allocated/", "Выделен/") : tr("Not allocated/", "Не выделен/");
    if (state < sizeof kStateWords / sizeof kStateWords[0])
        text += tr(kStateWords[state][0], kStateWords[state][1]);
    else
        text += tr("UNDEFINED", "НЕОПРЕДЕЛЕН");
    return text;
}

void container_t::ClientGet(CommandStreamIn& in, container_t& record) {
    uint32_t address;
    uint64_t reference;
    std::string identity;
    uint32_t peer;
    uint8_t allocated;
    uint32_t state, requested, released;
    std::string rule;
    // Read whole before anything is stored: a short reply leaves the record as it was.
    in >> address >> reference >> identity >> peer >> allocated >> state >> requested >> released >> rule;
    fmt_t fmt;
    record.ip = address;
    record.ike_idref = fmt.GetCookieStr_(reference);
    record.ike_id_remote = identity;
    record.peer_ip = peer;
    record.allocated = allocated == 1;
    record.state = state;
    record.status = status_FieldInfo::clientGet(record.allocated, state);
    record.request_time = requested;
    record.request_time_str = requested != 0 ? fmt.GetTimeStr_(requested) : "";
    record.free_time = released;
    record.free_time_str = released != 0 && !record.allocated ? fmt.GetTimeStr_(released) : "";
    record.rule_name = rule;
    record.countDecode();
}

Validators::Validators()
    : ip_FieldValidator("ip", tr("Address", "Адрес")),
      ike_idref_FieldValidator("ike_idref", "IKE idref"),
      ike_id_remote_FieldValidator("ike_id_remote", tr("Remote IKE ID", "IKE ID партнера")),
      peer_ip_FieldValidator("peer_ip", tr("Peer IP", "Адрес партнера")),
      status_FieldValidator("status", tr("State/Status", "Состояние/Статус")),
      request_time_str_FieldValidator("request_time_str", tr("Requested at", "Запрошен")),
      free_time_str_FieldValidator("free_time_str", tr("Released at", "Освобождён")),
      rule_name_FieldValidator("rule_name", tr("Rule name", "Правило")),
      fields{&ip_FieldValidator,
             &ike_idref_FieldValidator,
             &ike_id_remote_FieldValidator,
             &peer_ip_FieldValidator,
             &status_FieldValidator,
             &request_time_str_FieldValidator,
             &free_time_str_FieldValidator,
             &rule_name_FieldValidator} {}

}  // namespace IKECFG

uint32_t IKECFGEnumerator::IKECFG_ValidCount() {
    basekit::ObjectLevelLockable::Lock guard(lock);
    uint32_t n = 0;
    for (const auto& item : items) n += item.second->record->valid != 0 ? 1 : 0;
    return n;
}

void IKECFG_PrintUsage() { printFilterHelp<IKECFG::Validators>("sawatch -ike-cfg -view list -filter "); }

bool IKECFG_ShowTable(ViewMode_t view, const std::vector<std::string>& filter) {
    IKECFG::rules_t rules;
    if (!createValidators<IKECFG::Validators>(filter, rules)) {
        IKECFG_PrintUsage();
        return false;
    }
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return true;
    IKECFGEnumerator leases;
    leases.setValidators(rules);
    collect(leases, session);

    const uint32_t count = static_cast<uint32_t>(leases.items.size());
    if (count == 0) return true;
    std::vector<const IKECFG::container_t*> shown;
    for (const IKECFG_CmdLineData& entry : leases.entries) {
        if (entry.record->valid != 0) shown.push_back(entry.record);
    }
    switch (view) {
        case VIEW_TABLE: printTable(shown); break;
        case VIEW_DETAILS:
        case VIEW_LIST:
        case VIEW_LINE:
            printRecordsInForm(view, VIEW_DETAILS, VIEW_LIST, VIEW_LINE, shown,
                               [](const IKECFG::container_t& r) { return LeaseValues(r); });
            break;
        case VIEW_COUNT: break;
    }
    const uint32_t valid = leases.IKECFG_ValidCount();
    cli_printf("IKE-CFG addrs count %u", count);
    if (valid != count) cli_printf(" / filtered count %u", valid);
    cli_printf("\n");
    return true;
}

void IKECFG_ShowDetails(const char* address, ViewMode_t view) {
    const uint32_t ip = IPUtils::str2ip(address);
    if (ip == 0) {
        cli_printf("bad IP address format.\n");
        return;
    }
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return;
    // Leases are keyed by their reference: the lease of an address is found
    // among the listed ones.
    IKECFGEnumerator leases;
    collect(leases, session);
    const IKECFG::container_t* found = nullptr;
    for (const IKECFG_CmdLineData& entry : leases.entries) {
        if (entry.record->ip == ip) {
            found = entry.record;
            break;
        }
    }
    if (found == nullptr) {
        cli_printf("IKE-CFG address not found.\n");
        return;
    }
    if (view == VIEW_DETAILS) {
        ConsoleTableViewDetails table;
        printDetailsRows(table, LeaseValues(*found));
    } else {
        printListLines(LeaseValues(*found));
    }
}

void ShowIkeCfg(cli::argsi_t words, cli::usage& usage) {
    typedef cli::options_t<cli::usage> Options;
    cli::command cmd(words);
    cmd.setOut(usage.out());
    {
        cmd.addCmd("Show information about all allocated IKE-CFG addresses", false);
        Options opts(cmd);
        opts.addopt("-view", "Output formatting mode");
        cli::menu_arg_t<Options, ViewMode_t> views(opts, nullptr);
        auto& view = views.def("line", "print general info in one line, values delimited by tab symbol", VIEW_LINE);
        view.add("list", "print full info in multiline in format '<field name>: <field value>'", VIEW_LIST)
            .add("table", "print general info in one line in tabular format", VIEW_TABLE)
            .add("details", "print full info in multiline in tabular format", VIEW_DETAILS)
            .add("count", "print only items count", VIEW_COUNT);
        opts.addopt("-filter", "Filtering rules to show items");
        cli::list_arg_t<std::remove_reference_t<decltype(view)>, const char*> filter(view, "...", true);
        if (filter.res(
                [](int, ViewMode_t v, const std::vector<const char*>& f) {
                    return IKECFG_ShowTable(v, std::vector<std::string>(f.begin(), f.end()));
                },
                0))
            return;
    }
    cmd.addCmd("Show information about specified IKE-CFG address", false);
    Options opts(cmd);
    opts.addopt("-ip", "IKE-CFG address");
    cli::type_arg_t<Options, const char*> ip(opts, "ip");
    opts.addopt("-view", "Output formatting mode");
    cli::menu_arg_t<std::remove_reference_t<decltype(ip)>, ViewMode_t> views(ip, nullptr);
    auto& view = views.def("list", "print in format '<field name>: <field value>'", VIEW_LIST);
    view.add("details", "print in tabular format", VIEW_DETAILS);
    (void)view.res(
        [](int, const char* address, ViewMode_t v) {
            IKECFG_ShowDetails(address, v);
            return 0;
        },
        0);
}

}  // namespace MON
