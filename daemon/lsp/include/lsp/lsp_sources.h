// Activation by source: a policy text from a file or the local management
// server, their stored copies, and the default driver policy as the last
// fallback. Each applies, stores, records, logs and runs the administrator's
// command; activator thread only.
#pragma once

#include <string>

#include "lsp/lsp_activator.h"

// The routines of the file source, the management server, the management
// protocol and the default driver policy.
LSPsource_routines_t lsp_source_routines();

[[nodiscard]] bool lsp_system_activate_file(LSPactivator_t& self, const std::string& path, const std::string& text,
                                            std::string& result);
[[nodiscard]] bool lsp_system_activate_file_from_db(LSPactivator_t& self, std::string& result);
[[nodiscard]] bool lsp_system_activate_hmc(LSPactivator_t& self, const std::string& text, std::string& result);
[[nodiscard]] bool lsp_system_activate_hmc_from_db(LSPactivator_t& self, bool from_db, std::string* result);
// The stored copy of a management identity, else the default driver policy.
[[nodiscard]] bool lsp_system_activate_pmp_from_db(LSPactivator_t& self, const LSPpmp_params_t& params,
                                                   const std::string& id, std::string* result);
// A management-protocol request: the sessions of the registered client's
// request; with no client to contact the server, the stored copy (or the
// default driver policy) and a result naming the client.
[[nodiscard]] bool lsp_system_start_pmp(LSPactivator_t& self, const LSPpmp_params_t& params, std::string& result);
[[nodiscard]] bool lsp_system_activate_ddp(LSPactivator_t& self, int clear_mode, std::string* result);

// The text of the active policy, for a console.
void lp_sadb_view_current_lsp(std::string& text);
