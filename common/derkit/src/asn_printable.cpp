// Distinguished names between DER and text, and the naming of single OIDs.
#include "asn_printable.h"

#include "derkit.h"
#include "hexcodec.h"
#include "t61.h"
#include "xlat.h"

namespace {

// The short name of an OID, or its dotted text; false when the OID is malformed.
bool append_attr_name(const blob_t& oid, oid_map_handle_t map, std::string& out) {
    if (map != nullptr) {
        const OIDdescr_t* e = oid_map_find_asn(map, oid.data, oid.length);
        // An entry without a short name would print a name that cannot be read back.
        if (e != nullptr && e->oid_sn_size != 0) {
            out.append(e->oid_sn, e->oid_sn_size);
            return true;
        }
    }
    return oid_asn_to_str_(oid.data, oid.data + oid.length, out);
}

void append_escaped(const char* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '\\';
            out += hexcodec::encode(&c, 1);
            continue;
        }
        switch (c) {
            case '"':
            case '#':
            case '+':
            case ',':
            case ';':
            case '<':
            case '=':
            case '>':
            case '\\': out += '\\'; break;
            default: break;
        }
        out += char(c);
    }
}

// UCS-2BE or UCS-4BE content to UTF-8.
bool ucs_to_utf8(codepage_t from, const uint8_t* p, uint32_t n, std::string& out) {
    if (n == 0) return true;  // an empty value converts to an empty text
    xlat conv(from, xlat_cp::utf8);
    const char* src = reinterpret_cast<const char*>(p);
    unsigned size = conv.get_outsize(src, n);
    if (size == 0) return false;
    std::string buf(size, '\0');
    unsigned written = conv.convert_safe(src, n, &buf[0], size);
    if (written == 0) return false;
    out.append(buf.data(), written);
    return true;
}

// Writes one attribute value; `value` points at its TLV, `left` bytes remain in the attribute.
bool append_value(const uint8_t* value, uint32_t left, std::string& out) {
    uint32_t clen = 0;
    const uint8_t* c = asn1_read_tag(asn_tag_t::ANY, value, left, &clen);
    if (c == nullptr) return false;
    // The value ends the attribute: bytes after it would print a name that
    // reads back as another, or let two names print alike.
    if (uint32_t(c - value) + clen != left) return false;
    std::string text;
    switch (value[0]) {
        case asn_tag_t::UTF8String:
        case asn_tag_t::PrintableString:
        case asn_tag_t::IA5String: text.assign(reinterpret_cast<const char*>(c), clen); break;
        case asn_tag_t::TeletexString:
            if (!ldap_t61s_to_utf8s(c, clen, text)) return false;
            break;
        case asn_tag_t::UniversalString:
            if (!ucs_to_utf8(xlat_cp::ucs4be, c, clen, text)) return false;
            break;
        case asn_tag_t::BMPString:
            if (!ucs_to_utf8(xlat_cp::ucs2be, c, clen, text)) return false;
            break;
        case asn_tag_t::NumericString:
            for (uint32_t i = 0; i < clen; ++i)
                if (!((c[i] >= '0' && c[i] <= '9') || c[i] == ' ')) return false;
            out.append(reinterpret_cast<const char*>(c), clen);
            return true;
        default:
            out += '#';
            out += hexcodec::encode(value, left);
            return true;
    }
    append_escaped(text.data(), text.size(), out);
    return true;
}

// One RDN (the content of its SET) as text, attributes joined by '+'.
bool append_rdn(const uint8_t* p, uint32_t left, oid_map_handle_t map, std::string& out) {
    if (left == 0) return false;  // an RDN needs at least one attribute
    bool first = true;
    while (left > 0) {
        uint32_t alen = 0, olen = 0;
        const uint8_t* attr = asn1_read_tag(asn_tag_t::SEQUENCE, p, left, &alen);
        if (attr == nullptr) return false;
        const uint8_t* oid = asn1_read_tag(asn_tag_t::OBJECT_IDENTIFIER, attr, alen, &olen);
        if (oid == nullptr) return false;
        const uint8_t* value = oid + olen;
        uint32_t value_left = alen - uint32_t(value - attr);
        if (!first) out += '+';
        first = false;
        if (!append_attr_name(blob_t{olen, oid}, map, out)) return false;
        out += '=';
        if (!append_value(value, value_left, out)) return false;
        uint32_t used = uint32_t(attr - p) + alen;
        p += used;
        left -= used;
    }
    return true;
}

bool is_hex(char c) { return hexcodec::digitValue(c) >= 0; }
int hex_value(char c) { return hexcodec::digitValue(c); }

bool is_special(char c) {
    switch (c) {
        case '"':
        case '#':
        case '+':
        case ',':
        case ';':
        case '<':
        case '=':
        case '>': return true;
        default: return false;
    }
}

bool is_printable_string_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case ' ':
        case '\'':
        case '(':
        case ')':
        case '+':
        case ',':
        case '-':
        case '.':
        case '/':
        case ':':
        case '=':
        case '?': return true;
        default: return false;
    }
}

// The value TLV of one attribute from its raw text.
bool encode_value(const char* b, const char* e, std::string& tlv) {
    size_t n = size_t(e - b);
    std::string bytes;
    if (n == 0) {
        tlv.assign("\x13\x00", 2);  // an empty PrintableString
        return true;
    }
    if (b[0] == '#') {
        size_t digits = n - 1;
        if (digits < 4 || digits % 2 != 0) return false;
        for (const char* p = b + 1; p != e; p += 2) {
            if (!is_hex(p[0]) || !is_hex(p[1])) return false;
            bytes.push_back(char(hex_value(p[0]) * 16 + hex_value(p[1])));
        }
        uint32_t clen = 0;
        const uint8_t* c = asn1_read_tag(uint8_t(bytes[0]), bytes.data(), uint32_t(bytes.size()), &clen);
        if (c == nullptr) return false;
        tlv.assign(bytes.data(), size_t(c - reinterpret_cast<const uint8_t*>(bytes.data())) + clen);
        return true;
    }
    if (n >= 2 && b[0] == '"' && e[-1] == '"') {
        for (const char* p = b + 1; p != e - 1; ++p) {
            if (*p != '\\') {
                bytes += *p;
                continue;
            }
            if (p + 1 == e - 1) return false;  // a backslash right before the closing quote
            if (p[1] == '"') {
                bytes += '"';
            } else {
                bytes += p[0];
                bytes += p[1];
            }
            ++p;
        }
    } else {
        for (const char* p = b; p != e; ++p) {
            if (is_special(*p)) return false;  // must be escaped
            if (*p != '\\') {
                bytes += *p;
                continue;
            }
            if (p + 1 != e && (is_special(p[1]) || p[1] == '\\')) {
                bytes += p[1];
                ++p;
            } else if (e - p >= 3 && is_hex(p[1]) && is_hex(p[2])) {
                bytes += char(hex_value(p[1]) * 16 + hex_value(p[2]));
                p += 2;
            } else {
                return false;  // trailing, one hexadecimal digit, or another character
            }
        }
    }
    uint8_t tag = asn_tag_t::PrintableString;
    for (unsigned char c : bytes) {
        if (c >= 0x80) {
            tag = asn_tag_t::UTF8String;
            break;
        }
        if (!is_printable_string_char(c)) tag = asn_tag_t::IA5String;
    }
    asn_tag_t_<128> value(tag);
    value.append(bytes);
    value.assign_to(tlv);
    return true;
}

}  // namespace

bool asn_dn_to_printable(const void* der, uint32_t len, std::string& out, PrintableDnOrder order,
                         oid_map_handle_t map) {
    uint32_t nlen = 0;
    const uint8_t* p = asn1_read_tag(asn_tag_t::SEQUENCE, der, len, &nlen);
    if (p == nullptr) return false;
    const size_t start = out.size();
    bool any = false;
    while (nlen > 0) {
        uint32_t slen = 0;
        const uint8_t* set = asn1_read_tag(asn_tag_t::SET, p, nlen, &slen);
        if (set == nullptr) return false;
        std::string rdn;
        if (!append_rdn(set, slen, map, rdn)) return false;
        rdn += ',';
        if (order == PrintableDnOrderReverse)
            out.insert(start, rdn);
        else
            out += rdn;
        any = true;
        uint32_t used = uint32_t(set - p) + slen;
        p += used;
        nlen -= used;
    }
    // Drop the ',' after the last RDN written.
    if (any) out.erase(out.size() - 1, 1);
    return true;
}

bool printable_to_asn_dn(const char* text, std::string& out, oid_map_handle_t map) {
    std::vector<RDNdescr_t> attrs;
    if (text == nullptr || !printable_dn_parse(text, attrs)) return false;

    asn_tag_t_<256> name(asn_tag_t::SEQUENCE);
    for (size_t i = 0; i < attrs.size();) {
        asn_tag_t_<128> set(asn_tag_t::SET);
        size_t j = i;
        do {
            const RDNdescr_t& a = attrs[j];
            uint32_t name_len = uint32_t(a.name_end - a.name_begin);
            asn_tag_t_<32> oid(asn_tag_t::OBJECT_IDENTIFIER);
            const OIDdescr_t* e = map ? oid_map_find_sn(map, a.name_begin, name_len) : nullptr;
            if (e != nullptr) {
                oid.append(e->oid_asn, e->oid_asn_size);
            } else {
                uint8_t buf[512];
                uint32_t n = oid_str_to_asn_(a.name_begin, a.name_end, buf);
                if (n == 0) return false;
                oid.append(buf, n);
            }
            std::string value;
            if (!encode_value(a.value_begin, a.value_end, value)) return false;
            asn_tag_t_<128> attr(asn_tag_t::SEQUENCE);
            attr.append(oid);
            attr.append(value);
            set.append(attr);
            ++j;
        } while (j < attrs.size() && attrs[j].joined);
        name.append(set);
        i = j;
    }
    name.assign_to(out);
    return true;
}

bool printable_dn_normalize(const std::string& in, std::string& out, std::string* der, oid_map_handle_t map) {
    std::string bytes;
    if (!printable_to_asn_dn(in.c_str(), bytes, map)) return false;
    std::string text;
    if (!asn_dn_to_printable(bytes.data(), uint32_t(bytes.size()), text, PrintableDnOrderDer, map)) return false;
    out = text;
    if (der != nullptr) *der = bytes;
    return true;
}

bool asn_oid_to_printable(const void* der, uint32_t len, std::string& out, bool with_oid, oid_map_handle_t map) {
    uint32_t olen = 0;
    const uint8_t* oid = asn1_read_tag(asn_tag_t::OBJECT_IDENTIFIER, der, len, &olen);
    if (oid == nullptr) return false;
    std::string dotted;
    if (!oid_asn_to_str_(oid, oid + olen, dotted)) return false;
    if (map != nullptr) {
        const OIDdescr_t* e = oid_map_find_asn(map, oid, olen);
        if (e != nullptr && e->oid_sn_size != 0) {
            out.assign(e->oid_sn, e->oid_sn_size);
            return true;
        }
    }
    if (pki_alg_t alg = PKI_OID_TO_ALG(oid, olen)) {
        out = derkit::I2S_PKI_ALG_T->getString(alg, "unknown");
        if (with_oid) out += "(" + dotted + ")";
        return true;
    }
    out = dotted;
    return true;
}
