// The SA database's start, stop and binding to the IKE engine.
#include "sadb/sadb_init.h"

#include <string>

#include "filtdb/filtdb.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "ike/ike_neighbours.h"
#include "lsp/lsp_activator.h"
#include "lsp/lsp_listener.h"
#include "sadb/sadb_monitor.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

int init() { return lp_filtdb_activate_ddp(); }

void finit() {
    // Stage "IKE" stopped the listener already; this call finds none.
    LSPCmdListener_finit();
    lp_sadb_storage_clear();
}

void pre_finit() {}

void ike_init(IkeRequestsInterface* requests) {
    // Bound before the activator or any listener can reach for it.
    lp_sadb_set_ike_interface(requests);
    // Without the activator no policy becomes active, and without the
    // listener none can be sent: the start goes on, but says so.
    if (!lp_sadb_activator_init())
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, no_log_ident()).addStr("LPSADB: the policy activator did not start");
    // Runs on the activator thread; the result is reported there.
    std::string text;
    (void)lp_sadb_activate_system_lsp(nullptr, text, "initialization");  // false only without the activator
    if (!LSPCmdListener_init())
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, no_log_ident()).addStr("LPSADB: the policy listener did not register");
    IPsecSAInfoCmdListener_init();
}

// The interface stays bound: a kernel event after the stop meets an engine
// that refuses it rather than a null interface.
void ike_finit() {
    LSPCmdListener_finit();
    IPsecSAInfoCmdListener_finit();
    lp_sadb_activator_finit();
}

}  // namespace LPSADB
