// The responder's side of the IKE SA lookups: the rating of a peer's IKE
// transforms across the whole policy (one search of the parameter-set
// index, never a walk over the rules), their validation against one rule,
// the clarification of the rule once the peer's identity is known, and the
// text forms these lookups log.
#include <string>

#include "hexcodec.h"
#include "ike/ike_alg.h"
#include "ike/ike_log.h"
#include "ike/ike_sa_info.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ike.h"
#include "policy/lp_cfg_services.h"
#include "policy/lp_cfg_tools.h"
#include "settingstore/server.h"

using namespace LPCFG;

namespace {

// The policy entry an engine id denotes, usable or not: a usable one first.
const alg_t* find_entry(uint32_t id, alg_type_t type) {
    // The unusable entry is returned too, so that init_algs can tell an algorithm the policy does
    // not name from one it names but no plugin provides. Callers must therefore check found before
    // they rely on the entry.
    const AlgsStorage_t* store = lp_cfg_get_algs_Storage();
    if (store == nullptr) return nullptr;
    if (const alg_t* usable = store->FindAlg(id, type, ALG_USER)) return usable;
    const uint32_t key_length = alg_id_key_length(id);
    for (const alg_t* a : store->entries()) {
        if (a->type != type || a->level != ALG_USER || a->id == 0) continue;
        if (alg_id_number(a->id) != alg_id_number(id) || alg_id_mode(a->id) != alg_id_mode(id)) continue;
        const uint32_t own = alg_id_key_length(a->id);
        // An entry without a key length of its own stands for all lengths of that cipher. One with
        // a length must match the requested length exactly.
        if (own == key_length || own == 0) return a;
    }
    return nullptr;
}

// Fills the cipher, hash and group of the key; 0xFFF when all three are
// present and usable, else with the reason bits.
uint32_t init_algs(ike_params_Storage_t::key_t& key, uint32_t cipher, uint32_t hash, uint32_t group,
                   std::string& reason, const TLogIdent& ident) {
    // The three lookups are independent, so one call can report several problems. The result
    // starts as LP_NO_RATING, which here means "nothing missing, go on and search"; rate() turns
    // it into a real rating.
    key.cipher = find_entry(cipher, ALG_CIPHER);
    key.hash = find_entry(hash, ALG_HASH);
    key.group = find_entry(group, ALG_GENKEY);
    uint32_t result = LP_NO_RATING;
    // Algorithms absent from the policy are reported first and end the function. The usability
    // test further down reads through all three pointers and may run only when none is null.
    if (key.cipher == nullptr || key.hash == nullptr || key.group == nullptr) {
        if (key.cipher == nullptr) {
            // This is an assignment, not an OR, which works because the cipher is tested first. A
            // missing cipher and group give 0x4FFF | 0x20000 = 0x24FFF. rate() later removes the
            // 0x4000 bit to see whether the cipher was the only problem.
            result = 0x4FFF;
            algnameCipherOut(cipher, reason);
            reason += ", ";
        }
        if (key.hash == nullptr) {
            result |= 0x12000;
            algnameOut(algnameHash, hash, reason);
            reason += ", ";
        }
        if (key.group == nullptr) {
            result |= 0x20000;
            algnameOut(algnameDh, group, reason);
            reason += ", ";
        }
        lp_cfg_cut_trailing_comma(reason);
        reason += " - not found in LSP ";
        return result;
    }
    std::string names;
    // The second stage uses the same bits, except that an unusable hash sets 0x2000 where an
    // absent one sets 0x12000.
    if (!key.cipher->found) {
        result = 0x4FFF;
        names += key.cipher->name + ", ";
    }
    if (!key.hash->found) {
        result |= 0x2000;
        names += key.hash->name + ", ";
    }
    if (!key.group->found) {
        result |= 0x20000;
        names += key.group->name + ", ";
    }
    if (names.empty()) return result;
    lp_cfg_cut_trailing_comma(names);
    TLogMessage(LOG_MSG_LP_ALGS_LSP_NOT_FOUND, ident).addStr(names);
    reason += names + " - not found in Crypto Plugins ";
    return result;
}

// Writes the agreed lifetimes and the proposal size from the set and cipher.
void fill_transform(IkeSaTransform& t, const params_ike_t& set, const alg_t& cipher, const TLogIdent* ident) {
    // The shorter lifetime wins and 0 means "no limit given". A policy value of 28800 against a
    // proposed 86400 gives 28800; if one side is 0 the other is taken, and two zeros stay 0.
    const uint32_t p = set.expiry_time, x = t.life_seconds;
    t.agreed_seconds = p == 0 ? x : x == 0 ? p : (p < x ? p : x);
    // The limit belongs to the one cipher that matched, not to the smallest in the set as on the
    // initiator's side, because the peer has already settled on a cipher here.
    t.agreed_kbytes = lp_cfg_choose_expire_traffic_ikelpcp(t.life_kbytes, set.expiry_traffic, cipher.mode_size,
                                                           LOG_MSG_LPCFG_IKE_EXPIRE_TRAFFIC_KBYTES_SET_OUT_CIPHER,
                                                           cipher.name, ident);
    t.proposal_size = cipher.proposal_size;
}

// The hint of the nearest combination: the last entry with the peer's three
// algorithms before pos.
void hint_nearest(const ike_params_Storage_t::map_t& map, ike_params_Storage_t::map_t::const_iterator pos,
                  const ike_params_Storage_t::key_t& key, std::string& reason) {
    // This relies on the map keeping entries with the same three algorithms together. After a
    // failed walk, pos stands just past the entries tried, so the one before it is the closest
    // relative. The test for begin() must come before the decrement, and it also covers an empty
    // map.
    if (pos == map.begin()) return;
    --pos;
    const ike_params_Storage_t::key_t& k = pos->first;
    if (k.cipher != key.cipher || k.hash != key.hash || k.group != key.group || pos->second.empty()) return;
    reason += ", there is rule with same algs but different auth: ";
    reason += k.main_mode ? "'auth_mm' = " : "'auth_am' = ";
    reason += lp_cfg_crd_type_section(k.sign_alg);
    reason += ": ";
    lp_cfg_print_params_link(pos->second.front(), reason);
}

std::string describe_ike1(IkeExchangeType type, const IkeSaTransform& t) {
    // This is the packing of add_ike1_paramset in reverse: 0x03000600 gives method 3 and
    // credential type 6. The type is printed just for signatures, since a preshared key has no
    // type name.
    const unsigned method = t.auth >> 24 & 0x1F, crd = t.auth >> 8 & 0xFFFF;
    std::string d = "IKEv1 ";
    d += lp_cfg_exchange_name(type);
    d += " responder, auth: ";
    d += lp_cfg_auth_method_name(method);
    if (method == 3) {
        d += " ";
        d += lp_cfg_crd_type_name(crd);
    }
    d += ", encr: ";
    algnameCipherOut(t.cipher, d);
    d += ", hash: ";
    algnameOut(algnameHash, t.hash, d);
    d += ", group: ";
    algnameOut(algnameDh, t.group, d);
    return d;
}

std::string describe_ike2(const IkeSaTransform& t, bool verbose) {
    std::string d = "IKEv2 responder, encr: ";
    algnameCipherOut(t.cipher, d);
    d += ", integrity: ";
    algnameOut(algnameIntegrity, t.integrity, d);
    d += ", prf: ";
    algnameOut(algnamePrf, t.prf, d);
    d += ", group: ";
    algnameOut(algnameDh, t.group, d);
    // The policy lists hashes, not integrity and PRF pairs, so the verbose text adds the hash that
    // the search will really use.
    if (verbose) {
        d += " (hash: ";
        algnameOut(algnameHash, lp_cfg_hash_of_ike2(t.cipher, t.integrity, t.prf), d);
        d += ")";
    }
    return d;
}

// Only a combined-mode cipher goes without an integrity transform, and its
// PRF then has nothing to equal.
bool prf_differs(const IkeSaTransform& t) {
    if (t.integrity == 0) return !isCombined(t.cipher);
    // The comparison is by algorithm number because the whole ids of a matching pair differ, as in
    // the pair 0x46001200 and 0x6001200 the initiator offers. An integrity id of 1 is exempt.
    return alg_id_number(t.integrity) != alg_id_number(t.prf) && t.integrity != 1;
}

// The search and the key-length retry shared by both versions. ike1: the
// mode, method and signature type of the key are matched too.
uint32_t rate(ike_params_Storage_t::key_t& key, uint32_t result, uint32_t cipher_id, bool ike1, bool verbose,
              std::string& reason, IkeSaTransform& t, const std::string& description, const TLogIdent& ident) {
    // The loop makes at most two passes: one with the cipher as the peer named it and one with the
    // policy's entry for that cipher without a key length. The caller must hold the policy lock,
    // since the key and the links point into the policy.
    const ike_params_Storage_t* index = lp_cfg_get_ike_params_Storage();
    bool retried = false;
    for (;;) {
        if (result == LP_NO_RATING && index != nullptr) {
            // With mode, method and signature type at 0 the probe sorts no later than any real key
            // with these three algorithms, so lower_bound lands on the first of them. The walks
            // below depend on the map ordering keys by the algorithms first and by the mode next.
            ike_params_Storage_t::key_t probe = key;
            probe.main_mode = probe.auth_method = probe.sign_alg = 0;
            const ike_params_Storage_t::map_t& map = index->params;
            auto it = map.lower_bound(probe);
            auto same = [&](ike_params_Storage_t::map_t::const_iterator i) {
                // The end test must come first, since the walks call this after each step and may
                // run off the map.
                return i != map.end() && i->first.cipher == key.cipher && i->first.hash == key.hash &&
                       i->first.group == key.group;
            };
            std::string combination;
            lp_cfg_print_params_key(key, combination);
            auto found = map.end();
            if (!same(it)) {
                reason +=
                    "(" + combination +
                    (ike1 ? ") - not grouped in one 'params_ike' section" : ") - not grouped in one 'params_ike'");
            } else if (!ike1) {
                // An IKEv2 proposal says nothing about authentication, so the first entry with
                // these algorithms is enough. The credentials are compared later, in
                // lpClarifyIke2RuleAsResponder.
                found = it;
            } else {
                while (same(it) && it->first.main_mode != key.main_mode) ++it;
                // The algorithms are in the policy together, but not in a rule that has an
                // authentication for this exchange mode.
                if (!same(it)) {
                    reason += "(" + combination + ") - not grouped in one rule with ";
                    reason += key.main_mode ? "'auth_mm'" : "'auth_am'";
                    if (verbose) hint_nearest(map, it, key, reason);
                } else {
                    // Inside the mode the walk looks for the same method and for a signature type
                    // that is equal or 0, where 0 takes any type. It stops at the end of the mode,
                    // so an entry of the other mode is not taken by mistake.
                    while (same(it) && it->first.main_mode == key.main_mode &&
                           !(it->first.auth_method == key.auth_method &&
                             (it->first.sign_alg == 0 || it->first.sign_alg == key.sign_alg)))
                        ++it;
                    if (same(it) && it->first.main_mode == key.main_mode) {
                        found = it;
                    } else {
                        reason += "(" + combination + ") - not grouped in one rule with: ";
                        reason += lp_cfg_crd_type_section(key.sign_alg);
                        if (verbose) hint_nearest(map, it, key, reason);
                    }
                }
            }
            if (found != map.end() && !found->second.empty()) {
                const ike_params_link_t& link = found->second.front();
                // The text of a failed first pass is dropped, so that a success on the retry logs
                // just the link that was found.
                reason.clear();
                lp_cfg_print_params_link(link, reason);
                std::string text;
                lp_cfg_print_params_key(found->first, text);
                reason += " (" + text + ")";
                TLogMessage(LOG_MSG_LP_RATE_PROPOSAL_FOUND, ident).addStr(description).addStr(reason);
                // The agreed lifetimes come from the first link of the entry. Other rules may
                // share the combination with other lifetimes, and lpValidateIke1SaTransform or
                // lpValidateIke2SaTransform writes these values again for the rule it is given.
                fill_transform(t, link.rule->keyman.transforms.at(link.transform_index), *key.cipher, &ident);
                return LP_MAX_RATING;
            }
        } else if ((result & ~0x4000u) != LP_NO_RATING) {
            break;  // more than the cipher is missing
        }
        // Key-length retry: the policy may name the cipher without one.
        if (retried || algKeyLen(cipher_id) == 0) break;
        // Set before the lookup so that a second miss ends the loop.
        retried = true;
        // Clearing the low byte removes the key length from the id. The lookup may still return an
        // entry with a length, so the next line accepts only one without.
        const alg_t* bare = find_entry(cipher_id & ~0xFFu, ALG_CIPHER);
        if (bare == nullptr || alg_id_key_length(bare->id) != 0) break;
        if (!reason.empty()) reason += ";\t ";
        if (!bare->found) {
            reason += bare->name + " - not present in Crypto Plugins";
            break;
        }
        // The retry searches with the bare entry in place of the missing or unmatched one. The
        // result must go back to LP_NO_RATING, or a 0x4FFF from the first pass would keep the
        // search from running.
        key.cipher = bare;
        result = LP_NO_RATING;
    }
    if (reason.empty()) reason = "params set not present in LSP";
    TLogMessage(LOG_MSG_LP_RATE_PROPOSAL_NOT_FOUND, ident).addStr(description).addStr(reason);
    // The reason bits from init_algs survive to the caller unless the retry has cleared them.
    return result;
}

}  // namespace

// ---- shared pieces ----

bool lp_cfg_verbose() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }

void lp_cfg_log_info2(const TLogIdent& ident, const char* head, const std::string& tail) {
    TLogMessage(LOG_MSG_LP_CFG_INFO_2ARGS, ident).addStr(head).addStr(tail);
}

// Types count from 1, so the index is one lower. Type 1, the preshared key, has an empty name
// because the method name already says it.
const char* lp_cfg_crd_type_name(unsigned crd_type) {
    static const char* const kNames[] = {
        "", "RSA", "DSA", "ECDSA", "GOST3410.94", "GOST3410.2001", "GOST3410.2012 (256)", "GOST3410.2012 (512)"};
    return crd_type >= 1 && crd_type <= 8 ? kNames[crd_type - 1] : "Unknown";
}

// The numbering is that of lp_cfg_crd_type_name, but these are the section names of the policy
// text, so a hint in the log can be looked up there.
const char* lp_cfg_crd_type_section(unsigned crd_type) {
    static const char* const kNames[] = {
        "auth_ike_key",       "auth_ike_sign_rsa",      "auth_ike_sign_dsa",          "auth_ike_sign_ecdsa",
        "auth_ike_sign_gost", "auth_ike_sign_gost2001", "auth_ike_sign_gost2012_256", "auth_ike_sign_gost2012_512"};
    return crd_type >= 1 && crd_type <= 8 ? kNames[crd_type - 1] : "auth_ike_unknown";
}

const char* lp_cfg_auth_method_name(unsigned method) {
    static const char* const kNames[] = {"EAP", "Preshared key", "Signature", "Public Key Encryption",
                                         "Revised Public Key Encryption"};
    return method >= 1 && method <= 5 ? kNames[method - 1] : "Unknown";
}

const char* lp_cfg_exchange_name(unsigned type) {
    static const char* const kNames[] = {"Main Mode",       "Aggressive Mode", "Quick Mode",  "Informational",
                                         "Transaction",     "IKE SA Resume",   "IKE SA Init", "IKE SA Auth",
                                         "Create Child SA", "Informational"};
    return type >= 1 && type <= 10 ? kNames[type - 1] : "Unknown";
}

// Policy sets hold one hash where IKEv2 negotiates integrity and PRF. The integrity id normally
// gives the hash; a combined-mode cipher without an integrity transform has just the PRF to take
// it from.
uint32_t lp_cfg_hash_of_ike2(uint32_t cipher, uint32_t integrity, uint32_t prf) {
    return lp_cfg_hash_of_integrity(integrity == 0 && isCombined(cipher) ? prf : integrity);
}

// The key length test works one way. An entry without a length accepts any requested length, while
// an entry with one does not accept an id that has none. Unusable entries match nothing, so
// callers need no separate test of found.
bool lp_cfg_alg_compare_ike(const alg_t& alg, uint32_t id, int, int) {
    if (!alg.found) return false;
    if (alg_id_number(alg.id) != alg_id_number(id) || alg_id_mode(alg.id) != alg_id_mode(id)) return false;
    const uint32_t own = alg_id_key_length(alg.id);
    return own == 0 || own == alg_id_key_length(id);
}

// Zero stands for "no limit" in all three values and the smallest real limit wins. With 0
// proposed, a policy of 5000 and a cipher limit of 3000, the first step gives 5000 and the second
// 3000. A proposed 1000 would pass both steps unchanged.
uint64_t lp_cfg_choose_expire_traffic_ikelpcp(uint64_t current, uint32_t policy, uint64_t cipher_limit,
                                              log_msg_id message_id, const std::string& cipher_name,
                                              const TLogIdent* ident) {
    uint64_t r = current;
    // A set without a limit of its own keeps the proposed one, as the
    // seconds do.
    if ((r >> 32) != 0 || (policy != 0 && (r == 0 || policy < r))) r = policy;
    // The cipher's limit is applied last so that it also caps a lifetime taken from the policy. It
    // is logged because the result then differs from what either side configured.
    if (cipher_limit != 0 && (r == 0 || cipher_limit < r)) {
        TLogMessage m(message_id, ident != nullptr ? *ident : no_log_ident());
        m.append_attr(elog::message_t::attr_t::u64, &cipher_limit, sizeof cipher_limit);
        m.addStr(cipher_name);
        r = cipher_limit;
    }
    return r;
}

// All three algorithms must come from the same set; a cipher from one set and a group from another
// do not make a match. A null t turns this into a plain test. Otherwise the lifetimes and proposal
// size are written, and only after everything has matched, so a failed set leaves t alone.
bool lp_cfg_proto_ike_check_transform_(const params_ike_t& set, uint32_t cipher, uint32_t hash, uint32_t group,
                                       IkeSaTransform* t, const TLogIdent* ident) {
    const alg_t* c = nullptr;
    for (const alg_t* a : set.cipher)
        if (lp_cfg_alg_compare_ike(*a, cipher)) {
            // The first match in list order supplies the traffic limit and proposal size, so the
            // order of the ciphers matters if both a bare and a sized entry fit.
            c = a;
            break;
        }
    if (c == nullptr) return false;
    bool has_hash = false, has_group = false;
    for (const alg_t* a : set.hash) has_hash = has_hash || lp_cfg_alg_compare_ike(*a, hash);
    for (const alg_t* a : set.group) has_group = has_group || lp_cfg_alg_compare_ike(*a, group);
    if (!has_hash || !has_group) return false;
    if (t != nullptr) fill_transform(*t, set, *c, ident);
    return true;
}

// A filled secret makes the entry a preshared key, which fits method 2 with type 1 and nothing
// else, whatever its key_alg says. Other entries need a signature, and a key_alg of 0 accepts all
// signature types.
bool lp_cfg_auth_check_method_and_type(const auth_ike_t& auth, unsigned method, unsigned crd_type) {
    if (!auth.secret.empty()) return method == 2 && crd_type == 1;
    if (method != 3) return false;
    return auth.key_alg == 0 || lp_cfg_crd_type_of_key_alg(auth.key_alg) == crd_type;
}

void lp_cfg_hex_u32(uint32_t value, std::string& out) {
    // The bytes go out lowest first on every platform: 0x12345678 is written as 78563412. Keep
    // that in mind when comparing log text with ids in the code.
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    out += hexcodec::encode(bytes, sizeof bytes);
}

namespace {
// The name, or "unknown(" and the id's hexadecimal form when there is none.
void name_or_hex(const char* name, uint32_t id, std::string& out) {
    if (name == nullptr || *name == '\0') {
        out += "unknown(";
        lp_cfg_hex_u32(id, out);
        out += ")";
    } else {
        out += name;
    }
}
}  // namespace

void algnameCipherOut(uint32_t id, std::string& out) {
    name_or_hex(algnameCipher(id, "Undefined"), id, out);
    // The key length is counted in bytes, so 32 prints as (256 bit). Ciphers without a length get
    // no suffix.
    if (const uint32_t bytes = algKeyLen(id)) out += "(" + std::to_string(bytes * 8) + " bit)";
}

// The caller passes the lookup function, such as algnameHash or algnameDh, so one routine covers
// the kinds that have no key length to print.
void algnameOut(const char* (*name)(uint32_t, const char*), uint32_t id, std::string& out) {
    name_or_hex(name(id, "undefined"), id, out);
}

// Null pointers are allowed and print as "unknown", so a partly filled key can be logged.
void lp_cfg_print_params_key(const ike_params_Storage_t::key_t& key, std::string& out) {
    out += "cipher=" + (key.cipher != nullptr ? key.cipher->name : std::string("unknown"));
    out += ", hash=" + (key.hash != nullptr ? key.hash->name : std::string("unknown"));
    out += ", group=" + (key.group != nullptr ? key.group->name : std::string("unknown"));
}

// The result reads like a path through the policy, for example rule->keyman->auth->transform[0],
// with the transform counted from 0. The link's rule and auth pointers must be valid, so the
// policy lock has to be held.
void lp_cfg_print_params_link(const ike_params_link_t& link, std::string& out) {
    out += link.rule->name + "->" + link.rule->keyman.name + "->" + link.auth->name + "->transform[" +
           std::to_string(link.transform_index) + "]";
}

std::string lp_cfg_ike_id_text(const IkeIdPtr& id) {
    IkeLogBuffer buffer(3);
    id.print(buffer);
    // Bytes from the peer keep the trace's own line breaks the only ones.
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
    // escaped as control characters. A line feed becomes \x0a, while bytes from 0x80 up pass
    // unchanged.
    for (unsigned char c : buffer.text()) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x" + hexcodec::encode(&c, 1, hexcodec::Case::Lower);
        } else {
            out += (char)c;
        }
    }
    return out;
}

namespace LPCFG {

// The transform is rated against the whole policy, before any rule is known. Tests that need no
// policy data come first, and the lock is taken only for what remains. On success t also receives
// the agreed lifetimes and proposal size. The description is built first because each outcome logs
// it.
uint32_t lpRateIke1SaTransform(IkeExchangeType type, Ike1IkeSaTransform& t, const TLogIdent& ident) {
    const std::string description = describe_ike1(type, t);
    // Bits 1 to 7 of the authentication value carry the extended user authentication, and a
    // transform that asks for it is refused.
    const unsigned method = t.auth >> 24 & 0x1F, crd = t.auth >> 8 & 0xFFFF, xauth = t.auth & 0xFE;
    std::string reason;
    if (xauth != 0) {
        reason = "XAUTH not supported, IkeUserAuth: " + std::to_string(xauth);
        TLogMessage(LOG_MSG_LP_RATE_PROPOSAL_NOT_FOUND, ident).addStr(description).addStr(reason);
        return LP_NO_RATING;
    }
    const uint32_t bound = lp_cfg_bound_hash(method, crd);
    // The test uses the full id, so the peer must name exactly the hash its signature type is
    // bound to. Types without a bound hash skip it.
    if (bound != 0 && bound != t.hash) {
        reason = "hash incompatible with auth type (compatible hash: ";
        algnameOut(algnameHash, bound, reason);
        reason += ")";
        TLogMessage(LOG_MSG_LP_RATE_PROPOSAL_NOT_FOUND, ident).addStr(description).addStr(reason);
        return LP_NO_RATING;
    }
    const bool verbose = lp_cfg_verbose();
    // The lock is held until rate() returns, because init_algs stores pointers to policy entries
    // in the key.
    LPCFG_read_lock lock;
    ike_params_Storage_t::key_t key;
    const uint32_t result = init_algs(key, t.cipher, t.hash, t.group, reason, ident);
    // Exchanges other than Main Mode are looked up among the Aggressive Mode authentications.
    key.main_mode = type == IKE_XCHG_MAIN ? 1 : 0;
    key.auth_method = (uint8_t)method;
    key.sign_alg = (uint8_t)crd;
    return rate(key, result, t.cipher, true, verbose, reason, t, description, ident);
}

// IKEv2 works like the IKEv1 rating, with a test that integrity and PRF belong together in place
// of the authentication tests. The unsigned reference parameter is left untouched.
uint32_t lpRateIke2SaTransform(Ike2IkeSaTransform& t, unsigned&, const TLogIdent& ident) {
    const bool verbose = lp_cfg_verbose();
    const std::string description = describe_ike2(t, verbose);
    std::string reason;
    if (prf_differs(t)) {
        TLogMessage(LOG_MSG_LP_RATE_PROPOSAL_NOT_FOUND, ident)
            .addStr(description)
            .addStr("PRF algid not equal to Integrity algid");
        return LP_NO_RATING;
    }
    LPCFG_read_lock lock;
    ike_params_Storage_t::key_t key;
    // Mode, method and signature type of the key are not set here. With ike1 false, rate() does
    // not read them, and its probe overwrites its own copies with 0.
    const uint32_t result =
        init_algs(key, t.cipher, lp_cfg_hash_of_ike2(t.cipher, t.integrity, t.prf), t.group, reason, ident);
    return rate(key, result, t.cipher, false, verbose, reason, t, description, ident);
}

// Here the rule is already chosen, so its own lists are walked instead of the index. LP_RULE_GONE
// tells the caller that the rule vanished with a policy change, which is not the same as a
// transform that does not fit.
uint32_t lpValidateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, Ike1IkeSaTransform& t,
                                   const TLogIdent& ident) {
    const bool verbose = lp_cfg_verbose();
    LPCFG_read_lock lock;
    const rule_isakmp_t* r = lp_cfg_get_rule_isakmp_by_id(rule);
    if (r == nullptr) {
        TLogMessage(LOG_MSG_LPCFG_ATTEMPT_USING_RULE_BECAME, ident).addStr("lpValidateIke1SaTransform");
        return LP_RULE_GONE;
    }
    const std::vector<auth_ike_t>& list = type == IKE_XCHG_AGGRESSIVE ? r->keyman.auth_am : r->keyman.auth_mm;
    const unsigned method = t.auth >> 24 & 0x1F, crd = t.auth >> 8 & 0xFFFF;
    // One fitting authentication is enough, and which one it is does not matter afterwards.
    // Without any, no transform is checked and t keeps its values.
    const auth_ike_t* fitting = nullptr;
    for (const auth_ike_t& a : list)
        if (lp_cfg_auth_check_method_and_type(a, method, crd)) {
            fitting = &a;
            break;
        }
    if (fitting != nullptr)
        for (const params_ike_t& set : r->keyman.transforms)
            if (lp_cfg_proto_ike_check_transform_(set, t.cipher, t.hash, t.group, &t, &ident)) {
                // By now t holds the lifetimes agreed with the first matching set, so the order of
                // the sets in the rule decides when several fit.
                if (verbose) lp_cfg_log_info2(ident, "lpValidateIke1SaTransform MAX_RATING for rule: ", r->name);
                return LP_MAX_RATING;
            }
    if (verbose)
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident).addStr("lpValidateIke1SaTransform NO_RATING for rule: " + r->name);
    return LP_NO_RATING;
}

// No authentication is checked, since an IKEv2 transform carries none. The test of integrity
// against PRF is repeated from the rating because the search below sees just the hash derived from
// them.
uint32_t lpValidateIke2SaTransform(const IKE_RULE_ID& rule, Ike2IkeSaTransform& t, unsigned&, const TLogIdent& ident) {
    if (prf_differs(t)) {
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident)
            .addStr("lpValidateIke2SaTransform: PRF algid not equal to Integrity algid");
        return LP_NO_RATING;
    }
    const bool verbose = lp_cfg_verbose();
    LPCFG_read_lock lock;
    const rule_isakmp_t* r = lp_cfg_get_rule_isakmp_by_id(rule);
    if (r == nullptr) {
        TLogMessage(LOG_MSG_LPCFG_ATTEMPT_USING_RULE_BECAME, ident).addStr("lpValidateIke2SaTransform");
        return LP_NO_RATING;
    }
    const uint32_t hash = lp_cfg_hash_of_ike2(t.cipher, t.integrity, t.prf);
    for (const params_ike_t& set : r->keyman.transforms)
        if (lp_cfg_proto_ike_check_transform_(set, t.cipher, hash, t.group, &t, &ident)) {
            if (verbose) lp_cfg_log_info2(ident, "lpValidateIke2SaTransform MAX_RATING for rule: ", r->name);
            return LP_MAX_RATING;
        }
    if (verbose)
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident).addStr("lpValidateIke2SaTransform NO_RATING for rule: " + r->name);
    return LP_NO_RATING;
}

}  // namespace LPCFG

// ---- clarification ----

namespace {

// The walk both versions share; the chosen link or none.
const ike_id_link_t* clarify(const char* who, unsigned goal, const IkeIpPort& local, const IkeIpPort& remote,
                             const IkeIdPtr& peer, unsigned method, unsigned crd, uint32_t cipher, uint32_t hash,
                             uint32_t group, bool ike1, bool& trace_started, std::string& trace,
                             const TLogIdent& ident) {
    // The links for one identity are tried in index order, and goal, authentication and addresses
    // can each rule one out. The returned pointer leads into the policy, so the caller must take
    // the lock before the call and keep it while using the link.
    const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(peer);
    if (links == nullptr || links->empty()) {
        lp_cfg_log_info2(ident, (std::string(who) + " remote id not found in LSP: ").c_str(), lp_cfg_ike_id_text(peer));
        return nullptr;
    }
    // Tells the caller that links existed and that the trace is worth logging. An unknown identity
    // has already been logged above, so the flag stays false there and avoids a second message.
    trace_started = true;
    const bool verbose = lp_cfg_verbose();
    for (const ike_id_link_t& link : *links) {
        if (!trace.empty()) trace += ", ";
        trace += link.rule->name;
        trace += link.main_mode ? "=>" : "->";
        trace += link.auth->name;
        if (!lp_cfg_rule_isakmp_goal_ok(*link.rule, goal)) {
            trace += "(!goal)";
            continue;
        }
        const auth_ike_t& auth = *link.auth;
        bool auth_ok;
        // The rule is that of lp_cfg_auth_check_method_and_type, which lpRebindIkeSaRule uses; a
        // change to one has to be made in the other as well.
        if (!auth.secret.empty()) {
            auth_ok = method == 2 && crd == 1;
        } else {
            const unsigned own = lp_cfg_crd_type_of_key_alg(auth.key_alg);
            auth_ok = method == 3 && (auth.key_alg == 0 || own == crd);
        }
        if (!auth_ok) {
            trace += "(!auth)";
            continue;
        }
        if (!lp_cfg_rule_isakmp_check_ip_port(*link.rule, remote, local)) {
            trace += "(!ipport)";
            continue;
        }
        bool offered = false;
        for (const params_ike_t& set : link.rule->keyman.transforms)
            if (lp_cfg_proto_ike_check_transform_(set, cipher, hash, group, nullptr, nullptr)) {
                offered = true;
                break;
            }
        if (!offered) {
            if (verbose) {
                if (ike1) {
                    std::string text = "lpClarifyIke1RuleAsResponder transforms not match rule: " + link.rule->name;
                    text += ", cipher:";
                    algnameCipherOut(cipher, text);
                    text += ", hash:";
                    algnameOut(algnameHash, hash, text);
                    text += ", dh:";
                    algnameOut(algnameDh, group, text);
                    TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
                } else {
                    lp_cfg_log_info2(ident,
                                     "lpClarifyIke2RuleAsResponder transforms not match to rule: ", link.rule->name);
                }
            }
            if (ike1) trace += "(!transform)";
        }
        return &link;
    }
    return nullptr;
}

}  // namespace

namespace LPCFG {

// The rule may have been picked by address before the identity was known, so this call can replace
// it. It returns true in both outcomes, and the caller has to test rule for IKE_RULE_ID_INVALID.
bool lpClarifyIke1RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote, const IkeIdPtr& peer,
                                  const Ike1IkeSaTransform& t, IKE_RULE_ID& rule, const TLogIdent& ident) {
    LPCFG_read_lock lock;
    std::string trace;
    bool walked = false;
    const ike_id_link_t* link = clarify("lpClarifyIke1RuleAsResponder", goal, local, remote, peer, t.auth >> 24 & 0x1F,
                                        t.auth >> 8 & 0xFFFF, t.cipher, t.hash, t.group, true, walked, trace, ident);
    if (link == nullptr) {
        if (walked) lp_cfg_log_info2(ident, "lpClarifyIke1RuleAsResponder rule not found, tested rules: ", trace);
        // An earlier choice is withdrawn as well: a rule found by address does not stand if no
        // link accepts the peer's identity.
        rule = IKE_RULE_ID_INVALID;
        return true;
    }
    trace += "(ok, cipher:";
    algnameCipherOut(t.cipher, trace);
    trace += ", hash:";
    algnameOut(algnameHash, t.hash, trace);
    trace += ", dh:";
    algnameOut(algnameDh, t.group, trace);
    trace += ")";
    // The old value is compared before it is overwritten. The log then shows "(set id)" if no rule
    // was known and "(new id)" if the identity led to a different one.
    if (rule != link->rule->id) trace += rule == IKE_RULE_ID_INVALID ? "(set id)" : "(new id)";
    rule = link->rule->id;
    lp_cfg_log_info2(ident, "lpClarifyIke1RuleAsResponder rule found: ", trace);
    return true;
}

// Method and credential type arrive as separate parameters, because an IKEv2 transform has no
// authentication value to unpack. The local identity is not used. As with IKEv1, the result is
// always true and the outcome is in rule.
bool lpClarifyIke2RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote, const IkeIdPtr&,
                                  const IkeIdPtr& peer, const Ike2IkeSaTransform& t, uint32_t credentialType,
                                  uint32_t authMethod, IKE_RULE_ID& rule, const TLogIdent& ident) {
    LPCFG_read_lock lock;
    std::string trace;
    bool walked = false;
    // clarify() takes the method before the credential type, the reverse of this function's own
    // order. Both are plain integers, so the compiler would not notice a swap.
    const ike_id_link_t* link =
        clarify("lpClarifyIke2RuleAsResponder", goal, local, remote, peer, authMethod, credentialType, t.cipher,
                lp_cfg_hash_of_ike2(t.cipher, t.integrity, t.prf), t.group, false, walked, trace, ident);
    if (link == nullptr) {
        if (walked) lp_cfg_log_info2(ident, "lpClarifyIke2RuleAsResponder rule not found, tested rules: ", trace);
        rule = IKE_RULE_ID_INVALID;
        return true;
    }
    rule = link->rule->id;
    lp_cfg_log_info2(ident, "lpClarifyIke2RuleAsResponder ok, rule: ", trace);
    return true;
}

}  // namespace LPCFG

// ---- rebinding an IKE SA after a policy change ----

namespace {

// The rules of the new policy that accept the SA, in the identity index's
// order (a rule once per accepting authentication); false when no
// authentication accepts the peer's identity.
bool lpRebindIkeSaRule(const IkeSaInfo& info, const IkeIdPtr& peer, std::vector<IKE_RULE_ID>& rules) {
    // The SPI is copied to bytes just to build the log identity. Unlike the clarification, this
    // walk does not stop at the first fit but collects all rules that could carry on the SA.
    uint8_t spi[8];
    memcpy(spi, &info.mySpi, sizeof spi);
    const TLogIdent ident = ikeLogIdent(spi, 0, (uint16_t)info.logLevel, 1, 3);
    // An IKEv1 SA records its hash directly. For IKEv2 it is derived as during the negotiation, so
    // the same sets match again.
    const uint32_t hash = info.major == 1 ? info.hash : lp_cfg_hash_of_ike2(info.cipher, info.integrity, info.prf);
    const IkeIpPort local(info.localAddress, (uint16_t)info.localPort);
    const IkeIpPort remote(info.remoteAddress, (uint16_t)info.remotePort);
    // The rules are checked against the peer's lease: the lease lock first.
    ike_cfg_server_leases_lock leases;
    // Taken second and released first. Code that needs both locks has to keep this order, or two
    // threads could each wait for the lock the other holds.
    LPCFG_read_lock lock;
    const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(peer);
    if (links == nullptr || links->empty()) {
        lp_cfg_log_info2(ident, "lpRebindIkeSaRule remote id not found in LSP: ", lp_cfg_ike_id_text(peer));
        return false;
    }
    std::string trace;
    bool first = true;
    for (const ike_id_link_t& link : *links) {
        if (!first) trace += ", ";
        first = false;
        const rule_isakmp_t& rule = *link.rule;
        trace += rule.name + (link.main_mode ? "=>" : "->") + link.auth->name;
        // The tests form one chain, so a link gets a single mark in the trace, naming the first
        // test it failed.
        if (!lp_cfg_rule_isakmp_goal_ok(rule, info.goal)) {
            trace += "(!goal)";
        } else if (!lp_cfg_auth_check_method_and_type(*link.auth, info.peerAuthClass, info.peerSigAlg)) {
            trace += "(!auth)";
        } else if (!lp_cfg_rule_isakmp_check_ip_port(rule, remote, local)) {
            trace += "(!ipport)";
        } else if (![&] {
                       // The null arguments make this a plain test: the lifetimes of the running
                       // SA are not negotiated again and nothing is logged for the cipher.
                       for (const params_ike_t& set : rule.keyman.transforms)
                           if (lp_cfg_proto_ike_check_transform_(set, info.cipher, hash, info.dhGroup, nullptr,
                                                                 nullptr))
                               return true;
                       return false;
                   }()) {
            trace += "(!trans)";
            if (lp_cfg_verbose()) lp_cfg_log_info2(ident, "lpRebindIkeSaRule transforms not match rule: ", rule.name);
        } else if (!ike_cfg_server_ike_rebind_client_addr(info.peerIdRef, rule, &ident)) {
            // The address pool is asked last, so the call is made only for rules that passed the
            // other tests. A rule that fits in all other ways is still dropped if it cannot keep
            // the peer's leased address.
            trace += "(!cfg_pool)";
        } else {
            // "(ok!)" marks the first accepted rule and must be chosen before the push. The vector
            // is appended to and not cleared, so the mark and the final message are right only if
            // the caller passes it in empty.
            trace += rules.empty() ? "(ok!)" : "(ok)";
            rules.push_back(rule.id);
        }
    }
    lp_cfg_log_info2(
        ident,
        rules.empty() ? "lpRebindIkeSaRule rule not found, tested rules: " : "lpRebindIkeSaRule ok, tested rules: ",
        trace);
    return true;
}

}  // namespace

namespace LPCFG {

// The local identity is not consulted: the peer's decides.
void lpRebindIke1SaRule(const IkeSaInfo& info, const IkeIdPtr&, const IkeIdPtr& peer, std::vector<IKE_RULE_ID>& rules) {
    // The return value is dropped on purpose of the interface: an empty vector already says that
    // no rule accepts the SA.
    lpRebindIkeSaRule(info, peer, rules);
}

// Both versions share one walk, which tells them apart by info.major when it works out the hash.
void lpRebindIke2SaRule(const IkeSaInfo& info, const IkeIdPtr&, const IkeIdPtr& peer, std::vector<IKE_RULE_ID>& rules) {
    lpRebindIkeSaRule(info, peer, rules);
}

}  // namespace LPCFG
