// Stateless cookies: the secrets, the digest of a request, and the
// responder's COOKIE answer.
#include "ike2/ike2_cookie.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <string.h>

#include "ike/ike_clock.h"
#include "ike/ike_crypto.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa_list.h"
#include "secret_wipe.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

// Lets the responder challenge a new initiator without storing anything about it. A cookie is a
// 4-byte secret id followed by a SHA-1 digest over the nonce, the peer's address and port, its SPI
// and that secret, so it can be recomputed when it comes back. ike2CookieCheck drives this: it
// looks for a cookie at the front of the request, has it verified, and otherwise sends a fresh
// one. The two secrets are shared under a lock, and digests are computed from a copy after the
// lock is released.
IkeCookie ikeCookie;

namespace {

const uint8_t* ikeHeaderOf(IkeInMessage* msg) { return msg->bytes() + msg->headerOffset; }

// The IKE length, bounded by the datagram.
uint32_t messageLength(IkeInMessage* msg) {
    // The comparison comes first because the unsigned subtraction would wrap for a datagram
    // shorter than the offset.
    const uint32_t room = msg->size() > msg->headerOffset ? msg->size() - msg->headerOffset : 0;
    if (room < IKE_HEADER_SIZE) return 0;
    const uint32_t length = IkeHeader(ikeHeaderOf(msg)).length();
    // With 100 bytes present, a header claiming 400 yields 100. A return of 0 means there is not
    // even a whole IKE header.
    return length < room ? length : room;
}

}  // namespace

void IkeCookie::reset() {
    basekit::ObjectLevelLockable::Lock lock(lock_);
    for (Secret& s : secrets_) {
        secret::wipe(s.bytes, sizeof s.bytes);
        // An expiry of 0 marks both slots as expired, so the next generate draws a new secret and
        // verify matches nothing until then.
        s.expiry = s.id = 0;
    }
    current_ = 0;
}

// Follows the payload chain from the header. The first Nonce is returned and a second one only
// raises a warning; if there is none, error 142 is set on the message.
IkePayload IkeCookie::lookupNonce(IkeInMessage* msg) {
    const uint32_t length = messageLength(msg);
    IkePayload found;
    if (length >= IKE_HEADER_SIZE) {
        const uint8_t* p = ikeHeaderOf(msg) + IKE_HEADER_SIZE;
        uint32_t remain = length - IKE_HEADER_SIZE;
        uint8_t type = IkeHeader(ikeHeaderOf(msg)).nextPayload();
        while (type != 0 && remain > 4) {
            const uint16_t n = ikeGet16(p + 2);
            // A payload needs more than its 4-byte header. This also stops a length of 0 from
            // looping forever and a long one from leaving the message.
            if (n < 5 || n > remain) break;
            if (type == IKE2_PLD_NONCE) {
                if (!found)
                    found = IkePayload(p);
                else
                    msg->warnings |= IKE_WARN_UNEXPECTED_PLD;
            }
            // A payload names the type of its successor, so the type must be read before p moves.
            type = p[0];
            p += n;
            remain -= n;
        }
    }
    if (!found) msg->setError(142);
    return found;
}

// False means either no Nonce, with the error on msg, or a failed hash.
bool IkeCookie::compute(IkeInMessage* msg, const Secret& secret, uint8_t out[20]) {
    const IkePayload nonce = lookupNonce(msg);
    if (!nonce) return false;
    // Input: the Nonce payload folded into 64 bytes, then the peer's address
    // and port, the initiator SPI and the secret.
    uint8_t input[64 + 4 + 2 + 8 + 20];
    memset(input, 0, 64);
    const unsigned L = nonce.length();
    // The fold is an XOR, with byte 64 landing on byte 0 again. A 36-byte payload hashes 36 + 34 =
    // 70 bytes; one of 100 bytes fills all 64, for 98 in total, exactly the size of input.
    for (unsigned i = 0; i < L; ++i) input[i % 64] ^= nonce.bytes()[i];
    unsigned n = L < 64 ? L : 64;
    // Network order keeps the hashed bytes the same whatever the host's byte order.
    const uint32_t address = htonl(msg->remote.address);
    const uint16_t port = htons(msg->remote.port);
    memcpy(input + n, &address, 4);
    memcpy(input + n + 4, &port, 2);
    memcpy(input + n + 6, IkeHeader(ikeHeaderOf(msg)).initiatorSpi(), 8);
    memcpy(input + n + 14, secret.bytes, 20);
    n += 34;
    const bool ok = cryptoComputeSHA1(input, n, out) == 0;
    // The buffer holds a copy of the secret, so it is wiped whether or not the hash succeeded.
    secret::wipe(input, sizeof input);
    return ok;
}

// False means no random data, no Nonce or a failed hash; out must not be sent then.
bool IkeCookie::generate(IkeInMessage* msg, uint8_t out[IKE2_COOKIE_LENGTH]) {
    Secret secret;
    {
        basekit::ObjectLevelLockable::Lock lock(lock_);
        const uint32_t now = (uint32_t)ikeNow();
        // A secret is used up to and including its expiry second. With a timeout of 30, one made
        // at 1000 serves until 1030, and the first request from 1031 on draws a new one.
        if (now > secrets_[current_].expiry) {
            // The other secret has expired by now: it becomes the new one.
            Secret fresh;
            if (!ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&fresh.id), 4) ||
                !ikeHost().getRandomData(fresh.bytes, 20)) {
                secret::wipe(&fresh, sizeof fresh);
                return false;
            }
            // The slot is switched only after both random draws succeeded, so a failure leaves the
            // stored secrets as they were.
            fresh.expiry = now + (uint32_t)LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
            current_ ^= 1;
            secrets_[current_] = fresh;
            secret::wipe(&fresh, sizeof fresh);
        }
        secret = secrets_[current_];
    }
    const uint32_t id = htonl(secret.id);
    memcpy(out, &id, 4);
    const bool ok = compute(msg, secret, out + 4);
    secret::wipe(&secret, sizeof secret);
    return ok;
}

// BAD covers an unknown or expired secret as well as a wrong digest. NO_NONCE means that the
// digest could not be computed.
int IkeCookie::verify(IkeInMessage* msg, const uint8_t cookie[IKE2_COOKIE_LENGTH]) {
    uint32_t id;
    memcpy(&id, cookie, 4);
    id = ntohl(id);
    Secret chosen;
    bool found = false;
    for (unsigned i = 0; i < 2 && !found; ++i) {
        basekit::ObjectLevelLockable::Lock lock(lock_);
        Secret& s = secrets_[i];
        // Expired secrets are wiped in passing, and a cookie made with one no longer matches even
        // if its id is right.
        if ((uint32_t)ikeNow() > s.expiry) {
            secret::wipe(s.bytes, sizeof s.bytes);
            continue;
        }
        if (s.id == id) {
            chosen = s;
            found = true;
        }
    }
    if (!found) return IKE2_COOKIE_BAD;
    uint8_t digest[20];
    const bool ok = compute(msg, chosen, digest);
    secret::wipe(&chosen, sizeof chosen);
    if (!ok) return IKE2_COOKIE_NO_NONCE;
    // The comparison takes the same time wherever the digests differ, so timing does not tell how
    // many bytes were right.
    return CRYPTO_memcmp(digest, cookie + 4, 20) == 0 ? IKE2_COOKIE_OK : IKE2_COOKIE_BAD;
}

// Needs room in out for the marker plus 60 bytes and returns the length used, or 0 if no cookie
// could be made.
uint32_t ike2FormCookieRequest(IkeInMessage* msg, uint8_t* out) {
    const uint32_t marker = msg->headerOffset;
    memcpy(out, msg->bytes(), marker + IKE_HEADER_SIZE);  // the non-ESP marker and the header as received
    IkeHeader h(out + marker);
    h.setNextPayload(IKE2_PLD_N);
    h.setFlags(IKE2_FLAG_RESPONSE);
    // 60 is the 28-byte IKE header plus a 32-byte notify: 8 bytes of notify header, 4 of secret id
    // and 20 of digest.
    h.setLength(60);
    uint8_t* n = out + marker + IKE_HEADER_SIZE;
    n[0] = 0;
    n[1] = 0;
    ikePut16(n + 2, 32);
    n[4] = 0;  // protocol
    n[5] = 0;  // SPI size
    ikePut16(n + 6, IKE2_NOTIFY_COOKIE);
    if (!ikeCookie.generate(msg, n + 8)) return 0;
    return marker + 60;
}

// ACCEPTED lets the request go on, REQUESTED means a cookie was sent instead, and REFUSED that
// nothing was sent. halfOpen is only logged and does not affect the verdict.
Ike2CookieVerdict ike2CookieCheck(IkeInMessage* msg, uint32_t halfOpen) {
    const int level = ikeLogger != nullptr ? ikeLogger->level : 0;
    bool hadCookie = false;
    const uint32_t length = messageLength(msg);
    const uint8_t* h = ikeHeaderOf(msg);
    // A cookie counts only in the first payload; anywhere else the request is treated as having
    // none.
    if (IkeHeader(h).nextPayload() == IKE2_PLD_N && length >= IKE_HEADER_SIZE + 8) {
        const uint8_t* p = h + IKE_HEADER_SIZE;
        const uint16_t n = ikeGet16(p + 2);
        const uint8_t spiSize = p[5];
        // A well-formed notify about no protocol whose data is one cookie.
        if (n >= 8 && n <= length - IKE_HEADER_SIZE && spiSize == 0 && ikeGet16(p + 6) == IKE2_NOTIFY_COOKIE) {
            hadCookie = true;
            int verdict = IKE2_COOKIE_BAD;
            // Data of any length but 24 leaves the verdict BAD, and the peer is sent a new cookie.
            if (n == 8 + IKE2_COOKIE_LENGTH) verdict = ikeCookie.verify(msg, p + 8);
            if (verdict == IKE2_COOKIE_OK) {
                msg->msgFlags |= IKE2_MF_COOKIE_VERIFIED;
                return IKE2_COOKIE_ACCEPTED;
            }
            // A new cookie would need the same digest input that has just failed, so the request
            // is counted as denied and dropped.
            if (verdict == IKE2_COOKIE_NO_NONCE) {
                ikeSaList.incDeniedIkeSa(IKE_VERSION_2);
                if (level > 1)
                    ikeLogger->logEvent(
                        IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8 | IKE_ARG_STR << 12,
                        LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_4ARGS, msg->addressText, "", halfOpen,
                        msg->hasError() ? "Cannot make COOKIE request (invalid message format)"
                                        : "Cannot make COOKIE request (internal error)");
                return IKE2_COOKIE_REFUSED;
            }
        }
    }
    // Counted before the answer is formed, so the figure includes requests for which no cookie
    // could be made.
    ikeSaList.count(IKE_STAT_COOKIES_REQUESTED, 1);
    uint8_t answer[64];
    const uint32_t n = ike2FormCookieRequest(msg, answer);
    if (n != 0) {
        ikeHost().sendOutMessage(msg->local, msg->remote, answer, n);
        if (level > 1) {
            char line[160];
            const unsigned m = IkeHeader(answer + msg->headerOffset).print(line, msg->headerOffset, 0, IKE_SENT, 0);
            std::string text(line, m);
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_SENT_MESSAGE, text.c_str(),
                                "N(COOKIE)");
        }
    }
    if (level > 1) {
        const char* why = hadCookie
                              ? (n != 0 ? "Message contains invalid or stale COOKIE, make new COOKIE request"
                                        : "Message contains invalid or stale COOKIE, cannot make COOKIE request "
                                          "(internal error)")
                              : (n != 0 ? "Message contains no COOKIE, make COOKIE request"
                                        : "Message contains no COOKIE, cannot make COOKIE request (internal error)");
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8 | IKE_ARG_STR << 12,
                            LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_4ARGS, msg->addressText, "", halfOpen, why);
    }
    return n != 0 ? IKE2_COOKIE_REQUESTED : IKE2_COOKIE_REFUSED;
}
