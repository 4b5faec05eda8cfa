// The statistics records of "-s" as the daemon's listeners and the packet
// module send them, and the rows and summary lines printed from them. A
// record is taken only at its exact size and read field by field at its
// offsets (little-endian), never by laying a host struct over the reply.
// Nothing here talks to the daemon or to the console.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "sawatch/monitor_utils.h"

// The packet dispatcher's counters (module 3 command 6): twenty u64 at
// offsets 0, 8 .. 152, kept in wire order.
struct _disp_stat {
    static constexpr size_t kWireSize = 160;
    uint64_t c[20] = {};
    // The counter at byte offset off.
    uint64_t at(size_t off) const { return c[off / 8]; }
};

// The IPsec SA counts (module 3 command 5): six u32.
struct IPsecStatistics_t {
    static constexpr size_t kWireSize = 24;
    uint32_t esp = 0, ah = 0, ipcomp = 0, bundles = 0, other[2] = {};
};

// The filter counts (module 4 command 4): four u32.
struct FiltDBStatistics_t {
    static constexpr size_t kWireSize = 16;
    uint32_t alt = 0, main = 0, dynamic = 0, deleted = 0;
};

// The filter hash cache's counters (module 4 command 5).
struct _filth_stats {
    static constexpr size_t kWireSize = 120;
    uint32_t linesPerTable = 0;
    uint32_t entriesPerLine = 0;
    uint16_t tables = 0;
    uint16_t fixedBytes = 0;
    uint16_t bytesPerLine = 0;
    uint16_t bytesPerEntry = 0;
    uint64_t validityTag = 0;
    uint64_t allocated = 0;
    uint64_t live = 0;
    uint64_t dead = 0;
    uint64_t deadReused = 0;
    uint64_t lineReused = 0;
    uint64_t fullLines = 0;
    uint64_t emptyLines = 0;
    uint64_t collisions = 0;
};

namespace HA {

// The cluster's counters (module 19 command 4): per mode the times it was
// last entered and left and how often it was entered, then ten message
// blocks, each side (sent, then received) with messages, bytes and errors.
struct totalstats_t {
    static constexpr size_t kWireSize = 516;
    enum Mode { SINGLE, ACTIVE, PASSIVE };
    enum Block {
        TOTAL,
        CREATE_SA,
        UPDATE_SA,
        DELETE_SA,
        REQUEST_SA_LIST,
        GET_SA,
        UNKNOWN,
        CFG_SYNC,
        CFG_DELETE,
        CFG_CLEAR,
        kBlocks
    };
    struct Side {
        uint64_t messages = 0, bytes = 0, errors = 0;
    };
    struct Messages {
        Side sent, received;
    };
    struct ModeTimes {
        uint32_t started = 0, stopped = 0, count = 0;
    };
    ModeTimes modes[3];
    Messages blocks[kBlocks];
};

}  // namespace HA

namespace MON {

// The IKE engine's counters (module 2 command 5) are MON::IkeInfo: 436 bytes
// of u32, read by word.
constexpr size_t kIkeInfoWireSize = 436;
static_assert(IkeInfo::kWords * 4 == kIkeInfoWireSize, "the IKE counter block is 109 words");

// Each decoder fills out from a reply of exactly the record's size and
// returns true; any other size leaves out as it was and returns false.
bool DecodeStats(const std::string& reply, _disp_stat& out);
bool DecodeStats(const std::string& reply, ::IPsecStatistics_t& out);
bool DecodeStats(const std::string& reply, FiltDBStatistics_t& out);
bool DecodeStats(const std::string& reply, _filth_stats& out);
bool DecodeStats(const std::string& reply, HA::totalstats_t& out);
bool DecodeStats(const std::string& reply, IkeInfo& out);

// One printed row of a statistics table: label and value, already chosen
// for the monitor's language. The first row of a table is its title with an
// empty value; rows whose value is empty (time rows at 0) are left out.
typedef std::pair<std::string, std::string> StatRow;
typedef std::vector<StatRow> StatRows;

StatRows IPsecDispatcherRows(const _disp_stat& record);
StatRows Ike1Rows(const IkeInfo& record);
StatRows Ike2Rows(const IkeInfo& record);
StatRows HaRows(const HA::totalstats_t& record);
StatRows FilterCacheRows(const _filth_stats& record);

// The summary lines ("IKEv1:\tinit: 2, resp: 1\n"); count is the number of
// values printed on the line, set to 0 first.
std::string Ike1Summary(const IkeInfo& record, unsigned& count);
std::string Ike2Summary(const IkeInfo& record, unsigned& count);
std::string IPsecSummary(const ::IPsecStatistics_t& record, unsigned& count);
std::string FilterSummary(const FiltDBStatistics_t& record, unsigned& count);

// The empty text for 0, else what method makes of v.
const char* NotZero(uint32_t v, fmt_t& fmt, const char* (fmt_t::*method)(unsigned));

}  // namespace MON
