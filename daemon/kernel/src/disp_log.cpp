// The packet-event log: the handlers of disp_in_log and disp_out_log. Each
// checks its payload's form, turns the binary fields into text in buffers on
// its stack and writes one numbered message; a malformed payload writes
// nothing. They run on the listener thread and keep no state.
#include "journal/log_ids.h"
#include "kernel/disp_log.h"

#include <stdio.h>
#include <string.h>

#include "hexcodec.h"
#include "ip4text.h"
#include "iputils.h"
#include "journal/log_queue.h"
#include "kernel/kern_receivers.h"
#include "kernel/kern_records.h"
#include "log_text.h"

namespace {

constexpr uint32_t COOKIE = 20, FILTER_ID = 20, SPI = 4, IFACE = 4, VALUE = 4, SEL_PAIR = 32;
enum : uint8_t { P_ICMP = 1, P_TCP = 6, P_UDP = 17 };
constexpr size_t FW_MESSAGE_MAX = 4095;

uint32_t le32(const uint8_t* p) { return ki_load_le32(p); }
uint64_t le64(const uint8_t* p) { return ki_load_le64(p); }
unsigned be16(const uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }
uint32_t spiOf(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Upper-case hexadecimal of n bytes, NUL-terminated; returns the end.
char* hex(const uint8_t* p, size_t n, char* out) {
    hexcodec::encodeTo(p, n, out);
    out[2 * n] = 0;
    return out + 2 * n;
}

// The dotted text of an address in network order, cut to size as snprintf cuts.
int dotted(char* out, size_t size, const uint8_t* a) {
    char text[IPUtils::kIpTextSize];
    return snprintf(out, size, "%s", IPUtils::ip2str(ip4text::fromBytes(a), text));
}

// The text of a payload that must end with a NUL: true when it starts inside.
bool textAt(const uint8_t* p, uint32_t n, uint32_t at, const char** text) {
    if (at >= n || p[n - 1] != 0) return false;
    *text = reinterpret_cast<const char*>(p + at);
    return true;
}
// The text after the one at `at` (both inside the payload).
bool nextText(const uint8_t* p, uint32_t n, const char* text, const char** next) {
    uint32_t at = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(text) - p) + strlen(text) + 1;
    return textAt(p, n, at, next);
}

struct Iface {
    char text[80];
    // Without the interfaces manager every interface prints as unnamed.
    explicit Iface(const uint8_t* slot) {
        const auto name = kernReceivers().print_logical_itf_name;
        if (name)
            name(text, sizeof text, ki_load_le16(slot));
        else
            snprintf(text, sizeof text, ":");
    }
};

// A packet summary at an offset, when it fits in the payload.
struct Summary {
    uint32_t size = 0;
    char text[DISP_LOG_SUMMARY_TEXT];
    bool read(const uint8_t* p, uint32_t n, uint32_t at, bool inbound) {
        if (at > n || !(size = disp_log_summary_size(p + at, n - at))) return false;
        disp_log_print_summary(p + at, inbound, text, sizeof text);
        return true;
    }
};

// The source of the filter forms: the filter cookie's 16 hexadecimal
// digits, empty when it is 0.
struct FilterSource {
    char text[17] = "";
    explicit FilterSource(const uint8_t* p) {
        static const uint8_t zero[8] = {};
        if (memcmp(p, zero, 8) == 0) return;
        hex(p, 8, text);
    }
};

// The filter tag: "(#%x)" with the dynamic-filter number for a dynamic filter.
struct FilterTag {
    char text[16] = "";
    FilterTag(const uint8_t* filter_id, uint8_t flags) {
        if (flags & 1) snprintf(text, sizeof text, "(#%x)", le32(filter_id + 8));
    }
};

struct Cookie {
    char text[DISP_LOG_COOKIE_TEXT];
    const char* source;
    explicit Cookie(const uint8_t* p) : source(disp_log_cookie_source(p, text)) {}
};

// The packet forms: [cookie], [value], interface, summary, exactly.
bool packetForm(bool inbound, bool with_value, unsigned id, const uint8_t* p, uint32_t n) {
    uint32_t at = (inbound ? COOKIE : 0) + (with_value ? VALUE : 0);
    Summary s;
    if (n < at + IFACE || !s.read(p, n, at + IFACE, inbound) || n != at + IFACE + s.size) return false;
    Iface itf(p + at);
    const char* source = nullptr;
    char cookie[DISP_LOG_COOKIE_TEXT];
    if (inbound) source = disp_log_cookie_source(p, cookie);
    if (with_value)
        add_log_message(source, id, itf.text, s.text, static_cast<int>(le32(p + at - VALUE)));
    else
        add_log_message(source, id, itf.text, s.text);
    return true;
}

// The SA packet forms: cookie, SPI, `extra` bytes, interface, summary, rule text.
struct SaPacket {
    Summary s;
    const char* rule;
    const uint8_t* extra;
    bool read(bool inbound, uint32_t extra_size, const uint8_t* p, uint32_t n) {
        uint32_t at = COOKIE + SPI + extra_size + IFACE;
        extra = p + COOKIE + SPI;
        return n >= at && s.read(p, n, at, inbound) && textAt(p, n, at + s.size, &rule);
    }
};

bool saPacketForm(bool inbound, bool with_value, unsigned id, const uint8_t* p, uint32_t n) {
    SaPacket f;
    if (!f.read(inbound, with_value ? VALUE : 0, p, n)) return false;
    Cookie c(p);
    Iface itf(f.extra + (with_value ? VALUE : 0));
    if (with_value)
        add_log_message(c.source, id, itf.text, f.s.text, spiOf(p + COOKIE), f.rule, static_cast<int>(le32(f.extra)));
    else
        add_log_message(c.source, id, itf.text, f.s.text, spiOf(p + COOKIE), f.rule);
    return true;
}

// cookie, SPI, interface, summary, exactly.
bool saLookupForm(unsigned id, const uint8_t* p, uint32_t n) {
    uint32_t at = COOKIE + SPI + IFACE;
    Summary s;
    if (n < at || !s.read(p, n, at, true) || n != at + s.size) return false;
    Cookie c(p);
    Iface itf(p + COOKIE + SPI);
    add_log_message(c.source, id, itf.text, s.text, spiOf(p + COOKIE));
    return true;
}

// The filter forms after the filter block and `before` bytes (value or SPI):
// interface, summary, flag byte, one unread byte, [action code], rule text.
struct FilterPacket {
    Summary s;
    uint8_t flags = 0;
    const char* rule = nullptr;
    const uint8_t* iface = nullptr;
    bool read(bool inbound, uint32_t before, bool with_action, uint8_t* action, const uint8_t* p, uint32_t n) {
        uint32_t at = FILTER_ID + before + IFACE;
        if (n < at || !s.read(p, n, at, inbound)) return false;
        iface = p + at - IFACE;
        at += s.size;
        if (n < at + 2 + (with_action ? 1 : 0)) return false;
        flags = p[at];
        at += 2;
        if (with_action) *action = p[at++];
        return textAt(p, n, at, &rule);
    }
};

bool filterPacketForm(bool inbound, bool with_value, unsigned id, const uint8_t* p, uint32_t n) {
    FilterPacket f;
    if (!f.read(inbound, with_value ? VALUE : 0, false, nullptr, p, n)) return false;
    FilterSource src(p);
    FilterTag tag(p, f.flags);
    Iface itf(f.iface);
    if (with_value)
        add_log_message(src.text, id, itf.text, f.s.text, f.rule, tag.text, static_cast<int>(le32(p + FILTER_ID)));
    else
        add_log_message(src.text, id, itf.text, f.s.text, f.rule, tag.text);
    return true;
}

// The message of each action code of the filter-action form.
const unsigned k_action_messages[] = {LOG_MSG_DRV_DROP_RULE_ACTION,
                                      LOG_MSG_DRV_PASS_RULE_ACTION,
                                      LOG_MSG_DRV_DROP_DROP_NON_IPSEC,
                                      LOG_MSG_DRV_DROP_ERROR_FIREWALL_PROCEDURE,
                                      LOG_MSG_DRV_DROP_FIREWALL_PROCEDURE_RULE,
                                      LOG_MSG_DRV_PASS_FIREWALL_PROCEDURE_RULE,
                                      LOG_MSG_DRV_DROP_EXPIRED_BUNDLE_RULE,
                                      LOG_MSG_DRV_DROP_DROP_BUNDLE_RULE,
                                      LOG_MSG_DRV_PASS_PASS_BUNDLE_RULE,
                                      LOG_MSG_DRV_WAIT_PACKET_PUT_WAIT_AFTER_BUNDLE_REQUEST,
                                      LOG_MSG_DRV_DROP_PACKET_DROPPED_AFTER,
                                      LOG_MSG_DRV_PASS_PACKET_PASSED_THOUGH,
                                      LOG_MSG_DRV_DROP_PACKET_DROPPED_DUE,
                                      LOG_MSG_DRV_WAIT_PACKET_PUT_WAIT_RULE,
                                      LOG_MSG_DRV_WAIT_PERFORM_DELAYED_BUNDLE,
                                      LOG_MSG_DRV_DROP_ERROR_WHILE_BUNDLE,
                                      LOG_MSG_DRV_DROP_OUTGOING_FRAGMENT_DROPPED};

bool filterActionForm(bool inbound, bool with_proc, const uint8_t* p, uint32_t n) {
    FilterPacket f;
    uint8_t action = 0;
    const char* proc = nullptr;
    if (!f.read(inbound, 0, true, &action, p, n) || action >= sizeof k_action_messages / sizeof k_action_messages[0])
        return false;
    if (with_proc && !nextText(p, n, f.rule, &proc)) return false;
    FilterSource src(p);
    FilterTag tag(p, f.flags);
    Iface itf(f.iface);
    // The arguments follow the message, not the form: the firewall-procedure
    // messages (233-235) name a procedure ("" when the form has none), the
    // others do not, so no code can make a message read an argument not given.
    unsigned id = k_action_messages[action];
    if (id >= LOG_MSG_DRV_DROP_ERROR_FIREWALL_PROCEDURE && id <= LOG_MSG_DRV_PASS_FIREWALL_PROCEDURE_RULE)
        add_log_message(src.text, id, itf.text, f.s.text, proc ? proc : "", f.rule, tag.text);
    else
        add_log_message(src.text, id, itf.text, f.s.text, f.rule, tag.text);
    return true;
}

bool filterApplyForm(bool inbound, bool with_proc, unsigned id, const uint8_t* p, uint32_t n) {
    FilterPacket f;
    const char* proc = nullptr;
    if (!f.read(inbound, SPI, false, nullptr, p, n)) return false;
    if (with_proc && !nextText(p, n, f.rule, &proc)) return false;
    FilterSource src(p);
    FilterTag tag(p, f.flags);
    Iface itf(f.iface);
    uint32_t spi = spiOf(p + FILTER_ID);
    if (with_proc)
        add_log_message(src.text, id, itf.text, f.s.text, spi, proc, f.rule, tag.text);
    else
        add_log_message(src.text, id, itf.text, f.s.text, spi, f.rule, tag.text);
    return true;
}

// Firewall messages: rule text, procedure name, message text. The message
// keeps each line break behind a backslash, so a packet cannot forge lines.
bool fwMessageForm(bool inbound, unsigned id, const uint8_t* p, uint32_t n) {
    FilterPacket f;
    const char *proc = nullptr, *text = nullptr;
    if (!f.read(inbound, 0, false, nullptr, p, n) || !nextText(p, n, f.rule, &proc) || !nextText(p, n, proc, &text))
        return false;
    FilterSource src(p);
    FilterTag tag(p, f.flags);
    Iface itf(f.iface);
    char message[FW_MESSAGE_MAX + 1];
    kern_continued_text(text, message, sizeof message);
    add_log_message(src.text, id, itf.text, f.s.text, proc, f.rule, tag.text, message);
    return true;
}

kern_sel_range_t rangeAt(const uint8_t* p) { return {le32(p), le32(p + 4), le32(p + 8), le32(p + 12)}; }
kern_kpair_sel_t pairAt(const uint8_t* p) { return {rangeAt(p), rangeAt(p + 16)}; }

// A new dynamic filter: selectors, parent filter block, new filter's number
// and 4 unread bytes, time to live, interface, summary, flag byte, one
// unread byte, rule text, procedure name.
bool dynFilterForm(bool inbound, bool asymmetric, unsigned id, const uint8_t* p, uint32_t n) {
    uint32_t sel = asymmetric ? 2 * SEL_PAIR : SEL_PAIR;
    const uint8_t* filter = p + sel;
    uint32_t at = sel + FILTER_ID + 8 + 4 + IFACE;
    FilterPacket f;
    Summary& s = f.s;
    if (n < at || !s.read(p, n, at, inbound) || n < at + s.size + 2) return false;
    const char *rule = nullptr, *proc = nullptr;
    if (!textAt(p, n, at + s.size + 2, &rule) || !nextText(p, n, rule, &proc)) return false;
    char selector[4 * (2 * SEL_RANGE_TEXT_MAX + 8)];
    kern_kpair_sel_t first = pairAt(p);
    if (!asymmetric) {
        selector[_print_kpair_sel(&first, 0, selector)] = 0;
    } else {
        kern_kpair_sel_t output = pairAt(p + SEL_PAIR);
        int k = _print_kpair_sel(&output, 1, selector);
        selector[k++] = ',';
        k += _print_kpair_sel(&first, -1, selector + k);
        selector[k] = 0;
    }
    FilterSource src(filter);
    FilterTag tag(filter, p[at + s.size]);
    Iface itf(p + at - IFACE);
    add_log_message(src.text, id, itf.text, s.text, proc, rule, tag.text, le32(filter + FILTER_ID),
                    static_cast<int>(le32(filter + FILTER_ID + 8)), selector);
    return true;
}

bool delDynFilterForm(const uint8_t* p, uint32_t n) {
    if (n < 40) return false;
    add_log_message(nullptr, LOG_MSG_DRV_DYNAMIC_FILTER_DELETED_PACKETS, le32(p),
                    static_cast<unsigned long long>(le64(p + 8)), static_cast<unsigned long long>(le64(p + 16)),
                    static_cast<unsigned long long>(le64(p + 24)), static_cast<unsigned long long>(le64(p + 32)));
    return true;
}

// SA notices: cookie, SPI, `extra` bytes, rule text.
bool saNotice(uint32_t extra, const uint8_t* p, uint32_t n, const char** rule) {
    return n >= COOKIE + SPI + extra + 1 && textAt(p, n, COOKIE + SPI + extra, rule);
}

bool softTraffic(unsigned id, const uint8_t* p, uint32_t n) {
    const char* rule;
    if (!saNotice(8, p, n, &rule)) return false;
    Cookie c(p);
    add_log_message(c.source, id, spiOf(p + COOKIE), rule, static_cast<unsigned long long>(le64(p + COOKIE + SPI)));
    return true;
}

// "A -> B" of two addresses in network order.
struct AddressPair {
    char text[40];
    AddressPair(const uint8_t* a, const uint8_t* b) {
        int k = dotted(text, sizeof text, a);
        k += snprintf(text + k, sizeof text - k, " -> ");
        dotted(text + k, sizeof text - k, b);
    }
};

bool trafficExceeded(bool inbound, unsigned id, const uint8_t* p, uint32_t n) {
    SaPacket f;
    if (!f.read(inbound, 8, p, n)) return false;
    Cookie c(p);
    Iface itf(f.extra + 8);
    add_log_message(c.source, id, itf.text, f.s.text, spiOf(p + COOKIE), f.rule,
                    static_cast<unsigned long long>(le64(f.extra)));
    return true;
}

bool reasmExpired(bool inbound, const uint8_t* p, uint32_t n) {
    Summary s;
    if (!s.read(p, n, 0, inbound) || n != s.size) return false;
    add_log_message(nullptr, LOG_MSG_DRV_DROP_CANNOT_REASSEMBLE_IP, s.text);
    return true;
}

bool arpForm(unsigned id, const uint8_t* p, uint32_t n) {
    char text[DISP_LOG_ARP_TEXT];
    if (!disp_log_print_arp(p, n, text, sizeof text)) return false;
    add_log_message(nullptr, id, text);
    return true;
}

const char* encapName(unsigned type) {
    switch (type) {
        case 0: return "NONE";
        case 8: return "NATT";
        case 16: return "HUTTUNEN";
        default: return "UNKNOWN";
    }
}

}  // namespace

// ---- texts ----

uint32_t disp_log_summary_size(const uint8_t* p, uint32_t available) {
    if (available < DISP_LOG_SUMMARY_MIN) return 0;
    bool transport = (p[14] & 0x80) && (p[15] == P_ICMP || p[15] == P_TCP || p[15] == P_UDP);
    uint32_t size = transport ? DISP_LOG_SUMMARY_MAX : DISP_LOG_SUMMARY_MIN;
    return available >= size ? size : 0;
}

size_t disp_log_print_summary(const uint8_t* s, bool inbound, char* out, size_t size) {
    unsigned total = be16(s + 8), ident = be16(s + 10), frag = be16(s + 12);
    unsigned header = (s[14] & 0x0F) * 4u;
    uint8_t proto = s[15];
    bool transport = disp_log_summary_size(s, DISP_LOG_SUMMARY_MAX) == DISP_LOG_SUMMARY_MAX;
    bool more = frag & 0x2000, fragment = more || (frag & 0x1FFF);
    char system_name[16], unknown[16];
    const char* name = kern_protocol_name(proto, system_name);
    if (!name) {
        snprintf(unknown, sizeof unknown, "IP{%u}", proto);
        name = unknown;
    }
    size_t k = 0;
    auto put = [&](int w) {
        k += w < 0 ? 0 : static_cast<size_t>(w);
        if (k >= size) k = size - 1;
    };
    if (fragment)
        put(snprintf(out, size, "FRAG(%s)[%u]", name, ident));
    else
        put(snprintf(out, size, "%s", name));
    if (header == 20)
        put(snprintf(out + k, size - k, " %u", total));
    else
        put(snprintf(out + k, size - k, " %u/%u", header, total));
    if (fragment) put(snprintf(out + k, size - k, ":%u%s", (frag & 0x1FFF) * 8u, more ? "+" : ""));
    const uint8_t* t = s + 16;
    if (transport && proto == P_ICMP) {
        uint8_t type = t[0];
        bool echo_like = type == 0 || type == 8 || (type >= 13 && type <= 18);
        if (echo_like)
            put(snprintf(out + k, size - k, " <%u:%u>", type, be16(t + 2)));
        else
            put(snprintf(out + k, size - k, " <%u,%u>", type, t[1]));
    }
    bool ports = transport && (proto == P_TCP || proto == P_UDP);
    const uint8_t *local = inbound ? s + 4 : s, *remote = inbound ? s : s + 4;
    // Ports only when the transport part is there: a 16-byte summary ends before them.
    unsigned local_port = ports ? be16(inbound ? t + 2 : t) : 0, remote_port = ports ? be16(inbound ? t : t + 2) : 0;
    put(snprintf(out + k, size - k, " "));
    put(dotted(out + k, size - k, local));
    if (ports) put(snprintf(out + k, size - k, ":%u", local_port));
    put(snprintf(out + k, size - k, inbound ? " <= " : " => "));
    put(dotted(out + k, size - k, remote));
    if (ports) put(snprintf(out + k, size - k, ":%u", remote_port));
    return k;
}

bool disp_log_print_arp(const uint8_t* p, uint32_t n, char* out, size_t size) {
    auto operation = [](unsigned op) { return op == 1 ? "request" : op == 2 ? "reply" : nullptr; };
    if (n == 8) {
        unsigned op = be16(p + 6);
        int k = operation(op) ? snprintf(out, size, "ARP(%s", operation(op)) : snprintf(out, size, "ARP(%x", op);
        snprintf(out + k, size - k, ") hw:%x(sz=%u), proto:%x(sz=%u)", be16(p), p[4], be16(p + 2), p[5]);
        return true;
    }
    if (n != 22) return false;
    unsigned op = be16(p);
    const uint8_t *smac = p + 2, *sip = p + 8, *tmac = p + 12, *tip = p + 18;
    int k = operation(op) ? snprintf(out, size, "ARP(%s) ", operation(op)) : snprintf(out, size, "ARP(%x) ", op);
    snprintf(out + k, size - k, "%u.%u.%u.%u[%x:%x:%x:%x:%x:%x] -> %u.%u.%u.%u[%x:%x:%x:%x:%x:%x]", tip[0], tip[1],
             tip[2], tip[3], tmac[0], tmac[1], tmac[2], tmac[3], tmac[4], tmac[5], sip[0], sip[1], sip[2], sip[3],
             smac[0], smac[1], smac[2], smac[3], smac[4], smac[5]);
    return true;
}

const char* disp_log_cookie_source(const uint8_t* c, char out[DISP_LOG_COOKIE_TEXT]) {
    static const uint8_t zero[COOKIE] = {};
    if (memcmp(c, zero, COOKIE) == 0) return nullptr;
    char* o = hex(c, 8, out);
    *o++ = '.';
    o = hex(c + 8, 8, o);
    *o++ = '.';
    hex(c + 16, 4, o);
    return out;
}

// ---- the handlers ----

#define HANDLER(name) bool name(app_wrap_channel_t*, const uint8_t* p, uint32_t n)

// Inbound.
HANDLER(disp_in_log_bad_header_wrapper) {
    return packetForm(true, true, LOG_MSG_DRV_DROP_INVALID_IP_PACKET_HEADER_ERROR_CODE, p, n);
}
HANDLER(disp_in_log_bad_pkt_wrapper) { return packetForm(true, false, LOG_MSG_DRV_DROP_INVALID_IP_PACKET, p, n); }
HANDLER(disp_in_log_wrong_fragment_path_wrapper) {
    return packetForm(true, false, LOG_MSG_DRV_DROP_IPV4_PACKET_FRAGMENT, p, n);
}
HANDLER(disp_in_log_reasm_invalid_wrapper) {
    return packetForm(true, false, LOG_MSG_DRV_DROP_INVALID_IPV4_PACKET, p, n);
}
HANDLER(disp_in_log_reasm_dupfrag_wrapper) {
    return packetForm(true, false, LOG_MSG_DRV_DROP_DUPLICATE_IPV4_PACKET, p, n);
}
HANDLER(disp_in_log_reasm_nomem_wrapper) {
    return packetForm(true, false, LOG_MSG_DRV_DROP_FAILED_ASSEMBLE_PACKET, p, n);
}
HANDLER(disp_in_log_no_flt_wrapper) { return packetForm(true, false, LOG_MSG_DRV_DROP_FILTER_NOT_FOUND, p, n); }
HANDLER(disp_in_log_alien_ipsec_wrapper) {
    return packetForm(true, false, LOG_MSG_DRV_DROP_UNKNOWN_IPSEC_TRAFFIC, p, n);
}
HANDLER(disp_in_log_cant_get_spi_wrapper) { return packetForm(true, false, LOG_MSG_DRV_DROP_FAILED_EXTRACT_SPI, p, n); }
HANDLER(disp_in_log_too_many_contexts_wrapper) {
    uint32_t at = COOKIE + VALUE + IFACE;
    Summary s;
    if (n < at || !s.read(p, n, at, true) || n != at + s.size) return false;
    uint32_t count;
    memcpy(&count, p + COOKIE, sizeof count);  // printed as the module sent it
    Cookie c(p);
    Iface itf(p + COOKIE + VALUE);
    add_log_message(c.source, LOG_MSG_DRV_DROP_TOO_MANY_SECURITY, itf.text, s.text, static_cast<int>(count));
    return true;
}
HANDLER(disp_in_log_tcp_syn_wrapper) { return filterPacketForm(true, false, LOG_MSG_DRV_DROP_SYN_TCP_PACKET, p, n); }
HANDLER(disp_in_log_wrong_ipsec_wrapper) { return filterPacketForm(true, false, LOG_MSG_DRV_DROP_CAN_NOT_APPLY, p, n); }
HANDLER(disp_in_log_fw_action_wrapper) { return filterActionForm(true, true, p, n); }
HANDLER(disp_in_log_fw_apply_wrapper) {
    return filterApplyForm(true, true, LOG_MSG_DRV_DECAP_SA_FIREWALL_PROCEDURE, p, n);
}
HANDLER(disp_in_log_fw_err_msg_wrapper) {
    return fwMessageForm(true, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_ERROR, p, n);
}
HANDLER(disp_in_log_fw_warn_msg_wrapper) {
    return fwMessageForm(true, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_WARN, p, n);
}
HANDLER(disp_in_log_fw_info_msg_wrapper) {
    return fwMessageForm(true, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_INFO, p, n);
}
HANDLER(disp_in_log_fw_new_symm_dynfilter_wrapper) {
    return dynFilterForm(true, false, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_DYNAMIC_FILTER_CREATED, p, n);
}
HANDLER(disp_in_log_fw_new_asymm_dynfilter_wrapper) {
    return dynFilterForm(true, true, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_DYNAMIC_FILTER_CREATED, p, n);
}
HANDLER(disp_in_log_fw_dfilt_create_fail_wrapper) {
    return dynFilterForm(true, true, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_CANNOT_CREATE_DYNAMIC, p, n);
}
HANDLER(disp_in_log_fw_del_dynfilter_wrapper) { return delDynFilterForm(p, n); }
HANDLER(disp_in_log_filt_action_wrapper) { return filterActionForm(true, false, p, n); }
HANDLER(disp_in_log_filt_apply_wrapper) { return filterApplyForm(true, false, LOG_MSG_DRV_DECAP_SA_RULE_ACTION, p, n); }
HANDLER(disp_in_log_sa_not_found_wrapper) { return saLookupForm(LOG_MSG_DRV_DROP_SPI_NO_SA, p, n); }
HANDLER(disp_in_log_ipsec_auth_failure_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_INTEGRITY_CHECK, p, n);
}
HANDLER(disp_in_log_ipsec_replay_failure_wrapper) {
    SaPacket f;
    if (!f.read(true, 8, p, n)) return false;
    Cookie c(p);
    Iface itf(f.extra + 8);
    add_log_message(c.source, LOG_MSG_DRV_DROP_SA_WRONG_SEQUENCE, itf.text, f.s.text, spiOf(p + COOKIE), f.rule,
                    static_cast<int>(le32(f.extra + 4)), static_cast<int>(le32(f.extra)));
    return true;
}
HANDLER(disp_in_log_ipsec_failure_wrapper) {
    return saPacketForm(true, true, LOG_MSG_DRV_DROP_SA_DECAPSULATION_ERROR, p, n);
}
HANDLER(disp_in_log_no_tunnel_header_wrapper) { return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_IP_PACKET, p, n); }
HANDLER(disp_in_log_unexpected_tunnel_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_MISPLACED_TUNNEL, p, n);
}
HANDLER(disp_in_log_middle_tunnel_wrapper) { return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_INNER_TUNNEL, p, n); }
HANDLER(disp_in_log_inv_tunnel_inner_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_INVALID_IP, p, n);
}
HANDLER(disp_in_log_tunnel_policy_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_PACKET_EXTRACTED, p, n);
}
HANDLER(disp_in_log_inv_tunnel_outer_wrapper) {
    // cookie, SPI, interface, address B, address A, value, rule text
    const char* rule;
    if (!saNotice(IFACE + 12, p, n, &rule)) return false;
    const uint8_t* x = p + COOKIE + SPI;
    Cookie c(p);
    Iface itf(x);
    AddressPair ab(x + 8, x + 4);
    add_log_message(c.source, LOG_MSG_DRV_DROP_SA_TUNNEL_CONTAINS, itf.text, ab.text, spiOf(p + COOKIE), rule,
                    static_cast<int>(le32(x + 12)));
    return true;
}
HANDLER(disp_in_log_reasm_expired_drop_wrapper) { return reasmExpired(true, p, n); }
HANDLER(disp_in_log_bad_esp_udp_wrapper) {
    SaPacket f;
    if (!f.read(true, 4, p, n)) return false;
    uint32_t types = le32(f.extra);
    Cookie c(p);
    Iface itf(f.extra + 4);
    add_log_message(c.source, LOG_MSG_DRV_DROP_SA_DIFFERENT_ESP, itf.text, f.s.text, spiOf(p + COOKIE), f.rule,
                    encapName(types >> 16), encapName(types & 0xFFFF));
    return true;
}
HANDLER(disp_in_log_esp_udp_failed_wrapper) { return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_FAILED_FIX, p, n); }
HANDLER(disp_in_log_fake_in_sa_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_TRYING_DECAPSULATE_BEFORE_BUNDLE_UPLOAD, p, n);
}
HANDLER(disp_in_log_optional_tunnel_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_TRYING_DECAPSULATE_MISSING_OUTER_NONOPTIONAL, p, n);
}
HANDLER(disp_in_log_not_leader_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_TRYING_DECAPSULATE_INNER_SA_MISSING, p, n);
}
HANDLER(disp_in_log_expired_in_sa_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_TRYING_DECAPSULATE, p, n);
}
HANDLER(disp_in_log_traffic_exceeded_wrapper) { return trafficExceeded(true, LOG_MSG_DRV_DROP_SA_INPUT_TRAFFIC, p, n); }
HANDLER(disp_in_log_soft_traffic_wrapper) { return softTraffic(LOG_MSG_DRV_SA_INPUT_TRAFFIC_EXCEEDED, p, n); }
HANDLER(disp_in_log_bad_icf_client_wrapper) {
    SaPacket f;
    if (!f.read(true, 4, p, n)) return false;
    char expected[16];
    dotted(expected, sizeof expected, f.extra);
    Cookie c(p);
    Iface itf(f.extra + 4);
    add_log_message(c.source, LOG_MSG_DRV_DROP_SA_UNKNOWN_IKE, itf.text, f.s.text, spiOf(p + COOKIE), f.rule, expected);
    return true;
}
HANDLER(disp_in_log_arp_drop_wrapper) { return arpForm(LOG_MSG_DRV_DROP_DROPPED_INVALID_ARP, p, n); }
HANDLER(disp_in_log_arp_send_wrapper) { return arpForm(LOG_MSG_DRV_SEND_REPLY_INTERNAL_ARP, p, n); }
HANDLER(disp_in_log_sa_deleted_wrapper) { return saLookupForm(LOG_MSG_DRV_DROP_SA_SA_DELETED, p, n); }
HANDLER(disp_in_log_ipsec_auth_failure_limit_wrapper) {
    return saPacketForm(true, false, LOG_MSG_DRV_DROP_SA_INTEGRITY_CHECK_NUMBER_ERRORS_EXCEEDED, p, n);
}

// Outbound.
HANDLER(disp_out_log_bad_header_wrapper) {
    return packetForm(false, true, LOG_MSG_DRV_DROP_INVALID_IP_PACKET_HEADER_ERROR_CODE, p, n);
}
HANDLER(disp_out_log_bad_pkt_wrapper) { return packetForm(false, false, LOG_MSG_DRV_DROP_INVALID_IP_PACKET, p, n); }
HANDLER(disp_out_log_reasm_invalid_wrapper) {
    return packetForm(false, false, LOG_MSG_DRV_DROP_INVALID_IPV4_PACKET, p, n);
}
HANDLER(disp_out_log_reasm_dupfrag_wrapper) {
    return packetForm(false, false, LOG_MSG_DRV_DROP_DUPLICATE_IPV4_PACKET, p, n);
}
HANDLER(disp_out_log_reasm_nomem_wrapper) {
    return packetForm(false, false, LOG_MSG_DRV_DROP_FAILED_ASSEMBLE_PACKET, p, n);
}
HANDLER(disp_out_log_no_flt_wrapper) { return packetForm(false, false, LOG_MSG_DRV_DROP_FILTER_NOT_FOUND, p, n); }
HANDLER(disp_out_log_filt_action_wrapper) { return filterActionForm(false, false, p, n); }
HANDLER(disp_out_log_filt_apply_wrapper) {
    return filterApplyForm(false, false, LOG_MSG_DRV_ENCAP_SA_RULE_ACTION, p, n);
}
HANDLER(disp_out_log_filt_apply_queue_wrapper) {
    return filterApplyForm(false, false, LOG_MSG_DRV_ENCAP_SA_RULE_ACTION_PACKET_BUNDLE_WAITING, p, n);
}
HANDLER(disp_out_log_prepend_fail_drop_wrapper) {
    return saPacketForm(false, false, LOG_MSG_DRV_DROP_SA_FRAGMENT_DROPPED_FAILED_ADD_IP, p, n);
}
HANDLER(disp_out_log_prepend_fail_wrapper) { return saPacketForm(false, false, LOG_MSG_DRV_DROP_SA_FAILED_ADD, p, n); }
HANDLER(disp_out_log_ipsec_failure_drop_wrapper) {
    return saPacketForm(false, false, LOG_MSG_DRV_DROP_SA_FRAGMENT_DROPPED_ENCAPSULATION_ERROR_OTHER, p, n);
}
HANDLER(disp_out_log_ipsec_failure_wrapper) {
    return saPacketForm(false, true, LOG_MSG_DRV_DROP_SA_ENCAPSULATION_ERROR, p, n);
}
HANDLER(disp_out_log_sa_reduce_mtu_drop_wrapper) {
    return saPacketForm(false, false, LOG_MSG_DRV_DROP_SA_FRAGMENT_PACKET, p, n);
}
HANDLER(disp_out_log_sa_reduce_mtu_wrapper) {
    return saPacketForm(false, true, LOG_MSG_DRV_SENT_ICMP_FRAG_NEEDED, p, n);
}
HANDLER(disp_out_log_sa_cant_reduce_mtu_wrapper) {
    return saPacketForm(false, true, LOG_MSG_DRV_DROP_SA_CANNOT_ENCAPSULATE, p, n);
}
HANDLER(disp_out_log_sa_segm_fragm_failed_wrapper) {
    return saPacketForm(false, true, LOG_MSG_DRV_DROP_SA_FAILED_FRAGMENT, p, n);
}
HANDLER(disp_out_log_sa_too_big_pkt_wrapper) { return saPacketForm(false, true, LOG_MSG_DRV_DROP_SA_TOO_BIG, p, n); }
HANDLER(disp_out_log_reasm_expired_drop_wrapper) { return reasmExpired(false, p, n); }
HANDLER(disp_out_log_traffic_exceeded_wrapper) {
    return trafficExceeded(false, LOG_MSG_DRV_DROP_SA_OUTPUT_TRAFFIC, p, n);
}
HANDLER(disp_out_log_soft_traffic_wrapper) {
    return softTraffic(LOG_MSG_DRV_SA_OUTPUT_TRAFFIC_EXCEEDED_LIMIT_BYTES, p, n);
}
HANDLER(disp_out_log_soft_seq_number_wrapper) {
    const char* rule;
    if (!saNotice(0, p, n, &rule)) return false;
    Cookie c(p);
    add_log_message(c.source, LOG_MSG_DRV_SA_OUTPUT_TRAFFIC_EXCEEDED_SEQUENCE_NUMBERS_LIMIT, spiOf(p + COOKIE), rule);
    return true;
}
HANDLER(disp_out_log_filt_qovf_wrapper) {
    return filterPacketForm(false, false, LOG_MSG_DRV_DROP_RULE_BUNDLE_REQUEST, p, n);
}
HANDLER(disp_out_log_filt_dup_pkt_wrapper) {
    return filterPacketForm(false, false, LOG_MSG_DRV_DROP_RULE_IGNORING_DUPLICATE, p, n);
}
HANDLER(disp_out_log_fw_action_wrapper) { return filterActionForm(false, true, p, n); }
HANDLER(disp_out_log_fw_err_msg_wrapper) {
    return fwMessageForm(false, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_ERROR, p, n);
}
HANDLER(disp_out_log_fw_warn_msg_wrapper) {
    return fwMessageForm(false, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_WARN, p, n);
}
HANDLER(disp_out_log_fw_info_msg_wrapper) {
    return fwMessageForm(false, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_INFO, p, n);
}
HANDLER(disp_out_log_fw_new_symm_dynfilter_wrapper) {
    return dynFilterForm(false, false, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_DYNAMIC_FILTER_CREATED, p, n);
}
HANDLER(disp_out_log_fw_new_asymm_dynfilter_wrapper) {
    return dynFilterForm(false, true, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_DYNAMIC_FILTER_CREATED, p, n);
}
HANDLER(disp_out_log_fw_dfilt_create_fail_wrapper) {
    return dynFilterForm(false, true, LOG_MSG_DRV_FW_FIREWALL_PROCEDURE_RULE_CANNOT_CREATE_DYNAMIC, p, n);
}
HANDLER(disp_out_log_filt_reduce_mtu_wrapper) {
    return filterPacketForm(false, true, LOG_MSG_DRV_SENT_RULE_CANNOT_PASS, p, n);
}
HANDLER(disp_out_log_filt_cant_reduce_mtu_wrapper) {
    return filterPacketForm(false, true, LOG_MSG_DRV_DROP_RULE_CANNOT_PASS, p, n);
}
HANDLER(disp_out_log_filt_fragm_failed_wrapper) {
    return filterPacketForm(false, true, LOG_MSG_DRV_DROP_RULE_FAILED_FRAGMENT, p, n);
}
HANDLER(disp_out_log_fw_del_dynfilter_wrapper) { return delDynFilterForm(p, n); }
HANDLER(disp_out_log_new_mtu_sa_wrapper) {
    // cookie, SPI, MTU, address B, address A, rule text
    const char* rule;
    if (!saNotice(12, p, n, &rule)) return false;
    const uint8_t* x = p + COOKIE + SPI;
    Cookie c(p);
    AddressPair ab(x + 8, x + 4);
    add_log_message(c.source, LOG_MSG_DRV_IPSEC_SA_SPI_OUT, spiOf(p + COOKIE), rule, ab.text, le32(x));
    return true;
}
