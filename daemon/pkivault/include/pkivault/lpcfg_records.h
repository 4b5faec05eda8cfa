// The policy records that the certificate manager receives from the policy
// model unchanged: an IKE identity, a certificate pattern and the
// authentication section of an ISAKMP rule. The policy model fills them;
// their members are the interface between the two.
#pragma once

#include <stdint.h>

#include <list>
#include <string>

#include "derkit.h"

namespace CM {
class X509Cert;
}

namespace LPCFG {

struct ipsecid_t {
    enum Kind : uint32_t { name_ip = 0, name_host = 1, name_user = 2, name_dn = 3, name_keyid = 4 };

    uint32_t kind = name_dn;
    bool any = false;   // USER_SPECIFIC_DATA: any identity of the kind matches
    std::string value;  // name_ip: 4 octets, most significant first; name_dn: DER of the normalised name
    std::string text;   // name_dn: the normalised name; name_keyid: upper-case hex
};

struct cert_t {
    pki_alg_t key_alg = 0;  // 0: any
    std::string cert_sn;    // upper-case hex
    std::string cert_md5;
    std::string cert_sha1;
    std::string subject;  // normalised name, or attributes the name must contain
    bool subject_exact = true;
    std::string issuer;
    bool issuer_exact = true;
};

typedef std::list<ipsecid_t> ipsecid_list_t;
typedef std::list<cert_t> cert_list_t;

// The authentication section of an ISAKMP rule, as certificate selection
// and peer verification read it.
struct auth_ike_t {
    std::string name;      // the section's name as written in the policy
    pki_alg_t key_alg = 0;  // by the section keyword: 0 any, 1 RSA, 3 DSA, 14, 270, 271, 272 GOST
    ipsecid_list_t id_local;
    cert_list_t cert_local;   // each pattern's key_alg set to the section's
    cert_list_t cert_remote;
    cert_list_t cert_trust;   // key_alg 0
    bool no_map_id_local = false;
    bool no_map_id_remote = false;
    // The certificate the management connection chose for itself; null in a
    // parsed policy. Not owned: whoever sets it keeps its reference.
    const CM::X509Cert* cert = nullptr;
};

}  // namespace LPCFG
