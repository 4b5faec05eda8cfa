// What Main and Aggressive Mode share of their scripts: the payload
// wrappers, the first initiator steps and the row flags.
#pragma once

#include <stdint.h>

#include "ike/ike1_main_mode.h"
#include "ike/ike1_sa.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_sa.h"
#include "journal/log_ids.h"

namespace ike1ph1 {

using Lock = basekit::ObjectLevelLockable::Lock;

constexpr uint32_t kPolicy = ikeReason(IKE_DEL_POLICY), kCredentials = ikeReason(IKE_DEL_CREDENTIALS),
                   kCrypto = ikeReason(IKE_DEL_CRYPTO);
constexpr uint32_t kAuthFailed = ikeReason(IKE_DEL_AUTH_FAILED) | 24u,
                   kNoPeerCredential = ikeReason(IKE_DEL_NO_PEER_CREDENTIAL) | 24u;
enum : uint8_t { kPskClass = 2, kSigClass = 3 };

inline Ike1ExchangePh1* ph1(IkeExchange* x) { return static_cast<Ike1ExchangePh1*>(x); }
inline Ike1Sa* sa1(IkeExchange* x) { return static_cast<Ike1Sa*>(x->sa()); }
inline bool logs(IkeExchange* x) { return x->sa() != nullptr && x->sa()->logLevel() >= 1 && ikeLogger != nullptr; }
inline IkeInMessage* messageOf(IkeEvent* event, uint16_t code) {
    return code == 0 ? static_cast<IkeInMessage*>(event) : nullptr;
}

// The vendor IDs of a received phase-1 message; contradicting NAT-T ids
// make it malformed (false).
[[nodiscard]] bool approve(IkeExchange* x, IkeInMessage* msg);
// The peer is authenticated: its identity and lifetime apply, and the
// other SAs of its identity go when it announced a restart.
void applyPeer(Ike1ExchangePh1* p);

[[nodiscard]] bool formsa(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                          uint16_t resume);
[[nodiscard]] bool procsa(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool formke(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                          uint16_t resume);
[[nodiscard]] bool procke(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool formnonce(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                             uint16_t resume);
[[nodiscard]] bool procnonce(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool formcr(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                          uint16_t resume);
[[nodiscard]] bool proccr(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool formcrt(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                           uint16_t resume);
[[nodiscard]] bool proccrt(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool formid1(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                           uint16_t resume);
[[nodiscard]] bool procid1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool formhash1(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                             uint16_t resume);
[[nodiscard]] bool formsign(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                            uint16_t resume);
// HASH or SIG: a view of the data for the step that checks it.
[[nodiscard]] bool procauth(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool procerrntf(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool procicont(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);

// At a step that checks the peer's HASH or SIG, after its own work of the
// first call (code 0): the check, or its resume with r1 or r2 (the
// signature's queries). False, the step ends, unless the peer is verified:
// every resume code re-checks the mark (authentication failed without it).
bool peerChecked(Ike1ExchangePh1* p, uint16_t r1, uint16_t r2, uint16_t code);
// An authenticated SA of goal 2 or more: its twins are looked for.
void checkTwinsOfGoal(IkeSa* s);

void init1(IkeExchange* x, IkeEvent* event, uint16_t code);
// A create request another SA claimed first: this exchange gives way (78/0).
void init2(IkeExchange* x, IkeEvent* event, uint16_t code);

// Row flags.
constexpr uint16_t kVarF = 0xF000, kVar1 = 0x1000;
constexpr uint16_t kPlain = IKE_ROW_PROT_PLAIN, kEnc = IKE_ROW_PROT_ENCRYPTED, kNoCheck = 0;
constexpr uint16_t kMand = 0, kOpt = IKE_ROW_OPTIONAL_SETS | IKE_ROW_OPTIONAL_CLEARS;
constexpr uint16_t kRep = IKE_ROW_REPEAT, kOrd = IKE_ROW_ORDERED;
constexpr uint16_t kAlways = 0;
constexpr uint16_t kPsk = ikeCondByte(1, kPskClass), kSig = ikeCondByte(1, kSigClass);

// The two NAT-D rows (the peer's hash, then ours, repeated) of a message.
#define NATD_PAIR(pld, vid, param)                                            \
    ikePldRow(pld, vid, kVar1 | kMand, kAlways, param, formNATDR, procNATDR), \
        ikePldRow(pld, vid, kVar1 | kMand | kRep, kAlways, param, formNATDL, procNATDL)

}  // namespace ike1ph1
