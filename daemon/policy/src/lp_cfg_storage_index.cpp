// The identity and parameter-set indexes of a parsed policy's ISAKMP rules,
// built once after the text is read, and the lookups over them.

#include "asn_printable.h"
#include "hexcodec.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_index.h"
#include "policy/lp_cfg_parse.h"

using LPCFG::alg_t;
using LPCFG::auth_ike_t;
using LPCFG::ipsecid_t;
using LPCFG::rule_isakmp_t;

namespace {

ike_id_Storage_t::key_t kind_only_key(int32_t kind) {
    ike_id_Storage_t::key_t key;
    key.kind = kind;
    return key;
}

const char* method_name(uint8_t method) {
    switch (method) {
        case 1: return "EAP";
        case 2: return "Preshared key";
        case 3: return "Signature";
        case 4: return "Public Key Encryption";
        case 5: return "Revised Public Key Encryption";
        default: return "Unknown";
    }
}

const char* sign_alg_name(uint8_t code) {
    static const char* const kNames[] = {
        "", "RSA", "DSA", "ECDSA", "GOST3410.94", "GOST3410.2001", "GOST3410.2012 (256)", "GOST3410.2012 (512)"};
    return code >= 1 && code <= 8 ? kNames[code - 1] : "Unknown";
}

void append_alg(std::string& out, const alg_t* alg) {
    if (alg == nullptr) return;
    out += alg->name;
    if (!alg->found) out += "(not found)";
}

void append_names(std::string& out, const ike_id_Storage_t::links_t& links) {
    for (const ike_id_link_t& link : links) {
        if (!out.empty()) out += ", ";
        out += link.auth->name;
    }
}

}  // namespace

std::string lp_cfg_ike_params_listing_(const ike_params_Storage_t& index) {
    std::string text;
    for (const auto& entry : index.params) {
        const ike_params_Storage_t::key_t& key = entry.first;
        text += " \\\n\t cipher=";
        append_alg(text, key.cipher);
        text += ", hash=";
        append_alg(text, key.hash);
        text += ", group=";
        append_alg(text, key.group);
        text += key.main_mode ? ", MM" : ", AM";
        text += ", auth: ";
        text += method_name(key.auth_method);
        if (key.auth_method != 2) {
            text += ' ';
            text += sign_alg_name(key.sign_alg);
        }
        const ike_params_link_t& first = entry.second.front();
        text += ",\t [" + std::to_string(entry.second.size()) + "] rule: " + first.rule->name + "->" +
                first.proto->name + "->" + first.auth->name + "->transform[" + std::to_string(first.transform_index) +
                "]";
    }
    return text;
}

namespace {

// Authentications that accept any remote identity are never reached for a
// kind that another authentication accepts with any value: say so.
void check_overlaps(ike_id_Storage_t& index) {
    if (index.any.empty()) return;
    ike_id_Storage_t::links_t any;
    any.swap(index.any);
    std::string shadowing;
    bool shadowed = false;
    for (int32_t kind = 0; kind <= 4; ++kind) {
        const ike_id_Storage_t::links_t* found = index.FindIkeId(kind_only_key(kind));
        if (found == nullptr) continue;
        shadowed = true;
        append_names(shadowing, *found);
    }
    if (shadowed) {
        std::string names;
        append_names(names, any);
        TLogMessage(LOG_MSG_LP_RULES_EMPTY_ID_REMOTE, no_log_ident()).addStr(names).addStr(shadowing);
    }
    index.any.swap(any);
}

}  // namespace

uint8_t lp_cfg_sign_alg_code(uint32_t pki_alg) {
    switch (pki_alg & 0xFFFFFFu) {
        case 1:
        case 2: return 2;
        case 3: return 3;
        case 14: return 5;
        case 270: return 6;
        case 271: return 7;
        case 272: return 8;
        default: return 0;
    }
}

void ike_id_Storage_t::Insert(const ipsecid_t* id, rule_isakmp_t* rule, auth_ike_t* auth, bool main_mode) {
    ike_id_link_t link;
    link.rule = rule;
    link.proto = &rule->keyman;
    link.auth = auth;
    link.main_mode = main_mode ? 1 : 0;
    if (id == nullptr) {
        link.any_value = 1;
        any.push_back(link);
        return;
    }
    key_t key = kind_only_key(static_cast<int32_t>(id->kind));
    if (id->any) {
        link.any_value = 1;
    } else {
        const std::string& value = id->kind == ipsecid_t::NAME_DN ? id->text : id->value;
        key.value = reinterpret_cast<const uint8_t*>(value.data());
        key.length = static_cast<uint32_t>(value.size());
    }
    ids[key].push_back(link);
}

const ike_id_Storage_t::links_t* ike_id_Storage_t::FindIkeId(const key_t& key) const {
    map_t::const_iterator hit = ids.find(key);
    if (hit != ids.end()) return &hit->second;
    if (key.length != 0) {
        hit = ids.find(kind_only_key(key.kind));
        if (hit != ids.end()) return &hit->second;
    }
    return any.empty() ? nullptr : &any;
}

std::string ike_id_Storage_t::key_text(const key_t& key) {
    static const char* const kPrefixes[] = {"(IP4) ", "(FQDN) ", "(E-Mail) ", "(DN) ", "(KeyID) "};
    std::string text = key.kind >= 0 && key.kind <= 4 ? kPrefixes[key.kind] : "";
    if (key.length == 0) return text + "<any>";
    if (key.kind == 0) {
        for (uint32_t i = 0; i < key.length; ++i) {
            if (i != 0) text += '.';
            text += std::to_string(key.value[i]);
        }
    } else if (key.kind >= 1 && key.kind <= 3) {
        text.append(reinterpret_cast<const char*>(key.value), key.length);
    } else {
        text += hexcodec::encode(key.value, key.length);
    }
    return text;
}

void ike_params_Storage_t::InsertParams(const alg_t* cipher, const alg_t* hash, const alg_t* group,
                                        const ike_params_link_t& link) {
    key_t key;
    key.cipher = cipher;
    key.hash = hash;
    key.group = group;
    key.main_mode = link.main_mode ? 1 : 0;
    const bool preshared = !link.auth->secret.empty();
    key.auth_method = preshared ? 2 : 3;
    key.sign_alg = preshared ? 1 : lp_cfg_sign_alg_code(link.auth->key_alg);
    params[key].push_back(link);
}

const std::list<ike_params_link_t>* ike_params_Storage_t::FindParams(const key_t& key) const {
    map_t::const_iterator hit = params.find(key);
    return hit == params.end() ? nullptr : &hit->second;
}

bool lp_cfg_ipsecid_insert_(const ipsecid_t& id, rule_isakmp_t* rule, auth_ike_t* auth, bool main_mode,
                            ike_id_Storage_t& index) {
    index.Insert(&id, rule, auth, main_mode);
    return false;
}

bool lp_cfg_ike_transform_insert_(const LPCFG::params_ike_t& params, ike_params_link_t& link,
                                  ike_params_Storage_t& index) {
    for (const alg_t* cipher : params.cipher)
        for (const alg_t* hash : params.hash)
            for (const alg_t* group : params.group) index.InsertParams(cipher, hash, group, link);
    ++link.transform_index;
    return false;
}

bool lp_cfg_auth_post_process_(auth_ike_t& auth, bool main_mode, ike_params_link_t& link, ike_id_Storage_t& ids,
                               ike_params_Storage_t& params) {
    link.auth = &auth;
    link.main_mode = main_mode;
    if (auth.id_remote.empty())
        ids.Insert(nullptr, link.rule, &auth, main_mode);
    else
        for (const ipsecid_t& id : auth.id_remote) lp_cfg_ipsecid_insert_(id, link.rule, &auth, main_mode, ids);
    link.transform_index = 0;
    for (const LPCFG::params_ike_t& set : link.proto->transforms) lp_cfg_ike_transform_insert_(set, link, params);
    return false;
}

const ike_id_Storage_t::links_t* lp_cfg_lsp_find_ike_remote_id(uint16_t type, const uint8_t* data, uint16_t length) {
    ike_id_Storage_t::key_t key;
    std::string printable;
    switch (type) {
        case LP_IKE_ID_KEY_ID: key.kind = 4; break;
        case LP_IKE_ID_IPV4: key.kind = 0; break;
        case LP_IKE_ID_FQDN: key.kind = 1; break;
        case LP_IKE_ID_EMAIL: key.kind = 2; break;
        case LP_IKE_ID_DN:
            key.kind = 3;
            // A DER name that does not read finds what accepts any DN.
            if (data == nullptr ||
                !asn_dn_to_printable(data, length, printable, PrintableDnOrderDer, OID_MAP_HANDLE_DEFAULT_FILE))
                printable.clear();
            data = reinterpret_cast<const uint8_t*>(printable.data());
            length = static_cast<uint16_t>(printable.size() > 0xFFFF ? 0 : printable.size());
            break;
        default:
            key.kind = 3;
            length = 0;
            break;
    }
    if (data != nullptr && length != 0) {
        key.value = data;
        key.length = length;
    }
    return lp_cfg_get_ike_id_Storage()->FindIkeId(key);
}

namespace LPCFG {

bool lsp_t::post_process_isakmp_rules(cfg::reader_t& reader) {
    for (rule_isakmp_t* rule : isakmp_rules()) {
        if (!rule->bound_ipsec_rules.empty()) rule->usage_flags |= rule_isakmp_t::USED_BY_IPSEC;
        for (const rule_isakmp_t* smc : header_.smc)
            if (smc == rule) rule->usage_flags |= rule_isakmp_t::SMC_RULE;
        if ((rule->usage_flags & (rule_isakmp_t::USED_BY_IPSEC | rule_isakmp_t::SMC_RULE)) == 0) {
            TCfgLogMessage message(LOG_MSG_LP_SECTION_NOT_LINKED_IPSEC, TCfgLogMessage::warning, reader);
            message << rule->name;
            continue;
        }
        ike_params_link_t link;
        link.rule = rule;
        link.proto = &rule->keyman;
        for (auth_ike_t& auth : rule->keyman.auth_mm)
            lp_cfg_auth_post_process_(auth, true, link, ike_ids_, ike_params_);
        for (auth_ike_t& auth : rule->keyman.auth_am)
            lp_cfg_auth_post_process_(auth, false, link, ike_ids_, ike_params_);
    }
    TLogMessage(LOG_MSG_LP_SELECT_IKE_PEER_PROPOSALS, no_log_ident()).addStr(lp_cfg_ike_params_listing_(ike_params_));
    check_overlaps(ike_ids_);
    return true;
}

}  // namespace LPCFG
