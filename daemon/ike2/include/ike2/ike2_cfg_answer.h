// Ike2CfgAnswer: a responder's answer to a configuration request in
// IKE_AUTH or CREATE_CHILD_SA. The address server is asked whether it
// configures the peer and then for the peer's attributes, which are staged
// here until the CP reply is formed.
#pragma once

#include <stdint.h>

#include "ike/ike_attributes.h"
#include "ike/ike_out_message.h"
#include "ike/ike_types.h"

class IkeExchange;
class IkeInMessage;

// The IKE SA's peer got its configuration.
constexpr uint32_t IKE2_SA_CONFIGURED = 0x1000000;

class Ike2CfgAnswer {
public:
    enum Outcome {
        CFG_NOT_PROVIDED,  // the server configures nobody of that identity
        CFG_WAITING,       // the query runs on, or failed (the exchange's result)
        CFG_EMPTY,         // the server gave nothing
        CFG_GIVEN,         // attributes staged; the SA is marked configured
    };
    // Asks the address server for the peer's attributes (selectors: the
    // peer's proposal; resume: the exchange's code for a later answer;
    // resumed: that answer came, nothing is asked again).
    Outcome fetch(IkeExchange* x, const IkeTrSel& selectors, uint16_t resume, bool resumed);
    // A peer not configured yet that the server would configure.
    static bool required(IkeExchange* x, const IkeTrSel& selectors);
    // The exchange's query parameter 1 while the query runs (index 1: the
    // staged attributes, 2: the received list); null otherwise.
    void* queryParam(uint16_t index);
    // The CP payload of the answer (or of this side's own request).
    [[nodiscard]] bool form(IkeExchange* x, IkeOutMessage* out, uint16_t resume);
    // A received CP into the list.
    [[nodiscard]] bool process(IkeExchange* x, IkeInMessage* msg, IkePayload pld);

    IkeAttrList list;  // what the peer sent (initiator: what it asked and got)

private:
    IkeOutMessage staged_;
    bool querying_ = false;
};
