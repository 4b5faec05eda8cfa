// The text of selectors in log messages (see kern_records.h).
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "iputils.h"
#include "kernel/kern_records.h"

namespace {

// A number and its text. nameOf and codeName scan such tables from the front, so entries need no
// order, but for a value listed twice the first text would win.
struct Named {
    uint32_t value;
    const char* name;
};

const Named k_protocols[] = {{1, "ICMP"}, {6, "TCP"},      {17, "UDP"},   {50, "ESP"},
                             {51, "AH"},  {108, "IPCOMP"}, {141, "WESP"}, {142, "ROHC"}};
const Named k_icmp_types[] = {
    {0, "ECHOREPLY"},      {3, "UNREACH"},      {4, "SOURCEQUENCH"},   {5, "REDIRECT"},      {6, "ALTHOSTADDR"},
    {8, "ECHO"},           {9, "ROUTERADVERT"}, {10, "ROUTERSOLICIT"}, {11, "TIMXCEED"},     {12, "PARAMPROB"},
    {13, "TSTAMP"},        {14, "TSTAMPREPLY"}, {15, "IREQ"},          {16, "IREQREPLY"},    {17, "ADDRMASKREQ"},
    {18, "ADDRMASKREPLY"}, {30, "TRACEROUTE"},  {31, "DGCONVERR"},     {32, "MOBHOSTREDIR"}, {33, "IPV6WHEREAREYOU"},
    {34, "IPV6IAMHERE"},   {35, "MOBREGREQ"},   {36, "MOBREGREPLY"},   {39, "SKIP"},         {40, "PHOTURIS"}};
const Named k_unreach[] = {
    {0, "NET"},         {1, "HOST"},         {2, "PROT"},          {3, "PORT"},          {4, "FRAG_NEEDED"},
    {5, "SR_FAILED"},   {6, "NET_UNKNOWN"},  {7, "HOST_UNKNOWN"},  {8, "HOST_ISOLATED"}, {9, "NET_ANO"},
    {10, "HOST_ANO"},   {11, "NET_UNR_TOS"}, {12, "HOST_UNR_TOS"}, {13, "PKT_FILTERED"}, {14, "PREC_VIOLATION"},
    {15, "PREC_CUTOFF"}};
const Named k_redirect[] = {{0, "NET"}, {1, "HOST"}, {2, "NETTOS"}, {3, "HOSTTOS"}};
const Named k_routeradvert[] = {{0, "OK"}, {16, "FAIL"}};
const Named k_timxceed[] = {{0, "TTL"}, {1, "FRAGTIME"}};
const Named k_paramprob[] = {{0, "ERR"}, {1, "MISS_OPT"}, {2, "BAD_LEN"}};
const Named k_photuris[] = {{0, "BAD_SPI"},      {1, "FAIL_AUTH"}, {2, "FAIL_DECOMP"},
                            {3, "FAIL_DECRIPT"}, {4, "NEED_AUTH"}, {5, "NEED_AUTHOR"}};
struct CodeNames {
    uint32_t type;
    const Named* names;
    size_t count;
};
// The length comes from sizeof, so a has to be the array itself; a pointer would give a wrong
// count.
#define CODES(t, a) \
    { t, a, sizeof(a) / sizeof((a)[0]) }
const CodeNames k_codes[] = {CODES(3, k_unreach),   CODES(5, k_redirect),   CODES(9, k_routeradvert),
                             CODES(11, k_timxceed), CODES(12, k_paramprob), CODES(40, k_photuris)};
// The key is the first type times 256 plus the last, as icmpText builds it: types 3 to 5 give 3 <<
// 8 | 5 = 773.
const Named k_type_groups[] = {{3 << 8 | 4, "UNREACH,SOURCEQUENCH"},
                               {3 << 8 | 5, "UNREACH,SOURCEQUENCH,REDIRECT"},
                               {4 << 8 | 5, "SOURCEQUENCH,REDIRECT"},
                               {11 << 8 | 12, "TIMXCEED,PARAMPROB"}};

template <size_t N>
const char* nameOf(const Named (&table)[N], uint32_t v) {
    for (const Named& n : table)
        if (n.value == v) return n.name;
    return nullptr;
}

const CodeNames* codesOf(uint32_t type) {
    for (const CodeNames& c : k_codes)
        if (c.type == type) return &c;
    return nullptr;
}

// Takes the result of codesOf as it is: a null c ends the loop before it is read, and null comes
// back as for an unknown code.
const char* codeName(const CodeNames* c, uint32_t code) {
    for (size_t i = 0; c && i < c->count; i++)
        if (c->names[i].value == code) return c->names[i].name;
    return nullptr;
}

bool isIdentifierType(uint32_t t) { return t == 0 || t == 8 || (t >= 13 && t <= 18); }

int dotted(char* p, uint32_t a) { return static_cast<int>(strlen(IPUtils::ip2str(a, p))); }

// Bits 16-23 of a key are the ICMP type; below them is a 16-bit identifier or, in bits 8-15, a
// code. Keys 0x01030300 to 0x010303FF print as "[3(UNREACH),3(PORT)]". Returns the length.
int icmpText(char* p, const kern_sel_range_t* r) {
    uint32_t tf = (r->key_from >> 16) & 0xFF, tt = (r->key_to >> 16) & 0xFF;
    if (tf == 0 && tt == 255) return 0;
    char* s = p;
    p += sprintf(p, "[%u", tf);
    if (tf == tt) {
        if (const char* n = nameOf(k_icmp_types, tf)) p += sprintf(p, "(%s)", n);
        if (isIdentifierType(tf)) {
            uint32_t f = r->key_from & 0xFFFF, t = r->key_to & 0xFFFF;
            if (!(f == 0 && t == 0xFFFF)) {
                p += sprintf(p, ":%u", f);
                if (t != f) p += sprintf(p, "..%u", t);
            }
        } else {
            uint32_t f = (r->key_from >> 8) & 0xFF, t = (r->key_to >> 8) & 0xFF;
            if (!(f == 0 && t == 255)) {
                p += sprintf(p, ",%u", f);
                if (t != f)
                    p += sprintf(p, "..%u", t);
                else if (const char* n = codeName(codesOf(tf), f))
                    p += sprintf(p, "(%s)", n);
            }
        }
    } else {
        p += sprintf(p, "..%u", tt);
        // The range must match a table key exactly: 3..4 gets a group text, 3..6 stays as bare
        // numbers.
        if (const char* g = nameOf(k_type_groups, tf << 8 | tt)) p += sprintf(p, "(%s)", g);
    }
    *p++ = ']';
    // The bracket has overwritten sprintf's terminator, so this length is what marks the end of
    // the text.
    return static_cast<int>(p - s);
}

}  // namespace

// The result also tells where the name came from: a table string, system_name filled from the
// system's protocol list, or null for neither. system_name needs 16 bytes; longer names are cut to
// 15 characters.
const char* kern_protocol_name(uint32_t proto, char* system_name) {
    if (const char* name = nameOf(k_protocols, proto)) return name;
    char buf[1024];
    protoent pe, *found = nullptr;
    if (getprotobynumber_r(static_cast<int>(proto), &pe, buf, sizeof buf, &found) != 0 || !found) return nullptr;
    snprintf(system_name, 16, "%s", found->p_name);
    return system_name;
}

int _print_sel_range(const kern_sel_range_t* r, char* buffer) {
    char* p = buffer;
    if (!(r->addr_from == 0 && r->addr_to == 0xFFFFFFFFu)) {
        p += dotted(p, r->addr_from);
        if (r->addr_to != r->addr_from) {
            p += sprintf(p, "..");
            p += dotted(p, r->addr_to);
        }
        *p++ = '|';
    }
    uint32_t pf = r->key_from >> 24, pt = r->key_to >> 24;
    if (pf == 0 && pt == 255) return static_cast<int>(p - buffer) + sprintf(p, "ANY");
    if (pf != pt) return static_cast<int>(p - buffer) + sprintf(p, "%u..%u", pf, pt);
    char system_name[16];
    const char* name = kern_protocol_name(pf, system_name);
    // Comparing pointers, not text, shows that the name came from the system; such a protocol
    // prints without its low key bits.
    if (name != nullptr && name == system_name) return static_cast<int>(p - buffer) + sprintf(p, "%s", name);
    if (!name) return static_cast<int>(p - buffer) + sprintf(p, "%u", pf);
    p += sprintf(p, "%s", name);
    if (pf == 1) {
        p += icmpText(p, r);
    } else {
        uint32_t f = r->key_from & 0xFFFF, t = r->key_to & 0xFFFF;
        if (!(f == 0 && t == 0xFFFF)) {
            p += sprintf(p, ":%d", static_cast<int>(f));
            if (t != f) p += sprintf(p, "..%d", static_cast<int>(t));
        }
    }
    return static_cast<int>(p - buffer);
}

char* _print_sel_ranges(const kern_sel_range_t* first, const kern_sel_range_t* last, char* buffer, char* end) {
    char* p = buffer;
    for (const kern_sel_range_t* r = first; r < last; r++) {
        // _print_sel_range checks no limit, so the room is tested before it runs; ranges that no
        // longer fit are left out whole.
        if (end - p < static_cast<ptrdiff_t>(SEL_RANGE_TEXT_MAX)) break;
        if (r != first) *p++ = ',';
        p += _print_sel_range(r, p);
    }
    return p;
}

static const char* arrow(int mode) { return mode > 0 ? "->" : mode < 0 ? "<-" : "<->"; }

char* _print_krange_sel(const kern_sel_range_t* a, uint32_t count_a, const kern_sel_range_t* b, uint32_t count_b,
                        int mode, char* buffer, char* end) {
    char* p = buffer;
    if (p >= end) return p;
    *p++ = '(';
    p = _print_sel_ranges(a, a + count_a, p, end);
    // The longest arrow, "<->", is 3 bytes and is copied without a terminator, so 3 free bytes are
    // enough.
    if (end - p > 2) {
        size_t n = strlen(arrow(mode));
        memcpy(p, arrow(mode), n);
        p += n;
        p = _print_sel_ranges(b, b + count_b, p, end);
    }
    if (p < end) *p++ = ')';
    return p;
}

// Ranges before split are the second side of the text, those from split on the first. With split 1
// and ranges {peer, local} it prints local, arrow, peer. split must not exceed count, or the
// unsigned difference wraps.
char* print_sel_block(const kern_sel_block_t* block, int mode, char* buffer, char* end) {
    return _print_krange_sel(block->ranges + block->split, block->count - block->split, block->ranges, block->split,
                             mode, buffer, end);
}

// Has no end pointer: the buffer must hold both ranges, the arrow and the brackets. The closing
// bracket replaces the terminator, so the caller goes by the returned length.
int _print_kpair_sel(const kern_kpair_sel_t* pair, int mode, char* buffer) {
    char* p = buffer;
    *p++ = '(';
    p += _print_sel_range(&pair->local, p);
    p += sprintf(p, "%s", arrow(mode));
    p += _print_sel_range(&pair->peer, p);
    *p++ = ')';
    return static_cast<int>(p - buffer);
}
