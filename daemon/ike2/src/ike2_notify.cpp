// The IKEv2 Notify payload at payload level: checks, names, rendering,
// lookup, NAT detection and the unprotected error answers.
#include "ike2/ike2_notify.h"

#include <stdio.h>
#include <string.h>

#include "ike/ike_crypto.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_print.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_mid_sync.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_units.h"
#include "settingstore/server.h"

namespace {

constexpr uint32_t kQcdNotifySize = 28;
constexpr uint32_t kInvalidLength = 127;

void record(IkeInMessage* msg, uint32_t reason, uint32_t value) {
    if (msg != nullptr && !msg->hasError()) msg->setError(reason, IKE_MSG_N_INVALID_SYNTAX, value);
}

struct Name {
    uint16_t type;
    const char* name;
};
const Name kNames[] = {
    {1, "UNSUPPORTED_CRITICAL_PAYLOAD"},
    {4, "INVALID_IKE_SPI"},
    {5, "INVALID_MAJOR_VERSION"},
    {7, "INVALID_SYNTAX"},
    {9, "INVALID_MESSAGE_ID"},
    {11, "INVALID_SPI"},
    {14, "NO_PROPOSAL_CHOSEN"},
    {17, "INVALID_KE_PAYLOAD"},
    {24, "AUTHENTICATION_FAILED"},
    {34, "SINGLE_PAIR_REQUIRED"},
    {35, "NO_ADDITIONAL_SAS"},
    {36, "INTERNAL_ADDRESS_FAILURE"},
    {37, "FAILED_CP_REQUIRED"},
    {38, "TS_UNACCEPTABLE"},
    {39, "INVALID_SELECTORS"},
    {43, "TEMPORARY_FAILURE"},
    {44, "CHILD_SA_NOT_FOUND"},
    {16384, "INITIAL_CONTACT"},
    {16385, "SET_WINDOW_SIZE"},
    {16386, "ADDITIONAL_TS_POSSIBLE"},
    {16387, "IPCOMP_SUPPORTED"},
    {16388, "NAT_DETECTION_SOURCE_IP"},
    {16389, "NAT_DETECTION_DESTINATION_IP"},
    {16390, "COOKIE"},
    {16391, "USE_TRANSPORT_MODE"},
    {16392, "HTTP_CERT_LOOKUP_SUPPORTED"},
    {16393, "REKEY_SA"},
    {16394, "ESP_TFC_PADDING_NOT_SUPPORTED"},
    {16395, "NON_FIRST_FRAGMENTS_ALSO"},
    {16403, "AUTH_LIFETIME"},
    {16404, "MULTIPLE_AUTH_SUPPORTED"},
    {16405, "ANOTHER_AUTH_FOLLOWS"},
    {16418, "CHILDLESS_IKEV2_SUPPORTED"},
    {16419, "QCD_TOKEN"},
    {16420, "IKEV2_MESSAGE_ID_SYNC_SUPPORTED"},
    {16421, "IPSEC_REPLAY_COUNTER_SYNC_SUPPORTED"},
    {16422, "IKEV2_MESSAGE_ID_SYNC"},
    {16423, "IPSEC_REPLAY_COUNTER_SYNC"},
    {16430, "IKEV2_FRAGMENTATION_SUPPORTED"},
    {16431, "SIGNATURE_HASH_ALGORITHMS"},
};

const char* payloadName(uint8_t t, uint32_t vids) {
    static const char* const k[] = {"SA", "KE", "IDi", "IDr", "CERT", "CERTREQ", "AUTH", "NONCE",
                                    "N",  "D",  "V",   "TSi", "TSr",  "E",       "CP",   "EAP"};
    if (t >= 33 && t <= 48) return k[t - 33];
    if (t == 53 || (t == 150 && (vids & IKE2_VB_OWN))) return "EF";
    return nullptr;
}

void hex(const uint8_t* d, uint32_t n, IkeLogBuffer& out) { printHexBuffer(d, n, out, true); }

// The message's bytes from the IKE header and its length from there.
const uint8_t* headerOf(const IkeInMessage* m) { return m->bytes() + m->headerOffset; }
uint32_t lengthFrom(const IkeInMessage* m) { return m->size() > m->headerOffset ? m->size() - m->headerOffset : 0; }

void put(uint8_t* p, const uint8_t* header, uint32_t address, uint16_t port) {
    memcpy(p, header, 16);
    ikePut32(p + 16, address);
    ikePut16(p + 20, port);
}

void logSent(const uint8_t* answer, uint32_t marker, const char* payloads) {
    if (ikeLogger == nullptr || ikeLogger->level <= 1) return;
    char line[160];
    const unsigned m = IkeHeader(answer + marker).print(line, marker, 0, IKE_SENT, 0);
    const std::string text(line, m);
    ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_SENT_MESSAGE, text.c_str(),
                        payloads);
}

}  // namespace

bool checkPldNTF2(IkeInMessage*, IkePayload pld) {
    if (pld.length() < 8) return false;
    const Ike2Notify n(pld);
    return n.spiSize() <= 4 && pld.length() >= 8u + n.spiSize();
}

bool checkIke2Ntf(IkeInMessage* msg, IkePayload pld) {
    const Ike2Notify n(pld);
    if (n.spiSize() != 0) {
        record(msg, 130, n.spiSize());
        return false;
    }
    if (n.protocol() > 1 && msg != nullptr) msg->warnings |= IKE2_WARN_NTF_PROTOCOL;
    return true;
}

const char* Ike2Ntf2Name(uint16_t type, uint32_t vids) {
    for (const Name& n : kNames)
        if (n.type == type) return n.name;
    if (type == 50050 && (vids & IKE2_VB_OWN)) return "IKE_FRAGMENTATION_SUPPORTED";
    return nullptr;
}

void printPldNTF2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    if (!out.on() || pld.length() < 8) return;
    const Ike2Notify n(pld);
    out << "(";
    if (n.protocol() != 0 || n.spiSize() != 0) {
        static const char* const kProto[] = {nullptr, "IKE", "AH", "ESP"};
        if (n.protocol() >= 1 && n.protocol() <= 3)
            out << kProto[n.protocol()];
        else
            out.format("%u", n.protocol());
        out << ":";
        if (pld.length() >= 8u + n.spiSize()) printSPI(n.spi(), n.spiSize(), out);
        out << ":";
    }
    const char* name = Ike2Ntf2Name(n.type(), vids);
    if (name != nullptr)
        out << name;
    else
        out.format("%u", n.type());
    out << ")";
    if (pld.length() < 8u + n.spiSize()) return;
    const uint8_t* d = n.data();
    const uint32_t len = n.dataLength();
    switch (n.type()) {
        case IKE2_N_INVALID_MESSAGE_ID:
        case IKE2_N_INVALID_SPI:
            out << "{";
            hex(d, len, out);
            out << "}";
            break;
        case IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD: {
            out << "{";
            const char* p = len == 1 ? payloadName(d[0], vids) : nullptr;
            if (p != nullptr)
                out << p;
            else if (len == 1)
                out.format("%u", d[0]);
            else
                hex(d, len, out);
            out << "}";
            break;
        }
        case IKE2_N_INVALID_KE_PAYLOAD: {
            out << "{";
            if (len == 2) {
                char scratch[24];
                const uint16_t g = ikeGet16(d);
                const char* gn = ike2TransformName(IKE2_TT_DH, g, vids, scratch);
                if (gn != nullptr)
                    out << gn;
                else
                    out.format("%u", g);
            } else {
                hex(d, len, out);
            }
            out << "}";
            break;
        }
        case IKE2_N_SET_WINDOW_SIZE:
            out << "{";
            if (len == 4)
                out.format("%u", ikeGet32(d));
            else
                hex(d, len, out);
            out << "}";
            break;
        case IKE2_N_IPCOMP_SUPPORTED:
            out << "{";
            if (len <= 2) {
                hex(d, len, out);
            } else {
                hex(d, 2, out);
                static const char* const kComp[] = {nullptr, "<OUI>", "DEFLATE", "LZS", "<LZJH>"};
                out << ":Compression=";
                if (d[2] >= 1 && d[2] <= 4)
                    out << kComp[d[2]];
                else
                    out.format("%u", d[2]);
                if (len > 3) {
                    out << ":";
                    hex(d + 3, len - 3, out);
                }
            }
            out << "}";
            break;
        case IKE2_N_MESSAGE_ID_SYNC:
            out << "{";
            printDataAsMID_SYNC(d, len, out);
            out << "}";
            break;
        case IKE2_N_REPLAY_COUNTER_SYNC:
            out << "{";
            printDataAsSN_SYNC(d, len, out);
            out << "}";
            break;
        case IKE2_N_NATD_SOURCE:
        case IKE2_N_NATD_DESTINATION:
        case IKE2_N_COOKIE:
        case IKE2_N_QCD_TOKEN:
            // Token and cookie bytes stay out of the log below full detail; QCD tokens always.
            out << "{";
            if (out.level() > 2 && n.type() != IKE2_N_QCD_TOKEN)
                hex(d, len, out);
            else
                out << "...";
            out << "}";
            break;
        default: break;
    }
}

void printDataAsMID_SYNC(const uint8_t* d, uint32_t len, IkeLogBuffer& out) {
    if (len != 12) return hex(d, len, out);
    out << "Nonce=";
    hex(d, 4, out);
    out.format(", Expected.Snd.MID=%08X, Expected.Rcv.MID=%08X", ikeGet32(d + 4), ikeGet32(d + 8));
}

void printDataAsSN_SYNC(const uint8_t* d, uint32_t len, IkeLogBuffer& out) {
    if (len == 4)
        out.format("SN.Delta=%u", ikeGet32(d));
    else if (len == 8)
        out.format("ESN.Delta=%llu", (unsigned long long)ikeGet32(d) << 32 | ikeGet32(d + 4));
    else
        hex(d, len, out);
}

IkePayload lookupNotification(const IkeInMessage* msg, uint16_t type, IkePayload after) {
    const uint32_t total = lengthFrom(msg);
    if (total < IKE_HEADER_SIZE) return IkePayload();
    const uint8_t* h = headerOf(msg);
    uint8_t t = IkeHeader(h).nextPayload();
    bool passed = !after;
    for (uint32_t at = IKE_HEADER_SIZE; t != 0;) {
        if (total - at < 4) return IkePayload();
        const IkePayload p(h + at);
        if (p.length() < 5 || p.length() > total - at) return IkePayload();
        if (t == IKE2_PLD_N && passed && p.length() >= 8) {
            const Ike2Notify n(p);
            if (n.spiSize() == 0 && n.type() == type) return p;
        }
        if (!passed && p == after) passed = true;
        if (t == 46) return IkePayload();  // the rest is encrypted
        t = p.next();
        at += p.length();
    }
    return IkePayload();
}

bool computeNatdHash(const uint8_t* header, uint32_t address, uint16_t port, uint8_t out[20]) {
    uint8_t in[22];
    put(in, header, address, port);
    return cryptoComputeSHA1(in, sizeof in, out) == 0;
}

void formNatdPld(uint8_t* at, const uint8_t* header, uint32_t address, uint16_t port, uint16_t type) {
    at[0] = 0;
    at[1] = 0;
    ikePut16(at + 2, 28);
    at[4] = 0;
    at[5] = 0;
    ikePut16(at + 6, type);
    if (port == 0 || !computeNatdHash(header, address, port, at + 8)) memset(at + 8, 0, 20);
}

bool isNatPresent(const IkeInMessage* msg, IkePayload pld, uint32_t address, uint16_t port) {
    const Ike2Notify n(pld);
    if (n.dataLength() != 20) return true;  // no hash of ours has another length
    uint8_t hash[20];
    if (!computeNatdHash(headerOf(msg), address, port, hash)) return true;
    return memcmp(hash, n.data(), 20) != 0;
}

bool ike2ProcNatd(IkeInMessage* msg, IkePayload pld, const TLogIdent& ident, unsigned logLevel) {
    if (!checkIke2Ntf(msg, pld)) return false;
    if (pld.length() != 28) {
        record(msg, kInvalidLength, pld.length());
        return false;
    }
    const bool destination = Ike2Notify(pld).type() == IKE2_N_NATD_DESTINATION;
    const IkeIpPort& end = destination ? msg->local : msg->remote;
    if (!isNatPresent(msg, pld, end.address, end.port)) return true;
    msg->condBytes[3] = IKE2_NATT_DETECTED;
    if (destination) msg->msgFlags |= IKE2_MC_BEHIND_NAT;
    if (logLevel > 0 && ikeLogger != nullptr)
        ikeLogger->logEvent(ident, 0,
                            destination ? LOG_MSG_IKE_PRESENCE_NAT_DETECTED_HOST : LOG_MSG_IKE_PRESENCE_NAT_DETECTED);
    return true;
}

bool ike2ProcSetWindowSize(IkeInMessage* msg, IkePayload pld, uint32_t currentWindow, uint32_t& peerWindow) {
    if (!checkIke2Ntf(msg, pld)) return false;
    const Ike2Notify n(pld);
    if (n.dataLength() != 4) {
        record(msg, kInvalidLength, pld.length());
        return false;
    }
    const uint32_t size = ikeGet32(n.data());
    if (size < currentWindow) {
        if (msg != nullptr) msg->warnings |= IKE2_WARN_WINDOW_SHRINK;
        return true;
    }
    if (size > peerWindow) peerWindow = size;
    return true;
}

namespace {
const char* groupName(uint32_t engine, uint32_t vids, char (&scratch)[24]) {
    const int g = dhConvertL2I(engine, vids);
    const char* name = g >= 0 ? ike2TransformName(IKE2_TT_DH, (uint16_t)g, vids | IKE2_VB_OWN, scratch) : nullptr;
    return name != nullptr ? name : "?";
}
}  // namespace

bool ike2ProcInvalidKe(IkeInMessage* msg, IkePayload pld, IkeKe2& ke, bool& retry, const TLogIdent& ident,
                       unsigned logLevel) {
    retry = false;
    if (Ike2Notify(pld).type() != IKE2_N_INVALID_KE_PAYLOAD) return false;
    if (!checkIke2Ntf(msg, pld)) return true;
    const Ike2Notify n(pld);
    if (n.dataLength() != 2) {
        record(msg, kInvalidLength, pld.length());
        return true;
    }
    const uint16_t group = ikeGet16(n.data());
    const uint32_t vids = msg != nullptr ? msg->condVids : 0;
    const uint32_t id = dhConvertI2L(group, vids);
    if (id == 0 || group == 0) {
        if (msg != nullptr && !msg->hasError()) msg->setError(156, IKE_MSG_N_INVALID_SYNTAX);
        return true;
    }
    bool offered = false;
    for (uint16_t g : ke.candidates) offered |= g == group;
    if (!offered) {
        if (msg != nullptr && !msg->hasError()) msg->setError(98, IKE2_N_NO_PROPOSAL_CHOSEN);
        if (logLevel > 0 && ikeLogger != nullptr)
            ikeLogger->logEvent(ident, IKE_ARG_STR, LOG_MSG_IKE_RETURNED_PARAMETERS_DONT_MATCH, " (DH Group)");
        if (msg != nullptr) msg->log.clear();
        return true;
    }
    if (id != ke.algorithm) {
        if (logLevel > 1 && ikeLogger != nullptr) {
            char a[24], b[24];
            ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PEER_REQUESTED_DIFFERENT_DH,
                                groupName(id, vids, a), groupName(ke.algorithm, vids, b));
        }
        cryptoClose(ke.instance);
        ke.algorithm = id;
    }
    retry = true;
    return true;
}

uint32_t ike2FormInvalidKe(uint32_t chosen, const IkeKe2& ke, uint32_t vids, uint8_t* out, uint32_t* result,
                           const TLogIdent& ident, unsigned logLevel) {
    if (result) *result = 0;
    if (chosen == 0 || chosen == dhConvertI2L(ke.receivedGroup, vids)) return 0;
    if (logLevel > 1 && ikeLogger != nullptr) {
        char a[24], b[24];
        const char* received = ike2TransformName(IKE2_TT_DH, ke.receivedGroup, vids, a);
        ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PEER_PROPOSED_DH_GROUP,
                            received ? received : "?", groupName(chosen, vids, b));
    }
    const int group = dhConvertL2I(chosen, vids);
    if (group <= 0) {
        if (result) *result = ikeReason(IKE_DEL_POLICY) | 406;
        return 0;
    }
    out[0] = 0;
    out[1] = 0;
    ikePut16(out + 2, IKE2_N_INVALID_KE_PAYLOAD);
    ikePut16(out + 4, (uint16_t)group);
    return 6;
}

bool ike2ReadIpComp(IkeInMessage* msg, IkePayload pld, uint16_t& cpi, uint32_t& algorithm, const TLogIdent& ident,
                    unsigned logLevel) {
    if (!checkIke2Ntf(msg, pld)) return false;
    const Ike2Notify n(pld);
    if (n.dataLength() < 3) {
        record(msg, kInvalidLength, pld.length());
        return false;
    }
    const uint8_t id = n.data()[2];
    if (id != 2 && id != 3) {
        if (logLevel > 0 && ikeLogger != nullptr) {
            char why[64];
            snprintf(why, sizeof why, "Invalid IPComp Transform ID (%u).", id);
            ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_WHILE_PARSING_NOTIFICATION_PAYLOAD,
                                "IPCOMP_SUPPORTED", why);
        }
        return false;
    }
    memcpy(&cpi, n.data(), 2);
    algorithm = id == 2 ? IKE2_COMP_DEFLATE : IKE2_COMP_LZS;
    return true;
}

uint32_t ike2FormIpCompBody(uint16_t cpi, uint32_t algorithm, uint8_t* out) {
    if (algorithm != IKE2_COMP_DEFLATE && algorithm != IKE2_COMP_LZS) return ikeReason(IKE_DEL_POLICY) | 359;
    out[0] = 0;
    out[1] = 0;
    ikePut16(out + 2, IKE2_N_IPCOMP_SUPPORTED);
    memcpy(out + 4, &cpi, 2);
    out[6] = algorithm == IKE2_COMP_DEFLATE ? 2 : 3;
    return 0;
}

uint32_t ike2FormNotifyAnswer(const IkeInMessage* msg, uint16_t type, uint8_t* out) {
    if (type != IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD && type != IKE2_N_INVALID_IKE_SPI &&
        type != IKE2_N_INVALID_MAJOR_VERSION)
        return 0;
    const uint32_t marker = msg->headerOffset;
    if (lengthFrom(msg) < IKE_HEADER_SIZE) return 0;
    memcpy(out, msg->bytes(), marker + IKE_HEADER_SIZE);
    IkeHeader h(out + marker);
    h.setNextPayload(IKE2_PLD_N);
    h.setFlags((uint8_t)((h.flags() ^ IKE2_FLAG_INITIATOR) | IKE2_FLAG_RESPONSE));
    uint8_t* n = out + marker + IKE_HEADER_SIZE;
    const bool critical = type == IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD;
    const uint16_t length = critical ? 9 : 8;
    n[0] = 0;
    n[1] = 0;
    ikePut16(n + 2, length);
    n[4] = 0;
    n[5] = 0;
    ikePut16(n + 6, type);
    if (critical) n[8] = (uint8_t)msg->errorDetail;
    uint32_t total = length;
    if (type == IKE2_N_INVALID_IKE_SPI) {
        // The peer may hold our QCD tokens for the SA it thinks it has: the
        // own SPI is the one of the side that did not send the message first.
        const uint8_t* spis = msg->bytes() + marker;
        const bool fromInitiator = (msg->bytes()[marker + 19] & IKE2_FLAG_INITIATOR) != 0;
        const uint32_t tokens =
            ike2Units().fillQcdTokenNtf(fromInitiator ? spis + 8 : spis, fromInitiator ? spis : spis + 8, n + length);
        for (uint32_t at = 0; at < tokens; at += kQcdNotifySize) {
            n[at == 0 ? 0 : length + at - kQcdNotifySize] = IKE2_PLD_N;
            n[length + at] = 0;
            n[length + at + 1] = 0;
        }
        total += tokens;
    }
    h.setLength(IKE_HEADER_SIZE + total);
    return marker + IKE_HEADER_SIZE + total;
}

void notifyPeer(IkeInMessage* msg, uint16_t type) {
    const unsigned kind = type == IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD ? 4 : type == IKE2_N_INVALID_IKE_SPI ? 2 : 0;
    uint8_t answer[153];
    const uint32_t n = ike2FormNotifyAnswer(msg, type, answer);
    if (n == 0 || !ikeSaList.sendErrNtf(kind, (unsigned)LPARAMS::server.IKE.ERRNTF_POLICY.getValue())) return;
    ikeHost().sendOutMessage(msg->local, msg->remote, answer, n);
    const char* name = Ike2Ntf2Name(type, 0);
    const std::string payloads = std::string("N(") + name + ")";
    logSent(answer, msg->headerOffset, payloads.c_str());
}

uint32_t ike2FormInvalidSpi(bool marker, IkeProtocolNumber protocol, uint32_t spi, uint8_t* out) {
    if (protocol != IKE_PROTO_AH && protocol != IKE_PROTO_ESP) return 0;
    const uint32_t m = marker ? IKE_NON_ESP_MARKER_SIZE : 0;
    memset(out, 0, m);
    uint8_t* h = out + m;
    memset(h, 0xFF, 16);
    IkeHeader hdr(h);
    hdr.setNextPayload(IKE2_PLD_N);
    hdr.setVersion(0x20);
    hdr.setExchange(IKE2_INFORMATIONAL);
    hdr.setFlags(IKE2_FLAG_INITIATOR);
    hdr.setMessageId(0);
    hdr.setLength(40);
    uint8_t* n = h + IKE_HEADER_SIZE;
    n[0] = 0;
    n[1] = 0;
    ikePut16(n + 2, 12);
    n[4] = 0;
    n[5] = 0;
    ikePut16(n + 6, IKE2_N_INVALID_SPI);
    memcpy(n + 8, &spi, 4);  // the SPI's wire bytes as the SA database holds them
    return m + 40;
}

void notifyPeerInvalidSPI(const IkeIpPort& peer, const IkeIpPort& local, IkeProtocolNumber protocol, uint32_t spi) {
    if (protocol != IKE_PROTO_AH && protocol != IKE_PROTO_ESP) return;
    if (!ikeSaList.sendErrNtf(1, (unsigned)LPARAMS::server.IKE.ERRNTF_POLICY.getValue())) return;
    IkeIpPort to = peer, from = local;
    const bool marker = peer.port != 0 || local.port != 0;
    if (!marker) to.port = from.port = LPARAMS::server.IKE.IKE_PORT.getValue();
    uint8_t out[44];
    const uint32_t n = ike2FormInvalidSpi(marker, protocol, spi, out);
    ikeHost().sendOutMessage(from, to, out, n);
    logSent(out, marker ? IKE_NON_ESP_MARKER_SIZE : 0, "N(INVALID_SPI)");
}
