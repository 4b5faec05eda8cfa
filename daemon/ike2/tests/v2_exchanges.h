// Doubles of the IKEv2 units the SA calls that are built apart, set in its
// unit table at static start-up: exchange factories making a scripted
// exchange, cluster synchronisation, fragments, QCD, the IKE_SA_INIT
// admission; and the SA database's SPI pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_ipsec_encap.h"
#include "ike/ike_ipsec_sa.h"

#include "ike2/ike2_exchange.h"
#include "ike2/ike2_sa.h"

namespace ikt {

struct V2Doubles {
    bool make = true;        // the factories make exchanges
    std::string made;        // one letter per factory call: I A C F for requests, i c f for messages
    bool haSync = false;     // every message is a synchronisation message
    bool qcdValid = false;   // every message carries a valid QCD token
    unsigned qcdTokens = 0;  // QCD_TOKEN notifies made for an INVALID_IKE_SPI answer (token: own SPI,
                             // peer SPI, 4-byte index; next-payload and critical bytes left 0xEE)
    bool allowInit = true;   // IKE_SA_INIT may serve a creation
    bool keepFragment = false;
    bool oldFragment = false;
    uint32_t outSa = 0;  // the outbound SPI paired with any inbound one
    // The policy's selector decision.
    bool ruleFound = true, grantTransport = true, narrows = true;
    IkeTrSel narrowTo;                 // what the narrowing answers
    bool rewrite = false;              // the filter lookup rewrites the selectors to rewriteTo
    IkeTrSel rewriteTo, sawNarrowing;  // sawNarrowing: the selectors the narrowing got
    bool sawTransport = false, sawIkeConfig = false;
    // The SA database.
    bool bundleTaken = true;
    struct Bundle {
        IkeIPsecEncap encap;
        IkeTrSel selector;
        IkeIPsecSa entries;
        uint64_t ref;
    };
    std::vector<Bundle> bundles;
    std::vector<std::pair<unsigned, uint32_t>> releasedSpis, deletedInSas;  // (protocol, SPI)
    void reset() { *this = V2Doubles(); }
};
V2Doubles& v2();

// The exchange the factories make: its script still has a payload row ahead.
struct V2Exchange : Ike2Exchange {
    V2Exchange(Ike2Sa* sa, IkeRequest* request, uint8_t wire, IkeExchangeType cls);
    ~V2Exchange() override { completed(); }
    uint8_t exchange() const override { return wire; }
    IkeExchangeType exchangeType() const override { return cls; }
    unsigned exchangeGoal() const override { return goal; }
    void init(Ike2Sa*, IkeRequest* r) override {
        ++inits;
        initRequest = r;
    }
    bool nextMID(IkeInMessage*) override { return continues; }
    bool related(unsigned, unsigned spi, bool) override { return spi == relatedSpi; }

    uint8_t wire;
    IkeExchangeType cls;
    unsigned goal = 0;
    int inits = 0;
    IkeRequest* initRequest = nullptr;
    bool continues = false;
    unsigned relatedSpi = 0;
};

}  // namespace ikt
