// The two indexes a parsed policy keeps over its ISAKMP rules: remote
// identity to the rules and authentications that accept it, and IKE
// transform combination to the rules that offer it. Every pointer in them
// points into the same policy; the indexes own only their containers.
#pragma once

#include <stdint.h>
#include <string.h>

#include <list>
#include <map>
#include <utility>
#include <vector>

namespace LPCFG {
struct rule_isakmp_t;
struct proto_ike_t;
struct auth_ike_t;
struct alg_t;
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

    void Clear() { params.clear(); }
    void swap(ike_params_Storage_t& other) { params.swap(other.params); }

    map_t params;
};
