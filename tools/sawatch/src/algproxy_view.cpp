// "-algproxy" over the monitor's list and item requests.
#include "sawatch/algproxy_view.h"

#include <memory>

#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_sync.h"

namespace MON {
namespace ALGproxy {

void readId(CommandStreamIn& in, proxy_id_t& id) { in >> id.text; }
void writeId(std::string& out, const proxy_id_t& id) { CommandStreamOut(out) << id.text; }

unsigned ClientViewDetails(ConsoleTableViewWrap& view, const container_t& record, unsigned count) {
    for (const FieldRow& row : DetailRows(record.id.text, record))
        view.View_SetParamValue(nullptr, 0, row.first.c_str(), row.second.c_str());
    return count + 1;
}

unsigned ClientViewDetails(ConsoleListViewWrap& view, const container_t& record, unsigned count) {
    const std::vector<FieldRow> rows = DetailRows(record.id.text, record);
    view.OpenGroup(rows.front().first.c_str(), rows.front().second.c_str());
    for (size_t i = 1; i < rows.size(); ++i) view.Field(rows[i].first.c_str(), rows[i].second.c_str());
    view.CloseGroup();
    return count + 1;
}

}  // namespace ALGproxy
}  // namespace MON

void CmdLineAlgProxyData::PrintInfo(ConsoleTableViewWrap& view) const {
    if (!record->valid) return;
    (void)MON::ALGproxy::ClientViewDetails(view, *record, 0);
    view.PrintLine();
}

void CmdLineAlgProxyData::PrintList(ConsoleListViewWrap& view) const {
    if (!record->valid) return;
    (void)MON::ALGproxy::ClientViewDetails(view, *record, 0);
    cli_printf(".\n\n");
}

void AlgProxyEnumerator::ClientGet(CommandStreamIn& in, MON::ALGproxy::container_t& record) {
    MON::ALGproxy::DecodeStatus(in, record);
    record.countDecode();
}

CmdLineAlgProxyData* AlgProxyEnumerator::ALGproxy_Item_Add(MON::ALGproxy::container_t& record) {
    return new CmdLineAlgProxyData{&record};
}

bool AlgProxyEnumerator::ALGproxy_Item_Del(CmdLineAlgProxyData* entry, MON::ALGproxy::container_t&) {
    delete entry;
    return true;
}

bool AlgProxyEnumerator::ALGproxy_Item_UpdateView(CmdLineAlgProxyData*, MON::ALGproxy::container_t&) { return false; }

AlgProxyEnumerator::~AlgProxyEnumerator() {
    // The entries are the view's; the item requests go with the base.
    basekit::ObjectLevelLockable::Lock guard(lock);
    for (auto& item : items) {
        delete item.second->view;
        item.second->view = nullptr;
    }
}

namespace MON {

void ShowAlgProxyTable(int, AlgProxyView view) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return;
    std::unique_ptr<AlgProxyEnumerator> proxies(new AlgProxyEnumerator);
    // Until no request waits; a daemon that keeps refusing the list or
    // answering an item empty ends the run as a time-out there.
    runPasses(*proxies, session);
    (void)proxies->doneRequests(0, true);

    const unsigned count = proxies->count();
    if (count == 0) return;
    if (view == ALGPROXY_DETAILS) {
        ConsoleTableViewDetails table;
        proxies->ALGproxy_ForEach(
            [](const CmdLineAlgProxyData& entry, ConsoleTableViewDetails& copy) { entry.PrintInfo(copy); }, table);
    } else {
        ConsoleListViewWrap list;
        list.level = 0;
        proxies->ALGproxy_ForEach(
            [](const CmdLineAlgProxyData& entry, ConsoleListViewWrap& copy) { entry.PrintList(copy); }, list);
    }
    cli_printf("ALG proxy count %u\n", count);
}

void ShowAlgProxy(cli::argsi_t words, cli::usage&) {
    typedef cli::options_t<cli::usage> Options;
    AlgProxyView chosen = ALGPROXY_LIST;
    bool accepted = false;
    {
        cli::command cmd(words);
        cmd.addCmd("Show ALG proxies information", false);
        Options opts(cmd);
        opts.addopt("-view", "Specify view mode", true);
        cli::menu_arg_t<Options, AlgProxyView> forms(opts, nullptr);
        auto& form = forms.def("list", "", ALGPROXY_LIST);
        form.add("details", "", ALGPROXY_DETAILS);
        accepted = form.res(
            [&chosen](int, AlgProxyView v) {
                chosen = v;
                return 0;
            },
            0);
        // The usage's end prints the error or the help when the words were refused.
    }
    if (accepted) ShowAlgProxyTable(0, chosen);
}

}  // namespace MON
