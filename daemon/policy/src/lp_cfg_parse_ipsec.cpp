// IPsec rules: their bundles of AH, ESP and IPcomp parameter sets, tunnels,
// and the chains through which filters name them.
#include <stdlib.h>

#include <algorithm>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

using LPCFG::params_ah_t;
using LPCFG::params_esp_t;
using LPCFG::params_ipcomp_t;
using LPCFG::rule_ipsec_t;
using LPCFG::tunnel_t;
using bundle_t = LPCFG::rule_ipsec_t::cfg_bundle_t;
using cfg::rctx_t;
using cfg::word_t;

namespace {

const enum_row_t<rule_ipsec_t::en_transport_t> kTransport[] = {
    {nullptr, rule_ipsec_t::NONE, false},
    {"NONE", rule_ipsec_t::NONE, false},
    {"PREFERRED", rule_ipsec_t::PREFERRED, false},
    {"ALLOWED", rule_ipsec_t::ALLOWED, false},
};
const enum_map_t<rule_ipsec_t::en_transport_t> kTransportMap = {kTransport, 4};

// Stored as the window size; other sizes cannot be written.
const enum_row_t<uint32_t> kReplayWindow[] = {
    {nullptr, 128, false}, {"DISABLED", 0, false}, {"32", 32, false},
    {"64", 64, false},     {"128", 128, false},    {"256", 256, false},
};
const enum_map_t<uint32_t> kReplayWindowMap = {kReplayWindow, 6};

const enum_row_t<tunnel_t::df_bit_t> kDfBit[] = {
    {nullptr, tunnel_t::COPY, false},
    {"COPY", tunnel_t::COPY, false},
    {"SET", tunnel_t::SET, false},
    {"CLEAR", tunnel_t::CLEAR, false},
};
const enum_map_t<tunnel_t::df_bit_t> kDfBitMap = {kDfBit, 4};

void read_algs(rctx_t& ctx, std::vector<const LPCFG::alg_t*>& list, LPCFG::alg_type_t type, bool none_allowed) {
    lp_cfg_read_values(ctx, false,
                       [&](rctx_t& c) { ___lpcfg_auto_parse__alg(c, list, type, LPCFG::ALG_KERNEL, none_allowed); });
}

void read_lifetime(rctx_t& ctx, uint32_t& value) {
    lp_cfg_read_values(ctx, true, [&](rctx_t& c) { value = lp_cfg_read_uint(c, 0, 0xFFFFFFFFu); });
}

const lp_cfg_field_t<params_esp_t> kParamsEspFields[] = {
    {"expiry_time", [](rctx_t& ctx, params_esp_t& p) { read_lifetime(ctx, p.expiry_time); }},
    {"expiry_traffic", [](rctx_t& ctx, params_esp_t& p) { read_lifetime(ctx, p.expiry_traffic); }},
    {"cipher", [](rctx_t& ctx, params_esp_t& p) { read_algs(ctx, p.cipher, LPCFG::ALG_CIPHER, false); }},
    {"integrity", [](rctx_t& ctx, params_esp_t& p) { read_algs(ctx, p.integrity, LPCFG::ALG_MAC, true); }},
};

const lp_cfg_field_t<params_ah_t> kParamsAhFields[] = {
    {"expiry_time", [](rctx_t& ctx, params_ah_t& p) { read_lifetime(ctx, p.expiry_time); }},
    {"expiry_traffic", [](rctx_t& ctx, params_ah_t& p) { read_lifetime(ctx, p.expiry_traffic); }},
    {"integrity", [](rctx_t& ctx, params_ah_t& p) { read_algs(ctx, p.integrity, LPCFG::ALG_MAC, false); }},
};

const lp_cfg_field_t<params_ipcomp_t> kParamsIpcompFields[] = {
    {"expiry_time", [](rctx_t& ctx, params_ipcomp_t& p) { read_lifetime(ctx, p.expiry_time); }},
    {"expiry_traffic", [](rctx_t& ctx, params_ipcomp_t& p) { read_lifetime(ctx, p.expiry_traffic); }},
    {"compression",
     [](rctx_t& ctx, params_ipcomp_t& p) { read_algs(ctx, p.compression, LPCFG::ALG_COMPRESSION, false); }},
};

// One protocol of a bundle: its parameter sets, log level and multicore flag.
template <class P>
struct protocol_t {
    const char* params_type;
    const lp_cfg_field_t<P>* fields;
    size_t field_count;
    std::vector<P>* list;
    __log_level* log_level;
    bool* multicore;
};

template <class P>
void read_protocol(rctx_t& ctx, const protocol_t<P>& proto) {
    while (__lpcfg_auto_read_next_field(ctx)) {
        const word_t& f = ctx.field;
        if (f.equal("transforms")) {
            lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
                proto.list->emplace_back();
                P& params = proto.list->back();
                lp_cfg_read_section_value(c, [&](rctx_t& s) {
                    lp_cfg_check_type(s, proto.params_type);
                    lp_cfg_read_fields(s, proto.fields, proto.field_count, params);
                });
            });
        } else if (f.equal("log_level")) {
            lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum_LOGLEVEL(c, *proto.log_level); });
        } else if (f.equal("multicore")) {
            lp_cfg_read_values(ctx, true, [&](rctx_t& c) { *proto.multicore = lp_cfg_read_bool(c); });
        } else {
            CFGLOG_FIELD_UNKNOWN(ctx);
        }
    }
}

const lp_cfg_field_t<tunnel_t> kTunnelFields[] = {
    {"remote",
     [](rctx_t& ctx, tunnel_t& t) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__netip(s, t.remote); });
         });
     }},
    {"local",
     [](rctx_t& ctx, tunnel_t& t) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__netip(s, t.local); });
         });
     }},
    {"df_bit",
     [](rctx_t& ctx, tunnel_t& t) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kDfBitMap, t.df_bit); });
     }},
    {"tos",
     [](rctx_t& ctx, tunnel_t& t) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             if (c.reader.skipToken(&c.pos, "COPY", 4)) {
                 t.tos_copy = true;
                 return;
             }
             t.tos = static_cast<uint8_t>(lp_cfg_read_uint(c, 0, 255));
             t.tos_copy = false;
         });
     }},
};

void read_tunnel(rctx_t& ctx, rule_ipsec_t& r) {
    r.tunnels.emplace_back();
    tunnel_t& tunnel = r.tunnels.back();
    lp_cfg_read_section_value(ctx, [&](rctx_t& s) { ___lpcfg_auto_parse__tunnel(s, tunnel); });
}

const lp_cfg_field_t<rule_ipsec_t> kRuleIpsecFields[] = {
    {"tunnel",
     [](rctx_t& ctx, rule_ipsec_t& r) { lp_cfg_read_values(ctx, true, [&](rctx_t& c) { read_tunnel(c, r); }); }},
    {"tunnels",
     [](rctx_t& ctx, rule_ipsec_t& r) { lp_cfg_read_values(ctx, false, [&](rctx_t& c) { read_tunnel(c, r); }); }},
    {"transport",
     [](rctx_t& ctx, rule_ipsec_t& r) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kTransportMap, r.transport); });
     }},
    {"keyman",
     [](rctx_t& ctx, rule_ipsec_t& r) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__rule_isakmp(s, r.keyman); });
         });
     }},
    {"group",
     [](rctx_t& ctx, rule_ipsec_t& r) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             ___lpcfg_auto_parse__alg(c, r.group, LPCFG::ALG_GENKEY, LPCFG::ALG_USER, true);
         });
     }},
    {"bundles",
     [](rctx_t& ctx, rule_ipsec_t& r) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             if (!c.reader.skipChar(&c.pos, '(')) CFGLOG_CHAIN_EXPECTED(c);
             r.bundles.push_back(new bundle_t);
             ___lpcfg_auto_parse__chain_PROTO_IPSEC(c, *r.bundles.back());
         });
     }},
    {"randomize_tunnel_order",
     [](rctx_t& ctx, rule_ipsec_t& r) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { r.randomize_tunnel_order = lp_cfg_read_bool(c); });
     }},
    {"cfg_pool",
     [](rctx_t& ctx, rule_ipsec_t& r) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__ip_pool(s, r.cfg_pool); });
         });
     }},
    {"replay_window",
     [](rctx_t& ctx, rule_ipsec_t& r) {
         lp_cfg_read_values(ctx, true,
                            [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kReplayWindowMap, r.replay_window); });
     }},
};

// 424: "wrong rule ipsec chain" in the filter's section.
[[noreturn]] void chain_error(const rctx_t& ctx) {
    {
        TCfgLogMessage message(LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_WRONG_RULE_IPSEC, TCfgLogMessage::error, ctx.reader);
        message << ctx.section->type << ctx.section->name << cfg::line_num_t(ctx.reader, ctx.section->body);
    }
    throw_parse_error_();
}

}  // namespace

void ___lpcfg_auto_parse__tunnel(rctx_t& ctx, tunnel_t& tunnel) {
    lp_cfg_check_type(ctx, "tunnel");
    lp_cfg_read_fields(ctx, kTunnelFields, tunnel);
}

void ___lpcfg_auto_parse__PROTO_IPSEC(rctx_t& ctx, bundle_t& b) {
    // The order in a bundle is AH, ESP, IPcomp; a protocol section without
    // parameter sets leaves its list empty and does not count.
    const rctx_t& referring = ctx.parent != nullptr ? *ctx.parent : ctx;
    const word_t& type = ctx.section->type;
    const std::string name = ctx.section->name.str();
    if (type.equal("proto_ah")) {
        if (!b.ah.empty() || !b.esp.empty() || !b.ipcomp.empty())
            lp_cfg_ctx_error(referring, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_IPSEC_BUNDLE_SHOULD);
        b.ah_name = name;
        read_protocol(ctx, protocol_t<params_ah_t>{"params_ah", kParamsAhFields,
                                                   sizeof kParamsAhFields / sizeof kParamsAhFields[0], &b.ah,
                                                   &b.ah_log_level, &b.ah_multicore});
    } else if (type.equal("proto_esp")) {
        if (!b.esp.empty() || !b.ipcomp.empty())
            lp_cfg_ctx_error(referring, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_IPSEC_BUNDLE_SHOULD);
        b.esp_name = name;
        read_protocol(ctx, protocol_t<params_esp_t>{"params_esp", kParamsEspFields,
                                                    sizeof kParamsEspFields / sizeof kParamsEspFields[0], &b.esp,
                                                    &b.esp_log_level, &b.esp_multicore});
    } else if (type.equal("proto_ipcomp")) {
        if (!b.ipcomp.empty()) lp_cfg_ctx_error(referring, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_IPSEC_BUNDLE_SHOULD);
        b.ipcomp_name = name;
        read_protocol(ctx, protocol_t<params_ipcomp_t>{"params_ipcomp", kParamsIpcompFields,
                                                       sizeof kParamsIpcompFields / sizeof kParamsIpcompFields[0],
                                                       &b.ipcomp, &b.ipcomp_log_level, &b.ipcomp_multicore});
    } else {
        CFGLOG_SECTION_WRONG_TYPE(ctx);
    }
}

void ___lpcfg_auto_parse__chain_PROTO_IPSEC(rctx_t& ctx, bundle_t& bundle) {
    const cfg::reader_t& r = ctx.reader;
    if (r.skipChar(&ctx.pos, ')')) return;  // "()": a bundle without a protocol
    for (;;) {
        lp_cfg_read_section_value(ctx, [&](rctx_t& s) { ___lpcfg_auto_parse__PROTO_IPSEC(s, bundle); });
        if (r.skipChar(&ctx.pos, ')')) return;
        if (!r.skipChar(&ctx.pos, ',')) CFGLOG_CHAIN_EXPECTED(ctx);
    }
}

void ___lpcfg_auto_parse__rule_ipsec(rctx_t& ctx, rule_ipsec_t*& rule) {
    lp_cfg_check_type(ctx, "rule_ipsec");
    if (!lp_cfg_section_object(ctx, ctx.reader.policy->ipsec_, rule)) return;
    cfg::section_t* section = ctx.section;
    lp_cfg_read_fields(ctx, kRuleIpsecFields, *rule);
    if (rule->keyman == nullptr) {
        {
            TCfgLogMessage message(LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_STARTED_LINE_REQUIRED, TCfgLogMessage::error,
                                   ctx.reader);
            message << section->type << section->name << cfg::line_num_t(ctx.reader, section->body) << "keyman";
        }
        throw_parse_error_();
    }
    rule->keyman->bound_ipsec_rules.push_back(rule);
    if (rule->randomize_tunnel_order) {
        std::vector<tunnel_t>& t = rule->tunnels;
        for (size_t i = 1; i < t.size(); ++i) std::swap(t[i], t[static_cast<size_t>(rand()) % (i + 1)]);
    }
}

void ___lpcfg_auto_parse__chain_rule_ipsec(rctx_t& ctx, std::vector<LPCFG::rule_ipsec_chain_t>& chains,
                                           IPSEC_RULE_ID& verdict, bool /*new_chain*/) {
    const cfg::reader_t& r = ctx.reader;
    bool first = true;
    for (;;) {
        if (r.skipChar(&ctx.pos, ')')) return;
        // PASS and DROP are matched as the beginning of the text: "PASSx" is
        // PASS followed by a second element.
        const bool pass = r.skipToken(&ctx.pos, "PASS", 4);
        if (pass || r.skipToken(&ctx.pos, "DROP", 4)) {
            if (!first || verdict != IPSEC_RULE_ID_INVALID) chain_error(ctx);
            verdict = pass ? IPSEC_RULE_ID_PASS : IPSEC_RULE_ID_DROP;
            first = false;
            continue;
        }
        if (!first) chain_error(ctx);
        first = false;
        rule_ipsec_t* rule = nullptr;
        lp_cfg_read_section_value(ctx, [&](rctx_t& s) { ___lpcfg_auto_parse__rule_ipsec(s, rule); });
        chains.emplace_back();
        chains.back().rules.push_back(rule);
        if (verdict == IPSEC_RULE_ID_INVALID) verdict = rule->id;
        if (r.skipChar(&ctx.pos, ')')) return;
        if (!r.skipChar(&ctx.pos, ',')) CFGLOG_CHAIN_EXPECTED(ctx);
    }
}
