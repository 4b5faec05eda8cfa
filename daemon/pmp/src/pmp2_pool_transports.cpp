// The pool's transport table as the daemon runs it: the AJP13 and HTTP
// transports and the direct path. Kept apart from the pool so that the
// pool and its tests link without the transports.
#include "pmp/http_stub.h"
#include "pmp/jk_stub.h"
#include "pmp/pmp2_pool.h"
#include "pmp/pmp_direct.h"

namespace PMP {
namespace server {

namespace {

// The transport ignores both arguments; these are what its callers pass.
bool jk_init() { return jk_stub_init(std::string(), 2); }

}  // namespace

const transport_ops_t& default_transport_ops() {
    static const transport_ops_t ops = [] {
        transport_ops_t o;
        o.jk_configured = jk_stub_configured;
        o.jk_init = jk_init;
        o.jk_finit = jk_stub_finit;
        o.worker_threads = jk_stub_get_worker_threads;
        o.worker_host = jk_stub_get_worker_host;
        o.worker_port = jk_stub_get_worker_port;
        o.jk_request = jk_stub_request_client_lsp;
        o.http_init = http_stub_init;
        o.http_finit = http_stub_finit;
        o.append_query_uri = http_stub_append_query_uri_;
        o.http_request = http_stub_request_client_lsp;
        o.set_direct_host = directAccessQuerySetJkHost;
        return o;
    }();
    return ops;
}

}  // namespace server
}  // namespace PMP
