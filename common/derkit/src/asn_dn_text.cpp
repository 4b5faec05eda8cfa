// Work on the text form of names alone: parsing into attributes, reversing
// the RDN order, attribute lookup and pattern matching.
#include <string.h>

#include "asn_printable.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool attr_named(const RDNdescr_t& a, const char* name) {
    size_t n = strlen(name);
    return size_t(a.name_end - a.name_begin) == n && memcmp(a.name_begin, name, n) == 0;
}

// Splits at ',' outside double quotes; with `escapes`, a ',' or '"' right
// after a backslash is ordinary.
std::vector<std::string> split_components(const char* text, bool escapes) {
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        bool escaped = escapes && p != text && p[-1] == '\\';
        if (*p == '"' && !escaped) quoted = !quoted;
        if (*p == ',' && !quoted && !escaped) {
            parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur += *p;
    }
    parts.push_back(cur);
    return parts;
}

}  // namespace

bool printable_dn_parse(const char* text, std::vector<RDNdescr_t>& attrs) {
    const char* p = text;
    while (is_blank(*p)) ++p;
    if (*p == '\0') return true;

    bool joined = false;
    for (;;) {
        RDNdescr_t a;
        a.name_begin = p;
        while (*p != '\0' && *p != '=' && !is_blank(*p)) ++p;
        a.name_end = p;
        if (*p == '\0' || a.name_end == a.name_begin) return false;
        while (is_blank(*p)) ++p;
        if (*p != '=') return false;
        ++p;

        a.value_begin = p;
        bool quoted = false;
        while (*p != '\0') {
            if (*p == '\\') {
                if (p[1] == '\0') {
                    ++p;
                    break;
                }
                p += 2;
                continue;
            }
            if (*p == '"')
                quoted = !quoted;
            else if (!quoted && (*p == ',' || *p == '+'))
                break;
            ++p;
        }
        if (quoted) return false;  // the text ends inside quotes
        a.value_end = p;
        a.joined = joined;
        attrs.push_back(a);
        if (*p == '\0') return true;

        joined = *p == '+';
        ++p;
        while (is_blank(*p)) ++p;
        if (*p == '\0') return false;  // a separator needs an attribute after it
    }
}

char* printable_dn_reverse(char* text) {
    std::vector<RDNdescr_t> attrs;
    if (text == nullptr || !printable_dn_parse(text, attrs)) return nullptr;
    if (attrs.empty()) return text;

    auto reverse = [](char* b, char* e) {
        while (b < e) {
            --e;
            char t = *b;
            *b = *e;
            *e = t;
            ++b;
        }
    };
    char* group_begin = text;
    char* last_end = text;
    for (size_t i = 0; i < attrs.size(); ++i) {
        bool group_ends = i + 1 == attrs.size() || !attrs[i + 1].joined;
        if (!group_ends) continue;
        char* end = text + (attrs[i].value_end - text);
        reverse(group_begin, end);
        last_end = end;
        group_begin = end + 1;  // the character after the separator
    }
    reverse(text, last_end);
    return text;
}

bool printable_dn_C_before_CN(const char* text) {
    std::vector<RDNdescr_t> attrs;
    if (text == nullptr || !printable_dn_parse(text, attrs)) return false;
    bool seen_cn = false;
    for (const RDNdescr_t& a : attrs) {
        if (attr_named(a, "CN"))
            seen_cn = true;
        else if (attr_named(a, "C") && seen_cn)
            return false;
    }
    return true;
}

bool printable_dn_get_attr(const char* text, const char* name, std::string& out, PrintableDnGetAttr mode) {
    std::vector<RDNdescr_t> attrs;
    if (text == nullptr || name == nullptr || !printable_dn_parse(text, attrs)) return false;
    for (const RDNdescr_t& a : attrs) {
        if (!attr_named(a, name)) continue;
        const char* begin = mode == PrintableDnGetAttrValue ? a.value_begin : a.name_begin;
        out.append(begin, size_t(a.value_end - begin));
        return true;
    }
    return false;
}

bool printable_dn_contain_attrs(const char* name, const char* pattern) {
    if (pattern == nullptr || *pattern == '\0') return true;
    if (name == nullptr) return false;
    std::vector<std::string> components = split_components(name, true);
    std::vector<std::string> wanted = split_components(pattern, false);
    size_t from = 0;
    for (const std::string& attr : wanted) {
        size_t i = from;
        while (i < components.size() && components[i] != attr) ++i;
        if (i == components.size()) return false;
        from = i + 1;
    }
    return true;
}
