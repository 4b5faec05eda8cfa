// Per-user data directories under the user data base, built on first use
// with the names current at that moment.
#include "dir_guard.h"
#include "install_record.h"
#include "prodinfo.h"

#include <string>

namespace {

std::string vendorBase() { return prodinfo::installRecord().userDataBase + vendorShortName(); }

// Creates base, base/vendor and base/vendor/leaf where missing; failures are
// left to the caller's own file operations.
std::string makeLevels(const std::string& leaf) {
    std::string base = prodinfo::installRecord().userDataBase;
    base.pop_back();  // without its added "/"
    prodinfo::makeDir(base.c_str());
    prodinfo::makeDir(vendorBase().c_str());
    const std::string dir = vendorBase() + "/" + leaf;
    prodinfo::makeDir(dir.c_str());
    return dir + "/";
}

}  // namespace

extern "C" {

const char* userDataBaseDir_utf8(void) {
    static const std::string dir = vendorBase() + "/";
    return dir.c_str();
}

const char* userDataCommonDir_utf8(void) {
    static const std::string dir = vendorBase() + "/Common/";
    return dir.c_str();
}

const char* userDataCommonDirForWrite_utf8(void) {
    static const std::string dir = makeLevels("Common");
    return dir.c_str();
}

const char* userDataDir_utf8(void) {
    static const std::string dir = vendorBase() + "/" + productName() + "/";
    return dir.c_str();
}

const char* userDataDirForWrite_utf8(void) {
    static const std::string dir = makeLevels(productName());
    return dir.c_str();
}

}  // extern "C"
