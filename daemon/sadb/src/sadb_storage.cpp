// The SA database's storage and its queries.
#include "journal/log_ids.h"
#include "sadb/sadb_storage.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "hexcodec.h"
#include "ike/ike_neighbours.h"  // the form the host bindings call
#include "journal/log_message.h"
#include "sadb/sadb_spi.h"
#include "settingstore/server.h"

namespace LPSADB {

// Holds the SA database in one global object and answers lookups on it. Bundles are keyed by index
// and carry up to three pairs (AH, ESP, IPcomp); IKE SA records are keyed by saref and list their
// bundles; two more maps find a pair by its inbound or outbound SPI. Most lookups are methods of
// read_lock_t and write_lock_t, or functions that create a read_lock_t first. The deletion
// requests only set dead flags, which sa_live reads, while the records stay in the maps. Pausing
// and the observer list have locks of their own.
sadb_t g_sadb;

namespace {

IkeRequestsInterface* g_ike_interface = nullptr;

std::mutex g_observers_lock;
// Built on first use, so an observer may register during static initialization.
std::vector<bundle_observer_t*>& observers() {
    static std::vector<bundle_observer_t*> v;
    return v;
}

// Needs 17 bytes in out. The bytes are written in memory order, so on a little-endian machine
// saref 0x44 reads 4400000000000000.
void hex16(char* out, uint64_t v) {
    hexcodec::encodeTo(&v, sizeof v, out);
    out[16] = 0;
}

// Returns null when from_slot lies past SLOT_IPCOMP, which lets sa_pair_get_next step beyond a
// bundle's last slot without a special case.
sa_pair_t* first_pair_of(const sa_bundle_t* b, uint32_t from_slot) {
    for (uint32_t slot = from_slot; slot <= SLOT_IPCOMP; ++slot) {
        sa_pair_t* p = b->pair(slot);
        if (p == nullptr) continue;
        // A shared IPcomp pair is a row of its present owner only.
        if (slot == SLOT_IPCOMP && p->bundle != b) continue;
        return p;
    }
    return nullptr;
}

}  // namespace

// ---- records ----

sa_pair_t::sa_pair_t(uint32_t pair_index) : index(pair_index) { out_spi_ring.next = out_spi_ring.prev = this; }

// Gives back the inbound SPI or CPI, the one reserved on this side. It leaves the rekey ring but
// neither the outbound SPI ring nor the lookup maps, so those need their own handling when a
// single pair is removed.
sa_pair_t::~sa_pair_t() {
    if (in.proto == PROTO_ESP) deleteSPI_ESP(in.spi);
    if (in.proto == PROTO_AH) deleteSPI_AH(in.spi);
    if (in.proto == PROTO_IPCOMP) deleteCPI((uint16_t)in.spi);
    unlink_rekey();
    delete in_final;
    delete out_final;
}

// The neighbour in the ring changes when pairs are unlinked, so it counts as the predecessor only
// if its inbound SPI still equals rekey_spi.
const sa_pair_t* sa_pair_t::rekeyed_from() const {
    const sa_pair_t* old = rekey_link.next;
    if (old == nullptr || rekey_spi == 0 || old->in.spi != rekey_spi) return nullptr;
    return old;
}

void sa_pair_t::unlink_rekey() {
    if (rekey_link.next == nullptr) return;
    sa_pair_t* n = rekey_link.next;
    sa_pair_t* p = rekey_link.prev;
    n->rekey_link.prev = p;
    p->rekey_link.next = n;
    // With two members, both neighbours are the same pair. The one left behind would link to
    // itself, so its links become null, the mark for not being in a rekey ring.
    if (n == p) n->rekey_link.next = n->rekey_link.prev = nullptr;
    rekey_link.next = rekey_link.prev = nullptr;
}

// Unlike the rekey ring, a lone member here points to itself, as the constructor sets it up; null
// links mean it has been taken out. An entry for this pair in out_pairs is not touched.
void sa_pair_t::unlink_out_ring() {
    sa_pair_t* n = out_spi_ring.next;
    sa_pair_t* p = out_spi_ring.prev;
    if (n != nullptr && p != nullptr) {
        n->out_spi_ring.prev = p;
        p->out_spi_ring.next = n;
    }
    out_spi_ring.next = out_spi_ring.prev = nullptr;
}

sa_bundle_t::sa_bundle_t() {
    trsel.further[0].clear();
    trsel.further[1].clear();
}

// Deletes all three pairs, so a bundle that merely shares another's IPcomp pair must have its
// pointer set to null first, as clear() does.
sa_bundle_t::~sa_bundle_t() {
    delete ah;
    delete esp;
    delete ipcomp;
}

// These four accessors read through ike_sa without a check and return references into that record,
// so the bundle must be attached to one that outlives the reference.
const uint64_t& sa_bundle_t::ike_saref() const { return ike_sa->saref; }
const uint64_t& sa_bundle_t::ike_idref() const { return ike_sa->idref; }
const IkeIpPort& sa_bundle_t::ike_remote() const { return ike_sa->remote; }
const std::string& sa_bundle_t::ike_idremote() const { return ike_sa->id_text; }

// Null for any other protocol, which find and spi_erase treat as nothing found.
std::map<uint32_t, sa_pair_t*>* protospi_map_t::of(uint8_t protocol) {
    switch (protocol) {
        case PROTO_AH: return &maps[0];
        case PROTO_ESP: return &maps[1];
        case PROTO_IPCOMP: return &maps[2];
        default: return nullptr;
    }
}

sa_pair_t* protospi_map_t::find(uint8_t protocol, uint32_t spi) {
    std::map<uint32_t, sa_pair_t*>* m = of(protocol);
    if (m == nullptr) return nullptr;
    auto it = m->find(spi);
    return it == m->end() ? nullptr : it->second;
}

// Removes the map entry only; the pair is returned, not freed, and its outbound ring is left as it
// was.
sa_pair_t* protospi_map_t::spi_erase(uint8_t protocol, uint32_t spi) {
    std::map<uint32_t, sa_pair_t*>* m = of(protocol);
    if (m == nullptr) return nullptr;
    auto it = m->find(spi);
    if (it == m->end()) return nullptr;
    sa_pair_t* p = it->second;
    m->erase(it);
    return p;
}

void protospi_map_t::clear() {
    for (auto& m : maps) m.clear();
}

// Takes no lock itself; lp_sadb_storage_clear holds the write lock around it. last_index is not
// reset, so bundle numbering goes on from where it was.
void sadb_t::clear() {
    // Shared IPcomp pairs are let go before any bundle is freed: their owner
    // may come first and free them.
    for (auto& entry : bundles) {
        sa_bundle_t* b = entry.second;
        if (b->ipcomp != nullptr && b->ipcomp->bundle != b) b->ipcomp = nullptr;
    }
    // Each pair's destructor unlinks it from its rekey ring, so a neighbour freed later in this
    // loop no longer points to it.
    for (auto& entry : bundles) delete entry.second;
    bundles.clear();
    for (auto& entry : ike_sas) delete entry.second;
    ike_sas.clear();
    peers.clear();
    ipcomp_owners.clear();
    in_pairs.clear();
    out_pairs.clear();
    stats = sadb_stats_t();
}

// The key is taken from idref and remote as they are now. A record must be unindexed before either
// changes, or unindex_peer will look under the wrong key.
void sadb_t::index_peer(ike_sa_t* rec) { peers[peer_key_t{rec->idref, rec->remote}].push_back(rec); }

void sadb_t::unindex_peer(ike_sa_t* rec) {
    auto it = peers.find(peer_key_t{rec->idref, rec->remote});
    if (it == peers.end()) return;
    std::vector<ike_sa_t*>& records = it->second;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i] != rec) continue;
        // The last entry fills the gap, so removal does not keep the order of the records.
        records[i] = records.back();
        records.pop_back();
        break;
    }
    // Dropping empty lists keeps the map from growing with peers that are gone.
    if (records.empty()) peers.erase(it);
}

const std::vector<ike_sa_t*>& sadb_t::peer_records(const ike_sa_t& rec) const {
    // A shared empty vector gives callers a valid reference when the peer has no entry.
    static const std::vector<ike_sa_t*> none;
    auto it = peers.find(peer_key_t{rec.idref, rec.remote});
    return it == peers.end() ? none : it->second;
}

// ---- queries ----

namespace {

sa_bundle_t* bundle_get(uint32_t index) {
    auto it = g_sadb.bundles.find(index);
    return it == g_sadb.bundles.end() ? nullptr : it->second;
}

// Outbound SPIs are chosen by the peers, so two peers may use the same one. The map leads to one
// pair and the ring to the others: with SPI 0x7777 at three peers, the walk goes on until the
// remote address and port match.
sa_pair_t* by_out_ident(uint8_t protocol, uint32_t spi, const IkeIpPort& peer) {
    sa_pair_t* first = g_sadb.out_pairs.find(protocol, spi);
    if (first == nullptr) return nullptr;
    sa_pair_t* p = first;
    do {
        if (p->bundle != nullptr && p->bundle->ike_sa != nullptr && p->bundle->ike_sa->remote == peer) return p;
        p = p->out_spi_ring.next;
    } while (p != nullptr && p != first);
    return nullptr;
}

}  // namespace

sa_bundle_t* read_lock_t::sa_bundle_get(uint32_t bundle_index) const { return bundle_get(bundle_index); }

sa_pair_t* read_lock_t::sa_pair_get(uint32_t pair_index) const {
    // A pair index is the bundle index times 4 plus the slot: 6 means bundle 1, slot 2.
    sa_bundle_t* b = bundle_get(pair_index >> 2);
    if (b == nullptr) return nullptr;
    return b->pair(pair_index & 3);
}

// Walks the pairs in index order: 0xFFFFFFFF starts, and afterwards the caller passes the index of
// the last pair it got.
sa_pair_t* read_lock_t::sa_pair_get_next(uint32_t pair_index) const {
    auto& bundles = g_sadb.bundles;
    if (pair_index == 0xFFFFFFFFu) {
        if (bundles.empty()) return nullptr;
        sa_bundle_t* b = bundles.begin()->second;
        return first_pair_of(b, SLOT_AH);
    }
    // lower_bound lets a walk continue when the bundle of the last pair has gone in the meantime:
    // it resumes at the next higher index.
    auto it = bundles.lower_bound(pair_index >> 2);
    while (it != bundles.end()) {
        // After pair 6 the search goes on in bundle 1 from slot 3.
        const uint32_t from = it->first == (pair_index >> 2) ? (pair_index & 3) + 1 : SLOT_AH;
        if (sa_pair_t* p = first_pair_of(it->second, from)) return p;
        ++it;
        pair_index = 0;  // any later bundle starts at its first slot
    }
    return nullptr;
}

sa_pair_t* read_lock_t::sa_pair_get_by_in_ident(uint8_t protocol, uint32_t spi) const {
    return g_sadb.in_pairs.find(protocol, spi);
}

sa_pair_t* read_lock_t::sa_pair_get_by_out_ident(uint8_t protocol, uint32_t spi, uint64_t,
                                                 const IkeIpPort& peer) const {
    return by_out_ident(protocol, spi, peer);
}

void read_lock_t::sa_bundle_list_get(std::vector<uint32_t>& out) const {
    out.reserve(out.size() + g_sadb.bundles.size());
    for (auto& entry : g_sadb.bundles) out.push_back(entry.first);
}

// One live direction of one pair is enough, whereas sadbGetBundleList wants both directions of
// every pair.
bool read_lock_t::exist_alive_sa(uint64_t saref) const {
    auto it = g_sadb.ike_sas.find(saref);
    if (it == g_sadb.ike_sas.end()) return false;
    for (sa_bundle_t* b : it->second->bundle_list) {
        for (sa_pair_t* p : {b->esp, b->ah, b->ipcomp})
            if (p != nullptr && (sa_live(*p, true) || sa_live(*p, false))) return true;
    }
    return false;
}

// Marks the SAs dead and records the reason; nothing is freed or unlinked here. True means that
// the saref was found, even if it has no bundles.
bool read_lock_t::delete_sa_group_request(uint64_t saref, uint32_t reason) const {
    auto it = g_sadb.ike_sas.find(saref);
    if (it == g_sadb.ike_sas.end()) return false;
    for (sa_bundle_t* b : it->second->bundle_list) {
        for (sa_pair_t* p : {b->ah, b->esp}) {
            if (p == nullptr) continue;
            p->in_dead = 1;
            p->out_dead = 1;
        }
        // Bundle creation leaves dpd_saref 0 in IPcomp contexts: such a pair
        // dies with its last user instead.
        if (b->ipcomp != nullptr && b->ipcomp->in.dpd_saref != 0) {
            b->ipcomp->in_dead = 1;
            b->ipcomp->out_dead = 1;
        }
        b->delete_reason = reason;
    }
    return true;
}

void write_lock_t::note_group_end(uint64_t saref, const std::string& why) {
    auto it = g_sadb.ike_sas.find(saref);
    if (it == g_sadb.ike_sas.end()) return;
    for (sa_bundle_t* b : it->second->bundle_list) b->delete_detail = why;
}

uint32_t write_lock_t::get_next_index() const {
    const uint32_t next = g_sadb.last_index + 1;
    // An SA index is the pair index times 2 plus the direction, so 3 bits sit below the bundle
    // index. After 0x1FFFFFFF comes 0x20000000, whose shifted value is 0, and numbering restarts
    // at 1. Index 0 is thus never given out. last_index is not advanced here.
    return (next << 3) == 0 ? 1 : next;
}

sa_pair_t* write_lock_t::sa_pair_get_by_in_ident(uint8_t protocol, uint32_t spi) const {
    return g_sadb.in_pairs.find(protocol, spi);
}

sa_bundle_t* write_lock_t::sa_bundle_get(uint32_t bundle_index) const { return bundle_get(bundle_index); }

sa_pair_t* write_lock_t::sa_pair_get_by_out_ident(uint8_t protocol, uint32_t spi, uint64_t,
                                                  const IkeIpPort& peer) const {
    return by_out_ident(protocol, spi, peer);
}

// Marks IPcomp pairs whatever their dpd_saref is, unlike delete_sa_group_request, because no user
// of a shared pair is left over.
void write_lock_t::killall_request() {
    for (auto& entry : g_sadb.bundles) {
        for (sa_pair_t* p : {entry.second->ah, entry.second->esp, entry.second->ipcomp}) {
            if (p == nullptr) continue;
            p->in_dead = 1;
            p->out_dead = 1;
        }
    }
}

// ---- free functions ----

void lp_sadb_pause() {
    basekit::ReadWriteLockable::WriteLock guard(g_sadb.pause_lock);
    // A flag, not a counter: one resume ends any number of pauses.
    g_sadb.paused = 1;
}

void lp_sadb_resume() {
    basekit::ReadWriteLockable::WriteLock guard(g_sadb.pause_lock);
    g_sadb.paused = 0;
}

bool lp_sadb_is_paused() {
    basekit::ReadWriteLockable::ReadLock guard(g_sadb.pause_lock);
    return g_sadb.paused != 0;
}

void lp_sadb_storage_clear() {
    basekit::ReadWriteLockable::WriteLock guard(g_sadb.lock);
    g_sadb.clear();
}

// Appends to out, inbound before outbound for each pair. A live ESP pair of bundle 1 adds 12 and
// 13.
void lp_sadb_bundle_get_alive_sa_idx_(const sa_bundle_t* bundle, std::vector<uint32_t>& out) {
    for (sa_pair_t* p : {bundle->ah, bundle->esp, bundle->ipcomp}) {
        if (p == nullptr) continue;
        if (sa_live(*p, true)) out.push_back(p->in.sa_idx);
        if (sa_live(*p, false)) out.push_back(p->out.sa_idx);
    }
}

IkeRequestsInterface* lp_sadb_ike_interface() { return g_ike_interface; }
void lp_sadb_set_ike_interface(IkeRequestsInterface* requests) { g_ike_interface = requests; }

// lists must point to three vectors, for AH, ESP and IPcomp in that order. Inbound SPIs of live
// SAs are appended to what they already hold.
void sadbGetSaList(uint64_t saref, std::vector<uint32_t>* lists, const TLogIdent& ident) {
    read_lock_t lock;
    auto it = g_sadb.ike_sas.find(saref);
    const ike_sa_t* rec = it == g_sadb.ike_sas.end() ? nullptr : it->second;
    if (rec != nullptr) {
        for (int i = 0; i < 3; ++i) lists[i].reserve(rec->bundle_count);
        for (const sa_bundle_t* b : rec->bundle_list) {
            const sa_pair_t* pairs[3] = {b->ah, b->esp, b->ipcomp};
            for (int i = 0; i < 3; ++i)
                if (pairs[i] != nullptr && sa_live(*pairs[i], true)) lists[i].push_back(pairs[i]->in.spi);
        }
    }
    if (verbose_on()) {
        char hex[17];
        hex16(hex, saref);
        std::string text = std::string("sadbGetSaList saref: ") + hex;
        text += rec != nullptr ? ", found, bundles: " + std::to_string(rec->bundle_count) : ", not found";
        TLogMessage message(LOG_MSG_LP_SADB_INFO_1ARG, ident);
        message.addStr(text);
    }
}

bool sadbGetSaList(const uint64_t& ref, std::vector<uint32_t>& ah, std::vector<uint32_t>& esp,
                   std::vector<uint32_t>& ipcomp, const TLogIdent& ident) {
    std::vector<uint32_t> lists[3];
    // Swapping lends the caller's vectors to the array form without copying, and their earlier
    // contents survive.
    lists[0].swap(ah);
    lists[1].swap(esp);
    lists[2].swap(ipcomp);
    sadbGetSaList(ref, lists, ident);
    ah.swap(lists[0]);
    esp.swap(lists[1]);
    ipcomp.swap(lists[2]);
    read_lock_t lock;
    // The lock of the inner call has been released by now, so the result is a fresh lookup under a
    // second one.
    return g_sadb.ike_sas.count(ref) != 0;
}

// The three outputs are written only on success. The saref serves the log message alone and is not
// compared with the bundle's.
bool sadbGetBundleParams(uint64_t saref, uint32_t bundle_index, IkeTrSel& trsel, FILTER_ID& filter,
                         IPSEC_RULE_ID& rule) {
    read_lock_t lock;
    const sa_bundle_t* b = lock.sa_bundle_get(bundle_index);
    if (b != nullptr) {
        trsel = b->trsel;
        filter = b->filter;
        rule = b->rule;
        return true;
    }
    if (verbose_on()) {
        char hex[17];
        hex16(hex, saref);
        TLogMessage message(LOG_MSG_LP_SADB_INFO_1ARG, no_log_ident());
        message.addStr(std::string("sadbGetBundleParams bundle not found saref: ") + hex +
                       ", bnd id: " + std::to_string(bundle_index));
    }
    return false;
}

void sadbGetBundleList(uint64_t saref, std::vector<uint32_t>& out) {
    read_lock_t lock;
    auto it = g_sadb.ike_sas.find(saref);
    if (it == g_sadb.ike_sas.end()) {
        if (verbose_on()) {
            TLogMessage message(LOG_MSG_LP_SADB_INFO_2ARGS, no_log_ident());
            message.addStr("sadbGetBundleList saref not found: ");
            message.append_attr(elog::message_t::attr_t::hex, &saref, sizeof saref);
        }
        return;
    }
    out.reserve(out.size() + it->second->bundle_count);
    for (const sa_bundle_t* b : it->second->bundle_list) {
        bool whole = true;
        for (const sa_pair_t* p : {b->ah, b->esp, b->ipcomp})
            if (p != nullptr && !(sa_live(*p, true) && sa_live(*p, false))) whole = false;
        if (whole) out.push_back(b->index);
    }
}

// ---- observers ----

void sadb_observer_add(bundle_observer_t* observer) {
    std::lock_guard<std::mutex> guard(g_observers_lock);
    observers().push_back(observer);
}

void sadb_observer_remove(bundle_observer_t* observer) {
    std::lock_guard<std::mutex> guard(g_observers_lock);
    auto& v = observers();
    // Removes every entry of the observer, so one call undoes repeated additions.
    v.erase(std::remove(v.begin(), v.end(), observer), v.end());
}

// The lock is held during the callbacks. An observer must not add or remove observers from inside
// one, as std::mutex cannot be locked twice by the same thread. In return, once
// sadb_observer_remove has returned to another thread, no callback to that observer is still
// running.
void sadb_notify_created(uint32_t bundle_index) {
    std::lock_guard<std::mutex> guard(g_observers_lock);
    for (bundle_observer_t* o : observers()) o->bundle_created(bundle_index);
}

void sadb_notify_deleted(uint32_t bundle_index) {
    std::lock_guard<std::mutex> guard(g_observers_lock);
    for (bundle_observer_t* o : observers()) o->bundle_deleted(bundle_index);
}

// ---- shared helpers ----

bool sa_live(const sa_pair_t& p, bool inbound) {
    // An sa_idx of 0 means the direction has no SA, so it is not live even with its dead flag
    // clear.
    return inbound ? (p.in_dead.load() == 0 && p.in.sa_idx != 0) : (p.out_dead.load() == 0 && p.out.sa_idx != 0);
}

TLogIdent saref_log_ident(uint64_t saref) {
    TLogIdent ident;
    // Zeroing first gives the bytes of the ident that are not set below a fixed value.
    memset(&ident, 0, sizeof ident);
    memcpy(ident.value, &saref, 8);
    ident.level = -1;
    ident.kind = 1;
    return ident;
}

// Read anew on each call, so a changed setting takes effect at the next message.
bool verbose_on() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }

// Returns string literals, never null, so the result can go straight into a log text and needs no
// freeing.
const char* proto_name(uint8_t protocol) {
    switch (protocol) {
        case PROTO_ESP: return "ESP";
        case PROTO_IPCOMP: return "IPcomp";
        case PROTO_AH: return "AH";
        default: return "???";
    }
}

}  // namespace LPSADB
