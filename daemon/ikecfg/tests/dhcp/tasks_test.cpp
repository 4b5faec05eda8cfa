// The DHCP lease tasks on the event manager and the pool probe, against the
// scripted answerer.
#include <atomic>
#include <memory>

#include "dhcp_fixture.h"
#include "dhcp_policy.h"
#include "ikecfg/lp_cfg_ikecfg_server_dhcp.h"
#include "journal/log_ids.h"

namespace dt {
namespace {

const uint32_t kOffered = 0x0A010232;  // 10.1.2.50
const uint32_t kOther = 0x0A01024D;    // 10.1.2.77

// What the callback was handed, and what it answers.
std::mutex g_fetched_mutex;
// Filled by the callback while the tasks run and read by the test, hence the mutex. Each entry is
// the lease id followed by the parameter text.
std::vector<std::string> g_fetched;
std::atomic<bool> g_lease_exists{true};

// Stands in for the address server's side of a finished request. Returning true means the lease
// still exists and its attributes were added to the query; returning false makes the task give the
// address back and complete the query with 999.
bool fetch(const uint64_t& idref, IkeQuery& query, ikecfg_params_dhcp_t& p, const TLogIdent&) {
    {
        std::lock_guard<std::mutex> lock(g_fetched_mutex);
        // Moved into the client's own parameter type only to print it with params_text.
        dhcp::params_t shown;
        shown.addr = p.addr;
        shown.server = p.serveraddr;
        shown.dns = p.dnsaddrs;
        shown.broadcast = p.broadcastaddr;
        shown.mask = p.subnetmask;
        g_fetched.push_back(std::to_string(idref) + " " + dhcp::params_text(shown));
    }
    if (!g_lease_exists) return false;
    IkeQueryGetIkeCfgParams_add_params_(query, p.addr, p.subnetmask, p.dnsaddrs);
    return true;
}

// Returns a copy, so the caller can compare it without holding the lock.
std::vector<std::string> fetched() {
    std::lock_guard<std::mutex> lock(g_fetched_mutex);
    return g_fetched;
}

// Puts the hardware address together again from its low-byte-first form: the bytes 42 00 00 and so
// on give 0x42. In these tests that is the lease id given to the request.
uint64_t chaddr_of(const dhcp::message_t& m) {
    uint64_t hw = 0;
    for (unsigned i = 0; i < 8; ++i) hw |= (uint64_t)m.data[dhcp::OFF_CHADDR + i] << (8 * i);
    return hw;
}

// Each test starts with an answering server, no recorded callbacks and an empty log. The recorded
// state is global and would otherwise carry over from the test before.
class DhcpTasks : public DhcpNet {
protected:
    void SetUp() override {
        DhcpNet::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(answerer_ && answerer_->ready());
        {
            std::lock_guard<std::mutex> lock(g_fetched_mutex);
            g_fetched.clear();
        }
        g_lease_exists = true;
        take_log();
    }
    void TearDown() override {
        // Waits for queued and running tasks before the base class goes down under them. After a
        // skip there may be nothing set up to wait for.
        if (!IsSkipped()) ikecfg_dhcp_clear_params();
        DhcpNet::TearDown();
    }
};

// Three requests must share one run and one socket, yet keep their order and their own
// transactions.
TEST_F(DhcpTasks, RequestsQueuedAtOnceAreServedInOneRunInOrder) {
    answerer_->serve(Lease());
    RecordingQuery queries[3] = {RecordingQuery(1), RecordingQuery(2), RecordingQuery(3)};
    {
        // The run waits for the socket lock while all three are queued.
        basekit::ObjectLevelLockable::Lock hold(g_dhcp_socket_lock);
        for (uint64_t idref = 1; idref <= 3; ++idref)
            ikecfg_dhcp_request_params_async(idref, 0, 0, queries[idref - 1], fetch);
        // None has been taken off the queue yet, because the run cannot start serving without the
        // lock held here.
        EXPECT_EQ(ikecfg_dhcp_queued_tasks(), 3u);
    }
    for (RecordingQuery& q : queries) {
        ASSERT_TRUE(q.wait_done());
        EXPECT_EQ(q.answers(), std::vector<std::string>{"11:0"});
        EXPECT_EQ(q.attributes(), (std::vector<std::string>{"1:10.1.2.50", "2:255.255.255.0", "3:10.1.2.2"}));
    }
    const std::vector<Seen> seen = answerer_->seen();
    // Each of the three leases takes a DISCOVER and a REQUEST.
    ASSERT_EQ(seen.size(), 6u);
    const uint32_t first = dhcp::field32(seen[0].message, dhcp::OFF_XID);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        // Messages 0 and 1 belong to lease 1, 2 and 3 to lease 2, 4 and 5 to lease 3.
        EXPECT_EQ(chaddr_of(seen[i].message), i / 2 + 1) << "in queue order";
        EXPECT_EQ(dhcp::message_type(seen[i].message), i % 2 == 0 ? dhcp::DHCPDISCOVER : dhcp::DHCPREQUEST);
        // The number goes up with each message, so a REQUEST does not reuse the transaction id of
        // its DISCOVER.
        EXPECT_EQ(dhcp::field32(seen[i].message, dhcp::OFF_XID), first + i) << "each its own transaction";
    }
    EXPECT_EQ(fetched(),
              (std::vector<std::string>{"1 server: 10.1.2.2, addr: 10.1.2.50, mask: 255.255.255.0, DNS: 10.1.2.2",
                                        "2 server: 10.1.2.2, addr: 10.1.2.50, mask: 255.255.255.0, DNS: 10.1.2.2",
                                        "3 server: 10.1.2.2, addr: 10.1.2.50, mask: 255.255.255.0, DNS: 10.1.2.2"}));
    // Waits for the run to end, so that its last entries are in the log before it is taken.
    ikecfg_dhcp_clear_params();
    const std::vector<Logged> log = take_log();
    EXPECT_EQ(texts_of(log, 647).size(), 1u) << "one socket for the run";
    EXPECT_EQ(texts_of(log, 648).size(), 1u);
    EXPECT_EQ(texts_of(log, 644).size(), 3u);
}

TEST_F(DhcpTasks, AKnownServerAndAddressAreAskedByRequestAlone) {
    struct Case {
        const char* name;
        uint32_t server, prefaddr;
        int first;
    };
    // Skipping discovery takes both values: with only one of them known, the task starts with a
    // DISCOVER.
    const Case cases[] = {
        {"server and address", kServer, kOther, dhcp::DHCPREQUEST},
        {"address alone", 0, kOther, dhcp::DHCPDISCOVER},
        {"server alone", kServer, 0, dhcp::DHCPDISCOVER},
    };
    Lease lease;
    lease.addr = kOther;
    answerer_->serve(lease);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answerer keeps its list across the cases, so each case looks only at what came after
        // this count.
        const size_t before = answerer_->seen().size();
        RecordingQuery query(7);
        ikecfg_dhcp_request_params_async(7, c.server, c.prefaddr, query, fetch);
        ASSERT_TRUE(query.wait_done());
        EXPECT_EQ(query.answers(), std::vector<std::string>{"11:0"});
        const std::vector<Seen> seen = answerer_->seen();
        ASSERT_GT(seen.size(), before);
        EXPECT_EQ(dhcp::message_type(seen[before].message), c.first);
        EXPECT_EQ(seen.size() - before, c.first == dhcp::DHCPREQUEST ? 1u : 2u);
    }
}

// The lease vanishes while its request is under way. The server has already committed the address
// by then, so the task must release it, and must send that release to the server of option 54 and
// not to siaddr.
TEST_F(DhcpTasks, ALeaseGoneBeforeTheAnswerGivesTheAddressBack) {
    Lease lease;
    lease.siaddr = 0x0A010263;  // a boot server; option 54 names the DHCP server
    answerer_->serve(lease);
    g_lease_exists = false;
    RecordingQuery query(0x42);
    ikecfg_dhcp_request_params_async(0x42, 0, 0, query, fetch);
    ASSERT_TRUE(query.wait_done());
    EXPECT_EQ(query.answers(), std::vector<std::string>{"11:999"});
    EXPECT_TRUE(query.attributes().empty());
    // The query may complete before the release has arrived, so the third message, after DISCOVER
    // and REQUEST, is waited for.
    ASSERT_TRUE(answerer_->wait_seen(3));
    const Seen release = answerer_->seen()[2];
    EXPECT_EQ(dhcp::message_type(release.message), dhcp::DHCPRELEASE);
    EXPECT_EQ(chaddr_of(release.message), 0x42u) << "the lease's own hardware address";
    EXPECT_EQ(dhcp::field32(release.message, dhcp::OFF_CIADDR), kOffered);
    EXPECT_EQ(release.to, kServer);
}

TEST_F(DhcpTasks, NoAnswerCompletesTheQueryWith888) {
    RecordingQuery query(5);
    // Nothing routes to this server from the gateway: the REQUEST cannot go.
    ikecfg_dhcp_request_params_async(5, 0xC0000201, kOther, query, fetch);
    ASSERT_TRUE(query.wait_done());
    EXPECT_EQ(query.answers(), std::vector<std::string>{"11:888"});
    // The callback is for leases that were obtained; a failed request completes the query without
    // it.
    EXPECT_TRUE(fetched().empty());
    ikecfg_dhcp_clear_params();
    const std::vector<std::string> failed = texts_of(take_log(), 640);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(
        failed[0].rfind("DHCP\tSend message error. \\\n\\\nDHCP message to: 192.0.2.1, size: 261\\\n\tOP: 1\t", 0), 0u)
        << failed[0];
}

TEST_F(DhcpTasks, AQueryWithoutAnAsynchronousFormIsAnsweredAtOnce) {
    // The last argument makes a query that cannot be completed later from a task.
    RecordingQuery query(5, IKE_RULE_ID_INVALID, false);
    ikecfg_dhcp_request_params_async(5, 0, 0, query, fetch);
    // Checked without waiting, because the answer must be there when the call returns.
    EXPECT_EQ(query.answers(), std::vector<std::string>{"11:888"});
    EXPECT_EQ(ikecfg_dhcp_queued_tasks(), 0u);
    // A run started by mistake would be finished after this, so the two checks below cannot pass
    // merely by being early.
    ikecfg_dhcp_clear_params();
    EXPECT_TRUE(answerer_->seen().empty());
    EXPECT_TRUE(texts_of(take_log(), 647).empty()) << "no run";
}

TEST_F(DhcpTasks, AReleaseTaskSendsItsRelease) {
    // A release has no query and no callback, so the server's side is the only place to see it.
    ikecfg_dhcp_release_params_async(9, kServer, kOther, no_log_ident());
    ASSERT_TRUE(answerer_->wait_seen(1));
    const Seen release = answerer_->seen()[0];
    EXPECT_EQ(dhcp::message_type(release.message), dhcp::DHCPRELEASE);
    EXPECT_EQ(chaddr_of(release.message), 9u);
    EXPECT_EQ(dhcp::field32(release.message, dhcp::OFF_CIADDR), kOther);
}

// Clearing must let waiting requests finish instead of dropping them, as their queries would
// otherwise stay unanswered.
TEST_F(DhcpTasks, ClearingWaitsUntilTheRunHasDrainedTheQueue) {
    ikecfg_dhcp_clear_params();  // an empty queue and no run: returns at once
    kt::Gate answer;
    Lease lease;
    // The first OFFER waits until the clearing is seen waiting.
    answerer_->script([&answer, lease](const dhcp::message_t& m) -> std::vector<bytes_t> {
        // Holds back the OFFER, which keeps the run busy with the first request while the second
        // stays in the queue. Once the gate is open, later DISCOVERs pass straight through.
        if (dhcp::message_type(m) == dhcp::DHCPDISCOVER) answer.wait();
        bytes_t options = opt_type(dhcp::message_type(m) == dhcp::DHCPDISCOVER ? dhcp::DHCPOFFER : dhcp::DHCPACK) +
                          opt_addr(54, kServer) + opt_addr(1, kMask24) + bytes_t{255};
        return {reply_to(m, lease.addr, kServer, options)};
    });
    RecordingQuery first(1), second(2);
    ikecfg_dhcp_request_params_async(1, 0, 0, first, fetch);
    ikecfg_dhcp_request_params_async(2, 0, 0, second, fetch);
    // From here on the first request is surely being served, so the clearing meets a run in
    // progress.
    ASSERT_TRUE(answerer_->wait_seen(1));
    kt::BackgroundCall clearing([] { ikecfg_dhcp_clear_params(); });
    EXPECT_TRUE(clearing.waitsOnLock()) << "the second request is still queued";
    EXPECT_TRUE(second.answers().empty());
    // Opened only after the clearing was seen waiting, and before the join, since the clearing
    // does not return while a request is queued.
    answer.open();
    clearing.join();
    EXPECT_EQ(first.answers(), std::vector<std::string>{"11:0"});
    EXPECT_EQ(second.answers(), std::vector<std::string>{"11:0"}) << "served before the clearing returned";
    EXPECT_EQ(ikecfg_dhcp_queued_tasks(), 0u);
}

// ---- the pool probe ----

class DhcpProbe : public DhcpTasks {};

LPCFG::cfg_pool_t written_pool() {
    LPCFG::cfg_pool_t pool;
    pool.dhcp = true;
    LPCFG::IPRange_t subnet;
    subnet.first = 0x0A090000;
    subnet.last = 0x0A0900FF;
    subnet.is_subnet = true;
    subnet.mask = kMask24;
    pool.ip = {subnet, LPCFG::IPRange_t()};
    pool.dns = {0x01010101};
    return pool;
}

TEST_F(DhcpProbe, AnAnswerGivesTheServersSubnetAndTheAddressGoesBackAtOnce) {
    answerer_->serve(Lease());
    LPCFG::cfg_pool_t pool = written_pool();
    EXPECT_TRUE(ikecfg_dhcp_get_pool(pool, nullptr));
    ASSERT_EQ(pool.ip.size(), 1u);
    EXPECT_EQ(dotted(pool.ip[0].first), "10.1.2.0");
    EXPECT_EQ(dotted(pool.ip[0].last), "10.1.2.255");
    EXPECT_TRUE(pool.ip[0].is_subnet) << "the policy's mark stays";
    // The scripted lease names no broadcast address, so this one is worked out from the address
    // and the mask.
    EXPECT_EQ(dotted(pool.broadcast), "10.1.2.255");
    EXPECT_EQ(pool.mask, kMask24);
    // The server's list replaces the written one and is not added to it.
    EXPECT_EQ(pool.dns, std::vector<uint32_t>{kServer});
    EXPECT_EQ(dotted(pool.dhcp_server), "10.1.2.2");
    ASSERT_TRUE(answerer_->wait_seen(3));
    const std::vector<Seen> seen = answerer_->seen();
    EXPECT_EQ(seen[0].message.length, 249u);
    EXPECT_EQ(seen[0].to, 0xFFFFFFFFu);
    // The probe's fixed hardware address as it travels, low byte first. All three messages must
    // carry it, or the server would not match the release to its lease.
    const uint8_t probe[6] = {0xDD, 0xCC, 0xBB, 0xAA, 0x44, 0x33};
    for (const Seen& s : seen) EXPECT_EQ(memcmp(s.message.data + dhcp::OFF_CHADDR, probe, 6), 0);
    EXPECT_EQ(dhcp::message_type(seen[2].message), dhcp::DHCPRELEASE);
    EXPECT_EQ(dhcp::field32(seen[2].message, dhcp::OFF_CIADDR), kOffered);
    EXPECT_EQ(seen[2].to, kServer);
}

TEST_F(DhcpProbe, AnswersThatGiveNoUsableRange) {
    struct Case {
        const char* name;
        uint32_t mask;
        bool ranges_kept;
    };
    const Case cases[] = {
        {"no mask", 0, true},
        {"a one-address mask", 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lease lease;
        lease.mask = c.mask;
        answerer_->serve(lease);
        LPCFG::cfg_pool_t pool = written_pool();
        EXPECT_FALSE(ikecfg_dhcp_get_pool(pool, &no_log_ident()));
        if (c.ranges_kept) {
            ASSERT_EQ(pool.ip.size(), 2u);
            EXPECT_EQ(pool.ip[0].first, 0x0A090000u);
        } else {
            ASSERT_EQ(pool.ip.size(), 1u);
            EXPECT_EQ(pool.ip[0].first, kOffered);
            EXPECT_EQ(pool.ip[0].last, kOffered);
        }
    }
}

// Goes through the policy parser, which reaches the probe by way of the registered server. The
// first policy sits in its own block because both objects use the same global registration, and
// the destructor of one must not undo the set-up of the other.
TEST_F(DhcpProbe, ThePolicyTakesItsDhcpPoolFromTheRegisteredServersProbe) {
    answerer_->serve(Lease());
    {
        PolicyWithDhcpPool policy;
        ASSERT_TRUE(policy.parsed()) << policy.diagnostics();
        EXPECT_EQ(texts_of(take_log(), 442),
                  std::vector<std::string>{
                      "LP\tRule: r1, init 'cfg_pool' from DHCP server: 10.1.2.2, ip pool: 10.1.2.0..10.1.2.255"});
    }
    Lease no_mask;
    no_mask.mask = 0;
    answerer_->serve(no_mask);
    PolicyWithDhcpPool refused;
    // A refused pool fails the whole parse, so this policy never becomes active, and the reason is
    // found in the diagnostics.
    EXPECT_FALSE(refused.parsed());
    EXPECT_NE(refused.diagnostics().find("Failed to init 'cfg_pool' from DHCP server. Rule: r1"), std::string::npos)
        << refused.diagnostics();
}

}  // namespace
}  // namespace dt
