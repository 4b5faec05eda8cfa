// SA deletions and updates requested by IKE, and the deferred inbound kills.
#include "sadb/sadb_ike_delete.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "kernel/kern_calls.h"
#include "reactor.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_lookup.h"
#include "sadb/sadb_storage.h"
#include "settingstore/server.h"

namespace LPSADB {

// Ends SA pairs on request. A deletion finds the pair under the database's read lock, marks
// directions dead with atomic stores and copies the SA indices into a pair_deletion_t; the module
// kills and the log line come after the lock is released. Outbound SAs are killed at once, while
// inbound ones wait in g_deleter, a queue sorted by expiry, with its own lock and a one-shot
// timer. Group deletion and address changes go to both the database and the module, and killall
// empties the queue before it clears the two.
sa_in_deleter_t g_deleter;

namespace {

SadbRequestsInterface g_sadb_interface;

int32_t now_seconds() { return static_cast<int32_t>(time(nullptr)); }

// What steps 1 to 5 of a pair deletion found, for the kills after the lock.
struct pair_deletion_t {
    bool found = false;
    // Filled even when the partner is already dead or is left alone; 0 when no pair was found. The
    // delete calls return it.
    uint32_t partner_spi = 0;
    uint32_t kill_out = 0;  // SA index to kill at once, 0: none
    uint32_t kill_in = 0;   // SA index to kill after the delay, 0: none
    uint32_t older_in = 0;  // inbound SA index of the pair this pair replaced
    // Both flags hold the state before this request marked anything, for the log text.
    bool requested_live = false;
    bool partner_live = false;
};

// Marks one direction dead when live; returns its SA index, or 0.
uint32_t mark_dead(sa_pair_t& p, bool inbound) {
    // A direction that is already dead gives 0, so repeating a deletion queues no further kill for
    // it.
    if (!sa_live(p, inbound)) return 0;
    (inbound ? p.in_dead : p.out_dead).store(1);
    return inbound ? p.in.sa_idx : p.out.sa_idx;
}

void mark_pair(sa_pair_t& p, bool requested_inbound, bool pair, IkeDeleteSaReason reason, pair_deletion_t& d) {
    d.found = true;
    d.partner_spi = requested_inbound ? p.out.spi : p.in.spi;
    // Read before the partner is marked below; afterwards a pair deletion would log its partner as
    // not alive.
    d.partner_live = sa_live(p, !requested_inbound);
    const uint32_t requested = mark_dead(p, requested_inbound);
    d.requested_live = requested != 0;
    // Inbound request on a live pair with in index 7 and out index 8: kill_in is 7, and kill_out
    // is 8 with pair set, otherwise 0.
    const uint32_t partner = pair ? mark_dead(p, !requested_inbound) : 0;
    (requested_inbound ? d.kill_in : d.kill_out) = requested;
    (requested_inbound ? d.kill_out : d.kill_in) = partner;
    if (p.bundle != nullptr) p.bundle->delete_reason.store(reason);
    // The older pair matters only to the delayed inbound kill. Its index is copied here because
    // the pair may be used only while the caller holds the lock.
    if (d.kill_in != 0 && p.rekey_spi != 0) {
        const sa_pair_t* older = p.rekeyed_from();
        if (older != nullptr) d.older_in = older->in.sa_idx;
    }
}

// Call it without the database lock, from the copied indices alone. An index of 0 skips that
// direction, so a request that found nothing does nothing here.
void run_kills(const pair_deletion_t& d, const char* caller) {
    if (d.kill_out != 0) lp_sadb_mrv_sa_kill(d.kill_out, caller);
    if (d.kill_in != 0) g_deleter.add_task(d.kill_in, d.older_in);
}

const char* pair_word(bool pair) { return pair ? " (delete pair)" : " (delete single)"; }

// What a pair deletion found, as its log text ends: the partner side ("in"
// or "out") with its SPI, and whether the requested side was live.
std::string outcome_text(const pair_deletion_t& d, const std::string& partner, const std::string& requested) {
    // Deleting an inbound SA whose partner lives gives ", sa-out found, spi-out " and the SPI; a
    // second pair deletion gives "sa-out not alive" and adds ", sa-in not alive".
    if (!d.found) return ", sa not found";
    std::string text = ", sa-" + partner + (d.partner_live ? " found, spi-" : " not alive, spi-") + partner + " " +
                       spi4_text(d.partner_spi);
    if (!d.requested_live) text += ", sa-" + requested + " not alive";
    return text;
}

}  // namespace

// Returns the outbound SPI of the pair, or 0 if the inbound SPI is unknown. A nonzero result does
// not mean that anything was live.
uint32_t sadb_delete_in_sa(IkeProtocolNumber protocol, uint32_t in_spi, bool pair, IkeDeleteSaReason reason) {
    pair_deletion_t d;
    {
        read_lock_t lock;
        sa_pair_t* p = lock.sa_pair_get_by_in_ident(ike_proto_byte(protocol), in_spi);
        if (p != nullptr) mark_pair(*p, true, pair, reason, d);
    }
    run_kills(d, "sadbDeleteInSa");
    std::string text =
        "sadbDeleteInSa spi-in: " + spi4_text(in_spi) + pair_word(pair) + ", reason: " + delete_reason_name(reason);
    log_info(text + outcome_text(d, "out", "in"), no_log_ident());
    return d.partner_spi;
}

// Peers choose outbound SPIs, so two pairs can share one; saref and peer are passed along to pick
// the right pair.
uint32_t sadb_delete_out_sa(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi,
                            bool pair, IkeDeleteSaReason reason) {
    const uint8_t proto = ike_proto_byte(protocol);
    pair_deletion_t d;
    {
        read_lock_t lock;
        sa_pair_t* p = lock.sa_pair_get_by_out_ident(proto, out_spi, saref, peer);
        if (p != nullptr) mark_pair(*p, false, pair, reason, d);
    }
    run_kills(d, "sadbDeleteOutSa");
    std::string text = "sadbDeleteOutSa spi-out: " + spi4_text(out_spi) + pair_word(pair) +
                       ", reason: " + delete_reason_name(reason) + ", proto: " + std::to_string(proto) +
                       ", remote: " + peer_text(peer);
    log_info(text + outcome_text(d, "in", "out"), saref_log_ident(saref));
    return d.partner_spi;
}

void sadbDeleteSaGroup(const uint64_t& saref, IkeDeleteSaReason reason, const TLogIdent& ident,
                       const std::string& why) {
    // The text is noted before the deletion is requested. The write lock ends with this block,
    // before the read lock below is taken.
    if (!why.empty()) {
        write_lock_t lock;
        lock.note_group_end(saref, why);
    }
    bool found;
    {
        read_lock_t lock;
        found = lock.delete_sa_group_request(saref, reason);
    }
    // The module is asked only about a group the database knows, so "fail" in the log means a
    // known saref that the module did not delete.
    const bool ok = found && mrv_sadb_ike_sa_delete(saref);
    if (verbose_on())
        log_info("sadbDeleteSaGroup saref: " + saref_text(saref) + ", reason: " + delete_reason_name(reason) +
                     (!found ? ", saref not found"
                      : ok   ? ", success"
                             : ", fail"),
                 ident);
}

void sadbUpdateSaRef(const uint64_t& old_ref, const uint64_t& new_ref, const TLogIdent& ident) {
    (void)mrv_sadb_ike_sa_ref_update(old_ref, new_ref);  // fails only without memory
    {
        write_lock_t lock;
        lock.update_saref(old_ref, new_ref);
    }
    if (verbose_on())
        log_info("sadbUpdateSaRef old saref: " + saref_text(old_ref) + ", new saref: " + saref_text(new_ref), ident);
}

bool sadbPeerAlive(const uint64_t& saref, const TLogIdent&) { return mrv_sadb_stop_dpd(saref); }

// The result is the module's answer alone; for an unknown saref the database step changes nothing.
// The database keeps host byte order, the module call takes network order.
bool sadb_update_remote_ip_port(uint64_t saref, const IkeIpPort& peer) {
    {
        write_lock_t lock;
        lock.update_remote_ip_port(saref, peer);
    }
    return mrv_sadb_update_esp_udp_peer(saref, htonl(peer.address), htons(peer.port));
}

void sadbDeleteInSa(IkeProtocolNumber protocol, uint32_t in_spi, bool pair, IkeDeleteSaReason reason) {
    sadb_delete_in_sa(protocol, in_spi, pair, reason);
}

void sadbDeleteOutSa(const uint64_t& saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi,
                     bool pair, IkeDeleteSaReason reason) {
    sadb_delete_out_sa(saref, peer, protocol, out_spi, pair, reason);
}

void sadbUpdateRemoteIpPort(const uint64_t& saref, const IkeIpPort& peer, const TLogIdent&) {
    (void)sadb_update_remote_ip_port(saref, peer);  // false: no SA of that reference to move
}

void killall() {
    // The timer and queue go first, so that no waiting kill is left for an index that is about to
    // be cleared. The write lock then spans both clears, keeping inserts out between them.
    EM_DelTimer(sa_in_deleter_t::timer_proc);
    g_deleter.clear_tasks();
    write_lock_t lock;
    lock.killall_request();
    (void)mrv_sadb_clear();  // refused only when the module channel is gone, and the SAs with it
}

void SadbRequestsInterface::ClearIPsecSa() { killall(); }

RequestsInterface* GetInterface() { return &g_sadb_interface; }

// timer_proc works on the global g_deleter, so the timer must not outlive that object.
sa_in_deleter_t::~sa_in_deleter_t() { EM_DelTimer(timer_proc); }

// With a configured delay of 0 the SA is killed on the spot and older_in_idx is not looked at.
void sa_in_deleter_t::add_task(uint32_t sa_idx, uint32_t older_in_idx) {
    const uint32_t delay = LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.getValue();
    if (delay == 0) {
        lp_sadb_mrv_sa_kill(sa_idx, "add_task");
        return;
    }
    basekit::ObjectLevelLockable::Lock guard(lock_);
    // SA 10 waits and its successor 12 is now deleted: 10 is killed early and leaves the queue,
    // and 12 takes up the wait.
    if (older_in_idx != 0) {
        auto waiting = std::find_if(tasks_.begin(), tasks_.end(),
                                    [older_in_idx](const task_t& t) { return t.sa_idx == older_in_idx; });
        if (waiting != tasks_.end()) {
            const std::string caller =
                "process_task_by_idx, tasks size " + std::to_string(tasks_.size()) + ", idx " + std::to_string(sa_idx);
            lp_sadb_mrv_sa_kill(older_in_idx, caller.c_str());
            tasks_.erase(waiting);
        }
    }
    const task_t task{now_seconds() + static_cast<int32_t>(delay), sa_idx};
    // Sorted by expiry; upper_bound puts equal times behind those already waiting. The timer is
    // started just for a queue of one, since timer_proc restarts it for the rest.
    auto at = std::upper_bound(tasks_.begin(), tasks_.end(), task,
                               [](const task_t& a, const task_t& b) { return a.expires < b.expires; });
    tasks_.insert(at, task);
    // EM_SetTimer fails only for a null callback or an unknown mode
    if (tasks_.size() == 1) (void)EM_SetTimer(0, static_cast<int>(delay), timer_proc, 0);
}

// Drops the waiting kills without issuing them; the caller must see to those SAs by other means,
// as killall does.
void sa_in_deleter_t::clear_tasks() {
    basekit::ObjectLevelLockable::Lock guard(lock_);
    if (verbose_on()) {
        TLogMessage m(LOG_MSG_LP_SADB_INFO_2ARGS, no_log_ident());
        m.addStr("clear_tasks size: ");
        const uint32_t size = static_cast<uint32_t>(tasks_.size());
        m.append_attr(elog::message_t::attr_t::u32, &size, sizeof size);
    }
    tasks_.clear();
}

// Returns a copy, so the caller can walk it without holding lock_.
std::vector<sa_in_deleter_t::task_t> sa_in_deleter_t::tasks() const {
    basekit::ObjectLevelLockable::Lock guard(lock_);
    return tasks_;
}

void sa_in_deleter_t::timer_proc(const _em_dest_t*) {
    sa_in_deleter_t& d = g_deleter;
    basekit::ObjectLevelLockable::Lock guard(d.lock_);
    const int32_t now = now_seconds();
    auto due = d.tasks_.begin();
    // The order by expiry lets the walk stop at the first task not yet due. At 1060, tasks for
    // 1050 and 1060 are killed and one for 1075 restarts the timer with 15 seconds.
    while (due != d.tasks_.end() && due->expires <= now) {
        lp_sadb_mrv_sa_kill(due->sa_idx, "process_tasks");
        ++due;
    }
    d.tasks_.erase(d.tasks_.begin(), due);
    // The clock is read again for the new wait, and max keeps it from going negative if the front
    // task fell due meanwhile. An empty queue leaves the timer off until add_task.
    if (!d.tasks_.empty())
        // EM_SetTimer fails only for a null callback or an unknown mode
        (void)EM_SetTimer(0, std::max<int32_t>(0, d.tasks_.front().expires - now_seconds()), timer_proc, 0);
}

}  // namespace LPSADB
