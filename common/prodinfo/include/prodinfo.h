// Where the product's files live and which build this is.
//
// Every text returned here belongs to the library and stays valid until the
// process ends; callers never free it. Directory texts end with "/".
//
// When the environment variable TOLVANE_ROOT is set (read once, at first use),
// every fixed directory lies under that prefix: systemEtcDir() is then
// "$TOLVANE_ROOT/etc/tolvane/", agentTmpDir() "$TOLVANE_ROOT/tmp/tolvane/" and
// so on, so that test trees and demos never meet each other's files.
#pragma once

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PRODINFO_API __attribute__((visibility("default")))

// Guard for setProductAndVendorShortName: only programs built with these 16
// bytes may rebrand the identity texts.
#define PRODINFO_BRAND_MARKER "kmn-brand-6.4\x5a\xc3\x11"
#define PRODINFO_BRAND_MARKER_SIZE 16

// Installation directories, derived from the running executable.
PRODINFO_API const char* agentBinDir(void);       // directory of the executable
PRODINFO_API const char* agentLibDir(void);       // its parent followed by "lib/"
PRODINFO_API const char* agentEtcDir(void);       // its parent followed by "etc/"
PRODINFO_API const char* curproc_userName(void);  // login name of the real user, or ""

// The TOLVANE_ROOT prefix without a trailing "/" ("" when unset), for names
// that other libraries build from the fixed directories.
PRODINFO_API const char* productRootPrefix(void);

// Fixed directories.
PRODINFO_API const char* systemEtcDir(void);     // /etc/tolvane/
PRODINFO_API const char* systemLogDir(void);     // /var/tolvane/log/
PRODINFO_API const char* systemVarDir(void);     // /var/tolvane/
PRODINFO_API const char* systemVarEtcDir(void);  // /var/tolvane/etc/
PRODINFO_API const char* systemRunDir(void);     // /var/run/tolvane/ (lock, pid and socket names)
PRODINFO_API const char* systemTmpDir(void);     // /tmp/
PRODINFO_API const char* agentTmpDir(void);      // /tmp/tolvane/
// /tmp/tolvane/, created (mode 0770) when missing, on every call. Returns ""
// when the directory cannot be made or must not be trusted: a symbolic link,
// not a directory, or owned by another user than the process's effective user.
PRODINFO_API const char* agentTmpDirForWrite(void);

// Per-user directories (UTF-8), built on first call under $HOME/.config/, or
// under agentEtcDir() + user name when HOME is not set. The ForWrite forms
// create each missing level (mode 0770) on their first call.
PRODINFO_API const char* userDataBaseDir_utf8(void);    // base/vendor/
PRODINFO_API const char* userDataCommonDir_utf8(void);  // base/vendor/Common/
PRODINFO_API const char* userDataCommonDirForWrite_utf8(void);
PRODINFO_API const char* userDataDir_utf8(void);  // base/vendor/product/
PRODINFO_API const char* userDataDirForWrite_utf8(void);

// Identity texts.
PRODINFO_API const char* productName(void);
PRODINFO_API const char* vendorShortName(void);
PRODINFO_API const char* vendorName(void);
PRODINFO_API const char* productVendor(void);     // "kormine"
PRODINFO_API const char* productVersion(void);    // "6.4"
PRODINFO_API const char* productBuild(void);      // "21371"
PRODINFO_API const char* productTarget(void);     // "BRIM"
PRODINFO_API const char* productOs(void);         // "LINUX"
PRODINFO_API const char* productCpu(void);        // "x86"
PRODINFO_API const char* productBuildDate(void);  // "YYYY/MM/DD hh:mm"
PRODINFO_API const char* productSpecs(void);      // "BRIM 6.4.21371 LINUX/x86"
// "UUID:<product_uuid>", else "SN:<product_serial>", else "MID:<D-Bus machine id>", else "".
PRODINFO_API const char* agentMachineId(void);

PRODINFO_API extern const char* const PRODUCT_OS;
PRODINFO_API extern const char* const PRODUCT_CPU;
PRODINFO_API extern const char* const PRODUCT_TARGET;
PRODINFO_API extern const char* const PRODUCT_BUILD;
PRODINFO_API extern const char* const PRODUCT_BUILD_DATE;

// Replaces the product name and the vendor short name when the 16 bytes at
// marker equal PRODINFO_BRAND_MARKER; otherwise does nothing. Call it at start-up,
// before other threads use the names. Per-user directories already built keep
// the names they were built with.
PRODINFO_API void setProductAndVendorShortName(const char* product, const char* vendorShort, const void* marker);

// Create one directory with mode 0770 (before the umask). True when it was
// created or already existed. Under the temporary directory an existing path
// counts only when it is a real directory owned by the process's user.
PRODINFO_API bool agent_fs_mkdir_if_not_exist_rwx_usr(const char* path);
PRODINFO_API bool agent_fs_mkdir_if_not_exist_inherit(const char* path);

#ifdef __cplusplus
}
#endif
