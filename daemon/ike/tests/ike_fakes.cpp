/*
 * Stands in for the daemon around the IKE code in tests: it supplies fake SAs, exchanges and
 * protocol versions, plus the host functions the IKE code calls. Nearly all bindings take their
 * answers from the single object returned by host(), which a test fills beforehand, and many log
 * their calls there through note() when recording is on. FakeSa makes scripted exchanges in
 * getExchange, and a test ends them with endExchange, which moves the script on or raises an
 * error. Two static initialisers put the fake versions and the bindings in their tables before
 * main runs. LogCapture and Builder are separate helpers, for reading back log lines and
 * assembling raw IKE messages.
 */
#include "ike_fakes.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "hexcodec.h"
#include "ike/ike_create.h"
#include "ike/ike_crypto.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "journal/log_catalogue.h"
#include "journal/log_queue.h"

namespace ikt {

time_t g_now = 1000;

// Rows are addressed by position: a new exchange starts at row 0, and row 2 marks one whose
// payload row is behind it, with just the end row to follow. Inserting a row means adjusting the
// index in doneRow.
const IkeScript kRunningScript[] = {
    ikeStepRow(0x1000, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 0, form_, proc_),
    ikeStepRow(0x1000, init_, resp_),
    ikeEndRow(),
};
const IkeScript* runningRow() { return &kRunningScript[0]; }
const IkeScript* doneRow() { return &kRunningScript[2]; }

// Each code is logged, but just code 1 does any work: it starts the exchange, attaches the request
// and then raises the scripted failure, if there is one.
void FakeExchange::step(IkeEvent* event, uint16_t code) {
    steps.push_back(code);
    if (code != 1) return;
    started();
    // The comparison with 0x400 guards the cast below: events with a type of 0x400 or less are not
    // treated as requests. The SA keeps the event, while the exchange stores the pointer that
    // hold() gives it.
    if (event != nullptr && event->reqType() > 0x400 && sa() != nullptr) {
        sa()->keepEvent(event);
        request = static_cast<IkeRequest*>(event)->hold();
    }
    // Comes after the request is attached, so a failing start is reported by an exchange that
    // already has its request.
    if (failAtStart != 0) error(failAtStart, 0);
}

namespace {
// Any version other than IKE_VERSION_1 gets both version 2 bits. A version 2 responder thus ends
// up with IKE_SA_V2_A, IKE_SA_V2_B and IKE_SA_RESPONDER set together.
uint16_t versionFlags(uint8_t version, bool responder) {
    return (uint16_t)((version == IKE_VERSION_1 ? IKE_SA_V1 : IKE_SA_V2_A | IKE_SA_V2_B) |
                      (responder ? IKE_SA_RESPONDER : 0));
}
}  // namespace

// The ref is a fixed constant, so SAs made this way share it. A test that needs distinct refs has
// to use another constructor.
FakeSa::FakeSa(uint8_t version, uint16_t constFlags)
    : IkeSa(version, 0x0807060504030201ull, IKE_XCHG_NONE, constFlags) {}

// The first exchange type follows from the version: main mode for version 1, SA_INIT otherwise.
// The local end set here is a placeholder that createFake overwrites with the caller's address.
FakeSa::FakeSa(uint8_t version, bool responder, const IkeIpPort& remote, uint64_t peerSpi, IKE_RULE_ID rule,
               IkeSaGoal goal)
    : IkeSa(version, goal, version == IKE_VERSION_1 ? IKE_XCHG_MAIN : IKE_XCHG_SA_INIT, peerSpi,
            IkeIpPort(0x0A000001, 500), remote, rule, versionFlags(version, responder), 0) {}

// Takes its version from the predecessor, which is dereferenced in the initialiser list and so
// must not be null.
FakeSa::FakeSa(IkeSa* predecessor, uint64_t peerSpi)
    : IkeSa(predecessor, peerSpi, predecessor->version == IKE_VERSION_1 ? IKE_XCHG_MAIN : IKE_XCHG_SA_INIT, 0) {}

// The unnamed ClusterCopy argument carries no data here; it just selects this overload, which
// takes the ref from the caller.
FakeSa::FakeSa(ClusterCopy, uint8_t version, uint64_t ref, IkeExchangeType type, uint16_t constFlags)
    : IkeSa(version, ref, type, constFlags) {}

// clear() has to run here, while slots still exists. Once the base destructor is running, a
// virtual call no longer reaches FakeSa::clear, and the exchanges held by raw pointer would stay
// undeleted.
FakeSa::~FakeSa() {
    deleted();
    clear();
}

void FakeSa::clear() {
    IkeSa::clear();
    // The slots are moved to a local list first. Deleting an exchange can call back into this SA,
    // and delExchange or exchangeAt then sees an empty list instead of changing the one being
    // walked.
    std::vector<std::unique_ptr<IkeExchangeStub>> gone;
    gone.swap(slots);
    for (auto& slot : gone) {
        // The timer goes before the exchange, so that it cannot fire for a slot whose exchange has
        // been freed.
        slot->delTimer();
        delete slot->exchange;  // its destructor finishes its request
    }
}

void FakeSa::expired(bool hasChildren) { expiredCalls.push_back(hasChildren); }

void FakeSa::processTimerEvent(unsigned kind) {
    {
        // The lock covers just the record. The base handler runs after it is released, so a
        // handler that leads back here does not block on the same mutex.
        std::lock_guard<std::mutex> lock(timerLock);
        timerKinds.push_back(kind);
    }
    IkeSa::processTimerEvent(kind);
}

// With mayInit off, the request is not asked at all; with it on, the request's own readiness check
// decides.
bool FakeSa::mayInitExchange(const IkeRequest* request, bool) { return mayInit && request->saReady(this); }

// Every call is logged, even one that yields no exchange, with a null request logged as 0. An
// exchange is made just when makeExchanges is on and there is a request. It belongs to its slot in
// this SA, so the caller must not delete the returned pointer on its own.
IkeExchange* FakeSa::getExchange(IkeRequest* request) {
    requests.push_back(request != nullptr ? request->reqType() : 0);
    if (request != nullptr && request->reqType() == IKE_REQ_DELETE_IPSEC_SA) {
        // The type test above is what makes this cast valid. The three counts are summed, so a
        // request with 2, 0 and 1 entries is logged as 3.
        const auto* d = static_cast<const IkeRequestDeleteIPsecSa*>(request);
        deleteSpiCounts.push_back(d->count(0) + d->count(1) + d->count(2));
    }
    if (!makeExchanges || request == nullptr) return nullptr;
    auto slot = std::unique_ptr<IkeExchangeStub>(new TimerStub);
    auto* x = new FakeExchange;
    slot->sa = this;
    slot->exchange = x;
    x->stub = slot.get();
    x->flags = 0x10000000u | IKE_XF_REQUESTER;
    x->script = runningRow();
    x->deadline = ikeNow() + 60;
    // Copied when the exchange is made: changing the host's value later affects new exchanges, not
    // this one.
    x->failAtStart = host().failAtStart;
    // Moving the unique_ptr leaves the stub at its address, so x->stub stays valid here and when
    // the vector grows later.
    slots.push_back(std::move(slot));
    return x;
}

// Finds the slot by address and returns false for one that is not in this SA. Unlike clear, it
// drops just the stub and does not delete the exchange itself.
bool FakeSa::delExchange(const IkeExchangeStub* slot) {
    for (auto it = slots.begin(); it != slots.end(); ++it)
        if (it->get() == slot) {
            (*it)->delTimer();
            // Frees the stub, so the caller's pointer is dead from here on. The iterator is
            // invalid too, hence the immediate return.
            slots.erase(it);
            return true;
        }
    return false;
}

FakeExchange* FakeSa::exchangeAt(unsigned index) {
    // An index past the end gives null. The cast relies on slots holding FakeExchange objects,
    // which is what getExchange puts there.
    return index < slots.size() ? static_cast<FakeExchange*>(slots[index]->exchange) : nullptr;
}

// The result code matters on failure alone. Either way the script position or the error is set
// first, because the step that follows acts on that state.
void FakeSa::endExchange(FakeExchange* x, bool ok, uint32_t result) {
    if (ok)
        x->script = doneRow();
    else
        x->error(result, 0);
    step(x);
}

// Deletes itself, so a writer must come from new, as in haExportIkeSa, and must not be touched
// after this call.
void FakeWriter::commit(bool ok) {
    host().commits.push_back(ok);
    delete this;
}

InfoHooks& infoHooks() {
    static InfoHooks hooks;
    return hooks;
}

Host& host() {
    // Built on first use, so static initialisers in other files can call host() whatever order
    // they run in. The same object lasts for the whole process, and settings left by one test are
    // seen by the next unless it resets them.
    static Host h;
    return h;
}

namespace {
std::mutex g_lines_lock;
// g_lines and g_ids run in parallel: entry i of each describes the same log line. Both are changed
// under g_lines_lock.
std::vector<std::string> g_lines;
std::vector<unsigned> g_ids;
// The length n bounds the text, so no terminating zero is relied on. The lock is needed because
// the queue may call this from a thread other than the test's.
void writeLine(log_msg_bits bits, uint32_t, const char*, unsigned, const char* text, unsigned n) {
    std::lock_guard<std::mutex> lock(g_lines_lock);
    g_lines.emplace_back(text, n);
    g_ids.push_back(log_bits_id(bits));
}
// Serves as both timer callbacks and arms nothing, so tests get their lines by stopping the queue,
// as lines() does.
int noTimer(service_timer_t*) { return 0; }
log_queue_callbacks_t g_callbacks = {noTimer, noTimer, writeLine, nullptr};
}  // namespace

// Captured lines live in globals, not in the object, so two captures at once would mix. Clearing
// comes last and drops what an earlier capture left, along with anything written during start-up.
LogCapture::LogCapture(int level) {
    log_queue_init(&g_callbacks);
    log_system_init(elog::formats_table_eng(), level, nullptr);
    std::lock_guard<std::mutex> lock(g_lines_lock);
    g_lines.clear();
    g_ids.clear();
}
LogCapture::~LogCapture() {
    // Stopping the queue writes out pending lines, so it comes before the log system is shut down.
    log_queue_fini();
    log_system_fini();
}
std::vector<std::string> LogCapture::lines() {
    // The queue writes synchronously when it stops; start it again after.
    log_queue_fini();
    log_queue_init(&g_callbacks);
    // Taken after the queue has been stopped: stopping it calls writeLine, which takes this same
    // mutex and would deadlock if it were already held here.
    std::lock_guard<std::mutex> lock(g_lines_lock);
    return g_lines;
}
std::vector<unsigned> LogCapture::ids() {
    // Called for its flush alone; the returned copy is dropped. It locks and unlocks the mutex
    // itself, so the lock below must come after it.
    lines();
    std::lock_guard<std::mutex> lock(g_lines_lock);
    return g_ids;
}
bool LogCapture::has(const std::string& part) { return count(part) > 0; }
// Counts lines, not occurrences: a line that contains the text twice adds one, and an empty text
// matches each line. Each call flushes and restarts the queue.
int LogCapture::count(const std::string& part) {
    int n = 0;
    for (const std::string& l : lines())
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

Bytes hex(const std::string& s) {
    Bytes out;
    // A bad hex string marks the test as failed but does not stop it, so the caller goes on with
    // whatever was decoded.
    EXPECT_TRUE(hexcodec::decode(s, out)) << s;
    return out;
}
std::string toHex(const uint8_t* p, size_t n) { return hexcodec::encode(p, n); }

// Lays out the fixed 28-byte IKE header: the initiator SPI is A0 to A7, and the responder SPI in
// bytes 8 to 15 stays zero. The length in bytes 24 to 27 is left for done().
Builder::Builder(uint8_t version, uint8_t exchange, uint8_t flags, uint32_t mid) : b(28, 0) {
    for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(0xA0 + i);
    b[17] = version;
    b[18] = exchange;
    b[19] = flags;
    ikePut32(&b[20], mid);
}
// Each payload's type is stored in the one before it, so the type goes to the place lastNext
// marks, and lastNext then moves to this payload's first byte. That byte stays 0, meaning no
// further payload, until another is added. On a fresh 28-byte message, a payload with a 6-byte
// body starts at offset 28 and the next at 38.
Builder& Builder::payload(uint8_t type, const Bytes& body, uint8_t flags) {
    b[lastNext] = type;
    lastNext = b.size();
    b.push_back(0);
    b.push_back(flags);
    b.push_back(0);
    b.push_back(0);
    // Fills the two zero bytes just pushed. The length includes the 4-byte payload header, so a
    // 6-byte body gives 10.
    ikePut16(&b[lastNext + 2], (uint16_t)(body.size() + 4));
    b.insert(b.end(), body.begin(), body.end());
    return *this;
}
// Works on a copy, so the builder can be extended and finished again. A nonzero delta makes the
// stated length differ from the real one: 38 bytes with a delta of -1 claim to be 37.
Bytes Builder::done(int delta) const {
    Bytes out = b;
    ikePut32(&out[24], (uint32_t)((int)out.size() + delta));
    return out;
}

}  // namespace ikt

// ---- the host bindings ----
using ikt::host;

namespace {
std::mutex g_sentLock;  // the sent record, for tests that read it from another thread
}  // namespace

int sendOutMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    // A sender hook replaces the record: its messages do not appear in sent, and its return value
    // becomes the result. It runs without the lock.
    if (host().sender != nullptr) return host().sender(local, remote, data, length);
    std::lock_guard<std::mutex> lock(g_sentLock);
    host().sent.push_back({local, remote, ikt::Bytes(data, data + length)});
    return 0;
}

bool ikt::sentAt(size_t index, Datagram& out) {
    std::lock_guard<std::mutex> lock(g_sentLock);
    if (index >= host().sent.size()) return false;
    // Copied under the lock, so the caller holds no reference into a list that another thread may
    // be extending. On a false return, out is left as it was.
    out = host().sent[index];
    return true;
}
bool printDN(const uint8_t* der, uint32_t length, std::string& out) {
    // The DER is not parsed, so any bytes succeed: 30 00 becomes DN<3000>.
    out = "DN<" + ikt::toHex(der, length) + ">";
    return true;
}
void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage& m) { m.addStr("ike-rule-" + std::to_string(id)); }
void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage& m) { m.addStr("ipsec-rule-" + std::to_string(id)); }
void lpLogFilterName(const FILTER_ID& id, TLogMessage& m) { m.addStr("filter-" + std::to_string(id)); }

namespace {
std::mutex g_hostLock;
// Runs a note of a binding under the fake host's lock, when recording.
template <typename Note>
void note(Note n) {
    // With recording off the note is skipped entirely, including any state change it contains. A
    // note must not call note() again, since the mutex is not recursive.
    if (!host().record) return;
    std::lock_guard<std::mutex> lock(g_hostLock);
    n();
}
// Each thread has its own state, seeded with the variable's own address so that threads draw
// different sequences. Tests that need known values use randomSpis instead.
thread_local uint64_t t_random = 0x9E3779B97F4A7C15ull ^ (uint64_t)(uintptr_t)&t_random;
}  // namespace

bool getRandomData(uint8_t* buffer, uint32_t length) {
    if (host().randomFails) return false;
    // Just requests of exactly 8 bytes take a scripted value, one per call. Once the queue is
    // empty, they fall through to the generator.
    if (length == 8 && !host().randomSpis.empty()) {  // scripted draws: single-threaded tests only
        memcpy(buffer, &host().randomSpis.front(), 8);
        host().randomSpis.pop_front();
        return true;
    }
    // An xorshift generator runs one full round per byte and hands out bits 24 to 31 of the new
    // state.
    for (uint32_t i = 0; i < length; ++i) {
        t_random ^= t_random << 13;
        t_random ^= t_random >> 7;
        t_random ^= t_random << 17;
        buffer[i] = (uint8_t)(t_random >> 24);
    }
    return true;
}
// An empty certificate list is still a success: the query is completed with no parameters added.
// Completion happens before this returns, so callers see the answer at once.
void queryFormCertList(IkeQueryFormCertList& q) {
    ++host().certQueries;
    for (auto& c : host().certs) q.addParam(IKE_QP_CERTS, c.first, c.second.data(), (uint32_t)c.second.size());
    q.done(0, 0);
}
void queryFormCertRequestList(IkeQueryFormCertRequestList& q) {
    ++host().certRequestQueries;
    for (auto& c : host().certRequests)
        q.addParam(IKE_QP_CERT_REQUESTS, c.first, c.second.data(), (uint32_t)c.second.size());
    q.done(0, 0);
}
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& q) {
    ++host().confirmQueries;
    q.done(0, 0);
}
// Weak, as the address server's other bindings: a host program may answer
// from its own pool. Without the test's hook the query adds nothing.
__attribute__((weak)) void queryGetIkeCfgParams(IkeQueryGetIkeCfgParams& q) {
    // With the hook set, completing the query is the hook's job; done is called here just when
    // there is none.
    ++host().getCfgQueries;
    if (host().getCfg)
        host().getCfg(q);
    else
        q.done(0, 0);
}
// No management protocol here: every management query fails, unless the
// test answers it.
void queryProcessPMP(IkeQueryProcessPmp& q) {
    ++host().pmpQueries;
    if (host().pmp) {
        host().pmp(q);
        return;
    }
    q.done(IKE_QUERY_PROCESS_PMP, -1);
}
// The signer hook comes first, then the fixed signature, and with neither the query fails with
// -13. A signer reports failure by returning false; returning true with an empty signature still
// counts as success.
void queryMakeAuth(IkeQueryMakeAuth& q) {
    ++host().makeAuthQueries;
    if (host().signer) {
        ikt::Bytes signature;
        if (!host().signer(q, signature)) {
            q.done(IKE_QUERY_MAKE_AUTH, -13);
            return;
        }
        q.addParam(IKE_QP_SIGNATURE, 0, signature.data(), (uint32_t)signature.size());
        q.done(0, 0);
        return;
    }
    if (host().signature.empty()) {
        q.done(IKE_QUERY_MAKE_AUTH, -13);
        return;
    }
    q.addParam(IKE_QP_SIGNATURE, 0, host().signature.data(), (uint32_t)host().signature.size());
    q.done(0, 0);
}
// Preshared-key credentials: the handle names the key, the method is
// shared key (2 << 24 | credential type 1 << 8).
void queryOpenMyCredential(IkeSyncQuery& q) {
    if (host().openMine) {
        host().openMine(q);
        return;
    }
    // Without a key of our own the query fails with -19, whereas a missing peer key in
    // queryOpenPeerCredential does not.
    if (host().ownPsk.empty()) {
        q.done(2, -19);
        return;
    }
    // The handle points into host().ownPsk instead of holding its own text, so that string must
    // stay unchanged while the handle is in use.
    const CRD_HANDLE handle{IKE_CRD_PSK, const_cast<char*>(host().ownPsk.c_str()), nullptr, 0};
    // Refusals show in the exchange's outcome, which the cases check.
    (void)q.setParam(11, reinterpret_cast<const uint8_t*>(&handle));
    const uint32_t word = 0x2000100;
    (void)q.setParam(34, reinterpret_cast<const uint8_t*>(&word));
    if (!host().ownEmail.empty())
        q.addParam(13, IKE_ID_EMAIL, reinterpret_cast<const uint8_t*>(host().ownEmail.data()),
                   (uint32_t)host().ownEmail.size());
    q.done(0, 0);
}
void queryOpenPeerCredential(IkeSyncQuery& q) {
    if (host().openPeer) {
        host().openPeer(q);
        return;
    }
    // An empty peer key gives a handle of type IKE_CRD_NONE and the query still succeeds, leaving
    // it to the exchange to deal with having no key.
    const CRD_HANDLE handle{host().peerPsk.empty() ? IKE_CRD_NONE : IKE_CRD_PSK,
                            const_cast<char*>(host().peerPsk.c_str()), nullptr, 0};
    (void)q.setParam(12, reinterpret_cast<const uint8_t*>(&handle));  // a refusal shows in the exchange's outcome
    q.done(0, 0);
}
void queryVerifyAuth(IkeSyncQuery& q) {
    // The query completes with 0 whether or not the check passes. A missing or refusing verifier
    // shows solely in parameter 10 not being set.
    if (host().verifier && host().verifier(q)) {
        const uint8_t verified = 1;
        (void)q.setParam(10, &verified);  // a refusal shows in the exchange's outcome
    }
    q.done(0, 0);
}
namespace CM {
// The list is searched before the reader hook, and the first entry with the name wins, so a later
// duplicate has no effect.
bool GetPresharedKeyByName(const std::string& name, secret::String& value) {
    for (auto& p : host().psks)
        if (p.first == name) {
            value.assign(p.second);
            return true;
        }
    return host().pskReader != nullptr && host().pskReader(name, value);
}
}  // namespace CM

// Policy.
int lpGetLogLevel(const IKE_RULE_ID&) { return host().ruleLogLevel; }
bool lpValidIkeRule(const IKE_RULE_ID& rule) { return host().invalidRules.count(rule) == 0; }
// Rules are keyed by major version, the high four bits: version 0x20 looks up key 2. When there is
// no entry, rule is left untouched.
bool lpGetIkeRuleAsInitiator(IkeVersion version, IkeSaGoal, const IPSEC_RULE_ID&, IKE_RULE_ID& rule) {
    auto it = host().initiatorRules.find(version >> 4);
    if (it == host().initiatorRules.end()) return false;
    rule = it->second;
    return true;
}
bool lpGetIkeRuleAsResponder(IkeVersion version, IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&,
                             IKE_RULE_ID& rule, const TLogIdent&) {
    auto it = host().responderRules.find(version >> 4);
    if (it == host().responderRules.end()) return false;
    rule = it->second;
    return true;
}
// Works backwards from the rule to the version it is configured for, then picks from that
// version's address list. If two versions share a rule, the first match decides and the other list
// is not tried.
bool lpGetIkeAddrs(const IPSEC_RULE_ID&, const IKE_RULE_ID& rule, uint32_t index, IkeIpPort& local, IkeIpPort& remote) {
    for (auto& byVersion : host().initiatorRules) {
        if (byVersion.second != rule) continue;
        auto& list = host().addresses[byVersion.first];
        // Lets a caller count upwards until false: with two address pairs, indexes 0 and 1 succeed
        // and 2 ends the walk.
        if (index >= list.size()) return false;
        local = list[index].first;
        remote = list[index].second;
        return true;
    }
    return false;
}
bool lpIkeCfgForceParams(const IKE_RULE_ID&, const IkeId&, const IkeSimpleTrSel*, const TLogIdent&) {
    return host().forceCfg;
}
// The responder keeps its rule unless the test settles otherwise.
bool lpClarifyIke2RuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, const IkeIdPtr& peer,
                                  const Ike2IkeSaTransform&, uint32_t, uint32_t method, IKE_RULE_ID& rule,
                                  const TLogIdent&) {
    return !host().clarify || host().clarify(peer, method, rule);
}
// An initiator asks for its configuration when the test says so.
bool lpIkeCfgRequestParams(const FILTER_ID&, const IPSEC_RULE_ID&, const IKE_RULE_ID&, const IkeId&, const TLogIdent&) {
    return host().requestCfg;
}
__attribute__((weak)) bool lpIkeCfgProvideParams(const IKE_RULE_ID&, const IkeId& peer, const IkeTrSel&,
                                                 const TLogIdent&) {
    // Without a hook the answer is no, the opposite of lpClarifyIke2RuleAsResponder, where a
    // missing hook means yes.
    return host().provideCfg && host().provideCfg(peer);
}
// Weak: a host program may answer it from its own address pool.
__attribute__((weak)) void lpIkeCfgReleaseParams(const IkeId& peer, const TLogIdent&) {
    note([&] { host().releasedParams.push_back(peer.idref()); });
}
bool lpSaveIkeSaOnClear(const uint64_t&, IkeSaInfoAccess&) { return false; }
void lpRebindIke1SaRule(const IkeSaInfo& info, const IkeIdPtr&, const IkeIdPtr&, std::vector<IKE_RULE_ID>& rules) {
    note([&] { host().rebinds.emplace_back(1, info.mySpi); });
    // Replaces whatever the caller's list held, and does so whether or not recording is on.
    rules = host().rebindCandidates;
}
void lpRebindIke2SaRule(const IkeSaInfo& info, const IkeIdPtr&, const IkeIdPtr&, std::vector<IKE_RULE_ID>& rules) {
    note([&] { host().rebinds.emplace_back(2, info.mySpi); });
    rules = host().rebindCandidates;
}
// A rule travels as its name, "rule-<id>"; an invalid rule has none.
bool lpSaveIkeRule(IkeData<28>& bytes, const IKE_RULE_ID& rule) {
    if (rule == IKE_RULE_ID_INVALID || host().invalidRules.count(rule) != 0) return false;
    // The longest name, five letters and signs plus ten digits for a 32-bit id, is 15 bytes and
    // fits the 28-byte buffer.
    const std::string name = "rule-" + std::to_string(rule.value);
    bytes.assign(name.data(), (uint16_t)name.size(), 0);
    return true;
}
bool lpRestoreIkeRule(const uint8_t* bytes, uint32_t length, IKE_RULE_ID& rule) {
    const std::string name((const char*)bytes, length);
    // Requires the prefix and at least one character after it. Rule 7 saved as "rule-7" comes back
    // as 7, while "rule-" is refused here and "rule-0" by the zero test below.
    if (name.compare(0, 5, "rule-") != 0 || name.size() == 5) return false;
    const unsigned long id = strtoul(name.c_str() + 5, nullptr, 10);
    if (id == 0 || host().invalidRules.count(IKE_RULE_ID((uint32_t)id)) != 0) return false;
    rule = IKE_RULE_ID((uint32_t)id);
    return true;
}

// SA database. Weak where a test binary may link the host's own.
__attribute__((weak)) bool sadbPeerAlive(const uint64_t& ref, const TLogIdent&) {
    note([&] { host().peerAlive.push_back(ref); });
    return true;
}
__attribute__((weak)) uint64_t sadbGetSaref(const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi) {
    // note() takes and releases g_hostLock itself, so it has to finish before the lock below is
    // taken. The peer is just recorded; the lookup uses protocol and SPI, and gives 0 when nothing
    // matches.
    note([&] { host().saRefQueries.push_back(peer); });
    std::lock_guard<std::mutex> lock(g_hostLock);
    auto it = host().saRefs.find({(unsigned)protocol, spi});
    return it != host().saRefs.end() ? it->second : 0;
}
__attribute__((weak)) bool sadbExistsAnySa(const uint64_t& ref, const TLogIdent&) {
    bool any = false;
    note([&] { host().existsQueries.push_back(ref); });
    {
        std::lock_guard<std::mutex> lock(g_hostLock);
        any = host().refsWithSas.count(ref) != 0;
    }
    return any;
}
__attribute__((weak)) void sadbDeleteSaGroup(const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent&,
                                             const std::string& why) {
    note([&] {
        host().deletedGroups.emplace_back(ref, (uint32_t)reason);
        host().groupEnds.push_back(why);
        // Part of the note, so the ref is removed just when recording is on; otherwise
        // sadbExistsAnySa goes on finding it.
        host().refsWithSas.erase(ref);
    });
}
__attribute__((weak)) void sadbUpdateSaRef(const uint64_t& oldRef, const uint64_t& newRef, const TLogIdent&) {
    note([&] {
        host().movedRefs.emplace_back(oldRef, newRef);
        // The new ref is added just if the old one had SAs: moving 5 to 9 turns {5} into {9} but
        // leaves an empty set empty.
        if (host().refsWithSas.erase(oldRef) != 0) host().refsWithSas.insert(newRef);
    });
}
void sadbUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort&, const TLogIdent&) {
    note([&] { host().remoteUpdates.push_back(ref); });
}
void sadbErrorCreateSaBundle(const FILTER_ID& filter, const IkeSimpleTrSel&, bool final, const TLogIdent&,
                             const std::string& why) {
    note([&] {
        host().bundleErrors.push_back({filter, final});
        host().bundleErrorTexts.push_back(why);
    });
}
unsigned sadbInSaStatus(IkeProtocolNumber, uint32_t spi) {
    auto it = host().inSaStatus.find(spi);
    return it != host().inSaStatus.end() ? it->second : host().inSaDefault;
}
// Overwrites all three lists and reports success even when they are empty, so an unknown ref
// cannot be told from one without SAs.
bool sadbGetSaList(const uint64_t&, std::vector<uint32_t>& ah, std::vector<uint32_t>& esp,
                   std::vector<uint32_t>& ipcomp, const TLogIdent&) {
    ah = host().saList[0];
    esp = host().saList[1];
    ipcomp = host().saList[2];
    return true;
}

// Cluster, listeners, management, sockets.
IkeSaStorageExport* haExportIkeSa(const uint64_t&, uint32_t) {
    // Exports are logged as 1 and updates as 129 in the same list, which keeps the order of the
    // two kinds visible.
    note([&] { host().clusterRecords.push_back(1); });
    return host().clusterWriter ? new ikt::FakeWriter : nullptr;
}
IkeSaStorageExport* haUpdateIkeSa(const uint64_t&) {
    note([&] { host().clusterRecords.push_back(129); });
    return host().clusterWriter ? new ikt::FakeWriter : nullptr;
}
void haDeleteIkeSa(const uint64_t& ref) {
    note([&] { host().clusterDeletes.push_back(ref); });
}
// Recorded, and handed on where a test asks for it.
void infoNewIkeSa(const uint64_t& ref) {
    note([&] { host().infoNew.push_back(ref); });
    // Runs after the note has released its lock, so the hook may itself call bindings that record.
    if (ikt::infoHooks().created) ikt::infoHooks().created(ref);
}
void infoGoneIkeSa(const uint64_t& ref) {
    note([&] { host().infoGone.push_back(ref); });
    if (ikt::infoHooks().gone) ikt::infoHooks().gone(ref);
}
void infoAccessIkeSa(IkeSaInfoAccess& access, uint32_t) {
    note([&] { host().infoAccesses.push_back(access.info()); });
    if (ikt::infoHooks().access) ikt::infoHooks().access(access);
}
void deletePmpSessionInfo(void*, const uint64_t&) {}
void endPmpSession(void*, const uint64_t&, const char* error) {
    note([&] { host().pmpEnds.push_back(error != nullptr ? error : ""); });
}
void lpGetLocalIkePorts(std::vector<uint16_t>& ports) {
    // Adds to the caller's list, skipping zero and ports already there: rule ports 500, 0, 500
    // added to a list with 4500 give 4500, 500.
    for (uint16_t p : host().rulePorts)
        if (p != 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
}
void lpCreatePermanentSa() { ++host().permanentSaRuns; }
bool getLocalAddr(const IkeIpPort&, IkeIpPort& local) {
    local = IkeIpPort(0x0A000001, 0);
    return true;
}

// ---- the fake versions ----

namespace {
bool setExchangeTypeFake1(IkeRequest* request, IkeSa*) {
    // A false return leaves the request's exchange type as it was.
    if (!host().versionChooses) return false;
    request->exchangeType = IKE_XCHG_QUICK;
    return true;
}
bool setExchangeTypeFake2(IkeRequest* request, IkeSa*) {
    if (!host().versionChooses) return false;
    request->exchangeType = IKE_XCHG_CHILD;
    return true;
}
// Makes an initiator SA with a peer SPI of 0, since no peer has answered yet, and hands it to the
// caller.
IkeSa* createFake(uint8_t version, IkeSaGoal goal, const IKE_RULE_ID& rule, const IkeIpPort& local,
                  const IkeIpPort& remote) {
    auto* sa = new ikt::FakeSa(version, false, remote, 0, rule, goal);
    sa->local = local;
    note([&] {
        host().created.emplace_back(version >> 4, remote);
        // A plain pointer that does not own the SA: it dangles once the SA has been deleted.
        host().createdSas.push_back(sa);
    });
    return sa;
}
IkeSa* createFake1(IkeSaGoal goal, IkeExchangeType, const IKE_RULE_ID& rule, const IkeIpPort& local,
                   const IkeIpPort& remote) {
    return createFake(IKE_VERSION_1, goal, rule, local, remote);
}
IkeSa* createFake2(IkeSaGoal goal, IkeExchangeType, const IKE_RULE_ID& rule, const IkeIpPort& local,
                   const IkeIpPort& remote) {
    return createFake(IKE_VERSION_2, goal, rule, local, remote);
}
bool nextTrialFake(const IkeExchange* x, IkeRequestCreateIkeSa*, IkeSaTrial* trial, IkeIpPort& remote,
                   IkeIpPort& local) {
    if (host().nextTrial != nullptr) return host().nextTrial(x, trial, remote, local);
    return x == nullptr;  // a first trial to each address, no retries
}
IkeSa* noSa(IkeInMessage*) { return nullptr; }
IkeSa* noImport(uint8_t, uint64_t, IkeExchangeType, uint16_t) { return nullptr; }
bool qcdFake(std::string&, bool) { return host().qcdOff; }
void noNotify(const IkeIpPort&, const IkeIpPort&, IkeProtocolNumber, uint32_t) {}

// In place before any test runs, unless the program put a real version
// there first (a real one replaces a fake whichever comes first).
const bool g_fakesRegistered = [] {
    // Reads fake->major although the tables are defined further down, so they must be filled
    // before dynamic initialisation starts, as constant initialisers are. The null test leaves a
    // version that is already registered in place.
    for (IkeVersionOps* fake : {&ikt::fakeVersion1, &ikt::fakeVersion2})
        if (ikeVersionOps(fake->major) == nullptr) ikeRegisterVersion(fake);
    return true;
}();
}  // namespace

// Version 1 leaves the last two entries null; version 2 fills them with qcdFake and noNotify.
IkeVersionOps ikt::fakeVersion1 = {
    1, setExchangeTypeFake1, createFake1, nextTrialFake, noSa, noImport, nullptr, nullptr,
};
IkeVersionOps ikt::fakeVersion2 = {
    2, setExchangeTypeFake2, createFake2, nextTrialFake, noSa, noImport, qcdFake, noNotify,
};

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    // Runs during static initialisation and overwrites what these entries held. A binding added
    // above must be assigned here too, or code that goes through the table will not reach it.
    IkeHostOps& table = ikeHostTable();
    table.sendOutMessage = sendOutMessage;
    table.printDN = printDN;
    table.lpLogIkeRuleName = lpLogIkeRuleName;
    table.lpLogIPsecRuleName = lpLogIPsecRuleName;
    table.lpLogFilterName = lpLogFilterName;
    table.getRandomData = getRandomData;
    table.queryFormCertList = queryFormCertList;
    table.queryFormCertRequestList = queryFormCertRequestList;
    table.queryConfirmIkeCfgParams = queryConfirmIkeCfgParams;
    table.queryProcessPMP = queryProcessPMP;
    table.queryMakeAuth = queryMakeAuth;
    table.queryOpenMyCredential = queryOpenMyCredential;
    table.queryOpenPeerCredential = queryOpenPeerCredential;
    table.queryVerifyAuth = queryVerifyAuth;
    table.GetPresharedKeyByName = CM::GetPresharedKeyByName;
    table.lpGetLogLevel = lpGetLogLevel;
    table.lpValidIkeRule = lpValidIkeRule;
    table.lpGetIkeRuleAsInitiator = lpGetIkeRuleAsInitiator;
    table.lpGetIkeRuleAsResponder = lpGetIkeRuleAsResponder;
    table.lpGetIkeAddrs = lpGetIkeAddrs;
    table.lpIkeCfgForceParams = lpIkeCfgForceParams;
    table.lpClarifyIke2RuleAsResponder = lpClarifyIke2RuleAsResponder;
    table.lpIkeCfgRequestParams = lpIkeCfgRequestParams;
    table.lpSaveIkeSaOnClear = lpSaveIkeSaOnClear;
    table.lpRebindIke1SaRule = lpRebindIke1SaRule;
    table.lpRebindIke2SaRule = lpRebindIke2SaRule;
    table.lpSaveIkeRule = lpSaveIkeRule;
    table.lpRestoreIkeRule = lpRestoreIkeRule;
    table.sadbUpdateRemoteIpPort = sadbUpdateRemoteIpPort;
    table.sadbErrorCreateSaBundle = sadbErrorCreateSaBundle;
    table.sadbInSaStatus = sadbInSaStatus;
    table.sadbGetSaList = sadbGetSaList;
    table.haExportIkeSa = haExportIkeSa;
    table.haUpdateIkeSa = haUpdateIkeSa;
    table.haDeleteIkeSa = haDeleteIkeSa;
    table.deletePmpSessionInfo = deletePmpSessionInfo;
    table.endPmpSession = endPmpSession;
    table.lpGetLocalIkePorts = lpGetLocalIkePorts;
    table.lpCreatePermanentSa = lpCreatePermanentSa;
    table.getLocalAddr = getLocalAddr;
    // The weak ones above, unless a program's own doubles play them.
    if (table.queryGetIkeCfgParams == nullptr) table.queryGetIkeCfgParams = queryGetIkeCfgParams;
    // Doubles can take over in two ways: a strong definition replaces the weak one at link time,
    // and an entry set before this point is kept by the null test. The order between files is not
    // fixed, so an entry assigned later also wins.
    if (table.lpIkeCfgProvideParams == nullptr) table.lpIkeCfgProvideParams = lpIkeCfgProvideParams;
    if (table.lpIkeCfgReleaseParams == nullptr) table.lpIkeCfgReleaseParams = lpIkeCfgReleaseParams;
    if (table.sadbPeerAlive == nullptr) table.sadbPeerAlive = sadbPeerAlive;
    if (table.sadbGetSaref == nullptr) table.sadbGetSaref = sadbGetSaref;
    if (table.sadbExistsAnySa == nullptr) table.sadbExistsAnySa = sadbExistsAnySa;
    if (table.sadbDeleteSaGroup == nullptr) table.sadbDeleteSaGroup = sadbDeleteSaGroup;
    if (table.sadbUpdateSaRef == nullptr) table.sadbUpdateSaRef = sadbUpdateSaRef;
    return true;
}();
