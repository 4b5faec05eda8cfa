// An IKE engine's request interface that does nothing and refuses all: the
// base of the engines of the cluster library's tests, fuzz target and
// benchmark, which override the cluster calls they look at.
#pragma once

#include "ike/ike_interface.h"

class NullIkeEngine : public IkeRequestsInterface {
public:
    void IkeClear(IkeClearMode, void (*)(unsigned)) override {}
    bool IkeCreateSa(const IkeSimpleTrSel&, const FILTER_ID&, const IPSEC_RULE_ID&) override { return false; }
    bool IkeRekeySa(const uint64_t&, const IkeTrSel&, const FILTER_ID&, const IPSEC_RULE_ID&, uint32_t, uint32_t,
                    uint32_t, uint32_t) override {
        return false;
    }
    bool IkeInitiatePmpSession(IkeSaGoal, void*, const IPSEC_RULE_ID&, const uint64_t&) override { return false; }
    bool IkeDeleteSa(const uint64_t&, IkeProtocolNumber, uint32_t, uint32_t) override { return false; }
    bool IkeDeleteSaBundle(const uint64_t&, uint32_t, uint32_t, uint32_t, uint32_t) override { return false; }
    bool IkeCheckLiveness(const uint64_t&) override { return false; }
    bool IkeNotifyPeer(IkeNotifyType, const IkePartner&, const IkeIpPort&, IkeProtocolNumber, uint32_t) override {
        return false;
    }
    bool IkeDeleteIkeSa(const uint64_t&) override { return false; }
    int IkeImportIkeSa(const uint64_t&, IkeSaStorageImport&) override { return 1; }
    int IkeUpdateIkeSa(const uint64_t&, IkeSaStorageImport&) override { return 1; }
    int IkeDestroyIkeSa(const uint64_t&) override { return 1; }
    int IkeExportIkeSa(const uint64_t&) override { return 1; }
    void IkeExportIkeSaList() override {}
    void IkeSetHaMode(IkeHaMode) override {}
    void IkeUpdateRemoteIpPort(const uint64_t&, const IkeIpPort&) override {}
};
