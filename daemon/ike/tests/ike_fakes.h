// Test doubles of the IKE engine's neighbours: a version SA that records
// what the core asks of it and serves test exchanges from its own slots, an
// exchange and a slot, a received message, a fake clock, a recording event
// log and the recording host bindings and version hooks (ike_fakes.cpp).
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ike/ike_clock.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_sa.h"
#include "ike/ike_storage.h"
#include "ike/ike_version.h"

class IkeRequestCreateIkeSa;
struct IkeSaTrial;

namespace ikt {

using Bytes = std::vector<uint8_t>;

struct FakeCrypto : IkeCrypto {
    uint32_t source = 0;
    uint32_t randomSource() const override { return source; }
};

// A script whose position says whether the exchange still runs.
extern const IkeScript kRunningScript[];
const IkeScript* runningRow();  // a payload row is still ahead
const IkeScript* doneRow();     // the final step ran

struct FakeExchange : IkeExchange {
    // As every exchange class: the end is logged and counted first.
    ~FakeExchange() override { completed(); }
    uint8_t type = 34;
    IkeExchangeType cls = IKE_XCHG_SA_INIT;
    unsigned postforms = 0;
    uint32_t failAtStart = 0;  // the result of its first step (0: none)
    std::vector<uint16_t> steps;
    uint8_t exchange() const override { return type; }
    IkeExchangeType exchangeType() const override { return cls; }
    // Protection as the version bases do it: the header's total length.
    bool postform(IkeOutMessage* out) override {
        ++postforms;
        out->header().setLength(out->size() - IKE_NON_ESP_MARKER_SIZE);
        return true;
    }
    // The start by a request keeps the request as the walk does: the SA
    // lets go of it and the exchange holds its held copy.
    void step(IkeEvent* event, uint16_t code) override;
};

// A slot whose timer records its arming (the codec's sending tests).
struct FakeStub : IkeExchangeStub {
    mutable std::vector<uint32_t> armed;
    mutable unsigned disarmed = 0;
    void addTimer(uint32_t seconds) const override { armed.push_back(seconds); }
    bool delTimer() const override {
        ++disarmed;
        return true;
    }
    void processTimerEvent() const override {}
};

// A slot on the real timer service that counts its timer's deliveries.
struct TimerStub : IkeExchangeStub {
    mutable int fired = 0;
    void processTimerEvent() const override {
        ++fired;
        timer = 0;
    }
};

// The test version SA.
struct FakeSa : IkeSa {
    // A fixture of the codec tests: own SPI fixed, never in the table.
    explicit FakeSa(uint8_t version = IKE_VERSION_2, uint16_t constFlags = 0);
    // A new SA as a version makes it (constant flags of the version, the
    // responder bit), to be added to the table.
    FakeSa(uint8_t version, bool responder, const IkeIpPort& remote, uint64_t peerSpi = 0,
           IKE_RULE_ID rule = IKE_RULE_ID_INVALID, IkeSaGoal goal = IKE_GOAL_IPSEC);
    // A rekey heir of the predecessor.
    FakeSa(IkeSa* predecessor, uint64_t peerSpi);
    // A cluster copy as the versions' import factories make it.
    struct ClusterCopy {};
    FakeSa(ClusterCopy, uint8_t version, uint64_t ref, IkeExchangeType type, uint16_t constFlags);
    ~FakeSa() override;

    void clear() override;
    void expired(bool hasChildren) override;
    void setSaTimer() override { ++saTimerSets; }
    void processTimerEvent(unsigned kind) override;
    bool mayInitExchange(const IkeRequest* request, bool paused) override;
    IkeExchange* getExchange(IkeInMessage*) override { return nullptr; }
    IkeExchange* getExchange(IkeRequest* request) override;
    bool delExchange(const IkeExchangeStub* slot) override;
    uint32_t numExchanges() override { return (uint32_t)slots.size(); }
    IkeExchangeStub* getExchangeInfo(unsigned index) override {
        return index < slots.size() ? slots[index].get() : nullptr;
    }
    bool checkLivenessInProgress() override { return livenessInProgress; }
    bool operationInProgress(IkeRole, unsigned, unsigned, unsigned, bool) override { return opInProgress; }
    IkeCrypto* crypto() override { return &cryptoObj; }
    void checkTraffic() override {}
    bool acceptsPushedConfig() const override { return pushedConfig; }
    bool clusterSyncNegotiated() const override { return clusterSync; }
    void getFeatures(IkeLogBuffer& out) override { out << features; }

    // The exchange of the index-th slot (null when none).
    FakeExchange* exchangeAt(unsigned index);
    // Ends an exchange as its last step would (ok: completed, else with the
    // result) and lets the SA examine it.
    void endExchange(FakeExchange* x, bool ok, uint32_t result = 0);

    FakeCrypto cryptoObj;
    bool makeExchanges = true;  // getExchange serves a request with a new exchange
    bool mayInit = true;
    bool livenessInProgress = false;
    bool opInProgress = false;
    bool pushedConfig = false;
    bool clusterSync = false;
    std::string features;
    // What the core asked, in order (only the SA's runner writes them).
    std::vector<unsigned> requests;         // reqType of each getExchange(request)
    std::vector<unsigned> deleteSpiCounts;  // SPIs of each delete-IPsec-SA request served
    std::vector<bool> expiredCalls;
    int saTimerSets = 0;
    std::mutex timerLock;
    std::vector<unsigned> timerKinds;  // kinds delivered to processTimerEvent
    std::vector<std::unique_ptr<IkeExchangeStub>> slots;
};

// A received datagram that owns a copy of its bytes.
struct Message : IkeInMessage {
    Message(const Bytes& b, uint16_t localPort = 500)
        : IkeInMessage(IkeIpPort(0x0A000002, 500), IkeIpPort(0x0A000001, localPort), nullptr, (uint32_t)b.size()),
          bytes_(b) {
        data_ = bytes_.data();
    }
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
    std::string error() {
        IkeLogBuffer out(1);
        return describeError(out);
    }

private:
    Bytes bytes_;
};

// A SA, its exchange and slot, tied together.
struct Bound {
    explicit Bound(uint8_t version = IKE_VERSION_2) : sa(version) {
        stub.sa = &sa;
        stub.exchange = &x;
        x.stub = &stub;
        sa.local = IkeIpPort(0x7F000001, 500);
        sa.remote = IkeIpPort(0x7F000002, 500);
        sa.peerSpi = 0x1122334455667788ull;
    }
    FakeSa sa;
    FakeStub stub;  // outlives its exchange, which hands it back when it goes
    FakeExchange x;
};

// The fake clock: tests set now.
extern time_t g_now;
inline time_t fakeClock() { return g_now; }

// A cluster writer that records what it was given.
struct FakeWriter : IkeSaStorageExport {
    void setData(uint16_t, const uint8_t*, uint32_t, const char*) override {}
    void setUint(uint16_t, uint8_t, const char*) override {}
    void setUint(uint16_t, uint16_t, const char*) override {}
    void setUint(uint16_t, uint32_t, const char*) override {}
    void setUint(uint16_t, uint64_t, const char*) override {}
    void commit(bool ok) override;
};

// What the host bindings saw, and how they answer.
struct Datagram {
    IkeIpPort local, remote;
    Bytes bytes;
};
struct SadbError {
    FILTER_ID filter;
    bool final;
};
struct Host {
    std::vector<Datagram> sent;
    std::vector<std::string> ruleNames;
    int certQueries = 0, certRequestQueries = 0, confirmQueries = 0, makeAuthQueries = 0, pmpQueries = 0;
    // The address server: whether it provides parameters for the peer (none:
    // never), and the configuration query's answer (none: nothing added).
    int getCfgQueries = 0;
    std::function<bool(const IkeId&)> provideCfg;
    std::function<void(IkeQueryGetIkeCfgParams&)> getCfg;
    bool requestCfg = false;  // an initiator asks for its configuration
    // The management side's answer (none: the query fails).
    std::function<void(IkeQueryProcessPmp&)> pmp;
    // The responder's rule once the peer's identity and AUTH method (class) are known (none: kept).
    std::function<bool(const IkeIdPtr& peer, uint32_t method, IKE_RULE_ID& rule)> clarify;
    // The make-authentication query's signature, delivered at once (empty: it fails).
    Bytes signature;
    // When set, signs instead: the signature of what the query asks for (false: it fails).
    std::function<bool(IkeQueryMakeAuth&, Bytes&)> signer;
    // The peer's signature check (none: never verified).
    std::function<bool(IkeSyncQuery&)> verifier;
    // Credential hooks over the preshared-key answers (none: those).
    std::function<void(IkeSyncQuery&)> openMine, openPeer;
    // The preshared key names of the own and the peer credential (empty: none
    // opens) and the own identity (an e-mail address) the own one names.
    std::string ownPsk, peerPsk, ownEmail;
    // Answers of the certificate queries: (kind, bytes) added in order.
    std::vector<std::pair<int, Bytes>> certs;
    std::vector<std::pair<int, Bytes>> certRequests;
    // The fake certificate manager's keys: name -> value (null: use the reader).
    std::vector<std::pair<std::string, std::string>> psks;
    bool (*pskReader)(const std::string& name, secret::String& value) = nullptr;
    bool randomFails = false;
    // The result a request's exchange fails with at once, in the run that
    // starts it (0: it runs on).
    uint32_t failAtStart = 0;
    std::deque<uint64_t> randomSpis;  // drawn first (in memory order), then a fixed sequence

    // Policy.
    int ruleLogLevel = 0;
    std::map<unsigned, IKE_RULE_ID> initiatorRules;                              // by major version
    std::map<unsigned, IKE_RULE_ID> responderRules;                              // by major version (none: no rule)
    std::map<unsigned, std::vector<std::pair<IkeIpPort, IkeIpPort>>> addresses;  // (local, remote) by major
    std::set<IKE_RULE_ID> invalidRules;
    std::vector<uint64_t> releasedParams;  // identity references
    bool forceCfg = false;
    std::vector<uint16_t> rulePorts;  // the ISAKMP rules' local ports
    int permanentSaRuns = 0;
    // The rule lookup after a policy change: the candidates it gives, and
    // the (version, ref) of each question.
    std::vector<IKE_RULE_ID> rebindCandidates;
    std::vector<std::pair<unsigned, uint64_t>> rebinds;

    // SA database.
    std::set<uint64_t> refsWithSas;
    std::vector<uint64_t> existsQueries;
    std::vector<std::pair<uint64_t, uint32_t>> deletedGroups;
    std::vector<std::string> groupEnds;  // the why of each deleted group, in order
    std::vector<std::pair<uint64_t, uint64_t>> movedRefs;
    std::vector<uint64_t> remoteUpdates;
    std::vector<SadbError> bundleErrors;
    std::vector<std::string> bundleErrorTexts;  // the why of each, in order
    std::map<uint32_t, unsigned> inSaStatus;    // by SPI; others answer inSaDefault
    unsigned inSaDefault = 2;
    std::vector<uint32_t> saList[3];
    std::vector<uint64_t> peerAlive;                           // refs reported alive
    std::map<std::pair<unsigned, uint32_t>, uint64_t> saRefs;  // (protocol, SPI) -> owning IKE SA
    std::vector<IkeIpPort> saRefQueries;                       // the peer of each owner query

    // Cluster, listeners, management.
    bool clusterWriter = false;            // the ha* bindings hand out a writer
    std::vector<unsigned> clusterRecords;  // 1 full, 129 update
    std::vector<bool> commits;
    std::vector<uint64_t> clusterDeletes;
    std::vector<uint64_t> infoNew, infoGone;
    std::vector<IkeSaInfo> infoAccesses;
    std::vector<std::string> pmpEnds;

    // Version hooks.
    bool versionChooses = true;
    std::vector<std::pair<unsigned, IkeIpPort>> created;  // (major, remote)
    std::vector<FakeSa*> createdSas;
    bool (*nextTrial)(const IkeExchange* x, IkeSaTrial* trial, IkeIpPort& remote, IkeIpPort& local) = nullptr;
    bool qcdOff = false;

    // The bindings note what they saw (under one lock: SAs run on several
    // threads); off for benchmarks that make millions of calls.
    bool record = true;
    // Where sendOutMessage goes instead of being recorded (a host program's
    // real sockets); null records into sent.
    int (*sender)(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) = nullptr;

    void reset() { *this = Host(); }
};
Host& host();
// The sent datagram at index, copied under the lock the send binding
// records under (for a test that reads while another thread's exchanges
// send); false when none has been sent there yet.
bool sentAt(size_t index, Datagram& out);

// Where the SA table's and the SAs' calls into the IKE command module go
// besides the record (set by the tests of that module; set once, while no
// SA runs, and left set).
struct InfoHooks {
    std::function<void(uint64_t)> created, gone;
    std::function<void(IkeSaInfoAccess&)> access;
};
InfoHooks& infoHooks();

// The fake IKE versions, registered at start where the program registers
// no real one: exchange types, SAs and trials as Host's version hooks say,
// no SA for a received message or a cluster record, QCD as qcdOff says, no
// INVALID_SPI answer. A test file that answers one of these itself sets the
// entry at static start-up (they are constant-initialised).
extern IkeVersionOps fakeVersion1;
extern IkeVersionOps fakeVersion2;
// A real IKEv2 table with the fake Quick Crash Detection, for the programs
// that run the real IKEv2 without linking the QCD unit.
inline IkeVersionOps withFakeQcd(IkeVersionOps real) {
    real.qcdDisabled = fakeVersion2.qcdDisabled;
    return real;
}

// The event log captured: each written line's text.
struct LogCapture {
    explicit LogCapture(int level = 3);
    ~LogCapture();
    // Everything written so far (drains the queue).
    std::vector<std::string> lines();
    // The catalogue id of each line, in the same order.
    std::vector<unsigned> ids();
    bool has(const std::string& part);
    int count(const std::string& part);
};

Bytes hex(const std::string& s);
std::string toHex(const uint8_t* p, size_t n);

// A datagram builder: header then payloads, lengths filled in.
struct Builder {
    Bytes b;
    size_t lastNext = 16;
    explicit Builder(uint8_t version = 0x20, uint8_t exchange = 34, uint8_t flags = 0x08, uint32_t mid = 0);
    Builder& payload(uint8_t type, const Bytes& body, uint8_t flags = 0);
    Bytes done(int lengthDelta = 0) const;  // header length = size + delta
};

// The information record read a field at a time (the bit of its first
// word) into a record whose field is cleared, as the SNMP table's columns
// read it: each field comes as in the whole record, the head (version,
// role, goal, state) is filled, every other word is left as it was, and the
// fields read alone make up the whole record. Set every field of sa first,
// so that a field filled under another's bit or under none shows.
inline void expectEachInfoWordReadAlone(IkeSa& sa) {
    constexpr unsigned kWords = sizeof(IkeSaInfo) / 4;
    constexpr uint32_t kLeft = 0xA5A5A5A5u;  // what a read must leave alone
    IkeSaInfo whole;
    memset(&whole, 0x5A, sizeof whole);
    sa.getInfo(whole);
    uint32_t w[kWords], gathered[kWords] = {};
    memcpy(w, &whole, sizeof w);
    for (uint32_t word : w) ASSERT_NE(0x5A5A5A5Au, word) << "the whole record is cleared first";
    constexpr IkeInfoWords head =
        IKE_INFO_WORD(role) | IKE_INFO_WORD(major) | IKE_INFO_WORD(minor) | IKE_INFO_WORD(goal) | IKE_INFO_WORD(state);
    constexpr IkeInfoWords wide =
        IKE_INFO_WORD(peerIdRef) | IKE_INFO_WORD(mySpi) | IKE_INFO_WORD(peerSpi) | IKE_INFO_WORD(expireTraffic);
    // Word j is of the field whose first word is k.
    auto of = [](unsigned j, unsigned k) { return j == k || (j == k + 1 && (wide >> k & 1)); };
    for (unsigned k = 0; k < kWords; ++k) {
        if (k > 0 && (wide >> (k - 1) & 1)) continue;  // the second half of an 8-byte field
        uint32_t a[kWords];
        for (unsigned j = 0; j < kWords; ++j) a[j] = of(j, k) ? 0 : kLeft;
        IkeSaInfo alone;
        memcpy(&alone, a, sizeof alone);
        sa.getInfo(alone, (IkeInfoWords)1 << k);
        memcpy(a, &alone, sizeof a);
        for (unsigned j = 0; j < kWords; ++j) {
            const bool asked = of(j, k);
            if (asked || (head >> j & 1))
                EXPECT_EQ(w[j], a[j]) << "word " << j << " read with word " << k;
            else
                EXPECT_EQ(kLeft, a[j]) << "word " << j << " written when word " << k << " was asked for";
            if (asked) gathered[j] = a[j];
        }
    }
    for (unsigned j = 0; j < kWords; ++j)
        if (head >> j & 1) gathered[j] = w[j];
    EXPECT_EQ(0, memcmp(w, gathered, sizeof w)) << "the fields read alone make up the whole record";
}

}  // namespace ikt
