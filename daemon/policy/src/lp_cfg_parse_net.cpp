// Network objects, peers, addresses, Ethernet addresses, interface aliases,
// IPv4 encapsulations and address pools.
#include "hexcodec.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

using cfg::pos_t;
using cfg::rctx_t;
using cfg::word_t;

namespace {

// Zero needs its own case because shifting a 32-bit value by 32 is undefined in C++. With 24 bits
// the result is 0xFFFFFF00, with 32 it is all ones. Callers must keep bits within 0..32.
uint32_t prefix_mask(uint32_t bits) { return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits); }

LPCFG::PortRange_t read_port_range(rctx_t& ctx) {
    const cfg::reader_t& r = ctx.reader;
    LPCFG::PortRange_t range;
    if (!r.readUint<uint16_t>(&ctx.pos, true, &range.first, 0, 65535))
        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_PORT_EXPECTED);
    // Set before the ".." is looked for, so a lone number is already a complete range of one.
    range.last = range.first;
    if (r.skipToken(&ctx.pos, '.', '.')) {
        if (!r.readUint<uint16_t>(&ctx.pos, true, &range.last, 0, 65535) || range.last < range.first)
            lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_PORT_EXPECTED);
    }
    return range;
}

// Same grammar as read_port_range with bounds 0..255; the ICMP types and codes are read with it.
LPCFG::uint8_range_t read_uint8_range(rctx_t& ctx) {
    const cfg::reader_t& r = ctx.reader;
    LPCFG::uint8_range_t range;
    if (!r.readUint<uint8_t>(&ctx.pos, true, &range.first, 0, 255)) CFGLOG_RINT_EXPECTED(ctx, 0, 255);
    range.last = range.first;
    if (r.skipToken(&ctx.pos, '.', '.')) {
        if (!r.readUint<uint8_t>(&ctx.pos, true, &range.last, 0, 255) || range.last < range.first)
            CFGLOG_RINT_EXPECTED(ctx, 0, 255);
    }
    return range;
}

uint8_t read_uint8(rctx_t& ctx) { return static_cast<uint8_t>(lp_cfg_read_uint(ctx, 0, 255)); }

}  // namespace

// Takes three forms: a lone address, "first..last" and "address/mask". Every member of range is
// assigned here, so whatever the caller's object held before does not matter. A mask is kept only
// for the third form.
void lp_cfg_read_ip_range(rctx_t& ctx, LPCFG::IPRange_t& range) {
    const cfg::reader_t& r = ctx.reader;
    const uint32_t first = lp_cfg_read_ipaddr(ctx);
    range.first = range.last = first;
    // These values stand for the lone address and the ".." form; only the "/" branch replaces
    // them.
    range.is_subnet = false;
    range.mask = 0;
    if (r.skipToken(&ctx.pos, '.', '.')) {
        uint32_t last = 0;
        // A last address equal to the first is accepted, one below it is not, so later code can
        // rely on first <= last.
        if (!___lpcfg_auto_read_ipaddr(r, &ctx.pos, &last) || last < first)
            lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_ADDR_EXPECTED);
        range.last = last;
        return;
    }
    if (!r.skipChar(&ctx.pos, '/')) return;
    uint32_t mask = 0;
    if (!___lpcfg_auto_read_ipaddr(r, &ctx.pos, &mask)) {
        uint32_t bits = 0;
        if (!r.readUint<uint32_t>(&ctx.pos, true, &bits, 0, 32))
            lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_ADDR_EXPECTED);
        // The extremes work out as well: /32 leaves last equal to first, while /0 gives mask 0 and
        // a last address of 255.255.255.255.
        mask = prefix_mask(bits);
    }
    // The subnet keeps the address as written: 10.1.2.3/24 is 10.1.2.3..10.1.2.255.
    range.last = first | ~mask;
    range.is_subnet = true;
    range.mask = mask;
}

namespace {

// What the netobj reader keeps besides the object: the "protocol" field, at
// which the any-protocol warning is reported.
struct netobj_state_t {
    // A reference, so the field readers fill the caller's object directly and nothing has to be
    // copied back.
    LPCFG::netobj_t& object;
    word_t protocol_field;
};

// Every reader here appends, so the lists keep the order of the text and any repeats. An unwritten
// field adds nothing to its list.
const lp_cfg_field_t<netobj_state_t> kNetobjFields[] = {
    {"ip",
     [](rctx_t& ctx, netobj_state_t& s) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             s.object.ip.emplace_back();
             lp_cfg_read_ip_range(c, s.object.ip.back());
         });
     }},
    {"protocol",
     [](rctx_t& ctx, netobj_state_t& s) {
         // Noted now because the check for protocol 0 has to wait until the whole section has been
         // read.
         s.protocol_field = ctx.field;
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) { s.object.protocol.push_back(read_uint8(c)); });
     }},
    {"port",
     [](rctx_t& ctx, netobj_state_t& s) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) { s.object.port.push_back(read_port_range(c)); });
     }},
    {"icmp_type",
     [](rctx_t& ctx, netobj_state_t& s) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) { s.object.icmp_type.push_back(read_uint8_range(c)); });
     }},
    {"icmp_code",
     [](rctx_t& ctx, netobj_state_t& s) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) { s.object.icmp_code.push_back(read_uint8_range(c)); });
     }},
    {"ipsec_spi",
     [](rctx_t& ctx, netobj_state_t& s) {
         lp_cfg_read_values(ctx, false,
                            [&](rctx_t& c) { s.object.ipsec_spi.push_back(lp_cfg_read_uint(c, 0, 0xFFFFFFFFu)); });
     }},
    {"ipcomp_cpi",
     [](rctx_t& ctx, netobj_state_t& s) {
         // The upper bound of 65535 is what keeps the cast to 16 bits from losing anything.
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             s.object.ipcomp_cpi.push_back(static_cast<uint16_t>(lp_cfg_read_uint(c, 0, 65535)));
         });
     }},
};

// Unlike the lists of kNetobjFields, each field here assigns one member, and port is a single
// number with no ".." form. No defaults are set by these readers.
const lp_cfg_field_t<LPCFG::netpeer_t> kNetpeerFields[] = {
    {"ip",
     [](rctx_t& ctx, LPCFG::netpeer_t& p) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { p.address = lp_cfg_read_ipaddr(c); });
     }},
    {"protocol",
     [](rctx_t& ctx, LPCFG::netpeer_t& p) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { p.protocol = read_uint8(c); });
     }},
    {"port",
     [](rctx_t& ctx, LPCFG::netpeer_t& p) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             if (!c.reader.readUint<uint16_t>(&c.pos, true, &p.port, 0, 65535))
                 lp_cfg_ctx_error(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_PORT_EXPECTED);
         });
     }},
};

const lp_cfg_field_t<LPCFG::netip_t> kNetipFields[] = {
    {"ip",
     [](rctx_t& ctx, LPCFG::netip_t& ip) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ip.address = lp_cfg_read_ipaddr(c); });
     }},
};

const lp_cfg_field_t<LPCFG::ip4_encap_t> kEncapFields[] = {
    {"local",
     [](rctx_t& ctx, LPCFG::ip4_encap_t& e) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { e.local = lp_cfg_read_ipaddr(c); });
     }},
    {"peer",
     [](rctx_t& ctx, LPCFG::ip4_encap_t& e) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { e.peer = lp_cfg_read_ipaddr(c); });
     }},
    {"protocol",
     [](rctx_t& ctx, LPCFG::ip4_encap_t& e) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { e.protocol = read_uint8(c); });
     }},
    {"tos", [](rctx_t& ctx,
               LPCFG::ip4_encap_t& e) { lp_cfg_read_values(ctx, true, [&](rctx_t& c) { e.tos = read_uint8(c); }); }},
    {"ttl", [](rctx_t& ctx,
               LPCFG::ip4_encap_t& e) { lp_cfg_read_values(ctx, true, [&](rctx_t& c) { e.ttl = read_uint8(c); }); }},
};

// The pool reader's state: the "ip" field, at which a malformed range is reported.
struct pool_state_t {
    LPCFG::cfg_pool_t& pool;
    word_t ip_field;
};

const lp_cfg_field_t<pool_state_t> kPoolFields[] = {
    {"ip",
     [](rctx_t& ctx, pool_state_t& s) {
         // Kept for ___lpcfg_auto_parse__ip_pool, which checks the ranges only after all fields
         // have been read.
         s.ip_field = ctx.field;
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             s.pool.ip.emplace_back();
             lp_cfg_read_ip_range(c, s.pool.ip.back());
         });
     }},
    {"dns",
     [](rctx_t& ctx, pool_state_t& s) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) { s.pool.dns.push_back(lp_cfg_read_ipaddr(c)); });
     }},
    {"mask",
     [](rctx_t& ctx, pool_state_t& s) {
         // Goes through the address reader alone, without the bit-count fallback of
         // lp_cfg_read_ip_range.
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { s.pool.mask = lp_cfg_read_ipaddr(c); });
     }},
    {"broadcast",
     [](rctx_t& ctx, pool_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { s.pool.broadcast = lp_cfg_read_ipaddr(c); });
     }},
    {"dhcp",
     [](rctx_t& ctx, pool_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { s.pool.dhcp = lp_cfg_read_bool(c); });
     }},
};

}  // namespace

// An empty protocol list afterwards means any protocol, whether the field was left out or held a
// 0. So {6, 17} stays as it is, {0} is emptied silently, and {6, 0} is emptied with the warning.
void ___lpcfg_auto_parse__netobj(rctx_t& ctx, LPCFG::netobj_t& object) {
    lp_cfg_check_type(ctx, "netobj");
    netobj_state_t state{object, word_t()};
    lp_cfg_read_fields(ctx, kNetobjFields, state);
    // Protocol 0 means any: the list is emptied, with a warning when other
    // protocols were written beside it.
    bool any = false;
    for (uint8_t p : object.protocol) any = any || p == 0;
    if (any) {
        if (object.protocol.size() > 1) {
            // A copy of the context is pointed at the "protocol" field, leaving the caller's own
            // position and field as they were.
            rctx_t at = ctx;
            at.field = state.protocol_field;
            lp_cfg_ctx_warning(at, LOG_MSG_LP_LOCAL_POLICY_PARSE_WARNING_PROTOCOL_VALUE_0);
        }
        object.protocol.clear();
    }
}

void ___lpcfg_auto_parse__netpeer(rctx_t& ctx, LPCFG::netpeer_t& peer) {
    lp_cfg_check_type(ctx, "netpeer");
    lp_cfg_read_fields(ctx, kNetpeerFields, peer);
}

void ___lpcfg_auto_parse__netip(rctx_t& ctx, LPCFG::netip_t& ip) {
    lp_cfg_check_type(ctx, "netip");
    lp_cfg_read_fields(ctx, kNetipFields, ip);
}

void ___lpcfg_auto_parse__ip4_encap(rctx_t& ctx, LPCFG::ip4_encap_t& encap) {
    lp_cfg_check_type(ctx, "ip4_encap");
    lp_cfg_read_fields(ctx, kEncapFields, encap);
}

// The word is split at ":" or "-" into groups of one or two hexadecimal
// digits, one byte each; fewer than six groups fill the leading bytes.
void ___lpcfg_auto_parse__macaddr(rctx_t& ctx, LPCFG::macaddr_t& address) {
    const word_t word = lp_cfg_read_extref(ctx);
    // Groups are collected here first, so address is not touched until the whole word has been
    // accepted.
    uint8_t bytes[6];
    unsigned groups = 0;
    const char* p = word.begin;
    for (;;) {
        // Each group starts afresh: for "1a" value goes from 0x1 to 0x1a, and a single "a" gives
        // 0x0a.
        unsigned digits = 0, value = 0;
        while (p < word.end && *p != ':' && *p != '-') {
            const int d = hexcodec::digitValue(*p++);
            // A third digit is refused before it is shifted in, so value cannot exceed 0xFF.
            if (d < 0 || ++digits > 2) lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_EXPECTED);
            value = value << 4 | static_cast<unsigned>(d);
        }
        // No digits means an empty word, a leading or trailing separator, or two in a row. The
        // test on groups must precede the store below, or a seventh group would be written past
        // the end of bytes.
        if (digits == 0 || groups == 6) lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_EXPECTED);
        bytes[groups++] = static_cast<uint8_t>(value);
        if (p == word.end) break;
        ++p;  // the separator; a group must follow it
    }
    // Bytes beyond the last group keep what address held before: "00:11:22" sets only the first
    // three.
    for (unsigned i = 0; i < groups; ++i) address.bytes[i] = bytes[i];
}

// Turns an interface name into its index in the policy's interfaces_ list, adding the name if it
// is new. The same name therefore gives the same index wherever it is written, and indices already
// handed out hold as long as the list only grows at its end.
void ___lpcfg_auto_parse__ifalias(rctx_t& ctx, uint32_t& index) {
    const word_t word = lp_cfg_read_extref(ctx);
    // Needs reader.policy, which lp_cfg_parse sets before it reads any section.
    std::vector<std::string>& names = ctx.reader.policy->interfaces_;
    for (size_t i = 0; i < names.size(); ++i) {
        if (word.equal(names[i].data(), names[i].size())) {
            index = static_cast<uint32_t>(i);
            return;
        }
    }
    // The size is taken before the push, so it is the position the new name will occupy: with two
    // names present, the third gets index 2.
    index = static_cast<uint32_t>(names.size());
    names.push_back(word.str());
}

void ___lpcfg_auto_parse__ip_pool(rctx_t& ctx, LPCFG::cfg_pool_t& pool) {
    lp_cfg_check_type(ctx, "ip_pool");
    pool_state_t state{pool, word_t()};
    lp_cfg_read_fields(ctx, kPoolFields, state);
    // 0.0.0.0 is never handed out, nor the broadcast of all addresses.
    for (LPCFG::IPRange_t& range : pool.ip) {
        // Written back through the reference, so 0.0.0.0..0.0.0.9 is stored as 0.0.0.1..0.0.0.9.
        if (range.first == 0) range.first = 1;
        if (range.last < range.first || range.last == 0 || range.last == 0xFFFFFFFFu) {
            rctx_t at = ctx;
            at.field = state.ip_field;
            lp_cfg_ctx_error(at, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_IKE_CFG_POOL);
        }
    }
}
