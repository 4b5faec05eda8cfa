// Bridge payloads of modules 3 and 18 over a small storage: byte 0 picks the
// module (even 3, odd 18), bytes 1-2 the command, the rest is the payload.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cmdlink/stream.h"
#include "kernel/kern_calls.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_monitor.h"

namespace {

// Feeds arbitrary commands and payloads to two command listeners, with the kernel calls replaced
// by stubs that refuse kills and return zeroed statistics. The storage is filled once, on the
// first input, and lives as long as the process, so a change made by one input is seen by the
// next.
bool no_kill(uint32_t) { return false; }
bool zero_in(uint32_t, uint8_t* out) {
    memset(out, 0, LPSADB::IN_STAT_SIZE);
    return true;
}
bool zero_out(uint32_t, uint8_t* out) {
    memset(out, 0, LPSADB::OUT_STAT_SIZE);
    return true;
}

// Derives distinct SA indexes from the pair index: pair 5 gets 10 inbound and 11 outbound. The
// outbound SPI is the inbound one plus 1.
LPSADB::sa_pair_t* pair(uint32_t bundle, uint32_t slot, uint8_t proto, uint32_t spi) {
    auto* p = new LPSADB::sa_pair_t(bundle * 4 + slot);
    p->in.proto = p->out.proto = proto;
    p->in.sa_idx = p->index * 2;
    p->out.sa_idx = p->index * 2 + 1;
    p->in.spi = spi;
    p->out.spi = spi + 1;
    return p;
}

bool zero_disp(uint8_t* out) {
    memset(out, 0, DISP_STATS_SIZE);
    return true;
}

void populate() {
    LPSADB::kernel_disp_stat_get = zero_disp;
    LPSADB::kernel_sa_kill = no_kill;
    LPSADB::kernel_in_stat_get = zero_in;
    LPSADB::kernel_out_stat_get = zero_out;
    LPSADB::write_lock_t lock;
    for (uint32_t i = 0; i < 3; ++i) {
        auto* b = new LPSADB::sa_bundle_t;
        b->index = lock.get_next_index();
        b->esp = pair(b->index, LPSADB::SLOT_ESP, LPSADB::PROTO_ESP, 0x1000 + i);
        b->esp->bundle = b;
        // Only the second bundle has an IPcomp pair, so commands meet both shapes.
        if (i == 1) {
            b->ipcomp = pair(b->index, LPSADB::SLOT_IPCOMP, LPSADB::PROTO_IPCOMP, 0x0401);
            b->ipcomp->bundle = b;
        }
        b->filter = 1;
        b->rule = 1;
        IkeId peer;
        lock.sa_bundle_insert(b, 7 + i, peer, IkeIpPort(0x0A000001 + i, 500), no_log_ident());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LPSADB::IPsecSAInfoCmdListener* sa = [] {
        populate();
        return new LPSADB::IPsecSAInfoCmdListener;
    }();
    static LPSADB::SnmpIPsecSAInfoCmdListener snmp;
    if (size < 3) return 0;
    // Low byte first: 0x34, 0x12 give command 0x1234.
    const long command = data[1] | data[2] << 8;
    const std::string in(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string out;
    BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    try {
        if (data[0] & 1)
            (void)snmp.ExecCommand(session, command, in, out);  // only a crash counts here
        else
            (void)sa->ExecCommand(session, command, in, out);  // only a crash counts here
    } catch (const CommandStreamError&) {
    }
    // Also reached after a caught stream error, and while session still exists.
    sa->OnCloseSession(&session);
    return 0;
}
