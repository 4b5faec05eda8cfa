// Management connection parameters: identity, IKE authentication, servers.
#include "journal/log_ids.h"
#include "lsp/lsp_pmp_params.h"

#include <netdb.h>

#include <cstring>

#include "asn_oidmap.h"
#include "asn_printable.h"
#include "filtdb/filtdb.h"
#include "hexcodec.h"
#include "iputils.h"

bool (*g_lsp_dns_filter_load)(__log_level level) = lp_filtdb_autopass_dns_reload;
void (*g_lsp_dns_filter_kill)() = lp_filtdb_autopass_dns_kill;
std::vector<uint32_t> (*g_lsp_resolve)(const std::string& name) = lsp_resolve_host_;

namespace {

constexpr uint32_t kPortMin = 1, kPortMax = 61535;  // the port + 4000 must fit 16 bits

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

LPCFG::ipsecid_t identity(uint32_t kind) {
    LPCFG::ipsecid_t id;
    id.kind = kind;
    return id;
}

}  // namespace

void lp_activate_form_pmp_ikeid_(const LSPpmp_params_t& params, std::string& id) {
    if (params.auth == PMPAUTH_SIG) id = "SIG:" + params.cert_subject;
    if (params.auth == PMPAUTH_PSK) id = "PSK:" + params.psk_name;
}

bool lp_cfg_auth_from_pmp_params_(LPCFG::auth_ike_t& auth, const LSPpmp_params_t& params, std::string&) {
    using IpsecId = LPCFG::ipsecid_t;
    if (params.auth == PMPAUTH_SIG) {
        auth.name = "pmp_auth_ike_sign";
        LPCFG::cert_t pattern;
        pattern.subject = params.cert_subject;
        auth.cert_local.push_back(pattern);
        uint32_t kind = IpsecId::NAME_DN;
        if (params.idtype == PMPID_IP) kind = IpsecId::NAME_IP;
        if (params.idtype == PMPID_DNS) kind = IpsecId::NAME_HOST;
        if (params.idtype == PMPID_EMAIL) kind = IpsecId::NAME_USER;
        IpsecId id = identity(kind);
        id.any = true;  // taken from the certificate
        auth.id_local.push_back(id);
        return true;
    }
    if (params.auth != PMPAUTH_PSK) return false;
    auth.name = "pmp_auth_ike_key";
    auth.secret = params.psk_name;
    IpsecId id;
    switch (params.idtype) {
        case PMPID_KEY_ID: {
            id = identity(IpsecId::NAME_KEYID);
            id.value = params.iddata.empty() ? params.psk_name : params.iddata;
            id.text = hexcodec::encode(reinterpret_cast<const unsigned char*>(id.value.data()), id.value.size());
            break;
        }
        case PMPID_IP: {
            id = identity(IpsecId::NAME_IP);
            const uint32_t a = IPUtils::str2ip(params.iddata.c_str());
            const char bytes[4] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                                   static_cast<char>(a)};
            id.value.assign(bytes, 4);
            break;
        }
        case PMPID_DNS:
            id = identity(IpsecId::NAME_HOST);
            id.value = params.iddata;
            break;
        case PMPID_EMAIL:
            id = identity(IpsecId::NAME_USER);
            id.value = params.iddata;
            break;
        case PMPID_DN:
            id = identity(IpsecId::NAME_DN);
            printable_to_asn_dn(params.iddata.c_str(), id.value, OID_MAP_HANDLE_DEFAULT_FILE);
            id.text = params.iddata;
            break;
        case PMPID_KEY_ID_HEX:
            // The text as given; the bytes it spells for the comparisons.
            id = identity(IpsecId::NAME_KEYID);
            id.text = params.iddata;
            if (!hexcodec::decode(params.iddata, id.value)) id.value = params.iddata;
            break;
        default: id = identity(IpsecId::NAME_DN); break;
    }
    auth.id_local.push_back(id);
    return true;
}

std::vector<uint32_t> lsp_resolve_host_(const std::string& name) {
    std::vector<uint32_t> addresses;
    hostent entry{};
    hostent* result = nullptr;
    std::vector<char> buffer(4096);
    int err = 0;
    while (gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &err) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4) return addresses;
    for (char** a = result->h_addr_list; *a != nullptr; ++a) {
        uint32_t net;
        std::memcpy(&net, *a, 4);
        addresses.push_back(ntohl(net));
    }
    return addresses;
}

bool lsp_parse_server_list_(std::vector<LPCFG::netpeer_t>& out, const std::string& list, const TLogIdent& ident,
                            std::string* error, const lsp_resolver_t& resolve) {
    const size_t firstCount = out.size();
    bool anyItem = false;
    size_t at = 0;
    while (at < list.size()) {
        if (isSeparator(list[at])) {
            ++at;
            continue;
        }
        anyItem = true;
        const size_t start = at;
        while (at < list.size() && !isSeparator(list[at]) && list[at] != ':') ++at;
        const std::string host = list.substr(start, at - start);
        uint32_t port = 0;
        if (at < list.size() && list[at] == ':') {
            ++at;
            uint64_t value = 0;
            bool bad = false;
            size_t shownEnd = at;  // the item up to and with the offending character
            if (at == list.size() || isSeparator(list[at])) bad = true;
            while (!bad && at < list.size() && !isSeparator(list[at])) {
                const char c = list[at++];
                if (c < '0' || c > '9' || (value = value * 10 + static_cast<uint64_t>(c - '0')) > kPortMax) {
                    bad = true;
                    shownEnd = at;
                }
            }
            if (!bad && value < kPortMin) {
                bad = true;
                shownEnd = at;  // the whole item
            }
            if (bad) {
                const std::string shown = list.substr(start, shownEnd - start);
                const uint32_t lo = kPortMin, hi = kPortMax;
                TLogMessage(LOG_MSG_LP_CANT_FORM_FIELD_TUNNELS_BAD_PORT_SPECIFIED, ident)
                    .append_attr(elog::message_t::attr_t::u32, &lo, sizeof lo)
                    .append_attr(elog::message_t::attr_t::u32, &hi, sizeof hi)
                    .addStr(shown);
                if (error != nullptr) *error = "Bad port specified: " + shown;
                return false;
            }
            port = static_cast<uint32_t>(value);
        }
        const uint32_t address = IPUtils::str2ip(host.c_str());
        if (address != 0) {
            LPCFG::netpeer_t peer;
            peer.address = address;
            peer.port = static_cast<uint16_t>(port);
            out.push_back(peer);
            continue;
        }
        const std::vector<uint32_t> resolved = host.empty() ? std::vector<uint32_t>() : resolve(host);
        if (resolved.empty()) {
            TLogMessage(LOG_MSG_LP_COULD_NOT_RESOLVE_IP, ident).addStr(host);
            continue;
        }
        for (uint32_t a : resolved) {
            LPCFG::netpeer_t peer;
            peer.address = a;
            peer.port = static_cast<uint16_t>(port);
            out.push_back(peer);
        }
    }
    if (out.size() > firstCount) return true;
    TLogMessage(LOG_MSG_LP_CANT_FORM_FIELD_TUNNELS_ADDRESS_POLICY_MANAGEMENT, ident).addStr(list);
    if (error != nullptr) *error = anyItem ? "Can't resolve server IP address" : "Server address malformed";
    return false;
}

bool lp_cfg_tunnels_from_ip_list_str_with_dns_filter_(std::vector<LPCFG::netpeer_t>& out, const std::string& list,
                                                      __log_level level, const TLogIdent& ident, std::string* error) {
    // The filter lets the name queries through; it goes again on every way out.
    struct FilterScope {
        explicit FilterScope(__log_level l) { g_lsp_dns_filter_load(l); }
        ~FilterScope() { g_lsp_dns_filter_kill(); }
    } scope(level);
    return lsp_parse_server_list_(out, list, ident, error, g_lsp_resolve);
}
