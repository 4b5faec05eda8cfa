// A received datagram as the engine queues it on its IKE SA: it owns its
// bytes (handed on to the copy the SA keeps), finds its SA by the header's
// version, runs as the SA's event, and an identical datagram queued while it
// waits is dropped.
#pragma once

#include <stdint.h>

#include "ike/ike_in_message.h"

class IkeRcvdMessage : public IkeInMessage {
public:
    // Copies the datagram.
    IkeRcvdMessage(const IkeIpPort& remote, const IkeIpPort& local, const uint8_t* data, uint32_t size);
    ~IkeRcvdMessage() override;

    // The copy takes the datagram and the decrypt copy over.
    IkeEvent* clone() override;
    bool isClone() const override { return cloned_; }
    void process(IkeSa* sa) override { receive(sa); }
    // A message no SA takes: logged (engine level above 1) and deleted.
    void killEvent() override;
    IkeSa* getSa() override;
    bool comparable() const override { return true; }
    // The same bytes as a queued message: logged as a duplicate and counted.
    bool equal(IkeEvent* other, IkeSa* sa) override;

    // Live messages of this kind (the bad-input tests check none is left).
    static long live();

private:
    uint8_t* owned_;
    bool cloned_ = false;
};
