// OID maps: the map-text parser, the lookups and the two default maps built
// when the library is loaded.
#include "asn_oidmap.h"

#include <stdio.h>
#include <strings.h>

#include <vector>

#include "prodinfo.h"

namespace {

template <typename T>
int compare_sized(const T* a, uint32_t as, const T* b, uint32_t bs) {
    if (as != bs) return as < bs ? -1 : 1;
    return memcmp(a, b, as);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\r' || c == '\n'; }

// Adds one entry made of the given pieces; the OID text must be valid.
void add_entry(OIDmaps_t& map, const char* oid, uint32_t oid_len, const char* sn, uint32_t sn_len, const char* ln,
               uint32_t ln_len) {
    uint8_t der[512];
    uint32_t der_len = oid_str_to_asn_(oid, oid + oid_len, der);
    if (der_len == 0) return;

    char* block = new char[der_len + oid_len + 1 + sn_len + 1 + ln_len + 1];
    char* p = block;
    memcpy(p, der, der_len);
    p += der_len;
    char* str = p;
    memcpy(p, oid, oid_len);
    p += oid_len;
    *p++ = '\0';
    char* sn_copy = p;
    for (uint32_t i = 0; i < sn_len; ++i) {
        char c = sn[i];
        *p++ = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    *p++ = '\0';
    char* ln_copy = p;
    memcpy(p, ln, ln_len);
    p[ln_len] = '\0';

    map.entries.push_back(
        OIDdescr_t{reinterpret_cast<const uint8_t*>(block), der_len, str, oid_len, sn_copy, sn_len, ln_copy, ln_len});
    const OIDdescr_t* entry = &map.entries.back();
    map.asn_index.insert(entry);
    map.str_index.insert(entry);
    map.sn_index.insert(entry);
}

// Parses one line [p, end) of a map text; `text_end` is the end of the whole text.
void parse_line(OIDmaps_t& map, const char* p, const char* end, const char* text_end) {
    while (p != end && is_blank(*p)) ++p;
    if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) return;  // a comment

    const char* oid = p;
    while (p != end && ((*p >= '0' && *p <= '9') || *p == '.')) ++p;
    if (p == text_end) return;  // the token runs to the end of the text
    const char* oid_end = p;
    while (p != end && is_blank(*p)) ++p;
    if (p == end || *p != '=') return;
    ++p;
    while (p != end && is_blank(*p)) ++p;

    const char* sn = p;
    while (p != end && !is_blank(*p) && *p != '=' && *p != ',') ++p;
    const char* sn_end = p;
    while (p != end && is_blank(*p)) ++p;

    const char* ln = p;
    const char* ln_end = p;
    if (p != end && *p == ',') {
        ++p;
        while (p != end && is_blank(*p)) ++p;
        ln = p;
        ln_end = end;
        while (ln_end != ln && is_blank(ln_end[-1])) --ln_end;
    }
    add_entry(map, oid, uint32_t(oid_end - oid), sn, uint32_t(sn_end - sn), ln, uint32_t(ln_end - ln));
}

// The built-in names, parsed in this order (the first entry of a key wins).
const char kBuiltinMap[] =
    "2.5.4.3 = CN, commonName\n"
    "2.5.4.4 = SN, surName\n"
    "2.5.4.6 = C, countryName\n"
    "2.5.4.7 = L, localityName\n"
    "2.5.4.8 = ST, stateName\n"
    "2.5.4.8 = S, stateName\n"
    "2.5.4.9 = STREET, streetAddress\n"
    "2.5.4.10 = O, organizationName\n"
    "2.5.4.11 = OU, organizationalUnitName\n"
    "2.5.4.12 = T, title\n"
    "2.5.4.20 = TEL, telephoneNumber\n"
    "2.5.4.23 = FAX, facsimileNumber\n"
    "2.5.4.41 = NQ, nameQualifier\n"
    "2.5.4.42 = GN, givenName\n"
    "2.5.4.43 = I, initials\n"
    "2.5.4.44 = GQ, generationQualifier\n"
    "2.5.4.46 = DNQ, dnQualifier\n"
    "2.5.4.65 = PS, pseudonym\n"
    "0.9.2342.19200300.100.1.1 = UID, uid\n"
    "0.9.2342.19200300.100.1.3 = MBOX, rfc822Mailbox\n"
    "0.9.2342.19200300.100.1.25 = DC, domainComponent\n"
    "1.2.840.113549.1.9.1 = E, emailAddress\n"
    "1.3.6.1.4.1.42.2.11.2.1 = SUNIP, ipAddress\n";

// Reads the whole file in one piece; an empty result when it cannot.
std::vector<char> read_whole_file(const char* path) {
    std::vector<char> data;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return data;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size > 0 && fseek(f, 0, SEEK_SET) == 0) {
        data.resize(size_t(size));
        if (fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    }
    fclose(f);
    return data;
}

std::string oid_file_path() { return std::string(systemEtcDir()) + "vpnoids.cfg"; }

}  // namespace

bool OIDmaps_t::by_asn::operator()(const OIDdescr_t* a, const OIDdescr_t* b) const {
    return compare_sized(a->oid_asn, a->oid_asn_size, b->oid_asn, b->oid_asn_size) < 0;
}

bool OIDmaps_t::by_str::operator()(const OIDdescr_t* a, const OIDdescr_t* b) const {
    return compare_sized(a->oid_str, a->oid_str_size, b->oid_str, b->oid_str_size) < 0;
}

bool OIDmaps_t::by_sn::operator()(const OIDdescr_t* a, const OIDdescr_t* b) const {
    if (a->oid_sn_size != b->oid_sn_size) return a->oid_sn_size < b->oid_sn_size;
    return strncasecmp(a->oid_sn, b->oid_sn, a->oid_sn_size) < 0;
}

void OIDmaps_t::release_oid_(OIDdescr_t& entry) {
    delete[] reinterpret_cast<const char*>(entry.oid_asn);
    entry.oid_asn = nullptr;
}

OIDmaps_t::~OIDmaps_t() {
    asn_index.clear();
    str_index.clear();
    sn_index.clear();
    for (OIDdescr_t& e : entries) release_oid_(e);
}

default_oid_map_t::default_oid_map_t() { oid_map_parse_(*this, kBuiltinMap, sizeof kBuiltinMap - 1); }

default_file_oid_map_t::default_file_oid_map_t(const char* path) {
    std::vector<char> text = read_whole_file(path);
    if (!text.empty()) oid_map_parse_(*this, text.data(), uint32_t(text.size()));
}

void oid_map_parse_(OIDmaps_t& map, const char* text, uint32_t len) {
    if (text == nullptr) return;
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
        const char* eol = p;
        while (eol != end && !is_eol(*eol)) ++eol;
        if (eol != p) parse_line(map, p, eol, end);
        p = eol == end ? end : eol + 1;
    }
}

oid_map_handle_t oid_map_parse(const char* text, uint32_t len) {
    OIDmaps_t* map = new OIDmaps_t;
    oid_map_parse_(*map, text, len);
    return map;
}

void oid_map_release(oid_map_handle_t map) { delete map; }

const OIDdescr_t* oid_map_find_asn(oid_map_handle_t map, const uint8_t* oid, uint32_t len) {
    if (map == nullptr || oid == nullptr) return nullptr;
    OIDdescr_t key{oid, len, nullptr, 0, nullptr, 0, nullptr, 0};
    auto it = map->asn_index.find(&key);
    return it == map->asn_index.end() ? nullptr : *it;
}

const OIDdescr_t* oid_map_find_str(oid_map_handle_t map, const char* text, uint32_t len) {
    if (map == nullptr || text == nullptr) return nullptr;
    OIDdescr_t key{nullptr, 0, text, len, nullptr, 0, nullptr, 0};
    auto it = map->str_index.find(&key);
    return it == map->str_index.end() ? nullptr : *it;
}

const OIDdescr_t* oid_map_find_sn(oid_map_handle_t map, const char* name, uint32_t len) {
    if (map == nullptr || name == nullptr) return nullptr;
    OIDdescr_t key{nullptr, 0, nullptr, 0, name, len, nullptr, 0};
    auto it = map->sn_index.find(&key);
    return it == map->sn_index.end() ? nullptr : *it;
}

// Built at load, in this order, and destroyed when the library is unloaded.
static default_oid_map_t g_default_map;
static default_file_oid_map_t g_default_file_map(oid_file_path().c_str());

oid_map_handle_t const OID_MAP_HANDLE_DEFAULT = &g_default_map;
oid_map_handle_t const OID_MAP_HANDLE_DEFAULT_FILE = &g_default_file_map;
