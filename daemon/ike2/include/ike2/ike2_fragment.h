// IKEv2 message fragmentation (RFC 7383): the Encrypted Fragment payload
// (type 53, or the private type 150 with the product's own vendor ID), its
// structure check and log renderings, splitting a protected message into
// fragments each protected on its own, and the receiving side that holds
// fragments in the exchange's store and rebuilds the protected message.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_wire.h"
#include "journal/log_ids.h"

class Ike2Crypto;
class Ike2Exchange;
class Ike2Sa;
class IkeExchangeStub;
class IkeSa;
class IkeOutMessage;
class Ike2Fragments;

// Message errors and log events of fragmentation.
enum : uint32_t {
    IKE2_ERR_FRAGMENT_NUMBER = 163,
    IKE2_ERR_FRAGMENT_TOTAL = 164,
    IKE2_ERR_UNFRAGMENTED = 165,
    IKE2_ERR_REASSEMBLED_TOO_LARGE = 166,
};

// Every fragment message, marker area included, fits this many bytes.
constexpr uint32_t IKE2_FRAGMENT_SIZE = 548;
// A first fragment announcing more is refused before the store is sized
// (no message of more fragments fits the rebuilt 65535-byte limit anyway).
constexpr unsigned IKE2_MAX_FRAGMENTS = 256;

// How a message splits: slice capacities of fragment 1 and of the later
// ones, and the number of fragments for inner payloads of innerLength bytes.
// encOffset: the Encrypted payload's offset in the outgoing buffer (marker
// area, header and the unprotected payloads before it).
struct Ike2FragmentPlan {
    uint32_t first = 0, later = 0, total = 0;
};
Ike2FragmentPlan ike2PlanFragments(uint32_t encOffset, unsigned ivLen, unsigned icvLen, unsigned blockLen,
                                   uint32_t innerLength);

// Splits the plaintext message plain (outgoing buffer: 4-byte marker area,
// finished IKE header, unprotected payloads, the Encrypted payload's header
// and IV room at encOffset, then the inner payloads up to its end) into
// protected fragment buffers (each with its marker area) by the SA's keys,
// fragment payload type 53 or 150. Returns 0 or the provider's status (out
// is then emptied).
[[nodiscard]] int ike2SplitMessage(IkeSa* sa, Ike2Crypto& keys, const std::vector<uint8_t>& plain, uint32_t encOffset,
                                   uint8_t fragmentType, std::vector<std::vector<uint8_t>>& out);

// Offered each protected message: by the Encrypted payload's forming (x
// given, enc the payload in out, grow the bytes still to be appended) and
// by the send path (x null). True when the message was split into
// fragments (out's buffer is fragment 1, the others in out.fragments).
// Before fragmentation is in use a message that may need splitting keeps
// its plaintext copy for the send path.
[[nodiscard]] bool fragmentMessage(IkeOutMessage* out, IkeSa* sa, Ike2Exchange* x, IkePayload enc, unsigned int grow,
                                   IkeLogBuffer* log);

// The first Encrypted Fragment payload in the message's unprotected chain, or none.
IkePayload lookupFragmPld(IkeInMessage* msg);
// Structure check: length, fragment number against the total, a later
// fragment only as the message's first payload.
[[nodiscard]] bool checkPldEF(IkeInMessage* msg, IkePayload pld);
// "(#n:total){...}"; with an SA the "{...})" gives way to the IV and checksum.
void printPldEF(IkePayload pld, IkeLogBuffer& out, unsigned int vids, IkeSa* sa);
// The short form a rebuilt message's structure log shows.
void printPldEF(IkePayload pld, IkeLogBuffer& out);

// A message of a running exchange: true when it ends here (a fragment held
// while others are missing, or a copy of a held one); false when processing
// goes on (an ordinary message, the rebuilt message, or one with an error).
[[nodiscard]] bool newFragment(Ike2Exchange* x, IkeInMessage* msg);
// A retransmitted fragment of an answered exchange: true when dealt with.
bool oldFragment(const IkeExchangeStub* slot, IkeInMessage* msg);
// Decrypts a message of exactly one fragment into out (room in length; the
// inner length back in length).
[[nodiscard]] bool decryptSingleFragment(IkeSa* sa, IkeInMessage* msg, IkePayload pld, unsigned char* out,
                                         unsigned int& length);

// Rebuilds the protected message from a complete store (each slot's payload
// length already shortened to header, IV and slice) into the message's
// datagram: the unprotected part of fragment 1, one Encrypted payload with
// the slices in number order, zero padding, Pad Length and a zeroed
// checksum area. False without memory.
[[nodiscard]] bool ike2RebuildFragments(const Ike2Fragments& store, unsigned ivLen, unsigned icvLen, unsigned blockLen,
                                        IkeInMessage* msg);

// Registers the check and renderings of types 53 and 150 with the engine
// and puts this unit's entries in IKEv2's unit table (ike2_units.h): what a
// program that runs fragmentation calls once at start.
void ike2SetFragmentUnit();
