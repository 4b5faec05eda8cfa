// The filter database's entries, lists and locks, shared by its parts (the
// primitive operations, the auxiliary filters, the policy load, the monitor
// listeners) and by their tests.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "filtdb/filtdb.h"
#include "mon/enum_cookies.h"

// Filter actions of the module.
enum FILT_ACTION : uint8_t {
    FILT_ACTION_DROP = 1,
    FILT_ACTION_PASS = 2,
    FILT_ACTION_APPLY_DROP = 3,
    FILT_ACTION_APPLY_PASS = 4,
    FILT_ACTION_APPLY = 5,
};
// Flags of a filter entry.
enum : uint32_t {
    FILT_FLAG_FWPROCS = 0x02,
    FILT_FLAG_REFUSE_TCP = 0x04,
    FILT_FLAG_AUX = 0x08,
    FILT_FLAG_IPSEC_ONLY = 0x20,
};
enum : uint32_t { FILT_ORDER_DYNAMIC = 0xFFFFFFF0u, FILT_ORDER_ETH_MARK = 0xFF000000u };

// How an entry is named towards the kernel and the monitor: a cookie with
// flag 0, or a dynamic filter's kernel handle with flag 1.
struct filter_id_t {
    uint32_t w[2] = {0, 0};
    uint8_t dynamic = 0;
    bool operator<(const filter_id_t& o) const {
        if (dynamic != o.dynamic) return dynamic < o.dynamic;
        if (w[0] != o.w[0]) return w[0] < o.w[0];
        return w[1] < o.w[1];
    }
    bool operator==(const filter_id_t& o) const { return dynamic == o.dynamic && w[0] == o.w[0] && w[1] == o.w[1]; }
};
enum : uint32_t { FILTER_ID_WIRE_SIZE = 12 };

// A selector block: the peer ranges (split of them) first, then the local ones.
struct sel_block_t {
    uint32_t split = 0;
    std::vector<kern_sel_range_t> ranges;
};

struct filt_list_t;

struct filter_info_t {
    enum type_t : uint8_t { type_static = 0, type_policy = 1, type_dynamic = 2, type_eth = 3 };

    filt_list_t* owner = nullptr;  // the list holding the entry, none when in no list
    std::list<filter_info_t*>::iterator pos;
    std::string name;
    std::string comment;
    uint32_t id = 0;  // FILTER_ID, ETH_FILTER_ID, or 0
    uint32_t order = 0;
    type_t type = type_static;
    bool loaded = false;
    bool has_fwprocs = false;
    // Procedure list: each "name<args>" and a NUL, closed by a second NUL;
    // after a successful load the comma-separated text.
    std::string fwprocs;
    bool has_fw_selectors = false;
    sel_block_t fw_out, fw_in;  // what the firewall procedures made of the selectors
    // Kernel description.
    uint32_t cookie = 0;  // first word of the cookie; the second is 0
    uint32_t flags = 0;
    uint8_t action = FILT_ACTION_PASS;
    uint8_t log_level = 0;
    sel_block_t sel;
    std::vector<uint16_t> ifaces;
    kern_dfilter_info_t dinfo{};  // dynamic entries
    kern_eth_filter_t einfo{};    // Ethernet entries (name pointer set at the push)

    bool live() const { return loaded && owner != nullptr; }
    filter_id_t fid() const;
    uint64_t handle64() const;  // the cookie or the dynamic handle as the kernel calls take it
};

struct filt_list_t {
    std::list<filter_info_t*> items;
    uint32_t count() const { return static_cast<uint32_t>(items.size()); }
};

// The eleven auxiliary entries, in their fixed order.
enum aux_index_t {
    AUX_MULTICAST_IN,
    AUX_MULTICAST_OUT,
    AUX_BROADCAST_IN,
    AUX_BROADCAST_OUT,
    AUX_DNS,
    AUX_PMP,
    AUX_IKE,
    AUX_DDP_BOOT_CLNT,
    AUX_DDP_BOOT_SERV,
    AUX_DDP_DROP_ALL,
    AUX_DDP_PASS_ALL,
    AUX_COUNT
};

struct filtdb_t {
    filt_list_t static_list, policy_list, eth_list, eth_pending_list, temp_list, dynamic_list, unloading_list;
    std::map<filter_id_t, filter_info_t*> by_id;
    uint32_t unload_waiters = 0;
    uint32_t swap_waiters = 0;
    filter_info_t aux[AUX_COUNT];
    // Cookie words in use (the first word names the entry); an entry keeps its
    // cookie until the module reported its destruction or the channel ended.
    std::map<uint32_t, filter_info_t*> cookies;
    // Every allocated entry that is not dynamic: a policy filter's reference
    // is checked against it, as the entry it named may have been freed since.
    std::set<const filter_info_t*> entries;
    uint32_t next_cookie = 1;
    bool channel_ended = false;

    filtdb_t() = default;
    filtdb_t(const filtdb_t&) = delete;
    filtdb_t& operator=(const filtdb_t&) = delete;
    // Frees the entries still held at process exit (the embedded ones stay).
    ~filtdb_t();
};

extern filtdb_t g_filtdb;
extern std::recursive_mutex g_filtdb_api_lock;
extern std::shared_mutex g_filtdb_lock;
extern std::mutex g_filtdb_cvar_mutex;
extern std::condition_variable g_filtdb_cvar;
// The monitor list protocol state of bridge module 4.
extern MON::EnumCookies<filter_id_t> g_filtdb_mon_list;

// How long an unload waits for the destroy event before it asks the module
// whether the filter is still there (10 s; tests shorten it).
extern std::chrono::milliseconds g_filtdb_unload_check;
// The stop's final wait for the kernel (60 s).
extern std::chrono::milliseconds g_filtdb_swap_limit;

// Entries.
filter_info_t* filtdb_new_entry(filter_info_t::type_t type);  // with a cookie (not for dynamic entries)
void filtdb_free_entry(filter_info_t* e);                     // releases its cookie; aux entries are kept
void filtdb_link_head(filt_list_t& list, filter_info_t* e);
void filtdb_link_tail(filt_list_t& list, filter_info_t* e);
void filtdb_unlink(filter_info_t* e);
void monitor_add_at_top_(filter_info_t* e);
void monitor_remove_(filter_info_t* e);

// Primitive operations (the callers hold g_filtdb_api_lock where said).
[[nodiscard]] bool lp_filtdb_push_static_filter_(filter_info_t* e);
[[nodiscard]] bool lp_filtdb_unload_filter_(filter_info_t* e);
[[nodiscard]] bool lp_filtdb_reload_static_filter_(filter_info_t* e);
void lp_filtdb_swap_main_filters_(bool wait);
[[nodiscard]] bool lp_filtdb_bundle_push_(filter_info_t* e, const kern_bundle_t* bundle, const TLogIdent& ident);

// The selector text of a run of ranges ("10.0.0.1-10.0.0.9:tcp:80, ...").
std::string sel_range_to_str_(const kern_sel_range_t* first, size_t count);

// Auxiliary filters.
void filtdb_aux_init();
filter_info_t* filtdb_aux(aux_index_t which);
// False when the policy asks for the filter and the module refuses it.
[[nodiscard]] bool filtdb_reload_autopass_ike();

// Net object expansion into selector ranges.
size_t count_sel_ranges_(const std::vector<LPCFG::netobj_t>& objects);
kern_sel_range_t* fill_sel_ranges_from_net_objs_(kern_sel_range_t* first, const std::vector<LPCFG::netobj_t>& objects);
void filtdb_build_block(sel_block_t& block, const std::vector<LPCFG::netobj_t>& peer,
                        const std::vector<LPCFG::netobj_t>& local);

// The monitor listeners (bridge modules 4 and 17).
void filtdb_monitor_init();
void filtdb_monitor_fini();
