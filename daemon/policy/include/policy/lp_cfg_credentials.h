// The credential questions of IKE exchanges, answered from the rules'
// authentications through the certificate manager: the local and the peer
// credential, signing and verifying, the certificates and the certificate
// requests to send, and the IKEv2 signature algorithms. Each answer goes
// into the query's parameters and its done call.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_crypto.h"
#include "ike/ike_query.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_types.h"

namespace CM {
class X509Cert;
}

// The exchanges' parameters of the credential queries.
enum : IkeQueryParam {
    LP_QP_DATA = 8,  // data to sign or verify (items used concatenated)
    LP_QP_SIGNATURE = 9,
    LP_QP_VERIFIED = 10,        // one byte, 1 valid
    LP_QP_OWN_CREDENTIAL = 11,  // CRD_HANDLE
    LP_QP_PEER_CREDENTIAL = 12,
    LP_QP_OWN_ID = 13,  // tag: the identity type
    LP_QP_EXPECTED_PEER_ID = 14,
    LP_QP_CERTS = 15,  // tag: 1 PKCS#7, 2 X.509
    LP_QP_CERT_REQUESTS = 16,
    LP_QP_CERT_REQUEST_FORM = 17,  // count: 2 key hashes (IKEv2), 1 names
    LP_QP_EXPIRY = 25,             // signed 32-bit seconds
    LP_QP_AUTH_WORD = 34,          // method << 24 | credential type << 8
    LP_QP_PEER_HASHES = 35,        // pki_alg_t hash parts
    LP_QP_ALGORITHM_ID = 36,       // DER AlgorithmIdentifier
};

// Items of list parameters read through getParam(kind, index) are views
// (length, tag, data); parameter 35's items point at one pki_alg_t each.

// The done kinds and codes.
enum : uint16_t {
    LP_DONE_OWN = 2,
    LP_DONE_PEER = 3,
    LP_DONE_MAKE = 4,
    LP_DONE_VERIFY = 5,
    LP_DONE_CERTS = 6,
    LP_DONE_REQUESTS = 7
};
enum : int { LP_SIGN_FAILED = -13, LP_RULE_GONE_CODE = -16, LP_NO_AUTH = -19 };

namespace LPCFG {
void queryOpenMyCredential(IkeQuery& query);
void queryOpenPeerCredential(IkeQuery& query);
void closeCredential(CRD_HANDLE& handle);
void queryMakeAuth(IkeQuery& query);
void queryVerifyAuth(IkeQuery& query);
void queryFormCertList(IkeQuery& query);
void queryFormCertRequestList(IkeQuery& query);
// The credential type of a peer's AlgorithmIdentifier, 0 when unusable.
unsigned parseIke2AlgorithmIdentifier(const IkeDataPtr* algorithm, const TLogIdent& ident);
}  // namespace LPCFG

// The query's description for the lookup messages; returns the new length.
size_t PrintIkeQuery_(IkeQuery& query, uint32_t alg, std::string& out);
// The local IKEv2 signature algorithm of the certificate (parameters 34 and
// 36 set), or 0 with the reason in trace.
uint32_t lp_cfg_query_ike2_set_my_algorithm_(IkeQuery& query, const CM::X509Cert* cert, std::string& trace);
uint32_t lp_cfg_query_ike2_get_peer_algorithm__(const char* caller, const IkeDataPtr* algorithm,
                                                const TLogIdent& ident);
