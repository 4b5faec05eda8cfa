// "-f" over the filter listener's list, item, details and delete commands.
#include "sawatch/showfilters.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <set>
#include <type_traits>

#include "cmdlink/client.h"
#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_sync.h"

using MON::FiltDB::container_t;
using MON::FiltDB::stats_t;
using namespace MON::FiltDB;  // the view and command values

namespace {

void sleepOneSecond() { sleep(1); }
void (*g_sleep)() = sleepOneSecond;

// The delay's dots: one a second, then the line's end.
void waitDelay(unsigned delay) {
    for (unsigned k = 0; k < delay; ++k) {
        cli_printf(".");
        fflush(stdout);
        g_sleep();
    }
    cli_printf("\n");
}

// The sort's rate: -0.01 without a previous sample.
float sortRate(const container_t& r, uint64_t stats_t::*counter) {
    float rate;
    return MON::FiltDB::Rate(r, counter, rate) ? rate : -0.01f;
}

template <uint64_t stats_t::*counter>
bool lessCounter(const container_t& a, const container_t& b) {
    return a.stats.*counter < b.stats.*counter;
}
template <uint64_t stats_t::*counter>
bool lessRate(const container_t& a, const container_t& b) {
    return sortRate(a, counter) < sortRate(b, counter);
}

struct SortField {
    const char* name;
    MON::FiltDB::orderOper_t less;
};
const SortField kSortFields[] = {
    {"pps_in", lessRate<&stats_t::pkt_in>},        {"bps_in", lessRate<&stats_t::bytes_in>},
    {"pps_out", lessRate<&stats_t::pkt_out>},      {"bps_out", lessRate<&stats_t::bytes_out>},
    {"pkt_in", lessCounter<&stats_t::pkt_in>},     {"pkt_out", lessCounter<&stats_t::pkt_out>},
    {"bytes_in", lessCounter<&stats_t::bytes_in>}, {"bytes_out", lessCounter<&stats_t::bytes_out>},
    {"drop_in", lessCounter<&stats_t::drop_in>},   {"drop_out", lessCounter<&stats_t::drop_out>},
    {"miss_in", lessCounter<&stats_t::miss_in>},   {"miss_out", lessCounter<&stats_t::miss_out>},
    {"mps_in", lessRate<&stats_t::miss_in>},       {"mps_out", lessRate<&stats_t::miss_out>},
    {"fh_count", lessCounter<&stats_t::fh_count>},
};

// An optional argument of one menu word: its value when given, else off
// (a menu's default would be its first word's value).
template <class Parent, class T>
class word_arg_t : public cli::chained_arg_t<Parent, T> {
public:
    word_arg_t(Parent& parent, const char* word, const char* help, T off, T on)
        : cli::chained_arg_t<Parent, T>(parent, off, true), word_(word), on_(on) {
        this->number_ = parent.root().addarg(nullptr, true);
        cli::usage_cmd_t* cmd = parent.root().cmdUsage_;
        cmd->opts.back().args.back().vals.push_back(cli::usage_val_t{word, help});
    }

protected:
    bool take(cli::argsi_t& words) override {
        if (strcasecmp(*words.first, word_) != 0) return false;
        this->value_ = on_;
        this->set_ = true;
        ++words.first;
        return true;
    }

private:
    const char* word_;
    T on_;
};

void printRuleHelp() {
    using MON::FiltDB::Validators;
    printf("\n-filter <filtering rules>\n");
    printf("<filtering rules> format:\n\t<rule1> <and|or> <rule2> ... \n");
    printf("<ruleN> format:\n\t<field> <operation> <etalon>\n");
    printf("\n<field>s:\n");
    MON::printValidatorsFields<Validators>();
    printf("\n<operation>s:\n");
    std::set<std::string> printed;
    MON::printValidatorsOperations<Validators>(printed);
    printf("\n");
    srand(static_cast<unsigned>(time(nullptr)));
    (void)rand();
    printf("\nExample:\n");
    printf("sawatch -f -view list -filter ");
    MON::printValidatorsExample<Validators>("test1");
    printf(" or ");
    MON::printValidatorsExample<Validators>("test2");
    printf(" and ");
    MON::printValidatorsExample<Validators>("test3");
    fflush(stdout);
}

// One pass of the request framework until nothing waits, then its completion.
void runPass(FiltersEnumerator& filters, BridgeSession* session) {
    filters.swapDoneRequests();
    MON::runPasses(filters, session);
    (void)filters.doneRequests(0, true);
}

}  // namespace

void CmdLineFilterData::PutValid(std::vector<CmdLineFilterData*>& out) {
    if (record->valid) out.push_back(this);
    for (CmdLineFilterData* child : children) child->PutValid(out);
}

bool CmdLineFilterData::Delete(unsigned& deleted) const {
    if (!MON::FiltDB::RequestDeleteItem(*record)) return false;
    ++deleted;
    return true;
}

void CmdLineFilterData::Print(ConsoleTableViewWrap& view) const {
    view.row.View_SetText(0, id.c_str());
    MON::FiltDB::clitable_View::ClientViewData(view, *record, 1);
}

void CmdLineFilterData::PrintLine() const {
    const std::string name = MON::FiltDB::NameText(*record);
    const char* const values[] = {id.c_str(), name.c_str(), record->action.c_str(),
                                  MON::FiltDB::LogLevelText(record->log_level)};
    for (const char* value : values)
        if (*value != '\0') cli_printf("%s\t", value);
    cli_printf("\n");
}

void CmdLineFilterData::PrintInfo(ConsoleTableViewWrap& view) const {
    (void)MON::FiltDB::guitable_View::ClientViewDetails(view, *record, nullptr, 0);
    view.PrintLine();
}

void CmdLineFilterData::PrintList(ConsoleListViewWrap& view) const {
    cli_printf("Filter id %s\n", id.c_str());
    (void)MON::FiltDB::guitable_View::ClientViewDetails(view, *record, nullptr, 0);
    cli_printf(".\n\n");
}

namespace MON {
namespace FiltDB {

bool RequestDeleteItem(const container_t& record) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return false;
    std::string payload;
    record.id.write(payload);
    return session->__SendCommand(bridge::module::Filters, 6, payload.data(), static_cast<unsigned>(payload.size()),
                                  nullptr);
}

bool RequestDeleteItem(container_t& record) { return RequestDeleteItem(static_cast<const container_t&>(record)); }

}  // namespace FiltDB
}  // namespace MON

CmdLineFilterData* FiltersEnumerator::FiltDB_Item_Add(const container_t& record) {
    all_.emplace_back(new CmdLineFilterData);
    CmdLineFilterData* data = all_.back().get();
    data->record = &record;
    if (record.parentid.w[0] != 0 || record.parentid.w[1] != 0) {
        basekit::ObjectLevelLockable::Lock guard(lock);
        auto found = items.find(record.parentid);
        if (found != items.end() && found->second->view != nullptr) {
            CmdLineFilterData* parent = found->second->view;
            data->id = parent->id + "." + std::to_string(parent->children.size() + 1);
            parent->children.push_back(data);
            return data;
        }
    }
    data->id = std::to_string(top.size() + 1);
    top.push_back(data);
    return data;
}

bool FiltersEnumerator::FiltDB_SortBy(const char* field, bool desc) {
    descending = desc;
    order = nullptr;
    for (const SortField& f : kSortFields)
        if (strcasecmp(f.name, field) == 0) order = f.less;
    return order != nullptr;
}

void FiltersEnumerator::FiltDB_SwapSortedItems(std::vector<CmdLineFilterData*>& out) {
    out.clear();
    out.reserve(count());
    basekit::ObjectLevelLockable::Lock guard(lock);
    for (auto& item : items) {
        CmdLineFilterData* data = item.second->view;
        if (data == nullptr || !data->record->valid) continue;
        size_t lo = 0, hi = out.size();
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            const bool right =
                descending ? order(*data->record, *out[mid]->record) : order(*out[mid]->record, *data->record);
            if (right)
                lo = mid + 1;
            else
                hi = mid;
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(lo), data);
    }
}

namespace MON {

void SetDelaySleep(void (*sleep_one_second)()) {
    g_sleep = sleep_one_second != nullptr ? sleep_one_second : sleepOneSecond;
}

bool ShowFiltersTable(int, ViewMode_t view, const std::vector<const char*>& ruleWords, unsigned delay,
                      const char* orderby, bool up, int tail, StateCmd_t cmd) {
    t_Validators<container_t>::list_t rules;
    const std::vector<std::string> words(ruleWords.begin(), ruleWords.end());
    if (!createValidators<FiltDB::Validators>(words, rules)) {
        printRuleHelp();
        return false;
    }
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return true;
    std::unique_ptr<FiltersEnumerator> filters(new FiltersEnumerator);
    if (orderby != nullptr && !filters->FiltDB_SortBy(orderby, up)) {
        cli_printf("\nCan't order by field: %s\n", orderby);
        return true;
    }
    filters->setValidators(rules);
    runPass(*filters, session);
    if (delay > 0) {
        waitDelay(delay);
        runPass(*filters, session);
    }
    const unsigned known = filters->count();
    if (known == 0) {
        cli_printf("%s", LC::getstr_EN_RU("No filters loaded\n", "Нет загруженных фильтров\n"));
        return true;
    }
    std::vector<CmdLineFilterData*> shown;
    if (orderby != nullptr) {
        filters->FiltDB_SwapSortedItems(shown);
    } else {
        shown.reserve(known);
        for (CmdLineFilterData* data : filters->top) data->PutValid(shown);
    }
    filters->top.swap(shown);
    const std::vector<CmdLineFilterData*>& list = filters->top;
    const size_t n = list.size();
    size_t from = 0, to = n;
    if (tail > 0) {
        from = static_cast<size_t>(tail) < n ? n - static_cast<size_t>(tail) : 0;
    } else if (tail < 0) {
        const size_t head = static_cast<size_t>(-static_cast<long long>(tail));
        if (head < n) to = head;
    }
    switch (view) {
        case VIEW_TABLE: {
            ConsoleTableViewWrap table;
            table.AddColumn("id", 10);
            FiltDB::clitable_View::ClientViewHeader(table, 0);
            table.PrintHeader();
            for (size_t k = from; k < to; ++k) list[k]->Print(table);
            break;
        }
        case VIEW_DETAILS: {
            ConsoleTableViewDetails table;
            for (size_t k = from; k < to; ++k) list[k]->PrintInfo(table);
            break;
        }
        case VIEW_LIST: {
            ConsoleListViewWrap listView;
            listView.level = 0;
            for (size_t k = from; k < to; ++k) list[k]->PrintList(listView);
            break;
        }
        case VIEW_LINE:
            for (size_t k = from; k < to; ++k) list[k]->PrintLine();
            break;
        case VIEW_COUNT: break;
    }
    cli_printf("Filters count %u", known);
    if (n != known) cli_printf(" / filtered count %u", static_cast<unsigned>(n));
    cli_printf("\n");
    if (cmd == CMD_DELETE) {
        cli_printf("Deleting...");
        fflush(stdout);
        unsigned deleted = 0;
        for (CmdLineFilterData* data : list) (void)data->Delete(deleted);
        cli_printf(" %u\n", deleted);
    }
    return true;
}

namespace {
// "1.2.3" into indexes one less; false for anything but numbers above 0 joined by dots.
bool parseDottedId(const char* text, std::vector<uint32_t>& path) {
    const char* at = text;
    for (;;) {
        char* end = nullptr;
        errno = 0;
        const long v = strtol(at, &end, 10);
        if (end == at || v <= 0 || errno == ERANGE || v > 0xFFFFFFFFL) return false;
        path.push_back(static_cast<uint32_t>(v - 1));
        if (*end == '\0') return true;
        if (*end != '.') return false;
        at = end + 1;
    }
}

// Module 4 command 3; false when sending failed or the reply was empty.
bool requestDetails(BridgeSession* session, const std::vector<uint32_t>& path, container_t& record) {
    std::string payload;
    CommandStreamOut out(payload);
    out << static_cast<uint32_t>(path.size());
    for (uint32_t index : path) out << index;
    out << record.updates;
    std::string reply;
    if (!session->__SendCommand(bridge::module::Filters, 3, payload.data(), static_cast<unsigned>(payload.size()),
                                &reply) ||
        reply.empty())
        return false;
    // A reply too short for the id cannot be decoded: the malformed reply of the bridge.
    if (reply.size() < FiltDB::filter_id_t::kWireSize) throw CommandStreamError();
    CommandStreamIn in(reply);
    record.id.read(in);
    container_t::ClientGet(in, record);
    return true;
}
}  // namespace

void ShowFilterDetails(int, const char* id, ViewMode_t view, unsigned delay, StateCmd_t cmd) {
    std::vector<uint32_t> path;
    if (!parseDottedId(id, path)) {
        cli_printf("bad filter num format.\n");
        return;
    }
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return;
    container_t record;
    const bool first = requestDetails(session, path, record);
    if (first && delay > 0) {
        waitDelay(delay);
        (void)requestDetails(session, path, record);
    }
    if (!first) {
        cli_printf("filter not found.\n");
        return;
    }
    if (view == VIEW_DETAILS) {
        ConsoleTableViewDetails table;
        (void)FiltDB::guitable_View::ClientViewDetails(table, record, nullptr, 0);
    } else {
        ConsoleListViewWrap list;
        list.level = 0;
        (void)FiltDB::guitable_View::ClientViewDetails(list, record, nullptr, 0);
    }
    if (cmd == CMD_DELETE) {
        cli_printf("Deleting...");
        fflush(stdout);
        cli_printf(" %u\n", FiltDB::RequestDeleteItem(record) ? 1u : 0u);
    }
}

void ShowFilters(cli::argsi_t words, cli::usage&) {
    typedef cli::options_t<cli::usage> Options;
    cli::command cmd(words);
    {
        cmd.addCmd("Show all filters", false);
        Options opts(cmd);
        opts.addopt("-view", "Output formatting mode");
        cli::menu_arg_t<Options, ViewMode_t> views(opts, nullptr);
        auto& view = views.def("table", "print general info in one line in tabular format", VIEW_TABLE);
        view.add("line", "print general info in one line, values delimited by tab symbol", VIEW_LINE);
        view.add("list", "print full info in multiline in format '<field name>: <field value>'", VIEW_LIST);
        view.add("details", "print full info in multiline in tabular format", VIEW_DETAILS);
        view.add("count", "print only items count", VIEW_COUNT);
        opts.addopt("-filter", "Filtering rules to show items");
        cli::list_arg_t<std::remove_reference_t<decltype(view)>, const char*> rules(view, "...", true);
        opts.addopt("-delay", "Delay in seconds before second request to update info");
        cli::type_arg_t<decltype(rules), unsigned> delay(rules, "num", 0u);
        opts.addopt("-orderby", "Sort items in ascending value of specified field");
        cli::type_arg_t<decltype(delay), const char*> field(delay, "field", static_cast<const char*>(nullptr));
        word_arg_t<decltype(field), bool> up(field, "up", "Sort descending", false, true);
        opts.addopt("-tail",
                    "Number of items from the list tail to show. If negative value is specified then shows items "
                    "from the head of list");
        cli::type_arg_t<decltype(up), int> tail(up, "num", 0);
        opts.addopt("-cmd", "Additional operation on the filtered items");
        word_arg_t<decltype(tail), StateCmd_t> op(
            tail, "delete", "delete filtered items (only dynamic filters will be deleted)", CMD_NONE, CMD_DELETE);
        if (op.res([](int x, ViewMode_t v, const std::vector<const char*>& r, unsigned d, const char* f, bool u, int t,
                      StateCmd_t c) { return ShowFiltersTable(x, v, r, d, f, u, t, c) ? 0 : 1; },
                   0))
            return;
    }
    // Tried only when the first form neither ran nor ended in an error.
    cmd.addCmd("Show details of the Filter with specified id", false);
    Options opts(cmd);
    opts.addopt("-id", "Filter id");
    cli::type_arg_t<Options, const char*> id(opts, "id");
    opts.addopt("-view", "Output formatting mode");
    cli::menu_arg_t<decltype(id), ViewMode_t> views(id, nullptr);
    auto& view = views.def("list", "print in format '<field name>: <field value>'", VIEW_LIST);
    view.add("details", "print in tabular format", VIEW_DETAILS);
    opts.addopt("-delay", "Delay in seconds before second request to update info");
    cli::type_arg_t<std::remove_reference_t<decltype(view)>, unsigned> delay(view, "num", 0u);
    opts.addopt("-cmd", "Additional operation on the found Filter");
    word_arg_t<decltype(delay), StateCmd_t> op(delay, "delete", "delete Filter (only dynamic filter can be deleted)",
                                               CMD_NONE, CMD_DELETE);
    (void)op.res(
        [](int x, const char* i, ViewMode_t v, unsigned d, StateCmd_t c) {
            ShowFilterDetails(x, i, v, d, c);
            return 0;
        },
        0);
}

}  // namespace MON
