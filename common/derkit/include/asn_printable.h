// Distinguished names as text: RDNs joined by ",", multi-valued RDNs by "+",
// NAME=value with backslash escaping, "#" and hexadecimal for values that are
// no strings. Also the naming of a single OID.
//
// In the text written here, the characters " # + , ; < = > \ are escaped with
// a backslash, and bytes below 0x20 and 0x7F as \XX, so that a value can never
// cut a compared name short or break a log line.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "asn_oidmap.h"

enum PrintableDnOrder {
    PrintableDnOrderDer = 0,      // RDNs in DER order
    PrintableDnOrderReverse = 1,  // the last RDN of the DER first
};

enum PrintableDnGetAttr {
    PrintableDnGetAttrWhole = 0,  // NAME=value
    PrintableDnGetAttrValue = 1,  // value only
};

// One attribute of a parsed text name; the pointers point into the text.
struct RDNdescr_t {
    const char* name_begin;
    const char* name_end;
    const char* value_begin;  // the raw value, quotes and backslashes included
    const char* value_end;
    bool joined;  // separated from the previous attribute by '+'
};

// Appends the text form of a DER Name; false when the DER does not read (the
// output may then hold part of the text).
DERKIT_API bool asn_dn_to_printable(const void* der, uint32_t len, std::string& out, PrintableDnOrder order,
                                    oid_map_handle_t map);
// Replaces `out` with the DER Name of a text; on failure `out` is unchanged.
DERKIT_API bool printable_to_asn_dn(const char* text, std::string& out, oid_map_handle_t map);
// Text to DER and back in DER order: the canonical form used to compare
// names. `in` and `out` may be the same string; `der` (optional) gets the DER.
DERKIT_API bool printable_dn_normalize(const std::string& in, std::string& out, std::string* der, oid_map_handle_t map);

// Splits a text into attributes; false on a syntax error.
DERKIT_API bool printable_dn_parse(const char* text, std::vector<RDNdescr_t>& attrs);
// Reverses the order of the RDNs in place; null when the text does not parse.
DERKIT_API char* printable_dn_reverse(char* text);
// False only when an attribute named exactly CN comes before one named exactly
// C, or when the text does not parse.
DERKIT_API bool printable_dn_C_before_CN(const char* text);
// Appends the first attribute of that name (exact case), as written.
DERKIT_API bool printable_dn_get_attr(const char* text, const char* name, std::string& out, PrintableDnGetAttr mode);
// True when every attribute of the pattern equals a whole component of the
// name, in the pattern's order.
DERKIT_API bool printable_dn_contain_attrs(const char* name, const char* pattern);

// Sets `out` to the short name of a DER OID TLV, else to an algorithm's display
// name (with "(" dotted ")" when `with_oid`), else to the dotted OID.
DERKIT_API bool asn_oid_to_printable(const void* der, uint32_t len, std::string& out, bool with_oid,
                                     oid_map_handle_t map);
