// Bridge module 4 (the monitor tool: list filters with the monitor list
// protocol, read one filter with its selectors and counters, the database's
// counts and the module's hash statistics, delete a dynamic filter) and
// module 17 (the SNMP agent walks the filters as a table).
#include <string.h>

#include <memory>

#include "cmdlink/server.h"
#include "cmdlink/stream.h"
#include "filtdb/filtdb_monitor.h"
#include "kernel/kern_calls.h"
#include "policy/lp_cfg_services.h"

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// Null until filtdb_monitor_init; they own the listeners, while the command server is given plain
// pointers.
std::unique_ptr<FiltDBMonitorListener> g_filtdbMon;
std::unique_ptr<FiltDbSnmpListener> g_filtdbMonSnmp;

// Two id words, the dynamic byte and three padding bytes. The buffer starts zeroed, so the padding
// is sent as zeros.
void write_id(CommandStreamOut& out, const filter_id_t& id) {
    uint8_t b[FILTER_ID_WIRE_SIZE] = {};
    memcpy(b, id.w, 8);
    b[8] = id.dynamic;
    out.appendRaw(b, sizeof b);
}

// Mirrors write_id; the three padding bytes have to be consumed so that a following field is read
// from offset 12.
filter_id_t read_id(CommandStreamIn& in) {
    filter_id_t id;
    uint8_t pad;
    in >> id.w[0] >> id.w[1] >> id.dynamic >> pad >> pad >> pad;
    return id;
}

// The prefix is a length in bytes, not a count: two ranges are announced as 32. With no ranges r
// is not touched, since an empty vector may hand over a null pointer.
void write_ranges(CommandStreamOut& out, const kern_sel_range_t* r, size_t n) {
    out << static_cast<uint32_t>(n * 16);
    if (n) out.appendRaw(r, n * 16);
}
void write_ranges(CommandStreamOut& out, const std::vector<kern_sel_range_t>& v) {
    write_ranges(out, v.data(), v.size());
}

// The peer (first split) or local ranges of a block.
std::vector<kern_sel_range_t> part(const sel_block_t& b, bool peer) {
    // Limits split to the size of the vector, because an iterator beyond the end would be
    // undefined. A larger split makes all ranges peer ranges and leaves local empty.
    const size_t split = b.split <= b.ranges.size() ? b.split : b.ranges.size();
    if (peer) return std::vector<kern_sel_range_t>(b.ranges.begin(), b.ranges.begin() + split);
    return std::vector<kern_sel_range_t>(b.ranges.begin() + split, b.ranges.end());
}

// Fills stats in every case: when the result is false the buffer is all zeros, so callers may
// ignore the result. Ethernet filters and entries that are not live are not asked for at all.
bool counters(const filter_info_t* e, uint8_t stats[FILT_STATS_SIZE]) {
    memset(stats, 0, FILT_STATS_SIZE);
    if (!e->live() || e->type == filter_info_t::type_eth) return false;
    bool ok = e->type == filter_info_t::type_dynamic ? filtw_dynamic_filter_get_stat(e->handle64(), stats)
                                                     : filtw_static_filter_get_stat(e->handle64(), stats);
    // Cleared again so that a failed call cannot leave partial numbers behind.
    if (!ok) memset(stats, 0, FILT_STATS_SIZE);
    return ok;
}

// Joins the interfaces with commas and no spaces. Dynamic and Ethernet filters give an empty
// string.
std::string interface_names(const filter_info_t* e) {
    std::string out;
    if (e->type == filter_info_t::type_dynamic || e->type == filter_info_t::type_eth) return out;
    VNetworkInterfacesManager* m = GetVNetworkInterfacesManager();
    for (size_t i = 0; i < e->ifaces.size(); i++) {
        if (i) out += ",";
        if (m != nullptr)
            (void)m->AppendIfLogicalName(e->ifaces[i], out);  // an unknown one is written as Unknown(n)
        else
            out += "Unknown(" + std::to_string(e->ifaces[i]) + ")";
    }
    return out;
}

// A dynamic parent is matched by both words of its handle, any other by its cookie with a zero
// second word. The parent_is_static test keeps a cookie from matching a handle of the same value.
bool dynamic_child_of(const filter_info_t* d, const filter_info_t* parent) {
    const kern_dfilter_info_t& r = d->dinfo;
    if (parent->type == filter_info_t::type_dynamic)
        return !r.parent_is_static && r.parent[0] == parent->dinfo.handle[0] && r.parent[1] == parent->dinfo.handle[1];
    return r.parent_is_static && r.parent[0] == parent->cookie && r.parent[1] == 0;
}

// A payload of u32 values (the SNMP index path); false when it is none or not whole.
bool read_path(const std::string& in, std::vector<uint32_t>& path) {
    if (in.empty() || in.size() % 4 != 0) return false;
    path.resize(in.size() / 4);
    // The values are taken in the host's byte order; a payload of 8 bytes gives a path of two.
    memcpy(path.data(), in.data(), in.size());
    return true;
}

}  // namespace

// The first path element numbers a filter across the lists as if they were one; each further
// element picks the n-th dynamic child of the filter found so far. Null means an empty path or a
// position that does not exist. The caller holds g_filtdb_lock, and the pointer is good only as
// long as it does.
filter_info_t* lp_filtdb_monitor_find_by_num_(const std::vector<uint32_t>& path) {
    if (path.empty()) return nullptr;
    filter_info_t* cur = nullptr;
    uint32_t n = path[0];
    // The same list order as in the full listing of command 1. With 3 static and 2 Ethernet
    // filters, number 4 becomes 1 after the static list and selects the second Ethernet filter.
    for (filt_list_t* l : {&g_filtdb.static_list, &g_filtdb.eth_list, &g_filtdb.policy_list, &g_filtdb.unloading_list,
                           &g_filtdb.dynamic_list}) {
        if (n < l->count()) {
            auto it = l->items.begin();
            std::advance(it, n);
            cur = *it;
            break;
        }
        n -= l->count();
    }
    for (size_t k = 1; cur != nullptr && k < path.size(); k++) {
        uint32_t want = path[k];
        filter_info_t* next = nullptr;
        // The countdown runs only for real children, since && skips it for others: with want at 1
        // the first child is passed over and the second is taken.
        for (filter_info_t* d : g_filtdb.dynamic_list.items)
            if (dynamic_child_of(d, cur) && want-- == 0) {
                next = d;
                break;
            }
        cur = next;
    }
    return cur;
}

// Appends to out, so whatever the caller wrote there stays in front. The order of the writes is
// the wire format. The brief form has only the parent id, interface names, live byte with
// counters, and order. The caller holds g_filtdb_lock.
void lp_filtdb_monitor_serialize_(const filter_info_t* e, bool brief, std::string& out) {
    CommandStreamOut s(out);
    const bool dyn = e->type == filter_info_t::type_dynamic, eth = e->type == filter_info_t::type_eth;
    filter_id_t parent;
    if (dyn) {
        parent.w[0] = e->dinfo.parent[0];
        parent.w[1] = e->dinfo.parent[1];
        parent.dynamic = e->dinfo.parent_is_static ? 0 : 1;
    }
    // For a filter that is not dynamic this is a default-constructed id, so the field is present
    // in every answer.
    write_id(s, parent);
    if (!brief) {
        char name[16];
        // A dynamic filter is shown by the first word of its handle in hex: 0x1f gives "#1f".
        snprintf(name, sizeof name, "#%x", e->dinfo.handle[0]);
        s << (dyn ? std::string(name) : e->name);
        s << static_cast<uint32_t>(eth ? uint8_t(FILT_ACTION_PASS) : e->action) << static_cast<uint32_t>(e->log_level)
          << static_cast<uint32_t>(eth ? 0 : e->flags) << e->comment;
    }
    s << interface_names(e);
    if (!brief) {
        std::vector<kern_sel_range_t> own[2], in[2], outb[2];  // [0] local, [1] peer
        const kern_sel_range_t all = {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
        for (int p = 0; p < 2; p++) {
            // A dynamic filter has two ranges per side, sel2 ahead of sel1; an Ethernet filter is
            // shown with one range that covers everything.
            if (dyn) {
                own[p] = p ? std::vector<kern_sel_range_t>{e->dinfo.sel2.peer, e->dinfo.sel1.peer}
                           : std::vector<kern_sel_range_t>{e->dinfo.sel2.local, e->dinfo.sel1.local};
            } else if (eth) {
                own[p] = {all};
            } else {
                own[p] = part(e->sel, p == 1);
                if (e->has_fw_selectors) {
                    in[p] = part(e->fw_in, p == 1);
                    outb[p] = part(e->fw_out, p == 1);
                }
            }
        }
        // Local goes out before peer, the reverse of their order inside a block. Lists left empty
        // are still written, as a zero length, so the reader finds six of them for every filter.
        for (int p = 0; p < 2; p++) {
            write_ranges(s, own[p]);
            write_ranges(s, in[p]);
            write_ranges(s, outb[p]);
        }
    }
    uint8_t stats[FILT_STATS_SIZE];
    const bool live = e->live();
    // Tells the reader whether a counter block follows. A live Ethernet filter does send one,
    // filled with zeros.
    s << static_cast<uint8_t>(live ? 1 : 0);
    if (live) {
        counters(e, stats);
        s.appendRaw(stats, sizeof stats);
    }
    if (!brief) s << (e->has_fwprocs ? e->fwprocs : std::string());
    s << e->order;
}

FiltDBMonitorListener::FiltDBMonitorListener() : CommandListener(4) {}

// False stands for an unknown command, an id or position that was not found, or a refused delete.
// Entries are only used under g_filtdb_lock, which the commands hold until the answer is complete.
bool FiltDBMonitorListener::ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) {
    switch (command) {
        case 1: {
            std::vector<filter_id_t> created, deleted;
            // When take has no changes to give for this session, the ids of all listed filters are
            // sent as created.
            if (!g_filtdb_mon_list.take(&session, created, deleted)) {
                ReadLock r(g_filtdb_lock);
                for (filt_list_t* l : {&g_filtdb.static_list, &g_filtdb.eth_list, &g_filtdb.policy_list,
                                       &g_filtdb.unloading_list, &g_filtdb.dynamic_list})
                    for (filter_info_t* e : l->items) created.push_back(e->fid());
            }
            CommandStreamOut s(out);
            for (const std::vector<filter_id_t>* v : {&created, &deleted}) {
                s << static_cast<uint32_t>(v->size());
                for (const filter_id_t& id : *v) write_id(s, id);
            }
            return true;
        }
        case 2: {
            CommandStreamIn s(in);
            filter_id_t id = read_id(s);
            uint32_t brief = 0;
            if (s.remaining() != 0) s >> brief;  // a payload of 13 to 15 bytes fails here
            ReadLock r(g_filtdb_lock);
            auto it = g_filtdb.by_id.find(id);
            if (it == g_filtdb.by_id.end()) return false;
            lp_filtdb_monitor_serialize_(it->second, brief != 0, out);
            return true;
        }
        case 3: {
            CommandStreamIn s(in);
            // The path is preceded by its element count; an empty path finds nothing and ends in
            // false.
            std::vector<uint32_t> path(s.readCount<uint32_t>());
            for (uint32_t& v : path) s >> v;
            uint32_t brief = 0;
            if (s.remaining() != 0) s >> brief;
            ReadLock r(g_filtdb_lock);
            filter_info_t* e = lp_filtdb_monitor_find_by_num_(path);
            if (e == nullptr) return false;
            CommandStreamOut o(out);
            // The caller asked by position, so the id goes in front of the data; command 2 leaves
            // it out because the caller supplied it.
            write_id(o, e->fid());
            lp_filtdb_monitor_serialize_(e, brief != 0, out);
            return true;
        }
        case 4: {
            ReadLock r(g_filtdb_lock);
            CommandStreamOut o(out);
            // Four numbers, with Ethernet filters counted together with the policy's; filters
            // still on the temporary list are not included.
            o << g_filtdb.static_list.count() << g_filtdb.policy_list.count() + g_filtdb.eth_list.count()
              << g_filtdb.dynamic_list.count() << g_filtdb.unloading_list.count();
            return true;
        }
        case 5: {
            uint8_t stats[FILTH_STATS_SIZE] = {};
            mrv_filth_stats_get(stats);
            out.append(reinterpret_cast<const char*>(stats), sizeof stats);
            return true;
        }
        case 6: {
            CommandStreamIn s(in);
            filter_id_t id = read_id(s);
            // The one command here that needs an authorised session, and it is checked before the
            // lock is taken and the id looked up.
            if (!_BridgeServerSide_AuthSession(session, ModuleId(), command)) return false;
            uint64_t handle;
            {
                WriteLock w(g_filtdb_lock);
                auto it = g_filtdb.by_id.find(id);
                if (it == g_filtdb.by_id.end()) return false;
                filter_info_t* e = it->second;
                if (e->type != filter_info_t::type_dynamic || !e->live()) return false;
                // The entry is moved before the module is asked, so it already waits on the
                // unloading list when the request goes out. The handle is copied because the entry
                // must not be used once the lock is released.
                e->loaded = false;
                filtdb_link_tail(g_filtdb.unloading_list, e);
                handle = e->handle64();
            }
            // Refused only when the module channel is gone, and the filter with it.
            (void)filtw_delete_dynamic_filter_request(handle);
            return true;
        }
        default: return false;
    }
}

// The pointer is the key to the session's pending changes, so it must not stay in the monitor list
// after the session is gone.
void FiltDBMonitorListener::OnCloseSession(BridgeSession* session) { g_filtdb_mon_list.forget(session); }

FiltDbSnmpListener::FiltDbSnmpListener() : CommandListener(17) {}

bool FiltDbSnmpListener::ExecCommand(BridgeSession&, long command, const std::string& in, std::string& out) {
    CommandStreamOut o(out);
    // The three counts are answered before the payload is looked at and so need no path.
    if (command >= 39 && command <= 41) {
        ReadLock r(g_filtdb_lock);
        o << (command == 39   ? g_filtdb.static_list.count()
              : command == 40 ? g_filtdb.policy_list.count()
                              : g_filtdb.dynamic_list.count());
        return true;
    }
    std::vector<uint32_t> path;
    if (!read_path(in, path)) return false;
    // The request names the previous row (0xFFFFFFFF before the first).
    for (uint32_t& v : path) v = v == 0xFFFFFFFFu ? 0 : v + 1;
    ReadLock r(g_filtdb_lock);
    filter_info_t* e = lp_filtdb_monitor_find_by_num_(path);
    // Past the last row the answer is a zero index and an end byte of 1, and the command still
    // succeeds, so the agent sees the end of the table and not an error.
    if (e == nullptr) {
        o << static_cast<uint32_t>(0) << static_cast<uint8_t>(1);
        return true;
    }
    // Also guards the column table below: with 31 and 32 handled first, command - 33 stays between
    // 0 and 5.
    if (command < 31 || command > 38) return false;
    o << path[0] << static_cast<uint8_t>(0);
    if (command == 31) {
        // A numeric value is preceded by its size in bytes, here 4 for the row index itself.
        o << static_cast<uint32_t>(4) << path[0];
        return true;
    }
    if (command == 32) {
        o << e->name;
        return true;
    }
    uint8_t stats[FILT_STATS_SIZE];
    counters(e, stats);
    static const int column[] = {1, 0, 3, 2, 5, 4};  // 33 pkt_out .. 38 drop_in
    o << static_cast<uint32_t>(8);
    // Counters are 8 bytes each and the table swaps each pair: command 35 takes column[2] = 3,
    // which is bytes 24 to 31 of the block.
    o.appendRaw(stats + 8 * column[command - 33], 8);
    return true;
}

// Calling it again does nothing, as each listener is created and registered only when its pointer
// is empty.
void filtdb_monitor_init() {
    if (!g_filtdbMon) {
        g_filtdbMon.reset(new FiltDBMonitorListener);
        AddCommandListener(g_filtdbMon.get());
    }
    if (!g_filtdbMonSnmp) {
        g_filtdbMonSnmp.reset(new FiltDbSnmpListener);
        AddCommandListener(g_filtdbMonSnmp.get());
    }
}

// Both listeners are unregistered before either is destroyed, as the server would otherwise be
// left with a pointer to a deleted object. Calling it without a prior init is harmless.
void filtdb_monitor_fini() {
    if (g_filtdbMon) DelCommandListener(g_filtdbMon.get());
    if (g_filtdbMonSnmp) DelCommandListener(g_filtdbMonSnmp.get());
    g_filtdbMon.reset();
    g_filtdbMonSnmp.reset();
}
