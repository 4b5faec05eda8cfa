// CERT, CERTREQ and NONCE payloads of both versions.
#include "ike/ike_cert.h"

#include <string.h>

#include "ike/ike_crypto.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"

namespace {

struct Encoding {
    const char* name;
    IkeValuePrinter printer;
};
const Encoding kEncodings[] = {
    {"None", printDataAsHex},
    {"PKCS7", printDataAsHex},
    {"PGP", printDataAsHex},
    {"DNS Signed Key", printDataAsHex},
    {"X.509 Cert", printDataAsHex},
    {"X.509 KE Cert", printDataAsHex},
    {"Kerberos Token", printDataAsHex},
    {"X.509 CRL", printDataAsHex},
    {"X.509 ARL", printDataAsHex},
    {"SPKI Cert", printDataAsHex},
    {"X.509 Attr Cert", printDataAsHex},
    {"Raw RSA Key", printDataAsHex},
    {"Cert Hash & URL", printDataAsHashAndUrl},
    {"Bundle Hash & URL", printDataAsHashAndUrl},
    {"OCSP", printDataAsHex},
};
const int kKindEncoding[] = {0, 1, 4, 7, 12, 13, 14};

constexpr unsigned kHashLength = 20;

void ignored(IkeExchange* x, const char* name, const char* why) {
    IkeSa* sa = x != nullptr ? x->sa() : nullptr;
    if (sa != nullptr && sa->logLevel() > 1)
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_PAYLOAD_IGNORED, name, "", why);
}

}  // namespace

int ikeCertKindToEncoding(int kind) { return kind >= 0 && kind <= 6 ? kKindEncoding[kind] : -1; }

int ikeCertEncodingToKind(int encoding) {
    for (int k = 0; k <= 6; ++k)
        if (kKindEncoding[k] == encoding) return k;
    return -1;
}

bool checkPldCERT(IkeInMessage*, IkePayload pld) { return pld.length() >= 5; }
bool checkPldCERTREQ1(IkeInMessage*, IkePayload pld) { return pld.length() >= 5; }
bool checkPldCERTREQ2(IkeInMessage*, IkePayload pld) {
    return pld.length() >= 5 && (pld.length() - 5) % kHashLength == 0;
}

void printCertPayload(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeValuePrinter printer) {
    if (!out.on() || pld.length() < 5) return;
    const uint8_t encoding = pld.body()[0];
    out << "(";
    if (encoding < sizeof kEncodings / sizeof kEncodings[0])
        out << kEncodings[encoding].name;
    else
        out.format("%u", encoding);
    out << ")";
    out << "{";
    IkeValuePrinter p = printer != nullptr                                    ? printer
                        : encoding < sizeof kEncodings / sizeof kEncodings[0] ? kEncodings[encoding].printer
                                                                              : printDataAsHex;
    p(pld.body() + 1, pld.length() - 5u, out, 0);
    out << "}";
}

void printPldCERT(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    printCertPayload(pld, out, vids, nullptr);
}
void printPldCERTREQ1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    printCertPayload(pld, out, vids, printDataAsDN);
}
void printPldCERTREQ2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    printCertPayload(pld, out, vids, printDataAsHex);
}

void printDataAsHashAndUrl(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t) {
    if (length < kHashLength) return printHexBuffer(data, length, out, false);
    if (length > kHashLength) {
        out << "\"";
        printEscapedText(data + kHashLength, length - kHashLength, out);
        out << "\", ";
    }
    printHexBuffer(data, kHashLength, out, false);
}

bool processCertPayload(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t request, IkeDptrList<4>& list) {
    const char* name = request ? "CERTREQ" : "CERT";
    // The encoding byte is read in place.
    if (pld.length() < 5) {
        ikeRefusePayload(msg);
        return true;
    }
    IkeSa* sa = x != nullptr ? x->sa() : nullptr;
    if (sa != nullptr && sa->isResumed()) {
        ignored(x, name, "resumed SA");
        return false;
    }
    const uint32_t n = pld.length() - 5u;
    if (request && n % kHashLength != 0) {
        ignored(x, name, "invalid length");
        return true;
    }
    const int kind = ikeCertEncodingToKind(pld.body()[0]);
    if (kind < 0) return true;
    const uint8_t* data = pld.body() + 1;
    if (!request) {
        list.entries.push_back({(uint16_t)n, (uint16_t)kind, data});
    } else {
        for (uint32_t at = 0; at < n; at += kHashLength)
            list.entries.push_back({kHashLength, (uint16_t)kind, data + at});
    }
    return true;
}

bool formCertPayload(IkeExchange* x, uint16_t arg) {
    IkeSa* sa = x->sa();
    if (arg == 0 || (sa != nullptr && sa->isResumed())) return true;
    IkeQueryFormCertList query(x, 0, arg, x->logIdent(), addCertPayload);
    ikeHost().queryFormCertList(query);
    return true;
}

bool formCertRequestPayload(IkeExchange* x, uint16_t arg1, uint16_t arg2) {
    IkeSa* sa = x->sa();
    if (arg2 == 0 || (sa != nullptr && sa->isResumed())) return true;
    IkeQueryFormCertRequestList query(x, arg1, arg2, x->logIdent(), addCertPayload);
    ikeHost().queryFormCertRequestList(query);
    return true;
}

bool addCertPayload(IkeExchange* x, IkeQueryParam, uint16_t merge, int certKind, const uint8_t* data, uint32_t length) {
    const int encoding = ikeCertKindToEncoding(certKind);
    if (encoding < 0) return false;
    IkeOutMessage* out = static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1));
    if (out == nullptr) return false;
    if (merge) {
        if (length == 0) return true;
        // Merge into the last payload formed in this step when it has the same encoding.
        const uint32_t from = x->formState.end;
        if (out->currentPld >= from && out->currentPld != 0 && out->currentPld + 5 <= out->size() &&
            out->data()[out->currentPld + 4] == encoding && out->size() - out->currentPld + length <= 0xFFFF) {
            memcpy(out->allocate(length), data, length);
            return out->updatePldLen();
        }
    }
    if (length + 5 > 0xFFFF) return false;
    out->currentPld = out->size();
    uint8_t* p = out->allocate(5 + length);
    IkePayload pld(p);
    pld.setNext(0);
    pld.setFlags(0);
    pld.setLength((uint16_t)(length + 5));
    p[4] = (uint8_t)encoding;
    if (length != 0) memcpy(p + 5, data, length);
    return true;
}

void IkeNonces::set(int side, const uint8_t* data, uint16_t length) {
    if (side != 0) {
        bytes_.insert(bytes_.end(), data, data + length);
    } else {
        bytes_.insert(bytes_.begin(), data, data + length);
        initiator_ = length;
    }
}

int IkeNonces::fresh(uint32_t source, int side) {
    IkeCryptoHandle h = nullptr;
    int status = cryptoRandomOpen(source, h);
    if (status != 0) return status;
    uint8_t nonce[32];
    status = cryptoGetRandomData(h, nonce, sizeof nonce);
    cryptoClose(h);
    if (status != 0) return status;
    set(side, nonce, sizeof nonce);
    return 0;
}

bool checkPldNONCE(IkeInMessage*, IkePayload pld) { return pld.length() >= 12 && pld.length() <= 260; }

void printPldNONCE(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (out.level() <= 2) return;
    out << "{";
    printHexBuffer(pld.body(), pld.bodyLength(), out, false);
    out << "}";
}

bool formPld_NONCE(IkeExchange* x, IkeOutMessage* out, IkeNonces& nonces, uint32_t source) {
    const int side = x->isResponder() ? 1 : 0;
    if (nonces.length(side) == 0) {
        IkeSa* sa = x->sa();
        if (source == 0 && sa != nullptr && sa->crypto() != nullptr) source = sa->crypto()->randomSource();
        const int status = nonces.fresh(source, side);
        if (status != 0) {
            x->error(0x5600D2, (uint32_t)status);
            return true;
        }
    }
    const uint16_t n = nonces.length(side);
    out->currentPld = out->size();
    uint8_t* p = out->allocate(4u + n);
    IkePayload pld(p);
    pld.setNext(0);
    pld.setFlags(0);
    pld.setLength((uint16_t)(n + 4));
    memcpy(p + 4, nonces.nonce(side), n);
    return true;
}
