// The test version over the real SA table, for the host program and the
// benchmark: a two-message script (request: NONCE, VID, a notify row and a
// deferred order-3 row; reply: NONCE, VID), SAs of that script registered in
// the table, and getSA1/getSA2 finding a received message's SA by SPI or
// making the responder SA for an initiator's first message.
#pragma once

#include "engine_version.h"

namespace ikt {

extern const IkeScript kTableScript[];

// A new SA of the test version in the table, with the creator's reference
// (the caller gives it back); null when the table refused it. SAs
// on the NAT traversal port join the keepalive list when one is installed.
IkeSa* newTableSa(bool responder, const IkeIpPort& local, const IkeIpPort& remote, uint64_t peerSpi);

}  // namespace ikt
