// Element trees: lookups, tree edits and writing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "basekit/xml_document.h"
#include "hexcodec.h"

namespace {

void writeEscaped(std::ostream& out, const std::string& text, bool inAttribute) {
    size_t from = 0;
    // The reader skips white space before a body, so a body that begins with
    // it writes that first character as a reference, or it would be lost.
    if (!inAttribute && !text.empty() && std::strchr(" \t\n\v\f\r", text[0]) != nullptr && text[0] != '\0') {
        out << "&#" << static_cast<int>(static_cast<unsigned char>(text[0])) << ';';
        from = 1;
    }
    for (char c : text.substr(from)) {
        switch (c) {
            case '<': out << "&lt;"; break;
            case '>': out << "&gt;"; break;
            case '&': out << "&amp;"; break;
            case '"':
                if (inAttribute) {
                    out << "&quot;";
                    break;
                }
                out << c;
                break;
            default: out << c;
        }
    }
}

void writeIndent(std::ostream& out, unsigned level) {
    for (unsigned i = 0; i < level; ++i) out << '\t';
}

std::string decimalName(unsigned number) {
    char name[16];
    std::snprintf(name, sizeof name, "%u", number);
    return name;
}

}  // namespace

XMLDeclaration::~XMLDeclaration() { EraseAll(); }

void XMLDeclaration::tag::WriteStart(std::ostream& out) const {
    out << '<' << name;
    for (const auto& attr : attribs) {
        out << ' ' << attr.first << "=\"";
        writeEscaped(out, attr.second, true);
        out << '"';
    }
    out << '>';
}

void XMLDeclaration::tag::WriteEnd(std::ostream& out) const { out << "</" << name << '>'; }

std::string XMLDeclaration::GetAttr(const std::string& name) const {
    for (const auto& attr : m_tag.attribs)
        if (attr.first == name) return attr.second;
    return std::string();
}

void XMLDeclaration::DelAttr(const std::string& name) {
    for (auto it = m_tag.attribs.begin(); it != m_tag.attribs.end(); ++it) {
        if (it->first == name) {
            m_tag.attribs.erase(it);
            return;
        }
    }
}

XMLDeclaration* XMLDeclaration::GetElementByName(const std::string& name) const {
    for (XMLDeclaration* child : m_children)
        if (child->m_tag.name == name) return child;
    return nullptr;
}

XMLDeclaration* XMLDeclaration::GetElementByAttr(const std::string& name, const std::string& attrName,
                                                 const std::string& attrValue) const {
    for (XMLDeclaration* child : m_children) {
        if (child->m_tag.name != name) continue;
        for (const auto& attr : child->m_tag.attribs)
            if (attr.first == attrName && attr.second == attrValue) return child;
    }
    return nullptr;
}

bool XMLDeclaration::GetBinBody(unsigned int number, std::string& out) const {
    const XMLDeclaration* child = GetElementByName(decimalName(number));
    // Unlike fromHexString, a body that is not whole hex text is an error.
    return child != nullptr && hexcodec::decode(child->m_body, out);
}

bool XMLDeclaration::GetBinBody(unsigned int number, long& out) const {
    const XMLDeclaration* child = GetElementByName(decimalName(number));
    if (child == nullptr) return false;
    out = std::strtol(child->m_body.c_str(), nullptr, 10);
    return true;
}

void XMLDeclaration::FormatLineIndents(unsigned int level) {
    for (XMLDeclaration* child : m_children) {
        child->m_indent = level;
        child->FormatLineIndents(level + 1);
    }
}

void XMLDeclaration::EraseAll() {
    for (XMLDeclaration* child : m_children) delete child;
    m_children.clear();
    m_tag.attribs.clear();
    m_body.clear();
}

void XMLDeclaration::Write(std::ostream& out) const {
    writeIndent(out, m_indent);
    m_tag.WriteStart(out);
    if (m_children.empty()) {
        writeEscaped(out, m_body, false);
        m_tag.WriteEnd(out);
        out << '\n' << std::flush;
        return;
    }
    out << '\n' << std::flush;
    for (const XMLDeclaration* child : m_children) child->Write(out);
    writeIndent(out, m_indent);
    m_tag.WriteEnd(out);
    out << '\n' << std::flush;
}

void XMLDeclaration::WriteToString(std::string& out, unsigned int level) {
    if (level != 0) FormatLineIndents(level);
    std::ostringstream text;
    Write(text);
    out = text.str();
}

void toHexString(std::string& out, const unsigned char* bytes, unsigned int count) {
    out = hexcodec::encode(bytes, count, hexcodec::Case::Lower);
}

void fromHexString(std::string& out, const std::string& hex) {
    if (hex.size() % 2 != 0) return;
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexcodec::digitValue(hex[2 * i]), lo = hexcodec::digitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return;
        out[i] = char(hi * 16 + lo);
    }
}
