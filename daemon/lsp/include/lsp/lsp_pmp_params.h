// What the management connection needs from the management-protocol
// parameters: the identity text it is stored under, the IKE authentication of
// the management rules and the server address list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal/log_catalogue.h"
#include "journal/log_message.h"
#include "lsp/lsp_records.h"
#include "policy/lp_cfg_types.h"

// "SIG:" + subject or "PSK:" + key name; the text is left alone for another auth.
void lp_activate_form_pmp_ikeid_(const LSPpmp_params_t& params, std::string& id);
// False for an auth other than certificate or preshared key.
[[nodiscard]] bool lp_cfg_auth_from_pmp_params_(LPCFG::auth_ike_t& auth, const LSPpmp_params_t& params,
                                                std::string& error);
// Appends the servers of the list, names resolved while the DNS autopass
// filter is loaded; true when at least one address was collected.
[[nodiscard]] bool lp_cfg_tunnels_from_ip_list_str_with_dns_filter_(std::vector<LPCFG::netpeer_t>& out,
                                                                    const std::string& list, __log_level level,
                                                                    const TLogIdent& ident, std::string* error);

// The list parser itself, with the name resolution handed in (the addresses
// of a name in the resolver's order, host byte order; empty when none).
using lsp_resolver_t = std::function<std::vector<uint32_t>(const std::string& name)>;
[[nodiscard]] bool lsp_parse_server_list_(std::vector<LPCFG::netpeer_t>& out, const std::string& list,
                                          const TLogIdent& ident, std::string* error, const lsp_resolver_t& resolve);
// The system resolver (gethostbyname_r).
std::vector<uint32_t> lsp_resolve_host_(const std::string& name);

// The resolver the list uses (lsp_resolve_host_); replaceable for tests.
extern std::vector<uint32_t> (*g_lsp_resolve)(const std::string& name);
// The filter calls around the resolution; replaceable for tests.
extern bool (*g_lsp_dns_filter_load)(__log_level level);
extern void (*g_lsp_dns_filter_kill)();
