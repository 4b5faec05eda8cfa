// The recording SA database of the test host in place of the daemon's,
// for the child SA tests on a parsed policy: the binary is linked with
// --wrap of the daemon's calls below.
#include <arpa/inet.h>

#include "child_policy_peer_fixture.h"

// The recording SA database in place of the daemon's.
extern "C" {
uint32_t __wrap__ZN6LPSADB18generateNewSPI_ESPEv() { return khost::sadb().reserve(IKE_PROTO_ESP); }
void __wrap__ZN6LPSADB13deleteSPI_ESPEj(uint32_t spi) { khost::sadb().release(IKE_PROTO_ESP, spi); }
bool __wrap__ZN6LPSADB18sadbCreateSaBundleERK11lp_cfg_id_tI18lp_cfg_filter_kindERKS0_I22lp_cfg_ipsec_rule_kindERK5IkeIdRKmRK13IkeIPsecEncapRK8IkeTrSelRKSt6vectorI10IkeIPsecSaSaISL_EERK9TLogIdent(
    const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId&, const uint64_t& ref, const IkeIPsecEncap& encap,
    const IkeTrSel& selector, const std::vector<IkeIPsecSa>& sas, const TLogIdent&) {
    // IKEv1 keeps a slot's SPIs in wire order (the packet module's), IKEv2
    // as the numbers reserved: the record is kept in the latter.
    std::vector<IkeIPsecSa> copy = sas;
    for (IkeIPsecSa& e : copy)
        for (int i = 0; i < 2; ++i) {
            IkeIPsecSa::Slot& slot = e.slots[i];
            const IkeProtocolNumber protocol = (IkeProtocolNumber)i;
            if (slot.spi[1] != 0 && !khost::sadb().reserved(protocol, slot.spi[1]) &&
                khost::sadb().reserved(protocol, ntohl(slot.spi[1])))
                slot.spi[0] = ntohl(slot.spi[0]), slot.spi[1] = ntohl(slot.spi[1]);
        }
    const bool created = khost::sadb().create(filter, rule, ref, encap, selector, copy);
    if (created)
        for (const IkeIPsecSa& e : copy) ppt::recordEspAlgorithms(e.slots[IKE_PROTO_ESP]);
    return created;
}
}

namespace {
std::mutex espLock;
std::map<uint32_t, std::pair<uint32_t, uint32_t>> espAlgorithms;  // by own SPI: cipher, integrity
}  // namespace

void ppt::recordEspAlgorithms(const IkeIPsecSa::Slot& slot) {
    if (slot.spi[1] == 0) return;
    std::lock_guard<std::mutex> l(espLock);
    espAlgorithms[slot.spi[1]] = {slot.words[2], slot.words[1]};
}

std::pair<uint32_t, uint32_t> ppt::espAlgorithmsOf(uint32_t ownSpi) {
    std::lock_guard<std::mutex> l(espLock);
    auto it = espAlgorithms.find(ownSpi);
    return it == espAlgorithms.end() ? std::make_pair(0u, 0u) : it->second;
}

// The recording database's lookups and deletions, for the cases that follow
// a child SA past its creation (rekeys, deletes, rebinding); the others keep
// the stand-ins' answers, so that their count of bundles only grows.
std::atomic<bool> ppt::childSadbFollows{false};

namespace {
using khost::sadb;
bool follows() { return ppt::childSadbFollows.load(); }
}  // namespace

extern "C" {
uint32_t __real__ZN6LPSADB11sadbGetInSaEmRK9IkeIpPort17IkeProtocolNumberj(uint64_t, const IkeIpPort&, IkeProtocolNumber,
                                                                          uint32_t);
uint32_t __wrap__ZN6LPSADB11sadbGetInSaEmRK9IkeIpPort17IkeProtocolNumberj(uint64_t ref, const IkeIpPort& peer,
                                                                          IkeProtocolNumber protocol, uint32_t spi) {
    if (!follows()) return __real__ZN6LPSADB11sadbGetInSaEmRK9IkeIpPort17IkeProtocolNumberj(ref, peer, protocol, spi);
    return sadb().inOf(ref, protocol, spi);
}
uint32_t __real__ZN6LPSADB12sadbGetOutSaE17IkeProtocolNumberj(IkeProtocolNumber, uint32_t);
uint32_t __wrap__ZN6LPSADB12sadbGetOutSaE17IkeProtocolNumberj(IkeProtocolNumber protocol, uint32_t in) {
    if (!follows()) return __real__ZN6LPSADB12sadbGetOutSaE17IkeProtocolNumberj(protocol, in);
    return sadb().outOf(protocol, in);
}
uint64_t __real__ZN6LPSADB12sadbGetSarefERK9IkeIpPort17IkeProtocolNumberj(const IkeIpPort&, IkeProtocolNumber,
                                                                          uint32_t);
uint64_t __wrap__ZN6LPSADB12sadbGetSarefERK9IkeIpPort17IkeProtocolNumberj(const IkeIpPort& peer,
                                                                          IkeProtocolNumber protocol, uint32_t spi) {
    if (!follows()) return __real__ZN6LPSADB12sadbGetSarefERK9IkeIpPort17IkeProtocolNumberj(peer, protocol, spi);
    return sadb().refOfOut(protocol, spi);
}
void __real__ZN6LPSADB14sadbDeleteInSaE17IkeProtocolNumberjb17IkeDeleteSaReason(IkeProtocolNumber, uint32_t, bool,
                                                                                IkeDeleteSaReason);
void __wrap__ZN6LPSADB14sadbDeleteInSaE17IkeProtocolNumberjb17IkeDeleteSaReason(IkeProtocolNumber protocol,
                                                                                uint32_t spi, bool pair,
                                                                                IkeDeleteSaReason reason) {
    if (!follows())
        return __real__ZN6LPSADB14sadbDeleteInSaE17IkeProtocolNumberjb17IkeDeleteSaReason(protocol, spi, pair, reason);
    sadb().deleteIn(protocol, spi, pair, reason);
}
void __real__ZN6LPSADB15sadbDeleteOutSaERKmRK9IkeIpPort17IkeProtocolNumberjb17IkeDeleteSaReason(
    const uint64_t&, const IkeIpPort&, IkeProtocolNumber, uint32_t, bool, IkeDeleteSaReason);
void __wrap__ZN6LPSADB15sadbDeleteOutSaERKmRK9IkeIpPort17IkeProtocolNumberjb17IkeDeleteSaReason(
    const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi, bool pair,
    IkeDeleteSaReason reason) {
    if (!follows())
        return __real__ZN6LPSADB15sadbDeleteOutSaERKmRK9IkeIpPort17IkeProtocolNumberjb17IkeDeleteSaReason(
            ref, peer, protocol, spi, pair, reason);
    sadb().deleteOut(ref, protocol, spi, pair, reason);
}
void __real__ZN6LPSADB17sadbDeleteSaGroupERKm17IkeDeleteSaReasonRK9TLogIdentRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const uint64_t&, IkeDeleteSaReason, const TLogIdent&, const std::string&);
void __wrap__ZN6LPSADB17sadbDeleteSaGroupERKm17IkeDeleteSaReasonRK9TLogIdentRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent& ident, const std::string& why) {
    if (!follows())
        return __real__ZN6LPSADB17sadbDeleteSaGroupERKm17IkeDeleteSaReasonRK9TLogIdentRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
            ref, reason, ident, why);
    sadb().deleteGroup(ref, reason);
}
unsigned __real__ZN6LPSADB15sadbOutSaStatusE17IkeProtocolNumberj(IkeProtocolNumber, uint32_t);
unsigned __wrap__ZN6LPSADB15sadbOutSaStatusE17IkeProtocolNumberj(IkeProtocolNumber protocol, uint32_t spi) {
    if (!follows()) return __real__ZN6LPSADB15sadbOutSaStatusE17IkeProtocolNumberj(protocol, spi);
    return sadb().outStatus(protocol, spi);
}
unsigned __real__ZN6LPSADB14sadbInSaStatusE17IkeProtocolNumberj(IkeProtocolNumber, uint32_t);
// An inbound SA the record holds is current (2), any other unknown.
unsigned __wrap__ZN6LPSADB14sadbInSaStatusE17IkeProtocolNumberj(IkeProtocolNumber protocol, uint32_t spi) {
    if (!follows()) return __real__ZN6LPSADB14sadbInSaStatusE17IkeProtocolNumberj(protocol, spi);
    return sadb().outOf(protocol, spi) != 0 ? 2 : 0;
}
bool __real__ZN6LPSADB15sadbExistsAnySaERKmRK9TLogIdent(const uint64_t&, const TLogIdent&);
bool __wrap__ZN6LPSADB15sadbExistsAnySaERKmRK9TLogIdent(const uint64_t& ref, const TLogIdent& ident) {
    if (!follows()) return __real__ZN6LPSADB15sadbExistsAnySaERKmRK9TLogIdent(ref, ident);
    return sadb().exists(ref);
}
void __real__ZN6LPSADB15sadbUpdateSaRefERKmS1_RK9TLogIdent(const uint64_t&, const uint64_t&, const TLogIdent&);
void __wrap__ZN6LPSADB15sadbUpdateSaRefERKmS1_RK9TLogIdent(const uint64_t& from, const uint64_t& to,
                                                           const TLogIdent& ident) {
    if (!follows()) return __real__ZN6LPSADB15sadbUpdateSaRefERKmS1_RK9TLogIdent(from, to, ident);
    sadb().moveRef(from, to);
}
}
