// The XML reader on arbitrary documents. A document that reads is written
// back; when its names are plain ones (the only ones the product writes), the
// written text must read again as the same tree.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include "basekit/xml_document.h"

namespace {

bool plainName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':'))
            return false;
    }
    return true;
}

bool plainNames(const XMLDeclaration& element) {
    if (!plainName(element.m_tag.name)) return false;
    for (const auto& attribute : element.m_tag.attribs)
        if (!plainName(attribute.first)) return false;
    for (const XMLDeclaration* child : element.m_children)
        if (!plainNames(*child)) return false;
    return true;
}

std::string written(XMLDocument& doc) {
    std::ostringstream out;
    doc.Write(out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte: whether the document carries and checks a digest.
    if (size == 0) return 0;
    const bool useHash = data[0] % 2 == 1;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    XMLDocument doc("", useHash);
    try {
        doc.Read(in);
    } catch (const std::exception&) {
        return 0;
    }
    std::string binary;
    doc.GetBinBody(0, binary);
    const std::string first = written(doc);
    // "Hash" on the root is the digest's own attribute: each read takes the
    // first one away, so a document that still holds one is no data to compare.
    if (!plainNames(doc)) return 0;
    for (const auto& attribute : doc.m_tag.attribs)
        if (attribute.first == XMLDocument::HashAttrKey) return 0;
    XMLDocument again("", useHash);
    std::istringstream back(first);
    try {
        again.Read(back);
    } catch (const std::exception&) {
        abort();  // what the writer wrote does not read
    }
    if (written(again) != first) abort();  // it reads as another tree
    return 0;
}
