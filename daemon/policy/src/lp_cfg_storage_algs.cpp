// Policy algorithms: names resolved against the crypto plug-ins.
#include <string.h>

#include "cp/cp_conf.h"
#include "cp/cryptofront.h"
#include "ike/ike_alg.h"
#include "policy/lp_cfg_algs.h"

namespace LPCFG {

namespace {

// The output-length code ORed into the top byte of the id word; false for a
// length the word cannot express.
bool output_length_code(uint32_t length, uint32_t* code) {
    switch (length) {
        case 0: *code = 0x00; return true;
        case 8: *code = 0x20; return true;
        case 12: *code = 0x40; return true;
        case 16: *code = 0x60; return true;
        case 24: *code = 0xA0; return true;
        case 32: *code = 0xC0; return true;
        default: return false;
    }
}

// Key lengths from 128 bytes on count units of 32 bytes in the low seven bits.
bool key_length_code(uint32_t length, uint32_t* code) {
    if (length < 128) {
        *code = length;
        return true;
    }
    if (length / 32 > 0x7F) return false;
    *code = 0x80 | (length / 32);
    return true;
}

uint32_t provider_type(alg_type_t type, bool has_output_length) {
    switch (type) {
        case ALG_CIPHER: return has_output_length ? CP_TYPE_AEAD : CP_TYPE_CIPHER;
        case ALG_HASH: return CP_TYPE_HASH;
        case ALG_MAC: return CP_TYPE_MAC;
        case ALG_GENKEY: return CP_TYPE_KEYEXCHANGE;
        case ALG_COMPRESSION: return CP_TYPE_COMPRESSION;
    }
    return 0;
}

// The IKE group numbers name one plug-in algorithm each in the registry:
// MODP Diffie-Hellman (14) and prime-curve Diffie-Hellman (15).
void map_group_number(CP_ALG_INFO* request) {
    if (request->Id >= CP_GROUP_MODP_768 && request->Id <= CP_GROUP_MODP_8192)
        request->Id = CP_ALG_MODP_DH;
    else if (request->Id >= CP_GROUP_EC2N_155 && request->Id <= CP_GROUP_ECP_521)
        request->Id = CP_ALG_ECP_DH;
}

}  // namespace

bool lp_cfg_alg_cp_parse(alg_t& alg) {
    // A NUL inside the name would make the parser see only its head.
    if (alg.name.find('\0') != std::string::npos) return false;
    uint32_t number = 0, mode = 0, out_length = 0, key_length = 0;
    if (cp_vpn_app_str2algorithm(alg.name.c_str(), &number, &mode, &out_length, &key_length) != CP_OK) return false;
    const bool uses_output_length = alg.type == ALG_MAC || (alg.type == ALG_CIPHER && out_length != 0);
    uint32_t out_code = 0, key_code = 0;
    if (uses_output_length && !output_length_code(out_length, &out_code)) return false;
    // Numbers the id word has no room for would run into the neighbouring fields.
    if (number > 0xFFFF || mode > 0x1F || !key_length_code(key_length, &key_code)) return false;
    alg.id = ((mode | out_code) << 24) | (number << 8) | key_code;

    CP_ALG_INFO request;
    ALGID2CP_AlgInfo(&request, alg.id, provider_type(alg.type, uses_output_length && out_length != 0),
                     alg.level == ALG_KERNEL ? CP_VPN_APP_KERNEL : 0);
    map_group_number(&request);
    if (CP_Conf_GetAlg(&request, nullptr, nullptr) != CP_OK) return false;
    alg.mode_size = request.ModeSize;
    alg.proposal_size = request.PacketLimit;
    alg.cp_name.assign(request.Name, strnlen(request.Name, sizeof request.Name));
    alg.found = true;
    return true;
}

const char* alg_type_word(alg_type_t type) {
    switch (type) {
        case ALG_CIPHER: return "cipher";
        case ALG_HASH: return "hash";
        case ALG_MAC: return "mac";
        case ALG_GENKEY: return "genkey";
        case ALG_COMPRESSION: return "compression";
    }
    return "";
}

}  // namespace LPCFG

using LPCFG::alg_t;

bool AlgsStorage_t::alg_compare_t::operator()(const alg_t* a, const alg_t* b) const {
    if (a->level != b->level) return static_cast<int>(a->level) < static_cast<int>(b->level);
    if (a->type != b->type) return static_cast<int>(a->type) < static_cast<int>(b->type);
    return a->name < b->name;
}

alg_t* AlgsStorage_t::InsertAlg(const char* name, size_t length, LPCFG::alg_type_t type, LPCFG::alg_level_t level) {
    alg_t* alg = new alg_t;
    alg->name.assign(name, length);
    alg->type = type;
    alg->level = level;
    auto inserted = algs_.insert(alg);
    if (!inserted.second) {
        delete alg;
        return *inserted.first;
    }
    (void)LPCFG::lp_cfg_alg_cp_parse(*alg);  // an unresolved name keeps its fields, found false
    if (alg->name == "NONE") {
        alg->id = 0;
        alg->found = true;
    }
    return alg;
}

const alg_t* AlgsStorage_t::FindAlg(uint32_t id, LPCFG::alg_type_t type, LPCFG::alg_level_t level) const {
    alg_t probe;
    probe.type = type;
    probe.level = level;
    const uint32_t key_length = LPCFG::alg_id_key_length(id);
    for (auto it = algs_.lower_bound(&probe); it != algs_.end(); ++it) {
        const alg_t* a = *it;
        if (a->level != level || a->type != type) break;
        if (!a->found) continue;
        if (LPCFG::alg_id_number(a->id) != LPCFG::alg_id_number(id) ||
            LPCFG::alg_id_mode(a->id) != LPCFG::alg_id_mode(id))
            continue;
        const uint32_t own = LPCFG::alg_id_key_length(a->id);
        if (own == key_length || own == 0) return a;
    }
    return nullptr;
}

void AlgsStorage_t::Reload(log_msg_id undefined, log_msg_id all_defined, const TLogIdent* ident) {
    bool some_were_unusable = false;
    std::string list;
    for (alg_t* a : algs_) {
        if (a->id == 0 && a->found) continue;  // "NONE"
        if (!a->found) some_were_unusable = true;
        a->found = false;
        a->id = 0;
        a->mode_size = 0;
        a->proposal_size = 0;
        (void)LPCFG::lp_cfg_alg_cp_parse(*a);  // found says whether it resolved
        if (a->found) continue;
        if (!list.empty()) list += ", ";
        list += a->name;
        list += a->level != LPCFG::ALG_USER ? "(kernel," : "(user,";
        list += LPCFG::alg_type_word(a->type);
        list += ")";
    }
    const TLogIdent& who = ident != nullptr ? *ident : no_log_ident();
    if (!list.empty()) {
        if (undefined != LOG_MSG_NONE) TLogMessage(undefined, who).addStr(list);
    } else if (some_were_unusable && all_defined != LOG_MSG_NONE) {
        TLogMessage message(all_defined, who);
    }
}

void AlgsStorage_t::Clear() {
    for (alg_t* a : algs_) delete a;
    algs_.clear();
}

void AlgsStorage_t::SwapAndClear(AlgsStorage_t& other, log_msg_id undefined, const TLogIdent* ident) {
    Clear();
    algs_.swap(other.algs_);
    Reload(undefined, LOG_MSG_NONE, ident);
}
