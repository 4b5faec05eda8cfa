// What the SA database asks of IKE, recorded (tests only): bundle requests
// with their selectors, and every other request as one text line; the
// answers of IkeCreateSa, IkeDeleteSa, IkeDeleteSaBundle and
// IkeCheckLiveness as set.
#pragma once

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "ike/ike_interface.h"
#include "ike/ike_sa_list.h"

namespace st {

struct RecordingIke : IkeRequestsInterface {
    struct create_t {
        IkeSimpleTrSel selector;
        FILTER_ID filter;
        IPSEC_RULE_ID rule;
    };
    std::vector<create_t> creates;
    std::vector<std::string> calls;
    IkeTrSel rekey_selectors;
    bool accept = true;
    bool accept_delete = true;
    bool delete_bundle = false;
    bool alive = false;

    // The calls so far (the kernel-event listener thread records too).
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    void record(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    std::mutex lock;

    static std::string hex(uint64_t v) {
        char text[20];
        snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
        return text;
    }

    void IkeClear(IkeClearMode, void (*)(unsigned)) override {}
    bool IkeCreateSa(const IkeSimpleTrSel& selector, const FILTER_ID& filter, const IPSEC_RULE_ID& rule) override {
        creates.push_back({selector, filter, rule});
        return accept;
    }
    bool IkeRekeySa(const uint64_t& ref, const IkeTrSel& selectors, const FILTER_ID& filter, const IPSEC_RULE_ID& rule,
                    uint32_t ah, uint32_t esp, uint32_t ipcomp, uint32_t reason) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            rekey_selectors = selectors;
        }
        record("rekey " + hex(ref) + " filter " + std::to_string(filter) + " rule " + std::to_string(rule) + " spis " +
               hex(ah) + " " + hex(esp) + " " + hex(ipcomp) + " reason " + std::to_string(reason));
        return true;
    }
    bool IkeInitiatePmpSession(IkeSaGoal, void*, const IPSEC_RULE_ID&, const uint64_t&) override { return false; }
    bool IkeDeleteSa(const uint64_t& ref, IkeProtocolNumber protocol, uint32_t spi, uint32_t reason) override {
        record("delete " + hex(ref) + " proto " + std::to_string(protocol) + " spi " + hex(spi) + " reason " +
               std::to_string(reason));
        return accept_delete;
    }
    bool IkeDeleteSaBundle(const uint64_t& ref, uint32_t ah, uint32_t esp, uint32_t ipcomp, uint32_t reason) override {
        record("delete bundle " + hex(ref) + " spis " + hex(ah) + " " + hex(esp) + " " + hex(ipcomp) + " reason " +
               std::to_string(reason));
        return delete_bundle;
    }
    bool IkeCheckLiveness(const uint64_t& ref) override {
        record("liveness " + hex(ref));
        return alive;
    }
    bool IkeNotifyPeer(IkeNotifyType type, const IkePartner& partner, const IkeIpPort& local,
                       IkeProtocolNumber protocol, uint32_t spi) override {
        char peer[24], at[24];
        partner.address.print(peer);
        local.print(at);
        record("notify " + std::to_string(type) + " peer " + peer + " sa " + hex(partner.saRef) + " id " +
               hex(partner.idRef) + " local " + at + " proto " + std::to_string(protocol) + " spi " + hex(spi));
        return true;
    }
    bool IkeDeleteIkeSa(const uint64_t&) override { return false; }
    int IkeImportIkeSa(const uint64_t&, IkeSaStorageImport&) override { return 0; }
    int IkeUpdateIkeSa(const uint64_t&, IkeSaStorageImport&) override { return 0; }
    int IkeDestroyIkeSa(const uint64_t&) override { return 0; }
    int IkeExportIkeSa(const uint64_t&) override { return 0; }
    void IkeExportIkeSaList() override {}
    void IkeSetHaMode(IkeHaMode) override {}
    void IkeUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& address) override {
        char at[24];
        address.print(at);
        record("remote " + hex(ref) + " " + at);
    }
};

}  // namespace st
