// Documents: the digest attribute, and loading and saving files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "basekit/md5.h"
#include "basekit/xml_document.h"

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

bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= std::size_t(n);
    }
    return true;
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
    const std::string data = text.str();

    struct stat existing;
    bool existed = ::stat(path, &existing) == 0;
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = ::mkstemp(&temp[0]);  // mode 0600
    if (fd < 0) {
        std::cerr << "ERROR: Can`t open " << m_tag.name << " file [" << path << "] for writing" << std::endl;
        return false;
    }
    // The target keeps its permissions; a new file gets 0600 in private mode.
    mode_t mode = existed ? (existing.st_mode & 07777) : (privateMode ? 0600 : creationMode());
    bool ok = writeAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        std::cerr << "ERROR: Can`t write " << m_tag.name << " file [" << path << "]" << std::endl;
    }
    return ok;
}
