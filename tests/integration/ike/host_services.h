// The services the test host answers behind the engine's host bindings, in
// place of the daemon's subsystems: a fixed policy (one IKE rule, one IPsec
// rule, one IKE and one IPsec proposal list rated by position, preshared
// keys), an SA database that hands out unique SPIs, records what it is asked
// to install and delete and proves each installed key inside the provider,
// and an address server over a fixed pool. Every query is answered at once.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_ipsec_encap.h"
#include "ike/ike_ipsec_sa.h"
#include "ike/ike_proposal.h"
#include "ike/ike_query.h"

class Ike2SaPolicy;

namespace khost {

// The rating every fake gives what its list does not hold.
constexpr uint32_t kRefused = IKE_RATING_WORST;

// One transform of a proposal list: its IkeSaParams word (1 integrity,
// 2 cipher, 4 PRF, 5 DH group) and the engine's algorithm id.
struct ListedTransform {
    uint32_t kind;
    uint32_t id;
};

struct FixedPolicy {
    IKE_RULE_ID ikeRule{1};
    IPSEC_RULE_ID ipsecRule{1};
    FILTER_ID filter{1};
    std::vector<ListedTransform> ikeList;    // the IKE SA proposal, best first
    std::vector<ListedTransform> ipsecList;  // the ESP proposal, best first
    std::map<std::string, std::string> psks;
    bool refuseSelectors = false;  // no filter takes the peer's selectors
    bool refuseTransport = false;  // the rule grants tunnel mode only

    // The position of id in the list (0 best), or kRefused.
    static uint32_t rate(const std::vector<ListedTransform>& list, uint32_t id);
    // A candidate of the IKE SA (ike) or the child SA: the worst position
    // of its words, kRefused when one is not listed under its kind. A child
    // without an ESN transform in the list takes only "no ESN".
    uint32_t rateSet(bool ike, const IkeSaParams& params) const;
    // The list as the one proposal of its rule; false when it is empty.
    bool proposal(bool ike, IkeSaSingleProposal& out) const;
    bool presharedKey(const std::string& name, secret::String& value) const;
};

// One key of an installed SA run over the fixed block: status 0 and the
// first 16 output bytes (and the IV a cipher chose), so the test compares
// them with a reference without the key leaving the provider.
struct KeyProof {
    unsigned index = 0;  // crypto slot of the entry (0/1 cipher or MAC, 2/3 ESP's MAC)
    bool cipher = false;
    int status = 0;
    std::vector<uint8_t> iv, output;
};
struct InstalledSa {
    unsigned cls = 0;          // 1 AH, 2 ESP, 3 IPComp
    uint32_t spi[2] = {0, 0};  // the peer's, the own
    IkeIPsecSa::Lifetime hard, soft;
    std::vector<KeyProof> proofs;
};
struct Bundle {
    uint64_t ref = 0;
    uint32_t filter = 0, rule = 0;
    IkeIPsecEncap encap;
    IkeTrSel selector;
    std::vector<InstalledSa> sas;
};
struct Deletion {
    std::string kind;  // "in", "out", "group"
    unsigned protocol = 0;
    uint32_t spi = 0;
    uint64_t ref = 0;
    bool pair = false;
    uint32_t reason = 0;
};

// The fixed block every key proof runs over.
extern const uint8_t kProofBlock[64];

class FakeSadb {
public:
    // draw gives candidate values (the secure generator by default).
    explicit FakeSadb(std::function<uint32_t()> draw = nullptr);
    // A fresh inbound SPI (AH, ESP: 32 bits) or CPI (IPComp: low 16 bits)
    // that no reserved or installed SA of the protocol uses, never below
    // 256; 0 for another protocol.
    uint32_t reserve(IkeProtocolNumber protocol);
    void release(IkeProtocolNumber protocol, uint32_t spi);
    // Records the bundle with each SA's keys proven; false (nothing kept)
    // when an inbound SPI was not reserved or a key does not run.
    bool create(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const uint64_t& ref, const IkeIPsecEncap& encap,
                const IkeTrSel& selector, const std::vector<IkeIPsecSa>& entries);
    // The partner's SPI, 0 when the SA is unknown.
    uint32_t deleteIn(IkeProtocolNumber protocol, uint32_t spi, bool pair, uint32_t reason);
    uint32_t deleteOut(const uint64_t& ref, IkeProtocolNumber protocol, uint32_t spi, bool pair, uint32_t reason);
    void deleteGroup(const uint64_t& ref, uint32_t reason);
    // A standby node's copy of the bundles the cluster synchronised to it
    // (those not held already).
    void adopt(const std::vector<Bundle>& synced);
    // Whether bundles are held under the reference; moving them to another.
    bool exists(const uint64_t& ref) const;
    // 2 for an installed outbound SA, 0 for an unknown one.
    unsigned outStatus(IkeProtocolNumber protocol, uint32_t spi) const;
    // The reference whose bundle holds that outbound SA, 0 none.
    uint64_t refOfOut(IkeProtocolNumber protocol, uint32_t spi) const;
    void moveRef(const uint64_t& from, const uint64_t& to);
    uint32_t outOf(IkeProtocolNumber protocol, uint32_t inbound) const;
    // The inbound SPI paired with an outbound one under the reference, 0 none.
    uint32_t inOf(uint64_t ref, IkeProtocolNumber protocol, uint32_t outbound) const;

    std::vector<Bundle> bundles() const;
    std::vector<Deletion> deletions() const;
    // Called with each entry of a bundle to create while its instances are open.
    std::function<void(const IkeIPsecSa&)> onCreate;
    bool reserved(IkeProtocolNumber protocol, uint32_t spi) const;
    // SPIs and CPIs reserved and neither installed nor released yet.
    size_t reservedCount() const;

private:
    uint32_t eraseIn(unsigned protocol, uint32_t spi);
    mutable std::mutex lock_;
    std::function<uint32_t()> draw_;
    std::set<std::pair<unsigned, uint32_t>> reserved_, installed_;  // (protocol, inbound SPI)
    std::vector<Bundle> bundles_;
    std::vector<Deletion> deletions_;
};

class FixedPool {
public:
    FixedPool(uint32_t first, unsigned count) : first_(first), count_(count) {}
    // The peer identity's lease again, else the lowest free address; 0 when
    // the pool is spent.
    uint32_t provide(uint64_t identity);
    // Gives the identity's lease back; false when it held none.
    bool release(uint64_t identity);
    unsigned leased() const;
    // Whether the server provides parameters at all (the IKE side asks
    // first; a closed pool is one without a rule that configures peers).
    void serve(bool on) { serving_ = on; }
    bool serving() const { return serving_; }
    // A case answering the address query in its own way (later, say).
    std::function<void(IkeQueryGetIkeCfgParams&)> answer;

private:
    mutable std::mutex lock_;
    bool serving_ = true;
    uint32_t first_;
    unsigned count_;
    std::map<uint64_t, uint32_t> leases_;
};

// The JSON records the host prints.
std::string json(const Bundle& b);
std::string json(const Deletion& d);

// The services the host's bindings forward to.
FixedPolicy& policy();
// The IKEv2 SA payload's policy binding over policy(): the IKE list for the
// IKE SA, the IPsec list (ESP) for every child, answered at once.
Ike2SaPolicy* ike2Policy();
FakeSadb& sadb();
FixedPool& pool();

}  // namespace khost
