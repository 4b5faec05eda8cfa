// The two indexes a parsed policy keeps over its ISAKMP rules: remote
// identity to the rules and authentications that accept it, and IKE
// transform combination to the rules that offer it. Every pointer in them
// points into the same policy; the indexes own only their containers.
#pragma once

#include <stdint.h>
#include <string.h>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace LPCFG {
struct rule_isakmp_t;
struct proto_ike_t;
struct auth_ike_t;
struct alg_t;
struct ipsecid_t;
struct params_ike_t;
}  // namespace LPCFG

// One acceptance of a remote identity.
struct ike_id_link_t {
    LPCFG::rule_isakmp_t* rule = nullptr;
    LPCFG::proto_ike_t* proto = nullptr;
    LPCFG::auth_ike_t* auth = nullptr;
    uint8_t any_value = 0;  // any value of the kind, or any identity at all
    uint8_t main_mode = 0;  // from "auth_mm" (1) or "auth_am" (0)
};

class ike_id_Storage_t {
public:
    // Identity kinds: 0 IPv4, 1 FQDN, 2 e-mail, 3 DN (printable), 4 key id.
    struct key_t {
        int32_t kind = 0;
        const uint8_t* value = nullptr;  // not owned; none for a kind-only key
        uint32_t length = 0;

        bool operator<(const key_t& other) const {
            if (kind != other.kind) return kind < other.kind;
            if (length != other.length) return length < other.length;
            return length != 0 && memcmp(value, other.value, length) < 0;
        }
    };
    typedef std::map<key_t, std::vector<ike_id_link_t>> map_t;
    typedef std::vector<ike_id_link_t> links_t;

    // Adds one acceptance: no identity (any identity), a kind-only identity
    // ("USER_SPECIFIC_DATA") or a concrete value. The key points into the
    // identity record, which must live as long as the index.
    void Insert(const LPCFG::ipsecid_t* id, LPCFG::rule_isakmp_t* rule, LPCFG::auth_ike_t* auth, bool main_mode);
    // The links of the exact key, else of its kind-only key, else the
    // any-identity links; none when all three are missing.
    const links_t* FindIkeId(const key_t& key) const;
    // "(IP4) 10.1.2.3", "(FQDN) <any>", "(KeyID) 0AFF", ...
    static std::string key_text(const key_t& key);

    void Clear() {
        ids.clear();
        any.clear();
    }
    void swap(ike_id_Storage_t& other) {
        ids.swap(other.ids);
        any.swap(other.any);
    }

    map_t ids;
    // Authentications with an empty "id_remote": they accept any identity.
    std::vector<ike_id_link_t> any;
};

// One use of a transform combination.
struct ike_params_link_t {
    LPCFG::rule_isakmp_t* rule = nullptr;
    LPCFG::proto_ike_t* proto = nullptr;
    LPCFG::auth_ike_t* auth = nullptr;
    uint32_t transform_index = 0;  // position in the rule's "transforms"
    bool main_mode = false;
};

class ike_params_Storage_t {
public:
    struct key_t {
        const LPCFG::alg_t* cipher = nullptr;  // compared by identity
        const LPCFG::alg_t* hash = nullptr;
        const LPCFG::alg_t* group = nullptr;
        uint8_t main_mode = 0;
        uint8_t auth_method = 0;  // 2 preshared key, 3 signature
        uint8_t sign_alg = 0;     // 1 preshared key, else the signature algorithm's code; 0 none

        bool operator<(const key_t& o) const {
            std::less<const LPCFG::alg_t*> before;
            if (cipher != o.cipher) return before(cipher, o.cipher);
            if (hash != o.hash) return before(hash, o.hash);
            if (group != o.group) return before(group, o.group);
            if (main_mode != o.main_mode) return main_mode < o.main_mode;
            if (auth_method != o.auth_method) return auth_method < o.auth_method;
            return sign_alg < o.sign_alg;
        }
    };
    typedef std::map<key_t, std::list<ike_params_link_t>> map_t;

    // Adds a copy of the link under the combination; main mode, method and
    // signature algorithm come from the link's authentication.
    void InsertParams(const LPCFG::alg_t* cipher, const LPCFG::alg_t* hash, const LPCFG::alg_t* group,
                      const ike_params_link_t& link);
    // The links of the exact key, or none.
    const std::list<ike_params_link_t>* FindParams(const key_t& key) const;

    void Clear() { params.clear(); }
    void swap(ike_params_Storage_t& other) { params.swap(other.params); }

    map_t params;
};

// The signature algorithm code of the parameter index for a pki_alg_t (its
// low 24 bits): 2 RSA, 3 DSA, 5 GOST R 34.10-94, 6 2001, 7 2012/256, 8
// 2012/512; 0 for none or any other.
uint8_t lp_cfg_sign_alg_code(uint32_t pki_alg);

// The combinations as message 445 lists them: per entry, in map order, a
// continued line (" \\", line feed, tab, " "), the algorithms, mode and
// method, the number of links and the first link.
std::string lp_cfg_ike_params_listing_(const ike_params_Storage_t& index);

// The pieces of the ISAKMP rule post-processing; each returns false (the
// walks go on).
bool lp_cfg_ipsecid_insert_(const LPCFG::ipsecid_t& id, LPCFG::rule_isakmp_t* rule, LPCFG::auth_ike_t* auth,
                            bool main_mode, ike_id_Storage_t& index);
bool lp_cfg_ike_transform_insert_(const LPCFG::params_ike_t& params, ike_params_link_t& link,
                                  ike_params_Storage_t& index);
bool lp_cfg_auth_post_process_(LPCFG::auth_ike_t& auth, bool main_mode, ike_params_link_t& link, ike_id_Storage_t& ids,
                               ike_params_Storage_t& params);

// The engine's identity types, as lp_cfg_lsp_find_ike_remote_id takes them.
enum : uint16_t {
    LP_IKE_ID_KEY_ID = 2,
    LP_IKE_ID_IPV4 = 3,
    LP_IKE_ID_IPV6 = 4,
    LP_IKE_ID_FQDN = 5,
    LP_IKE_ID_EMAIL = 6,
    LP_IKE_ID_DN = 7,
};

// The active policy's links for a peer identity as the engine gives it (its
// type, bytes and length); a DER name is looked up by its printable text,
// any type not indexed by value as an empty DN. The caller holds the policy
// read lock and uses the result only while it holds it.
const ike_id_Storage_t::links_t* lp_cfg_lsp_find_ike_remote_id(uint16_t type, const uint8_t* data, uint16_t length);
// The same for the engine's identity view (IkeIdPtr: length, type, data).
template <class IdView>
const ike_id_Storage_t::links_t* lp_cfg_lsp_find_ike_remote_id(const IdView& id) {
    return lp_cfg_lsp_find_ike_remote_id(id.type, id.data, id.length);
}
