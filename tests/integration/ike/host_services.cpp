/*
 * Answers the policy, SA database and address pool queries of a test host from memory. A proposal
 * is rated by where its transforms stand in a configured list, and the same list becomes the
 * host's own offer. In the SA database an inbound SPI is first reserved, then moved to the
 * installed set when create accepts its bundle, and freed when the SA or its group is deleted.
 * Keys are run over a fixed block before the database lock is taken. The policy, database and pool
 * are process-wide singletons, so state left by one caller is seen by the next.
 */
#include "host_services.h"

#include <string.h>

#include <algorithm>

#include "hexcodec.h"
#include "ike/ike_crypto.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_sa_payload.h"

namespace khost {

const uint8_t kProofBlock[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
};

// Matches on the id alone, without looking at the kind, and the first match decides when an id is
// listed twice. An empty list falls through to kRefused.
uint32_t FixedPolicy::rate(const std::vector<ListedTransform>& list, uint32_t id) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id) return (uint32_t)i;
    return kRefused;
}

namespace {

// These values index IkeSaParams::transform and also match ListedTransform::kind. Word 4 is
// shared: it carries the PRF in an IKE set and the ESN choice in a child set.
enum : uint32_t { kInteg = 1, kCipher = 2, kPrfOrEsn = 4, kDh = 5 };
constexpr uint32_t kNoEsn = 1;  // the ESN word of "no extended sequence numbers"

bool lists(const std::vector<ListedTransform>& list, uint32_t kind) {
    for (const ListedTransform& t : list)
        if (t.kind == kind) return true;
    return false;
}

}  // namespace

// The worst position decides, so one weak choice lowers the whole set. With a list of two ciphers,
// a PRF, a MAC and two DH groups, a set of the second cipher (1), the PRF (2) and the last group
// (5) rates 5.
uint32_t FixedPolicy::rateSet(bool ike, const IkeSaParams& params) const {
    const std::vector<ListedTransform>& list = ike ? ikeList : ipsecList;
    uint32_t worst = 0;
    for (uint32_t kind : {kInteg, kCipher, kPrfOrEsn, kDh}) {
        const uint32_t value = params.transform[kind];
        if (value == 0) continue;
        // A child proposal can spell out "no ESN" although the list has no entry of kind 4.
        // Without this line such a set would be refused; once the list names that kind, the value
        // must be listed like the others.
        if (!ike && kind == kPrfOrEsn && value == kNoEsn && !lists(list, kind)) continue;
        uint32_t at = kRefused;
        for (size_t i = 0; i < list.size() && at == kRefused; ++i)
            if (list[i].kind == kind && list[i].id == value) at = (uint32_t)i;
        if (at == kRefused) return kRefused;
        worst = std::max(worst, at);
    }
    // A cipher is always named; a set without one is not of this list.
    return params.transform[kCipher] == 0 ? kRefused : worst;
}

bool FixedPolicy::proposal(bool ike, IkeSaSingleProposal& out) const {
    const std::vector<ListedTransform>& list = ike ? ikeList : ipsecList;
    if (list.empty()) return false;
    const uint32_t protocol = ike ? IKE2_PB_IKE : IKE2_PB_ESP;
    for (const ListedTransform& t : list) out.addParam(protocol, t.kind, t.id, false);
    out.endParamSet(protocol);
    return true;
}

bool FixedPolicy::presharedKey(const std::string& name, secret::String& value) const {
    auto it = psks.find(name);
    if (it == psks.end()) return false;
    value.assign(it->second);
    return true;
}

namespace {

uint32_t secureDraw() {
    uint32_t v = 0;
    // A failed draw becomes 0, which reserve rejects as below 256 and answers with another draw.
    return ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&v), sizeof v) ? v : 0;
}

// Runs one opened instance over the fixed block: a cipher encrypts it, a MAC
// digests it; only what came out is kept.
KeyProof prove(IkeCryptoHandle h, unsigned index, bool cipher) {
    KeyProof p;
    p.index = index;
    p.cipher = cipher;
    uint8_t out[sizeof kProofBlock + 32] = {};
    if (cipher) {
        uint8_t iv[32] = {};
        p.status = cryptoEncrypt(h, kProofBlock, out, sizeof kProofBlock, iv);
        p.iv.assign(iv, iv + 16);
    } else {
        p.status = cryptoAuth(h, kProofBlock, sizeof kProofBlock);
        if (p.status == 0) p.status = cryptoFini(h, out, 32);
    }
    p.output.assign(out, out + 16);
    return p;
}

}  // namespace

FakeSadb::FakeSadb(std::function<uint32_t()> draw) : draw_(draw ? std::move(draw) : secureDraw) {}

uint32_t FakeSadb::reserve(IkeProtocolNumber protocol) {
    if (protocol != IKE_PROTO_AH && protocol != IKE_PROTO_ESP && protocol != IKE_PROTO_IPCOMP) return 0;
    std::lock_guard<std::mutex> l(lock_);
    // Values below 256 are reserved (SPIs) or well known (CPIs).
    for (unsigned tries = 0; tries < 100000; ++tries) {
        // draw_ runs with lock_ held and the mutex is not recursive, so the function must not call
        // back into this object.
        uint32_t v = draw_();
        // A CPI has 16 bits, so the value is cut before the tests below: 0x1012C becomes 0x012C
        // and is compared as 300.
        if (protocol == IKE_PROTO_IPCOMP) v &= 0xFFFF;
        const auto key = std::make_pair((unsigned)protocol, v);
        if (v < 256 || reserved_.count(key) != 0 || installed_.count(key) != 0) continue;
        reserved_.insert(key);
        return v;
    }
    // The bounded loop ends here when the source keeps giving unusable values, for example a test
    // sequence that has run dry and returns 0.
    return 0;
}

void FakeSadb::release(IkeProtocolNumber protocol, uint32_t spi) {
    std::lock_guard<std::mutex> l(lock_);
    reserved_.erase({(unsigned)protocol, spi});
}

bool FakeSadb::reserved(IkeProtocolNumber protocol, uint32_t spi) const {
    std::lock_guard<std::mutex> l(lock_);
    return reserved_.count({(unsigned)protocol, spi}) != 0;
}

size_t FakeSadb::reservedCount() const {
    std::lock_guard<std::mutex> l(lock_);
    return reserved_.size();
}

// Works in two stages: without the lock it walks the entries and proves their keys into a local
// bundle, then under the lock it checks the SPIs and commits. A false return at either stage
// leaves the reservations in place, so the caller still has to release them.
bool FakeSadb::create(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const uint64_t& ref,
                      const IkeIPsecEncap& encap, const IkeTrSel& selector, const std::vector<IkeIPsecSa>& entries) {
    Bundle b;
    b.ref = ref;
    b.filter = filter.value;
    b.rule = rule.value;
    b.encap = encap;
    b.selector = selector;
    std::vector<std::pair<unsigned, uint32_t>> inbound;
    for (const IkeIPsecSa& entry : entries) {
        // The hook runs before lock_ is taken, so it may query this database. It also sees entries
        // of a bundle that is refused later.
        if (onCreate) onCreate(entry);
        IkeIPsecSa e = entry;  // the walk takes a mutable record; the handles are shared, not closed
        int slot = 3, cls = 0;
        while (nextIPsecSa(&e, slot, cls)) {
            const IkeIPsecSa::Slot& s = e.slots[slot];
            InstalledSa sa;
            sa.cls = (unsigned)cls;
            sa.spi[0] = s.spi[0];
            sa.spi[1] = s.spi[1];
            sa.hard = s.hard;
            sa.soft = s.soft;
            for (unsigned i = 0; i < 4; ++i) {
                if (s.crypto[i] == nullptr || cls == 3) continue;
                // For ESP, indexes 0 and 1 are run as ciphers and 2 and 3 as MACs; for AH each
                // handle present is run as a MAC.
                KeyProof p = prove(s.crypto[i], i, cls == 2 && i < 2);
                if (p.status != 0) return false;
                sa.proofs.push_back(p);
            }
            // The sets are keyed by protocol number, which is one less than cls: an ESP SA has cls
            // 2 and key 1, the same key reserve stored.
            inbound.emplace_back((unsigned)(cls - 1), s.spi[1]);
            b.sas.push_back(sa);
        }
    }
    std::lock_guard<std::mutex> l(lock_);
    // The SPIs are checked in a pass of their own so that a missing reservation is found before
    // anything moves; a combined loop could leave half a bundle installed.
    for (const auto& key : inbound)
        if (reserved_.count(key) == 0) return false;
    for (const auto& key : inbound) {
        reserved_.erase(key);
        installed_.insert(key);
    }
    bundles_.push_back(b);
    return true;
}

// The caller must hold lock_. The outbound SPI is copied before the erase destroys the record, and
// the function returns at once because the erase invalidates the iterator. A bundle that loses its
// last SA stays in bundles_ until deleteGroup.
uint32_t FakeSadb::eraseIn(unsigned protocol, uint32_t spi) {
    for (Bundle& b : bundles_)
        for (auto it = b.sas.begin(); it != b.sas.end(); ++it)
            if (it->cls - 1 == protocol && it->spi[1] == spi) {
                const uint32_t out = it->spi[0];
                installed_.erase({protocol, spi});
                b.sas.erase(it);
                return out;
            }
    return 0;
}

uint32_t FakeSadb::deleteIn(IkeProtocolNumber protocol, uint32_t spi, bool pair, uint32_t reason) {
    std::lock_guard<std::mutex> l(lock_);
    // The request is logged before the lookup, so deletions of unknown SPIs show up too. One
    // InstalledSa holds both directions, so the whole pair goes whatever the flag says.
    deletions_.push_back({"in", (unsigned)protocol, spi, 0, pair, reason});
    return eraseIn(protocol, spi);
}

uint32_t FakeSadb::deleteOut(const uint64_t& ref, IkeProtocolNumber protocol, uint32_t spi, bool pair,
                             uint32_t reason) {
    std::lock_guard<std::mutex> l(lock_);
    deletions_.push_back({"out", (unsigned)protocol, spi, ref, pair, reason});
    for (const Bundle& b : bundles_)
        if (b.ref == ref)
            for (const InstalledSa& sa : b.sas)
                if (sa.cls - 1 == protocol && sa.spi[0] == spi) {
                    // The inbound SPI is copied because eraseIn removes the record that sa refers
                    // to; the return right after keeps the loops from going on over a changed
                    // vector. Without pair the SA stays installed and its inbound SPI is merely
                    // answered.
                    const uint32_t in = sa.spi[1];
                    if (pair) eraseIn(protocol, in);
                    return in;
                }
    return 0;
}

void FakeSadb::deleteGroup(const uint64_t& ref, uint32_t reason) {
    std::lock_guard<std::mutex> l(lock_);
    deletions_.push_back({"group", 0, 0, ref, true, reason});
    for (auto it = bundles_.begin(); it != bundles_.end();) {
        if (it->ref != ref) {
            ++it;
            continue;
        }
        // Inbound SPIs leave installed_ before their bundle goes, otherwise reserve would treat
        // them as taken for good.
        for (const InstalledSa& sa : it->sas) installed_.erase({sa.cls - 1, sa.spi[1]});
        it = bundles_.erase(it);
    }
}

void FakeSadb::adopt(const std::vector<Bundle>& synced) {
    std::lock_guard<std::mutex> l(lock_);
    for (const Bundle& b : synced) {
        bool held = false;
        for (const Bundle& have : bundles_) held = held || (have.ref == b.ref && have.sas.size() == b.sas.size());
        if (held) continue;
        // Synchronised SAs have no reservation here, so their SPIs go straight into installed_;
        // this keeps reserve from handing them out again.
        for (const InstalledSa& sa : b.sas) installed_.insert({sa.cls - 1, sa.spi[1]});
        bundles_.push_back(b);
    }
}

bool FakeSadb::exists(const uint64_t& ref) const {
    std::lock_guard<std::mutex> l(lock_);
    for (const Bundle& b : bundles_)
        if (b.ref == ref && !b.sas.empty()) return true;
    return false;
}

unsigned FakeSadb::outStatus(IkeProtocolNumber protocol, uint32_t spi) const {
    std::lock_guard<std::mutex> l(lock_);
    for (const Bundle& b : bundles_)
        for (const InstalledSa& sa : b.sas)
            if (sa.cls - 1 == protocol && sa.spi[0] == spi) return 2;
    return 0;
}

uint64_t FakeSadb::refOfOut(IkeProtocolNumber protocol, uint32_t spi) const {
    std::lock_guard<std::mutex> l(lock_);
    for (const Bundle& b : bundles_)
        for (const InstalledSa& sa : b.sas)
            if (sa.cls - 1 == protocol && sa.spi[0] == spi) return b.ref;
    return 0;
}

void FakeSadb::moveRef(const uint64_t& from, const uint64_t& to) {
    std::lock_guard<std::mutex> l(lock_);
    // Bundles already under the new reference stay there, so both groups are deleted together
    // afterwards. Earlier deletion records keep the old reference.
    for (Bundle& b : bundles_)
        if (b.ref == from) b.ref = to;
}

uint32_t FakeSadb::outOf(IkeProtocolNumber protocol, uint32_t inbound) const {
    std::lock_guard<std::mutex> l(lock_);
    for (const Bundle& b : bundles_)
        for (const InstalledSa& sa : b.sas)
            if (sa.cls - 1 == protocol && sa.spi[1] == inbound) return sa.spi[0];
    return 0;
}

uint32_t FakeSadb::inOf(uint64_t ref, IkeProtocolNumber protocol, uint32_t outbound) const {
    std::lock_guard<std::mutex> l(lock_);
    for (const Bundle& b : bundles_)
        if (b.ref == ref)
            for (const InstalledSa& sa : b.sas)
                if (sa.cls - 1 == protocol && sa.spi[0] == outbound) return sa.spi[1];
    return 0;
}

std::vector<Bundle> FakeSadb::bundles() const {
    std::lock_guard<std::mutex> l(lock_);
    return bundles_;
}

std::vector<Deletion> FakeSadb::deletions() const {
    std::lock_guard<std::mutex> l(lock_);
    return deletions_;
}

uint32_t FixedPool::provide(uint64_t identity) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = leases_.find(identity);
    if (it != leases_.end()) return it->second;
    std::set<uint32_t> used;
    for (const auto& e : leases_) used.insert(e.second);
    for (unsigned i = 0; i < count_; ++i)
        if (used.count(first_ + i) == 0) return leases_[identity] = first_ + i;
    return 0;
}

bool FixedPool::release(uint64_t identity) {
    std::lock_guard<std::mutex> l(lock_);
    return leases_.erase(identity) != 0;
}

unsigned FixedPool::leased() const {
    std::lock_guard<std::mutex> l(lock_);
    return (unsigned)leases_.size();
}

namespace {

const char* protocolName(unsigned cls) { return cls == 1 ? "ah" : cls == 2 ? "esp" : "ipcomp"; }

std::string lifetime(const IkeIPsecSa::Lifetime& t) {
    return "{\"seconds\":" + std::to_string(t.seconds) + ",\"bytes\":" + std::to_string(t.bytes) +
           ",\"packets\":" + std::to_string(t.packets) + "}";
}

std::string selectorSide(const IkeSingleTrSel& s) {
    return "{\"kind\":" + std::to_string(s.kind) + ",\"protocol\":" + std::to_string(s.protocol) +
           ",\"first\":" + std::to_string(s.first) + ",\"second\":" + std::to_string(s.second) + "}";
}

}  // namespace

// Strings go in unescaped, which works because they are fixed names and hex digits. The IV and the
// status of a proof are not printed.
std::string json(const Bundle& b) {
    std::string s = "{\"record\":\"bundle\",\"ref\":" + std::to_string(b.ref) +
                    ",\"filter\":" + std::to_string(b.filter) + ",\"rule\":" + std::to_string(b.rule) +
                    ",\"mode\":" + std::to_string(b.encap.mode) + ",\"flags\":" + std::to_string(b.encap.flags) +
                    ",\"localPort\":" + std::to_string(b.encap.localPort) +
                    ",\"remotePort\":" + std::to_string(b.encap.remote.port) + ",\"selector\":[" +
                    selectorSide(b.selector.first[0]) + "," + selectorSide(b.selector.first[1]) + "],\"sas\":[";
    for (size_t i = 0; i < b.sas.size(); ++i) {
        const InstalledSa& sa = b.sas[i];
        if (i != 0) s += ",";
        s += "{\"protocol\":\"" + std::string(protocolName(sa.cls)) + "\",\"out\":" + std::to_string(sa.spi[0]) +
             ",\"in\":" + std::to_string(sa.spi[1]) + ",\"hard\":" + lifetime(sa.hard) +
             ",\"soft\":" + lifetime(sa.soft) + ",\"proofs\":[";
        for (size_t k = 0; k < sa.proofs.size(); ++k) {
            const KeyProof& p = sa.proofs[k];
            if (k != 0) s += ",";
            s += "{\"slot\":" + std::to_string(p.index) + ",\"kind\":\"" + (p.cipher ? "cipher" : "mac") +
                 "\",\"output\":\"" + hexcodec::encode(p.output.data(), p.output.size(), hexcodec::Case::Lower) + "\"}";
        }
        s += "]}";
    }
    return s + "]}";
}

std::string json(const Deletion& d) {
    return "{\"record\":\"delete\",\"kind\":\"" + d.kind + "\",\"protocol\":" + std::to_string(d.protocol) +
           ",\"spi\":" + std::to_string(d.spi) + ",\"ref\":" + std::to_string(d.ref) +
           ",\"pair\":" + (d.pair ? "true" : "false") + ",\"reason\":" + std::to_string(d.reason) + "}";
}

FixedPolicy& policy() {
    static FixedPolicy p;
    return p;
}

namespace {

// Rule null names the IKE SA's own rule; every other rule is the IPsec rule.
class HostSaPolicy : public Ike2SaPolicy {
public:
    int32_t rateProtoSet(Ike2Exchange*, const IPSEC_RULE_ID* rule, uint16_t protocols) override {
        return protocols == (rule == nullptr ? IKE2_PB_IKE : IKE2_PB_ESP) ? 0 : (int32_t)kRefused;
    }
    int32_t rateTransform(Ike2Exchange*, const IPSEC_RULE_ID* rule, int, uint16_t, const IkeSaParams& params,
                          bool) override {
        if (params.protocol == IKE2_PB_IPCOMP) return (int32_t)kRefused;  // the lists name no compression
        return (int32_t)policy().rateSet(rule == nullptr, params);
    }
    bool getProposal(Ike2Exchange*, const IPSEC_RULE_ID* rule, unsigned index, IkeSaSingleProposal& p) override {
        // The result of proposal is not needed: an empty list leaves p empty, which reads as the
        // end of the list.
        if (index == 0) policy().proposal(rule == nullptr, p);
        return true;  // past the one proposal: the empty set ends the list
    }
};

}  // namespace

Ike2SaPolicy* ike2Policy() {
    static HostSaPolicy p;
    return &p;
}
FakeSadb& sadb() {
    static FakeSadb s;
    return s;
}
FixedPool& pool() {
    // 10.77.0.1 .. 10.77.0.8
    static FixedPool p(0x0A4D0001, 8);
    return p;
}

}  // namespace khost
