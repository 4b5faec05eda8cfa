// The SA database against the real packet module host: the host started,
// the crypto provider up (its instances live in the module) and the kernel
// link open; kills go to the module. Stopped again in reverse.
#pragma once

#include <sys/stat.h>

#include "cp/cryptofront.h"
#include "host_fixture.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "prodinfo.h"
#include "sadb_fixture.h"

namespace st {

inline void quiet_cp_log(const char*, int, int, const char*) {}

class ModuleHostTest : public SadbTest {
protected:
    void SetUp() override {
        SadbTest::SetUp();
        LPSADB::kernel_sa_kill = mrv_sa_kill;
        ASSERT_TRUE(host.ready()) << host.log();
        mkdir(systemEtcDir(), 0755);
        static const char zero = 0;
        ASSERT_EQ(CP_Init(&zero, 1, quiet_cp_log), CP_OK);
        cp_up = true;
        MRV_STATUS status = MRV_FAILED;
        ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &status));
        link_up = true;
    }
    void TearDown() override {
        if (link_up) mrv_kern_fini();
        if (cp_up) CP_Finit();
        SadbTest::TearDown();
    }

    kt45::RealModule host;
    bool cp_up = false, link_up = false;
};

}  // namespace st
