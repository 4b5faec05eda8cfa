// Bundle creation: the contexts of a new bundle, their load into the packet
// module, the kernel bundle on the policy filter, the routes and the
// insertion into the storage.
#include "sadb/sadb_create.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <time.h>

#include "cp/cryptofront.h"
#include "filtdb/filtdb.h"
#include "hexcodec.h"
#include "ike/ike_alg.h"
#include "iputils.h"
#include "kernel/kern_calls.h"
#include "policy/lp_cfg_queries.h"
#include "policy/lp_cfg_services.h"
#include "rri/rri.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_keyfile.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_sel.h"
#include "settingstore/server.h"

namespace LPSADB {

namespace {

// The engine's crypto handle is an untyped pointer to a CP_ALG_INSTANCE. This cast does not check
// for null; the helpers below do so before they call it.
const CP_ALG_INSTANCE* instance(IkeCryptoHandle handle) { return static_cast<const CP_ALG_INSTANCE*>(handle); }
uint64_t khandle(IkeCryptoHandle handle) { return handle != nullptr ? instance(handle)->khandle : 0; }
bool multicore(IkeCryptoHandle handle) {
    return handle != nullptr && (instance(handle)->info.Flags & CP_FLAG_MULTICORE) != 0;
}
std::string instance_name(IkeCryptoHandle handle) {
    // The name is read up to the size of its field, so a name that fills the field without a
    // terminating zero is not read past its end.
    if (handle == nullptr) return std::string();
    const char* name = instance(handle)->info.Name;
    return std::string(name, strnlen(name, sizeof instance(handle)->info.Name));
}

// A protocol counts as negotiated when both directions have an SPI; a slot with one SPI at 0 gets
// no pair in the bundle.
bool present(const IkeIPsecSa::Slot& slot) { return slot.spi[0] != 0 && slot.spi[1] != 0; }

// The SA's lifetimes; the traffic limits come in KiB.
void fill_lifetimes(kern_sa_context_t& c, const IkeIPsecSa::Slot& sa) {
    c.hard_time = sa.hard.seconds;
    c.soft_time = sa.soft.seconds;
    // KiB become bytes by a shift of 10: a limit of 100 gives 102400. A limit of 0 stays 0 and
    // leaves CTX_HARD_BYTES unset.
    c.hard_bytes = sa.hard.bytes << 10;
    c.soft_bytes = sa.soft.bytes << 10;
    if (c.hard_bytes != 0) c.flags |= CTX_HARD_BYTES;
}

// Replaces the two-bit field at bits 15 and 16: value 1 gives 0x8000, value 2 gives 0x10000, 0
// clears both. The value must be 0 to 3, since a larger one would spill into the bits above.
void set_bits_15_16(kern_sa_context_t& c, uint32_t value) { c.flags = (c.flags & ~CTX_BITS_15_16) | (value << 15); }
// The old UDP bits go first, so the plain and the old encapsulation form cannot both be set in one
// context.
void set_udp_bits(kern_sa_context_t& c, uint32_t bit) { c.flags = (c.flags & ~CTX_UDP_BITS) | bit; }

// Steps 1 to 3 of both per-protocol fills.
void fill_common(kern_sa_context_t& c, uint8_t proto, const IkeIPsecSa::Slot& sa, unsigned direction,
                 uint32_t& replay_window) {
    // Slot arrays put the outbound entry at 0 and the inbound one at 1, for SPIs as for crypto
    // handles. The log level of 3 is provisional: finish_pair overwrites it with the rule's level.
    c.proto = proto;
    c.log_level = 3;
    c.spi = direction == DIR_IN ? sa.spi[1] : sa.spi[0];
    fill_lifetimes(c, sa);
    const uint32_t window = LPARAMS::server.IKE.IPSEC_ANTI_REPLAY_WINDOW.getValue();
    // The field is cleared before the window is tested, so a configured window of 0 leaves both
    // the replay bits and the window size at 0.
    c.flags &= ~CTX_REPLAY_BITS;
    if (window == 0) {
        replay_window = 0;
        return;
    }
    c.flags |= (sa.words[4] == 2 ? 2u : 1u) << CTX_REPLAY_SHIFT;  // 2: extended sequence numbers
    replay_window = window;
}

// A name of the engine's table, or the instances' names when it has none.
std::string algorithm_name(const char* (*name)(uint32_t, const char*), uint32_t id, IkeCryptoHandle in,
                           IkeCryptoHandle out) {
    // Id 0 and ids the table does not know fall through to the instances' own names. Both
    // directions are joined as "A / B" when they differ; equal names are given once, and two null
    // handles give an empty text.
    const char* known = id != 0 ? name(id, nullptr) : nullptr;
    if (known != nullptr) return known;
    std::string text = instance_name(in);
    const std::string other = instance_name(out);
    if (other != text) text += " / " + other;
    return text;
}

// The pair's rule text, log level and names from the policy and the SA.
void finish_pair(sa_pair_t* pair, sa_bundle_t* bundle, const IPSEC_RULE_ID& rule, uint32_t set, uint32_t lp_proto,
                 const IkeIPsecSa::Slot& sa) {
    // The level starts at -1, so a rule without an entry for this protocol stores 0xFFFFFFFF in
    // the unsigned log_level of both contexts.
    __log_level level{-1};
    (void)LPCFG::lpGetIPsecRuleProto(rule, set, lp_proto, &pair->rule_text, &level);  // none: "undefined", -1
    for (kern_sa_context_t* c : {&pair->in, &pair->out}) {
        // The contexts borrow the pair's string and do not own a copy. The text must be filled in
        // before this line and stay unchanged for as long as a context may be read.
        c->rule_text = pair->rule_text.c_str();
        c->log_level = static_cast<uint32_t>(level.level);
    }
    pair->rekey_spi = 0;  // the engine's record names no replaced SA
    // The order differs from the slot's: transforms holds cipher, integrity, compression, taken
    // from words 2, 1 and 3.
    pair->transforms[0] = sa.words[2];
    pair->transforms[1] = sa.words[1];
    pair->transforms[2] = sa.words[3];
    // Taken from the bundle, so describe_bundle must have run first.
    pair->created = bundle->created;
    // This also marks ownership: owns_ipcomp compares this field with the bundle, which is how a
    // shared IPcomp pair is told from one of the bundle's own.
    pair->bundle = bundle;
}

// Context addresses are in network order, while ip2str is given host order, hence the ntohl.
std::string dotted(uint32_t network_order) {
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(ntohl(network_order), text);
}

// Encodes the value's bytes as they lie in memory. An SPI therefore reads as it does in the
// packet, but on a little-endian machine flags of 0x1 read as 01000000.
std::string hex_bytes(uint32_t value) { return hexcodec::encode(&value, sizeof value); }

}  // namespace

// Works on a context already copied from the shared one, adding what is particular to AH. A
// missing integrity handle leaves auth_handle at 0, while the ICV length still comes from the
// engine's table by the integrity id in words[1].
void lp_sadb_ah_context_fill_(kern_sa_context_t& c, const IkeIPsecSa::Slot& sa, unsigned direction) {
    fill_common(c, PROTO_AH, sa, direction, c.replay_window);
    const IkeCryptoHandle integrity = sa.crypto[direction == DIR_IN ? 1 : 0];
    c.auth_handle = khandle(integrity);
    c.icv_len = static_cast<uint8_t>(ikeCryptoOutLen(sa.words[1]));
    if (multicore(integrity)) c.flags |= CTX_MULTICORE;
}

void lp_sadb_esp_context_fill_(kern_sa_context_t& c, const IkeIPsecSa::Slot& sa, unsigned direction) {
    fill_common(c, PROTO_ESP, sa, direction, c.replay_window);
    // The integrity field ends as 0 for no integrity, 1 for a cipher that brings its own ICV, or 2
    // for a separate integrity algorithm.
    c.flags &= ~CTX_INTEG_BITS;
    const IkeCryptoHandle cipher = sa.crypto[direction == DIR_IN ? 1 : 0];
    // ESP slots hold four handles: the ciphers at 0 (out) and 1 (in), the integrity algorithms at
    // 2 (out) and 3 (in).
    const IkeCryptoHandle integrity = sa.crypto[direction == DIR_IN ? 3 : 2];
    c.cipher_handle = khandle(cipher);
    if (cipher != nullptr) {
        // The provider's descriptor carries no IV length: the engine's table gives it.
        c.iv_len = static_cast<uint16_t>(ikeCryptoIVLen(sa.words[2]));
        c.block_len = static_cast<uint16_t>(instance(cipher)->info.Blocklen);
        // With this type bit set the ICV length is looked up by the cipher's id, words[2], not by
        // the integrity id.
        if (instance(cipher)->info.Type & 0x40) {
            c.flags |= 1u << CTX_INTEG_SHIFT;
            c.icv_len = static_cast<uint8_t>(ikeCryptoOutLen(sa.words[2]));
        }
    }
    if (integrity != nullptr) {
        // A separate integrity algorithm takes precedence over the cipher's own. The field must be
        // cleared here, as 1 and 2 joined by OR would give 3; the ICV length is replaced along
        // with it.
        c.flags = (c.flags & ~CTX_INTEG_BITS) | 2u << CTX_INTEG_SHIFT;
        c.auth_handle = khandle(integrity);
        c.icv_len = static_cast<uint8_t>(ikeCryptoOutLen(sa.words[1]));
    }
    // Each algorithm in use must support multicore. A null integrity handle does not prevent the
    // flag, but a null cipher does, since multicore is false for null.
    if (multicore(cipher) && (integrity == nullptr || multicore(integrity))) c.flags |= CTX_MULTICORE;
}

namespace {

// The bundle's own fields: its filter, rule and mode, their names, the PFS group.
void describe_bundle(sa_bundle_t* b, const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeIPsecEncap& encap,
                     const IkeTrSel& selectors, const IkeIPsecSa::Slot& ah_sa, const IkeIPsecSa::Slot& esp_sa,
                     bool has_esp) {
    b->filter = filter;
    b->rule = rule;
    b->mode = encap.mode;
    b->flags = encap.flags;
    // The bundle keeps addresses and ports in host order; fill_shared_contexts converts them for
    // the kernel contexts.
    b->local = IkeIpPort(encap.localAddr, encap.localPort);
    b->remote = encap.remote;
    b->created = static_cast<uint32_t>(time(nullptr));
    b->trsel = selectors;
    LPCFG::lpGetFilterName(filter, b->filter_name);
    LPCFG::lpGetIPsecRuleName(rule, &b->rule_name);

    // ESP's group is preferred when the bundle has ESP, otherwise AH's is taken. Group 0 leaves
    // the text empty, and 1 stands for keys taken from the IKE SA, not for a Diffie-Hellman group.
    b->pfs_group = has_esp ? esp_sa.words[5] : ah_sa.words[5];
    b->pfs_text.clear();
    if (b->pfs_group == 1)
        b->pfs_text = "from IKE SA";
    else if (b->pfs_group != 0)
        algnameWrap(b->pfs_text, algnameDh, b->pfs_group);
}

// What the contexts of every protocol share: references, addresses and
// ports, the leased address, the tunnel's DF and TOS; true in tunnel mode.
bool fill_shared_contexts(kern_sa_context_t& in, kern_sa_context_t& out, sa_bundle_t* b, const IPSEC_RULE_ID& rule,
                          uint64_t idref, uint64_t saref, const IkeIPsecEncap& encap, const TLogIdent& ident) {
    if (encap.flags & 0x02) in.dpd_idle = out.dpd_idle = LPARAMS::server.IKE.DPD_IDLE_TIME.getValue();
    // This is an assignment, so it must stay ahead of the lines below that add flags to the
    // outbound context.
    out.flags = CTX_OUTBOUND;
    in.ike_saref = out.ike_saref = in.dpd_saref = out.dpd_saref = saref;

    // The leased address comes in host order, and 0 means none. The bundle keeps it so, because
    // sadbCreateSaBundle later uses it to decide on an extra route, while the contexts get it in
    // network order.
    const uint32_t leased = LPCFG::ike_cfg_server_get_client_addr(idref, IPSEC_RULE_ID_INVALID, &ident);
    b->ikecfg_addr = leased;
    if (leased != 0) {
        in.ikecfg_addr = out.ikecfg_addr = htonl(leased);
        // Bits 15 and 16 depend on the direction: inbound, 1 marks a leased address; outbound, the
        // tunnel code below uses them for the DF choice.
        set_bits_15_16(in, 1);
    }
    in.local_addr = out.local_addr = htonl(encap.localAddr);
    in.remote_addr = out.remote_addr = htonl(encap.remote.address);
    in.local_port = out.local_port = htons(encap.localPort);
    in.remote_port = out.remote_port = htons(encap.remote.port);
    if (encap.flags & 0x10) in.flags |= CTX_ENCAP_FLAG_10, out.flags |= CTX_ENCAP_FLAG_10;
    // Odd modes are tunnel modes: 1, 17 and 33 pass this test, while 2, 18 and 34 do not.
    const bool tunnel = (encap.mode & 1) != 0;
    if (tunnel) {
        in.flags |= CTX_TUNNEL;
        out.flags |= CTX_TUNNEL;
        const LPCFG::tunnel_t t = LPCFG::get_rule_ipsec_tunnel(rule, encap.localAddr, encap.remote.address);
        // A DF setting that is neither SET nor CLEAR leaves the field at 0. The outbound TOS is
        // written just when the rule does not ask for it to be copied.
        if (t.df_bit == LPCFG::tunnel_t::SET) set_bits_15_16(out, 2);
        if (t.df_bit == LPCFG::tunnel_t::CLEAR) set_bits_15_16(out, 1);
        if (!t.tos_copy) {
            out.flags |= CTX_EXPLICIT_TOS;
            out.tos = t.tos;
        }
    }
    return tunnel;
}

void init_ah_pair(sa_bundle_t* b, const kern_sa_context_t& in, const kern_sa_context_t& out,
                  const IkeIPsecSa::Slot& ah_sa, bool has_esp, const IPSEC_RULE_ID& rule, uint32_t set) {
    // The pair index of 0 is a placeholder. The real one depends on the bundle index, which
    // sadbCreateSaBundle draws after the pairs are built.
    sa_pair_t* p = b->ah = new sa_pair_t(0);
    p->in = in;
    p->out = out;
    lp_sadb_ah_context_fill_(p->in, ah_sa, DIR_IN);
    lp_sadb_ah_context_fill_(p->out, ah_sa, DIR_OUT);
    // With AH and ESP together, the inbound CTX_OUTER mark goes to AH and the outbound one to ESP.
    // A protocol without the other carries it in both directions. init_esp_pair holds the other
    // half of this rule, so change both together.
    p->in.flags |= CTX_OUTER;
    if (!has_esp) p->out.flags |= CTX_OUTER;
    finish_pair(p, b, rule, set, LPCFG::LP_PROTO_AH, ah_sa);
    // AH's integrity name is stored in enc_name; auth_name stays empty for this pair.
    p->enc_name = algorithm_name(algnameIntegrity, ah_sa.words[1], ah_sa.crypto[1], ah_sa.crypto[0]);
}

// ESP's pair, with its UDP encapsulation by mode.
void init_esp_pair(sa_bundle_t* b, const kern_sa_context_t& in, const kern_sa_context_t& out,
                   const IkeIPsecSa::Slot& esp_sa, bool has_ah, const IkeIPsecEncap& encap, const IPSEC_RULE_ID& rule,
                   uint32_t set) {
    sa_pair_t* p = b->esp = new sa_pair_t(0);
    p->in = in;
    p->out = out;
    lp_sadb_esp_context_fill_(p->in, esp_sa, DIR_IN);
    lp_sadb_esp_context_fill_(p->out, esp_sa, DIR_OUT);
    const uint8_t mode = encap.mode;
    // TFC padding concerns sending, so just the outbound context gets the flag, and just in modes
    // 1 and 17.
    if ((mode == 1 || mode == 17) && (encap.flags & 0x20)) p->out.flags |= CTX_TFC;
    // In modes 1 and 2 the outbound SA stays without UDP encapsulation. The inbound one accepts it
    // when the exchange had a port on either side, and then also records the original addresses.
    if (mode == 1 || mode == 2) {
        if (encap.localPort != 0 || encap.remote.port != 0) {
            p->in.orig_local_addr = htonl(encap.localAddr);
            p->in.orig_remote_addr = htonl(encap.remote.address);
            set_udp_bits(p->in, CTX_ESP_IN_UDP);
        }
    } else if (mode == 17 || mode == 18) {
        // Modes 17 and 18 use UDP in both directions whatever the ports are, so both contexts get
        // the original addresses.
        for (kern_sa_context_t* c : {&p->in, &p->out}) {
            c->orig_local_addr = htonl(encap.localAddr);
            c->orig_remote_addr = htonl(encap.remote.address);
            set_udp_bits(*c, CTX_ESP_IN_UDP);
        }
    } else if (mode == 33 || mode == 34) {
        // The old UDP form sets its flag in both directions but leaves the original addresses at
        // zero.
        set_udp_bits(p->in, CTX_ESP_IN_UDP_OLD);
        set_udp_bits(p->out, CTX_ESP_IN_UDP_OLD);
    }
    if (encap.flags & 0x04) p->in.flags |= CTX_UDP_ENCAP_FLAG, p->out.flags |= CTX_UDP_ENCAP_FLAG;
    p->out.flags |= CTX_OUTER;
    if (!has_ah) p->in.flags |= CTX_OUTER;
    finish_pair(p, b, rule, set, LPCFG::LP_PROTO_ESP, esp_sa);
    p->enc_name = algorithm_name(algnameCipher, esp_sa.words[2], esp_sa.crypto[1], esp_sa.crypto[0]);
    // The table gives bytes: a key of 32 bytes adds "(256 bit)" to the name. A length of 0 adds
    // nothing.
    if (const uint32_t bits = algKeyLen(esp_sa.words[2]) * 8) {
        char text[24];
        snprintf(text, sizeof text, "(%u bit)", bits);
        p->enc_name += text;
    }
    if (esp_sa.words[1] != 0)
        p->auth_name = algorithm_name(algnameIntegrity, esp_sa.words[1], esp_sa.crypto[3], esp_sa.crypto[2]);
}

// IPComp's pair, or the one of the same CPI a rekeyed bundle keeps sharing.
void init_ipcomp_pair(const write_lock_t& lock, sa_bundle_t* b, const kern_sa_context_t& in,
                      const kern_sa_context_t& out, const IkeIPsecSa::Slot& comp_sa, bool tunnel,
                      const IPSEC_RULE_ID& rule, uint32_t set, const TLogIdent& ident) {
    // The inbound CPI is the key of the lookup, which the caller's write lock keeps valid until
    // the bundle is inserted.
    const uint32_t cpi = comp_sa.spi[1];
    sa_pair_t* shared = lock.sa_pair_get_by_in_ident(PROTO_IPCOMP, cpi);
    if (verbose_on())
        log_info(std::string("lp_sadb_sa_bundle_init_ ipcomp rekey spi: ") + spi_text(PROTO_IPCOMP, cpi) +
                     (shared != nullptr ? " found" : " not found"),
                 ident);
    if (shared != nullptr) {
        // The shared pair keeps its bundle field, its indexes and its contexts. This bundle is
        // therefore not its owner and later skips loading it, but still names its SAs in the
        // kernel bundle.
        b->ipcomp = shared;
        return;
    }
    sa_pair_t* p = b->ipcomp = new sa_pair_t(0);
    p->in = in;
    p->out = out;
    // The contexts start as copies of the shared ones, so this loop also has to take out what does
    // not apply to IPcomp.
    for (unsigned direction : {DIR_IN, DIR_OUT}) {
        kern_sa_context_t& c = direction == DIR_IN ? p->in : p->out;
        const IkeCryptoHandle comp = comp_sa.crypto[direction == DIR_IN ? 1 : 0];
        c.proto = PROTO_IPCOMP;
        c.log_level = 3;
        c.spi = direction == DIR_IN ? comp_sa.spi[1] : comp_sa.spi[0];
        fill_lifetimes(c, comp_sa);
        c.flags |= CTX_IPCOMP | CTX_OUTER;
        if (multicore(comp)) c.flags |= CTX_MULTICORE;
        c.comp_handle = khandle(comp);
        // Tunnel mode is shown by CTX_IPCOMP_TUNNEL in place of CTX_TUNNEL. The leased-address
        // bits are cleared inbound, while the outbound context keeps its DF choice.
        c.flags &= ~CTX_TUNNEL;
        if (direction == DIR_IN) set_bits_15_16(c, 0);
        // The copied dead peer detection values are removed, so an IPcomp context carries neither
        // an idle time nor an IKE SA reference for it.
        c.dpd_idle = 0;
        c.dpd_saref = 0;
        if (tunnel) c.flags |= CTX_IPCOMP_TUNNEL;
    }
    finish_pair(p, b, rule, set, LPCFG::LP_PROTO_IPCOMP, comp_sa);
    p->enc_name = algorithm_name(algnameCompression, comp_sa.words[3], comp_sa.crypto[1], comp_sa.crypto[0]);
}

}  // namespace

// Builds the bundle and its pairs in memory and loads nothing into the kernel. The order matters:
// describe_bundle sets the creation time the pairs copy, and the shared contexts must be complete
// before each pair copies them. The lock parameter shows that the caller holds the write lock,
// which the search for a shared CPI needs.
bool lp_sadb_sa_bundle_init_(const write_lock_t& lock, sa_bundle_t* b, const FILTER_ID& filter,
                             const IPSEC_RULE_ID& rule, uint64_t idref, uint64_t saref, const IkeIPsecEncap& encap,
                             const IkeTrSel& selectors, const IkeIPsecSa& sas, const TLogIdent& ident) {
    const IkeIPsecSa::Slot& ah_sa = sas.slots[SA_SLOT_AH];
    const IkeIPsecSa::Slot& esp_sa = sas.slots[SA_SLOT_ESP];
    const IkeIPsecSa::Slot& comp_sa = sas.slots[SA_SLOT_IPCOMP];
    const bool has_ah = present(ah_sa), has_esp = present(esp_sa), has_ipcomp = present(comp_sa);

    describe_bundle(b, filter, rule, encap, selectors, ah_sa, esp_sa, has_esp);
    kern_sa_context_t in{}, out{};
    const bool tunnel = fill_shared_contexts(in, out, b, rule, idref, saref, encap, ident);

    // The policy is asked for a protocol's entry within the whole combination, so the set must be
    // complete before the first pair is made.
    uint32_t set = 0;
    if (has_ah) set |= LPCFG::LP_PROTO_AH;
    if (has_esp) set |= LPCFG::LP_PROTO_ESP;
    if (has_ipcomp) set |= LPCFG::LP_PROTO_IPCOMP;

    if (has_ah) init_ah_pair(b, in, out, ah_sa, has_esp, rule, set);
    if (has_esp) init_esp_pair(b, in, out, esp_sa, has_ah, encap, rule, set);
    if (has_ipcomp) init_ipcomp_pair(lock, b, in, out, comp_sa, tunnel, rule, set, ident);
    return true;
}

// The address text shows local then remote for both directions, so for an inbound SA the arrow
// does not show the way the packets travel.
std::string context_text(const kern_sa_context_t& c) {
    std::string text = "(#" + std::to_string(c.sa_idx) + "): SPI " + hex_bytes(c.spi) + ", flags " +
                       hex_bytes(c.flags) + ", addrs " + dotted(c.local_addr) + ":" +
                       std::to_string(ntohs(c.local_port)) + "->" + dotted(c.remote_addr) + ":" +
                       std::to_string(ntohs(c.remote_port)) + ", origs " + dotted(c.orig_local_addr) + "->" +
                       dotted(c.orig_remote_addr);
    if (c.ikecfg_addr != 0) text += ", ikecfg " + dotted(c.ikecfg_addr);
    text += ", ll: " + std::to_string(c.log_level);
    return text;
}

namespace {

// The kernel SA holds the direction's instances from its load on (the
// module takes them over): the engine's instances name them no more.
void hand_over(const IkeIPsecSa::Slot& sa, unsigned direction, bool esp) {
    // Clearing khandle changes the instance behind a const slot. From then on khandle() returns 0
    // for it, so the contexts must be filled before the load. The integrity handles are looked at
    // for ESP alone.
    const unsigned at = direction == DIR_IN ? 1 : 0;
    for (IkeCryptoHandle h : {sa.crypto[at], esp ? sa.crypto[2 + at] : nullptr})
        if (h != nullptr) static_cast<CP_ALG_INSTANCE*>(h)->khandle = 0;
}

}  // namespace

namespace {

// The module's SA indexes of a pair's two contexts.
void set_sa_indexes(sa_pair_t* p, uint32_t pair_index) {
    // Bundle 5 with ESP in slot 2 has pair index 22, hence SA 44 inbound and 45 outbound;
    // sa_idx_bundle(45) leads back to 5.
    p->in.sa_idx = pair_index * 2;
    p->out.sa_idx = pair_index * 2 + 1;
}

bool pair_load(sa_pair_t* p, uint32_t pair_index, const IkeIPsecSa::Slot& sa, const TLogIdent& ident,
               const filtw_bundle_push_t* push, bool* pushed) {
    const char* name = proto_name(p->proto());
    // The notice is written before the index is reset, so its text still names the SA. An index of
    // 0 then tells kill_loaded that there is nothing to kill.
    auto refused = [&](const char* direction, kern_sa_context_t& c) {
        TLogMessage m(LOG_MSG_LPSADB_FAILED_LOAD_IPSEC_SA, ident);
        m.addStr(p->rule_text);
        m.addStr(std::string(name) + direction + context_text(c));
        c.sa_idx = 0;
        return false;
    };
    const bool esp = p->proto() == PROTO_ESP;
    set_sa_indexes(p, pair_index);
    // Both directions in one round trip to the module: a refused inbound
    // context leaves the outbound one loaded, which the caller's rollback
    // kills with the rest (its index stays set for that).
    const kern_sa_context_t* const contexts[2] = {&p->in, &p->out};
    bool loaded[2];
    if (push != nullptr)
        mrv_sadb_add_sas_then_push(contexts, loaded, 2, *push, pushed);
    else
        mrv_sadb_add_sas(contexts, loaded, 2);
    // Handed over per direction and before the failure checks, because a direction that did load
    // belongs to the kernel even when the other was refused.
    if (loaded[0]) hand_over(sa, DIR_IN, esp);
    if (loaded[1]) hand_over(sa, DIR_OUT, esp);
    if (!loaded[0]) {
        // When both are refused, the outbound index is cleared here, as the notice and the reset
        // below cover just the inbound context.
        if (!loaded[1]) p->out.sa_idx = 0;
        return refused(" In ", p->in);
    }
    // The inbound SA is loaded at this point and keeps its index, so that the caller's rollback
    // finds it.
    if (!loaded[1]) return refused(" Out ", p->out);
    if (verbose_on())
        log_info(std::string(name) + " contexts loaded to kernel (#" + std::to_string(pair_index) + "): rule: " +
                     p->rule_text + " \\\n\tIn " + context_text(p->in) + " \\\n\tOut " + context_text(p->out),
                 ident);
    return true;
}

}  // namespace

bool lp_sadb_sa_pair_load_to_kernel_(sa_pair_t* p, uint32_t pair_index, const IkeIPsecSa::Slot& sa,
                                     const TLogIdent& ident) {
    return pair_load(p, pair_index, sa, ident, nullptr, nullptr);
}

bool lp_sadb_sa_pair_load_to_kernel_(sa_pair_t* p, uint32_t pair_index, const IkeIPsecSa::Slot& sa,
                                     const TLogIdent& ident, const filtw_bundle_push_t& push, bool* pushed) {
    return pair_load(p, pair_index, sa, ident, &push, pushed);
}

void lp_sadb_bundle_to_kbundle_(const sa_bundle_t& b, const kern_sel_block_t& selectors, kbundle_t& out) {
    uint32_t n = 0;
    // Entries are packed without gaps, in the order IPcomp, ESP, AH. Bundle 5 with ESP and AH
    // gives out_sa 45, 43 and in_sa 44, 42. The SA indexes must be set by now, including those of
    // a shared IPcomp pair.
    for (const sa_pair_t* p : {b.ipcomp, b.esp, b.ah}) {
        if (p == nullptr) continue;
        out.out_sa[n] = p->out.sa_idx;
        out.in_sa[n] = p->in.sa_idx;
        ++n;
    }
    out.bundle.sa_count = n;
    // These pointers lead into the same kbundle_t, so the record must not be copied or moved
    // before the push has used it.
    out.bundle.out_sa = out.out_sa;
    out.bundle.in_sa = out.in_sa;
    out.bundle.sel = selectors;
    out.bundle.flags = 0;
}

namespace {

// What a failed creation loaded goes again: the kills run after the lock.
void kill_loaded(sa_bundle_t* b) {
    struct {
        sa_pair_t* pair;
        const char* in;
        const char* out;
    } order[] = {{b->ipcomp, "sadbCreateSaBundle ipcomp in", "sadbCreateSaBundle ipcomp out"},
                 {b->esp, "sadbCreateSaBundle esp in", "sadbCreateSaBundle esp out"},
                 {b->ah, "sadbCreateSaBundle ah in", "sadbCreateSaBundle ah out"}};
    for (const auto& o : order) {
        // Pairs that were not reached still have zero indexes from their empty contexts, so a
        // failure at any stage can use this same loop.
        if (o.pair == nullptr) continue;
        if (o.pair->in.sa_idx != 0) lp_sadb_mrv_sa_kill(o.pair->in.sa_idx, o.in);
        if (o.pair->out.sa_idx != 0) lp_sadb_mrv_sa_kill(o.pair->out.sa_idx, o.out);
    }
}

}  // namespace

bool sadbCreateSaBundle(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer, const uint64_t& ref,
                        const IkeIPsecEncap& encap, const IkeTrSel& selectors, const std::vector<IkeIPsecSa>& sas,
                        const TLogIdent& ident) {
    // Refused before anything is allocated or locked. Of the negotiated SAs, just the first
    // element is used below.
    if (filter == FILTER_ID_INVALID || rule == IPSEC_RULE_ID_INVALID || sas.empty()) return false;
    auto* b = new sa_bundle_t;
    bool loaded = false;
    {
        // Held from the CPI lookup to the insertion, so that no other writer can take the same
        // bundle index or remove the shared IPcomp pair in between.
        write_lock_t lock;
        lp_sadb_sa_bundle_init_(lock, b, filter, rule, peer.idref(), ref, encap, selectors, sas.front(), ident);
        b->index = lock.get_next_index();
        sel_block_t* block = create_bundle_selector_t_(ref, selectors, ident);
        loaded = block != nullptr;
        if (loaded) {
            // The view borrows the block. Each load sets the inbound selector pointer to it and
            // resets it to null afterwards, so no stored context points at the block once it is
            // freed.
            const kern_sel_block_t view = sel_block_view(block);
            const IkeIPsecSa& negotiated = sas.front();
            struct {
                sa_pair_t* pair;
                uint32_t slot;
                const IkeIPsecSa::Slot& sa;
            } pairs[] = {{b->ah, SLOT_AH, negotiated.slots[SA_SLOT_AH]},
                         {b->esp, SLOT_ESP, negotiated.slots[SA_SLOT_ESP]},
                         {b->owns_ipcomp() ? b->ipcomp : nullptr, SLOT_IPCOMP, negotiated.slots[SA_SLOT_IPCOMP]}};
            // The last pair's contexts and the push onto the filter go in one
            // batch: the module runs the push only when both loaded, as it
            // would come after them, and a round trip to it is saved.
            int last = -1;
            // With AH and ESP this ends at 1: AH is loaded by the loop below and ESP goes with the
            // push. It stays -1 when there is no pair to load, as when the bundle holds just a
            // shared IPcomp pair.
            for (int i = 0; i < 3; ++i)
                if (pairs[i].pair != nullptr) last = i;
            // Both stores the pair index and returns it, so each pair must pass through here
            // before it is loaded.
            auto indexed = [&](const auto& e) { return e.pair->index = b->index * 4 + e.slot; };
            // Stops at the first refusal; the pairs loaded up to then are killed after the lock is
            // released.
            for (int i = 0; i < last && loaded; ++i) {
                const auto& e = pairs[i];
                if (e.pair == nullptr) continue;
                const uint32_t pair_index = indexed(e);
                e.pair->in.selector = &view;
                loaded = lp_sadb_sa_pair_load_to_kernel_(e.pair, pair_index, e.sa, ident);
                e.pair->in.selector = nullptr;
            }
            // Nothing is left to load, so the bundle is pushed on its own, with the SA indexes the
            // shared pair already has.
            if (loaded && last < 0) {
                kbundle_t kb;
                lp_sadb_bundle_to_kbundle_(*b, view, kb);
                loaded = lp_filtdb_bundle_push(filter, &kb.bundle, ident);
            } else if (loaded) {
                const auto& e = pairs[last];
                const uint32_t pair_index = indexed(e);
                set_sa_indexes(e.pair, pair_index);  // as the load gives them, for the bundle that goes with it
                kbundle_t kb;
                lp_sadb_bundle_to_kbundle_(*b, view, kb);
                e.pair->in.selector = &view;
                bool sent = false;
                const bool pushed =
                    lp_filtdb_bundle_push_with(filter, &kb.bundle, ident, [&](const filtw_bundle_push_t& push) {
                        // Records that the filter database called back at all, which its result
                        // alone would not tell apart from a failed push.
                        sent = true;
                        bool ran = false;
                        loaded = lp_sadb_sa_pair_load_to_kernel_(e.pair, pair_index, e.sa, ident, push, &ran);
                        // The answer has three values: -1 when the contexts were refused, 0 when
                        // they loaded but the push did not run, 1 when both were done.
                        return loaded ? (ran ? 1 : 0) : -1;
                    });
                if (!sent) {
                    // No live filter to push onto: the pair is loaded all the same, then taken back.
                    (void)lp_sadb_sa_pair_load_to_kernel_(e.pair, pair_index, e.sa, ident);
                    loaded = false;
                }
                e.pair->in.selector = nullptr;
                // A loaded pair is not enough: if the push failed, the SAs are taken back as well.
                loaded = loaded && pushed;
            }
            sel_block_free(block);
        }
        if (loaded) {
            // Routes are requested after the kernel has accepted everything, so the failure path
            // has none to withdraw. A leased client address extends the same list.
            b->routes = rri::manager_route_alloc(encap, selectors, ident);
            if (b->ikecfg_addr != 0)
                b->routes = rri::manager_route_alloc_ikecfg(b->routes, b->ikecfg_addr, encap.localAddr,
                                                            encap.remote.address, ident);
            // From here the storage owns the bundle, so this path must not delete it.
            lock.sa_bundle_insert(b, ref, peer, encap.remote, ident);
            lp_sadb_keyfile_write(encap, sas.front());
            return true;
        }
        // A shared IPcomp pair stays with its owner, untouched.
        if (b->ipcomp != nullptr && !b->owns_ipcomp()) b->ipcomp = nullptr;
    }
    // Runs before the delete because it reads the SA indexes from the pairs. A shared IPcomp pair
    // has already been detached, so its owner's SAs are not killed.
    kill_loaded(b);
    delete b;
    return false;
}

}  // namespace LPSADB
