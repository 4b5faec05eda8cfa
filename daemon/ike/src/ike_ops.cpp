#include "ike/ike_ops.h"

#include "ike/ike_log.h"
#include "ike/ike_rcvd.h"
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
