// Bridge module 15. Each counter command reads a fresh record; commands 21 to
// 27 answer from the product identity and never need the kernel.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "cmdlink/stream.h"
#include "frame/snmp_listener.h"
#include "listener_base.h"
#include "prodinfo.h"

namespace {

const ModuleIdType kModule = 15;

enum Side { OUT, IN };
struct counter_row {
    Side side;
    int index;
};
// Commands 0 to 20 as rows of counters to add (modulo 2^64); -1 ends a row.
const counter_row kCounters[21][4] = {
    {{OUT, 0}, {OUT, -1}},                   // 0
    {{IN, 0}, {OUT, -1}},                    // 1
    {{OUT, 1}, {OUT, -1}},                   // 2
    {{IN, 1}, {OUT, -1}},                    // 3
    {{OUT, 2}, {OUT, -1}},                   // 4
    {{IN, 2}, {OUT, -1}},                    // 5
    {{OUT, 5}, {OUT, -1}},                   // 6
    {{IN, 5}, {OUT, -1}},                    // 7
    {{OUT, 3}, {OUT, -1}},                   // 8
    {{IN, 3}, {OUT, -1}},                    // 9
    {{IN, 4}, {IN, 8}, {IN, 9}, {OUT, -1}},  // 10
    {{OUT, 4}, {OUT, -1}},                   // 11
    {{IN, 4}, {IN, 8}, {IN, 9}, {OUT, 4}},   // 12
    {{IN, 6}, {OUT, -1}},                    // 13
    {{OUT, 6}, {OUT, -1}},                   // 14
    {{OUT, 7}, {OUT, -1}},                   // 15
    {{OUT, 8}, {OUT, -1}},                   // 16
    {{IN, 8}, {OUT, -1}},                    // 17
    {{IN, 9}, {OUT, -1}},                    // 18
    {{IN, 7}, {OUT, -1}},                    // 19
    {{OUT, 9}, {OUT, -1}},                   // 20
};
enum IdentityCommand { PRODUCT_NAME = 21, ONE = 22, THREE = 23, MAJOR = 24, MINOR = 25, BUILD = 26, ZERO = 27 };

std::atomic<snmp::statistics_reader_t> g_reader{nullptr};

uint64_t sum(const disp_stat_record_t& record, const counter_row* row) {
    uint64_t total = 0;
    for (int i = 0; i < 4 && row[i].index >= 0; ++i)
        total += row[i].side == OUT ? record.out[row[i].index] : record.in[row[i].index];
    return total;
}

int32_t version_part(int which) {
    int major = 0, minor = 0;
    sscanf(productVersion(), "%d.%d", &major, &minor);
    return which == 0 ? major : minor;
}

class SnmpListener : public RegisteredListener {
public:
    SnmpListener() : RegisteredListener(kModule) {}
    ~SnmpListener() override { Unregister(); }

    bool ExecCommand(BridgeSession&, long command, const std::string&, std::string& out) override {
        CommandStreamOut reply(out);
        if (command >= 0 && command <= 20) {
            snmp::statistics_reader_t reader = g_reader.load();
            disp_stat_record_t record;
            if (reader == nullptr || !reader(&record)) return false;
            reply << sum(record, kCounters[command]);
            return true;
        }
        switch (command) {
            case PRODUCT_NAME: {
                const char* name = productName();
                reply.appendRaw(name, std::char_traits<char>::length(name));
                return true;
            }
            case ONE: reply << int32_t(1); return true;
            case THREE: reply << int32_t(3); return true;
            case MAJOR: reply << version_part(0); return true;
            case MINOR: reply << version_part(1); return true;
            case BUILD: reply << static_cast<int32_t>(strtol(productBuild(), nullptr, 10)); return true;
            case ZERO: reply << int32_t(0); return true;
            default: return false;
        }
    }
};

std::unique_ptr<SnmpListener> g_listener;

}  // namespace

namespace snmp {

MRV_STATUS init() {
    std::unique_ptr<SnmpListener> listener(new SnmpListener);
    if (!listener->Register()) return MRV_FAILED;
    g_listener = std::move(listener);
    return MRV_OK;
}

void fini() { g_listener.reset(); }

void SetStatisticsReader(statistics_reader_t reader) { g_reader = reader; }

}  // namespace snmp
