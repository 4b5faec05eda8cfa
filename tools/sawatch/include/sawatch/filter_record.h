// The monitor's record of one filter of the daemon's filter database, as the
// filter listener (module 4) answers an item (command 2) or details (command
// 3) request: the raw members read field by field, the texts built from them
// while decoding, the per-second rates from two samples, and the views that
// print a record (table row, line, details rows).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "sawatch/monitor_opers.h"
#include "sawatch/monitor_requests.h"
#include "sawatch/monitor_utils.h"

class ConsoleTableViewWrap;

namespace MON {
namespace FiltDB {

// A filter's id on the wire: two 32-bit words, the dynamic flag byte and
// three bytes of padding. The monitor's map orders by the flag byte, then the
// second word, then the first one.
struct filter_id_t {
    static constexpr uint32_t kWireSize = 12;
    uint32_t w[2] = {0, 0};
    uint8_t dynamic = 0;

    bool operator<(const filter_id_t& o) const {
        if (dynamic != o.dynamic) return dynamic < o.dynamic;
        if (w[1] != o.w[1]) return w[1] < o.w[1];
        return w[0] < o.w[0];
    }
    bool operator==(const filter_id_t& o) const { return dynamic == o.dynamic && w[0] == o.w[0] && w[1] == o.w[1]; }
    bool operator!=(const filter_id_t& o) const { return !(*this == o); }

    // Reads kWireSize bytes; the stream error before anything is taken when fewer remain.
    void read(CommandStreamIn& in);
    void write(std::string& out) const;
};

// Found by lookup at the list and item requests' instantiation.
inline void readId(CommandStreamIn& in, filter_id_t& id) { id.read(in); }
inline void writeId(std::string& out, const filter_id_t& id) { id.write(out); }

// The 80-byte statistics block in wire order.
struct stats_t {
    static constexpr uint32_t kWireSize = 80;
    uint64_t pkt_in = 0, pkt_out = 0, bytes_in = 0, bytes_out = 0;
    uint64_t drop_in = 0, drop_out = 0, miss_in = 0, miss_out = 0;
    uint64_t fh_count = 0;
    uint32_t unused = 0;
    uint32_t ttl = 0;

    // Reads the whole block, or throws CommandStreamError before reading any of it.
    void read(CommandStreamIn& in);
};

// The seam through which the decoder reads the time (seconds since the
// epoch); tests install their own clock, null restores the system clock.
struct clock_ops_t {
    uint32_t (*now)(void* context);
    void* context;
};
void SetClock(const clock_ops_t* ops);
uint32_t ClockNow();

template <class T>
using FxArr = std::vector<T>;

struct container_t : container_header_t<filter_id_t> {
    filter_id_t parentid;
    std::string name;
    std::string action;
    LogLevel_t log_level = 0;
    uint32_t flags = 0;
    std::string flags_str;
    std::string comment;
    std::string if_names;
    FxArr<_sel_range> selector_src, selector_src_fw_in, selector_src_fw_out;
    std::string srcsel_as_str;
    FxArr<_sel_range> selector_dst, selector_dst_fw_in, selector_dst_fw_out;
    std::string dstsel_as_str;
    bool is_loaded = false;
    uint32_t first_time = 0;
    int32_t diff_time = 0;
    stats_t stats;
    stats_t first_stats;
    std::string fwprocs;
    uint32_t order = 0;

    // Decodes one record into record. The parts that only a first reply
    // carries are read when record.updates is 0. A reply that ends before a
    // field throws CommandStreamError at that field: the fields read before
    // keep their new values, and `updates` is unchanged.
    static void ClientGet(CommandStreamIn& in, container_t& record);
};

// "DROP", "PASS", ... by the action code; "UNDEFINED" outside 1 to 5.
const char* ActionText(uint32_t code);
// "Disabled", "Events", "Details", "Debug"; "UNDEFINED" outside 0 to 3.
const char* LogLevelText(LogLevel_t level);
// The name, ", ttl: N" when the TTL is not 0, " (flags)" when there are flags.
std::string NameText(const container_t& record);
// Counter growth since the previous sample (modulo 2^64) per second; false
// when there is no previous sample (diff_time 0).
bool Rate(const container_t& record, uint64_t stats_t::*counter, float& rate);

struct clitable_View {
    // The columns "Name" 56, "Action" 12, "Log level" 12.
    static void ClientViewHeader(ConsoleTableViewWrap& view, unsigned unused);
    // The three cells from column first on, printing the row at the table's last column.
    static void ClientViewData(ConsoleTableViewWrap& view, const container_t& record, unsigned first);
};

struct guitable_View {
    // The details rows; instantiated for ConsoleTableViewDetails,
    // ConsoleTableViewWrap and ConsoleListViewWrap. Returns count.
    template <class View>
    static unsigned ClientViewDetails(View& view, const container_t& record, void* context, unsigned count);
};

// One details row: label and value (rows with an empty value are not handed out).
typedef void (*detail_row_fn)(void* sink, const char* label, const char* value);
void ForEachDetailRow(const container_t& record, detail_row_fn row, void* sink);

}  // namespace FiltDB
}  // namespace MON
