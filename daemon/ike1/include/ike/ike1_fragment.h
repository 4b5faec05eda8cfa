// IKEv1 fragmentation (the "IKE Fragmentation" vendor extension): a message
// longer than the path takes in one datagram goes as fragment messages,
// each a whole IKE datagram whose only payload is a FRAGM payload (type
// 132) with a slice of the message; the receiver's exchange holds the
// fragments and rebuilds the message byte for byte.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "ike/ike1_exchange.h"
#include "ike/ike_out_message.h"
#include "ike/ike_wire.h"

class IkeLogBuffer;
class IkeSa;

// A buffer (marker area included) longer than this is split; every
// fragment but the last carries kIke1FragmentData bytes of the message.
constexpr uint32_t kIke1FragmentLimit = 548, kIke1FragmentData = 508;

// The fragments of one exchange. It keeps one fragment ID at a time (a
// fragment of another ID drops the held ones) and at most kMaxFragments
// fragments and kMaxBytes of data; past that it is emptied.
class Ike1FragmentStore : public IkeFragmentation {
public:
    static constexpr unsigned kMaxFragments = 64;
    static constexpr size_t kMaxBytes = 64 * 1024;

    [[nodiscard]] int newFragment(IkeInMessage* msg, unsigned number) override;
    void clear();
    size_t held() const { return held_.size(); }

private:
    struct Entry {
        std::vector<uint8_t> payload;  // the FRAGM payload as received
        bool last = false;
    };
    bool any_ = false;
    uint16_t id_ = 0;
    size_t bytes_ = 0;
    std::map<uint8_t, Entry> held_;
};

// The FRAGM payload of a fragment message when it and the header fit the
// datagram and each other (at least one byte of data); a null view
// otherwise.
IkePayload ike1FragmentPayload(const IkeInMessage* msg);
// The FRAGM payload: length at least 9 and the rest of the message.
[[nodiscard]] bool checkPldFRAGM(IkeInMessage* msg, IkePayload pld);
// "(ID:number" with "=" on the last fragment, ")" and "{...}".
void printPldFRAGM(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
// Splits the message into its fragments when its buffer is longer than
// the limit; true when it did.
[[nodiscard]] bool fragmentMessage(IkeOutMessage& out, bool large);
// The next fragment ID of this process (the first is 1).
uint16_t ike1NextFragmentId();
// Registers the payload's check and dump and the send path's split.
void ike1SetFragmentHandlers();
