// The algorithms a policy names. Each distinct name per type and level is one
// entry, resolved against the crypto plug-ins: parsed into the engine's
// algorithm id word and looked up in the plug-in registry. Parameter sets
// point to the entries; an unresolved entry stays in the policy (the proposal
// builders skip it) and is reported.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "journal/log_catalogue.h"
#include "journal/log_message.h"

namespace LPCFG {

enum alg_type_t : int {
    ALG_CIPHER = 0,
    ALG_HASH = 1,
    ALG_MAC = 2,
    ALG_GENKEY = 3,  // Diffie-Hellman groups
    ALG_COMPRESSION = 4,
};

enum alg_level_t : int {
    ALG_USER = 0,    // run by the daemon
    ALG_KERNEL = 1,  // run by the packet module
};

// Algorithm id word: bits 31..29 the output-length code, 28..24 the mode,
// 23..8 the algorithm number, 7..0 the key length (bytes below 128 as is,
// else 0x80 plus the length in units of 32 bytes).
inline uint32_t alg_id_number(uint32_t id) { return (id >> 8) & 0xFFFFu; }
inline uint32_t alg_id_mode(uint32_t id) { return (id >> 24) & 0x1Fu; }
inline uint32_t alg_id_key_length(uint32_t id) {
    const uint32_t code = id & 0xFFu;
    return (code & 0x80u) ? (code & 0x7Fu) * 32u : code;
}

// One algorithm of the policy, as (level, type, name).
struct alg_t {
    std::string name;    // as written in the policy
    bool found = false;  // usable: resolved in the plug-ins, or "NONE"
    uint32_t id = 0;     // 0 when the name does not parse, and for "NONE"
    alg_type_t type = ALG_CIPHER;
    alg_level_t level = ALG_USER;
    uint64_t mode_size = 0;      // from the plug-in's descriptor; 0 unresolved
    uint32_t proposal_size = 0;  // the descriptor's value after the nonce length
    std::string cp_name;         // the plug-in's descriptive name
};

// Resolves one entry; true when resolved. A name that does not parse, or an
// output length the id word cannot hold, changes nothing; a name no plug-in
// offers keeps its id with found false.
[[nodiscard]] bool lp_cfg_alg_cp_parse(alg_t& alg);

// "cipher", "hash", "mac", "genkey", "compression"; "" for other values.
const char* alg_type_word(alg_type_t type);

}  // namespace LPCFG

// The algorithm entries of one policy (or of the management-protocol rules),
// ordered by level, type and name; the store owns them.
class AlgsStorage_t {
public:
    struct alg_compare_t {
        bool operator()(const LPCFG::alg_t* a, const LPCFG::alg_t* b) const;
    };
    typedef std::set<LPCFG::alg_t*, alg_compare_t> set_t;

    AlgsStorage_t() = default;
    ~AlgsStorage_t() { Clear(); }
    AlgsStorage_t(const AlgsStorage_t&) = delete;
    AlgsStorage_t& operator=(const AlgsStorage_t&) = delete;

    // The entry for (level, type, name), created and resolved on first use.
    LPCFG::alg_t* InsertAlg(const char* name, size_t length, LPCFG::alg_type_t type, LPCFG::alg_level_t level);
    // The usable entry an engine id denotes: algorithm number and mode equal,
    // key length equal or not written in the entry. None when no entry fits.
    const LPCFG::alg_t* FindAlg(uint32_t id, LPCFG::alg_type_t type, LPCFG::alg_level_t level) const;
    // Resolves every entry again ("NONE" excepted). Logs `undefined` with the
    // list of names still unresolved, or `all_defined` when every name now
    // resolves and some did not before; LOG_MSG_NONE logs nothing.
    void Reload(log_msg_id undefined, log_msg_id all_defined, const TLogIdent* ident);
    void Clear();
    // Activation: drops these entries, takes the other store's and resolves
    // them again, reporting undefined names with `undefined`.
    void SwapAndClear(AlgsStorage_t& other, log_msg_id undefined, const TLogIdent* ident);

    const set_t& entries() const { return algs_; }
    size_t size() const { return algs_.size(); }

private:
    set_t algs_;
};
