// libFuzzer target over the receipt of IKEv2 fragments. The first byte
// chooses the part and the key-set shape:
// - a series of datagrams (each behind a two-byte length) received by one
//   exchange: the fragment lookup, structure check, renderings, the store's
//   number and total checks and the refusals before and at decryption, and
//   the check of a retransmitted fragment of an answered exchange, and the
//   QCD token check of an INVALID_IKE_SPI answer, the recognition of a
//   message-id synchronisation request and of its plaintext chain;
// - a complete store made from the input (one slot per chunk, each already
//   shortened as receipt leaves it) rebuilt into one message, whose header
//   and chain are then checked as the receive path checks a rebuilt one.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike/ike_version.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_mid_sync.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_qcd.h"
#include "ike2/ike2_sa.h"
#include "fuzz_doubles.h"

namespace {

struct QuietStub : IkeExchangeStub {
    void addTimer(uint32_t) const override {}
    void adjustTimer(int) const override {}
    bool delTimer() const override { return true; }
    void processTimerEvent() const override {}
};

struct Xchg : Ike2Exchange {
    uint8_t exchange() const override { return 35; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_AUTH; }
};

// IV, ICV and block lengths of the key-set shapes.
constexpr uint8_t kShapes[4][3] = {{16, 16, 16}, {8, 16, 1}, {8, 12, 8}, {0, 0, 1}};

// An SA holding a peer's QCD token, for the check of INVALID_IKE_SPI answers.
Ike2Sa& qcdSa() {
    static Ike2Sa* sa = [] {
        auto* s = new Ike2Sa(IKE_VERSION_2, 0x1111111111111111ull, IKE_XCHG_SA_INIT, 0);
        const uint8_t token[20] = {0x7A};
        s->qcdToken.assign(token, sizeof token);
        return s;
    }();
    return *sa;
}

void receive(const uint8_t* p, size_t n, unsigned shape, bool natt) {
    QuietSa sa;
    sa.keys.ivLen = kShapes[shape][0];
    sa.keys.icvLen = kShapes[shape][1];
    sa.keys.blockLen = kShapes[shape][2];
    sa.setFlags(IKE_SA_V2_FRAG_B);
    sa.logger.level = 3;
    QuietStub stub;
    stub.sa = &sa;
    Xchg x;
    x.stub = &stub;
    x.flags |= IKE_XF_RESPONDER;
    while (n >= 2) {
        size_t len = (size_t)(p[0] << 8 | p[1]);
        p += 2;
        n -= 2;
        if (len > n) len = n;
        // An exact-size copy, so reading past the datagram is caught.
        std::vector<uint8_t> gram(p, p + len);
        p += len;
        n -= len;
        Datagram m(gram.data(), gram.size(), natt ? 4500 : 500);
        m.condVids = 1;
        if (!m.checkHeader()) continue;
        IkeLogBuffer out(3);
        const IkePayload f = lookupFragmPld(&m);
        if (f) {
            if (checkPldEF(&m, f)) printPldEF(f, out, 0, nullptr);
            m.errorWord &= 0x0F;
        }
        (void)newFragment(&x, &m);  // only a crash counts here
        Datagram answer(gram.data(), gram.size(), natt ? 4500 : 500);
        if (answer.checkHeader()) verifyQcdToken(&qcdSa(), &answer);
        Datagram sync(gram.data(), gram.size(), natt ? 4500 : 500);
        if (sync.checkHeader()) isHaSyncMessage(&qcdSa(), &sync);
        ike2IsSyncPlaintext(gram.data(), (uint32_t)gram.size());
        Datagram again(gram.data(), gram.size(), natt ? 4500 : 500);
        if (again.checkHeader()) oldFragment(&stub, &again);
        unsigned char plain[600];
        unsigned int room = sizeof plain;
        Datagram single(gram.data(), gram.size(), natt ? 4500 : 500);
        if (single.checkHeader()) {
            const IkePayload s = lookupFragmPld(&single);
            if (s) (void)decryptSingleFragment(&sa, &single, s, plain, room);  // only a crash counts here
        }
    }
    x.stub = nullptr;
}

void rebuild(const uint8_t* p, size_t n, unsigned shape) {
    const unsigned iv = kShapes[shape][0], icv = kShapes[shape][1], block = kShapes[shape][2];
    if (n < 28) return;
    const std::vector<uint8_t> head(p, p + 28);
    p += 28;
    n -= 28;
    std::vector<std::vector<uint8_t>> chunks;
    while (n >= 1 && chunks.size() < IKE2_MAX_FRAGMENTS) {
        size_t len = p[0];
        ++p;
        --n;
        if (len > n) len = n;
        chunks.emplace_back(p, p + len);
        p += len;
        n -= len;
    }
    if (chunks.empty()) return;
    Ike2Fragments store;
    store.prepare((unsigned)chunks.size());
    if (store.slotCount() != chunks.size()) return;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Fragment 1 keeps the header; later ones only their own copy of it.
        const uint32_t size = 28 + 8 + iv + (uint32_t)chunks[i].size();
        auto* b = static_cast<uint8_t*>(malloc(size));
        memcpy(b, head.data(), 28);
        b[16] = IKE2_PLD_EF;
        uint8_t* f = b + 28;
        f[0] = chunks[i].empty() ? 0 : chunks[i][0];
        f[1] = 0;
        ikePut16(f + 2, (uint16_t)(8 + iv + chunks[i].size()));
        ikePut16(f + 4, (uint16_t)(i + 1));
        ikePut16(f + 6, (uint16_t)chunks.size());
        memset(f + 8, 0, iv);
        if (!chunks[i].empty()) memcpy(f + 8 + iv, chunks[i].data(), chunks[i].size());
        store.slots[i] = {b, size, 28};
        ++store.count;
    }
    Datagram m(head.data(), head.size(), 500);
    if (!ike2RebuildFragments(store, iv, icv, block, &m)) return;
    if (!m.checkHeader()) return;
    m.setState(IKE_MSG_REASSEMBLED);
    const uint32_t hl = m.header().length();
    if (hl < 28 || hl > m.size()) return;
    (void)m.checkStructure(m.header().nextPayload(), m.firstPayload(), hl - 28, IKE_CHECK_REASSEMBLED, nullptr);
}

}  // namespace

// The receive path's version lookup links the IKEv1 one, which this target does not build.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready =
        (ike2SetPayloadHandlers(), ike2SetFragmentUnit(), ike2SetQcdUnit(), ike2SetMidSyncUnit(), true);
    (void)ready;
    if (size < 1 || size > 70000) return 0;
    const unsigned mode = data[0] & 1, shape = (data[0] >> 1) & 3;
    if (mode == 0)
        receive(data + 1, size - 1, shape, (data[0] & 8) != 0);
    else
        rebuild(data + 1, size - 1, shape);
    return 0;
}
