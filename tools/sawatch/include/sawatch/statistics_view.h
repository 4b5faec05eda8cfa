// "-s": the statistics requests, the views that print their records, and
// the command that fetches them once over the "Monitor" session and prints
// the chosen tables, the four summaries, the node's mode and the daemon's
// start and running time.
#pragma once

#include <string>

#include "cmdlink/protocol.h"
#include "sawatch/monitor_main.h"
#include "sawatch/monitor_sync.h"
#include "sawatch/statistics_tables.h"
#include "sawatch/tableview.h"

namespace MON {

// One statistics record's request: its own queue, into which it places
// itself. The record shows only once a pass took a reply of exactly the
// record's size and the request was completed.
template <class R, ModuleIdType Module, long Command>
class UpdateStatsCommand_t : public AsyncCommand_t, public synchronizable_t {
public:
    UpdateStatsCommand_t() : buffer(new R) {
        link.data = this;
        queue.append(&link);
    }
    ~UpdateStatsCommand_t() override {
        link.unlink();
        delete buffer;
    }

    void formCmd(ModuleIdType& module, long& command, std::string&) override {
        module = Module;
        command = Command;
    }
    // A refusal or a reply of another size keeps the request waiting.
    bool parseResp(bool ok, const std::string& reply) override { return ok && DecodeStats(reply, *buffer); }
    bool commandDone(unsigned&) override {
        shown = buffer;
        return true;
    }
    bool isAlive() override { return true; }

    request_link_t link;
    R* buffer;
    const R* shown = nullptr;
};

namespace IPsec {
class count_Stats : public UpdateStatsCommand_t<::IPsecStatistics_t, bridge::module::IpsecSa, 5> {};
class total_Stats : public UpdateStatsCommand_t<_disp_stat, bridge::module::IpsecSa, 6> {};
void total_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats);
void sapairs_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const count_Stats& stats);
}  // namespace IPsec

namespace FiltDB {
class count_Stats : public UpdateStatsCommand_t<FiltDBStatistics_t, bridge::module::Filters, 4> {};
class fhstats_Stats : public UpdateStatsCommand_t<_filth_stats, bridge::module::Filters, 5> {};
void fhstats_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const fhstats_Stats& stats);
void count_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const count_Stats& stats);
}  // namespace FiltDB

namespace IKE {
class total_Stats : public UpdateStatsCommand_t<IkeInfo, bridge::module::Ike, 5> {};
void ikev1_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats);
void ikev2_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats);
void ikev1_count_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const total_Stats& stats);
void ikev2_count_ViewStatistics(void*, unsigned, ConsoleLineViewWrap& view, const total_Stats& stats);
}  // namespace IKE

namespace HA {
class total_Stats : public UpdateStatsCommand_t<::HA::totalstats_t, bridge::module::Cluster, 4> {};
void total_ViewStatistics(void*, unsigned, ConsoleTableViewWrap& view, const total_Stats& stats);
}  // namespace HA

// Runs "-s" with the selection; the integer is not used.
void ShowStatistics(int, ShowStatsMode mode);

}  // namespace MON
