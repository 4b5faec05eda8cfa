// The filter database's entries and lists, and its primitive operations:
// pushing a static or temporary filter (with the chain of filters the
// module's firewall procedures generate), killing one and waiting for the
// module's destroy event, swapping the temporary filters in, the module's
// filter events, bundle pushes and the stage's start and stop.
#include <string.h>

#include <cstdlib>

#include "filtdb/filtdb_internal.h"
#include "iputils.h"
#include "journal/log_ids.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_receivers.h"
#include "policy/lp_cfg.h"
#include "settingstore/server.h"

filtdb_t g_filtdb;
std::recursive_mutex g_filtdb_api_lock;
std::shared_mutex g_filtdb_lock;
std::mutex g_filtdb_cvar_mutex;
std::condition_variable g_filtdb_cvar;
MON::EnumCookies<filter_id_t> g_filtdb_mon_list;
std::chrono::milliseconds g_filtdb_unload_check{10000};
std::chrono::milliseconds g_filtdb_swap_limit{60000};

namespace {

using WriteLock = std::unique_lock<std::shared_mutex>;
using ReadLock = std::shared_lock<std::shared_mutex>;

void log_load_failed(const std::string& name, const TLogIdent& ident = no_log_ident()) {
    TLogMessage(LOG_MSG_LP_FAIL_LOAD_FILTER_DRIVER, ident).addStr(name);
}

// The elements of a procedure list ("a<x>\0b<y>\0\0").
std::vector<const char*> proc_elements(const std::string& list) {
    std::vector<const char*> out;
    for (const char* p = list.c_str(); *p != '\0'; p += strlen(p) + 1) out.push_back(p);
    return out;
}

// A procedure list copied up to and including its closing NUL pair.
std::string copy_proc_list(const char* texts) {
    std::string out;
    for (const char* p = texts; *p != '\0'; p += strlen(p) + 1) out.append(p, strlen(p) + 1);
    out.push_back('\0');
    return out;
}

std::string comma_text(const std::string& list) {
    std::string out;
    for (const char* p : proc_elements(list)) {
        if (!out.empty()) out += ",";
        out += p;
    }
    return out;
}

kern_sfilter_t make_kinfo(const filter_info_t* e, const std::vector<const char*>& procs) {
    kern_sfilter_t k{};
    k.cookie[0] = e->cookie;
    k.cookie[1] = 0;
    k.flags = e->flags;
    k.action = e->action;
    k.log_level = e->log_level;
    k.sel.split = e->sel.split;
    k.sel.count = static_cast<uint32_t>(e->sel.ranges.size());
    k.sel.ranges = e->sel.ranges.data();
    k.iface_count = static_cast<uint16_t>(e->ifaces.size());
    k.ifaces = e->ifaces.data();
    k.name = e->name.c_str();
    k.name_len = static_cast<uint32_t>(e->name.size());
    k.proc_count = static_cast<uint32_t>(procs.size());
    k.procs = procs.data();
    return k;
}

// Reads one in-memory block (split, count, ranges); false past the end.
bool take_block(const uint8_t*& p, sel_block_t& block) {
    uint32_t split, count;
    memcpy(&split, p, 4);
    memcpy(&count, p + 4, 4);
    block.split = split;
    block.ranges.resize(count);
    if (count) memcpy(block.ranges.data(), p + 8, static_cast<size_t>(count) * 16);
    p += 8 + static_cast<size_t>(count) * 16;
    return true;
}

bool push_generated_(filter_info_t* base, const char* texts);

// What the module answered to a filter with firewall procedures: the changed
// selectors are kept, and the next procedure list becomes a filter of its own.
bool handle_push_result_(filter_info_t* e, const filtw_sfilt_push_result_t* r, const kern_sel_block_t* own) {
    if (filtw_is_filter_selector_changed(r, own)) {
        uint8_t* pair = filtw_import_selectors_pair(r);
        if (pair == nullptr) return false;
        const uint8_t* p = pair;
        take_block(p, e->fw_out);
        take_block(p, e->fw_in);
        e->has_fw_selectors = true;
        free(pair);
    }
    if (r->proc_texts != nullptr && r->proc_texts[0] != '\0') return push_generated_(e, r->proc_texts);
    return true;
}

// A filter the module generated from the base's firewall procedures. It gets
// a cookie of its own, so that its destroy event names it and not the base.
bool push_generated_(filter_info_t* base, const char* texts) {
    filter_info_t* n = filtdb_new_entry(base->type);
    n->name = base->name;
    n->comment = base->comment + "\n# kernel generated fw filter: base filter: " + base->name;
    n->id = base->id;
    n->order = base->order;
    n->flags = base->flags | FILT_FLAG_FWPROCS;
    n->action = base->action;
    n->log_level = base->log_level;
    n->sel = base->sel;
    n->ifaces = base->ifaces;
    n->has_fwprocs = true;
    n->fwprocs = copy_proc_list(texts);
    std::vector<const char*> procs = proc_elements(n->fwprocs);
    kern_sfilter_t k = make_kinfo(n, procs);
    const void* result = filtw_push_static_filter(&k, 1, true);
    if (result == nullptr) {
        log_load_failed(n->name);
        filtdb_free_entry(n);
        return false;
    }
    n->loaded = true;
    filtdb_link_head(g_filtdb.temp_list, n);
    bool ok = handle_push_result_(n, static_cast<const filtw_sfilt_push_result_t*>(result), &k.sel);
    n->fwprocs = comma_text(n->fwprocs);
    filtw_free_sfilt_push_result(result);
    return ok;
}

void wake_waiters_(bool unloading_emptied) {
    std::lock_guard<std::mutex> m(g_filtdb_cvar_mutex);
    if (g_filtdb.unload_waiters != 0 || (g_filtdb.swap_waiters != 0 && unloading_emptied)) g_filtdb_cvar.notify_all();
}

// Waits until the module reported the destruction of the killed entry (its
// id leaves by_id). When no event came within the check interval the module
// is asked for the filter: while it still has it the kill is sent again;
// when it no longer knows it the wait ends (the entry and its cookie stay
// reserved for a late event). False when the channel ended.
bool wait_unloaded_(const filter_id_t& fid, bool dynamic, uint64_t handle) {
    std::unique_lock<std::mutex> m(g_filtdb_cvar_mutex);
    for (;;) {
        {
            ReadLock r(g_filtdb_lock);
            if (g_filtdb.channel_ended) return false;
            if (g_filtdb.by_id.find(fid) == g_filtdb.by_id.end()) return true;
        }
        ++g_filtdb.unload_waiters;
        std::cv_status status = g_filtdb_cvar.wait_for(m, g_filtdb_unload_check);
        --g_filtdb.unload_waiters;
        if (status != std::cv_status::timeout) continue;
        m.unlock();
        uint8_t stats[FILT_STATS_SIZE];
        bool there =
            dynamic ? filtw_dynamic_filter_get_stat(handle, stats) : filtw_static_filter_get_stat(handle, stats);
        if (there) {
            // Refused only when the module channel is gone, and the filter with it.
            if (dynamic)
                (void)filtw_delete_dynamic_filter_request(handle);
            else
                (void)filtw_delete_static_filter(handle);
        }
        m.lock();
        if (!there) {
            ReadLock r(g_filtdb_lock);
            return !g_filtdb.channel_ended;
        }
    }
}

std::string ip_text(uint32_t a) {
    char b[IPUtils::kIpTextSize];
    return IPUtils::ip2str(a, b);
}

std::string range_to_str_(unsigned from, unsigned to) {
    std::string out = std::to_string(from);
    if (to != from) out += "-" + std::to_string(to);
    return out;
}

std::string sa_list(const uint32_t* idx, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; i++) {
        if (i) out += ", ";
        out += std::to_string(idx[i]);
    }
    return out;
}

}  // namespace

filtdb_t::~filtdb_t() {
    for (filt_list_t* l :
         {&static_list, &policy_list, &eth_list, &eth_pending_list, &temp_list, &dynamic_list, &unloading_list})
        for (filter_info_t* e : l->items)
            if (e < &aux[0] || e >= &aux[AUX_COUNT]) delete e;
}

filter_id_t filter_info_t::fid() const {
    filter_id_t f;
    if (type == type_dynamic) {
        f.w[0] = dinfo.handle[0];
        f.w[1] = dinfo.handle[1];
        f.dynamic = 1;
    } else {
        f.w[0] = cookie;
    }
    return f;
}

uint64_t filter_info_t::handle64() const {
    if (type == type_dynamic) return dinfo.handle[0] | static_cast<uint64_t>(dinfo.handle[1]) << 32;
    return cookie;
}

filter_info_t* filtdb_new_entry(filter_info_t::type_t type) {
    filter_info_t* e = new filter_info_t;
    e->type = type;
    if (type == filter_info_t::type_dynamic) return e;
    // The first word names the entry while it exists: skip 0 and words in use.
    while (g_filtdb.next_cookie == 0 || g_filtdb.cookies.count(g_filtdb.next_cookie)) ++g_filtdb.next_cookie;
    e->cookie = g_filtdb.next_cookie++;
    g_filtdb.cookies[e->cookie] = e;
    g_filtdb.entries.insert(e);
    return e;
}

void filtdb_free_entry(filter_info_t* e) {
    if (e >= &g_filtdb.aux[0] && e < &g_filtdb.aux[AUX_COUNT]) return;
    if (e->owner) filtdb_unlink(e);
    if (e->type != filter_info_t::type_dynamic) {
        auto it = g_filtdb.cookies.find(e->cookie);
        if (it != g_filtdb.cookies.end() && it->second == e) g_filtdb.cookies.erase(it);
        g_filtdb.entries.erase(e);
    }
    delete e;
}

void filtdb_link_head(filt_list_t& list, filter_info_t* e) {
    if (e->owner) filtdb_unlink(e);
    list.items.push_front(e);
    e->pos = list.items.begin();
    e->owner = &list;
}

void filtdb_link_tail(filt_list_t& list, filter_info_t* e) {
    if (e->owner) filtdb_unlink(e);
    list.items.push_back(e);
    e->pos = std::prev(list.items.end());
    e->owner = &list;
}

void filtdb_unlink(filter_info_t* e) {
    if (!e->owner) return;
    e->owner->items.erase(e->pos);
    e->owner = nullptr;
}

void monitor_add_at_top_(filter_info_t* e) {
    filter_id_t f = e->fid();
    g_filtdb.by_id[f] = e;
    g_filtdb_mon_list.created(f);
}

void monitor_remove_(filter_info_t* e) {
    filter_id_t f = e->fid();
    auto it = g_filtdb.by_id.find(f);
    if (it != g_filtdb.by_id.end() && it->second == e) g_filtdb.by_id.erase(it);
    g_filtdb_mon_list.deleted(f);
}

bool lp_filtdb_push_static_filter_(filter_info_t* e) {
    if (e->has_fwprocs) e->flags |= FILT_FLAG_FWPROCS;
    std::vector<const char*> procs;
    if (e->has_fwprocs) procs = proc_elements(e->fwprocs);
    kern_sfilter_t k = make_kinfo(e, procs);
    WriteLock w(g_filtdb_lock);
    const bool main_filter = e->type == filter_info_t::type_static;
    const void* result = filtw_push_static_filter(&k, main_filter ? 2 : 1, false);
    if (result == nullptr) {
        log_load_failed(e->name);
        return false;
    }
    e->loaded = true;
    if (main_filter) {
        filtdb_link_head(g_filtdb.static_list, e);
        monitor_add_at_top_(e);
        if (k.flags & FILT_FLAG_FWPROCS) filtw_free_sfilt_push_result(result);
        return true;
    }
    filtdb_link_head(g_filtdb.temp_list, e);
    bool ok = true;
    if (k.flags & FILT_FLAG_FWPROCS) {
        ok = handle_push_result_(e, static_cast<const filtw_sfilt_push_result_t*>(result), &k.sel);
        filtw_free_sfilt_push_result(result);
    }
    if (e->has_fwprocs) e->fwprocs = comma_text(e->fwprocs);
    return ok;
}

bool lp_filtdb_unload_filter_(filter_info_t* e) {
    filter_id_t fid;
    uint64_t handle;
    bool dynamic;
    {
        WriteLock w(g_filtdb_lock);
        if (!e->live() || e->type == filter_info_t::type_eth) return false;
        e->loaded = false;
        fid = e->fid();
        handle = e->handle64();
        dynamic = e->type == filter_info_t::type_dynamic;
        // Refused only when the module channel is gone, and the filter with it.
        if (dynamic)
            (void)filtw_delete_dynamic_filter_request(handle);
        else
            (void)filtw_delete_static_filter(handle);
        filtdb_link_tail(g_filtdb.unloading_list, e);
    }
    return wait_unloaded_(fid, dynamic, handle);
}

bool lp_filtdb_reload_static_filter_(filter_info_t* e) {
    {
        ReadLock r(g_filtdb_lock);
        if (!e->live()) return true;
    }
    (void)lp_filtdb_unload_filter_(e);  // false: it was not loaded, the push below loads it
    return lp_filtdb_push_static_filter_(e);
}

void lp_filtdb_swap_main_filters_(bool wait) {
    {
        WriteLock w(g_filtdb_lock);
        for (filt_list_t* l : {&g_filtdb.dynamic_list, &g_filtdb.policy_list}) {
            while (!l->items.empty()) {
                filter_info_t* e = l->items.front();
                e->loaded = false;
                filtdb_link_tail(g_filtdb.unloading_list, e);
            }
        }
        while (!g_filtdb.temp_list.items.empty())
            filtdb_link_tail(g_filtdb.policy_list, g_filtdb.temp_list.items.front());
        while (!g_filtdb.eth_list.items.empty()) {
            filter_info_t* e = g_filtdb.eth_list.items.front();
            e->loaded = false;
            filtdb_link_tail(g_filtdb.unloading_list, e);
        }
    }
    filtw_activate_tmp_filters();
    filtw_kill_all_eth_filters();
    if (!wait) return;
    std::unique_lock<std::mutex> m(g_filtdb_cvar_mutex);
    const auto deadline = std::chrono::steady_clock::now() + g_filtdb_swap_limit;
    for (;;) {
        {
            ReadLock r(g_filtdb_lock);
            if (g_filtdb.unloading_list.items.empty() || g_filtdb.channel_ended) break;
        }
        ++g_filtdb.swap_waiters;
        std::cv_status status = g_filtdb_cvar.wait_until(m, deadline);
        --g_filtdb.swap_waiters;
        if (status == std::cv_status::timeout) break;
    }
}

namespace {

// A push's outcome in the event log: a refusal always, a success only in verbose mode.
bool push_report(const filter_info_t* e, const kern_bundle_t* bundle, bool ok, const TLogIdent& ident) {
    if (ok && !LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) return true;
    const kern_sel_range_t* ranges = bundle->sel.ranges;
    const uint32_t split = bundle->sel.split <= bundle->sel.count ? bundle->sel.split : bundle->sel.count;
    std::string contexts = "none";
    if (bundle->sa_count != 0)
        contexts =
            "[" + sa_list(bundle->in_sa, bundle->sa_count) + "/" + sa_list(bundle->out_sa, bundle->sa_count) + "]";
    TLogMessage(ok ? LOG_MSG_LPSADB_PUSH_BUNDLE_OK_LOCAL : LOG_MSG_LPSADB_PUSH_BUNDLE_FAIL_LOCAL, ident)
        .addStr(e->name)
        .addStr((bundle->flags & BUNDLE_DROP) ? "DROP" : "")
        .addStr(sel_range_to_str_(ranges + split, bundle->sel.count - split))
        .addStr(sel_range_to_str_(ranges, split))
        .addStr(contexts);
    return ok;
}

filtw_bundle_push_t push_of(const filter_info_t* e, const kern_bundle_t* bundle) {
    return filtw_bundle_push_t{e->type == filter_info_t::type_dynamic, e->handle64(), bundle};
}

int push_now(const filtw_bundle_push_t& p) {
    return (p.dynamic ? filtw_dfilt_push_bundle(p.handle, p.bundle)
                      : filtw_sfilt_push_bundle(p.handle, p.bundle, false))
               ? 1
               : 0;
}

}  // namespace

bool lp_filtdb_bundle_push_(filter_info_t* e, const kern_bundle_t* bundle, const TLogIdent& ident) {
    if (!e->live()) return false;
    return push_report(e, bundle, push_now(push_of(e, bundle)) == 1, ident);
}

std::string sel_range_to_str_(const kern_sel_range_t* first, size_t count) {
    std::string out;
    out.reserve(1024);
    for (size_t i = 0; i < count; i++) {
        const kern_sel_range_t& r = first[i];
        if (i) out += ", ";
        out += ip_text(r.addr_from);
        if (r.addr_to != r.addr_from) out += "-" + ip_text(r.addr_to);
        const unsigned pf = r.key_from >> 24, pt = r.key_to >> 24;
        if (pf == pt) {
            if (pf == 0) continue;
            if (pf == 1) {
                const unsigned tf = (r.key_from >> 16) & 0xFF, tt = (r.key_to >> 16) & 0xFF;
                const unsigned cf = (r.key_from >> 8) & 0xFF, ct = (r.key_to >> 8) & 0xFF;
                std::string t = ":icmp[";
                if (!(tf == 0 && tt == 255)) t += range_to_str_(tf, tt);
                t += ", ";
                if (!(cf == 0 && ct == 255)) t += range_to_str_(cf, ct);
                t += "]";
                if (t == ":icmp[, ]") t = ":icmp";
                out += t;
            } else if (pf == 6 || pf == 17) {
                std::string t = pf == 6 ? ":tcp:" : ":udp:";
                const unsigned lo = r.key_from & 0xFFFF, hi = r.key_to & 0xFFFF;
                if (!(lo == 0 && hi == 65535)) t += range_to_str_(lo, hi);
                if (t.back() == ':') t.pop_back();
                out += t;
            } else {
                out += ":" + std::to_string(pf);
            }
        } else if (!(pf == 0 && pt == 255)) {
            out += ":" + range_to_str_(pf, pt);
        }
    }
    return out;
}

FILTER_ID lp_filtdb_get_filter_id(uint32_t cookie1) {
    ReadLock r(g_filtdb_lock);
    auto it = g_filtdb.cookies.find(cookie1);
    if (it == g_filtdb.cookies.end() || !it->second->live()) return FILTER_ID_INVALID;
    return FILTER_ID(it->second->id);
}

bool lp_filtdb_bundle_push(uint32_t cookie1, const kern_bundle_t* bundle, const TLogIdent& ident) {
    ReadLock r(g_filtdb_lock);
    auto it = g_filtdb.cookies.find(cookie1);
    if (it == g_filtdb.cookies.end()) return false;
    return lp_filtdb_bundle_push_(it->second, bundle, ident);
}

bool lp_filtdb_bundle_push(const FILTER_ID& id, const kern_bundle_t* bundle, const TLogIdent& ident) {
    return lp_filtdb_bundle_push_with(id, bundle, ident, push_now);
}

bool lp_filtdb_bundle_push_with(const FILTER_ID& id, const kern_bundle_t* bundle, const TLogIdent& ident,
                                const std::function<int(const filtw_bundle_push_t&)>& send) {
    LPCFG_read_lock policy;
    LPCFG::cfg_filter_t* filter = lp_cfg_get_filter_by_id(id);
    if (filter == nullptr) return false;
    ReadLock r(g_filtdb_lock);
    // The entry may be gone (its destroy event came) while the policy filter
    // still names it: only an entry that still exists, for this id, is used.
    const filter_info_t* named = static_cast<const filter_info_t*>(filter->filtdb_info);
    if (named == nullptr || !g_filtdb.entries.count(named) || named->id != id || !named->live()) return false;
    const int ran = send(push_of(named, bundle));
    return ran >= 0 && push_report(named, bundle, ran == 1, ident);
}

// --- the module's filter events (listener thread) ---

bool filtwcb_dynamic_filter_created(const kern_dfilter_info_t* record) {
    filter_info_t* e = filtdb_new_entry(filter_info_t::type_dynamic);
    e->loaded = true;
    e->order = FILT_ORDER_DYNAMIC;
    e->dinfo = *record;
    e->flags = record->flags;
    e->action = record->action;
    e->log_level = record->log_level;
    WriteLock w(g_filtdb_lock);
    if (g_filtdb.by_id.count(e->fid())) {
        // The module already named a live filter so: keep the one we know.
        delete e;
        return true;
    }
    filtdb_link_tail(g_filtdb.dynamic_list, e);
    monitor_add_at_top_(e);
    return true;
}

void filtwcb_dynamic_filter_expired(uint32_t handle1, uint32_t handle2) {
    filter_id_t f;
    f.w[0] = handle1;
    f.w[1] = handle2;
    f.dynamic = 1;
    bool emptied;
    {
        WriteLock w(g_filtdb_lock);
        auto it = g_filtdb.by_id.find(f);
        if (it == g_filtdb.by_id.end()) return;
        filter_info_t* e = it->second;
        const bool was_unloading = e->owner == &g_filtdb.unloading_list;
        monitor_remove_(e);
        filtdb_free_entry(e);
        emptied = was_unloading && g_filtdb.unloading_list.items.empty();
    }
    // Refused only when the module channel is gone, and the filter with it.
    (void)filtw_delete_dynamic_filter(handle1 | static_cast<uint64_t>(handle2) << 32);
    // A dynamic filter's unload waits for this event, so it wakes the waiters too.
    wake_waiters_(emptied);
}

void filtwcb_static_filter_destroyed(uint32_t cookie1) {
    filter_info_t* to_free = nullptr;
    bool emptied;
    {
        WriteLock w(g_filtdb_lock);
        auto it = g_filtdb.cookies.find(cookie1);
        if (it == g_filtdb.cookies.end()) return;  // no entry of ours: nothing to do
        filter_info_t* e = it->second;
        monitor_remove_(e);
        filtdb_unlink(e);
        e->loaded = false;
        emptied = g_filtdb.unloading_list.items.empty();
        if (e->type != filter_info_t::type_static) {
            g_filtdb.cookies.erase(it);
            g_filtdb.entries.erase(e);
            to_free = e;
        }
    }
    wake_waiters_(emptied);
    delete to_free;
}

void filtwcb_eth_filter_destroyed(uint32_t cookie1, uint32_t) { filtwcb_static_filter_destroyed(cookie1); }

void lp_filtdb_channel_ended() {
    {
        WriteLock w(g_filtdb_lock);
        g_filtdb.channel_ended = true;
        // No destroy event can come now: what waited for one is released.
        while (!g_filtdb.unloading_list.items.empty()) {
            filter_info_t* e = g_filtdb.unloading_list.items.front();
            monitor_remove_(e);
            filtdb_unlink(e);
            filtdb_free_entry(e);
        }
    }
    std::lock_guard<std::mutex> m(g_filtdb_cvar_mutex);
    g_filtdb_cvar.notify_all();
}

void lp_filtdb_channel_started() {
    WriteLock w(g_filtdb_lock);
    g_filtdb.channel_ended = false;
}

bool lp_filtdb_init() {
    std::lock_guard<std::recursive_mutex> api(g_filtdb_api_lock);
    filtdb_aux_init();
    filtdb_monitor_init();
    return true;
}

void lp_filtdb_fini() {
    std::lock_guard<std::recursive_mutex> api(g_filtdb_api_lock);
    {
        // A policy loaded but never activated must not become the module's
        // main filters at the stop: its temporary filters are killed first.
        WriteLock w(g_filtdb_lock);
        if (!g_filtdb.temp_list.items.empty()) {
            while (!g_filtdb.temp_list.items.empty()) {
                filter_info_t* e = g_filtdb.temp_list.items.front();
                e->loaded = false;
                filtdb_link_tail(g_filtdb.unloading_list, e);
            }
            filtw_kill_tmp_filters();
        }
        // Ethernet filters registered for an activation that never came.
        while (!g_filtdb.eth_pending_list.items.empty()) filtdb_free_entry(g_filtdb.eth_pending_list.items.front());
    }
    lp_filtdb_swap_main_filters_(true);
    static const aux_index_t order[] = {AUX_IKE,           AUX_PMP,           AUX_DNS,          AUX_BROADCAST_OUT,
                                        AUX_BROADCAST_IN,  AUX_DDP_PASS_ALL,  AUX_DDP_DROP_ALL, AUX_DDP_BOOT_CLNT,
                                        AUX_DDP_BOOT_SERV, AUX_MULTICAST_OUT, AUX_MULTICAST_IN};
    for (aux_index_t i : order) (void)lp_filtdb_unload_filter_(filtdb_aux(i));  // false: not loaded
    filtdb_monitor_fini();
}
