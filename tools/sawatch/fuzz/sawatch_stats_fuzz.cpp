// Arbitrary replies through the statistics requests and views and through
// the ALG proxy list and record decoders. The first byte chooses the reply
// (its high bit the language); a statistics record of the wrong size must be
// refused and leave its view nothing to show, a cut ALG reply must end in
// the stream error and change nothing, and nothing may crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "cmdlink/stream.h"
#include "sawatch/algproxy_view.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/statistics_view.h"

namespace {

// A request of the view's kind takes the reply; the view prints from it.
template <class Request, class View, class Print>
void statsView(const std::string& reply, size_t size, Print print) {
    Request request;
    const bool taken = request.parseResp(true, reply);
    if (taken != (reply.size() == size)) abort();
    if (taken) {
        unsigned budget = 0;
        (void)request.commandDone(budget);
    }
    if (!taken && request.shown != nullptr) abort();
    View view;
    print(view, request);
}

ConsoleTableViewWrap& columns(ConsoleTableViewWrap& table) {
    table.AddColumn("param", 30);
    table.AddColumn("value", 30);
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size == 0) return 0;
    MON::LC::setlang(data[0] & 0x80 ? MON::LC::LANG_RU : MON::LC::LANG_EN);
    const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] & 0x7f) {
        case 0:
            statsView<MON::IPsec::total_Stats, ConsoleTableViewWrap>(
                reply, 160, [](auto& v, auto& r) { MON::IPsec::total_ViewStatistics(nullptr, 0, columns(v), r); });
            break;
        case 1:
            statsView<MON::IKE::total_Stats, ConsoleTableViewWrap>(reply, 436, [](auto& v, auto& r) {
                MON::IKE::ikev1_ViewStatistics(nullptr, 0, columns(v), r);
                MON::IKE::ikev2_ViewStatistics(nullptr, 0, v, r);
            });
            statsView<MON::IKE::total_Stats, ConsoleLineViewWrap>(reply, 436, [](auto& v, auto& r) {
                MON::IKE::ikev1_count_ViewStatistics(nullptr, 0, v, r);
                MON::IKE::ikev2_count_ViewStatistics(nullptr, 0, v, r);
            });
            break;
        case 2:
            statsView<MON::HA::total_Stats, ConsoleTableViewWrap>(
                reply, 516, [](auto& v, auto& r) { MON::HA::total_ViewStatistics(nullptr, 0, columns(v), r); });
            break;
        case 3:
            statsView<MON::FiltDB::fhstats_Stats, ConsoleTableViewWrap>(
                reply, 120, [](auto& v, auto& r) { MON::FiltDB::fhstats_ViewStatistics(nullptr, 0, columns(v), r); });
            break;
        case 4:
            statsView<MON::IPsec::count_Stats, ConsoleLineViewWrap>(
                reply, 24, [](auto& v, auto& r) { MON::IPsec::sapairs_ViewStatistics(nullptr, 0, v, r); });
            break;
        case 5:
            statsView<MON::FiltDB::count_Stats, ConsoleLineViewWrap>(
                reply, 16, [](auto& v, auto& r) { MON::FiltDB::count_ViewStatistics(nullptr, 0, v, r); });
            break;
        case 6: {
            // The list reply: created ids, then maybe deleted ids.
            AlgProxyEnumerator list;
            try {
                (void)list.parseResp(true, reply);
            } catch (const CommandStreamError&) {
            }
            break;
        }
        default: {
            MON::ALGproxy::container_t record;
            record.id.text = "id";
            CommandStreamIn in(reply);
            try {
                AlgProxyEnumerator::ClientGet(in, record);
            } catch (const CommandStreamError&) {
                // A cut record changes nothing.
                if (!record.Version.empty() || record.started || record.updates != 0) abort();
                return 0;
            }
            ConsoleTableViewDetails table;
            (void)MON::ALGproxy::ClientViewDetails(table, record, 0);
            ConsoleListViewWrap lines;
            (void)MON::ALGproxy::ClientViewDetails(lines, record, 0);
            break;
        }
    }
    return 0;
}
