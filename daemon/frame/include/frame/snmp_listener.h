// Bridge module 15: the packet dispatcher's counters and the product's
// identity for the SNMP agent extension, one scalar per command.
#pragma once

#include <stdint.h>

#include "frame/mrv_status.h"

// The dispatcher's statistics record: ten outbound, then ten inbound counters.
struct disp_stat_record_t {
    uint64_t out[10];
    uint64_t in[10];
};

namespace snmp {

// Creates and registers the listener: 0, or 9 when module 15 is taken.
[[nodiscard]] MRV_STATUS init();
void fini();

// Where the counters come from: the kernel stage installs its reader while
// the link is up; without one (or when it fails) every counter command is
// refused.
typedef bool (*statistics_reader_t)(disp_stat_record_t* record);
void SetStatisticsReader(statistics_reader_t reader);

}  // namespace snmp
