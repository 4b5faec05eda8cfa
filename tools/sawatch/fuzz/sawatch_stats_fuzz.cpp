// Arbitrary replies through the statistics decoders and the rows and
// summaries printed from them, and through the ALG proxy record decoder.
// The first byte chooses the record; a record of the wrong size must be
// refused and leave nothing to show, a cut ALG record must end in the
// stream error, and nothing may crash.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cmdlink/stream.h"
#include "sawatch/algproxy_record.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/statistics_tables.h"

namespace {

template <class R, class F>
void table(const std::string& reply, size_t size, F rows) {
    R r;
    const bool taken = MON::DecodeStats(reply, r);
    if (taken != (reply.size() == size)) abort();
    if (taken) (void)rows(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MON::LC::setlang(data[0] & 0x80 ? MON::LC::LANG_RU : MON::LC::LANG_EN);
    const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    unsigned count = 0;
    switch (data[0] & 0x7f) {
        case 0: table<_disp_stat>(reply, 160, MON::IPsecDispatcherRows); break;
        case 1:
            table<MON::IkeInfo>(reply, 436, [&count](const MON::IkeInfo& r) {
                return MON::Ike1Rows(r).size() + MON::Ike2Rows(r).size() + MON::Ike1Summary(r, count).size() +
                       MON::Ike2Summary(r, count).size();
            });
            break;
        case 2: table<HA::totalstats_t>(reply, 516, MON::HaRows); break;
        case 3: table<_filth_stats>(reply, 120, MON::FilterCacheRows); break;
        case 4:
            table<::IPsecStatistics_t>(reply, 24,
                                       [&count](const ::IPsecStatistics_t& r) { return MON::IPsecSummary(r, count); });
            break;
        case 5:
            table<FiltDBStatistics_t>(reply, 16,
                                      [&count](const FiltDBStatistics_t& r) { return MON::FilterSummary(r, count); });
            break;
        default: {
            MON::ALGproxy::status_t status;
            CommandStreamIn in(reply);
            try {
                MON::ALGproxy::DecodeStatus(in, status);
            } catch (const CommandStreamError&) {
                // A cut record changes nothing.
                if (!status.Version.empty() || status.started) abort();
                return 0;
            }
            (void)MON::ALGproxy::DetailRows("id", status);
            break;
        }
    }
    return 0;
}
