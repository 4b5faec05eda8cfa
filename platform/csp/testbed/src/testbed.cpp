// The test bed's operations on the stand-in's directory tree.
#include "csp/testbed.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "csp/csp_core.h"
#include "prodinfo/replace_file.h"

namespace csptestbed {

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void removeTree(const std::string& path) { nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

bool makeDir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Every missing level of the path.
bool makeDirs(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        if (!makeDir(path.substr(0, at))) return false;
    }
    return makeDir(path);
}

std::string readerDir(const std::string& reader) { return Root() + "readers/" + reader + "/"; }

bool validName(const std::string& s) {
    return !s.empty() && s[0] != '.' && s.find('/') == std::string::npos && s.find('\\') == std::string::npos;
}

}  // namespace

std::string Root() { return csp_core_root(); }

void Reset() {
    removeTree(Root() + "readers");
    unlink((Root() + "csp.ini").c_str());
}

void WriteSettings(const std::string& text) {
    makeDirs(Root());
    prodinfo::replaceFile(Root() + "csp.ini", text, 0600);
}

bool AddReader(const std::string& reader) {
    if (!validName(reader)) return false;
    return makeDirs(readerDir(reader));
}

void RemoveReader(const std::string& reader) {
    if (validName(reader)) removeTree(readerDir(reader));
}

bool InsertMedium(const std::string& reader, const std::string& serial) {
    if (!validName(reader) || !validName(serial) || serial.size() > 16) return false;
    const std::string dir = readerDir(reader), medium = dir + "medium";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || stat(medium.c_str(), &st) == 0) return false;
    const std::string shelf = dir + ".shelf-" + serial;
    if (rename(shelf.c_str(), medium.c_str()) == 0) return true;
    // Built aside and renamed in: a scan running meanwhile sees no medium or
    // a whole one, never one without its serial.
    const std::string incoming = dir + ".incoming-" + serial;
    removeTree(incoming);
    if (!makeDir(incoming) || prodinfo::replaceFile(incoming + "/.serial", serial + "\n", 0600) != 0) {
        removeTree(incoming);
        return false;
    }
    if (rename(incoming.c_str(), medium.c_str()) == 0) return true;
    removeTree(incoming);
    return false;
}

void RemoveMedium(const std::string& reader) {
    if (!validName(reader)) return;
    const std::string dir = readerDir(reader), medium = dir + "medium";
    std::string serial;
    if (FILE* f = fopen((medium + "/.serial").c_str(), "r")) {
        char buf[64] = {0};
        if (fgets(buf, sizeof buf, f) != nullptr) serial = buf;
        fclose(f);
    }
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
    // One rename: the medium is there or it is not, never half.
    if (!validName(serial) || rename(medium.c_str(), (dir + ".shelf-" + serial).c_str()) != 0) removeTree(medium);
}

}  // namespace csptestbed
