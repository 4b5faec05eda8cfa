// The "-rri" view (see rri_view.h).
#include "sawatch/rri_view.h"

#include <cstdio>

#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_sync.h"
#include "sawatch/monitor_utils.h"
#include "sawatch/record_views.h"
#include "sawatch/tableview.h"
#include "sawatch/view_filter_help.h"

namespace MON {

namespace {
const char* tr(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

std::string dotted(unsigned int address) {
    std::string text;
    IpToSStr(address, text);
    return text;
}

const char* protocolName(uint8_t v) {
    switch (v) {
        case 0: return "UNSPEC";
        case 1: return "REDIRECT";
        case 2: return "KERNEL";
        case 3: return "BOOT";
        case 4: return "STATIC";
        default: return "Other routing daemons protocol";
    }
}

const char* scopeName(uint8_t v) {
    switch (v) {
        case 0: return "UNIVERSE";
        case 200: return "SITE";
        case 253: return "LINK";
        case 254: return "HOST";
        case 255: return "NOWHERE";
        default: return "User defined";
    }
}

const char* typeName(uint8_t v) {
    static const char* const kNames[] = {"UNSPEC",    "UNICAST",     "LOCAL",    "BROADCAST", "ANYCAST", "MULTICAST",
                                         "BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW",     "NAT",     "XRESOLVE"};
    return v < sizeof kNames / sizeof kNames[0] ? kNames[v] : "Unknown";
}

// The printed values of a route in the order of the details, list and line views.
struct RouteValues {
    explicit RouteValues(const RRI::container_t& r)
        : table(RRI::tableText(r.table_id)),
          destination(dotted(r.dst_subnet.address) + "/" + dotted(r.dst_subnet.mask)),
          gateway(dotted(r.gateway)),
          local(r.localip != 0 ? dotted(r.localip) : std::string()),
          references(std::to_string(r.refcount)),
          record(r) {}

    template <class F>
    void each(F f) const {
        f(tr("Table", "Таблица"), table);
        f(tr("Net Interface", "Сетевой интерфейс"), record.ifname);
        f(tr("Destination Subnet", "Адрес назначения"), destination);
        f(tr("Gateway", "Адрес шлюза"), gateway);
        f(tr("Error message", "Сообщение об ошибке"), record.lasterror);
        f(tr("Local IP", "Локальный адрес"), local);
        f(tr("References", "Количество ссылок"), references);
        f(tr("Details", "Дополнительные параметры"), record.details);
        f(tr("Created", "Время создания"), record.created_str);
    }

    std::string table, destination, gateway, local, references;
    const RRI::container_t& record;
};

template <long ListCommand>
bool showTable(ViewMode_t view, const std::vector<std::string>& filter, const char* label) {
    RRI::rules_t rules;
    if (!createValidators<RRI::Validators>(filter, rules)) {
        RRI_PrintUsage();
        return false;
    }
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return true;
    RRIEnumerator<ListCommand> routes;
    routes.setValidators(rules);
    runPasses(routes, session);
    routes.doneRequests(0, true);
    const uint32_t count = static_cast<uint32_t>(routes.items.size());

    std::vector<const RRI::container_t*> shown;
    for (const CmdLineRouteData& entry : routes.entries) {
        if (entry.record->valid != 0) shown.push_back(entry.record);
    }
    switch (view) {
        case VIEW_TABLE: {
            ConsoleTableViewWrap table;
            table.AddColumn(tr("Table", "Таблица"), 6);
            table.AddColumn(tr("Net Interface", "Сетевой интерфейс"), 10);
            table.AddColumn(tr("Destination Subnet", "Адрес назначения"), 34);
            table.AddColumn(tr("Gateway", "Адрес шлюза"), 16);
            table.AddColumn(tr("References", "Количество ссылок"), 6);
            table.PrintHeader();
            for (const RRI::container_t* r : shown) {
                const RouteValues v(*r);
                ConsoleTableView::Row row;
                row.View_SetText(0, v.table.c_str());
                row.View_SetText(1, r->ifname.c_str());
                row.View_SetText(2, v.destination.c_str());
                row.View_SetText(3, v.gateway.c_str());
                row.View_SetText(4, v.references.c_str());
                table.PrintRow(row);
            }
            break;
        }
        case VIEW_DETAILS:
        case VIEW_LIST:
        case VIEW_LINE:
            printRecordsInForm(view, VIEW_DETAILS, VIEW_LIST, VIEW_LINE, shown,
                               [](const RRI::container_t& r) { return RouteValues(r); });
            break;
        case VIEW_COUNT: break;
    }
    const uint32_t valid = routes.RRI_ValidCount();
    cli_printf("%s routes count %u", label, count);
    if (valid != count) cli_printf(" / filtered count %u", valid);
    cli_printf("\n");
    return true;
}
}  // namespace

namespace RRI {

std::string details_FieldInfo::clientGet(uint32_t protocol, uint32_t scope, uint32_t type, uint32_t priority) {
    std::string text;
    if (protocol != 0) text += std::string("protocol: ") + protocolName(static_cast<uint8_t>(protocol)) + ", ";
    if (scope != 0) text += std::string("scope: ") + scopeName(static_cast<uint8_t>(scope)) + ", ";
    if (type != 0) text += std::string("type: ") + typeName(static_cast<uint8_t>(type)) + ", ";
    if (priority != 0) text += "priority: " + std::to_string(priority) + ", ";
    if (text.size() > 2) text.resize(text.size() - 2);
    return text;
}

std::string tableText(uint8_t table) {
    const char* name = nullptr;
    switch (table) {
        case 0: name = "UNSPEC"; break;
        case 253: name = "DEFAULT"; break;
        case 254: name = "MAIN"; break;
        case 255: name = "LOCAL"; break;
        default: return std::to_string(table);
    }
    return std::string(name) + " (" + std::to_string(table) + ")";
}

void container_t::ClientGet(CommandStreamIn& in, container_t& record) {
    uint8_t table;
    uint32_t ifindex, address, mask, gateway, refcount, created, local, protocol, scope, type, priority;
    std::string name, error;
    // Read whole before anything is stored: a short reply leaves the record as it was.
    in >> table >> ifindex >> name >> address >> mask >> gateway >> refcount >> created >> local >> protocol >> scope >>
        type >> priority >> error;
    record.table_id = table;
    record.ifindex = ifindex;
    record.ifname = name + " (" + std::to_string(ifindex) + ")";
    record.dst_subnet.address = address;
    record.dst_subnet.mask = mask;
    record.gateway = gateway;
    record.refcount = refcount;
    record.created = created;
    fmt_t fmt;
    record.created_str = created != 0 ? fmt.GetTimeStr_(created) : "";
    record.localip = local;
    record.details = details_FieldInfo::clientGet(protocol, scope, type, priority);
    record.lasterror = error;
    record.countDecode();
}

Validators::Validators()
    : table_FieldValidator("table", tr("Table Id", "ID таблицы")),
      ifname_FieldValidator("ifname", tr("Net Interface", "Сетевой интерфейс")),
      dst_subnet_FieldValidator("dst_subnet", tr("Destination Subnet", "Адрес назначения")),
      gateway_FieldValidator("gateway", tr("Gateway", "Адрес шлюза")),
      refcount_FieldValidator("refcount", tr("References", "Количество ссылок")),
      created_str_FieldValidator("created_str", tr("Created", "Время создания")),
      localip_FieldValidator("localip", tr("Local IP", "Локальный адрес")),
      details_FieldValidator("details", tr("Details", "Дополнительные параметры")),
      lasterror_FieldValidator("lasterror", tr("Error message", "Сообщение об ошибке")),
      fields{&table_FieldValidator,   &ifname_FieldValidator,   &dst_subnet_FieldValidator,
             &gateway_FieldValidator, &refcount_FieldValidator, &created_str_FieldValidator,
             &localip_FieldValidator, &details_FieldValidator,  &lasterror_FieldValidator} {}

}  // namespace RRI

void RRI_PrintUsage() { printFilterHelp<RRI::Validators>("sawatch -rri -view list -filter "); }

bool RRI_ShowTable(ViewMode_t view, ShowTable_t show, const std::vector<std::string>& filter) {
    if (show == SHOW_VPN || show == SHOW_ALL) {
        if (!showTable<RRI::kMainListCommand>(view, filter, "VPN")) return false;
    }
    if (show == SHOW_SYS || show == SHOW_ALL) return showTable<RRI::kSystemListCommand>(view, filter, "SYS");
    return true;
}

void ShowRRI(cli::argsi_t words, cli::usage& usage) {
    typedef cli::options_t<cli::usage> Options;
    cli::command cmd(words);
    cmd.setOut(usage.out());
    cmd.addCmd("Show route entries", false);
    Options opts(cmd);
    opts.addopt("-view", "Output formatting mode");
    cli::menu_arg_t<Options, ViewMode_t> views(opts, nullptr);
    auto& view = views.def("line", "print general info in one line, values delimited by tab symbol", VIEW_LINE);
    view.add("list", "print full info in multiline in format '<field name>: <field value>'", VIEW_LIST)
        .add("table", "print general info in one line in tabular format", VIEW_TABLE)
        .add("details", "print full info in multiline in tabular format", VIEW_DETAILS)
        .add("count", "print only items count", VIEW_COUNT);
    opts.addopt("-show", "Route table");
    cli::menu_arg_t<std::remove_reference_t<decltype(view)>, ShowTable_t> tables(view, nullptr);
    auto& show = tables.def("vpn", "", SHOW_VPN);
    show.add("sys", "", SHOW_SYS).add("all", "", SHOW_ALL);
    opts.addopt("-filter", "Specify results filtering rules");
    cli::list_arg_t<std::remove_reference_t<decltype(show)>, const char*> filter(show, "...", true);
    (void)filter.res(
        [](int, ViewMode_t v, ShowTable_t s, const std::vector<const char*>& f) {
            return RRI_ShowTable(v, s, std::vector<std::string>(f.begin(), f.end()));
        },
        0);
}

}  // namespace MON
