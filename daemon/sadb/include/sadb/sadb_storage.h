// The IPsec SA database's storage: SA bundles, their SA pairs and the IKE SA
// records they belong to, indexed by bundle index, SPI and IKE SA reference,
// behind one reader/writer lock that every reader and writer takes through
// read_lock_t or write_lock_t.
//
// Indexes: bundle index 1 .. 2^29-1; pair index = bundle index * 4 + slot
// (1 AH, 2 ESP, 3 IPcomp); SA index = pair index * 2 + direction (0 in, 1 out).
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "basekit/locks.h"
#include "ike/ike_host.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"
#include "kernel/kern_records.h"
#include "policy/lp_cfg_ids.h"
#include "rri/rri.h"

class IkeRequestsInterface;

namespace LPSADB {

enum : uint8_t { PROTO_AH = 51, PROTO_ESP = 50, PROTO_IPCOMP = 108 };
enum : uint32_t { SLOT_AH = 1, SLOT_ESP = 2, SLOT_IPCOMP = 3 };
constexpr uint32_t MAX_BUNDLE_INDEX = (1u << 29) - 1;

inline uint32_t sa_idx_bundle(uint32_t sa_idx) { return sa_idx >> 3; }
inline uint32_t sa_idx_pair(uint32_t sa_idx) { return sa_idx >> 1; }
inline uint32_t sa_idx_slot(uint32_t sa_idx) { return (sa_idx >> 1) & 3; }
inline uint32_t sa_idx_dir(uint32_t sa_idx) { return sa_idx & 1; }

// Final counter records of a destroyed SA, as the kernel sent them.
enum : uint32_t { IN_STAT_SIZE = 72, OUT_STAT_SIZE = 60 };
struct in_stat_t {
    uint8_t bytes[IN_STAT_SIZE];
};
struct out_stat_t {
    uint8_t bytes[OUT_STAT_SIZE];
};

struct sa_bundle_t;
struct ike_sa_t;

// One protocol of a bundle: its inbound and its outbound SA.
struct sa_pair_t {
    explicit sa_pair_t(uint32_t pair_index);
    ~sa_pair_t();
    sa_pair_t(const sa_pair_t&) = delete;
    sa_pair_t& operator=(const sa_pair_t&) = delete;

    uint32_t transforms[3] = {0, 0, 0};
    sa_bundle_t* bundle = nullptr;
    uint32_t rekey_spi = 0;       // inbound SPI of the pair this one replaces
    uint32_t rekeyed_by_spi = 0;  // inbound SPI of the pair that replaced this one
    kern_sa_context_t in{};
    kern_sa_context_t out{};
    std::atomic<uint8_t> in_dead{0};
    std::atomic<uint8_t> out_dead{0};
    uint32_t created = 0;
    uint32_t index;
    in_stat_t* in_final = nullptr;
    out_stat_t* out_final = nullptr;
    std::string rule_text;
    std::string enc_name;
    std::string auth_name;
    // Ring of rekeyed pairs: next leads from a new pair to the pair it replaced.
    struct {
        sa_pair_t* next = nullptr;
        sa_pair_t* prev = nullptr;
    } rekey_link;
    // Ring of pairs sharing one outbound SPI of one protocol; alone: itself.
    struct {
        sa_pair_t* next;
        sa_pair_t* prev;
    } out_spi_ring;

    uint8_t proto() const { return in.proto; }
    // The pair this one replaced, when still linked.
    const sa_pair_t* rekeyed_from() const;
    void unlink_rekey();
    bool ring_alone() const { return out_spi_ring.next == this; }
    void unlink_out_ring();
};

// One SA group.
struct sa_bundle_t {
    sa_bundle_t();
    ~sa_bundle_t();
    sa_bundle_t(const sa_bundle_t&) = delete;
    sa_bundle_t& operator=(const sa_bundle_t&) = delete;

    uint32_t index = 0;
    sa_pair_t* ah = nullptr;
    sa_pair_t* esp = nullptr;
    sa_pair_t* ipcomp = nullptr;  // shared: its bundle field names the owner
    IkeTrSel trsel;
    FILTER_ID filter;
    IPSEC_RULE_ID rule;
    uint8_t mode = 0;
    uint8_t flags = 0;  // bit 0 initiator, bit 5 TFC padding
    IkeIpPort local;
    IkeIpPort remote;
    uint32_t pfs_group = 0;
    std::string filter_name, rule_name, pfs_text;
    uint32_t ikecfg_addr = 0;
    uint32_t created = 0;
    ike_sa_t* ike_sa = nullptr;
    std::atomic<uint32_t> delete_reason{0};
    std::string delete_detail;  // what ended the IKE SA the bundle went with; under the write lock
    std::list<sa_bundle_t*>::iterator ike_sa_pos;
    rri::route_list_t* routes = nullptr;

    sa_pair_t* pair(uint32_t slot) const { return slot == SLOT_AH ? ah : slot == SLOT_ESP ? esp : ipcomp; }
    bool owns_ipcomp() const { return ipcomp != nullptr && ipcomp->bundle == this; }
    const uint64_t& ike_saref() const;
    const uint64_t& ike_idref() const;
    const IkeIpPort& ike_remote() const;
    const std::string& ike_idremote() const;
};

// One IKE SA reference with bundles.
struct ike_sa_t {
    uint64_t saref = 0;
    uint64_t idref = 0;
    IkeIpPort remote;
    std::string id_text;
    std::list<sa_bundle_t*> bundle_list;
    uint32_t bundle_count = 0;
};

// Pairs by SPI (CPI for IPcomp) per protocol: AH, ESP, IPcomp.
struct protospi_map_t {
    std::map<uint32_t, sa_pair_t*> maps[3];
    // Null for a protocol other than 51, 50 and 108.
    std::map<uint32_t, sa_pair_t*>* of(uint8_t protocol);
    sa_pair_t* find(uint8_t protocol, uint32_t spi);
    sa_pair_t* spi_erase(uint8_t protocol, uint32_t spi);
    void clear();
};

struct sadb_stats_t {
    uint32_t esp_pairs = 0;
    uint32_t ah_pairs = 0;
    uint32_t ipcomp_pairs = 0;
    uint32_t bundles = 0;
    uint64_t bundles_created = 0;
};

// The IKE SA records of one peer: its identity and address.
struct peer_key_t {
    uint64_t idref = 0;
    IkeIpPort remote;
    bool operator==(const peer_key_t& o) const { return idref == o.idref && remote == o.remote; }
};
struct peer_key_hash {
    size_t operator()(const peer_key_t& k) const {
        uint64_t h = k.idref * 0x9E3779B97F4A7C15ull ^ ((uint64_t)k.remote.address << 16 | k.remote.port);
        h ^= h >> 29;
        return (size_t)(h * 0xBF58476D1CE4E5B9ull);
    }
};

struct sadb_t {
    basekit::ReadWriteLockable lock;
    basekit::ReadWriteLockable pause_lock;
    protospi_map_t in_pairs;
    protospi_map_t out_pairs;
    std::map<uint64_t, ike_sa_t*> ike_sas;
    // ike_sas by peer, so that a look for a peer's other bundles does not
    // walk every record (it runs at every soft expiry). Each record is under
    // its key from its insertion to its removal; the writers that add,
    // remove or move a record keep it so (index_peer, unindex_peer).
    std::unordered_map<peer_key_t, std::vector<ike_sa_t*>, peer_key_hash> peers;
    std::map<uint32_t, sa_bundle_t*> bundles;
    std::map<uint32_t, sa_bundle_t*> ipcomp_owners;
    sadb_stats_t stats;
    uint32_t last_index = 0;
    uint8_t paused = 0;

    ~sadb_t() { clear(); }
    // Frees every bundle and IKE SA record; the caller holds the write lock.
    void clear();
    // The record under its peer's key, and out of it (before it goes, or
    // before its peer's address changes); the caller holds the write lock.
    void index_peer(ike_sa_t* rec);
    void unindex_peer(ike_sa_t* rec);
    // The records of rec's peer, rec among them.
    const std::vector<ike_sa_t*>& peer_records(const ike_sa_t& rec) const;
};
extern sadb_t g_sadb;

class read_lock_t {
public:
    read_lock_t() : guard_(g_sadb.lock) {}

    sa_bundle_t* sa_bundle_get(uint32_t bundle_index) const;
    sa_pair_t* sa_pair_get(uint32_t pair_index) const;
    // Monitor enumeration in bundle-index order; all bits set starts at the first.
    sa_pair_t* sa_pair_get_next(uint32_t pair_index) const;
    const sadb_stats_t& stats_get() const { return g_sadb.stats; }
    sa_pair_t* sa_pair_get_by_in_ident(uint8_t protocol, uint32_t spi) const;
    sa_pair_t* sa_pair_get_by_out_ident(uint8_t protocol, uint32_t spi, uint64_t saref, const IkeIpPort& peer) const;
    void sa_bundle_list_get(std::vector<uint32_t>& out) const;
    bool exist_alive_sa(uint64_t saref) const;
    bool delete_sa_group_request(uint64_t saref, uint32_t reason) const;

private:
    basekit::ReadWriteLockable::ReadLock guard_;
};

class write_lock_t {
public:
    write_lock_t() : guard_(g_sadb.lock) {}

    uint32_t get_next_index() const;
    sa_pair_t* sa_pair_get_by_in_ident(uint8_t protocol, uint32_t spi) const;
    void killall_request();
    // Takes ownership of the bundle (its index and pairs filled in).
    void sa_bundle_insert(sa_bundle_t* bundle, uint64_t saref, const IkeId& peer, const IkeIpPort& remote,
                          const TLogIdent& ident);
    void update_saref(uint64_t old_ref, uint64_t new_ref);
    void update_remote_ip_port(uint64_t saref, const IkeIpPort& remote);
    // The bundles of the IKE SA reference take what ended it, for their
    // deletion notices.
    void note_group_end(uint64_t saref, const std::string& why);

    // What read_lock_t offers, for a holder of the write lock.
    sa_bundle_t* sa_bundle_get(uint32_t bundle_index) const;
    sa_pair_t* sa_pair_get_by_out_ident(uint8_t protocol, uint32_t spi, uint64_t saref, const IkeIpPort& peer) const;

private:
    basekit::ReadWriteLockable::WriteLock guard_;
};

void lp_sadb_pause();
void lp_sadb_resume();
bool lp_sadb_is_paused();
void lp_sadb_storage_clear();
// Appends the SA indexes of the bundle's live SAs (AH, ESP, IPcomp; in, out).
void lp_sadb_bundle_get_alive_sa_idx_(const sa_bundle_t* bundle, std::vector<uint32_t>& out);

// The engine's request interface, null until IKE binds the database.
IkeRequestsInterface* lp_sadb_ike_interface();
// What the binding to IKE sets (and clears with null).
void lp_sadb_set_ike_interface(IkeRequestsInterface* requests);

// Queries of the IKE engine's host callbacks; each takes the read lock.
void sadbGetSaList(uint64_t saref, std::vector<uint32_t>* lists, const TLogIdent& ident);
// The same in the host bindings' form; true when the IKE SA has bundles.
[[nodiscard]] bool sadbGetSaList(const uint64_t& ref, std::vector<uint32_t>& ah, std::vector<uint32_t>& esp,
                                 std::vector<uint32_t>& ipcomp, const TLogIdent& ident);
bool sadbGetBundleParams(uint64_t saref, uint32_t bundle_index, IkeTrSel& trsel, FILTER_ID& filter,
                         IPSEC_RULE_ID& rule);
void sadbGetBundleList(uint64_t saref, std::vector<uint32_t>& out);

// Who hears of created and deleted bundles (the IPsec SA monitor listeners).
// Created is told under the database's write lock, deleted after it.
class bundle_observer_t {
public:
    virtual ~bundle_observer_t() = default;
    virtual void bundle_created(uint32_t bundle_index) = 0;
    virtual void bundle_deleted(uint32_t bundle_index) = 0;
};
void sadb_observer_add(bundle_observer_t* observer);
void sadb_observer_remove(bundle_observer_t* observer);
void sadb_notify_created(uint32_t bundle_index);
void sadb_notify_deleted(uint32_t bundle_index);

// One direction of a pair is live while not marked dead and in the kernel.
bool sa_live(const sa_pair_t& pair, bool inbound);

// The identity of messages about a bundle: its IKE SA reference, kind SPI.
TLogIdent saref_log_ident(uint64_t saref);
bool verbose_on();
// "ESP", "IPcomp", "AH" or "???".
const char* proto_name(uint8_t protocol);

}  // namespace LPSADB
