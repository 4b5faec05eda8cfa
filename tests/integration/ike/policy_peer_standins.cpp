// The SA database the IKE stage reaches, which the phase-1 tests do not
// exercise. Each call refuses or has nothing, except that a
// negotiated bundle is taken (counted, installed nowhere): an IKEv2 IKE SA
// comes up only with its first child SA.
#include "cp/cp_conf.h"
#include "cp/cryptofront.h"
#include "ike/ike1_neighbours.h"
#include "ike/ike_neighbours.h"
#include "ike/ike1_sa.h"
#include "ike/ike_version.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_sa.h"
#include "policy_peer_fixture.h"

#include <openssl/rand.h>

std::atomic<int> ppt::bundlesTaken{0};
std::atomic<int> ppt::bundlesRefused{0};

namespace {
// Both real versions, as tunneld registers them, with IKEv2's exchanges
// (without the QCD unit, which these programs do not link: QCD is off).
const bool g_versionsRegistered =
    ikeRegisterVersion(&ike1Version) && ikeRegisterVersion(&ike2Version) && (ike2SetExchangeUnit(), true);
}  // namespace

namespace {
uint32_t freshSpi() {
    uint32_t spi = 0;
    while (spi < 256) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&spi), sizeof spi) != 1) return 0;
    }
    return spi;
}
}  // namespace

namespace LPSADB {
void ike_init(IkeRequestsInterface*) {}
void ike_finit() {}
bool sadbCreateSaBundle(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const uint64_t&, const IkeIPsecEncap&,
                        const IkeTrSel&, const std::vector<IkeIPsecSa>&, const TLogIdent&) {
    ++ppt::bundlesTaken;
    return true;
}
void sadbErrorCreateSaBundle(const FILTER_ID&, const IkeSimpleTrSel&, bool, const TLogIdent&, const std::string&) {
    ++ppt::bundlesRefused;
}
void sadbUpdateSaRef(const uint64_t&, const uint64_t&, const TLogIdent&) {}
void sadbDeleteOutSa(const uint64_t&, const IkeIpPort&, IkeProtocolNumber, uint32_t, bool, IkeDeleteSaReason) {}
void sadbDeleteInSa(IkeProtocolNumber, uint32_t, bool, IkeDeleteSaReason) {}
void sadbDeleteSaGroup(const uint64_t&, IkeDeleteSaReason, const TLogIdent&, const std::string&) {}
unsigned sadbOutSaStatus(IkeProtocolNumber, uint32_t) { return 0; }
unsigned sadbInSaStatus(IkeProtocolNumber, uint32_t) { return 0; }
bool sadbExistsAnySa(const uint64_t&, const TLogIdent&) { return false; }
bool sadbCheckForOutTraffic(const IkeIpPort&, const IkeIpPort&) { return false; }
bool sadbPeerAlive(const uint64_t&, const TLogIdent&) { return false; }
void sadbUpdateRemoteIpPort(const uint64_t&, const IkeIpPort&, const TLogIdent&) {}
bool sadbGetSaList(const uint64_t&, std::vector<uint32_t>&, std::vector<uint32_t>&, std::vector<uint32_t>&,
                   const TLogIdent&) {
    return false;
}
uint64_t sadbGetSaref(const IkeIpPort&, IkeProtocolNumber, uint32_t) { return 0; }
uint32_t sadbGetInSa(uint64_t, const IkeIpPort&, IkeProtocolNumber, uint32_t) { return 0; }
uint32_t sadbGetOutSa(IkeProtocolNumber, uint32_t) { return 0; }
bool sadbGetIPsecProposal(const IPSEC_RULE_ID&, const uint32_t*, IkeIPsecSaProposal&, uint32_t, const TLogIdent&) {
    return false;
}
// Fresh SPIs per child SA: charon's user-space IPsec refuses a second
// outbound SA with an SPI it still holds from the row before.
uint32_t generateNewSPI_AH() { return freshSpi(); }
uint32_t generateNewSPI_ESP() { return freshSpi(); }
uint16_t generateNewSPI_PCP() { return 0; }
void deleteSPI_AH(uint32_t) {}
void deleteSPI_ESP(uint32_t) {}
void deleteCPI(uint16_t) {}
}  // namespace LPSADB

bool ppt::tokenPresharedKey(const std::string& name, secret::String& value) {
    if (name != "charon-psk") return false;
    value = ppt::kSecret;
    return true;
}
