// XML attribute values written by hand: the one escaping of the product's
// reports, header-only in the text builders so that the libraries below the
// daemon use it too.
#pragma once

#include <string>

namespace xmltext {

// Appends text as an attribute value: &, <, >, the quotation mark and the
// apostrophe as the predefined entities, every other byte unchanged.
inline void appendAttr(std::string& out, const std::string& text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
}

}  // namespace xmltext
