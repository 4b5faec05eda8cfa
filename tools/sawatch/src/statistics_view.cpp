// "-s": one pass of each statistics request on the "Monitor" session, the
// chosen tables in one two-column table, the summaries, the node's mode and
// the daemon's start time.
#include "sawatch/statistics_view.h"

#include <time.h>

#include <memory>

#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_localizer.h"

namespace MON {

namespace {

// Both columns get this width, counted in bytes; the table form wraps a longer value onto further
// lines of the same row.
constexpr unsigned kColumnWidth = 30;

// The view's own row is reused for each pair: setting cells 0 and 1 overwrites the previous texts,
// and PrintRow has already written them out by then.
void printRows(ConsoleTableViewWrap& view, const StatRows& rows) {
    for (const StatRow& row : rows) {
        view.row.View_SetText(0, row.first.c_str());
        view.row.View_SetText(1, row.second.c_str());
        view.PrintRow(view.row);
    }
}

// One pass; a request that finished in it is completed, so that its record shows.
void onePass(synchronizable_t& request, BridgeSession* session) {
    // A result other than 0 leaves the request uncompleted. The result of doneRequests is dropped
    // on purpose, since the view functions test stats.shown themselves.
    if (request.processRequests(session) == 0) (void)request.doneRequests(0, true);
}

// A 32-bit answer of the daemon on the "Monitor" session; false when there
// is no session or the daemon refused. A shorter reply throws CommandStreamError.
bool askWord(ModuleIdType module, long command, uint32_t& value) {
    // The session is looked up again on each call rather than passed in, so this works without any
    // state of ShowStatistics.
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return false;
    std::string reply;
    // The command carries no payload. On a refusal value is left as the caller set it, which is
    // why callers start it at 0 and use it only after true.
    if (!session->__SendCommand(module, command, "", 0, &reply)) return false;
    CommandStreamIn in(reply);
    in >> value;
    return true;
}

// A mode above 2 gives an empty text, not an error, so the caller then prints its "HA mode: "
// label with nothing after it.
const char* modeText(uint32_t mode) {
    switch (mode) {
        case 0: return LC::getstr_EN_RU("single", "одиночный");
        case 1: return LC::getstr_EN_RU("passive", "пассивный");
        case 2: return LC::getstr_EN_RU("active", "активный");
        default: return "";
    }
}

}  // namespace

namespace IPsec {
void total_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats) {
    if (stats.shown != nullptr) printRows(view, IPsecDispatcherRows(*stats.shown));
}
void sapairs_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const count_Stats& stats) {
    // The text goes through "%s" so that a percent sign in it is not taken for a format. The
    // temporary string lives until the call ends, so c_str() stays valid.
    if (stats.shown != nullptr) cli_printf("%s", IPsecSummary(*stats.shown, view.count).c_str());
}
}  // namespace IPsec

namespace FiltDB {
void fhstats_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const fhstats_Stats& stats) {
    if (stats.shown != nullptr) printRows(view, FilterCacheRows(*stats.shown));
}
void count_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const count_Stats& stats) {
    if (stats.shown != nullptr) cli_printf("%s", FilterSummary(*stats.shown, view.count).c_str());
}
}  // namespace FiltDB

namespace IKE {
void ikev1_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats) {
    if (stats.shown != nullptr) printRows(view, Ike1Rows(*stats.shown));
}
void ikev2_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats) {
    if (stats.shown != nullptr) printRows(view, Ike2Rows(*stats.shown));
}
void ikev1_count_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const total_Stats& stats) {
    if (stats.shown != nullptr) cli_printf("%s", Ike1Summary(*stats.shown, view.count).c_str());
}
void ikev2_count_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const total_Stats& stats) {
    if (stats.shown != nullptr) cli_printf("%s", Ike2Summary(*stats.shown, view.count).c_str());
}
}  // namespace IKE

namespace HA {
void total_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats) {
    if (stats.shown != nullptr) printRows(view, HaRows(*stats.shown));
}
}  // namespace HA

// The first argument is unused. Without a session nothing at all is printed, not even the table
// header.
void ShowStatistics(int, ShowStatsMode mode) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return;
    ConsoleTableViewWrap table;
    table.AddColumn(LC::getstr_EN_RU("param", "параметр"), kColumnWidth);
    table.AddColumn(LC::getstr_EN_RU("value", "значение"), kColumnWidth);
    table.PrintHeader();

    IPsec::total_Stats dispatcher;
    IPsec::count_Stats sas;
    IKE::total_Stats ike;
    FiltDB::count_Stats filters;
    // These three run whatever the mode is, because the summaries at the end use them. The single
    // IKE pass feeds two tables and two summaries, so all four show the same sample.
    onePass(sas, session);
    onePass(filters, session);
    onePass(ike, session);

    // Every table after the first one tried is set apart, printed or not.
    bool first = true;
    // Called once per chosen table, before its request runs. With STATS_IKE1 and STATS_HA set,
    // IKE1 gets no line above it and HA gets one, even if HA then has no rows.
    auto next = [&first, &table] {
        if (!first) table.PrintLine();
        first = false;
    };
    if (mode & STATS_IPSEC) {
        next();
        // No summary needs the dispatcher record, so it is requested only when its table is
        // chosen. The HA and filter cache records below follow the same rule.
        onePass(dispatcher, session);
        IPsec::total_ViewStatistics(nullptr, 0, table, dispatcher);
    }
    if (mode & STATS_IKE1) {
        next();
        IKE::ikev1_ViewStatistics(nullptr, 0, table, ike);
    }
    if (mode & STATS_IKE2) {
        next();
        IKE::ikev2_ViewStatistics(nullptr, 0, table, ike);
    }
    if (mode & STATS_HA) {
        next();
        std::unique_ptr<HA::total_Stats> ha(new HA::total_Stats);
        onePass(*ha, session);
        HA::total_ViewStatistics(nullptr, 0, table, *ha);
    }
    if (mode & STATS_FCACHE) {
        next();
        std::unique_ptr<FiltDB::fhstats_Stats> cache(new FiltDB::fhstats_Stats);
        onePass(*cache, session);
        FiltDB::fhstats_ViewStatistics(nullptr, 0, table, *cache);
    }

    cli_printf("\n");
    // One line view is handed to all four summaries, so they share its count member; a new object
    // for each would start that count afresh.
    ConsoleLineViewWrap line;
    IKE::ikev1_count_ViewStatistics(nullptr, 0, line, ike);
    IKE::ikev2_count_ViewStatistics(nullptr, 0, line, ike);
    IPsec::sapairs_ViewStatistics(nullptr, 0, line, sas);
    FiltDB::count_ViewStatistics(nullptr, 0, line, filters);

    uint32_t haMode = 0;
    // A session that is missing or refuses just leaves this part out. A reply too short for the
    // word throws through this function, and the start time below is then not printed.
    if (askWord(bridge::module::Cluster, 3, haMode)) {
        cli_printf("\n");
        cli_printf("%s%s\n", LC::getstr_EN_RU("HA mode: ", "HA режим: "), modeText(haMode));
    }

    uint32_t started = 0;
    if (askWord(bridge::module::ProductInfo, 1, started)) {
        const time_t now = time(nullptr);
        // The start time comes from the daemon and now from the local clock, which may be behind.
        // With started 1000, now 4600 gives 3600 seconds, while now 990 gives 0 instead of a
        // negative time.
        const long worked = now < static_cast<time_t>(started) ? 0 : static_cast<long>(now - started);
        fmt_t f;
        cli_printf("\n");
        cli_printf("%s%s\n", LC::getstr_EN_RU("tunneld started at: ", "tunneld стартовал в: "),
                   f.format_time_string(started));
        cli_printf("%s%s\n", LC::getstr_EN_RU("       worked: ", "       проработал: "), f.WorkTimeToStr(worked));
    }
}

}  // namespace MON
