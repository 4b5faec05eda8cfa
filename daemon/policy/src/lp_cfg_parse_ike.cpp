// ISAKMP rules and what they are made of: IKE settings, IKE parameter sets,
// authentications, identity and certificate patterns, algorithm names.
#include "asn_oidmap.h"
#include "asn_printable.h"
#include "hexcodec.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

using cfg::rctx_t;
using cfg::word_t;
using LPCFG::auth_ike_t;
using LPCFG::cert_t;
using LPCFG::ipsecid_t;
using LPCFG::params_ike_t;
using LPCFG::proto_ike_t;
using LPCFG::rule_isakmp_t;

namespace {

// Key algorithms (pki_alg_t) of the signature sections.
constexpr uint32_t kRsa = 1, kDsa = 3, kGost94 = 14, kGost2001 = 270, kGost2012_256 = 271, kGost2012_512 = 272;

const enum_row_t<int> kLogLevels[] = {
    {nullptr, -1, false}, {"DISABLED", 0, false}, {"DETAILS", 2, false}, {"VERBOSE", 3, false},
    {"EVENTS", 1, false}, {"FATALS", 1, true},    {"ERRORS", 1, true},
};
const enum_map_t<int> kLogLevelMap = {kLogLevels, sizeof kLogLevels / sizeof kLogLevels[0]};

const enum_row_t<auth_ike_t::SendOption_t> kSendCert[] = {
    {nullptr, auth_ike_t::AUTO, false},  {"ALWAYS", auth_ike_t::ALWAYS, false},
    {"AUTO", auth_ike_t::AUTO, false},   {"NEVER", auth_ike_t::NEVER, false},
    {"CHAIN", auth_ike_t::CHAIN, false}, {"ALWAYS_BY_CHAIN", auth_ike_t::CHAIN, true},
};
const enum_map_t<auth_ike_t::SendOption_t> kSendCertMap = {kSendCert, sizeof kSendCert / sizeof kSendCert[0]};

const enum_row_t<auth_ike_t::SendOption_t> kSendRequest[] = {
    {nullptr, auth_ike_t::AUTO, false},
    {"ALWAYS", auth_ike_t::ALWAYS, false},
    {"AUTO", auth_ike_t::AUTO, false},
    {"NEVER", auth_ike_t::NEVER, false},
};
const enum_map_t<auth_ike_t::SendOption_t> kSendRequestMap = {kSendRequest,
                                                              sizeof kSendRequest / sizeof kSendRequest[0]};

const enum_row_t<int> kCert[] = {{nullptr, 1, false}, {"X509", 1, false}};
const enum_map_t<int> kCertMap = {kCert, 2};

const enum_row_t<rule_isakmp_t::en_peer_type_t> kPeerTypes[] = {
    {nullptr, rule_isakmp_t::GENERIC, false},
    {"GENERIC", rule_isakmp_t::GENERIC, false},
    {"MARLOWTRADE", rule_isakmp_t::MARLOWTRADE, false},
};
const enum_map_t<rule_isakmp_t::en_peer_type_t> kPeerTypeMap = {kPeerTypes, 3};

// A quoted string of an even number of hexadecimal digits (at most
// max_digits): the digits upper-cased, and the bytes they give.
void read_hex(rctx_t& ctx, log_msg_id failure, size_t max_digits, std::string& upper, std::string* bytes) {
    word_t raw;
    if (!ctx.reader.readString(&ctx.pos, &raw) || raw.length() % 2 != 0 || raw.length() > max_digits)
        lp_cfg_ctx_error(ctx, failure);
    std::string digits(raw.begin, raw.length());
    std::string decoded;
    if (!hexcodec::decode(digits, decoded)) lp_cfg_ctx_error(ctx, failure);
    LPCFG::lp_cfg_hex_normalize_(digits);
    if (bytes != nullptr) *bytes = decoded;
    upper = digits;
}

// A distinguished name pattern in the normalised printable form libderkit
// compares; 426 when it is empty or does not convert, warning 427 when its
// CN comes before its C (written in the reverse of the stored order).
void normalise_dn(rctx_t& ctx, std::string& text, std::string* der) {
    if (text.empty() || !printable_dn_normalize(text, text, der, OID_MAP_HANDLE_DEFAULT_FILE))
        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_X509_DN_FORMAT);
    if (!printable_dn_C_before_CN(text.c_str()))
        lp_cfg_ctx_warning(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_WARNING_X509_DN_POTENTIALLY, {text});
}

void read_section_into(rctx_t& ctx, const std::function<void(rctx_t&)>& parse) {
    lp_cfg_read_section_value(ctx, parse);
}

// Every value of an algorithm field.
void read_algs(rctx_t& ctx, std::vector<const LPCFG::alg_t*>& list, LPCFG::alg_type_t type, LPCFG::alg_level_t level,
               bool none_allowed) {
    lp_cfg_read_values(ctx, false, [&](rctx_t& c) { ___lpcfg_auto_parse__alg(c, list, type, level, none_allowed); });
}

void read_one_bool(rctx_t& ctx, bool& value) {
    lp_cfg_read_values(ctx, true, [&](rctx_t& c) { value = lp_cfg_read_bool(c); });
}

void read_one_u32(rctx_t& ctx, uint32_t& value, uint32_t min, uint32_t max) {
    lp_cfg_read_values(ctx, true, [&](rctx_t& c) { value = lp_cfg_read_uint(c, min, max); });
}

const lp_cfg_field_t<params_ike_t> kParamsIkeFields[] = {
    {"expiry_time", [](rctx_t& ctx, params_ike_t& p) { read_one_u32(ctx, p.expiry_time, 0, 0xFFFFFFFFu); }},
    {"expiry_traffic", [](rctx_t& ctx, params_ike_t& p) { read_one_u32(ctx, p.expiry_traffic, 0, 0xFFFFFFFFu); }},
    {"expiry_qm", [](rctx_t& ctx, params_ike_t& p) { read_one_u32(ctx, p.expiry_qm, 0, 0xFFFFFFFFu); }},
    {"cipher",
     [](rctx_t& ctx, params_ike_t& p) { read_algs(ctx, p.cipher, LPCFG::ALG_CIPHER, LPCFG::ALG_USER, false); }},
    {"hash", [](rctx_t& ctx, params_ike_t& p) { read_algs(ctx, p.hash, LPCFG::ALG_HASH, LPCFG::ALG_USER, false); }},
    {"group", [](rctx_t& ctx, params_ike_t& p) { read_algs(ctx, p.group, LPCFG::ALG_GENKEY, LPCFG::ALG_USER, false); }},
    {"no_rekeying", [](rctx_t& ctx, params_ike_t& p) { read_one_bool(ctx, p.no_rekeying); }},
};

// One "ipsecid" section per occurrence of an identity field.
void read_identities(rctx_t& ctx, std::vector<ipsecid_t>& ids) {
    lp_cfg_read_values(
        ctx, true, [&](rctx_t& c) { read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__ipsecid(s, ids); }); });
}

// Every value of a certificate-pattern field, each a new pattern.
void read_patterns(rctx_t& ctx, std::vector<cert_t>& list, uint32_t key_alg) {
    lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
        list.emplace_back();
        cert_t& pattern = list.back();
        read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__cert(s, pattern, key_alg); });
    });
}

const lp_cfg_field_t<auth_ike_t> kAuthSignFields[] = {
    {"id_local", [](rctx_t& ctx, auth_ike_t& a) { read_identities(ctx, a.id_local); }},
    {"id_remote", [](rctx_t& ctx, auth_ike_t& a) { read_identities(ctx, a.id_remote); }},
    {"cert_local", [](rctx_t& ctx, auth_ike_t& a) { read_patterns(ctx, a.cert_local, a.key_alg); }},
    {"cert_remote", [](rctx_t& ctx, auth_ike_t& a) { read_patterns(ctx, a.cert_remote, a.key_alg); }},
    {"cert_trust", [](rctx_t& ctx, auth_ike_t& a) { read_patterns(ctx, a.cert_trust, 0); }},
    {"no_map_id_local", [](rctx_t& ctx, auth_ike_t& a) { read_one_bool(ctx, a.no_map_id_local); }},
    {"no_map_id_remote", [](rctx_t& ctx, auth_ike_t& a) { read_one_bool(ctx, a.no_map_id_remote); }},
    {"send_request",
     [](rctx_t& ctx, auth_ike_t& a) {
         lp_cfg_read_values(ctx, true,
                            [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kSendRequestMap, a.send_request); });
     }},
    {"send_cert",
     [](rctx_t& ctx, auth_ike_t& a) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kSendCertMap, a.send_cert); });
     }},
    {"cert_exchange",
     [](rctx_t& ctx, auth_ike_t& a) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kSendCertMap, a.send_cert); });
     }},
    {"no_cert_request",
     [](rctx_t& ctx, auth_ike_t& a) {
         bool no_request = false;
         read_one_bool(ctx, no_request);
         if (no_request) a.send_request = auth_ike_t::NEVER;
     }},
};

const lp_cfg_field_t<auth_ike_t> kAuthKeyFields[] = {
    {"id_local", [](rctx_t& ctx, auth_ike_t& a) { read_identities(ctx, a.id_local); }},
    {"id_remote", [](rctx_t& ctx, auth_ike_t& a) { read_identities(ctx, a.id_remote); }},
    // The key itself is never in the policy: this is the name of a key the
    // certificate manager holds.
    {"secret",
     [](rctx_t& ctx, auth_ike_t& a) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { a.secret = lp_cfg_read_extref(c).str(); });
     }},
};

// The identity fields and their kinds.
struct identity_field_t {
    const char* keyword;
    uint32_t kind;
};
const identity_field_t kIdentityFields[] = {
    {"name_ip", ipsecid_t::NAME_IP}, {"name_host", ipsecid_t::NAME_HOST},   {"name_user", ipsecid_t::NAME_USER},
    {"name_dn", ipsecid_t::NAME_DN}, {"name_keyid", ipsecid_t::NAME_KEYID},
};

void read_identity_value(rctx_t& c, ipsecid_t& id) {
    switch (id.kind) {
        case ipsecid_t::NAME_IP: {
            const uint32_t a = lp_cfg_read_ipaddr(c);
            const char bytes[4] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                                   static_cast<char>(a)};
            id.value.assign(bytes, 4);
            break;
        }
        case ipsecid_t::NAME_HOST:
        case ipsecid_t::NAME_USER: lp_cfg_read_string(c, id.value); break;
        case ipsecid_t::NAME_DN:
            read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__cert_dn(s, id.text); });
            normalise_dn(c, id.text, &id.value);
            break;
        default: read_hex(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_EXPECTED, SIZE_MAX, id.text, &id.value); break;
    }
}

void read_pattern_dn(rctx_t& ctx, std::string& dn, bool& exact) {
    lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
        dn.clear();
        lp_cfg_read_string(c, dn);
        exact = true;
        normalise_dn(c, dn, nullptr);
    });
}

const lp_cfg_field_t<cert_t> kCertFields[] = {
    {"cert",
     [](rctx_t& ctx, cert_t&) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             int type = 0;
             ___lpcfg_auto_parse__enum(c, kCertMap, type);
         });
     }},
    {"cert_sn",
     [](rctx_t& ctx, cert_t& p) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             read_hex(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_EXPECTED, SIZE_MAX, p.cert_sn, nullptr);
         });
     }},
    {"cert_md5",
     [](rctx_t& ctx, cert_t& p) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             read_hex(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_16_EXPECTED, 32, p.cert_md5, nullptr);
         });
     }},
    {"cert_sha1",
     [](rctx_t& ctx, cert_t& p) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             read_hex(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_20_EXPECTED, 40, p.cert_sha1, nullptr);
         });
     }},
    {"x509s_dn", [](rctx_t& ctx, cert_t& p) { read_pattern_dn(ctx, p.subject, p.subject_exact); }},
    {"x509i_dn", [](rctx_t& ctx, cert_t& p) { read_pattern_dn(ctx, p.issuer, p.issuer_exact); }},
};

const lp_cfg_field_t<std::string> kCertDnFields[] = {
    {"x509s_dn",
     [](rctx_t& ctx, std::string& dn) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             dn.clear();
             lp_cfg_read_string(c, dn);
         });
     }},
};

const lp_cfg_field_t<proto_ike_t> kProtoIkeFields[] = {
    {"auth_am",
     [](rctx_t& ctx, proto_ike_t& p) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             p.auth_am.emplace_back();
             auth_ike_t& auth = p.auth_am.back();
             read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__auth_ike(s, auth); });
         });
     }},
    {"auth_mm",
     [](rctx_t& ctx, proto_ike_t& p) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             p.auth_mm.emplace_back();
             auth_ike_t& auth = p.auth_mm.back();
             read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__auth_ike(s, auth); });
         });
     }},
    {"am_priority", [](rctx_t& ctx, proto_ike_t& p) { read_one_bool(ctx, p.am_priority); }},
    {"transforms",
     [](rctx_t& ctx, proto_ike_t& p) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             p.transforms.emplace_back();
             params_ike_t& params = p.transforms.back();
             read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__params_ike(s, params); });
         });
     }},
    {"log_level",
     [](rctx_t& ctx, proto_ike_t& p) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum_LOGLEVEL(c, p.log_level); });
     }},
};

void read_peers(rctx_t& ctx, std::vector<LPCFG::netpeer_t>& peers) {
    lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
        peers.emplace_back();
        LPCFG::netpeer_t& peer = peers.back();
        read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__netpeer(s, peer); });
    });
}

const lp_cfg_field_t<rule_isakmp_t> kRuleIsakmpFields[] = {
    {"remote", [](rctx_t& ctx, rule_isakmp_t& r) { read_peers(ctx, r.remote); }},
    {"local", [](rctx_t& ctx, rule_isakmp_t& r) { read_peers(ctx, r.local); }},
    {"no_dpd", [](rctx_t& ctx, rule_isakmp_t& r) { read_one_bool(ctx, r.no_dpd); }},
    {"autopass", [](rctx_t& ctx, rule_isakmp_t& r) { read_one_bool(ctx, r.autopass); }},
    {"dpd_idle_time", [](rctx_t& ctx, rule_isakmp_t& r) { read_one_u32(ctx, r.dpd_idle_time, 1, 32767); }},
    {"dpd_response_time", [](rctx_t& ctx, rule_isakmp_t& r) { read_one_u32(ctx, r.dpd_response_time, 1, 300); }},
    {"dpd_retries", [](rctx_t& ctx, rule_isakmp_t& r) { read_one_u32(ctx, r.dpd_retries, 1, 10); }},
    {"keyman",
     [](rctx_t& ctx, rule_isakmp_t& r) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             read_section_into(c, [&](rctx_t& s) { ___lpcfg_auto_parse__proto_ike(s, r.keyman); });
         });
     }},
    {"peer_type",
     [](rctx_t& ctx, rule_isakmp_t& r) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kPeerTypeMap, r.peer_type); });
     }},
};

}  // namespace

namespace LPCFG {

const char* auth_type_str_(const auth_ike_t& auth) {
    if (!auth.secret.empty()) return "auth_ike_key";
    switch (auth.key_alg) {
        case kRsa: return "auth_ike_sign_rsa";
        case kDsa: return "auth_ike_sign_dsa";
        case kGost94: return "auth_ike_sign_gost";
        case kGost2001: return "auth_ike_sign_gost2001";
        case kGost2012_256: return "auth_ike_sign_gost2012_256";
        case kGost2012_512: return "auth_ike_sign_gost2012_512";
        default: return "unknown auth alg";
    }
}

}  // namespace LPCFG

void ___lpcfg_auto_parse__enum_LOGLEVEL(rctx_t& ctx, __log_level& level) {
    ___lpcfg_auto_parse__enum(ctx, kLogLevelMap, level.level);
}

void ___lpcfg_auto_parse__alg(rctx_t& ctx, std::vector<const LPCFG::alg_t*>& list, LPCFG::alg_type_t type,
                              LPCFG::alg_level_t level, bool none_allowed) {
    const word_t name = lp_cfg_read_extref(ctx);
    const LPCFG::alg_t* alg = ctx.reader.policy->algs_.InsertAlg(name.begin, name.length(), type, level);
    if (alg->found && alg->id == 0 && !none_allowed)
        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_NONE_NOT_ALLOWED);
    list.push_back(alg);
}

void ___lpcfg_auto_parse__params_ike(rctx_t& ctx, params_ike_t& params) {
    lp_cfg_check_type(ctx, "params_ike");
    lp_cfg_read_fields(ctx, kParamsIkeFields, params);
}

void ___lpcfg_auto_parse__auth_ike(rctx_t& ctx, auth_ike_t& auth) {
    auth.name = ctx.section->name.str();
    static const struct {
        const char* type;
        uint32_t key_alg;
    } kSignTypes[] = {
        {"auth_ike_sign_dsa", kDsa},
        {"auth_ike_sign_rsa", kRsa},
        {"auth_ike_sign_gost", kGost94},
        {"auth_ike_sign_gost2001", kGost2001},
        {"auth_ike_sign_gost2012_256", kGost2012_256},
        {"auth_ike_sign_gost2012_512", kGost2012_512},
        {"auth_ike_sign", 0},
    };
    const word_t& type = ctx.section->type;
    for (const auto& t : kSignTypes) {
        if (!type.equal(t.type, strlen(t.type))) continue;
        auth.key_alg = t.key_alg;
        lp_cfg_read_fields(ctx, kAuthSignFields, auth);
        return;
    }
    if (!type.equal("auth_ike_key")) CFGLOG_SECTION_WRONG_TYPE(ctx);
    auth.send_request = auth_ike_t::NEVER;
    auth.send_cert = auth_ike_t::NEVER;
    lp_cfg_read_fields(ctx, kAuthKeyFields, auth);
}

void ___lpcfg_auto_parse__ipsecid(rctx_t& ctx, std::vector<ipsecid_t>& ids) {
    lp_cfg_check_type(ctx, "ipsecid");
    const cfg::reader_t& r = ctx.reader;
    while (__lpcfg_auto_read_next_field(ctx)) {
        const identity_field_t* field = nullptr;
        for (const identity_field_t& f : kIdentityFields)
            if (ctx.field.equal(f.keyword, strlen(f.keyword))) field = &f;
        if (field == nullptr) CFGLOG_FIELD_UNKNOWN(ctx);
        for (unsigned i = 0; __lpcfg_auto_moveto_next_rvalue(ctx, false, i); ++i) {
            ids.emplace_back();
            ipsecid_t& id = ids.back();
            id.kind = field->kind;
            if (r.skipToken(&ctx.pos, "USER_SPECIFIC_DATA", 18)) {
                // Any identity of the kind: the rest of this occurrence says nothing more.
                id.any = true;
                for (unsigned j = i + 1; __lpcfg_auto_moveto_next_rvalue(ctx, false, j); ++j)
                    if (!r.skipRValue(&ctx.pos))
                        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_R_VALUE_EXPECTED);
                break;
            }
            read_identity_value(ctx, id);
        }
    }
}

void ___lpcfg_auto_parse__cert(rctx_t& ctx, cert_t& cert, uint32_t key_alg) {
    cert.key_alg = key_alg;
    lp_cfg_check_type(ctx, "cert");
    lp_cfg_read_fields(ctx, kCertFields, cert);
}

void ___lpcfg_auto_parse__cert_dn(rctx_t& ctx, std::string& dn) {
    dn.clear();
    lp_cfg_check_type(ctx, "cert");
    lp_cfg_read_fields(ctx, kCertDnFields, dn);
}

void ___lpcfg_auto_parse__proto_ike(rctx_t& ctx, proto_ike_t& proto) {
    proto.name = ctx.section->name.str();
    lp_cfg_check_type(ctx, "proto_ike");
    lp_cfg_read_fields(ctx, kProtoIkeFields, proto);
}

void ___lpcfg_auto_parse__rule_isakmp(rctx_t& ctx, rule_isakmp_t*& rule) {
    lp_cfg_check_type(ctx, "rule_isakmp");
    if (lp_cfg_section_object(ctx, ctx.reader.policy->isakmp_, rule)) lp_cfg_read_fields(ctx, kRuleIsakmpFields, *rule);
}
