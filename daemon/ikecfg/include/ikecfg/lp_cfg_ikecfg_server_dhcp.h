// The address server's DHCP lease tasks and its pool probe. Requests and
// releases of DHCP leases are queued and served, in order, by one
// event-manager worker with one DHCP client per run, so that no IKE
// exchange waits on the DHCP server: the configuration query goes
// asynchronous and is completed when its exchange with the server is over.
// Lock order: the DHCP socket lock, then the lease lock, then the queue lock.
#pragma once

#include <stdint.h>

#include "basekit/locks.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_types.h"
#include "reactor.h"

// Held by whoever uses a DHCP client, from before its init to after its
// fini: one client of the process binds port 68 at a time.
extern basekit::ObjectLevelLockable g_dhcp_socket_lock;

// Queues a request for the lease of `idref` (also the hardware address of
// its messages) to `server` (0: none known) for `prefaddr` (0: none); the
// task completes the query's asynchronous form: done(11, 0) once the
// callback took the answer, 888 without an answer, 999 when the lease went
// meanwhile (the address is then released at once). A query that gives no
// asynchronous form is completed at once with 888 and nothing is queued.
void ikecfg_dhcp_request_params_async(const uint64_t& idref, uint32_t server, uint32_t prefaddr,
                                      IkeQueryGetIkeCfgParams& query, ikecfg_dhcp_fetch_cb_t callback);
// Queues the release of `addr`, leased for `idref`, to `server`.
void ikecfg_dhcp_release_params_async(const uint64_t& idref, uint32_t server, uint32_t addr, const TLogIdent& ident);
// Returns once the queue is drained (at once when it is empty) and the
// processing timer is gone. Call it without the lease lock.
void ikecfg_dhcp_clear_params();
// The processing timer's handler: serves the queue until it is empty.
void ikecfg_dhcp_task_process_(const _em_dest_t* event);
// Tasks waiting in the queue (tests, benchmarks).
size_t ikecfg_dhcp_queued_tasks();

// The pool probe of a pool marked "dhcp": one lease by broadcast for the
// probe's own hardware address, released at once. The pool then spans the
// server's whole subnet (network to broadcast address) and takes its mask,
// broadcast address, DNS servers and the server's address. False when no
// lease came, when it has no mask (ranges kept) or spans one address. The
// identity may be null (the empty identity).
[[nodiscard]] bool ikecfg_dhcp_get_pool(LPCFG::cfg_pool_t& pool, const TLogIdent* ident);
// The probe's key: chaddr DD:CC:BB:AA:44:33.
constexpr uint64_t IKECFG_DHCP_PROBE_KEY = 0x11223344AABBCCDDull;
