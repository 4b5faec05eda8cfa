// One established IKEv1 SA (10.0.0.1 to 10.0.0.2, phase 1 done) in the SA
// list, for the Quick Mode unit tests that drive exchanges on it.
#pragma once

#include <gtest/gtest.h>

#include "ike/ike1_sa.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "sa_fixture.h"

namespace {

struct Phase1Done : ikt::SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ike1Host().reset();
        sa = static_cast<Ike1Sa*>(
            createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
        setState(sa, IKE_STATE_WITH_IPSEC);
    }
    void TearDown() override {
        ikeSaList.releaseSa(sa);
        SaCore::TearDown();
    }
    Ike1Sa* sa = nullptr;
};

}  // namespace
