// Looks names up in the default file map: "sn NAME" prints the dotted OID,
// "oid DOTTED" prints the short name; "-" when not found.
#include <stdio.h>
#include <string.h>

#include "asn_oidmap.h"

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* arg = argv[i + 1];
        const OIDdescr_t* e = nullptr;
        if (strcmp(argv[i], "sn") == 0) {
            e = oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, arg, uint32_t(strlen(arg)));
            printf("%s\n", e ? e->oid_str : "-");
        } else {
            uint8_t der[512];
            uint32_t n = oid_str_to_asn_(arg, arg + strlen(arg), der);
            e = n ? oid_map_find_asn(OID_MAP_HANDLE_DEFAULT_FILE, der, n) : nullptr;
            printf("%s\n", e ? e->oid_sn : "-");
        }
    }
    return 0;
}
