// The DHCP lease tasks of the address server and its pool probe.
#include "ikecfg/lp_cfg_ikecfg_server_dhcp.h"

#include <utility>

#include "basekit/llist.h"
#include "ike/ike_query.h"
#include "ikecfg/dhcp_client.h"

basekit::ObjectLevelLockable g_dhcp_socket_lock;

namespace {

// One queued task; the queue holds it by `link` and the run destroys it
// once processed.
struct ikecfg_dhcp_task_t {
    basekit::llist_node_t<ikecfg_dhcp_task_t> link;
    virtual ~ikecfg_dhcp_task_t() = default;
    virtual bool process(dhcp::client_t& client) = 0;
};

struct ikecfg_dhcp_request_task_t : ikecfg_dhcp_task_t {
    uint64_t idref = 0;
    TLogIdent ident;
    IkeQuery* query = nullptr;  // the asynchronous form, finished by done
    uint32_t prefaddr = 0;
    uint32_t server = 0;
    ikecfg_dhcp_fetch_cb_t callback = nullptr;
    bool process(dhcp::client_t& client) override;
};

struct ikecfg_dhcp_release_task_t : ikecfg_dhcp_task_t {
    uint64_t idref = 0;
    uint32_t addr = 0;
    uint32_t server = 0;
    TLogIdent ident;
    bool process(dhcp::client_t& client) override {
        client.releaseParams(server, idref, addr, ident);
        return true;
    }
};

basekit::llist_t<ikecfg_dhcp_task_t> g_dhcp_tasks;
basekit::ConditionVariable g_dhcp_lock;

bool ikecfg_dhcp_request_task_t::process(dhcp::client_t& client) {
    // A known server and address are asked again directly.
    const bool discover = server == 0 || prefaddr == 0;
    dhcp::params_t got;
    if (!client.requestParams(server, idref, prefaddr, got, discover, ident)) {
        query->done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_DHCP_NO_ANSWER);
        return true;
    }
    ikecfg_params_dhcp_t params;
    params.addr = got.addr;
    params.serveraddr = got.server;
    params.dnsaddrs = std::move(got.dns);
    params.broadcastaddr = got.broadcast;
    params.subnetmask = got.mask;
    if (callback(idref, *query, params, ident)) {
        query->done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_OK);
        return true;
    }
    // The lease went while the server was asked: its address goes back now.
    client.releaseParams(got.server, idref, got.addr, ident);
    query->done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_NO_POOL);
    return true;
}

// Only the task that finds the queue empty arms the timer; the run it
// starts drains whatever comes meanwhile.
void enqueue(ikecfg_dhcp_task_t* task) {
    basekit::ConditionVariable::Lock lock(g_dhcp_lock);
    if (g_dhcp_tasks.empty()) {
        // A one-shot timer of 0 seconds always takes; EM_SetTimer reports nothing else.
        (void)EM_SetTimer(0, 0, ikecfg_dhcp_task_process_, 0);
    }
    task->link.owner = task;
    g_dhcp_tasks.push_back(&task->link);
}

}  // namespace

void ikecfg_dhcp_request_params_async(const uint64_t& idref, uint32_t server, uint32_t prefaddr,
                                      IkeQueryGetIkeCfgParams& query, ikecfg_dhcp_fetch_cb_t callback) {
    IkeQuery* later = query.async();
    if (later == nullptr) {
        // The exchange cannot wait for the server: answered as if it had not answered.
        query.done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_DHCP_NO_ANSWER);
        return;
    }
    ikecfg_dhcp_request_task_t* task = new ikecfg_dhcp_request_task_t;
    task->idref = idref;
    task->ident = query.getLogIdent();
    task->query = later;
    task->prefaddr = prefaddr;
    task->server = server;
    task->callback = callback;
    enqueue(task);
}

void ikecfg_dhcp_release_params_async(const uint64_t& idref, uint32_t server, uint32_t addr, const TLogIdent& ident) {
    ikecfg_dhcp_release_task_t* task = new ikecfg_dhcp_release_task_t;
    task->idref = idref;
    task->addr = addr;
    task->server = server;
    task->ident = ident;
    enqueue(task);
}

void ikecfg_dhcp_task_process_(const _em_dest_t*) {
    basekit::ObjectLevelLockable::Lock socket(g_dhcp_socket_lock);
    dhcp::client_t client;
    // A client without a socket fails each request and drops each release, logged.
    (void)client.init();
    for (;;) {
        ikecfg_dhcp_task_t* task;
        {
            basekit::ConditionVariable::Lock lock(g_dhcp_lock);
            basekit::llist_node_t<ikecfg_dhcp_task_t>* node = g_dhcp_tasks.pop_front();
            if (node == nullptr) {
                // Found empty under the lock: a task queued from now on arms the timer again.
                lock.NotifyAll();
                break;
            }
            task = node->owner;
        }
        // The queue stays open while the task waits on the server.
        (void)task->process(client);  // every task completes what it was given itself
        delete task;
    }
    client.fini();
}

void ikecfg_dhcp_clear_params() {
    {
        basekit::ConditionVariable::Lock lock(g_dhcp_lock);
        while (!g_dhcp_tasks.empty()) lock.Wait();
    }
    // Also waits for a run that is still finishing its last task.
    EM_DelTimer(ikecfg_dhcp_task_process_);
}

size_t ikecfg_dhcp_queued_tasks() {
    basekit::ConditionVariable::Lock lock(g_dhcp_lock);
    return g_dhcp_tasks.count();
}

bool ikecfg_dhcp_get_pool(LPCFG::cfg_pool_t& pool, const TLogIdent* ident) {
    const TLogIdent& who = ident != nullptr ? *ident : no_log_ident();
    basekit::ObjectLevelLockable::Lock socket(g_dhcp_socket_lock);
    dhcp::client_t client;
    // Without a socket the request below fails, logged.
    (void)client.init();
    dhcp::params_t got;
    bool usable = false;
    if (client.requestParams(0, IKECFG_DHCP_PROBE_KEY, 0, got, true, who)) {
        const uint32_t broadcast = got.broadcast != 0 ? got.broadcast : (got.addr | ~got.mask);
        if (got.mask != 0) {
            // The whole subnet, network and broadcast address as its ends.
            if (pool.ip.empty()) pool.ip.emplace_back();
            pool.ip.resize(1);
            pool.ip[0].first = broadcast & got.mask;
            pool.ip[0].last = broadcast;
            usable = pool.ip[0].first < pool.ip[0].last;
        }
        pool.mask = got.mask;
        pool.broadcast = broadcast;
        pool.dns.swap(got.dns);
        pool.dhcp_server = got.server;
        client.releaseParams(got.server, IKECFG_DHCP_PROBE_KEY, got.addr, who);
    }
    client.fini();
    return usable;
}
