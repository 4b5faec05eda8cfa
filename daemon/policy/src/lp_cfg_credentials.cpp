// Credentials of IKE exchanges: which authentication of which rule serves a
// query (by rule, by the peer's identity, or over the whole policy), the
// local and peer credentials the certificate manager gives for it, signing
// and verifying, the certificate chain and requests to send, and the IKEv2
// signature algorithms. Certificate references taken here are released on
// every path; those handed to the engine go back through closeCredential.
#include "journal/log_ids.h"
#include "policy/lp_cfg_credentials.h"

#include <string.h>

#include <memory>
#include <vector>

#include "asn_oidmap.h"
#include "asn_printable.h"
#include "derkit.h"
#include "hexcodec.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_transfer.h"
#include "pkivault/findlocal.h"
#include "pkivault/findpeer.h"
#include "pkivault/findtrust.h"
#include "pkivault/pkivault.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ike.h"
#include "policy/lp_cfg_index.h"
#include "policy/lp_cfg_services.h"
#include "policy/lp_cfg_tools.h"
#include "settingstore/server.h"

using namespace LPCFG;

namespace {

const char* const kBreak = " \\\n";

// ---- the authentication iterators ----

// The authentication list of a rule for an exchange: Aggressive Mode
// "auth_am", Main Mode "auth_mm", IKEv2 "auth_mm" or, when empty, "auth_am".
const std::vector<auth_ike_t>& list_for(const rule_isakmp_t& rule, unsigned type) {
    if (type == IKE_XCHG_AGGRESSIVE) return rule.keyman.auth_am;
    if (type == IKE_XCHG_MAIN) return rule.keyman.auth_mm;
    return rule.keyman.auth_mm.empty() ? rule.keyman.auth_am : rule.keyman.auth_mm;
}

class AuthIterator {
public:
    virtual ~AuthIterator() = default;
    virtual const rule_isakmp_t* rule() const = 0;
    virtual const auth_ike_t* auth() const = 0;
    virtual void next() = 0;
    virtual bool end() const = 0;
};

class AuthByRuleIdIterator : public AuthIterator {
public:
    AuthByRuleIdIterator(const rule_isakmp_t* rule, unsigned type)
        : rule_(rule), pos_(list_for(*rule, type).begin()), end_(list_for(*rule, type).end()) {}
    const rule_isakmp_t* rule() const override { return rule_; }
    const auth_ike_t* auth() const override { return &*pos_; }
    void next() override { ++pos_; }
    bool end() const override { return pos_ == end_; }

private:
    const rule_isakmp_t* rule_;
    std::vector<auth_ike_t>::const_iterator pos_, end_;
};

class AuthByRemoteIdIterator : public AuthIterator {
public:
    AuthByRemoteIdIterator(const ike_id_Storage_t::links_t& links, unsigned type, IKE_RULE_ID filter)
        : pos_(links.begin()), end_(links.end()), type_(type), filter_(filter) {
        skip();
    }
    const rule_isakmp_t* rule() const override { return pos_->rule; }
    const auth_ike_t* auth() const override { return pos_->auth; }
    void next() override {
        ++pos_;
        skip();
    }
    bool end() const override { return pos_ == end_; }

private:
    bool acceptable() const {
        if (filter_ != IKE_RULE_ID_INVALID && pos_->rule->id != filter_) return false;
        if (type_ == IKE_XCHG_AGGRESSIVE) return !pos_->main_mode;
        if (type_ == IKE_XCHG_MAIN) return pos_->main_mode != 0;
        return true;
    }
    void skip() {
        while (pos_ != end_ && !acceptable()) ++pos_;
    }
    ike_id_Storage_t::links_t::const_iterator pos_, end_;
    unsigned type_;
    IKE_RULE_ID filter_;
};

class AuthAnyIterator : public AuthIterator {
public:
    AuthAnyIterator(const std::vector<rule_isakmp_t*>& rules, unsigned type)
        : rule_(rules.begin()), rules_end_(rules.end()), type_(type) {
        settle();
    }
    const rule_isakmp_t* rule() const override { return *rule_; }
    const auth_ike_t* auth() const override { return &*pos_; }
    void next() override {
        ++pos_;
        settle();
    }
    bool end() const override { return rule_ == rules_end_; }

private:
    // Moves to the first authentication at or after the position.
    void settle() {
        while (rule_ != rules_end_) {
            if (!started_) {
                pos_ = list_for(**rule_, type_).begin();
                started_ = true;
            }
            if (pos_ != list_for(**rule_, type_).end()) return;
            ++rule_;
            started_ = false;
        }
    }
    std::vector<rule_isakmp_t*>::const_iterator rule_, rules_end_;
    std::vector<auth_ike_t>::const_iterator pos_;
    unsigned type_;
    bool started_ = false;
};

IkeIdPtr peer_view(IkeQuery& query) {
    const IkeId* id = query.getPeerId();
    return id != nullptr ? id->view() : IkeIdPtr();
}

// The peer identity with the printable text of a name.
IkeIdPtr_wrap_t peer_wrap(const IkeIdPtr& id) {
    IkeIdPtr_wrap_t wrap;
    wrap.id = id;
    if (id.type == IKE_ID_DN)
        asn_dn_to_printable(id.data, id.length, wrap.dn, (PrintableDnOrder)0, OID_MAP_HANDLE_DEFAULT_FILE);
    return wrap;
}

std::unique_ptr<AuthIterator> CreateAuthIterator_(IkeQuery& query, std::string& reason) {
    const unsigned type = query.getIkeExchangeType();
    const IkeIdPtr peer = peer_view(query);
    const IKE_RULE_ID id = query.getIkeRule();
    if (id == IKE_RULE_ID_INVALID) {
        if (peer.type == 0) {
            if (lp_cfg_get_isakmp_rules().empty()) {
                reason += "LSP does not contain any IKE rule";
                return nullptr;
            }
            return std::unique_ptr<AuthIterator>(new AuthAnyIterator(lp_cfg_get_isakmp_rules(), type));
        }
        const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(peer);
        if (links == nullptr) {
            reason += "IKE remote id does not correspond to any LSP rule";
            return nullptr;
        }
        return std::unique_ptr<AuthIterator>(new AuthByRemoteIdIterator(*links, type, IKE_RULE_ID_INVALID));
    }
    const rule_isakmp_t* rule = lp_cfg_get_rule_isakmp_by_id(id);
    if (rule == nullptr) {
        reason += "the rule was invalidated after reload LSP (#";
        lp_cfg_hex_u32(id.value, reason);
        reason += ")";
        return nullptr;
    }
    if (peer.type == 0) return std::unique_ptr<AuthIterator>(new AuthByRuleIdIterator(rule, type));
    const std::vector<auth_ike_t>& list = list_for(*rule, type);
    if (list.size() == 1) {
        const auth_ike_t& auth = list.front();
        bool allowed = auth.id_remote.empty();
        const IkeIdPtr_wrap_t wrap = peer_wrap(peer);
        for (const ipsecid_t& r : auth.id_remote) allowed = allowed || lp_cfg_ipsecid_check(r, wrap);
        if (allowed) return std::unique_ptr<AuthIterator>(new AuthByRuleIdIterator(rule, type));
        reason += "IKE remote id not allowed by LSP rule: " + rule->name + "->" + auth.name;
        return nullptr;
    }
    const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(peer);
    if (links == nullptr) {
        reason += "IKE remote id does not correspond to any LSP rule";
        return nullptr;
    }
    std::unique_ptr<AuthIterator> it(new AuthByRemoteIdIterator(*links, type, id));
    if (it->end() && !links->empty()) {
        reason += "IKE remote id not allowed by LSP rule";
        return nullptr;
    }
    return it;
}

bool lp_cfg_auth_equals_to_ike_params_(const rule_isakmp_t& rule, uint32_t key_alg, const auth_ike_t& auth,
                                       IkeQuery& query, std::string& trace) {
    if (!lp_cfg_rule_isakmp_goal_ok(rule, query.getSaGoal())) {
        trace += "(!goal)";
        return false;
    }
    const unsigned method = query.getPeerAuthMethod();
    if (method == 2) {
        if (auth.secret.empty()) {
            trace += "(auth type not PSK)";
            return false;
        }
    } else if (method == 3) {
        if (!auth.secret.empty()) {
            trace += "(auth type not SIG)";
            return false;
        }
        const unsigned peer_type = query.getPeerCredentialType();
        if (peer_type != 0 && key_alg != 0 && lp_cfg_crd_type_of_key_alg(key_alg) != peer_type) {
            trace += "(auth key alg: ";
            trace += ttt_pki_alg_to_str(key_alg);
            trace += " not equal to peer crd_type: ";
            trace += lp_cfg_crd_type_name(peer_type);
            trace += ")";
            return false;
        }
    } else if (method != 0) {
        trace += "(unknown auth method)";
        return false;
    }
    const IkeIpPort* remote = query.getRemoteIpPort();
    const IkeIpPort* local = query.getLocalIpPort();
    if (!lp_cfg_rule_isakmp_check_ip_port(rule, remote != nullptr ? *remote : IkeIpPort(),
                                          local != nullptr ? *local : IkeIpPort())) {
        trace += "(!addr)";
        return false;
    }
    return true;
}

// ---- identities ----

uint16_t id_type_of_kind(uint32_t kind) {
    switch (kind) {
        case ipsecid_t::NAME_IP: return IKE_ID_IPV4;
        case ipsecid_t::NAME_HOST: return IKE_ID_FQDN;
        case ipsecid_t::NAME_USER: return IKE_ID_EMAIL;
        case ipsecid_t::NAME_DN: return IKE_ID_DN;
        case ipsecid_t::NAME_KEYID: return IKE_ID_KEY_ID;
        default: return 0;
    }
}

uint32_t kind_of_id_type(uint16_t type) {
    switch (type) {
        case IKE_ID_KEY_ID: return ipsecid_t::NAME_KEYID;
        case IKE_ID_IPV4: return ipsecid_t::NAME_IP;
        case IKE_ID_FQDN: return ipsecid_t::NAME_HOST;
        case IKE_ID_EMAIL: return ipsecid_t::NAME_USER;
        default: return ipsecid_t::NAME_DN;
    }
}

void queryOpenMyCredential_setId(IkeQuery& query, const ipsecid_t& id) {
    if (!id.value.empty()) {
        query.addParam(LP_QP_OWN_ID, id_type_of_kind(id.kind), reinterpret_cast<const uint8_t*>(id.value.data()),
                       (uint32_t)id.value.size());
        return;
    }
    VNetworkInterfacesManager* manager = GetVNetworkInterfacesManager();
    const uint32_t address = manager != nullptr ? manager->GetAnyLocalIP() : 0;
    const uint8_t bytes[4] = {(uint8_t)(address >> 24), (uint8_t)(address >> 16), (uint8_t)(address >> 8),
                              (uint8_t)address};
    query.addParam(LP_QP_OWN_ID, IKE_ID_IPV4, bytes, 4);
}

// A preshared key's handle names the key as the engine reads it: a
// NUL-terminated text of its own, freed by closeCredential.
char* psk_name(const std::string& name) {
    char* text = new char[name.size() + 1];
    memcpy(text, name.c_str(), name.size() + 1);
    return text;
}

void set_handle(IkeQuery& query, IkeQueryParam kind, const CRD_HANDLE& handle) {
    // Every exchange that opens a credential takes its handle.
    (void)query.setParam(kind, reinterpret_cast<const uint8_t*>(&handle));
}

void set_expiry(IkeQuery& query, time_t when) {
    if (when <= 0) return;
    const int32_t seconds = when > INT32_MAX ? INT32_MAX : (int32_t)when;
    // IKEv1 keeps no expiry and refuses it.
    (void)query.setParam(LP_QP_EXPIRY, reinterpret_cast<const uint8_t*>(&seconds));
}

bool set_auth_word(IkeQuery& query, unsigned method, unsigned crd_type) {
    const uint32_t word = method << 24 | crd_type << 8;
    return query.setParam(LP_QP_AUTH_WORD, reinterpret_cast<const uint8_t*>(&word));
}

const IkeDataPtr* item(IkeQuery& query, IkeQueryParam kind, uint32_t index) {
    return static_cast<const IkeDataPtr*>(query.getParam(kind, index));
}

// ---- certificate requests ----

bool compare_cert_data_with_cr_(const std::string& id, void* context) {
    IkeQuery& query = *static_cast<IkeQuery*>(context);
    if (id.empty()) return false;
    const unsigned n = query.numParams(LP_QP_CERT_REQUESTS);
    for (unsigned i = 0; i < n; ++i) {
        const IkeDataPtr* r = item(query, LP_QP_CERT_REQUESTS, i);
        if (r != nullptr && r->length == id.size() && memcmp(r->data, id.data(), id.size()) == 0) return true;
    }
    return false;
}

void add_cert_data_to_query_(const std::string& id, void* context) {
    IkeQuery& query = *static_cast<IkeQuery*>(context);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(id.data());
    if (query.getIkeVersion() != IKE_VERSION_2) query.addParam(LP_QP_CERT_REQUESTS, 1, bytes, (uint32_t)id.size());
    query.addParam(LP_QP_CERT_REQUESTS, 2, bytes, (uint32_t)id.size());
}

CM::CertDataFormat request_form(IkeQuery& query) {
    return query.numParams(LP_QP_CERT_REQUEST_FORM) == 2 ? CM::CertDataKeyHash : CM::CertDataSubject;
}

unsigned lp_cfg_cut_local_cert_chain_by_cr_from_query(const CM::X509CertsList& chain, IkeQuery& query, int tag) {
    const unsigned n = query.numParams(LP_QP_CERT_REQUESTS);
    for (unsigned i = 0; i < n; ++i) {
        const IkeDataPtr* r = item(query, LP_QP_CERT_REQUESTS, i);
        if (r == nullptr || r->type != tag) continue;
        if (const unsigned p = CM::CutCertChainLength(chain, request_form(query), r->data, r->length)) return p;
    }
    return 0;
}

// ---- messages ----

std::string query_text(IkeQuery& query, uint32_t alg) {
    std::string text = kBreak;
    PrintIkeQuery_(query, alg, text);
    return text;
}

// The query's text for the messages of one search, made when a message first
// needs it: where nothing changes the query before its messages, as written
// at the search's start. The messages of a rule found are details, which an
// installed gateway does not write, and printing the query cost more than
// the rest of the search.
class QueryText {
public:
    QueryText(IkeQuery& query, uint32_t alg) : query_(query), alg_(alg) {}
    const std::string& text() {
        if (!made_) text_ = query_text(query_, alg_);
        made_ = true;
        return text_;
    }

private:
    IkeQuery& query_;
    const uint32_t alg_;
    bool made_ = false;
    std::string text_;
};

// Message 455 (and 456 with its mode): the trace only with VERBOSE_MODE_ON.
void log_found(log_msg_id id, const char* function, const rule_isakmp_t& rule, const auth_ike_t& auth, const char* mode,
               QueryText& params, const char* checked, const std::string& trace, const TLogIdent& ident) {
    if (!log_message_admitted(id, ident)) return;
    TLogMessage m(id, ident);
    m.addStr(function).addStr(rule.name).addStr(auth.name);
    if (mode != nullptr) m.addStr(mode);
    m.addStr(params.text());
    if (lp_cfg_verbose())
        m.addStr(checked).addStr(trace + "ok");
    else
        m.addStr("").addStr("");
}

void log_not_found(const char* function, const std::string& params, const std::string& trace, const TLogIdent& ident) {
    TLogMessage(LOG_MSG_LP_AUTH_RULE_NOT_FOUND_ERROR_3ARGS, ident).addStr(function).addStr(params).addStr(trace);
}

void log_no_iterator(const char* function, const std::string& reason, const std::string& params,
                     const TLogIdent& ident) {
    TLogMessage(LOG_MSG_LP_AUTH_RULE_NOT_FOUND_PARAMS, ident).addStr(function).addStr(reason).addStr(params);
}

// The credential type of a signature algorithm: that of its key part.
unsigned crd_type_of_sign_alg(uint32_t alg) { return lp_cfg_sign_alg_code(alg & 0xFFFF); }

// The key algorithm of a peer credential type.
uint32_t key_alg_of_crd_type(unsigned crd) {
    switch (crd) {
        case 2: return 1;
        case 3: return 3;
        case 5: return 14;
        case 6: return 270;
        case 7: return 271;
        case 8: return 272;
        default: return 0;
    }
}

bool IkeQueryOpenMyCredential_permit_hash_(IkeQuery& query, uint32_t hash) {
    const unsigned n = query.numParams(LP_QP_PEER_HASHES);
    if (n == 0) return true;
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t* h = static_cast<const uint32_t*>(query.getParam(LP_QP_PEER_HASHES, i));
        if (h != nullptr && *h == hash) return true;
    }
    return false;
}

// Hexadecimal of a value from the peer; a long one as its ends.
std::string hex_of(const uint8_t* data, size_t length, bool shorten) {
    std::string out;
    auto put = [&](const uint8_t* from, size_t n) { out += hexcodec::encode(from, n); };
    if (shorten && length >= 64) {
        put(data, 32);
        out += "...";
        put(data + length - 32, 32);
    } else {
        put(data, length);
    }
    return out;
}

std::string data_of(IkeQuery& query) {
    std::string data;
    const unsigned n = query.getIkeVersion() == IKE_VERSION_2 ? query.numParams(LP_QP_DATA) : 1;
    for (unsigned i = 0; i < n; ++i) {
        const IkeDataPtr* d = item(query, LP_QP_DATA, i);
        if (d != nullptr && d->data != nullptr) data.append(reinterpret_cast<const char*>(d->data), d->length);
    }
    return data;
}

const CRD_HANDLE* handle_of(IkeQuery& query, IkeQueryParam kind) {
    return static_cast<const CRD_HANDLE*>(query.getParam(kind));
}

// A certificate handle the engine gave back; none for other kinds.
const CM::X509Cert* cert_of(const CRD_HANDLE* handle) {
    return handle != nullptr && handle->kind == IKE_CRD_CERT ? static_cast<const CM::X509Cert*>(handle->object)
                                                             : nullptr;
}

}  // namespace

// ---- query text ----

size_t PrintIkeQuery_(IkeQuery& query, uint32_t alg, std::string& out) {
    out += "\t\t";
    out += lp_cfg_exchange_name(query.getIkeExchangeType());
    // The engine's role: 1 when this host initiates.
    out += query.getRole() == 1 ? " initiator" : " responder";
    static const char* const kGoals[] = {"Generic", "IPsec", "PMPv1", "PMP"};
    const unsigned goal = query.getSaGoal();
    out += " (";
    out += goal < 4 ? kGoals[goal] : "Unknown";
    out += "),\t auth method: ";
    out += lp_cfg_auth_method_name(query.getPeerAuthMethod());
    const unsigned crd = query.getPeerCredentialType();
    if (crd > 1) {
        out += ", credential type: ";
        out += lp_cfg_crd_type_name(crd);
    }
    if (alg != 0) {
        out += ", AlgorithmIdentifier: ";
        const char* name = ttt_pki_alg_to_str(alg);
        out += name != nullptr && strcmp(name, "Unknown") != 0 ? name : "unknown";
        out += "(";
        lp_cfg_hex_u32(alg, out);
        out += ")";
    }
    char address[32];
    out += kBreak;
    out += "\t\tpeer: ";
    const IkeIpPort* remote = query.getRemoteIpPort();
    const IkeIpPort* local = query.getLocalIpPort();
    out.append(address, (remote != nullptr ? *remote : IkeIpPort()).print(address));
    out += ",\t local: ";
    out.append(address, (local != nullptr ? *local : IkeIpPort()).print(address));
    out += kBreak;
    const IkeIdPtr peer = peer_view(query);
    if (peer.type != 0) out += "\t\tremote id: " + lp_cfg_ike_id_text(peer);
    const IKE_RULE_ID rule = query.getIkeRule();
    if (rule != IKE_RULE_ID_INVALID) {
        if (rule == IKE_RULE_ID_PMP) {
            out += "\t\trule id: #(PMP)";
        } else {
            out += "\t\trule id: #";
            lp_cfg_hex_u32(rule.value, out);
        }
    }
    const size_t n = strlen(kBreak);
    if (out.size() >= n && out.compare(out.size() - n, n, kBreak) == 0) out.resize(out.size() - n);
    return out.size();
}

// ---- IKEv2 signature algorithms ----

uint32_t lp_cfg_query_ike2_set_my_algorithm_(IkeQuery& query, const CM::X509Cert* cert, std::string& trace) {
    const auto* info = CM::GetCertInfo(cert);
    const uint32_t k = info->key_alg, s = info->sign_alg;
    std::vector<uint32_t> candidates;
    if (k == (s & ~0xFF0000u) || ((s & 0xFFFF) == 2 && k == 1)) {
        if (IkeQueryOpenMyCredential_permit_hash_(query, s & ~0xFFFFu)) candidates.push_back(s);
    } else {
        uint32_t h;
        switch (k) {
            case 1:
            case 3: h = 0x20000; break;
            case 270: h = 0x90000; break;
            case 271: h = 0xA0000; break;
            case 272: h = 0xB0000; break;
            default: h = s & ~0xFFFFu;
        }
        if (IkeQueryOpenMyCredential_permit_hash_(query, h)) candidates.push_back((h & 0xFFFFFF) | k);
    }
    const unsigned n = query.numParams(LP_QP_PEER_HASHES);
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t* h = static_cast<const uint32_t*>(query.getParam(LP_QP_PEER_HASHES, i));
        if (h != nullptr) candidates.push_back((*h & 0xFFFFFF) | k);
    }
    const bool verbose = lp_cfg_verbose();
    std::string checked;
    for (uint32_t c : candidates) {
        std::string skip;
        if (!CM::Ike2CheckHashAlg(cert, c)) {
            skip = ": unsupported";
        } else {
            const asn_const_bytes_t der = asn_form_ike_signalg(c);
            if (der.data == nullptr || der.size == 0) {
                skip = ": can't form ASN.1 AlgorithmIdentifier";
            } else if (!set_auth_word(query, 3, crd_type_of_sign_alg(c))) {
                skip = std::string(": not suitable for query: ") + lp_cfg_crd_type_name(crd_type_of_sign_alg(c));
            } else {
                query.addParam(LP_QP_ALGORITHM_ID, 0, der.data, der.size);
                return c;
            }
        }
        if (verbose) {
            checked += " \\\n\t\t ";
            const char* name = ttt_pki_alg_to_str(c);
            if (name != nullptr && strcmp(name, "Unknown") != 0) {
                checked += name;
            } else {
                checked += "unknown (";
                lp_cfg_hex_u32(c, checked);
                if (c & 0xFF0000u) checked += std::string(", ") + ttt_pki_alg_to_str(c & 0xFF0000u);
                if (c & 0xFFFFu) checked += std::string(", ") + ttt_pki_alg_to_str(c & ~0xFF0000u);
                checked += ")";
            }
            checked += skip;
        }
    }
    const PKCS11::TokenInfo* token = CM::GetCertToken(cert);
    trace += "all peer SIGNATURE_HASH_ALGORITHMS incompatible with local cert token: ";
    if (token != nullptr) trace += token->label + " / " + token->serialNumber;
    if (verbose) trace += " \\\n\t Checked algs: " + checked;
    return 0;
}

uint32_t lp_cfg_query_ike2_get_peer_algorithm__(const char* caller, const IkeDataPtr* algorithm,
                                                const TLogIdent& ident) {
    if (algorithm == nullptr || algorithm->data == nullptr || algorithm->length == 0) {
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident)
            .addStr(std::string(caller) + " failed: no AlgorithmIdentifier received from peer");
        return 0;
    }
    asn_ike_signalg_t decoded;
    if (!asn_read_ike_signalg(algorithm->data, algorithm->length, decoded)) {
        // Bytes from the peer: shortened like the unknown identifier's.
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident)
            .addStr(std::string(caller) + " failed: can't parse ASN.1 AlgorithmIdentifier: " +
                    hex_of(algorithm->data, algorithm->length, true));
        return 0;
    }
    const uint32_t alg = decoded.to_pki_alg();
    if (alg == 0) {
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident)
            .addStr(std::string(caller) + " failed: unknown sign alg, ASN.1 object identifier: " +
                    hex_of(decoded.oid.data, decoded.oid.length, false) +
                    ", ASN.1 AlgorithmIdentifier: " + hex_of(algorithm->data, algorithm->length, true));
        return 0;
    }
    return alg;
}

namespace LPCFG {

unsigned parseIke2AlgorithmIdentifier(const IkeDataPtr* algorithm, const TLogIdent& ident) {
    return crd_type_of_sign_alg(
        lp_cfg_query_ike2_get_peer_algorithm__("parseIke2AlgorithmIdentifier", algorithm, ident));
}

// ---- local and peer credentials ----

void queryOpenMyCredential(IkeQuery& query) {
    const char* const function = "queryOpenMyCredential";
    const TLogIdent& ident = query.getLogIdent();
    LPCFG_read_lock lock;
    // The search below changes the query (the authentication word and our
    // identity of a rule it passes over): its text is made before.
    QueryText params(query, 0);
    params.text();
    std::string reason;
    std::unique_ptr<AuthIterator> it = CreateAuthIterator_(query, reason);
    if (!it) {
        log_no_iterator(function, reason, params.text(), ident);
        return;
    }
    const unsigned type = query.getIkeExchangeType();
    const bool peer_known = peer_view(query).type != 0;
    std::string trace;
    for (; !it->end(); it->next()) {
        const rule_isakmp_t& rule = *it->rule();
        const auth_ike_t& auth = *it->auth();
        trace += " \\\n\t\t" + rule.name + "->" + auth.name + ": ";
        if (!lp_cfg_auth_equals_to_ike_params_(rule, auth.key_alg, auth, query, trace)) continue;
        if (!auth.secret.empty()) {
            if (!set_auth_word(query, 2, 1)) {
                trace += "PSK (not suitable for query)";
                continue;
            }
            if (!CM::IsValidPresharedKey(auth.secret, &ident)) {
                trace += "PSK not found: " + auth.secret;
                continue;
            }
            queryOpenMyCredential_setId(query, auth.id_local.empty() ? ipsecid_t() : auth.id_local.front());
            if (type == IKE_XCHG_AUTH || type == IKE_XCHG_AGGRESSIVE || !peer_known) {
                CRD_HANDLE handle;
                handle.kind = IKE_CRD_PSK;
                handle.object = psk_name(auth.secret);
                handle.auth = &auth;
                set_handle(query, LP_QP_OWN_CREDENTIAL, handle);
            }
        } else {
            CM::IkeCertRequestIter requests{request_form(query) == CM::CertDataKeyHash ? 1u : 0u,
                                            compare_cert_data_with_cr_, &query};
            bool any_request = false;
            const unsigned n = query.numParams(LP_QP_CERT_REQUESTS);
            for (unsigned i = 0; i < n && !any_request; ++i) {
                const IkeDataPtr* r = item(query, LP_QP_CERT_REQUESTS, i);
                any_request = r != nullptr && r->length != 0;
            }
            ipsecid_t local;
            local.kind = ipsecid_t::NAME_DN;
            const CM::SelectLocalResult found = CM::IkeSelectLocalCertificate(
                local, auth, CM::UseHandleSelectFirst, nullptr, any_request ? &requests : nullptr, ident);
            if (found.code != CM::LocalCertSelected || found.handle == nullptr) {
                trace += "(no local cert)";
                CM::VCertHandleClose(found.handle);
                continue;
            }
            uint32_t alg = 0;
            if (query.getIkeVersion() == IKE_VERSION_2) {
                alg = lp_cfg_query_ike2_set_my_algorithm_(query, found.handle, trace);
                if (alg == 0) {
                    CM::VCertHandleClose(found.handle);
                    continue;
                }
            }
            queryOpenMyCredential_setId(query, local);
            set_expiry(query, CM::GetCertPrivKeyExpireTime(found.handle));
            CRD_HANDLE handle;
            handle.kind = IKE_CRD_CERT;
            handle.object = const_cast<CM::X509Cert*>(found.handle);
            handle.auth = &auth;
            handle.alg = alg;
            set_handle(query, LP_QP_OWN_CREDENTIAL, handle);
        }
        if (auth.id_remote.size() == 1) {
            const ipsecid_t& r = auth.id_remote.front();
            query.addParam(LP_QP_EXPECTED_PEER_ID, id_type_of_kind(r.kind),
                           reinterpret_cast<const uint8_t*>(r.value.data()), (uint32_t)r.value.size());
        }
        query.done(LP_DONE_OWN, 0);
        log_found(LOG_MSG_LP_AUTH_RULE_FOUND_PARAMS, function, rule, auth, nullptr, params,
                  " \\\n\tchecked rules: ", trace, ident);
        return;
    }
    log_not_found(function, params.text(), trace, ident);
}

void queryOpenPeerCredential(IkeQuery& query) {
    const char* const function = "queryOpenPeerCredential";
    const TLogIdent& ident = query.getLogIdent();
    const CRD_HANDLE none;
    LPCFG_read_lock lock;
    uint32_t alg = 0;
    if (query.getIkeVersion() == IKE_VERSION_2 && query.getPeerAuthMethod() == 3) {
        const IkeDataPtr* algorithm =
            query.numParams(LP_QP_ALGORITHM_ID) != 0 ? item(query, LP_QP_ALGORITHM_ID, 0) : nullptr;
        if (algorithm != nullptr && algorithm->length != 0) {
            alg = lp_cfg_query_ike2_get_peer_algorithm__(function, algorithm, ident);
            if (alg == 0) {
                set_handle(query, LP_QP_PEER_CREDENTIAL, none);
                query.done(LP_DONE_PEER, 0);
                return;
            }
        } else {
            alg = key_alg_of_crd_type(query.getPeerCredentialType());
        }
    }
    // Nothing below changes the query before a message: the first lets its
    // text be made.
    QueryText params(query, alg);
    std::string reason;
    std::unique_ptr<AuthIterator> it = CreateAuthIterator_(query, reason);
    if (!it) {
        log_no_iterator(function, reason, params.text(), ident);
        set_handle(query, LP_QP_PEER_CREDENTIAL, none);
        query.done(LP_DONE_PEER, 0);
        return;
    }
    std::string trace;
    for (; !it->end(); it->next()) {
        const rule_isakmp_t& rule = *it->rule();
        const auth_ike_t& auth = *it->auth();
        trace += " \\\n\t\t" + rule.name + "->" + auth.name + ": ";
        if (!lp_cfg_auth_equals_to_ike_params_(rule, auth.key_alg, auth, query, trace)) continue;
        log_found(LOG_MSG_LP_AUTH_RULE_FOUND_PARAMS, function, rule, auth, nullptr, params,
                  "\\\n\tchecked rules: ", trace, ident);
        if (!auth.secret.empty()) {
            CRD_HANDLE handle;
            handle.kind = IKE_CRD_PSK;
            handle.object = psk_name(auth.secret);
            handle.auth = &auth;
            set_handle(query, LP_QP_PEER_CREDENTIAL, handle);
            return;
        }
        CM::X509CertsList received;
        const unsigned n = query.numParams(LP_QP_CERTS);
        for (unsigned i = 0; i < n; ++i) {
            const IkeDataPtr* c = item(query, LP_QP_CERTS, i);
            if (c == nullptr) continue;
            // A certificate that cannot be used is left out; the chain check below judges what remains.
            if (c->type == 1) (void)CM::VCertsListAddRawPKCS7(received, c->data, c->length, ident);
            if (c->type == 2) (void)CM::VCertsListAddRawX509(received, c->data, c->length, ident);
        }
        const IkeIdPtr peer = peer_view(query);
        ipsecid_t expected;
        expected.kind = kind_of_id_type(peer.type);
        if (peer.data != nullptr) expected.value.assign(reinterpret_cast<const char*>(peer.data), peer.length);
        if (peer.type == IKE_ID_DN)
            asn_dn_to_printable(peer.data, peer.length, expected.text, (PrintableDnOrder)0,
                                OID_MAP_HANDLE_DEFAULT_FILE);
        const uint32_t crl = LPARAMS::server.IKE.CRL_PROCESSING.getValue();
        const CM::X509Cert* cert = CM::IkeVerifyPeerCertificate(auth, expected, received, crl, "", ident);
        CM::X509CertsListClear(received);
        if (cert == nullptr) {
            set_handle(query, LP_QP_PEER_CREDENTIAL, none);
        } else {
            CRD_HANDLE handle;
            handle.kind = IKE_CRD_CERT;
            handle.object = const_cast<CM::X509Cert*>(cert);
            handle.auth = &auth;
            handle.alg = alg;
            set_handle(query, LP_QP_PEER_CREDENTIAL, handle);
            set_expiry(query, CM::GetCertExpireTime(cert));
        }
        query.done(LP_DONE_PEER, 0);
        return;
    }
    log_not_found(function, params.text(), trace, ident);
    set_handle(query, LP_QP_PEER_CREDENTIAL, none);
    query.done(LP_DONE_PEER, 0);
}

void closeCredential(CRD_HANDLE& handle) {
    if (handle.object == nullptr) return;
    handle.auth = nullptr;
    if (handle.kind == IKE_CRD_PSK) {
        delete[] static_cast<char*>(handle.object);
        handle.object = nullptr;
    } else if (handle.kind == IKE_CRD_CERT) {
        CM::VCertHandleClose(static_cast<const CM::X509Cert*>(handle.object));
        handle.object = nullptr;
    }
}

// ---- signing, verifying, lists ----

void queryMakeAuth(IkeQuery& query) {
    const CRD_HANDLE* handle = handle_of(query, LP_QP_OWN_CREDENTIAL);
    const CM::X509Cert* cert = cert_of(handle);
    // Only signature authentication asks; any other handle signs nothing.
    if (cert == nullptr) {
        query.done(LP_DONE_MAKE, LP_SIGN_FAILED);
        return;
    }
    const std::string data = data_of(query);
    std::string signature;
    const bool made = query.getIkeVersion() == IKE_VERSION_2
                          ? CM::Ike2Sign(cert, handle->alg, data, signature, query.getLogIdent())
                          : CM::IkeSign(cert, data, signature, query.getLogIdent());
    if (!made) {
        query.done(LP_DONE_MAKE, LP_SIGN_FAILED);
        return;
    }
    query.addParam(LP_QP_SIGNATURE, 0, reinterpret_cast<const uint8_t*>(signature.data()), (uint32_t)signature.size());
    query.done(LP_DONE_MAKE, 0);
}

void queryVerifyAuth(IkeQuery& query) {
    const CRD_HANDLE* handle = handle_of(query, LP_QP_PEER_CREDENTIAL);
    const CM::X509Cert* cert = cert_of(handle);
    uint8_t result = 0;
    const IkeDataPtr* sig = query.numParams(LP_QP_SIGNATURE) != 0 ? item(query, LP_QP_SIGNATURE, 0) : nullptr;
    if (cert != nullptr && sig != nullptr && sig->data != nullptr) {
        std::string signature(reinterpret_cast<const char*>(sig->data), sig->length);
        const std::string data = data_of(query);
        result = (query.getIkeVersion() == IKE_VERSION_2
                      ? CM::Ike2Verify(cert, handle->alg, data, signature, query.getLogIdent())
                      : CM::IkeVerify(cert, data, signature, query.getLogIdent()))
                     ? 1
                     : 0;
    }
    (void)query.setParam(LP_QP_VERIFIED, &result);  // every exchange that asks for a verification takes the verdict
    query.done(LP_DONE_VERIFY, 0);
}

void queryFormCertList(IkeQuery& query) {
    const TLogIdent& ident = query.getLogIdent();
    LPCFG_read_lock lock;
    const CRD_HANDLE* handle = handle_of(query, LP_QP_OWN_CREDENTIAL);
    if (lp_cfg_get_rule_isakmp_by_id(query.getIkeRule()) == nullptr) {
        query.done(LP_DONE_CERTS, LP_RULE_GONE_CODE);
        return;
    }
    const CM::X509Cert* cert = cert_of(handle);
    const auth_ike_t* auth = handle != nullptr ? static_cast<const auth_ike_t*>(handle->auth) : nullptr;
    if (cert == nullptr || auth == nullptr || auth->send_cert == auth_ike_t::NEVER) {
        query.done(LP_DONE_CERTS, 0);
        return;
    }
    auto send_one = [&](const CM::X509Cert* c) {
        std::string der;
        if (CM::VCertHandleToRawX509(c, der, ident))
            query.addParam(LP_QP_CERTS, 2, reinterpret_cast<const uint8_t*>(der.data()), (uint32_t)der.size());
    };
    CM::X509CertsList chain;
    if (auth->send_cert == auth_ike_t::ALWAYS || !CM::BuildLocalCertChain(chain, cert, ident)) {
        CM::X509CertsListClear(chain);
        send_one(cert);
        query.done(LP_DONE_CERTS, 0);
        return;
    }
    size_t n = chain.size();
    bool pkcs7 = false;
    if (auth->send_cert == auth_ike_t::AUTO && n >= 2) {
        --n;
        if (n > 1 && query.numParams(LP_QP_CERT_REQUESTS) != 0) {
            if (const unsigned p = lp_cfg_cut_local_cert_chain_by_cr_from_query(chain, query, 1)) {
                n = p - 1;
                pkcs7 = true;
            } else if (const unsigned q = lp_cfg_cut_local_cert_chain_by_cr_from_query(chain, query, 2)) {
                n = q - 1;
            } else {
                const unsigned count = query.numParams(LP_QP_CERT_REQUESTS);
                for (unsigned i = 0; i < count && !pkcs7; ++i) {
                    const IkeDataPtr* r = item(query, LP_QP_CERT_REQUESTS, i);
                    pkcs7 = r != nullptr && r->type == 1 && r->length == 0;
                }
            }
        }
    }
    if (n != 0) {
        if (pkcs7 && n >= 2) {
            std::string bundle;
            if (CM::VCertsListToRawPKCS7(chain, n, bundle, ident))
                query.addParam(LP_QP_CERTS, 1, reinterpret_cast<const uint8_t*>(bundle.data()),
                               (uint32_t)bundle.size());
        } else {
            for (size_t i = 0; i < n; ++i) send_one(chain[i]);
        }
    }
    CM::X509CertsListClear(chain);
    query.done(LP_DONE_CERTS, 0);
}

void queryFormCertRequestList(IkeQuery& query) {
    const char* const function = "queryFormCertRequestList";
    const TLogIdent& ident = query.getLogIdent();
    LPCFG_read_lock lock;
    const auth_ike_t* auth = nullptr;
    uint32_t mode = auth_ike_t::AUTO;
    if (query.getIkeRule() != IKE_RULE_ID_INVALID) {
        // Nothing below changes the query before a message.
        QueryText params(query, 0);
        std::string reason;
        std::unique_ptr<AuthIterator> it = CreateAuthIterator_(query, reason);
        if (!it) {
            log_no_iterator(function, reason, params.text(), ident);
            query.done(LP_DONE_REQUESTS, LP_NO_AUTH);
            return;
        }
        std::string trace;
        for (; !it->end(); it->next()) {
            trace += " \\\n\t\t" + it->rule()->name + "->" + it->auth()->name + ": ";
            if (!lp_cfg_auth_equals_to_ike_params_(*it->rule(), it->auth()->key_alg, *it->auth(), query, trace))
                continue;
            auth = it->auth();
            mode = auth->send_request;
            const char* name = mode == auth_ike_t::ALWAYS ? "ALWAYS" : mode == auth_ike_t::AUTO ? "AUTO" : "NEVER";
            log_found(LOG_MSG_LP_AUTH_RULE_FOUND_SEND, function, *it->rule(), *auth, name, params,
                      "\\\n\tChecked rules: ", trace, ident);
            break;
        }
        if (auth == nullptr)
            TLogMessage(LOG_MSG_LP_AUTH_RULE_NOT_FOUND_WARN, ident)
                .addStr(function)
                .addStr("AUTO")
                .addStr(params.text())
                .addStr(trace);
    }
    const bool ike1 = query.getIkeVersion() != IKE_VERSION_2;
    auto two_empty = [&] {
        query.addParam(LP_QP_CERT_REQUESTS, 1, nullptr, 0);
        query.addParam(LP_QP_CERT_REQUESTS, 2, nullptr, 0);
    };
    if (mode == auth_ike_t::NEVER) {
        query.done(LP_DONE_REQUESTS, 0);
        return;
    }
    if (ike1 && mode == auth_ike_t::ALWAYS) {
        two_empty();
        query.done(LP_DONE_REQUESTS, 0);
        return;
    }
    const bool given = CM::IkeBuildCertRequestList(add_cert_data_to_query_, &query, request_form(query), auth, ident);
    if (!given && ike1) two_empty();
    query.done(LP_DONE_REQUESTS, 0);
}

}  // namespace LPCFG
