// Wire forms of plug-in descriptors and kernel algorithm records.
#include <cstring>

#include "cp/cp_plugin.h"
#include "pktcore/cp_template.h"

extern "C" {

void cp_plugin_desc_encode(uint8_t* out, const CP_PLUGIN_DESC* d) {
    memset(out, 0, CP_PLUGIN_DESC_SIZE);
    memcpy(out, d->Name, sizeof d->Name);
    out[255] = 0;
    Serialize2(out + 256, d->VersionMajor, d->VersionMinor);
    memcpy(out + 264, d->Date, 8);
    memcpy(out + 272, d->CompanyName, sizeof d->CompanyName);
    out[527] = 0;
    Serialize2(out + 528, d->Flags, d->Algs);
}

void cp_plugin_desc_decode(CP_PLUGIN_DESC* d, const uint8_t* in) {
    memcpy(d->Name, in, 256);
    d->Name[255] = 0;
    DeSerialize2(in + 256, &d->VersionMajor, &d->VersionMinor);
    memcpy(d->Date, in + 264, 8);
    memcpy(d->CompanyName, in + 272, 256);
    d->CompanyName[255] = 0;
    DeSerialize2(in + 528, &d->Flags, &d->Algs);
}

void cp_kalg_record_encode(uint8_t* out, const CP_ALG_INFO* info, const uint64_t slots[6]) {
    cp_alg_info_encode(out, info);
    for (int i = 0; i < 6; i++)
        Serialize2(out + CP_ALG_INFO_SIZE + 8 * i, (uint32_t)slots[i], (uint32_t)(slots[i] >> 32));
}

void cp_kalg_record_decode(ALGCFG* rec, const uint8_t* in) {
    cp_alg_info_decode(&rec->info, in);
    for (int i = 0; i < 6; i++) {
        uint32_t lo, hi;
        DeSerialize2(in + CP_ALG_INFO_SIZE + 8 * i, &lo, &hi);
        rec->slots.id[i] = lo | (uint64_t)hi << 32;
    }
}

}  // extern "C"
