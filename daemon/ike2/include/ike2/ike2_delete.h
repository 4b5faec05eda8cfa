// The IKEv2 Delete payload: its structure check and log line, the SPIs a
// received one names, and the payloads that delete the IKE SA or a list of
// child SAs.
#pragma once

#include <stdint.h>

#include "ike/ike_exchange.h"
#include "ike/ike_types.h"

class IkeInMessage;
class IkeOutMessage;
class IkeLogBuffer;
class IkeSa;

// The 32-bit SPIs (host order) of one protocol; two inline, more on the heap.
class IkeIPsecSPIs {
public:
    unsigned count() const { return bytes_.size() / 4u; }
    uint32_t at(unsigned i) const;
    void set(unsigned i, uint32_t spi);
    // Grows by one, the new SPI last.
    void append(uint32_t spi);
    bool contains(uint32_t spi) const;
    void clear() { bytes_.clear(); }

private:
    IkeData<8> bytes_;
};

// Length at least 8, SPI size at most 4, length 8 + SPI size x count.
[[nodiscard]] bool checkPldDEL2(IkeInMessage* msg, IkePayload pld);
// "(IKE)", "(ESP:#2){0a0b0c0d, ...}".
void printPldDEL2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
// The payload's SPIs appended to lists[AH/ESP]; protocol IKE sets
// deleteIkeSa, after which child SPIs are ignored. A bad protocol or SPI
// size, or a payload too short for its header or for the SPIs its count
// names (127), leaves the message error set (the payload counts as taken).
[[nodiscard]] bool processPldDEL2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeIPsecSPIs lists[3],
                                  bool& deleteIkeSa);
// Without lists one Delete of the IKE SA; with lists one payload per
// protocol (AH, then ESP) of its non-zero SPIs, none for an empty list.
[[nodiscard]] bool formPldDEL2(IkeExchange* x, IkeOutMessage* out, uint32_t at, const IkeIPsecSPIs* lists);
