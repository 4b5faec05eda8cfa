// The management-protocol rule pair: process-wide, empty until published.
#include "policy/lp_cfg_pmp_rule.h"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "basekit/xml_document.h"
#include "journal/log_ids.h"
#include "prodinfo.h"

using LPCFG::auth_ike_t;
using LPCFG::rule_ipsec_t;
using LPCFG::rule_isakmp_t;

namespace {

// Owns both rules and the algorithms that the isakmp rule's transforms point to. The two rules
// also point at each other, so they are published, replaced and freed as a pair.
struct pmp_state_t {
    rule_isakmp_t* isakmp = nullptr;
    rule_ipsec_t* ipsec = nullptr;
    AlgsStorage_t algs;
    ~pmp_state_t() {
        delete ipsec;
        delete isakmp;
    }
};
pmp_state_t g_pmp;

// An error that ends the build, with the text of message 533.
struct pmp_error_t {
    std::string text;
};

void warn(const std::string& text) { TLogMessage(LOG_MSG_LP_POLICY_SERVER_ALGS_XML_2, no_log_ident()).addStr(text); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A decimal number with an optional sign that is the whole text and fits.
bool read_number(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    // strtoll itself skips leading blanks and stops at the first non-digit, hence the checks on
    // the first character and on the end. "+5" passes; "5 s", "-1" and "4294967296" fail. The
    // value is written on success alone.
    if (errno != 0 || end != text.c_str() + text.size() || is_blank(text[0]) || v < 0 || v > 0xFFFFFFFFLL) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

const char* method_name(const auth_ike_t& auth) {
    // A pre-shared secret decides the method before key_alg is looked at. An empty name means no
    // known method; it then matches just the ike elements that have no auth attribute.
    if (!auth.secret.empty()) return "auth_ike_key";
    switch (auth.key_alg) {
        case 1: return "auth_ike_sign_rsa";
        case 3: return "auth_ike_sign_dsa";
        case 14: return "auth_ike_sign_gost";
        case 270: return "auth_ike_sign_gost2001";
        case 271: return "auth_ike_sign_gost2012_256";
        case 272: return "auth_ike_sign_gost2012_512";
        default: return "";
    }
}

// The element's "auth" names the method as one whole item of its list.
bool auth_applies(const XMLDeclaration& ike, const std::string& method) {
    const std::string auth = ike.GetAttr("auth");
    if (auth.empty()) return true;
    if (method.empty()) return false;
    const size_t at = auth.find(method);
    if (at == std::string::npos) return false;
    for (size_t i = at; i > 0 && auth[i - 1] != ','; --i)
        if (!is_blank(auth[i - 1])) {
            warn("invalid value for <ike>, auth attr malformed");
            return false;
        }
    for (size_t i = at + method.size(); i < auth.size() && auth[i] != ','; ++i)
        if (!is_blank(auth[i])) {
            warn("invalid value for <ike>, auth attr malformed");
            return false;
        }
    return true;
}

auth_ike_t::SendOption_t read_send_option(const XMLDeclaration& root, const char* name, bool chain,
                                          const char* message) {
    const XMLDeclaration* element = root.GetElementByName(name);
    // A missing element means AUTO without a warning; an unknown value means AUTO with one. The
    // comparison is exact, so case matters, and CHAIN counts as unknown unless the caller allows
    // it.
    if (element == nullptr) return auth_ike_t::AUTO;
    const std::string& v = element->m_body;
    if (v == "ALWAYS") return auth_ike_t::ALWAYS;
    if (v == "AUTO") return auth_ike_t::AUTO;
    if (v == "NEVER") return auth_ike_t::NEVER;
    if (chain && v == "CHAIN") return auth_ike_t::CHAIN;
    warn(message);
    return auth_ike_t::AUTO;
}

// Fills the rule's parameter sets and the authentication's send options from the file.
void read_algs_file(const std::string& path, rule_isakmp_t& rule, auth_ike_t& auth, AlgsStorage_t& store) {
    // Two kinds of error are kept apart: what leaves no usable rule is thrown as pmp_error_t and
    // ends the build, while a bad optional value is logged and replaced by its default.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw pmp_error_t{"Can`t open file '" + path + "' for reading"};
    XMLDocument doc("policy_server_algs", false);
    try {
        doc.Read(in);
    } catch (const XMLParserError& e) {
        throw pmp_error_t{std::string("invalid xml format: ") + e.what()};
    } catch (const XMLHashError& e) {
        throw pmp_error_t{std::string("invalid xml format: ") + e.what()};
    }
    if (doc.m_tag.name != "policy_server_algs")
        throw pmp_error_t{"invalid xml format: root element 'policy_server_algs' was not found"};
    if (doc.m_children.empty()) throw pmp_error_t{"no ciphersuites found"};

    // CRL handling of management connections is read and checked only.
    if (const XMLDeclaration* crl = doc.GetElementByName("crl_processing")) {
        if (crl->m_body == "ENABLED") {
            (void)doc.GetElementByName("crl_source");
        } else if (crl->m_body != "DISABLED") {
            warn("invalid value for crl_processing, must be DISABLE|ENABLE. CRL processing will be disabled for PMP");
        }
    }
    // Defaults for a file without these elements: 28800 seconds is 8 hours, and 0 means no traffic
    // limit. The values apply to every transform built below.
    uint32_t expiry_time = 28800, expiry_traffic = 0;
    if (const XMLDeclaration* e = doc.GetElementByName("expiry_time"))
        if (!read_number(e->m_body, expiry_time)) {
            expiry_time = 28800;
            warn("invalid expiry_time value, default(28800 sec.) will be used");
        }
    if (const XMLDeclaration* e = doc.GetElementByName("expiry_traffic"))
        if (!read_number(e->m_body, expiry_traffic)) {
            expiry_traffic = 0;
            warn("invalid expiry_traffic value, default(unlimited) will be used");
        }
    if (auth.secret.empty()) {
        auth.send_cert = read_send_option(doc, "send_cert", true,
                                          "invalid value for send_cert, must be ALWAYS|AUTO|NEVER|CHAIN. dafault "
                                          "value(AUTO) will be used");
        auth.send_request = read_send_option(doc, "send_request", false,
                                             "invalid value for send_request, must be ALWAYS|AUTO|NEVER. dafault "
                                             "value(AUTO) will be used");
    } else {
        // With a shared secret no certificates are exchanged, so both options are fixed and the
        // file's send elements are not read or checked.
        auth.send_cert = auth_ike_t::NEVER;
        auth.send_request = auth_ike_t::NEVER;
    }

    const std::string method = method_name(auth);
    for (const XMLDeclaration* child : doc.m_children) {
        // Elements for another method are passed over before their attributes are checked, so an
        // incomplete one among them does not stop the build.
        if (child->m_tag.name != "ike" || !auth_applies(*child, method)) continue;
        static const char* const kNames[] = {"cipher", "hash", "group"};
        std::string attrs[3];
        for (int i = 0; i < 3; ++i) {
            attrs[i] = child->GetAttr(kNames[i]);
            if (attrs[i].empty())
                throw pmp_error_t{std::string("invalid value for <ike>, ") + kNames[i] + " attr not defined"};
        }
        rule.keyman.transforms.emplace_back();
        // Taken anew for each element, because the next emplace_back may move the vector's
        // entries. If a throw leaves this entry half filled, the caller discards the whole rule.
        LPCFG::params_ike_t& set = rule.keyman.transforms.back();
        set.expiry_time = expiry_time;
        set.expiry_traffic = expiry_traffic;
        std::vector<const LPCFG::alg_t*>* lists[3] = {&set.cipher, &set.hash, &set.group};
        const LPCFG::alg_type_t types[3] = {LPCFG::ALG_CIPHER, LPCFG::ALG_HASH, LPCFG::ALG_GENKEY};
        for (int i = 0; i < 3; ++i) {
            xml_parse_algs_attr_(store, attrs[i], types[i], LPCFG::ALG_USER, *lists[i]);
            // A value such as " , " is not empty text, yet it yields no names, and this is where
            // it is caught.
            if (lists[i]->empty())
                throw pmp_error_t{std::string("invalid value for <ike>, ") + kNames[i] + " attr empty or malformed"};
        }
    }
    if (rule.keyman.transforms.empty())
        throw pmp_error_t{"missing <ike> transforms sections with auth method: " + method};
}

}  // namespace

// Null until pmp_rule_create succeeds and again after pmp_rule_delete. No lock is taken here, and
// both functions free the published rule, so a caller must hold the policy lock while it uses the
// pointer.
LPCFG::rule_isakmp_t* lp_cfg_pmp_get_rule_isakmp() { return g_pmp.isakmp; }
LPCFG::rule_ipsec_t* lp_cfg_pmp_get_rule_ipsec() { return g_pmp.ipsec; }
AlgsStorage_t* lp_cfg_pmp_get_algs() { return &g_pmp.algs; }

void lp_cfg_pmp_reload_algs() {
    g_pmp.algs.Reload(LOG_MSG_LP_SETTINGS_CRYPTO_PLUGINS_WERE_POLICY_SERVER_ALGS_WARN,
                      LOG_MSG_LP_SETTINGS_CRYPTO_PLUGINS_WERE_POLICY_SERVER_ALGS_INFO, nullptr);
}

void xml_parse_algs_attr_(AlgsStorage_t& store, const std::string& text, LPCFG::alg_type_t type,
                          LPCFG::alg_level_t level, std::vector<const LPCFG::alg_t*>& list) {
    // Splits at commas. Blanks before an item are dropped, those after it stay part of it, and
    // empty items are skipped. For "a, b" the first item is byte 0; at then becomes 2, the blank
    // moves it to 3, and the second item is byte 3.
    size_t at = 0;
    while (at <= text.size()) {
        while (at < text.size() && is_blank(text[at])) ++at;
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) list.push_back(store.InsertAlg(text.data() + at, end - at, type, level));
        at = end + 1;
    }
}

namespace LPCFG {

IPSEC_RULE_ID pmp_rule_create(const std::vector<netpeer_t>& peers, const auth_ike_t& auth, bool main_mode,
                              __log_level log_level, const TLogIdent* ident) {
    // The new pair is built aside, without the lock, and owned by these pointers until it is
    // published. A failed build therefore frees it and leaves the pair already in use untouched.
    std::unique_ptr<rule_ipsec_t> ipsec(new rule_ipsec_t);
    std::unique_ptr<rule_isakmp_t> isakmp(new rule_isakmp_t);
    ipsec->name = "pmp_ipsec_rule";
    ipsec->id = IPSEC_RULE_ID_PMP;
    for (const netpeer_t& peer : peers) {
        ipsec->tunnels.emplace_back();
        ipsec->tunnels.back().remote.address = peer.address;
    }
    ipsec->keyman = isakmp.get();
    ipsec->replay_window = 128;
    ipsec->from_pmp = true;
    isakmp->name = "pmp_isakmp_rule";
    isakmp->id = IKE_RULE_ID_PMP;
    isakmp->remote = peers;
    isakmp->usage_flags = rule_isakmp_t::FROM_PMP;
    isakmp->keyman.name = "proto_ike_pmp";
    isakmp->keyman.log_level = log_level;
    isakmp->bound_ipsec_rules.push_back(ipsec.get());
    std::vector<auth_ike_t>& list = main_mode ? isakmp->keyman.auth_mm : isakmp->keyman.auth_am;
    // main_mode picks the list. The rule gets its own copy of the caller's auth, and the name,
    // send options and key_alg are changed in that copy alone.
    list.push_back(auth);
    auth_ike_t& copy = list.back();
    copy.name = std::string("pmp_") + auth_type_str_(auth);

    AlgsStorage_t store;
    const std::string path = std::string(systemEtcDir()) + "policy_server_algs.xml";
    try {
        read_algs_file(path, *isakmp, copy, store);
    } catch (const pmp_error_t& e) {
        TLogMessage(LOG_MSG_LP_POLICY_SERVER_ALGS_XML, no_log_ident()).addStr(e.text);
        return IPSEC_RULE_ID_INVALID;
    } catch (const std::exception&) {
        TLogMessage(LOG_MSG_LP_POLICY_SERVER_ALGS_XML, no_log_ident()).addStr("internal error");
        return IPSEC_RULE_ID_INVALID;
    }
    // Must follow read_algs_file, which derives the method name from key_alg.
    copy.key_alg = 0;

    // A pair still published is replaced and freed here, together with the
    // algorithms it points to, so no caller can leave it dangling.
    std::unique_ptr<rule_ipsec_t> old_ipsec;
    // Declared outside the locked block, so the old rules are destroyed after the write lock is
    // released.
    std::unique_ptr<rule_isakmp_t> old_isakmp;
    {
        LPCFG_write_lock lock;
        old_ipsec.reset(g_pmp.ipsec);
        old_isakmp.reset(g_pmp.isakmp);
        g_pmp.ipsec = ipsec.release();
        g_pmp.isakmp = isakmp.release();
        // Swapped under the same lock as the rules: the new transforms point to algorithms held by
        // store, which is itself destroyed on return.
        g_pmp.algs.SwapAndClear(store, LOG_MSG_LP_UNDEFINED_ALG_NAMES_USED_POLICY_SERVER_ALGS, ident);
    }
    return IPSEC_RULE_ID_PMP;
}

void pmp_rule_delete() {
    LPCFG_write_lock lock;
    // Deleting null does nothing, so a call without a published pair, or a second call, is
    // allowed.
    delete g_pmp.ipsec;
    delete g_pmp.isakmp;
    g_pmp.ipsec = nullptr;
    g_pmp.isakmp = nullptr;
    g_pmp.algs.Clear();
}

void pmp_rule_set_tunnel(const IPSEC_RULE_ID& /*id*/, uint32_t address, uint16_t port) {
    LPCFG_write_lock lock;
    if (g_pmp.isakmp == nullptr || g_pmp.ipsec == nullptr) return;
    // Reduces both lists to one entry, or creates it if pmp_rule_create was given no peers, so
    // index 0 exists. Further peers are dropped; other fields of the first one are kept.
    g_pmp.isakmp->remote.resize(1);
    g_pmp.ipsec->tunnels.resize(1);
    g_pmp.isakmp->remote[0].address = address;
    g_pmp.isakmp->remote[0].port = port;
    g_pmp.ipsec->tunnels[0].remote.address = address;
}

}  // namespace LPCFG
