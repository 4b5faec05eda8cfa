/* Start and stop entries of the module's subsystems that are not in the
 * module yet: each takes its place in the load order and claims the daemon
 * module it posts to, so slots and ids stay those of the full module. */
#include "pktcore/kapi_drv_base.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/filt_alt.h"
#include "pktcore/sadb.h"
#include "pktcore/subsystems.h"

int mrv_disp_log_init(void) {
    kern_wrap_require_module(&disp_in_log_required);
    kern_wrap_require_module(&disp_out_log_required);
    return 1;
}
void mrv_disp_log_fini(void) {}
