// Removal of SAs, pairs and bundles on the kernel's destroy events.
#include "sadb/sadb_delete.h"

#include <string.h>

#include "kernel/kern_calls.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

// Takes SAs out of the database as the kernel reports them destroyed, one direction per event. An
// event's SA index is resolved to a bundle and pair, that direction is marked gone by zeroing its
// sa_idx, and its SPI map entry and final counters are updated. Once both directions of a pair are
// gone its links are undone, and once no pair of the bundle is live the bundle, and possibly its
// IKE SA record, goes too. Database changes happen under the write lock; route release,
// notification and freeing of the bundle follow after it. Kills requested here go through the
// function pointer below.
bool (*kernel_sa_kill)(uint32_t sa_idx) = mrv_sa_kill;

namespace {

using attr = elog::message_t::attr_t;

void add_u32(TLogMessage& m, uint32_t v) { m.append_attr(attr::u32, &v, sizeof v); }
// Numbers under a %s placeholder: as 64-bit values they show unsigned.
void add_num(TLogMessage& m, uint32_t v) {
    const uint64_t w = v;
    m.append_attr(attr::u64, &w, sizeof w);
}

void log_not_found(uint32_t dir, uint32_t sa_idx) {
    TLogMessage m(LOG_MSG_LPSADB_INTERNAL_ERROR_IPSEC_SA_NOT_FOUND, no_log_ident());
    add_num(m, dir);
    add_num(m, sa_idx);
    add_u32(m, sa_idx_bundle(sa_idx));
    add_u32(m, sa_idx_pair(sa_idx));
    add_u32(m, sa_idx_slot(sa_idx));
}

void log_already(const sa_pair_t& p, uint32_t dir, uint32_t sa_idx, const TLogIdent& ident) {
    TLogMessage m(LOG_MSG_LPSADB_INTERNAL_ERROR_IPSEC_SA_ALREADY_DELETED, ident);
    m.addStr(proto_name(p.proto()));
    add_num(m, dir);
    add_num(m, sa_idx);
}

void log_sa_deleted(const sa_pair_t& p, uint32_t dir, uint32_t sa_idx, uint32_t spi, const TLogIdent& ident) {
    // The SPI is logged only in verbose mode, whereas the two error messages above are always
    // written.
    if (!verbose_on()) return;
    TLogMessage m(LOG_MSG_LPSADB_IPSEC_SA_TYPE_ID, ident);
    m.addStr(proto_name(p.proto()));
    add_num(m, dir);
    add_num(m, sa_idx);
    m.append_attr(attr::hex, &spi, 4);
}

// The bundle and pair a destroyed SA index names. A shared IPcomp pair that
// moved to a newer bundle is found through the owners map, also while the
// bundle it was created in still holds other pairs.
sa_pair_t* find_pair(uint32_t sa_idx, sa_bundle_t** bundle) {
    const uint32_t index = sa_idx_bundle(sa_idx), slot = sa_idx_slot(sa_idx);
    sa_bundle_t* b = nullptr;
    auto it = g_sadb.bundles.find(index);
    if (it != g_sadb.bundles.end()) b = it->second;
    sa_pair_t* p = b != nullptr ? b->pair(slot) : nullptr;
    // The slot alone does not identify a pair, since another pair may occupy it; the pair index
    // must match as well.
    if (p == nullptr || p->index != sa_idx_pair(sa_idx)) {
        p = nullptr;
        auto owner = g_sadb.ipcomp_owners.find(index);
        if (owner != g_sadb.ipcomp_owners.end()) {
            auto ob = g_sadb.bundles.find(owner->second->index);
            if (ob != g_sadb.bundles.end()) {
                b = ob->second;
                p = b->pair(slot);
            }
        }
        if (p == nullptr || p->index != sa_idx_pair(sa_idx)) return nullptr;
    }
    *bundle = b;
    return p;
}

// Settles the bundle's IPcomp pair when one of its pairs has lost both directions. Runs under the
// caller's write lock, because it may change another bundle's ownership and the owners map.
void release_ipcomp(sa_bundle_t* b, sa_pair_t* pair) {
    sa_pair_t* i = b->ipcomp;
    if (i == nullptr) return;
    if (i == pair) {
        // The IPcomp pair itself is finished, so only its owner entry goes. The key is the pair
        // index without its low two bits: pair index 22 gives 22 >> 2 = 5.
        g_sadb.ipcomp_owners.erase(pair->index >> 2);
        return;
    }
    // Another bundle owns the pair: drop this reference and leave its SAs running.
    if (i->bundle != b) {
        b->ipcomp = nullptr;
        return;
    }
    for (auto& entry : g_sadb.bundles) {
        sa_bundle_t* other = entry.second;
        if (other == b || other->ipcomp != i) continue;
        // Ownership passes to the first other bundle still using the pair, and the map entry lets
        // later destroy events for its SAs find the new owner.
        i->bundle = other;
        b->ipcomp = nullptr;
        g_sadb.ipcomp_owners[i->index >> 2] = other;
        return;
    }
    // No other bundle uses the pair, so its SAs are killed. sa_idx stays set until their own
    // destroy events arrive, which keeps the bundle in place; in_dead prevents a second kill
    // request.
    if (i->in_dead.load() == 0 && i->in.sa_idx != 0) {
        lp_sadb_mrv_sa_kill(i->in.sa_idx, "lp_sadb_delete_sa_pair -> lp_sadb_bundle_release_ipcomp_ in");
        i->in_dead = 1;
    }
    if (i->out_dead.load() == 0 && i->out.sa_idx != 0) {
        lp_sadb_mrv_sa_kill(i->out.sa_idx, "lp_sadb_delete_sa_pair -> lp_sadb_bundle_release_ipcomp_ out");
        i->out_dead = 1;
    }
}

// A missing pair counts as gone; a pair with even one direction still holding a nonzero sa_idx
// keeps the bundle.
bool bundle_gone(const sa_bundle_t* b) {
    for (const sa_pair_t* p : {b->esp, b->ah, b->ipcomp})
        if (p != nullptr && (p->in.sa_idx != 0 || p->out.sa_idx != 0)) return false;
    return true;
}

}  // namespace

void lp_sadb_mrv_sa_kill(uint32_t sa_idx, const char* caller) {
    // The result reaches only the verbose text; callers are not told of a failed kill.
    const bool ok = kernel_sa_kill(sa_idx);
    if (!verbose_on()) return;
    std::string text = std::string("mrv_sa_kill ") + (ok ? "ok" : "fail") + ", idx: #" + std::to_string(sa_idx) +
                       ", type: " + (sa_idx & 1 ? "out" : "in") + " (bndid: #" + std::to_string(sa_idx_bundle(sa_idx)) +
                       ", pairid: #" + std::to_string(sa_idx_pair(sa_idx)) +
                       ", pnum: " + std::to_string(sa_idx_slot(sa_idx)) + "), called from: " + caller;
    log_info(text, no_log_ident());
}

void lp_sadb_delete_sa_pair(const _destroyed_sa_info* info) {
    const uint32_t type = info->bytes[DESTROYED_TYPE];
    // The low two bits give the direction, and 1 alone means outbound: a type of 5 gives 5 & 3 =
    // 1.
    const uint32_t dir = type & 3;
    const bool outbound = dir == 1;
    uint32_t sa_idx;
    memcpy(&sa_idx, info->bytes + DESTROYED_SA_IDX, 4);

    sa_bundle_t* removed = nullptr;
    TLogIdent ident;
    {
        write_lock_t lock;
        sa_bundle_t* b = nullptr;
        sa_pair_t* p = find_pair(sa_idx, &b);
        if (p == nullptr) {
            log_not_found(dir, sa_idx);
            return;
        }
        // Taken while the IKE SA record is still attached, as the log calls after the teardown
        // need it.
        ident = saref_log_ident(b->ike_saref());
        const uint8_t proto = p->proto();
        if (outbound) {
            if (p->out.sa_idx == 0) {
                log_already(*p, 1, sa_idx, ident);
                return;
            }
            // Zero marks the direction as gone, so a repeated event ends in the branch above. The
            // SPI is kept for the map lookup and the log.
            p->out.sa_idx = 0;
            std::map<uint32_t, sa_pair_t*>* out = g_sadb.out_pairs.of(proto);
            if (out != nullptr) {
                auto it = out->find(p->out.spi);
                // Pairs with the same outbound SPI form a ring, and the map points to one of them.
                // If that one leaves, the next takes its place; the entry is erased only when no
                // other remains. This must precede the unlinking, which would lose the neighbour.
                if (p->ring_alone() || p->out_spi_ring.next == nullptr) {
                    if (it != out->end() && it->second == p) out->erase(it);
                } else if (it != out->end() && it->second == p) {
                    it->second = p->out_spi_ring.next;
                }
            }
            p->unlink_out_ring();
            if (p->out_final == nullptr) p->out_final = new out_stat_t;
            memcpy(p->out_final->bytes, info->bytes + DESTROYED_STATS, OUT_STAT_SIZE);
            // The inbound half is still live, so the pair stays until its event arrives. Whichever
            // direction ends second carries on to the teardown below.
            if (p->in.sa_idx != 0) {
                log_sa_deleted(*p, 1, sa_idx, p->out.spi, ident);
                return;
            }
        } else {
            if (p->in.sa_idx == 0) {
                log_already(*p, dir, sa_idx, ident);
                return;
            }
            p->in.sa_idx = 0;
            // Another pair may have held this inbound SPI first: its entry stays.
            std::map<uint32_t, sa_pair_t*>* in = g_sadb.in_pairs.of(proto);
            if (in != nullptr) {
                auto it = in->find(p->in.spi);
                if (it != in->end() && it->second == p) in->erase(it);
            }
            if (p->in_final == nullptr) p->in_final = new in_stat_t;
            memcpy(p->in_final->bytes, info->bytes + DESTROYED_STATS, IN_STAT_SIZE);
            if (p->out.sa_idx != 0) {
                log_sa_deleted(*p, dir, sa_idx, p->in.spi, ident);
                return;
            }
        }

        // Must come before the bundle_gone test: a shared IPcomp pair handed to another bundle
        // would otherwise still count as live here and hold this bundle back.
        release_ipcomp(b, p);
        p->unlink_rekey();
        if (proto == PROTO_AH) --g_sadb.stats.ah_pairs;
        if (proto == PROTO_ESP) --g_sadb.stats.esp_pairs;
        if (proto == PROTO_IPCOMP && b->ipcomp != nullptr) --g_sadb.stats.ipcomp_pairs;

        if (bundle_gone(b)) {
            ike_sa_t* rec = b->ike_sa;
            rec->bundle_list.erase(b->ike_sa_pos);
            --rec->bundle_count;
            // The record lives only as long as it has bundles. It leaves both indexes before being
            // freed, since its saref is needed to find it.
            if (rec->bundle_list.empty()) {
                g_sadb.ike_sas.erase(rec->saref);
                g_sadb.unindex_peer(rec);
                delete rec;
            }
            b->ike_sa = nullptr;
            g_sadb.bundles.erase(b->index);
            --g_sadb.stats.bundles;
            removed = b;
        }
        lp_sadb_log_sa_pair_delete_(*p, b->delete_reason.load(), b->delete_detail, ident);
    }
    // A lost direction or pair alone ends here; the rest is for a bundle already out of the map.
    if (removed == nullptr) return;
    if (removed->routes != nullptr) {
        rri::manager_route_free(removed->routes, ident);
        removed->routes = nullptr;
    }
    sadb_notify_deleted(removed->index);
    lp_sadb_log_sa_bundle_delete_(*removed, ident);
    // Detach an IPcomp pair that belongs to another bundle before this one is freed.
    if (removed->ipcomp != nullptr && removed->ipcomp->bundle != removed) removed->ipcomp = nullptr;
    delete removed;
}

}  // namespace LPSADB

// Global entry point that forwards into the namespace. The event data is read during the call and
// its pointer is not kept.
void LPSADB_sa_destroyed_wrapper(const _destroyed_sa_info* info) { LPSADB::lp_sadb_delete_sa_pair(info); }

// The kernel's confirmation of a reference update (sadbUpdateSaRef): nothing
// to do, the kernel link's listener itself sends the next queued update.
// With the destroyed-SA receiver, so that the kernel link, linked after this
// library, finds both.
void LPSADB_ike_sa_ref_updated() {}
