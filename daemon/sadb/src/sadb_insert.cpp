// Bundle insertion, rekey links and the moves of IKE SA records.
#include <string.h>

#include "ike/ike_log.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

namespace {

// Enters new bundles into the shared database g_sadb and keeps the IKE SA records they hang from;
// the entry points are write_lock_t methods, so they run with the write lock held. An insert finds
// or makes the record for the saref, then links each pair to the one it rekeys before entering it
// in the SPI maps. Pairs sit in two kinds of ring: one joins a pair to those it replaced, the
// other joins pairs with the same outbound SPI.
void link_rekeysa(sa_pair_t* pair, uint32_t rekey_spi) {
    if (rekey_spi == 0) return;
    const uint8_t proto = pair->proto();
    sa_pair_t* old = g_sadb.in_pairs.find(proto, rekey_spi);
    // The pair can find itself only if it is already in the map, and must not be linked to itself.
    if (old != nullptr && old != pair) {
        // Rings of one are made first; the new pair goes just before the old
        // one, so that its next link leads to the pair it replaced.
        if (pair->rekey_link.next == nullptr) pair->rekey_link.next = pair->rekey_link.prev = pair;
        if (old->rekey_link.next == nullptr) old->rekey_link.next = old->rekey_link.prev = old;
        pair->unlink_rekey();
        // Read after the unlink, which can change old's neighbours. If B replaced A and C now
        // replaces B, C goes between A and B, and next runs C, B, A, C.
        sa_pair_t* before = old->rekey_link.prev;
        before->rekey_link.next = pair;
        pair->rekey_link.prev = before;
        pair->rekey_link.next = old;
        old->rekey_link.prev = pair;
        // A nonzero value here makes the status lookups report the old pair as rekeyed instead of
        // active.
        old->rekeyed_by_spi = pair->in.spi;
    }
    if (verbose_on()) {
        std::string text = std::string("lp_sadb_sa_pair_link_rekeysa_ proto: ") + proto_name(proto) +
                           ", rekey spi: " + spi_text(PROTO_ESP, rekey_spi);
        text += old != nullptr ? " found, rekey in idx: " + std::to_string(old->in.sa_idx) : " not found";
        text += ", sa in idx: " + std::to_string(pair->in.sa_idx);
        log_info(text, no_log_ident());
    }
}

void insert_pair(sa_pair_t* pair) {
    const uint8_t proto = pair->proto();
    std::map<uint32_t, sa_pair_t*>* in = g_sadb.in_pairs.of(proto);
    std::map<uint32_t, sa_pair_t*>* out = g_sadb.out_pairs.of(proto);
    if (in == nullptr || out == nullptr) return;
    // emplace leaves an existing entry alone, which suits a shared pair that is already there.
    in->emplace(pair->in.spi, pair);
    auto res = out->emplace(pair->out.spi, pair);
    // The SPI is taken: the map keeps its first pair and later ones join that pair's ring. This
    // needs a lone pair's ring links to point at itself.
    if (!res.second) {
        sa_pair_t* head = res.first->second;
        // Returning here also skips the counters, so a shared pair is counted once.
        if (head == pair) return;  // an IPcomp pair shared with an older bundle
        // Last in the ring, just before the entry's pair.
        sa_pair_t* last = head->out_spi_ring.prev;
        last->out_spi_ring.next = pair;
        pair->out_spi_ring.prev = last;
        pair->out_spi_ring.next = head;
        head->out_spi_ring.prev = pair;
    }
    if (proto == PROTO_ESP) ++g_sadb.stats.esp_pairs;
    if (proto == PROTO_AH) ++g_sadb.stats.ah_pairs;
    if (proto == PROTO_IPCOMP) ++g_sadb.stats.ipcomp_pairs;
}

}  // namespace

void write_lock_t::sa_bundle_insert(sa_bundle_t* b, uint64_t saref, const IkeId& peer, const IkeIpPort& remote,
                                    const TLogIdent& ident) {
    g_sadb.bundles[b->index] = b;
    // For a new saref, operator[] makes a null slot; rec refers to that slot, so the assignment
    // below fills the map.
    ike_sa_t*& rec = g_sadb.ike_sas[saref];
    if (rec == nullptr) {
        rec = new ike_sa_t;
        rec->saref = saref;
        rec->idref = peer.idref();
        rec->remote = remote;
        IkeLogBuffer buf(1);
        peer.print(buf);
        rec->id_text = buf.text();
        // Indexed last, once remote and the identity are set.
        g_sadb.index_peer(rec);
    }
    b->ike_sa = rec;
    ++rec->bundle_count;
    // The stored position lets the bundle be taken from the list without a search.
    b->ike_sa_pos = rec->bundle_list.insert(rec->bundle_list.end(), b);
    for (sa_pair_t* p : {b->ah, b->esp, b->ipcomp}) {
        if (p == nullptr) continue;
        link_rekeysa(p, p->rekey_spi);
        insert_pair(p);
    }
    ++g_sadb.stats.bundles;
    ++g_sadb.stats.bundles_created;
    g_sadb.last_index = b->index;
    // Announced and logged after the maps, links and counters are complete, so the log can already
    // name the rekeyed pair.
    sadb_notify_created(b->index);
    lp_sadb_log_sa_bundle_insert_(*b, ident);
}

void write_lock_t::update_saref(uint64_t old_ref, uint64_t new_ref) {
    auto it = g_sadb.ike_sas.find(old_ref);
    if (it == g_sadb.ike_sas.end() || old_ref == new_ref) return;
    ike_sa_t* old = it->second;
    g_sadb.ike_sas.erase(it);
    auto existing = g_sadb.ike_sas.find(new_ref);
    if (existing != g_sadb.ike_sas.end()) {
        ike_sa_t* rec = existing->second;
        // The bundles are repointed before the splice, because the splice empties old's list.
        for (sa_bundle_t* b : old->bundle_list) b->ike_sa = rec;
        // splice keeps the iterators the bundles hold valid.
        rec->bundle_list.splice(rec->bundle_list.end(), old->bundle_list);
        rec->bundle_count += old->bundle_count;
        // Must come before the delete, or the peer index would keep a pointer to freed memory.
        g_sadb.unindex_peer(old);
        delete old;
    } else {
        // The same record moves to the new key, so the ike_sa pointers of its bundles stay valid.
        old->saref = new_ref;
        g_sadb.ike_sas[new_ref] = old;
    }
}

void write_lock_t::update_remote_ip_port(uint64_t saref, const IkeIpPort& remote) {
    auto it = g_sadb.ike_sas.find(saref);
    if (it == g_sadb.ike_sas.end()) return;
    // Taken out of the index while it still has the old remote, and put back under the new one.
    g_sadb.unindex_peer(it->second);
    it->second->remote = remote;
    g_sadb.index_peer(it->second);
}

}  // namespace LPSADB
