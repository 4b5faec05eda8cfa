// The payload table: names, vendor-ID conditions and handler slots.
#include "ike/ike_payloads.h"

#include "ike/ike_cert.h"
#include "ike/ike_log.h"
#include "ike/ike_vid.h"

IkeProtocolSlots ikeProtocol;

namespace {

struct Row {
    uint8_t major;
    uint8_t type;
    const char* name;
    uint32_t needsAnyOf;  // vendor-ID bits of which one must be present (0: none needed)
    bool codecOwn;        // the handlers are the codec's and stay in place
    IkePayloadHandlers handlers;
};

constexpr uint32_t vb(unsigned id) { return 1u << (id - 1); }

Row g_rows[] = {
    {1, IKE1_PLD_SA, "SA", 0, false, {}},
    {1, IKE1_PLD_KE, "KE", 0, false, {}},
    {1, IKE1_PLD_ID, "ID", 0, false, {}},
    {1, IKE1_PLD_CERT, "CERT", 0, true, {checkPldCERT, printPldCERT}},
    {1, IKE1_PLD_CERTREQ, "CERTREQ", 0, true, {checkPldCERTREQ1, printPldCERTREQ1}},
    {1, IKE1_PLD_HASH, "HASH", 0, false, {}},
    {1, IKE1_PLD_SIG, "SIGN", 0, false, {}},
    {1, IKE1_PLD_NONCE, "NONCE", 0, true, {checkPldNONCE, printPldNONCE}},
    {1, IKE1_PLD_N, "N", 0, false, {}},
    {1, IKE1_PLD_D, "D", 0, false, {}},
    {1, IKE1_PLD_VID, "V", 0, true, {checkPldVID, printPldVID}},
    {1, IKE1_PLD_ATTR, "ATTR", 0, false, {}},
    {1, IKE1_PLD_NATD, "NATD", vb(IKE_VID_NATT_RFC3947), false, {}},
    {1, IKE1_PLD_NATOA, "OA", vb(IKE_VID_NATT_RFC3947), false, {}},
    {1, IKE1_PLD_NATD_DRAFT, "NATD", vb(22) | vb(20) | vb(18) | vb(6), false, {}},
    {1, IKE1_PLD_NATOA_DRAFT, "OA", vb(22) | vb(20) | vb(18), false, {}},
    {1, IKE1_PLD_FRAGM, "FRAGM", vb(IKE_VID_FRAGMENTATION), false, {}},
    {2, IKE2_PLD_SA, "SA", 0, false, {}},
    {2, IKE2_PLD_KE, "KE", 0, false, {}},
    {2, IKE2_PLD_IDI, "IDi", 0, false, {}},
    {2, IKE2_PLD_IDR, "IDr", 0, false, {}},
    {2, IKE2_PLD_CERT, "CERT", 0, true, {checkPldCERT, printPldCERT}},
    {2, IKE2_PLD_CERTREQ, "CERTREQ", 0, true, {checkPldCERTREQ2, printPldCERTREQ2}},
    {2, IKE2_PLD_AUTH, "AUTH", 0, false, {}},
    {2, IKE2_PLD_NONCE, "NONCE", 0, true, {checkPldNONCE, printPldNONCE}},
    {2, IKE2_PLD_N, "N", 0, false, {}},
    {2, IKE2_PLD_D, "D", 0, false, {}},
    {2, IKE2_PLD_VID, "V", 0, true, {checkPldVID, printPldVID}},
    {2, IKE2_PLD_TSI, "TSi", 0, false, {}},
    {2, IKE2_PLD_TSR, "TSr", 0, false, {}},
    {2, IKE2_PLD_E, "E", 0, false, {}},
    {2, IKE2_PLD_CP, "CP", 0, false, {}},
    {2, IKE2_PLD_EAP, "EAP", 0, false, {}},
    {2, IKE2_PLD_EF, "EF", 0, false, {}},
    {2, IKE2_PLD_EF_PRIVATE, "EF", vb(IKE_VID_OWN), false, {}},
};

Row* find(uint32_t major, uint32_t type) {
    for (Row& r : g_rows)
        if (r.major == major && r.type == type) return &r;
    return nullptr;
}

bool admitted(const Row& r, uint32_t vids) { return r.needsAnyOf == 0 || (r.needsAnyOf & vids) != 0; }

}  // namespace

const char* pldNum2Name(uint32_t type, uint32_t major, uint32_t vids) {
    const Row* r = find(major, type);
    return r != nullptr && admitted(*r, vids) ? r->name : "?";
}

bool ikePayloadKnown(uint32_t major, uint32_t type, uint32_t vids) {
    const Row* r = find(major, type);
    return r != nullptr && admitted(*r, vids);
}

const IkePayloadHandlers* ikePayloadHandlers(uint32_t major, uint32_t type) {
    const Row* r = find(major, type);
    return r != nullptr ? &r->handlers : nullptr;
}

bool ikeSetPayloadHandlers(uint32_t major, uint32_t type, IkeCheckFn check, IkePrintFn print) {
    Row* r = find(major, type);
    if (r == nullptr) return false;
    r->handlers.check = check;
    r->handlers.print = print;
    return true;
}

void ikeResetPayloadHandlers() {
    for (Row& r : g_rows)
        if (!r.codecOwn) r.handlers = IkePayloadHandlers();
}

void IkeNtf2Name(uint32_t type, uint32_t major, IkePayload pld, uint16_t ntf, uint32_t vids, IkeLogBuffer& out) {
    if (!out.on()) return;
    if (!((major == 1 && type == IKE1_PLD_N) || (major == 2 && type == IKE2_PLD_N))) return;
    if (pld) {
        const unsigned at = major == 1 ? 10 : 6;
        if (pld.length() < at + 2) return;
        ntf = ikeGet16(pld.bytes() + at);
    }
    const char* name = nullptr;
    if (major == 1 && ikeProtocol.ike1NtfName != nullptr) name = ikeProtocol.ike1NtfName(ntf, vids);
    if (major == 2 && ikeProtocol.ike2NtfName != nullptr) name = ikeProtocol.ike2NtfName(ntf, vids);
    if (name != nullptr)
        out << ":" << name;
    else
        out.format(":%u", ntf);
}

void IkeNotifyName(uint32_t major, uint16_t ntf, uint32_t vids, IkeLogBuffer& out) {
    IkeLogBuffer name(1);
    IkeNtf2Name(major == 1 ? IKE1_PLD_N : IKE2_PLD_N, major, IkePayload(nullptr), ntf, vids, name);
    const char* t = name.c_str();
    out << (t[0] == ':' ? t + 1 : t);
}
