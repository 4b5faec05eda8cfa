#include "engine_table.h"

#include <string.h>

#include "ike/ike_host.h"
#include "ike/ike_natka.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "settingstore/server.h"

namespace ikt {
namespace {

// Handlers of the script: each payload row forms a body of its type.
bool formRow(IkeExchange*, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    uint8_t* p = out->allocate(20);
    memset(p, 0, 20);
    p[3] = 20;
    if (param == 0x4006) {  // a notify: protocol 0, no SPI, its type, 12 bytes of data
        p[6] = 0x40;
        p[7] = 0x06;
        memset(p + 8, 0x5A, 12);
    } else {
        ikeHost().getRandomData(p + 4, 16);
    }
    return true;
}
// Deferred to its pass: inserted at the recorded place.
bool formLater(IkeExchange*, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    if (at == 0) return false;
    IkePayload p = out->insPld(43, at, 20);
    memset(p.body(), (int)param, 16);
    return true;
}
bool procRow(IkeExchange*, IkeInMessage*, IkePayload, uint16_t) { return true; }

uint16_t nattPort() { return LPARAMS::server.IKE.NATT_PORT.getValue(); }

}  // namespace

const IkeScript kTableScript[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 1, formRow, procRow),
    ikePldRow(43, 0, 0x1000, 0, 2, formRow, procRow),
    ikePldRow(41, 0, 0x1000, 0, 0x4006, formRow, procRow),
    ikePldRow(43, 0, 0x1003, 0, 3, formLater, procRow),
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 4, formRow, procRow),
    ikePldRow(43, 0, 0x1000, 0, 5, formRow, procRow),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};

IkeSa* newTableSa(bool responder, const IkeIpPort& local, const IkeIpPort& remote, uint64_t peerSpi) {
    auto* sa = new TestSa(responder, kTableScript, peerSpi);
    sa->local = local;
    sa->remote = remote;
    sa->logger.level = ikeLogger->level;
    IkeSa* got = ikeSaList.addSa(sa, nullptr, responder ? "first message" : nullptr);
    if (got == sa && local.port == nattPort() && ikeNatKaList != nullptr) ikeNatKaList->addNatKa(sa);
    return got;
}

void destroyTableSas() {
    std::vector<uint64_t> refs;
    ikeSaList.getSaList(refs);
    for (uint64_t ref : refs)
        if (IkeSa* sa = ikeSaList.getSa(ref)) {
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
            ikeSaList.releaseSa(sa);
        }
}

namespace {

// The SA of a received message, with a reference taken: by our SPI, or for
// an initiator's first message the responder SA of that peer, made when none.
IkeSa* lookup(IkeInMessage* m) {
    const IkeHeader h = m->header();
    if (!(h.flags() & 0x08)) return ikeSaList.getSa(m->remote, h.initiatorSpi64(), 0, false);
    if (h.responderSpi64() != 0) return ikeSaList.getSa(m->remote, h.responderSpi64(), 0, false);
    if (IkeSa* sa = ikeSaList.getSa(m->remote, 0, h.initiatorSpi64(), false)) return sa;
    if (h.messageId() != 0 || (h.flags() & 0x20)) return nullptr;
    return newTableSa(true, m->local, m->remote, h.initiatorSpi64());
}

}  // namespace
}  // namespace ikt

IkeSa* ikt::lookupTableSa(IkeInMessage* m) { return lookup(m); }

namespace {
// Both fake versions find SAs in the table; a host that registers the real
// IKEv2 reaches this lookup through lookupTableSa.
const bool g_lookupSet = (ikt::fakeVersion1.getSa = ikt::lookup, ikt::fakeVersion2.getSa = ikt::lookup, true);
}  // namespace
