#include "ike/ike_ops.h"

#include "ike/ike_log.h"
#include "ike/ike_rcvd.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"

void IkeProcessInMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    // A NAT keepalive carries nothing for IKE.
    if (length == 1 && data[0] == 0xFF) return;
    IkeRcvdMessage m(remote, local, data, length);
    const int level = ikeLogger != nullptr ? ikeLogger->level : 0;
    if (!m.checkReceived()) {
        if (level > 1) {
            IkeLogBuffer why(3);
            m.describeError(why);
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8, IKE_LOG_RCVD_INVALID,
                                m.addressText, "", why.c_str());
        }
        return;
    }
    IkeSa* sa = m.getSa();
    if (sa == nullptr) {
        if (level > 1) ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, IKE_LOG_RCVD_OUTSIDE_SA, m.addressText);
        return;
    }
    sa->processEventNR(&m, false);
    ikeSaList.releaseSa(sa);
}

namespace {

// The SA of a ref with a reference taken, null for ref 0 or none.
IkeSa* saOf(uint64_t ref) { return ref != 0 ? ikeSaList.getSa(ref) : nullptr; }

}  // namespace

bool IkeDeleteSa(uint64_t ref, IkeProtocolNumber protocol, uint32_t spi, uint32_t reason) {
    if (spi == 0 || protocol == IKE_PROTO_IKE || protocol > IKE_PROTO_IPCOMP) return false;
    if (!ikeSaList.initiatePublic()) return false;
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    const unsigned code = reason >> 16;
    const bool ok = sa->getState() >= 0xFA && ((code != 2 && code != 3) || (sa->constFlags & IKE_SA_V2_A));
    if (ok) {
        IkeRequestDeleteIPsecSa r(reason);
        r.addSpi(protocol, spi);
        sa->processEventNR(&r, false);
    }
    ikeSaList.releaseSa(sa);
    return ok;
}

bool IkeDeleteIkeSa(uint64_t ref) {
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    IkeRequestDeleteIkeSa r(ikeReason(IKE_DEL_SYSTEM));
    sa->processEventNR(&r, false);
    ikeSaList.releaseSa(sa);
    return true;
}

bool IkeRekeyIkeSa(uint64_t ref) {
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    bool ok;
    {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        ok = sa->majorVersion() == 2 && sa->state > 0xEF;
        if (ok) sa->state = (uint8_t)(0xE0 | (sa->state & 0x0F));
    }
    if (ok) {
        IkeRequestRekeyIkeSa r(sa, ikeReason(IKE_DEL_SYSTEM), true, 0);
        sa->processEventNR(&r, false);
    }
    ikeSaList.releaseSa(sa);
    return ok;
}

bool IkeCheckLiveness(uint64_t ref) {
    if (!ikeSaList.initiatePublic()) return false;
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    const bool established = sa->getState() >= 0xF7;
    if (established) {
        IkeRequestCheckLiveness r(0);
        sa->processEventNR(&r, false);
    }
    ikeSaList.releaseSa(sa);
    return established;
}
