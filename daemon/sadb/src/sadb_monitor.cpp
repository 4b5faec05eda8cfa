// Bridge modules 3 and 18 over the SA storage and the kernel's counters.
#include "sadb/sadb_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "cmdlink/stream.h"
#include "hexcodec.h"
#include "ike/ike_interface.h"
#include "kernel/kern_calls.h"
#include "sadb/sadb_delete.h"

namespace LPSADB {

// All kernel counter reads in this code go through these three pointers, so repointing one changes
// the source for both bridge modules. A false return means the buffer must not be used.
bool (*kernel_in_stat_get)(uint32_t, uint8_t*) = mrv_in_sa_stat_get;
bool (*kernel_out_stat_get)(uint32_t, uint8_t*) = mrv_out_sa_stat_get;
bool (*kernel_disp_stat_get)(uint8_t*) = mrv_disp_stat_get;

namespace {

constexpr ModuleIdType kModuleSa = 3, kModuleSnmp = 18;
constexpr uint32_t kReasonForced = 1;

IPsecSAInfoCmdListener* g_sa_listener = nullptr;
SnmpIPsecSAInfoCmdListener* g_snmp_listener = nullptr;

// A 16-bit zero follows the flags and each port. The pads are part of the record layout, so
// dropping one shifts everything after it.
void write_endpoints(CommandStreamOut& s, const sa_bundle_t& b) {
    const uint16_t pad = 0;
    s << b.mode << b.flags << pad << b.local.address << b.local.port << pad << b.remote.address << b.remote.port << pad;
}

// One selector field by field: the ports of an ICMP selector hold the type in
// their high byte and the code in the low one, and go out as the bytes first
// type, first code, last type, last code.
void write_selector(CommandStreamOut& s, const IkeSingleTrSel& sel) {
    s << sel.kind << sel.protocol << (uint16_t)0 << sel.first << sel.second;
    // Splitting by shifts keeps type before code whatever byte order the stream gives 16-bit
    // values: a portFrom of 0x0301 goes out as 3, then 1.
    if (sel.protocol == IPPROTO_ICMP)
        s << (uint8_t)(sel.portFrom >> 8) << (uint8_t)sel.portFrom << (uint8_t)(sel.portTo >> 8) << (uint8_t)sel.portTo;
    else
        s << sel.portFrom << sel.portTo;
}

// The first selector is stored apart from the further ones, hence the 1 in the count: two further
// selectors give a count of 3 and three selectors after it.
void write_side(CommandStreamOut& s, const IkeTrSel& t, unsigned side) {
    s << (uint32_t)(1 + t.further[side].size());
    write_selector(s, t.first[side]);
    for (unsigned i = 0; i < t.further[side].size(); ++i) write_selector(s, t.further[side].at(i));
}

// The counters of one direction: the kernel's while the SA is there,
// otherwise the kept final ones; false when there are none.
bool in_counters(const sa_pair_t& p, uint8_t out[IN_STAT_SIZE]) {
    // Index 0 stands for no kernel SA and is never asked for. A failed kernel read also falls
    // through to the final counters.
    if (p.in.sa_idx != 0 && kernel_in_stat_get(p.in.sa_idx, out)) return true;
    if (p.in_final == nullptr) return false;
    memcpy(out, p.in_final->bytes, IN_STAT_SIZE);
    return true;
}

bool out_counters(const sa_pair_t& p, uint8_t out[OUT_STAT_SIZE]) {
    if (p.out.sa_idx != 0 && kernel_out_stat_get(p.out.sa_idx, out)) return true;
    if (p.out_final == nullptr) return false;
    memcpy(out, p.out_final->bytes, OUT_STAT_SIZE);
    return true;
}

// Each counter block is preceded by a presence byte, and when that is 0 no counter bytes follow,
// so a reader has to test it before skipping ahead.
void write_pair_block(CommandStreamOut& s, const sa_pair_t& p) {
    s << p.index << p.rule_text << p.in.spi << p.out.spi << p.rekey_spi << p.created << p.in.soft_time << p.in.hard_time
      << p.in.soft_bytes << p.in.hard_bytes << p.in.log_level;
    uint8_t in[IN_STAT_SIZE], out[OUT_STAT_SIZE];
    const bool has_in = in_counters(p, in);
    s << (uint8_t)has_in;
    if (has_in) s.appendRaw(in, sizeof in);
    const bool has_out = out_counters(p, out);
    s << (uint8_t)has_out;
    if (has_out) s.appendRaw(out, sizeof out);
    // Status 2 means there is no kernel SA in that direction; otherwise the pair's own dead mark
    // is sent.
    const uint32_t in_status = p.in.sa_idx != 0 ? p.in_dead.load() : 2u;
    const uint32_t out_status = p.out.sa_idx != 0 ? p.out_dead.load() : 2u;
    s << in_status << out_status << p.in.flags;
}

// The low two bits carry the slot and the rest the owner's index: bundle 5 with slot 2 gives row
// 22. The pair must have an owner, since the bundle pointer is followed unchecked.
uint32_t row_index(const sa_pair_t& p) { return p.bundle->index * 4 + (p.index & 3); }

uint8_t engine_proto(uint32_t slot) {
    return slot == SLOT_AH ? IKE_PROTO_AH : slot == SLOT_ESP ? IKE_PROTO_ESP : IKE_PROTO_IPCOMP;
}

}  // namespace

// The read lock is held to the end because fields are streamed straight from the bundle. An
// unknown index returns false before anything is written.
bool write_bundle_record(uint32_t index, std::string& out) {
    read_lock_t lock;
    const sa_bundle_t* b = lock.sa_bundle_get(index);
    if (b == nullptr) return false;
    CommandStreamOut s(out);
    s << b->ike_saref() << b->ike_idremote();
    write_endpoints(s, *b);
    write_side(s, b->trsel, 1);
    write_side(s, b->trsel, 0);
    s << b->ikecfg_addr << b->pfs_text << b->filter_name << b->rule_name;
    // The outbound flags and TOS come from the first pair present, in the order AH, ESP, IPcomp.
    const sa_pair_t* first = b->ah != nullptr ? b->ah : b->esp != nullptr ? b->esp : b->ipcomp;
    const uint32_t oflags = first != nullptr ? first->out.flags : 0;
    // Bits 15 and 16 are sent as a number from 0 to 3: flags of 0x10000 give 2.
    s << (uint32_t)((oflags >> 15) & 3);
    // Bit 17 says that the pair's TOS counts; without it, or without a pair, 0xFF00 is sent
    // instead.
    s << (uint16_t)((oflags & (1u << 17)) && first != nullptr ? first->out.tos : 0xFF00);
    s << (uint8_t)(b->ah != nullptr);
    if (b->ah != nullptr) {
        write_pair_block(s, *b->ah);
        s << b->ah->in.replay_window << b->ah->enc_name;
    }
    s << (uint8_t)(b->esp != nullptr);
    if (b->esp != nullptr) {
        write_pair_block(s, *b->esp);
        // The inbound flags already ended the pair block and are repeated here; the repeat is part
        // of the layout.
        s << b->esp->in.flags << b->esp->in.replay_window << b->esp->enc_name << b->esp->auth_name;
        // The endpoints are those of the pair's present owner, which can be another bundle; this
        // one serves only when the pair has no owner.
        write_endpoints(s, b->esp->bundle != nullptr ? *b->esp->bundle : *b);
    }
    s << (uint8_t)(b->ipcomp != nullptr);
    if (b->ipcomp != nullptr) {
        write_pair_block(s, *b->ipcomp);
        s << b->ipcomp->enc_name;
    }
    return true;
}

IPsecSAInfoCmdListener::IPsecSAInfoCmdListener() : CommandListener(kModuleSa) { sadb_observer_add(this); }

// Both calls run before the members are destroyed, so list_ still exists if a notification arrives
// during either of them.
IPsecSAInfoCmdListener::~IPsecSAInfoCmdListener() {
    sadb_observer_remove(this);
    DelCommandListener(this);
}

// Pending lists are looked up by session address, so a closed session must be forgotten before a
// new one can appear at the same address.
void IPsecSAInfoCmdListener::OnCloseSession(BridgeSession* session) { list_.forget(session); }

bool IPsecSAInfoCmdListener::ExecCommand(BridgeSession& session, long command, const std::string& in,
                                         std::string& out) {
    CommandStreamIn reader(in);
    switch (command) {
        case 5: {
            sadb_stats_t stats;
            {
                // The counters are copied so that the lock is released before the answer is built.
                read_lock_t lock;
                stats = lock.stats_get();
            }
            CommandStreamOut(out) << stats.esp_pairs << stats.ah_pairs << stats.ipcomp_pairs << stats.bundles
                                  << stats.bundles_created;
            return true;
        }
        case 6: {
            uint8_t stats[DISP_STATS_SIZE];
            if (!kernel_disp_stat_get(stats)) return false;
            CommandStreamOut(out).appendRaw(stats, sizeof stats);
            return true;
        }
        case 7: {
            // The two commands that act on SAs, 7 and 16, check the session before they read their
            // input.
            if (!_BridgeServerSide_AuthSession(session, kModuleSa, command)) return false;
            uint32_t index;
            reader >> index;
            return delete_bundle(index);
        }
        case 8: return true;
        case 12: {
            std::vector<uint32_t> created, deleted;
            // When take returns false, the full bundle list is sent as created. The temporary lock
            // lives to the end of the statement and so covers the whole call.
            if (!list_.take(&session, created, deleted)) read_lock_t().sa_bundle_list_get(created);
            CommandStreamOut lists(out);
            lists << created << deleted;
            return true;
        }
        case 14: {
            // Exactly 4 bytes or at least 8 (older consoles send an 8-byte id).
            if (in.size() > 4 && in.size() < 8) throw CommandStreamError();
            // Only the first 32 bits serve as the index; the rest of a longer id stays unread.
            uint32_t index;
            reader >> index;
            return write_bundle_record(index, out);
        }
        case 16: {
            if (!_BridgeServerSide_AuthSession(session, kModuleSa, command)) return false;
            uint32_t index;
            reader >> index;
            return rekey_bundle(index);
        }
        default: return false;
    }
}

// Works in three steps: note the live pairs under the lock, ask IKE to delete each with the lock
// released, then lock again and kill in the kernel what IKE refused. A bundle that is already gone
// counts as success.
bool IPsecSAInfoCmdListener::delete_bundle(uint32_t index) {
    struct Ask {
        uint32_t slot, spi;
        bool refused;
    };
    // Holds plain values, not pair pointers, because the bundle may disappear once the lock is
    // dropped.
    std::vector<Ask> asks;
    uint64_t saref = 0;
    {
        read_lock_t lock;
        const sa_bundle_t* b = lock.sa_bundle_get(index);
        if (b == nullptr) return true;
        saref = b->ike_saref();
        for (uint32_t slot = SLOT_AH; slot <= SLOT_IPCOMP; ++slot) {
            const sa_pair_t* p = b->pair(slot);
            if (p != nullptr && p->in_dead.load() == 0 && p->in.sa_idx != 0) asks.push_back({slot, p->in.spi, false});
        }
    }
    IkeRequestsInterface* ike = lp_sadb_ike_interface();
    for (Ask& a : asks)
        a.refused =
            ike == nullptr || !ike->IkeDeleteSa(saref, (IkeProtocolNumber)engine_proto(a.slot), a.spi, kReasonForced);
    read_lock_t lock;
    // The bundle is looked up afresh, as IKE may have removed it in the meantime.
    const sa_bundle_t* b = lock.sa_bundle_get(index);
    if (b == nullptr) return true;
    for (const Ask& a : asks) {
        const sa_pair_t* p = b->pair(a.slot);
        if (!a.refused || p == nullptr) continue;
        // The directions are tested separately, since either may lack a kernel SA.
        if (p->in.sa_idx != 0) lp_sadb_mrv_sa_kill(p->in.sa_idx, "in lp_sadb_kill_sa_bundle_");
        if (p->out.sa_idx != 0) lp_sadb_mrv_sa_kill(p->out.sa_idx, "out lp_sadb_kill_sa_bundle_");
    }
    return true;
}

bool IPsecSAInfoCmdListener::rekey_bundle(uint32_t index) {
    uint64_t saref;
    IkeTrSel trsel;
    FILTER_ID filter;
    IPSEC_RULE_ID rule;
    // Ordered AH, ESP, IPcomp, with the slot less one as position. A 0 tells IKE that the pair is
    // absent, dead or without an inbound kernel SA.
    uint32_t spis[3] = {0, 0, 0};
    {
        read_lock_t lock;
        const sa_bundle_t* b = lock.sa_bundle_get(index);
        // A bundle with no filter or rule gives IKE nothing to negotiate for, so the command
        // succeeds without asking.
        if (b == nullptr || b->filter == 0 || b->rule == 0) return true;
        saref = b->ike_saref();
        trsel = b->trsel;
        filter = b->filter;
        rule = b->rule;
        for (uint32_t slot = SLOT_AH; slot <= SLOT_IPCOMP; ++slot) {
            const sa_pair_t* p = b->pair(slot);
            if (p != nullptr && p->in_dead.load() == 0 && p->in.sa_idx != 0) spis[slot - 1] = p->in.spi;
        }
    }
    // The command only asks: a refused rekey leaves the bundle to its lifetimes.
    if (IkeRequestsInterface* ike = lp_sadb_ike_interface())
        (void)ike->IkeRekeySa(saref, trsel, filter, rule, spis[0], spis[1], spis[2], kReasonForced);
    return true;
}

SnmpIPsecSAInfoCmdListener::SnmpIPsecSAInfoCmdListener() : CommandListener(kModuleSnmp) {}
SnmpIPsecSAInfoCmdListener::~SnmpIPsecSAInfoCmdListener() { DelCommandListener(this); }

// Commands 300 to 303 return totals and need no input. The others work as get-next: the input is
// the previous row, and the answer is the next row, a 0 byte, a length and the value.
bool SnmpIPsecSAInfoCmdListener::ExecCommand(BridgeSession&, long command, const std::string& in, std::string& out) {
    CommandStreamOut s(out);
    if (command >= 300 && command <= 303) {
        read_lock_t lock;
        const sadb_stats_t& st = lock.stats_get();
        // The order follows the command numbers: 300 is bundles, 301 ESP, 302 AH, 303 IPcomp.
        const uint32_t values[4] = {st.bundles, st.esp_pairs, st.ah_pairs, st.ipcomp_pairs};
        s << values[command - 300];
        return true;
    }
    if (in.size() != 4) return false;
    uint32_t from;
    // The row is taken in host byte order, as it was sent; memcpy avoids relying on the string's
    // alignment.
    memcpy(&from, in.data(), 4);

    // A row is named by its present owner's index and the slot, so that a
    // shared IPcomp pair handed to a newer bundle still follows the rows
    // before it and a walk always moves on.
    read_lock_t lock;
    // Pairs lacking a kernel SA in either direction are passed over, so the counter reads below
    // have an index both ways.
    const sa_pair_t* p = lock.sa_pair_get_next(from);
    while (p != nullptr && (p->in.sa_idx == 0 || p->out.sa_idx == 0)) p = lock.sa_pair_get_next(row_index(*p));
    const bool column =
        command == 279 || (command >= 284 && command <= 287) || (command >= 289 && command <= 296) || command == 299;
    if (p == nullptr) {
        // Row 0 with a 1 byte ends the walk. This is tested before the column, so past the last
        // row even an unlisted command gets the end mark.
        s << (uint32_t)0 << (uint8_t)1;
        return true;
    }
    if (!column) return false;
    const uint32_t row = row_index(*p);
    s << row << (uint8_t)0;
    auto value = [&s](const void* data, uint32_t n) {
        s << n;
        s.appendRaw(data, n);
    };
    uint8_t in_stat[IN_STAT_SIZE] = {}, out_stat[OUT_STAT_SIZE] = {};
    if (command >= 289 && command <= 296) {
        // The buffer is cleared again because a failed read may have filled part of it. Unlike in
        // the bundle record, the kept final counters are not used here.
        if (!kernel_in_stat_get(p->in.sa_idx, in_stat)) memset(in_stat, 0, sizeof in_stat);
        if (!kernel_out_stat_get(p->out.sa_idx, out_stat)) memset(out_stat, 0, sizeof out_stat);
    }
    switch (command) {
        case 279: value(&row, 4); break;
        case 284: {
            const uint32_t a = htonl(p->bundle->remote.address);
            value(&a, 4);
            break;
        }
        case 285: {
            const uint32_t proto = p->index & 3;
            value(&proto, 4);
            break;
        }
        case 286: {
            // Each SPI in memory order.
            const std::string text = hexcodec::encode(&p->in.spi, 4) + " / " + hexcodec::encode(&p->out.spi, 4);
            value(text.c_str(), (uint32_t)text.size());
            break;
        }
        case 287: value(p->rule_text.data(), (uint32_t)p->rule_text.size()); break;
        // From 289 to 294 odd columns are outbound and even ones inbound, both at offsets 0, 8 and
        // 16. Columns 295 and 296 are inbound only.
        case 289: value(out_stat + 0, 8); break;
        case 290: value(in_stat + 0, 8); break;
        case 291: value(out_stat + 8, 8); break;
        case 292: value(in_stat + 8, 8); break;
        case 293: value(out_stat + 16, 8); break;
        case 294: value(in_stat + 16, 8); break;
        case 295: value(in_stat + 24, 8); break;
        case 296: value(in_stat + 48, 8); break;
        case 299: {
            // Widened to a 64-bit local so that the eight bytes sent are all defined whatever the
            // field's width.
            const uint64_t t = p->in.hard_time;
            value(&t, 8);
            break;
        }
        default: break;
    }
    return true;
}

// The globals are set last: if building or registering throws, the unique_ptrs delete what exists
// and the destructors unregister it.
void IPsecSAInfoCmdListener_init() {
    std::unique_ptr<IPsecSAInfoCmdListener> sa(new IPsecSAInfoCmdListener);
    std::unique_ptr<SnmpIPsecSAInfoCmdListener> snmp(new SnmpIPsecSAInfoCmdListener);
    AddCommandListener(sa.get());
    AddCommandListener(snmp.get());
    g_sa_listener = sa.release();
    g_snmp_listener = snmp.release();
}

// The globals are cleared before the deletes, so sa_listener() returns null while the destructors
// run. A repeated call only deletes null pointers.
void IPsecSAInfoCmdListener_finit() {
    SnmpIPsecSAInfoCmdListener* snmp = g_snmp_listener;
    IPsecSAInfoCmdListener* sa = g_sa_listener;
    g_snmp_listener = nullptr;
    g_sa_listener = nullptr;
    delete snmp;
    delete sa;
}

IPsecSAInfoCmdListener* sa_listener() { return g_sa_listener; }

}  // namespace LPSADB
