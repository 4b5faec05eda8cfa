// SA deletions and updates IKE asks for: SAs are marked dead at
// once; the kernel kills an outbound SA at once and an inbound one after
// IPSEC_DELAYED_DELETE_IN_SA seconds (the deferred queue); the kernel's
// destroy events then remove them from the storage.
#pragma once

#include <stdint.h>

#include <vector>

#include "basekit/locks.h"
#include "ike/ike_host.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

struct _em_dest_t;

namespace LPSADB {

// In the shapes of the IKE host bindings (ike/ike_neighbours.h), which
// return nothing where the Part gives a result: the partner SPI is then in
// the log text, the kernel call's result of sadbUpdateRemoteIpPort is dropped.
void sadbDeleteInSa(IkeProtocolNumber protocol, uint32_t in_spi, bool pair, IkeDeleteSaReason reason);
void sadbDeleteOutSa(const uint64_t& saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi,
                     bool pair, IkeDeleteSaReason reason);
void sadbDeleteSaGroup(const uint64_t& saref, IkeDeleteSaReason reason, const TLogIdent& ident, const std::string& why);
void sadbUpdateSaRef(const uint64_t& old_ref, const uint64_t& new_ref, const TLogIdent& ident);
// The result of mrv_sadb_stop_dpd.
bool sadbPeerAlive(const uint64_t& saref, const TLogIdent& ident);
void sadbUpdateRemoteIpPort(const uint64_t& saref, const IkeIpPort& peer, const TLogIdent& ident);
// The two pair deletions with their result: the partner's SPI of the pair
// found, or 0 when none.
uint32_t sadb_delete_in_sa(IkeProtocolNumber protocol, uint32_t in_spi, bool pair, IkeDeleteSaReason reason);
uint32_t sadb_delete_out_sa(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi,
                            bool pair, IkeDeleteSaReason reason);
// The result of mrv_sadb_update_esp_udp_peer.
[[nodiscard]] bool sadb_update_remote_ip_port(uint64_t saref, const IkeIpPort& peer);
// Every SA dead, the deferred queue emptied, the kernel's SA table cleared.
void killall();

// The deferred kills of inbound SAs, one instance (g_deleter) with one
// one-shot timer keyed by timer_proc while tasks wait.
class sa_in_deleter_t {
public:
    struct task_t {
        int32_t expires;  // seconds since the epoch
        uint32_t sa_idx;
    };

    ~sa_in_deleter_t();
    // Kills sa_idx after the delay (at once with 0); older_in_idx, when not
    // 0, is the inbound SA of the pair the deleted pair replaced: still
    // waiting, it is killed at once and its task removed.
    void add_task(uint32_t sa_idx, uint32_t older_in_idx);
    // Empties the queue without killing (killall).
    void clear_tasks();
    std::vector<task_t> tasks() const;
    // The timer callback; the value word is 0 (a pointer does not fit it):
    // the callback works on g_deleter.
    static void timer_proc(const _em_dest_t* event);

private:
    basekit::ObjectLevelLockable lock_;
    std::vector<task_t> tasks_;
};
extern sa_in_deleter_t g_deleter;

// The cluster library's way to drop every IPsec SA.
class RequestsInterface {
public:
    virtual ~RequestsInterface() = default;
    virtual void ClearIPsecSa() = 0;
};
// Out of line: a body here is inlined into the cluster library's calls by
// guess of their target, and every program linking that library would then
// need the SA database for killall.
class SadbRequestsInterface : public RequestsInterface {
public:
    void ClearIPsecSa() override;
};
RequestsInterface* GetInterface();

}  // namespace LPSADB
