// Prints "name=value" for each library function named on the command line, so
// that tests can see what the library answers for an executable placed anywhere.
#include "prodinfo.h"

#include <stdio.h>
#include <string.h>

namespace {

struct Query {
    const char* name;
    const char* (*function)(void);
};

const Query kQueries[] = {
    {"agentBinDir", agentBinDir},
    {"agentLibDir", agentLibDir},
    {"agentEtcDir", agentEtcDir},
    {"curproc_userName", curproc_userName},
    {"productRootPrefix", productRootPrefix},
    {"systemEtcDir", systemEtcDir},
    {"systemLogDir", systemLogDir},
    {"systemVarDir", systemVarDir},
    {"systemVarEtcDir", systemVarEtcDir},
    {"systemRunDir", systemRunDir},
    {"systemTmpDir", systemTmpDir},
    {"agentTmpDir", agentTmpDir},
    {"agentTmpDirForWrite", agentTmpDirForWrite},
    {"userDataBaseDir_utf8", userDataBaseDir_utf8},
    {"userDataCommonDir_utf8", userDataCommonDir_utf8},
    {"userDataCommonDirForWrite_utf8", userDataCommonDirForWrite_utf8},
    {"userDataDir_utf8", userDataDir_utf8},
    {"userDataDirForWrite_utf8", userDataDirForWrite_utf8},
    {"productName", productName},
    {"vendorShortName", vendorShortName},
    {"agentMachineId", agentMachineId},
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        for (const Query& q : kQueries) {
            if (strcmp(argv[i], q.name) == 0) {
                printf("%s=%s\n", q.name, q.function());
                known = true;
            }
        }
        if (!known) {
            fprintf(stderr, "unknown query: %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
