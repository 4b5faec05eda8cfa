// Documents: the digest attribute, and loading and saving files.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "basekit/md5.h"
#include "basekit/xml_document.h"
#include "prodinfo/replace_file.h"

const std::string XMLDocument::HashAttrKey = "Hash";

namespace {

void feed(HashMD5_Calc& calc, const std::string& text) { calc.Update(text.data(), unsigned(text.size())); }

// Name, attribute names and values, then the children or the body: the decoded
// texts, so the digest does not depend on how the file escapes them.
void feedElement(HashMD5_Calc& calc, const XMLDeclaration& element) {
    feed(calc, element.m_tag.name);
    for (const auto& attr : element.m_tag.attribs) {
        feed(calc, attr.first);
        feed(calc, attr.second);
    }
    if (element.m_children.empty()) {
        feed(calc, element.m_body);
        return;
    }
    for (const XMLDeclaration* child : element.m_children) feedElement(calc, *child);
}

// The mode open() would give a new file. Read from /proc rather than by setting
// the process-wide umask, which other threads would see for a moment.
mode_t creationMode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "Umask:") == 0) return 0666 & ~mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 0644;
}

}  // namespace

std::string XMLDocument::ContentDigest() const {
    HashMD5_Calc calc;
    feedElement(calc, *this);
    char digits[33];
    HashMD5(calc, true).ToCSTR(digits, false);
    return digits;
}

void XMLDocument::Write(std::ostream& out) {
    if (!m_useHash) {
        XMLDeclaration::Write(out);
        return;
    }
    AddAttr(HashAttrKey, ContentDigest());
    XMLDeclaration::Write(out);
    DelAttr(HashAttrKey);
}

bool XMLDocument::Load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "WARNING: Can`t open " << m_tag.name << " file [" << path << "] for reading" << std::endl;
        return false;
    }
    try {
        Read(in);
    } catch (const std::exception& e) {
        EraseAll();
        std::cerr << "PARSE ERROR: [" << path << "] : " << e.what() << std::endl;
        return false;
    }
    return true;
}

bool XMLDocument::Save(const char* path, bool privateMode) {
    std::ostringstream text;
    Write(text);
    // The target keeps its permissions; a new file gets 0600 in private mode.
    prodinfo::ReplaceOptions options;
    options.how = prodinfo::ReplaceMode::KeepExisting;
    prodinfo::ReplaceStep failed = prodinfo::ReplaceStep::None;
    options.failedStep = &failed;
    if (prodinfo::replaceFile(path, text.str(), privateMode ? 0600 : creationMode(), options) == 0) return true;
    if (failed == prodinfo::ReplaceStep::Create)
        std::cerr << "ERROR: Can`t open " << m_tag.name << " file [" << path << "] for writing" << std::endl;
    else
        std::cerr << "ERROR: Can`t write " << m_tag.name << " file [" << path << "]" << std::endl;
    return false;
}
