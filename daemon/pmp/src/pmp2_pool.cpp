// The relay's worker pool and the turning of the server's answers into
// replies.
#include "pmp/pmp2_pool.h"

#include <exception>
#include <sstream>

#include "basekit/xml_document.h"
#include "ike/ike_query.h"
#include "journal/log_ids.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "settingstore/server.h"

namespace PMP {
namespace server {

basekit::llist_t<pmp_server_session_t> g_jk_async_tasks;
basekit::ConditionVariable g_jk_async_tasks_lock;
JK_ThreadPool g_jk_thread_pool;

namespace {

typedef basekit::ConditionVariable::Lock QueueLock;
typedef basekit::ObjectLevelLockable::Lock Guard;
using attr = elog::message_t::attr_t;

// Set while the pool ends its workers, under the queue lock: a worker that
// finds it set neither waits nor takes a session, so no wake-up is lost
// between its check and its wait.
bool g_closing = false;

std::mutex g_transport_lock;
transport_ops_t g_transport;

// A copy: the table may be replaced while a worker uses it.
transport_ops_t transport() {
    std::lock_guard<std::mutex> lock(g_transport_lock);
    return g_transport;
}

TLogMessage& add_u32(TLogMessage& m, uint32_t v) { return m.append_attr(attr::u32, &v, sizeof v); }
TLogMessage& add_i32(TLogMessage& m, int32_t v) { return m.append_attr(attr::i32, &v, sizeof v); }

std::string worker_host() {
    const transport_ops_t t = transport();
    return t.worker_host != nullptr ? t.worker_host() : std::string("unspecified");
}
unsigned worker_port() {
    const transport_ops_t t = transport();
    return t.worker_port != nullptr ? t.worker_port() : 0;
}

void log_worker(log_msg_id id, const TLogIdent& ident) {
    TLogMessage m(id, ident);
    m.addStr(worker_host());
    add_i32(m, (int32_t)worker_port());
}

// Why an answer came without a Policy-Id, as far as its body tells.
void log_answer_without_hash(const std::string& body, const TLogIdent& ident) {
    XMLDocument doc("response", false);
    bool parsed = true;
    try {
        std::istringstream in(body);
        doc.Read(in);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || doc.m_tag.name != "response")
        log_worker(LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_CANT_PARSE_ERROR, ident);
    else if (doc.GetAttr("code") == "0")
        TLogMessage(LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_DONT_CONTAIN_ERROR, ident);
    else
        TLogMessage(LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_ERROR, ident).addStr(doc.m_body);
}

// A failed request's canned reply; what the transport filled before it
// failed (a cookie, headers) is not the agent's.
void canned(pmp_server_session_t& s, ErrorXmlId_t id) {
    s.response.clear();
    s.reply = errorToXML(id, s.response);
}

void report_direct_host(pmp_server_session_t& s, const std::string& host, unsigned port) {
    if (!s.direct || s.host_reported) return;
    const transport_ops_t t = transport();
    if (t.set_direct_host != nullptr) t.set_direct_host(*s.async_query, host.c_str(), port);
    s.host_reported = true;
}

void ask_over_http(pmp_server_session_t& s) {
    const transport_ops_t t = transport();
    std::string uri = LPARAMS::server.JK.HTTP_URI.getValue();
    if (uri.empty()) {
        TLogMessage(LOG_MSG_PMP_HTTP_ERROR_LOCAL_PARAMETER, s.ident);
        canned(s, ERR_XML_HTTP_INIT);
        return;
    }
    if (t.append_query_uri != nullptr) t.append_query_uri(uri, s.query);
    report_direct_host(s, uri, 0);
    const char* cookie = s.agent_cookie.empty() ? nullptr : s.agent_cookie.data();
    if (t.http_request != nullptr && t.http_request(uri, s.agent_addr, s.client_id, cookie, s.agent_cookie.size(),
                                                    s.version == PMP_VERSION_4, s.request_body, s.response, s.ident))
        pmp_process_jk_resp_(s.response, s.direct, s.reply, s.version == PMP_VERSION_4, s.ident);
    else
        canned(s, ERR_XML_HTTP_CONNECT);  // the transport logged why
}

void ask_over_jk(pmp_server_session_t& s) {
    const transport_ops_t t = transport();
    if (t.jk_init == nullptr || !t.jk_init()) {
        TLogMessage(LOG_MSG_PMP_JK_INITIALIZATION_FAILED_VERIFY, s.ident);
        canned(s, ERR_XML_JK_INIT);
        return;
    }
    report_direct_host(s, worker_host(), worker_port());
    const char* cookie = s.agent_cookie.empty() ? nullptr : s.agent_cookie.data();
    if (t.jk_request != nullptr && t.jk_request(s.agent_addr, s.client_id, cookie, s.agent_cookie.size(), s.query,
                                                s.version == PMP_VERSION_4, s.request_body, s.response, s.ident)) {
        pmp_process_jk_resp_(s.response, s.direct, s.reply, s.version == PMP_VERSION_4, s.ident);
    } else {
        log_worker(LOG_MSG_PMP_JK_ERROR_WHILE_CONNECTING, s.ident);
        canned(s, ERR_XML_JK_CONNECT);
    }
}

// One queued session: the server is asked and the agent's query completed.
void serve_queued(pmp_server_session_t& s) {
    IkeQuery* handle = s.async_query;
    if (!handle->isAlive()) {
        // The exchange went while the session waited: nobody to answer.
        s.async_query = nullptr;
        pmp_server_release(&s);
        handle->done(PMP_QUERY_KIND, 0);
        return;
    }
    switch (LPARAMS::server.JK.MANAGEMENT_PROTOCOL.getValue()) {
        case LPARAMS::Server::MANAGEMENT_OFF:
            TLogMessage(LOG_MSG_PMP_COMMUNICATION_MANAGEMENT_SERVER_DISABLED, s.ident);
            canned(s, ERR_XML_MANAGEMENT_OFF);
            break;
        case LPARAMS::Server::MANAGEMENT_HTTP: ask_over_http(s); break;
        default: ask_over_jk(s); break;
    }
    (void)process_client_request(*handle, &s);  // serves the reply and completes the query
}

// A session still queued when the relay stops: its query is completed with
// no answer and the record goes. The IKE SA's slot is emptied first, so the
// SA's removal later finds nothing to release.
void drop_queued(pmp_server_session_t* s) {
    IkeQuery* handle = s->async_query;
    s->async_query = nullptr;
    {
        Guard lock(g_pmp_ss_lock);
        bool sa_holds;
        {
            Guard m(s->mutex);
            sa_holds = s->refs > 1;
        }
        if (sa_holds && handle->isAlive()) {
            void** cell = static_cast<void**>(handle->getParam(IKE_QP_PMP_RELAY));
            if (cell != nullptr && *cell == s && handle->setParam(IKE_QP_PMP_RELAY, nullptr)) {
                Guard m(s->mutex);
                --s->refs;  // the IKE SA's; the request's goes below
            }
        }
        pmp_server_release(s);
    }
    handle->done(PMP_QUERY_KIND, 0);
}

bool start_slot() { return server_init(); }

}  // namespace

void set_transport_ops(const transport_ops_t& ops) {
    std::lock_guard<std::mutex> lock(g_transport_lock);
    g_transport = ops;
}

bool JK_ThreadPool::start() {
    std::lock_guard<std::mutex> guard(control_);
    if (running_.load()) return false;
    if (!startThreads(0)) return false;
    QueueLock lock(g_jk_async_tasks_lock);
    running_.store(true);
    return true;
}

void JK_ThreadPool::stop() {
    std::lock_guard<std::mutex> guard(control_);
    {
        // Under the queue lock: no submission queues a session after this.
        QueueLock lock(g_jk_async_tasks_lock);
        if (!running_.load()) return;
        running_.store(false);
    }
    stopThreads(StopJoin);
    QueueLock lock(g_jk_async_tasks_lock);
    g_closing = false;
}

bool JK_ThreadPool::resize(unsigned n) {
    std::lock_guard<std::mutex> guard(control_);
    if (!running_.load()) return false;
    const unsigned current = threadCount();
    if (n > current) return resizeThreads(n);
    if (n == current) return false;
    // Shrinking ends every worker (a busy one finishes its request) and
    // starts the new number; queued sessions wait meanwhile.
    stopThreads(StopJoin);
    {
        QueueLock lock(g_jk_async_tasks_lock);
        g_closing = false;
    }
    (void)startThreads(n);  // fails only when threads cannot be made: fewer serve
    return true;
}

bool JK_ThreadPool::doThreadJob(unsigned) {
    pmp_server_session_t* s;
    {
        QueueLock lock(g_jk_async_tasks_lock);
        // A stopped pool takes no session: those still queued are the stop's.
        const bool serving = !g_closing && running();
        if (g_jk_async_tasks.empty() && serving) lock.Wait();
        if (g_jk_async_tasks.empty() || g_closing || !running()) return true;
        basekit::llist_node_t<pmp_server_session_t>* node = g_jk_async_tasks.first();
        g_jk_async_tasks.remove(node);
        s = node->owner;
    }
    serve_queued(*s);
    return true;
}

void JK_ThreadPool::doCloseThreads() {
    QueueLock lock(g_jk_async_tasks_lock);
    g_closing = true;
    lock.NotifyAll();
}

bool server_init() {
    jk_stub_response_t scratch;
    for (unsigned id = 0; id < ERR_XML_COUNT; ++id) (void)errorToXML((ErrorXmlId_t)id, scratch);
    const transport_ops_t t = transport();
    // A gateway with neither AJP13 file relays for no management server:
    // nothing failed at the start, and an agent's request reports what is missing.
    const bool configured = t.jk_configured == nullptr || t.jk_configured();
    if (configured && (t.jk_init == nullptr || !t.jk_init()))
        TLogMessage(LOG_MSG_PMP_JK_INITIALIZATION_FAILED_VERIFY, no_log_ident());
    if (t.http_init != nullptr) (void)t.http_init();  // it has nothing that can fail
    return g_jk_thread_pool.start();
}

void server_finit() {
    g_jk_thread_pool.stop();
    for (;;) {
        pmp_server_session_t* s;
        {
            QueueLock lock(g_jk_async_tasks_lock);
            if (g_jk_async_tasks.empty()) break;
            basekit::llist_node_t<pmp_server_session_t>* node = g_jk_async_tasks.first();
            g_jk_async_tasks.remove(node);
            s = node->owner;
        }
        drop_queued(s);
    }
    const transport_ops_t t = transport();
    if (t.jk_finit != nullptr) t.jk_finit();
    if (t.http_finit != nullptr) t.http_finit();
}

submit_t pool_submit(IkeQuery& query, pmp_server_session_t& s) {
    if (!g_jk_thread_pool.running()) {
        TLogMessage(LOG_MSG_PMP_JK_THREADS_POOL_NOT, s.ident);
        s.reply = errorToXML(ERR_XML_POOL_NOT_RUNNING, s.response);
        return SUBMIT_CANNED;
    }
    // Asked whatever the transport: the AJP13 worker's pool sizes the relay's.
    const transport_ops_t t = transport();
    const unsigned threads = t.worker_threads != nullptr ? t.worker_threads() : 0;
    if (g_jk_thread_pool.resize(threads)) {
        TLogMessage m(LOG_MSG_PMP_JK_THREADS_COUNT_CHANGE, s.ident);
        add_u32(m, threads);
    }
    if (threads == 0) {
        TLogMessage(LOG_MSG_PMP_JK_THREADS_POOL_EMPTY, s.ident);
        s.reply = errorToXML(ERR_XML_POOL_EMPTY, s.response);
        return SUBMIT_CANNED;
    }
    QueueLock lock(g_jk_async_tasks_lock);
    if (!g_jk_thread_pool.running()) {
        // Stopped since the check above: the stop no longer drains the queue.
        TLogMessage(LOG_MSG_PMP_JK_THREADS_POOL_NOT, s.ident);
        s.reply = errorToXML(ERR_XML_POOL_NOT_RUNNING, s.response);
        return SUBMIT_CANNED;
    }
    const unsigned max = LPARAMS::server.JK.MAX_REQUESTS_QUEUE.getValue();
    if (g_jk_async_tasks.count() >= max) {
        TLogMessage m(LOG_MSG_PMP_EXCEEDED_NUMBER_REQUESTS_SIMULTANEOUSLY, s.ident);
        add_u32(m, max);
        add_u32(m, threads);
        s.reply = errorToXML(ERR_XML_QUEUE_FULL, s.response);
        return SUBMIT_CANNED;
    }
    s.async_query = query.async();
    if (s.async_query == nullptr) {
        // Nothing could complete the query later: it is answered now, as
        // when the queue has no room.
        s.reply = errorToXML(ERR_XML_QUEUE_FULL, s.response);
        return SUBMIT_CANNED;
    }
    s.queue_link.owner = &s;
    g_jk_async_tasks.push_back(&s.queue_link);
    lock.NotifyOne();
    return SUBMIT_QUEUED;
}

const pool_ops_t& pool_ops() {
    static const pool_ops_t ops = [] {
        pool_ops_t o;
        o.submit = pool_submit;
        o.start = start_slot;
        o.stop = server_finit;
        return o;
    }();
    return ops;
}

void pmp_process_jk_resp_(jk_stub_response_t& response, bool direct, std::string& reply, bool version4,
                          const TLogIdent& ident) {
    if (response.body.empty()) return;
    if (response.hash.empty()) {
        if (!direct && response.headers.empty()) log_answer_without_hash(response.body, ident);
        response.hash = PMP_RELAY_NO_HASH;
    }
    if (response.compressed) {
        if (!version4) TLogMessage(LOG_MSG_PMP_DATA_RECIEVED_JK_COMPRESSED, ident);
        reply = response.body;
        return;
    }
    if (!pmp_tools_compress_data(response.body, reply)) {
        TLogMessage(LOG_MSG_PMP_CANT_COMPRESS_DATA_RECIEVED, ident);
        reply = errorToXML(ERR_XML_COMPRESS, response);
    }
}

}  // namespace server
}  // namespace PMP
