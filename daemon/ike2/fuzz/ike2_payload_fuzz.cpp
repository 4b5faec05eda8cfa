// libFuzzer target over the IKEv2 payload codecs that read peer input:
// the first byte chooses the codec and its role bits, the rest is the
// payload (generic header included). Each codec runs its structure check
// and what a handler would do with the payload, whether or not the check
// passed (an exchange may reach a reader without it); the datagram is
// allocated to its length, so a read past the payload is caught.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ike/ike_in_message.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_delete.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_ts.h"

namespace {

struct Datagram : IkeInMessage {
    explicit Datagram(const uint8_t* d, size_t n)
        : IkeInMessage(IkeIpPort(0x0A000002, 500), IkeIpPort(0x0A000001, 500), d, (uint32_t)n) {}
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
};

// A 28-byte IKEv2 header (request or response) before the payload.
std::vector<uint8_t> message(const uint8_t* p, size_t n, bool response) {
    std::vector<uint8_t> b(28, 0);
    b[17] = 0x20;
    b[19] = response ? 0x20 : 0x08;
    b.insert(b.end(), p, p + n);
    b.shrink_to_fit();
    return b;
}

void saPayload(uint8_t mode, const uint8_t* p, size_t n) {
    if (n < 4 || n > 65535) return;
    std::vector<uint8_t> m = message(p, n, mode & 1);
    IkePayload pld(m.data() + 28);
    // The length the engine's chain walk guarantees: within the datagram.
    if (pld.length() > n) pld.setLength((uint16_t)n);
    Datagram msg(m.data(), m.size());
    const bool checked = checkPldSA2(&msg, pld);
    Ike2SaParseInput in;
    in.protocols = (mode & 2) ? IKE2_PB_IKE : (IKE2_PB_AH | IKE2_PB_ESP);
    in.dh = (mode & 4) != 0;
    in.rekey = (mode & 8) != 0;
    in.responder = !(mode & 1);
    in.flags = (mode >> 4) & 1;
    std::vector<uint16_t> candidates;
    in.candidates = &candidates;
    unsigned seen = 0;
    ike2ParseSa(pld, in, [&](Ike2SaGroup& g) {
        for (const Ike2SaSlot& s : g.slot)
            for (unsigned type = 0; type < 5; ++type)
                if (s.proposal != nullptr && s.current[type] != 0xFF) seen += s.transform(s.current[type]).id();
        return true;
    });
    IkeLogBuffer out(3);
    if (checked) printPldSA2(pld, out, in.flags, nullptr);
    // The choice under a policy whose ratings follow the candidates' words,
    // then the answer formed from it.
    struct Hashing : Ike2SaRater {
        uint32_t salt;
        explicit Hashing(uint32_t s) : salt(s) {}
        int32_t rateProtoSet(uint16_t protocols) override { return (int32_t)((protocols * 7 + salt) % 4097); }
        int32_t rateTransform(int, uint16_t, const IkeSaParams& p) override {
            uint32_t h = salt;
            for (uint32_t w : p.transform) h = h * 31 + w;
            return (int32_t)(h % 4100) | (int32_t)((h >> 12 & 0x7) << 13);
        }
    } rater(seen);
    Ike2SaChoice choice;
    if (ike2ChooseSa(pld, in, rater, choice) == 0 && choice.chosen != 0 && checked) {
        Ike2SaFormInput form;
        form.dh = in.dh;
        form.vids = in.flags;
        std::vector<uint8_t> answer;
        uint32_t value = 0;
        if (ike2FormSaAnswer(choice, form, answer, &value) == 0) {
            std::vector<uint8_t> reply = message(answer.data(), answer.size(), true);
            Datagram back(reply.data(), reply.size());
            // An answer of ours that our own check refuses is a fault.
            if (!checkPldSA2(&back, IkePayload(reply.data() + 28))) __builtin_trap();
        }
    }
}

// A message whose chain starts with a Notify payload: the structure and
// generic checks, the rendering, NAT detection, the lookup over the chain
// and the unprotected answer to it.
void notifyMessage(uint8_t mode, const uint8_t* p, size_t n) {
    if (n < 4 || n > 65535) return;
    std::vector<uint8_t> m = message(p, n, mode & 1);
    m[16] = IKE2_PLD_N;
    ikePut32(m.data() + 24, (uint32_t)m.size());
    Datagram msg(m.data(), m.size());
    IkePayload pld(m.data() + 28);
    if (pld.length() <= n) {
        if (checkPldNTF2(&msg, pld))
            for (unsigned level = 1; level <= 3; ++level) {
                IkeLogBuffer out(level);
                printPldNTF2(pld, out, mode & 2 ? IKE2_VB_OWN : 0, nullptr);
            }
        const uint16_t type = Ike2Notify(pld).type();
        if (type == IKE2_N_NATD_SOURCE || type == IKE2_N_NATD_DESTINATION) {
            (void)ike2ProcNatd(&msg, pld, IkeLogger::lid, 0);  // only a crash counts here
        } else if (type == IKE2_N_IPCOMP_SUPPORTED) {
            uint16_t cpi = 0;
            uint32_t alg = 0;
            uint8_t body[7];
            if (ike2ReadIpComp(&msg, pld, cpi, alg, IkeLogger::lid, 0) && ike2FormIpCompBody(cpi, alg, body) != 0)
                __builtin_trap();  // what was read must form again
        } else if (type == IKE2_N_SET_WINDOW_SIZE) {
            uint32_t peer = 1;
            (void)ike2ProcSetWindowSize(&msg, pld, 4, peer);  // only a crash counts here
        } else if (type == IKE2_N_INVALID_KE_PAYLOAD) {
            IkeKe2 ke;
            ke.candidates = {14, 19};
            ke.algorithm = 0x1007400;
            bool retry = false;
            (void)ike2ProcInvalidKe(&msg, pld, ke, retry, IkeLogger::lid, 0);  // only a crash counts here
        } else {
            (void)checkIke2Ntf(&msg, pld);  // only a crash counts here
        }
    }
    for (IkePayload at = lookupNotification(&msg, (uint16_t)(mode & 2 ? IKE2_N_COOKIE : IKE2_N_NATD_SOURCE)); at;
         at = lookupNotification(&msg, (uint16_t)(mode & 2 ? IKE2_N_COOKIE : IKE2_N_NATD_SOURCE), at)) {
    }
    uint8_t answer[153];
    ike2FormNotifyAnswer(&msg, IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD, answer);
}

// One ID, KE or AUTH payload (bits 1-2 of the mode choose), through its
// length check, receipt and rendering.
void idKeAuth(uint8_t mode, const uint8_t* p, size_t n) {
    if (n < 4 || n > 65535) return;
    std::vector<uint8_t> m = message(p, n, mode & 1);
    Datagram msg(m.data(), m.size());
    msg.condVids = (mode & 8) ? IKE2_VB_OWN : 0;
    IkePayload pld(m.data() + 28);
    if (pld.length() > n) return;
    IkeLogBuffer out(3);
    switch ((mode >> 1) & 3) {
        case 0: {
            const bool checked = checkPldID2(&msg, pld);
            IkeId id;
            if (ike2ProcId(&msg, pld, id) != 0) {
                std::vector<uint8_t> body;
                uint32_t value = 0;
                ike2FormIdBody(id, body, &value);
            }
            if (checked) printPldID2(pld, out, msg.condVids, nullptr);
            break;
        }
        case 1: {
            const bool checked = checkPldKE2(&msg, pld);
            IkeKe2 ke;
            ke.algorithm = 0x1006300;
            (void)ike2ProcKe(&msg, pld, ke, mode & 1, IkeLogger::lid, 0);  // only a crash counts here
            if (checked) printPldKE2(pld, out, msg.condVids, nullptr);
            break;
        }
        case 2: {
            const bool checked = checkPldAUTH(&msg, pld);
            uint32_t code = 0, length = 0;
            const uint8_t* data = nullptr;
            (void)ike2ProcAuth(&msg, pld, code, data, length, 32);  // only a crash counts here
            Ike2SignedAuth view;
            code = 0;
            (void)ike2ProcAuthSign(&msg, pld, code, view, std::vector<uint32_t>{0x40000});  // only a crash counts here
            if (checked) printPldAUTH(pld, out, msg.condVids, nullptr);
            break;
        }
        default: {
            std::vector<uint32_t> hashes;
            if (checkPldNTF2(&msg, pld)) convertHashAlgs(pld, hashes, msg.condVids);
            if (pld.length() >= 8) printDataAsHashAlgs(pld.bytes() + 8, pld.length() - 8u, out, msg.condVids);
            break;
        }
    }
}

// A TSi or TSr payload: structure check, receipt, the initiator's answer
// checks against a fixed proposal, forming back, rendering.
void trafficSelectors(uint8_t mode, const uint8_t* p, size_t n) {
    if (n < 4 || n > 65535) return;
    std::vector<uint8_t> m = message(p, n, mode & 1);
    Datagram msg(m.data(), m.size());
    IkePayload pld(m.data() + 28);
    if (pld.length() > n) return;
    IkeLogBuffer out(3);
    if (checkPldTS(&msg, pld)) printPldTS(pld, out, 0, nullptr);
    IkeTrSel peer;
    if (!ike2ProcTs(&msg, pld, (mode >> 1) & 1, peer)) return;
    IkeTrSel own;
    own.first[0].kind = own.first[1].kind = IkeSingleTrSel::RANGE;
    own.first[0].second = own.first[1].second = 0xFFFFFFFF;
    own.first[0].portTo = own.first[1].portTo = 65535;
    (void)ike2CheckTsAnswer(&msg, own, peer, mode & 4, 0x0A000001, 0x0A000002);  // only a crash counts here
    std::vector<uint8_t> body;
    uint32_t value = 0;
    ike2FormTsBody(peer, (mode >> 1) & 1, body, &value);
}

// A CP (bit 1 clear) or EAP payload: check, receipt by role, rendering.
void cfgEap(uint8_t mode, const uint8_t* p, size_t n) {
    if (n < 4 || n > 65535) return;
    std::vector<uint8_t> m = message(p, n, mode & 1);
    Datagram msg(m.data(), m.size());
    msg.condVids = (mode & 4) ? IKE2_VB_PMP2 : 0;
    IkePayload pld(m.data() + 28);
    if (pld.length() > n) return;
    IkeLogBuffer out(3);
    if (mode & 2) {
        if (checkPldEAP(&msg, pld)) printPldEAP(pld, out, 0, nullptr);
        return;
    }
    if (checkPldCFG(&msg, pld)) printPldCFG(pld, out, msg.condVids, nullptr);
    IkeAttrList list;
    list.awaitedType = (mode & 8) ? 3 : 1;
    (void)ike2ProcCfg(&msg, pld, !(mode & 1), msg.condVids, list, IkeLogger::lid, 0);  // only a crash counts here
}

// A Delete payload: check, rendering, the SPIs taken (bit 1: after a
// Delete of the IKE SA).
void deletePayload(uint8_t mode, const uint8_t* p, size_t n) {
    if (n < 4 || n > 65535) return;
    std::vector<uint8_t> m = message(p, n, mode & 1);
    Datagram msg(m.data(), m.size());
    IkePayload pld(m.data() + 28);
    if (pld.length() > n) return;
    IkeLogBuffer out(3);
    if (checkPldDEL2(&msg, pld)) printPldDEL2(pld, out, 0, nullptr);
    IkeIPsecSPIs lists[3];
    bool deleteIkeSa = (mode & 2) != 0;
    (void)processPldDEL2(nullptr, &msg, pld, lists, deleteIkeSa);  // only a crash counts here
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    switch (mode >> 5) {
        case 0: saPayload(mode, data + 1, size - 1); break;
        case 1: notifyMessage(mode, data + 1, size - 1); break;
        case 2: idKeAuth(mode, data + 1, size - 1); break;
        case 3: trafficSelectors(mode, data + 1, size - 1); break;
        case 4: cfgEap(mode, data + 1, size - 1); break;
        case 5: deletePayload(mode, data + 1, size - 1); break;
        default: break;
    }
    return 0;
}
