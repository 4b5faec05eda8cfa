// Linking against the real packet module host.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "kernel/app_wrap.h"
#include "kernel/kern_calls.h"

TEST(HostLink, KernWrapAndTheNineModulesLinkAndTheChannelIsAnnounced) {
    kt45::RealModule host;
    ASSERT_TRUE(host.ready()) << host.log();
    app_wrap_channel_t ch{};
    MRV_STATUS st = MRV_OK;
    ASSERT_TRUE(app_wrap_open(&ch, nullptr, &st)) << st;
    for (required_module_t* m : kern_required_modules) {
        // The descriptors are shared by the whole program; the reset ensures that the index check
        // below cannot pass on a value left by an earlier import.
        m->index = MOD_LINK_UNASSIGNED;
        EXPECT_TRUE(app_wrap_import_module(&ch, m)) << m->name;
        EXPECT_NE(m->index, MOD_LINK_UNASSIGNED) << m->name;
    }
    EXPECT_EQ(ch.links.count, 10u);
    // A second descriptor of an imported module needs no second fetch.
    const required_proc_info_t again[] = {{"ldef_get_wrapper", 1}};
    // Has the same module name as ldef_required but asks for a single procedure, so its link table
    // differs from the one already made.
    required_module_t ldef2 = {nullptr, "ldef", again, 1, MOD_LINK_UNASSIGNED};
    size_t fetched = 0;
    for (imported_mod_info_t* m = ch.fetched; m; m = m->next) fetched++;
    ASSERT_TRUE(app_wrap_import_module(&ch, &ldef2));
    size_t after = 0;
    for (imported_mod_info_t* m = ch.fetched; m; m = m->next) after++;
    EXPECT_EQ(after, fetched);
    // The same procedure stands first in this descriptor and second in ldef_required, so entries 0
    // and 1 must hold the same link word.
    EXPECT_EQ(ch.links.tables[ldef2.index]->words[0], ch.links.tables[ldef_required.index]->words[1]);
    EXPECT_TRUE(app_wrap_daemon_initialized(&ch));
    app_wrap_close(&ch);
}
