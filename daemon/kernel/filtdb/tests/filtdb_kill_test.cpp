// The decided end of an unload wait when the module is gone: the host is
// killed while an unload waits for its destroy event, and the call returns.
#include <signal.h>

#include "filtdb_fixture.h"

using ft::FiltdbHost;

TEST_F(FiltdbHost, AnUnloadReturnsWhenTheHostDiesWhileItWaits) {
    ASSERT_TRUE(mrv_ldef_set(2));
    ASSERT_TRUE(lp_filtdb_activate_ddp());
    g_filtdb_unload_check = std::chrono::milliseconds(300);
    host.stop(SIGKILL);
    // The kill and the later question go nowhere: the wait ends for the caller.
    (void)lp_filtdb_unload_filter_(filtdb_aux(AUX_DDP_PASS_ALL));  // the state is checked next
    EXPECT_FALSE(filtdb_aux(AUX_DDP_PASS_ALL)->live());
    lp_filtdb_channel_ended();
    EXPECT_FALSE(lp_filtdb_unload_filter_(filtdb_aux(AUX_DDP_PASS_ALL)));
}
