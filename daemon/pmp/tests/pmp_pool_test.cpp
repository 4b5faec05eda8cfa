// The relay's worker pool through the real relay: agents' queries go in
// through the relay's intake, the pool's workers ask a scripted management
// server behind the transport table (one that can be held until the test
// lets a request through) and complete the queries. Covered: the growth of
// the pool, the queue's bound, the failures, the answers without a
// Policy-Id, compressed answers and the stop with sessions still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ike/ike_query.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "kt/wait.h"
#include "pmp/pmp2_pool.h"
#include "pmp/pmp2_server.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "scripted_relay.h"
#include "settingstore/server.h"

namespace {

using namespace PMP::server;
using LPARAMS::Server::MANAGEMENT_HTTP;
using LPARAMS::Server::MANAGEMENT_JK;
using LPARAMS::Server::MANAGEMENT_OFF;
using pmpt::Attr;
using pmpt::be16;

// Runs queries through process_client_request and the real worker pool against a scripted
// transport whose state is the global g_server. A worker that takes a session calls jkRequest or
// httpRequest; both end in ask(), where the test can hold the worker, and the query's done() then
// sets the flag that the test waits for. Engine threads, workers and the test share g_server under
// its mutex, so a case must let go of that lock before it submits or waits. The Pool fixture
// installs the tables before it starts the relay, and opens the server before it stops it.
const std::string kNoHash(32, '0');

// The scripted management server and transport. The pool size it reports
// is read at its init, as the AJP13 transport reads workers.properties.
struct Server {
    std::mutex m;
    std::condition_variable cv;
    unsigned configured = 16;  // connection_pool_size of the worker file; 0: unreadable
    // The size taken over by jkInit, reported until jkFinit even if configured changes in between.
    unsigned cached = 0;
    bool inited = false;
    bool followAtOnce = false;  // report `configured` at every call
    bool jkInitOk = true;
    bool filesThere = true;  // an AJP13 configuration file exists
    unsigned inits = 0;      // calls of the transport's initialisation
    // The result that ask() returns. The answer is copied out in both cases, so a failed request
    // can leave data behind.
    bool requestOk = true;
    bool held = false;  // requests wait until let through
    // Requests that may still pass while held is set; each one that passes uses one up.
    unsigned passes = 0;
    // Requests inside ask() at this moment, including those waiting there.
    unsigned inServer = 0;
    // Counts requests on arrival and does not go down, so it shows which queries reached the
    // server at all.
    unsigned asked = 0;
    jk_stub_response_t answer;
    std::vector<std::string> uris;
    std::vector<std::string> directHosts;  // "host:port" as handed to direct queries

    // The object outlives the single case, so a new field has to be set here as well or its value
    // carries over. The default answer has a body and a Policy-Id, which makes a plain submission
    // succeed.
    void reset() {
        std::lock_guard<std::mutex> l(m);
        configured = 16;
        cached = 0;
        inited = false;
        followAtOnce = false;
        jkInitOk = true;
        filesThere = true;
        inits = 0;
        requestOk = true;
        held = false;
        passes = 0;
        inServer = 0;
        asked = 0;
        answer = jk_stub_response_t{};
        answer.body = "<policy/>";
        answer.hash = "0A1B";
        uris.clear();
        directHosts.clear();
    }
    // Passes add up, even when nobody is waiting yet. Waking all waiters is harmless, because a
    // waiter takes its pass under the lock and the others go back to waiting once none is left.
    void letThrough(unsigned n) {
        std::lock_guard<std::mutex> l(m);
        passes += n;
        cv.notify_all();
    }
    // Ends the hold for the requests waiting now and for later ones, unlike letThrough, which lets
    // a counted number pass.
    void open() {
        std::lock_guard<std::mutex> l(m);
        held = false;
        cv.notify_all();
    }
    unsigned busy() {
        std::lock_guard<std::mutex> l(m);
        return inServer;
    }
};
Server g_server;

bool jkConfigured() {
    std::lock_guard<std::mutex> l(g_server.m);
    return g_server.filesThere;
}
// Counts the call even when it fails. While started, a further call keeps the old size: with 16
// read and configured then set to 4, the result stays 16 until jkFinit has run.
bool jkInit() {
    std::lock_guard<std::mutex> l(g_server.m);
    ++g_server.inits;
    if (!g_server.jkInitOk || g_server.configured == 0) return false;
    if (!g_server.inited) g_server.cached = g_server.configured;
    g_server.inited = true;
    return true;
}
void jkFinit() {
    std::lock_guard<std::mutex> l(g_server.m);
    g_server.inited = false;
    g_server.cached = 0;
}
// Initialises first when needed, as the AJP13 transport does.
unsigned workerThreads() {
    {
        // The lock is confined to this block because jkInit below locks the same mutex, which is
        // not recursive.
        std::lock_guard<std::mutex> l(g_server.m);
        if (g_server.inited) return g_server.followAtOnce ? g_server.configured : g_server.cached;
    }
    // A failed start is reported as a size of 0, which the pool treats as having no workers.
    if (!jkInit()) return 0;
    std::lock_guard<std::mutex> l(g_server.m);
    return g_server.followAtOnce ? g_server.configured : g_server.cached;
}
std::string workerHost() { return "192.0.2.7"; }
unsigned workerPort() { return 8009; }

// One request in the server: held while the test holds it.
bool ask(jk_stub_response_t& response) {
    // Waiting on the condition releases the mutex, so further workers can enter and the test can
    // read busy() or change the script meanwhile.
    std::unique_lock<std::mutex> l(g_server.m);
    ++g_server.asked;
    ++g_server.inServer;
    g_server.cv.wait(l, [] { return !g_server.held || g_server.passes > 0; });
    // A pass is used up only under a hold; an opened server leaves the count alone.
    if (g_server.held) --g_server.passes;
    --g_server.inServer;
    // Copied after the wait, so a request that was held receives the answer that is set when it
    // leaves.
    response = g_server.answer;
    return g_server.requestOk;
}
bool jkRequest(uint32_t, const std::string&, const char*, size_t, const std::string&, bool, const std::string&,
               jk_stub_response_t& response, const TLogIdent&) {
    return ask(response);
}
bool httpInit() { return true; }
void httpFinit() {}
void appendQuery(std::string& uri, const std::string& query) {
    // Puts a question mark in place of a leading ampersand: "&agent=a" and "agent=a" both give
    // "?agent=a". An empty query leaves the URI as it is.
    if (!query.empty()) uri += "?" + query.substr(query[0] == '&' ? 1 : 0);
}
bool httpRequest(const std::string& uri, uint32_t, const std::string&, const char*, size_t, bool, const std::string&,
                 jk_stub_response_t& response, const TLogIdent&) {
    {
        // Noted before the request can be held, and in a block of its own because ask() takes the
        // same lock.
        std::lock_guard<std::mutex> l(g_server.m);
        g_server.uris.push_back(uri);
    }
    return ask(response);
}

void setDirectHost(IkeQuery&, const char* host, unsigned port) {
    // Keeps one entry per call, so a repeated naming of the server would show as a second entry.
    std::lock_guard<std::mutex> l(g_server.m);
    g_server.directHosts.push_back(std::string(host) + ":" + std::to_string(port));
}

transport_ops_t scriptedTransport() {
    transport_ops_t t;
    t.jk_configured = jkConfigured;
    t.jk_init = jkInit;
    t.jk_finit = jkFinit;
    t.worker_threads = workerThreads;
    t.worker_host = workerHost;
    t.worker_port = workerPort;
    t.jk_request = jkRequest;
    t.http_init = httpInit;
    t.http_finit = httpFinit;
    t.append_query_uri = appendQuery;
    t.http_request = httpRequest;
    t.set_direct_host = setDirectHost;
    return t;
}

// An agent's query; a worker completes it on its own thread.
class AgentQuery : public pmpt::RelayQuery {
public:
    explicit AgentQuery(void*& cell) : RelayQuery(PMP::OP_REQUEST, cell) {
        ident.kind = 1;
        ident.level = -1;  // the subsystem's level: the lines are written
    }
    // The base class records the result first and the flag follows. A test thread that sees
    // completed set can therefore read the status and the attributes sent.
    void done(uint16_t code, int error) override {
        RelayQuery::done(code, error);
        completed.store(true);
    }
    std::atomic<bool> completed{false};

    // Returns the first attribute of the type. An empty string may mean a missing attribute or an
    // empty one; has() tells the two apart.
    std::string attr(uint16_t type) const {
        for (const Attr& a : sent)
            if (a.type == type) return a.value;
        return std::string();
    }
    bool has(uint16_t type) const {
        for (const Attr& a : sent)
            if (a.type == type) return true;
        return false;
    }
    // The reply served, inflated.
    std::string body() const {
        // A reply that cannot be inflated turns into a readable text, so the comparison in the
        // test fails with a clear message.
        std::string plain;
        if (!pmp_tools_uncompress_data(attr(PMP::ATTR_LSP_BODY_LAST), plain)) return "(not a zlib stream)";
        return plain;
    }
};

struct Agent {
    // The slot in which the relay keeps the session record of this agent's IKE SA. The query
    // refers to it, so it must not move while the query exists.
    void* cell = nullptr;
    std::unique_ptr<AgentQuery> query;
};

// Canned replies are produced compressed, so they are inflated here to be comparable with
// AgentQuery::body().
std::string cannedText(ErrorXmlId_t id) {
    jk_stub_response_t r;
    std::string plain;
    if (!pmp_tools_uncompress_data(errorToXML(id, r), plain)) return "(canned reply not made)";
    return plain;
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before server_init, which already reads the script when it starts the
        // transport.
        g_server.reset();
        log.reset(new kt45::KernLog);
        // The tables are set before the start, so the relay does not touch a real transport.
        set_transport_ops(scriptedTransport());
        set_pool_ops(pool_ops());
        relay_ops().server_init();
    }
    void TearDown() override {
        // A worker held in ask() cannot finish, and the stop below waits for busy workers, so the
        // server is opened first.
        g_server.open();
        relay_ops().server_finit();
        for (Agent& a : agents) {
            // Checked after the stop, since stopping is what completes the sessions still queued.
            EXPECT_TRUE(a.query->completed.load()) << "an agent was never answered";
            // The slot is emptied before the record is closed, so it does not point at a record
            // that may be gone. Where the relay has already cleared the slot, a null pointer is
            // passed on.
            void* s = a.cell;
            a.cell = nullptr;
            server_close_session(s, 0x1234);
        }
        // With the slots closed and the workers stopped, a record still counted here would be one
        // that somebody failed to release.
        EXPECT_EQ(0u, pmp_server_sessions_live());
        set_pool_ops(pool_ops_t{});
        // These settings are process-wide, so what a case changed goes back before the next one.
        LPARAMS::server.JK.MANAGEMENT_PROTOCOL.setValue(MANAGEMENT_JK);
        LPARAMS::server.JK.HTTP_URI.setValue("http://127.0.0.1:3118/distributor/");
        LPARAMS::server.JK.MAX_REQUESTS_QUEUE.setValue(128);
        // Dropped last, so that lines written during the stop are still captured.
        log.reset();
    }

    // A new agent's request (version 3 unless named, the agent "a" in the query).
    AgentQuery& submit(uint16_t version = PMP::PMP_VERSION_3, bool alive = true) {
        agents.emplace_back();
        Agent& a = agents.back();
        a.query.reset(new AgentQuery(a.cell));
        a.query->received(PMP::ATTR_PMP_VERSION, be16(version)).received(PMP::ATTR_PMP_AGENT, "a");
        // Set before the submission, because a worker may look at it as soon as the session is
        // queued.
        a.query->alive = alive;
        process_client_request(*a.query, nullptr);
        return *a.query;
    }
    static bool answered(AgentQuery& q) {
        return kt::eventually([&] { return q.completed.load(); });
    }
    unsigned logged(unsigned id) { return (unsigned)texts(id).size(); }
    std::vector<std::string> texts(unsigned id) {
        std::vector<std::string> v;
        for (const kt45::Logged& l : seen())
            if (l.id == id) v.push_back(l.text);
        return v;
    }
    // Everything logged so far (take() empties the recorder).
    const std::vector<kt45::Logged>& seen() {
        // Because taking empties the recorder, the lines are gathered here and can be searched for
        // several ids in turn. To start afresh a case calls seen() and then clears the collection;
        // clearing alone would leave lines waiting in the recorder.
        for (kt45::Logged& l : log->take()) all.push_back(l);
        return all;
    }

    std::unique_ptr<kt45::KernLog> log;
    std::vector<kt45::Logged> all;
    std::deque<Agent> agents;                        // a deque: cells stay where the sessions know them
    std::vector<std::unique_ptr<AgentQuery>> later;  // further requests of an agent
};

TEST_F(Pool, StartsEmptyAndTheFirstSubmissionGrowsItOnce) {
    EXPECT_TRUE(g_jk_thread_pool.running());
    // Starting the relay makes no worker threads; the first submission brings the pool to its
    // size.
    EXPECT_EQ(0u, g_jk_thread_pool.threadCount());
    EXPECT_EQ(0u, logged(LOG_MSG_PMP_JK_THREADS_COUNT_CHANGE));

    AgentQuery& first = submit();
    ASSERT_TRUE(answered(first));
    EXPECT_EQ(0, first.status());
    EXPECT_EQ("<policy/>", first.body());
    EXPECT_EQ("0A1B", first.attr(PMP::ATTR_LSP_HASH));
    EXPECT_EQ(16u, g_jk_thread_pool.threadCount());
    AgentQuery& second = submit();
    ASSERT_TRUE(answered(second));
    EXPECT_EQ(16u, g_jk_thread_pool.threadCount());

    const std::vector<std::string> grown = texts(LOG_MSG_PMP_JK_THREADS_COUNT_CHANGE);
    // The second submission found the pool at its right size, so the change was logged once.
    ASSERT_EQ(1u, grown.size());
    EXPECT_NE(std::string::npos, grown[0].find("JK threads count: 16,")) << grown[0];
}

TEST_F(Pool, ChangedSizeCountsOnlyAfterTheRelayRestarts) {
    ASSERT_TRUE(answered(submit()));
    {
        std::lock_guard<std::mutex> l(g_server.m);
        // The script's cached size stays at 16 here, because jkInit takes over a new one only
        // after jkFinit.
        g_server.configured = 4;  // the worker file changed
    }
    ASSERT_TRUE(answered(submit()));
    EXPECT_EQ(16u, g_jk_thread_pool.threadCount());
    EXPECT_EQ(1u, logged(LOG_MSG_PMP_JK_THREADS_COUNT_CHANGE));

    // The stop forgets the size that was read. The pool begins again with 0 threads, and the next
    // submission grows it to 4, which accounts for the second line in the log.
    relay_ops().server_finit();
    relay_ops().server_init();
    EXPECT_EQ(0u, g_jk_thread_pool.threadCount());
    ASSERT_TRUE(answered(submit()));
    EXPECT_EQ(4u, g_jk_thread_pool.threadCount());
    const std::vector<std::string> grown = texts(LOG_MSG_PMP_JK_THREADS_COUNT_CHANGE);
    ASSERT_EQ(2u, grown.size());
    EXPECT_NE(std::string::npos, grown[1].find("JK threads count: 4,")) << grown[1];
}

TEST_F(Pool, ShrinkingRestartsTheWorkersAndQueuedSessionsStillGetServed) {
    {
        std::lock_guard<std::mutex> l(g_server.m);
        // Makes the transport report a changed size at once, so the pool can be made to shrink
        // without a restart of the relay.
        g_server.followAtOnce = true;
    }
    ASSERT_TRUE(answered(submit()));
    EXPECT_EQ(16u, g_jk_thread_pool.threadCount());
    {
        std::lock_guard<std::mutex> l(g_server.m);
        g_server.configured = 3;
    }
    // This submission finds 16 threads where 3 are wanted and so sets off the change itself. Its
    // own session must survive the restart of the workers and be answered by the new ones.
    AgentQuery& q = submit();
    ASSERT_TRUE(answered(q));
    EXPECT_EQ(0, q.status());
    EXPECT_EQ("<policy/>", q.body());
    EXPECT_EQ(3u, g_jk_thread_pool.threadCount());
    const std::vector<std::string> sizes = texts(LOG_MSG_PMP_JK_THREADS_COUNT_CHANGE);
    ASSERT_EQ(2u, sizes.size());
    EXPECT_NE(std::string::npos, sizes[1].find("JK threads count: 3,")) << sizes[1];
}

// Traces the bound with 16 workers and 10 places: 16 sessions are held in the server, 10 more
// wait, and the next is refused. After one request is let through, a worker takes a queued
// session, and the place that frees admits exactly one more.
TEST_F(Pool, FullQueueAnswersAtOnceAndATakenSessionFreesItsPlace) {
    LPARAMS::server.JK.MAX_REQUESTS_QUEUE.setValue(10);
    {
        std::lock_guard<std::mutex> l(g_server.m);
        g_server.held = true;
    }
    std::vector<AgentQuery*> waiting;
    // One at a time, each taken by a worker before the next: freshly made
    // workers must not leave the first ones in the queue.
    for (unsigned i = 1; i <= 16; ++i) {
        waiting.push_back(&submit());
        ASSERT_TRUE(kt::eventually([i] { return g_server.busy() == i; })) << i << " workers in the server";
    }
    // These ten fill the queue to its limit, so none may be refused yet and none can be completed.
    for (int i = 0; i < 10; ++i) waiting.push_back(&submit());
    for (AgentQuery* q : waiting) EXPECT_FALSE(q->completed.load());
    EXPECT_EQ(0u, logged(LOG_MSG_PMP_EXCEEDED_NUMBER_REQUESTS_SIMULTANEOUSLY));

    AgentQuery& refused = submit();
    // Checked without waiting: the refusal is made inside process_client_request and does not pass
    // through a worker.
    ASSERT_TRUE(refused.completed.load()) << "answered at once, on the engine's thread";
    EXPECT_EQ(0, refused.status());
    EXPECT_EQ(cannedText(ERR_XML_QUEUE_FULL), refused.body());
    EXPECT_EQ(kNoHash, refused.attr(PMP::ATTR_LSP_HASH));
    const std::vector<std::string> full = texts(LOG_MSG_PMP_EXCEEDED_NUMBER_REQUESTS_SIMULTANEOUSLY);
    ASSERT_EQ(1u, full.size());
    EXPECT_NE(std::string::npos, full[0].find("requests max count: 10, threads count: 16")) << full[0];

    // One request through: its worker takes the next queued session.
    g_server.letThrough(1);
    // Both conditions are needed. One completed query alone could be seen before its worker had
    // fetched the next session, when the queue would still be full.
    ASSERT_TRUE(kt::eventually([&] {
        unsigned done = 0;
        for (AgentQuery* q : waiting) done += q->completed.load();
        return done == 1 && g_server.busy() == 16;
    }));
    AgentQuery& fits = submit();
    EXPECT_FALSE(fits.completed.load()) << "a place was free";
    waiting.push_back(&fits);
    EXPECT_EQ(1u, logged(LOG_MSG_PMP_EXCEEDED_NUMBER_REQUESTS_SIMULTANEOUSLY));

    g_server.open();
    for (AgentQuery* q : waiting) {
        ASSERT_TRUE(answered(*q));
        EXPECT_EQ(0, q->status());
        EXPECT_EQ("<policy/>", q->body());
    }
    std::lock_guard<std::mutex> l(g_server.m);
    // 16 held at first, 10 queued and 1 admitted later make 27; the refused query did not reach
    // the server.
    EXPECT_EQ(27u, g_server.asked);
}

TEST_F(Pool, EngineThreadsSubmittingAtOnceGrowThePoolOnceAndEachQueryEndsOnce) {
    const unsigned kThreads = 4, kEach = 40;
    // The 160 queries are built before the threads start, so the deque does not change while
    // several threads index into it.
    for (unsigned i = 0; i < kThreads * kEach; ++i) {
        agents.emplace_back();
        Agent& a = agents.back();
        a.query.reset(new AgentQuery(a.cell));
        a.query->received(PMP::ATTR_PMP_VERSION, be16(PMP::PMP_VERSION_3));
    }
    std::vector<std::thread> engine;
    for (unsigned t = 0; t < kThreads; ++t)
        engine.emplace_back([this, t, kEach] {
            // Each thread works on a range of its own: thread 2 submits the agents 80 to 119. No
            // query is shared between engine threads.
            for (unsigned i = 0; i < kEach; ++i) process_client_request(*agents[t * kEach + i].query, nullptr);
        });
    for (std::thread& e : engine) e.join();
    const std::string full = cannedText(ERR_XML_QUEUE_FULL);
    for (Agent& a : agents) {
        ASSERT_TRUE(answered(*a.query));
        EXPECT_EQ(0, a.query->status()) << "completed exactly once";
        const std::string got = a.query->body();
        // How many sessions wait at once depends on timing, and 160 can be more than the queue
        // takes. A refusal is therefore as valid as a served policy, but an agent must get one of
        // the two.
        EXPECT_TRUE(got == "<policy/>" || got == full) << got;
    }
    EXPECT_EQ(16u, g_jk_thread_pool.threadCount());
    // The threads may find the pool empty at the same moment, yet the growth to 16 has to happen,
    // and be logged, once.
    EXPECT_EQ(1u, logged(LOG_MSG_PMP_JK_THREADS_COUNT_CHANGE));
}

TEST_F(Pool, QueryWithoutAsyncHandleGetsQueueFullAtOnce) {
    agents.emplace_back();
    Agent& a = agents.back();
    a.query.reset(new AgentQuery(a.cell));
    a.query->received(PMP::ATTR_PMP_VERSION, be16(PMP::PMP_VERSION_3));
    // Stands for a query that cannot be completed later from another thread, so it cannot be
    // queued.
    a.query->noAsync = true;
    process_client_request(*a.query, nullptr);
    ASSERT_TRUE(a.query->completed.load());
    EXPECT_EQ(0, a.query->status());
    EXPECT_EQ(cannedText(ERR_XML_QUEUE_FULL), a.query->body());
    // The reply is that of a full queue, but the log does not claim the limit was exceeded,
    // because the queue had room.
    EXPECT_EQ(0u, logged(LOG_MSG_PMP_EXCEEDED_NUMBER_REQUESTS_SIMULTANEOUSLY));
    std::lock_guard<std::mutex> l(g_server.m);
    EXPECT_EQ(0u, g_server.asked);
}

// The rows share one relay, so a row sets its script before it submits and puts back what would
// disturb the next. Whatever the cause, the agent gets a completed query with a canned XML text
// and the zero hash, not a protocol error.
TEST_F(Pool, FailuresGiveTheirCannedReplyAndLogLine) {
    struct Case {
        const char* name;
        int protocol;
        const char* uri;
        unsigned workers;  // 0: the worker file cannot be read
        bool stopped;      // the relay was stopped
        bool jkInitOk;
        bool requestOk;
        unsigned logId;  // 0: the transport logs, not the pool
        const char* logText;
        ErrorXmlId_t reply;
    };
    const Case cases[] = {
        {"off", MANAGEMENT_OFF, "http://127.0.0.1:1/", 16, false, true, true,
         LOG_MSG_PMP_COMMUNICATION_MANAGEMENT_SERVER_DISABLED, "Management Server is disabled", ERR_XML_MANAGEMENT_OFF},
        {"http without uri", MANAGEMENT_HTTP, "", 16, false, true, true, LOG_MSG_PMP_HTTP_ERROR_LOCAL_PARAMETER,
         "'HTTP_URI' not specified", ERR_XML_HTTP_INIT},
        {"http, worker file unreadable", MANAGEMENT_HTTP, "http://127.0.0.1:1/", 0, false, true, true,
         LOG_MSG_PMP_JK_THREADS_POOL_EMPTY, "JK threads pool is empty", ERR_XML_POOL_EMPTY},
        {"pool stopped", MANAGEMENT_JK, "", 16, true, true, true, LOG_MSG_PMP_JK_THREADS_POOL_NOT,
         "JK threads pool is not running", ERR_XML_POOL_NOT_RUNNING},
        {"jk cannot start", MANAGEMENT_JK, "", 16, false, false, true, LOG_MSG_PMP_JK_INITIALIZATION_FAILED_VERIFY,
         "JK initialization failed", ERR_XML_JK_INIT},
        {"jk request failed", MANAGEMENT_JK, "", 16, false, true, false, LOG_MSG_PMP_JK_ERROR_WHILE_CONNECTING,
         "worker.policy_worker.host = 192.0.2.7 : 8009", ERR_XML_JK_CONNECT},
        {"http request failed", MANAGEMENT_HTTP, "http://127.0.0.1:1/", 16, false, true, false, 0, "",
         ERR_XML_HTTP_CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPARAMS::server.JK.MANAGEMENT_PROTOCOL.setValue(c.protocol);
        LPARAMS::server.JK.HTTP_URI.setValue(c.uri);
        {
            std::lock_guard<std::mutex> l(g_server.m);
            g_server.configured = c.workers;
            // The transport has been started since SetUp with a size of 16. Reporting configured
            // directly is what lets the row with 0 workers empty the pool without a restart.
            g_server.followAtOnce = true;
            g_server.requestOk = c.requestOk;
            g_server.answer.cookie = "partial";  // what a failed transfer left behind
        }
        // Done before jkInitOk changes and outside the lock, since the stop calls jkFinit, which
        // locks the script itself.
        if (c.stopped) relay_ops().server_finit();
        {
            std::lock_guard<std::mutex> l(g_server.m);
            g_server.jkInitOk = c.jkInitOk;
        }
        (void)seen();
        all.clear();
        AgentQuery& q = submit();
        ASSERT_TRUE(answered(q));
        EXPECT_EQ(0, q.status());
        EXPECT_EQ(cannedText(c.reply), q.body());
        EXPECT_EQ(kNoHash, q.attr(PMP::ATTR_LSP_HASH));
        // The cookie "partial" was in the failed answer; it must not reach the agent as if the
        // transfer had succeeded.
        EXPECT_FALSE(q.has(PMP::ATTR_JK_COOKIE));
        if (c.logId != 0) {
            const std::vector<std::string> lines = texts(c.logId);
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find(c.logText)) << lines[0];
        }
        // Restarts the relay before the lock is taken, because the start calls back into the
        // script, which needs that mutex.
        if (c.stopped) relay_ops().server_init();
        std::lock_guard<std::mutex> l(g_server.m);
        g_server.jkInitOk = true;
        g_server.answer.cookie.clear();
    }
}

TEST_F(Pool, StartWithAnUnreadableWorkerFileLogsAndStillStarts) {
    // SetUp has already started the relay with a readable file, so it is stopped to make the start
    // itself the subject.
    relay_ops().server_finit();
    {
        std::lock_guard<std::mutex> l(g_server.m);
        g_server.configured = 0;
    }
    (void)seen();
    all.clear();
    // The result is true although the transport could not be started: that failure is logged but
    // does not stop the relay.
    EXPECT_TRUE(server_init());
    EXPECT_TRUE(g_jk_thread_pool.running());
    const std::vector<std::string> failed = texts(LOG_MSG_PMP_JK_INITIALIZATION_FAILED_VERIFY);
    ASSERT_EQ(1u, failed.size());
    EXPECT_NE(std::string::npos, failed[0].find("Verify files 'uriworkermap.properties'")) << failed[0];

    // The pool's size comes from the worker file for HTTP as well. With no size there is no worker
    // to ask the server, so the reply is made on the submitting thread.
    LPARAMS::server.JK.MANAGEMENT_PROTOCOL.setValue(MANAGEMENT_HTTP);
    AgentQuery& q = submit();
    ASSERT_TRUE(q.completed.load());
    EXPECT_EQ(cannedText(ERR_XML_POOL_EMPTY), q.body());
    EXPECT_EQ(1u, logged(LOG_MSG_PMP_JK_THREADS_POOL_EMPTY));
}

// Neither AJP13 file: no management server is configured, so the start
// neither starts the transport nor reports its failure (message 340); an
// agent that asks all the same is answered and the empty pool logged (350).
TEST_F(Pool, StartWithoutAnyAjp13FileSaysNothing) {
    relay_ops().server_finit();
    {
        std::lock_guard<std::mutex> l(g_server.m);
        g_server.filesThere = false;
        g_server.configured = 0;
        // The start in SetUp has already been counted, so the counter goes back to zero before the
        // start under test.
        g_server.inits = 0;
    }
    (void)seen();
    all.clear();
    EXPECT_TRUE(server_init());
    EXPECT_TRUE(g_jk_thread_pool.running());
    EXPECT_TRUE(texts(LOG_MSG_PMP_JK_INITIALIZATION_FAILED_VERIFY).empty());
    {
        std::lock_guard<std::mutex> l(g_server.m);
        // Read before the submission, because asking for the pool's size starts the transport on
        // demand and would raise the counter.
        EXPECT_EQ(0u, g_server.inits) << "the start does not load an AJP13 configuration that is not there";
    }
    AgentQuery& q = submit();
    ASSERT_TRUE(q.completed.load());
    EXPECT_EQ(cannedText(ERR_XML_POOL_EMPTY), q.body());
    EXPECT_EQ(1u, logged(LOG_MSG_PMP_JK_THREADS_POOL_EMPTY));
}

// An answer that has neither Policy-Id nor headers is read as an error message from the server,
// and its form decides the log line: code 0, another code with its text, or something that is not
// a response element. The agent receives the body in each case. With headers present, or in a
// direct session, nothing is logged.
TEST_F(Pool, AnswersWithoutPolicyIdReachTheAgentWithTheZeroHash) {
    struct Case {
        const char* name;
        std::string body;
        bool direct;
        std::vector<std::string> headers;
        unsigned logId;  // 0: nothing logged
        const char* logText;
    };
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const Case cases[] = {
        {"code 0",
         decl + "<response code=\"0\"></response>",
         false,
         {},
         LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_DONT_CONTAIN_ERROR,
         "attribute 'code' == 0"},
        {"code 5",
         decl + "<response code=\"5\">Agent unknown</response>",
         false,
         {},
         LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_ERROR,
         "error message received: Agent unknown"},
        {"not xml",
         "plain words",
         false,
         {},
         LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_CANT_PARSE_ERROR,
         "worker.policy_worker.host = 192.0.2.7 : 8009"},
        {"other root",
         decl + "<policy code=\"5\">x</policy>",
         false,
         {},
         LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_CANT_PARSE_ERROR,
         "192.0.2.7 : 8009"},
        {"with headers", "plain words", false, {"pmp_cmd=restart"}, 0, ""},
        {"direct", "plain words", true, {}, 0, ""},
    };
    const unsigned ids[] = {LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_DONT_CONTAIN_ERROR,
                            LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_ERROR,
                            LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_CANT_PARSE_ERROR};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> l(g_server.m);
            // A new answer drops the default Policy-Id that reset() sets, the absence of which is
            // what this case needs.
            g_server.answer = jk_stub_response_t{};
            g_server.answer.body = c.body;
            g_server.answer.headers = c.headers;
        }
        (void)seen();
        all.clear();
        agents.emplace_back();
        Agent& a = agents.back();
        a.query.reset(new AgentQuery(a.cell));
        a.query->received(PMP::ATTR_PMP_VERSION, be16(PMP::PMP_VERSION_4));
        // Version 0 makes the query a direct one, outside an IKE SA; the other rows use version 2.
        a.query->ikeVersion = c.direct ? 0 : 2;
        process_client_request(*a.query, nullptr);
        AgentQuery& q = *a.query;
        ASSERT_TRUE(answered(q));
        EXPECT_EQ(0, q.status());
        EXPECT_EQ(c.body, q.body()) << "compressed by the relay";
        EXPECT_EQ(kNoHash, q.attr(PMP::ATTR_LSP_HASH));
        for (unsigned id : ids) {
            const std::vector<std::string> lines = texts(id);
            // The other two ids have to stay silent as well. A row with logId 0 matches none of
            // the three, so it demands that nothing was logged.
            if (id != c.logId) {
                EXPECT_TRUE(lines.empty()) << id;
                continue;
            }
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find(c.logText)) << lines[0];
        }
    }
}

// The relay compresses plain answers itself, so it must notice one that arrives compressed and
// hand it on byte for byte. The hash goes through as received. Version 4 gets this silently, while
// for version 3 the relay writes one line about it.
TEST_F(Pool, CompressedAnswerPassesUnchanged) {
    std::string z;
    ASSERT_TRUE(pmp_tools_compress_data("<policy>compressed by the server</policy>", z));
    for (uint16_t version : {PMP::PMP_VERSION_4, PMP::PMP_VERSION_3}) {
        SCOPED_TRACE(version);
        {
            std::lock_guard<std::mutex> l(g_server.m);
            g_server.answer = jk_stub_response_t{};
            g_server.answer.body = z;
            g_server.answer.hash = "77";
            g_server.answer.compressed = true;
        }
        (void)seen();
        all.clear();
        AgentQuery& q = submit(version);
        ASSERT_TRUE(answered(q));
        EXPECT_EQ(z, q.attr(PMP::ATTR_LSP_BODY_LAST)) << "not compressed a second time";
        EXPECT_EQ("77", q.attr(PMP::ATTR_LSP_HASH));
        EXPECT_EQ(version == PMP::PMP_VERSION_4 ? 0u : 1u, logged(LOG_MSG_PMP_DATA_RECIEVED_JK_COMPRESSED));
    }
}

TEST_F(Pool, HttpAsksTheUriWithTheQuery) {
    LPARAMS::server.JK.MANAGEMENT_PROTOCOL.setValue(MANAGEMENT_HTTP);
    LPARAMS::server.JK.HTTP_URI.setValue("http://127.0.0.1:3118/distributor/");
    AgentQuery& q = submit();
    ASSERT_TRUE(answered(q));
    EXPECT_EQ("<policy/>", q.body());
    std::lock_guard<std::mutex> l(g_server.m);
    // Comparing the whole list shows that the server was asked once, and with the agent attribute
    // turned into the query part of the URI.
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:3118/distributor/?agent=a"}, g_server.uris);
}

TEST_F(Pool, DirectSessionNamesTheServerOnce) {
    for (int protocol : {MANAGEMENT_JK, MANAGEMENT_HTTP}) {
        SCOPED_TRACE(protocol);
        LPARAMS::server.JK.MANAGEMENT_PROTOCOL.setValue(protocol);
        {
            std::lock_guard<std::mutex> l(g_server.m);
            // Emptied for the second protocol, as the list would otherwise still hold the entry of
            // the first.
            g_server.directHosts.clear();
        }
        agents.emplace_back();
        Agent& a = agents.back();
        for (int i = 0; i < 2; ++i) {
            // Both queries use the same slot, so the second meets the session that the first
            // created. They are kept in later because the first must outlive its turn in the loop.
            later.emplace_back(new AgentQuery(a.cell));
            AgentQuery& q = *later.back();
            q.received(PMP::ATTR_PMP_VERSION, be16(PMP::PMP_VERSION_3)).received(PMP::ATTR_PMP_AGENT, "d");
            q.ikeVersion = 0;
            process_client_request(q, nullptr);
            ASSERT_TRUE(answered(q));
            EXPECT_EQ("<policy/>", q.body());
        }
        // TearDown looks at the query of each agent, so the last one is handed over to it; the
        // first stays behind in later.
        a.query = std::move(later.back());
        later.pop_back();
        std::lock_guard<std::mutex> l(g_server.m);
        // For AJP the entry is the worker's host and port. For HTTP the whole URI stands in the
        // host's place with port 0, which the script writes as ":0" at the end.
        const std::string expected =
            protocol == MANAGEMENT_JK ? "192.0.2.7:8009" : "http://127.0.0.1:3118/distributor/?agent=d:0";
        EXPECT_EQ(std::vector<std::string>{expected}, g_server.directHosts);
    }
}

TEST_F(Pool, ExchangeGoneWhileQueuedIsReleasedWithoutAskingTheServer) {
    {
        std::lock_guard<std::mutex> l(g_server.m);
        // One worker, held in the server, guarantees that the next session stays in the queue
        // until the test opens the server.
        g_server.configured = 1;
        g_server.followAtOnce = true;
        g_server.held = true;
    }
    AgentQuery& busy = submit();
    ASSERT_TRUE(kt::eventually([] { return g_server.busy() == 1; }));
    // Submitted as a query whose exchange no longer exists, which the worker finds out when it
    // takes the session.
    AgentQuery& gone = submit(PMP::PMP_VERSION_3, false);
    EXPECT_FALSE(gone.completed.load());
    g_server.open();
    ASSERT_TRUE(answered(busy));
    ASSERT_TRUE(answered(gone));
    EXPECT_EQ(0, gone.status());
    // The query is completed so that it can be released, but nothing is put into a reply that
    // nobody would receive.
    EXPECT_TRUE(gone.sent.empty());
    pmp_server_session_t* s = static_cast<pmp_server_session_t*>(agents.back().cell);
    ASSERT_NE(nullptr, s) << "the IKE SA still holds its record";
    // The worker has given back its reference, and the one left belongs to the slot, which
    // TearDown closes.
    EXPECT_EQ(1, s->refs);
    EXPECT_FALSE(s->busy);
    std::lock_guard<std::mutex> l(g_server.m);
    EXPECT_EQ(1u, g_server.asked);
}

// The agents lie in the deque in order of submission: 0 and 1 are busy in the server, 2, 3 and 4
// are queued, and 3 loses its exchange while it waits. The checks at the end use these positions.
TEST_F(Pool, StopCompletesQueuedSessionsWithNoAnswer) {
    {
        std::lock_guard<std::mutex> l(g_server.m);
        g_server.configured = 2;
        g_server.followAtOnce = true;
        g_server.held = true;
    }
    AgentQuery& busy1 = submit();
    AgentQuery& busy2 = submit();
    ASSERT_TRUE(kt::eventually([] { return g_server.busy() == 2; }));
    AgentQuery& queued1 = submit();
    AgentQuery& gone = submit(PMP::PMP_VERSION_3);
    AgentQuery& queued2 = submit();
    gone.alive = false;  // its exchange went while it waited (read only by the stop now)

    // The stop waits for the two held workers, and those wait for open() below. On this same
    // thread the two would block each other.
    std::thread stopper([] { relay_ops().server_finit(); });
    // The workers busy with the server finish their requests first.
    ASSERT_TRUE(kt::eventually([] { return !g_jk_thread_pool.running(); }));
    // Opened only after the pool has left its running state, so the freed workers finish their own
    // request and do not go on to the queued sessions.
    g_server.open();
    stopper.join();

    for (AgentQuery* q : {&busy1, &busy2}) {
        ASSERT_TRUE(q->completed.load());
        EXPECT_EQ("<policy/>", q->body());
    }
    for (AgentQuery* q : {&queued1, &gone, &queued2}) {
        ASSERT_TRUE(q->completed.load());
        // Dropped sessions end with status 0 and no attributes, unlike the failures that give a
        // canned reply.
        EXPECT_EQ(0, q->status());
        EXPECT_TRUE(q->sent.empty()) << "no attribute";
    }
    // The live exchanges' IKE SAs no longer hold the dropped records.
    EXPECT_EQ(nullptr, agents[2].cell);
    EXPECT_EQ(nullptr, agents[4].cell);
    EXPECT_NE(nullptr, agents[3].cell) << "the vanished exchange's slot is not touched";
    // The records of agents 0, 1 and 3 remain in their slots; those of 2 and 4 were released by
    // the stop.
    EXPECT_EQ(3u, pmp_server_sessions_live());
    {
        std::lock_guard<std::mutex> l(g_server.m);
        // The two busy requests were the only ones to reach the server.
        EXPECT_EQ(2u, g_server.asked);
    }
    // Leaves the relay running again, as TearDown expects when it stops it.
    relay_ops().server_init();
}

}  // namespace
