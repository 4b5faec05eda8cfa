// Quick Crash Detection: the secret, the tokens and the QCD_TOKEN notify.
#include "ike2/ike2_qcd.h"

#include <openssl/rand.h>
#include <string.h>

#include "hexcodec.h"

#include "ike/ike_crypto.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_wire.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_units.h"
#include "ike/ike_requests.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "ike2_row_support.h"
#include "secret_wipe.h"
#include "settingstore/server.h"

namespace {

// Derives tokens from a configured secret and the two SPIs of an IKE SA, sends them in QCD_TOKEN
// notifies and compares received ones with the token the peer gave earlier. procNtf2_QCD stores
// the peer's token in the Ike2Sa under its lock, and verifyQcdToken later looks for the same bytes
// in a message. The setting may hold several secrets separated by colons: formNtf2_QCD uses the
// first, while fillQcdTokenNtf makes one notify per secret up to a limit. ike2SetQcdUnit puts the
// entry points into the unit table.
constexpr unsigned kMaxSecretDigits = 40;
constexpr unsigned kMinSecretDigits = 8;
constexpr unsigned kCreatedSecretBytes = 20;
constexpr uint32_t kMinPeerToken = 16, kMaxPeerToken = 128;
constexpr uint32_t kBadLength = 127;
constexpr uint8_t kGoalRenewQcd = 21;
const char* const kSaveReason = "IKE set QCD";

// A new secret of 20 random bytes as 40 upper-case digits, empty when the
// random source fails.
std::string newSecret() {
    uint8_t bytes[kCreatedSecretBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    std::string text = hexcodec::encode(bytes, sizeof bytes);
    secret::wipe(bytes, sizeof bytes);
    return text;
}

// Saves the local parameters for the created secret and logs the outcome.
void saveCreatedSecret() {
    std::string report;
    const bool saved = LPARAMS::server.save(&report);
    const log_msg_id id = !saved            ? LOG_MSG_LPARAMS_FAILED_SAVE_LOCAL_SETTINGS
                          : !report.empty() ? LOG_MSG_LPARAMS_LOCAL_SETTINGS_SAVED
                                            : LOG_MSG_LPARAMS_LOCAL_SETTINGS_NOT_CHANGED;
    TLogMessage(id, no_log_ident()).addStr(kSaveReason).addStr(report);
}

}  // namespace

// The caller passes the configured text in secret; with create, an empty one is replaced by a new
// secret or by one set in the meantime. Returns true when detection is off: the text is "no", it
// is empty without create, or the random source fails.
bool qcdDisabled(std::string& secret, bool create) {
    if (secret == "no") return true;
    if (!secret.empty()) return false;
    if (!create) return true;
    std::string made = newSecret();
    const secret::WipeOnExit wipeMade(made);
    if (made.empty()) return true;
    auto& param = LPARAMS::server.IKE.QCD_SECRET;
    {
        basekit::ObjectLevelLockable::Lock lock(param);
        // Someone may have set it meanwhile: theirs stands.
        if (!param.value.empty()) {
            secret = param.value;
            return secret == "no";
        }
        param.value = made;
    }
    secret = made;
    // A failed save keeps the secret for this run; the log tells.
    saveCreatedSecret();
    return false;
}

// Hashes the decoded secret, our SPI and the peer's SPI with SHA-1. Returns where the next secret
// starts, or 0 on failure, which cannot be mistaken for success because a secret has at least 8
// digits. A first secret of ten digits followed by a colon hashes 5 + 16 = 21 bytes and returns
// 11.
size_t makeQcdToken(const std::string& secrets, size_t start, const uint8_t* ownSpi, const uint8_t* peerSpi,
                    uint8_t out[IKE2_QCD_TOKEN_SIZE]) {
    uint8_t input[kMaxSecretDigits / 2 + 16];
    unsigned digits = 0, counted = 0;
    size_t at = start;
    for (; at < secrets.size() && secrets[at] != ':'; ++at) {
        const int v = hexcodec::digitValue(secrets[at]);
        if (v < 0) {
            secret::wipe(input, sizeof input);
            return 0;
        }
        ++counted;
        // Digits past the 40th do not enter the hash but are still checked and counted, so the
        // parity test sees the whole secret.
        if (digits >= kMaxSecretDigits) continue;
        if (digits % 2 == 0)
            input[digits / 2] = (uint8_t)(v << 4);
        else
            input[digits / 2] |= (uint8_t)v;
        ++digits;
    }
    // The secret as written must have an even number of digits.
    if (counted < kMinSecretDigits || counted % 2 != 0) {
        secret::wipe(input, sizeof input);
        return 0;
    }
    const unsigned n = digits / 2;
    memcpy(input + n, ownSpi, 8);
    memcpy(input + n + 8, peerSpi, 8);
    const bool hashed = cryptoComputeSHA1(input, n + 16, out) == 0;
    secret::wipe(input, sizeof input);
    if (!hashed) return 0;
    return at < secrets.size() ? at + 1 : at;
}

uint32_t fillQcdTokenNtf(const uint8_t* ownSpi, const uint8_t* peerSpi, uint8_t* out) {
    std::string secrets = LPARAMS::server.IKE.QCD_SECRET.getValue();
    const secret::WipeOnExit wipeSecrets(secrets);
    if (qcdDisabled(secrets, false)) return 0;
    uint32_t written = 0;
    size_t at = 0;
    // out must have room for IKE2_QCD_MAX_SECRETS notifies. The first secret that makeQcdToken
    // rejects ends the list, and the notifies before it still count.
    for (unsigned i = 0; i < IKE2_QCD_MAX_SECRETS && at < secrets.size(); ++i) {
        uint8_t* n = out + written;
        const size_t next = makeQcdToken(secrets, at, ownSpi, peerSpi, n + 8);
        if (next == 0) break;
        ikePut16(n + 2, (uint16_t)IKE2_QCD_NOTIFY_SIZE);
        n[4] = 0;
        n[5] = 0;
        ikePut16(n + 6, IKE2_N_QCD_TOKEN);
        written += IKE2_QCD_NOTIFY_SIZE;
        at = next;
    }
    return written;
}

bool verifyQcdToken(Ike2Sa* sa, IkeInMessage* m) {
    std::vector<uint8_t> token;
    {
        // Copied under the lock, so the walk below uses one consistent token without holding the
        // lock.
        basekit::ObjectLevelLockable::Lock lock(*sa);
        token = sa->qcdToken.bytes;
    }
    if (token.empty()) return false;
    const uint32_t room = m->size() > m->headerOffset ? m->size() - m->headerOffset : 0;
    const IkeHeader h = m->header();
    if (room < IKE_HEADER_SIZE) return false;
    uint32_t remain = (h.length() < room ? h.length() : room) - IKE_HEADER_SIZE;
    const uint8_t* p = h.bytes() + IKE_HEADER_SIZE;
    uint8_t next = h.nextPayload();
    bool match = false;
    // The walk stops at the first match, so when a message has one token per secret the position
    // of the fitting one does not matter.
    while (next != 0 && remain >= IKE_PAYLOAD_HEADER_SIZE && !match) {
        const uint16_t n = ikeGet16(p + 2);
        if (n < IKE_PAYLOAD_HEADER_SIZE || n > remain) break;
        if (next == IKE2_PLD_N && n >= 8 && ikeGet16(p + 6) == IKE2_N_QCD_TOKEN) {
            const uint32_t data = n - 8u - p[5];  // behind the SPI field
            // The length test must come first, since the subtraction above wraps when the SPI size
            // exceeds the notify. A 28-byte notify without SPI has 20 bytes of data.
            match = n >= 8u + p[5] && data == token.size() && memcmp(p + 8 + p[5], token.data(), data) == 0;
        }
        next = p[0];
        p += n;
        remain -= n;
    }
    if (sa->logLevel() > 0)
        ikeLogger->logEvent(sa->logIdent(), 0,
                            match ? LOG_MSG_IKE_QCD_TOKEN_VERIFICATION_SUCCESSFUL : LOG_MSG_IKE_QCD_TOKEN_DOESNT_MATCH);
    return match;
}

bool formNtf2_QCD(IkeExchange* x, IkeOutMessage* out, IkeEvent* request) {
    IkeEvent* driving = request != nullptr ? request : x->request;
    std::string secrets;
    const secret::WipeOnExit wipeSecrets(secrets);
    // A request of this type brings its own secret, so the setting is not read and cannot switch
    // the notify off.
    if (driving != nullptr && driving->reqType() == IKE_REQ_SEND_QCD_TOKEN) {
        const std::string_view taken = static_cast<IkeRequestSendQcdToken*>(driving)->secret.view();
        secrets.assign(taken.data(), taken.size());
    } else {
        secrets = LPARAMS::server.IKE.QCD_SECRET.getValue();
        if (qcdDisabled(secrets, false)) return true;
    }
    IkeSa* sa = x->sa();
    if (sa == nullptr) return true;
    uint8_t token[IKE2_QCD_TOKEN_SIZE];
    if (makeQcdToken(secrets, 0, reinterpret_cast<const uint8_t*>(&sa->mySpi),
                     reinterpret_cast<const uint8_t*>(&sa->peerSpi), token) == 0)
        return true;
    memcpy(ike2rows::appendNotify(out, IKE2_N_QCD_TOKEN, IKE2_QCD_TOKEN_SIZE), token, sizeof token);
    return true;
}

void procNtf2_QCD(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    const Ike2Notify n(pld);
    const uint32_t length = n.dataLength();
    if (length < kMinPeerToken || length > kMaxPeerToken) {
        msg->setError(kBadLength, 16);
        return;
    }
    IkeSa* sa = x->sa();
    // The version test must precede the cast, since static_cast itself checks nothing.
    if (sa == nullptr || sa->version != IKE_VERSION_2) return;
    auto* sa2 = static_cast<Ike2Sa*>(sa);
    {
        basekit::ObjectLevelLockable::Lock lock(*sa2);
        sa2->qcdToken.assign(n.data(), length);
    }
    // In an INFORMATIONAL exchange a received token sets the renewal goal; in other exchanges the
    // goal stays as it was.
    if (x->exchangeType() == IKE_XCHG_INFO2 && x->stub != nullptr) x->stub->goal = kGoalRenewQcd;
}

void ike2SetQcdUnit() {
    Ike2UnitOps& units = ike2UnitTable();
    units.qcdDisabled = qcdDisabled;
    units.verifyQcdToken = verifyQcdToken;
    units.fillQcdTokenNtf = fillQcdTokenNtf;
    units.formNtf2_QCD = formNtf2_QCD;
    units.procNtf2_QCD = procNtf2_QCD;
}
