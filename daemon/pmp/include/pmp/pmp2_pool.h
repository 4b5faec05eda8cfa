// The relay's worker pool: whole agent requests wait in one queue, served
// by worker threads that ask the management server over the transport that
// MANAGEMENT_PROTOCOL selects, turn its answer into the compressed reply and
// complete the agent's query. The IKE engine thread never waits for the
// server. The pool reaches the transports through a table of operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "basekit/llist.h"
#include "basekit/locks.h"
#include "journal/log_message.h"
#include "pmp/pmp2_server.h"
#include "thread_pool.h"

class IkeQuery;

namespace PMP {
namespace server {

// The transports as the pool calls them. A null slot counts as a transport
// that cannot start or answer: no workers, a failed init, a failed request.
struct transport_ops_t {
    // Whether any AJP13 configuration file is there; none: no management
    // server is set up, and the start leaves the transport to a request.
    bool (*jk_configured)() = nullptr;
    bool (*jk_init)() = nullptr;
    void (*jk_finit)() = nullptr;
    // The AJP13 worker's connection pool size: the number of pool threads.
    unsigned (*worker_threads)() = nullptr;
    std::string (*worker_host)() = nullptr;
    unsigned (*worker_port)() = nullptr;
    bool (*jk_request)(uint32_t agent_addr, const std::string& client_id, const char* cookie, size_t cookie_length,
                       const std::string& query, bool compressed, const std::string& body, jk_stub_response_t& response,
                       const TLogIdent& ident) = nullptr;
    bool (*http_init)() = nullptr;
    void (*http_finit)() = nullptr;
    void (*append_query_uri)(std::string& uri, const std::string& query) = nullptr;
    bool (*http_request)(const std::string& uri, uint32_t agent_addr, const std::string& client_id, const char* cookie,
                         size_t cookie_length, bool compressed, const std::string& body, jk_stub_response_t& response,
                         const TLogIdent& ident) = nullptr;
    // Names the server asked ("host", port) in a direct-path query.
    void (*set_direct_host)(IkeQuery& query, const char* host, unsigned port) = nullptr;
};
// Installed before server_init; the default table has only null slots.
void set_transport_ops(const transport_ops_t& ops);
// The table whose slots call jk_stub_*, http_stub_* and the direct path
// (library tunneld_pmp_pool_transports, linked with the transports).
const transport_ops_t& default_transport_ops();

// The pool's threads. A worker's job serves one queue entry; closing wakes
// every worker that waits on the empty queue.
class JK_ThreadPool : public VThreadPool {
public:
    // The base's own stop would not wake waiting workers.
    ~JK_ThreadPool() override { stop(); }

    // Starts with 0 threads; false when already running.
    bool start();
    // Not running from here on; every worker is woken and joined (one busy
    // with the server finishes its request first).
    void stop();
    // Brings the running pool to n threads (shrinking restarts it); true
    // when n differed. False when not running.
    bool resize(unsigned n);
    bool running() const { return running_.load(); }

protected:
    bool doThreadJob(unsigned live) override;
    void doCloseThreads() override;

private:
    std::mutex control_;  // serialises start, stop and resize
    std::atomic<bool> running_{false};
};

// The queue of sessions waiting for a worker (linked through queue_link)
// and its lock, on whose condition idle workers wait.
extern basekit::llist_t<pmp_server_session_t> g_jk_async_tasks;
extern basekit::ConditionVariable g_jk_async_tasks_lock;
extern JK_ThreadPool g_jk_thread_pool;

// The relay's start and stop: the canned replies, the transports and the
// pool (0 threads until the first submission). server_init is true when
// the pool started.
bool server_init();
void server_finit();

// The submission behind the relay's pool seam.
submit_t pool_submit(IkeQuery& query, pmp_server_session_t& session);
// The seam's table, for set_pool_ops.
const pool_ops_t& pool_ops();

// Turns the server's answer into reply: nothing for an empty body; an
// answer without hash gets 32 '0' (and, for a non-direct session without
// headers, its XML body says why in the log); a compressed body passes
// unchanged, any other is compressed.
void pmp_process_jk_resp_(jk_stub_response_t& response, bool direct, std::string& reply, bool version4,
                          const TLogIdent& ident);

}  // namespace server
}  // namespace PMP
