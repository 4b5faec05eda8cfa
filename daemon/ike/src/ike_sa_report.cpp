// What an IKE SA reports of its life to the event log (start, creation,
// deletion or failure, missing cluster fields) and the information record
// the monitor reads.
#include <stdio.h>

#include "ike/ike_alg.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "journal/log_catalogue.h"
#include "journal/log_ids.h"

namespace {

// Catalogue ids of the SA's events.

// The separator before each labelled line of a detail text.
const char* const kLine = " \\\n\t";

struct ReasonText {
    unsigned code;
    const char* text;
};
const ReasonText kReasons[] = {
    {IKE_DEL_SYSTEM, "Request from system"},
    {IKE_DEL_CLEARING, "Clearing all IKE states"},
    {IKE_DEL_ERRONEOUS, "Erroneous SA"},
    {IKE_DEL_PEER_DELETE, "DELETE Payload from peer"},
    {IKE_DEL_LIFETIME, "Lifetime expired"},
    {IKE_DEL_TRAFFIC_LIMIT, "Traffic limit exceeded"},
    {IKE_DEL_CHILD_LIMIT, "Child SAs limit exceeded"},
    {IKE_DEL_AUTH_ERRORS, "Auth errors limit exceeded"},
    {IKE_DEL_DEAD_PEER, "Dead peer"},
    {IKE_DEL_CREDENTIAL_REVOKED, "Peer's credential is revoked"},
    {IKE_DEL_CLUSTER_SYNC, "Sync cluster"},
    {IKE_DEL_NO_ACTIVITY, "No expected activity from initiator"},
    {IKE_DEL_TOO_MESHED, "IKE state got too meshed"},
    {IKE_DEL_QCD_NO_SA,
     "Peer reported no IKE SA found presenting valid QCD token (peer either was restarted or "
     "unilaterally deleted IKE SA)."},
    {IKE_DEL_PEER_FATAL, "Peer reported fatal error"},
    {IKE_DEL_TIMEOUT, "Exchange timeout"},
    {IKE_DEL_PEER_ERROR, "Peer reported error"},
    {IKE_DEL_NO_PROPOSAL_CHOSEN, "No proposal chosen"},
    {IKE_DEL_AUTH_FAILED, "Authentication failed"},
    {IKE_DEL_NO_PEER_CREDENTIAL, "Authentication failed"},
};

const char* reasonText(unsigned code) {
    for (const ReasonText& r : kReasons)
        if (r.code == code) return r.text;
    return "Exchange error";
}

struct EapName {
    uint8_t type;
    const char* name;
};
const EapName kEapNames[] = {
    {4, "EAP (MD5-Challenge)"},
    {5, "EAP (One-Time Password)"},
    {6, "EAP (Generic Token Card)"},
    {13, "EAP (EAP-TLS)"},
    {15, "EAP (RSA Security SecurID)"},
    {18, "EAP (EAP-SIM)"},
    {21, "EAP (EAP-TTLS)"},
    {23, "EAP (EAP-AKA)"},
    {25, "EAP (PEAP)"},
    {26, "EAP (MS-EAP)"},
    {29, "EAP (EAP-MSCHAP-V2)"},
    {47, "EAP (EAP-PSK)"},
    {48, "EAP (EAP-SAKE)"},
    {49, "EAP (EAP-IKEv2)"},
    {50, "EAP (EAP-AKA')"},
    {51, "EAP (EAP-GPSK)"},
    {52, "EAP (EAP-PWD)"},
    {53, "EAP (EAP-EKEv1)"},
};

const char* const kSigNames[] = {nullptr,
                                 nullptr,
                                 "RSA",
                                 "DSA",
                                 nullptr,
                                 "GOST3410.94",
                                 "GOST3410.2001",
                                 "GOST3410.2012 (256)",
                                 "GOST3410.2012 (512)"};

// Monitor state code of a state byte.
uint32_t stateCode(uint8_t s) {
    switch (ikeSaPhase(s)) {
        case IKE_STATE_DEAD: return 0;
        case IKE_STATE_DELETED:
        case IKE_STATE_DELETING:
        case IKE_STATE_DELETE_WAITING: return 10;
        case IKE_STATE_WAITING: return 1;
        case IKE_STATE_REKEY_RUNNING:
        case IKE_STATE_REKEYING: return 9;
        case IKE_STATE_LIVE: break;
        default: return 0;
    }
    static const uint8_t kLive[] = {2, 4, 3, 4, 4, 5, 6, 8, 7, 8, 8};
    const unsigned p = s & 0x0F;
    return p < sizeof kLive ? kLive[p] : 0;
}

// NAT traversal code (0-11) of the negotiated kind and flags.
unsigned nattCode(uint8_t kind, uint32_t flags) {
    const bool forced = (flags & IKE_SA_FORCED_NATT) != 0, behind = (flags & IKE_SA_BEHIND_NAT) != 0;
    switch (kind) {
        case 1: return 3;
        case 2: return 2;
        case 3: return 1;
        case 0x81: return forced ? 11 : 10;
        case 0x82: return forced ? 9 : behind ? 8 : 7;
        case 0x83: return forced ? 6 : behind ? 5 : 4;
        default: return 0;
    }
}

const char* nattText(unsigned code, bool v2) {
    static const char* const kTexts[] = {
        "Not supported",
        "Standard (RFC3947), no NAT detected",
        "draft-nat-t-ike-02/03, no NAT detected",
        "Old (draft-huttunen-esp-in-udp), no NAT detected",
        "Standard (RFC3947), NAT detected",
        "Standard (RFC3947), NAT detected (host is behind NAT)",
        "Standard (RFC3947), forced",
        "draft-nat-t-ike-02/03, NAT detected",
        "draft-nat-t-ike-02/03, NAT detected (host is behind NAT)",
        "draft-nat-t-ike-02/03, forced",
        "Old (draft-huttunen-esp-in-udp), NAT detected",
        "Old (draft-huttunen-esp-in-udp), forced",
    };
    if (v2) {
        switch (code) {
            case 1: return "Supported, no NAT detected";
            case 4: return "Supported, NAT detected";
            case 5: return "Supported, NAT detected (host is behind NAT)";
            case 6: return "Supported, forced";
            default: break;
        }
    }
    return code < 12 ? kTexts[code] : "Unknown";
}

// An algorithm's name, or its id when the table has none.
void printAlg(IkeLogBuffer& out, const char* name, uint32_t id) {
    if (name != nullptr)
        out << name;
    else
        out.format("Unknown(%08X)", id);
}

// A cipher whose key length varies (the table accepts more than one).
bool variableKeyLength(uint32_t cipher) {
    const uint32_t base = ikeAlgNoKey(cipher);
    return isKeyLenValid(base | 16) && isKeyLenValid(base | 32);
}

void printAuth(IkeLogBuffer& out, uint32_t word, const IkeId& id, const IkeId& eapId, bool xauthSide) {
    out << "Method=";
    const unsigned cls = word >> 24 & 0x1F, low = word & 0xFF, sig = word >> 8 & 0xFFFF;
    if (cls == 1) {
        const char* name = "EAP";
        for (const EapName& e : kEapNames)
            if (e.type == low) name = e.name;
        out << name << ", ID=";
        eapId.print(out);
        out << ", (IKE ID=";
        id.print(out);
        out << ")";
        return;
    }
    out << (cls == 2 ? "Preshared Key" : cls == 3 ? "Signature" : "Unknown");
    if ((low == 2 && !xauthSide) || (low == 3 && xauthSide)) out << " + XAUTH";
    if (cls == 3) {
        out << ", Algorithm=";
        if (sig < sizeof kSigNames / sizeof kSigNames[0] && kSigNames[sig] != nullptr)
            out << kSigNames[sig];
        else
            out.format("%u", sig);
    }
    out << ", ID=";
    id.print(out);
}

// The monitor's peer type from the vendor ids the peer sent; 0 unknown.
uint32_t peerTypeCode(uint32_t vendors, uint8_t firstCondition) {
    if (vendors & 0x1)
        return (firstCondition == 84 || firstCondition == 96 || firstCondition == 97) ? firstCondition : 80;
    if (vendors & 0x4000) return 1;
    if (vendors & (0x4 | 0x2000000)) return 2;
    if (vendors & 0x8) return 3;
    if (vendors & 0x800000) return 4;
    if (vendors & 0x200) return 5;
    if (vendors & 0x1000) return 6;
    if (vendors & 0x40000) return 7;
    return 0;
}

// The XAUTH detail of an auth word for the side that holds it.
uint32_t authDetail(uint32_t word, bool sideIsInitiator) {
    const uint32_t low = word & 0xFF;
    if ((word >> 24 & 0x1F) == 1) return low;
    if (low == 2) return sideIsInitiator ? 1 : 0;
    if (low == 3) return sideIsInitiator ? 0 : 1;
    return low;
}

}  // namespace

const char* IkeSa::printReason() const {
    if (constFlags & IKE_SA_FROM_CLUSTER) return "Cluster synchronization";
    return isResponder() ? "Request from peer" : "Request from system";
}

const char* IkeSa::printGoal() const {
    static const char* const kGoals[] = {"Generic", "IPsec", "PMP", "PMPv2"};
    return goal < 4 ? kGoals[goal] : "Unknown";
}

void IkeSa::logCommon(IkeLogBuffer& out, uint64_t twin, bool redirectedSa, bool redirectedFrom) {
    Lock lock(*this);
    if (predecessor != 0) {
        out << ((constFlags & IKE_SA_RESUMED) ? "Resumption of " : "Rekey of ");
        printIKESPI(predecessor, out);
    } else {
        out << (redirectedSa ? "Redirected SA" : "New SA");
    }
    if (twin != 0 && twin != mySpi) {
        out << " (erroneous twin of ";
        printIKESPI(twin, out);
        out << ")";
    }
    out << kLine << "Role:\t" << (isResponder() ? "Responder" : "Initiator");
    out << kLine << "Local Address:\t";
    local.print(out);
    out << kLine << "Peer Address:\t";
    remote.print(out);
    if (ikeSaAlive(state) && indexed && remote != indexedRemote) {
        out << " (originally ";
        indexedRemote.print(out);
        out << ")";
    }
    if (redirectIp != 0) {
        out << kLine << (redirectedFrom ? "Redirected from:\t" : "Redirected to:\t");
        printIp(redirectIp, out);
    }
    out << kLine << "IKE SPIs:\t";
    printIKESPI(isResponder() ? peerSpi : mySpi, out);
    out << ":";
    printIKESPI(isResponder() ? mySpi : peerSpi, out);
}

void IkeSa::started(uint64_t predecessorRef, bool redirected) {
    if (predecessorRef != 0) predecessor = predecessorRef;
    if (logger.level <= 0) return;
    IkeLogBuffer text((uint32_t)logger.level);
    logCommon(text, 0, redirected, true);
    logger.logEvent(logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8 | IKE_ARG_STR << 12,
                    LOG_MSG_IKE_START_CREATING_NEW_IKEV, majorVersion(), printReason(), printGoal(), text.c_str());
}

void IkeSa::created(uint64_t twin, bool redirected) {
    if (twin == 0 || twin == mySpi) ikeSaList.count(IKE_STAT_CREATED + majorVersion() * 2 + (isResponder() ? 1 : 0), 1);
    if (logger.level <= 0) return;
    IkeLogBuffer out((uint32_t)logger.level);
    logCommon(out, twin, redirected, false);
    Lock lock(*this);
    if (flags & IKE_SA_INITIAL_CONTACT) out << " (Initial contact)";
    out << kLine << "Peer Type:\t";
    if (peerVendors & 0x1) {
        out << "Kormine";
        if (conditions[0] != 0) out.format(" %u.%u", conditions[0] >> 4, conditions[0] & 0x0F);
    } else if (peerVendors & 0x4000) {
        out << "MRV";
    } else if (peerVendors & 0x1000000) {
        out << "Cisco Systems VPN Client 6.* iPhone OS";
    } else if (peerVendors & 0x4) {
        out << "Cisco";
    } else if (peerVendors & 0x8) {
        out << "Microsoft";
    } else if (peerVendors & 0x800000) {
        out << "CheckPoint";
    } else if (peerVendors & 0x200) {
        out << "Nortel";
    } else if (peerVendors & 0x1000) {
        out << "Openswan";
    } else {
        out << "Unknown";
    }
    out << kLine << "Peer Auth:\t";
    printAuth(out, peerAuth, peerIdent, peerEapIdent, !isResponder());
    out << kLine << "My Auth:\t";
    printAuth(out, myAuth, myIdent, myEapIdent, isResponder());

    const IkeCrypto* c = crypto();
    const uint32_t cipher = c != nullptr ? c->cipher : 0, integ = c != nullptr ? c->integrity : 0;
    const uint32_t prf = c != nullptr ? c->prf : 0, dh = c != nullptr ? c->dhGroup : 0;
    out << kLine << "Crypto params:\tGroup=";
    if (const char* name = algnameDh(dh, nullptr))
        out << name;
    else
        out.format("%u", dh >> 8 & 0xFFFF);
    out << ", Encryption=";
    printAlg(out, algnameCipher(cipher, nullptr), cipher);
    if (variableKeyLength(cipher)) {
        const uint32_t code = cipher & 0xFF;
        out.format("(Keylen=%u)", (code & 0x80) ? (code & 0x7F) * 256 : (code & 0x7F) * 8);
    }
    const bool v1 = majorVersion() == 1;
    if (v1) {
        out << ", Hash=";
        printAlg(out, algnameHash(integ, nullptr), integ);
    } else {
        out << ", Integrity=";
        printAlg(out, algnameIntegrity(integ, nullptr), integ);
    }
    if (!v1 || prf != ((integ & 0xFFFF00u) | 0x6000000u)) {
        out << ", PRF=";
        printAlg(out, algnamePrf(prf, nullptr), prf);
    }
    out << kLine << "NAT Traversal:\t" << nattText(nattCode(conditions[3], flags), !v1);
    out << kLine << "Lifetime:\t";
    if (expireTime == 0 && expireTraffic == 0 && expireEncMessages == 0 && expireChildren == 0) {
        out << "Unlimited";
    } else {
        const char* sep = "";
        if (expireTime != 0) {
            out.format("%u sec.", expireTime);
            sep = ", ";
        }
        if (expireTraffic != 0) {
            out << sep;
            out.format("%llu Kb.", (unsigned long long)(expireTraffic / 1024));
            sep = ", ";
        }
        if (expireEncMessages != 0) {
            out << sep;
            out.format("%u encrypted messages", expireEncMessages);
            sep = ", ";
        }
        if (expireChildren != 0) {
            out << sep;
            out.format("%u Child SAs", expireChildren);
        }
    }
    out << kLine << "Features:\t";
    getFeatures(out);
    const IKE_RULE_ID rule = ikeRule;
    logger.logEvent(logIdent(),
                    IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8 | IKE_ARG_STR << 12 | IKE_ARG_IKE_RULE << 16,
                    LOG_MSG_IKE_IKEV_SA_CREATED_CAUSE, majorVersion(), printReason(), printGoal(), out.c_str(), &rule);
}

void IkeSa::getFeatures(IkeLogBuffer&) {}

void IkeSa::deleted() {
    if (logger.level <= 0) return;
    const uint32_t level = (uint32_t)logger.level;
    IkeLogBuffer reason(level), details(level);
    unsigned id;
    {
        Lock lock(*this);
        if (deleteWord == 0) return;
        const unsigned code = deleteWord >> 16;
        if (code == IKE_DEL_INITIAL_CONTACT) {
            reason << "INITIAL-CONTACT Notification from peer (";
            printIKESPI(successor, reason);
            reason << ")";
            successor = 0;
        } else {
            reason << reasonText(code);
        }
        if (peerError != 0) {
            details << kLine << "Error notification(s) from peer:\t";
            IkeNotifyName(majorVersion(), peerError, vids, details);
        }
        details << kLine << "Peer Address:\t";
        remote.print(details);
        details << kLine << "IKE SPIs:\t";
        printIKESPI(isResponder() ? peerSpi : mySpi, details);
        details << ":";
        printIKESPI(isResponder() ? mySpi : peerSpi, details);
        const unsigned prog = ikeSaProgress(state);
        auto printSuccessor = [&] {
            details << kLine << "Successor:\t";
            if (successor != 0)
                printIKESPI(successor, details);
            else
                details << "None";
        };
        if (prog >= IKE_STATE_USER_AUTH) {
            details << kLine << "Peer ID:\t";
            peerIdent.print(details);
            printSuccessor();
            const IkeSaStats& s = stats;
            details << kLine << "Statistics:";
            const char* const l2 = " \\\n\t\t";
            details << l2;
            details.format("Total bytes sent/received:\t%llu/%llu", (unsigned long long)s.bytesSent,
                           (unsigned long long)s.bytesReceived);
            details << l2;
            details.format("Encrypted bytes sent/received:\t%llu/%llu", (unsigned long long)s.encBytesSent,
                           (unsigned long long)s.encBytesReceived);
            details << l2;
            details.format("Total messages sent/received:\t%u/%u", s.messagesSent, s.messagesReceived);
            details << l2;
            details.format("Messages retransmitted/Old messages received:\t%u/%u", s.retransmitted, s.oldReceived);
            details << l2;
            details.format("Invalid messages received:\t%u", s.invalidReceived);
            details << l2;
            details.format("Number of times peer address updated:\t%u", s.addressChanges);
            details << l2;
            details.format("Total exchanges initiated/responded to:\t%u/%u", s.exchangesInitiated,
                           s.exchangesResponded);
            details << l2;
            details.format("Unsuccessful exchanges initiated/responded to:\t%u/%u", s.failedInitiated,
                           s.failedResponded);
            details << l2;
            details.format("IPsec exchanges initiated/responded to:\t%u/%u", s.ipsecInitiated, s.ipsecResponded);
            id = LOG_MSG_IKE_IKEV_SA_DELETED_REASON;
        } else if ((constFlags & IKE_SA_REKEY_HEIR) && prog == IKE_STATE_KEYED_ACKED) {
            printSuccessor();
            // The reason's place takes the details.
            reason.clear();
            reason << details.text();
            details.clear();
            id = LOG_MSG_IKE_IKEV_SA_DELETED_REASON;
        } else if (code == IKE_DEL_ERRONEOUS) {
            id = LOG_MSG_IKE_FAILED_CREATE_IKEV_SA_WARN;
        } else if (!isResponder()) {
            const unsigned attempts = deleteWord & 0xFFFF;
            details << kLine << "Attempts in progress:\t";
            if (attempts > 1)
                details.format("%u", attempts - 1);
            else
                details << "None";
            id = attempts > 1 ? LOG_MSG_IKE_FAILED_CREATE_IKEV_SA_WARN : LOG_MSG_IKE_FAILED_CREATE_IKEV_SA_ERROR;
        } else {
            id = code == IKE_DEL_NO_ACTIVITY ? LOG_MSG_IKE_FAILED_CREATE_IKEV_SA_WARN
                                             : LOG_MSG_IKE_FAILED_CREATE_IKEV_SA_ERROR;
        }
    }
    logger.logEvent(logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8, id, majorVersion(), reason.c_str(),
                    details.c_str());
}

std::string IkeSa::endText() const {
    IkeLogBuffer text(1);
    Lock lock(*this);
    const unsigned code = deleteWord >> 16;
    if (code == 0) return std::string();
    text << reasonText(code);
    if (peerError != 0) {
        text << ": ";
        IkeNotifyName(majorVersion(), peerError, vids, text);
    }
    return text.text();
}

void IkeSa::noField(const char* name) {
    if (logger.level >= 2) logger.logEvent(logIdent(), IKE_ARG_STR, LOG_MSG_IKE_NO_FIELD_SYNC_MESSAGE, name);
}

void IkeSa::getInfoLocked(IkeSaInfo& info, IkeInfoWords words) {
    // Only a full read clears the record: a column of the SNMP table reads
    // one field of every SA, and the clear was a good part of that read.
    if (words == kIkeInfoAll) info = IkeSaInfo();
    auto want = [words](IkeInfoWords bit) { return (words & bit) != 0; };
    info.role = constFlags & IKE_SA_RESPONDER;
    info.major = version >> 4;
    info.minor = version & 0x0F;
    info.goal = goal;
    info.state = stateCode(state);
    if (info.state == 0) return;
    if (want(IKE_INFO_WORD(peerType))) info.peerType = peerTypeCode(peerVendors, conditions[0]);
    if (want(IKE_INFO_WORD(exchangeType))) info.exchangeType = exchangeType;
    if (want(IKE_INFO_WORD(startTime))) info.startTime = (uint32_t)creationTime;
    if (want(IKE_INFO_WORD(peerIdRef))) info.peerIdRef = peerKeyIdent().idref();
    if (want(IKE_INFO_WORD(mySpi))) info.mySpi = mySpi;
    if (want(IKE_INFO_WORD(peerSpi))) info.peerSpi = peerSpi;
    if (want(IKE_INFO_WORD(localAddress))) info.localAddress = local.address;
    if (want(IKE_INFO_WORD(localPort))) info.localPort = local.port;
    if (want(IKE_INFO_WORD(remoteAddress))) info.remoteAddress = remote.address;
    if (want(IKE_INFO_WORD(remotePort))) info.remotePort = remote.port;
    if (want(IKE_INFO_WORD(mySigAlg))) info.mySigAlg = myAuth >> 8 & 0xFFFF;
    if (want(IKE_INFO_WORD(peerSigAlg))) info.peerSigAlg = peerAuth >> 8 & 0xFFFF;
    if (want(IKE_INFO_WORD(myAuthClass))) info.myAuthClass = myAuth >> 24 & 0x1F;
    if (want(IKE_INFO_WORD(peerAuthClass))) info.peerAuthClass = peerAuth >> 24 & 0x1F;
    if (want(IKE_INFO_WORD(myAuthDetail))) info.myAuthDetail = authDetail(myAuth, !isResponder());
    if (want(IKE_INFO_WORD(peerAuthDetail))) info.peerAuthDetail = authDetail(peerAuth, isResponder());
    if (want(IKE_INFO_WORD(natt))) info.natt = nattCode(conditions[3], flags);
    if (want(IKE_INFO_WORD(redirectIp))) info.redirectIp = redirectIp;
    if (want(IKE_INFO_WORD(stateFlags)))
        info.stateFlags = ((constFlags & IKE_SA_FROM_CLUSTER) ? 1u : 0u) | ((constFlags & IKE_SA_RESUMED) ? 2u : 0u) |
                          ((flags & 0x1000000u) ? 4u : 0u);
    if (want(IKE_INFO_WORD(cipher) | IKE_INFO_WORD(dhGroup))) {
        if (const IkeCrypto* c = crypto()) {
            if (want(IKE_INFO_WORD(cipher))) info.cipher = c->cipher;
            if (want(IKE_INFO_WORD(dhGroup))) info.dhGroup = c->dhGroup;
        }
    }
    if (want(IKE_INFO_WORD(ikeRule))) info.ikeRule = ikeRule;
    // A rule without a level of its own (-1) leaves the SA at the system log
    // level, as the event log treats it; the record's field holds 0 to 3.
    if (want(IKE_INFO_WORD(logLevel)))
        info.logLevel = (uint32_t)(logger.level >= 0 ? logger.level : get_subsystem_log_level(0).level);
    if (want(IKE_INFO_WORD(expiry))) info.expiry = (uint32_t)expiryTime();
    if (want(IKE_INFO_WORD(expireTraffic))) info.expireTraffic = expireTraffic;
    if (want(IKE_INFO_WORD(expireChildren))) info.expireChildren = expireChildren;
    if (want(IKE_INFO_WORD(expireEncMessages))) info.expireEncMessages = expireEncMessages;
}

void IkeSa::prefetchInfo(const IkeSa* sa, const IkeInfoPart& part) {
    // Addresses only: a prefetch never faults, and nothing here reads the SA.
    auto at = [](const void* p) { __builtin_prefetch(p); };
    auto want = [&part](IkeInfoWords bit) { return (part.words & bit) != 0; };
    // The lock, the running event, the version and the state: every read.
    at(sa);
    at(&sa->state);
    if (want(IKE_INFO_WORD(peerType) | IKE_INFO_WORD(natt))) {
        at(&sa->peerVendors);
        at(&sa->conditions);
    }
    if (want(IKE_INFO_WORD(startTime) | IKE_INFO_WORD(expiry))) at(&sa->creationTime);
    if (want(IKE_INFO_WORD(expiry))) at(&sa->expireTime);
    if (want(IKE_INFO_WORD(peerIdRef))) {
        at(&sa->peerAuth);
        at(&sa->peerIdent);
        at(&sa->peerEapIdent);
    }
    if (want(IKE_INFO_WORD(mySpi))) at(&sa->mySpi);
    if (want(IKE_INFO_WORD(peerSpi))) at(&sa->peerSpi);
    if (want(IKE_INFO_WORD(localAddress) | IKE_INFO_WORD(localPort))) at(&sa->local);
    if (want(IKE_INFO_WORD(remoteAddress) | IKE_INFO_WORD(remotePort))) at(&sa->remote);
    if (want(IKE_INFO_WORD(mySigAlg) | IKE_INFO_WORD(myAuthClass) | IKE_INFO_WORD(myAuthDetail))) at(&sa->myAuth);
    if (want(IKE_INFO_WORD(peerSigAlg) | IKE_INFO_WORD(peerAuthClass) | IKE_INFO_WORD(peerAuthDetail)))
        at(&sa->peerAuth);
    if (want(IKE_INFO_WORD(redirectIp))) at(&sa->redirectIp);
    if (want(IKE_INFO_WORD(stateFlags) | IKE_INFO_WORD(natt))) at(&sa->flags);
    if (want(IKE_INFO_WORD(ikeRule))) at(&sa->ikeRule);
    if (want(IKE_INFO_WORD(logLevel))) at(&sa->logger);
    if (want(IKE_INFO_WORD(expireTraffic))) at(&sa->expireTraffic);
    if (want(IKE_INFO_WORD(expireChildren))) at(&sa->expireChildren);
    if (want(IKE_INFO_WORD(expireEncMessages))) at(&sa->expireEncMessages);
    if (part.stats) {
        at(&sa->stats);
        at(reinterpret_cast<const char*>(&sa->stats) + sizeof sa->stats - 1);
    }
}

// ---- the accessor ----

const IkeId& IkeSaInfoAccessor::id(IkePersonality who) const {
    return who == IKE_SIDE_OWN ? sa_->myIdent : sa_->peerIdent;
}

const IkeId& IkeSaInfoAccessor::eapid(IkePersonality who) const {
    return who == IKE_SIDE_OWN ? sa_->myEapIdent : sa_->peerEapIdent;
}

uint32_t IkeSaInfoAccessor::numActiveExchanges(IkeRole role) const {
    basekit::ObjectLevelLockable::Lock lock(*sa_);
    return sa_->activeExchanges[role == IKE_ROLE_RESPONDER ? 1 : 0];
}

const IkeExchangeInfo* IkeSaInfoAccessor::exchangeInfo(uint32_t index) {
    const IkeExchangeStub* slot = sa_->getExchangeInfo(index);
    if (slot == nullptr) return nullptr;
    exchange_.seq = slot->seq;
    exchange_.mid = slot->mid;
    exchange_.responder = slot->typeRole & 1;
    exchange_.type = slot->typeRole >> 1;
    exchange_.goal = slot->goal;
    if ((slot->extra & 0xFF) != 0)
        exchange_.kind = 4;
    else if (slot->exchange == nullptr)
        exchange_.kind = 3;
    else
        exchange_.kind = slot->exchange->pendingQuery != nullptr ? 2 : 1;
    return &exchange_;
}

void IkeSaInfoAccessor::updateIkeSaRule(IKE_RULE_ID rule) {
    basekit::ObjectLevelLockable::Lock lock(*sa_);
    sa_->ikeRule = rule;
}
