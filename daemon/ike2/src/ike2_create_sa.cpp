// The IKEv2 exchanges that create IPsec SAs: the responder's selector
// decision, the hand-over of a negotiated bundle to the SA database, and
// what a failed exchange takes back.
#include "ike2/ike2_create_sa.h"

#include <string.h>

#include "ike/ike_clock.h"
#include "ike/ike_crypto.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa.h"
#include "settingstore/server.h"

namespace {

constexpr IkeProtocolNumber kProtocols[3] = {IKE_PROTO_AH, IKE_PROTO_ESP, IKE_PROTO_IPCOMP};
constexpr uint32_t kStatusCrypto = ikeReason(IKE_DEL_CRYPTO), kStatusInternal = ikeReason(IKE_DEL_INTERNAL);
constexpr uint32_t kDetailDhImport = 207, kDetailKeys = 209, kDetailBundle = 0x288;
constexpr uint32_t kDefaultHardSeconds = 28800;
constexpr uint32_t kSaHasBundle = 0x20000;  // condition flag: a bundle of the SA was installed
constexpr IkeDeleteSaReason kReasonFailedExchange = (IkeDeleteSaReason)6;

uint16_t random16() {
    uint16_t r = 0;
    ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&r), sizeof r);
    return r;
}

// The soft limit of hard limit h with margin m and random r.
uint64_t softLimit(uint64_t h, uint64_t m, uint16_t r) {
    if (h > 3 * m) return h - m - (m * r >> 16);
    const uint64_t q = h / 3;
    return 2 * q + 1 - (q * r >> 16);
}

// One address, one protocol and one port (any port only for protocols without ports).
bool singlePoint(const IkeSingleTrSel& s) {
    const bool oneAddress =
        s.kind == IkeSingleTrSel::SINGLE || (s.kind == IkeSingleTrSel::RANGE && s.first == s.second);
    if (!oneAddress || s.protocol == 0 || s.portFrom != s.portTo) return false;
    if (s.portFrom != 0) return true;
    switch (s.protocol) {
        case 1:
        case 6:
        case 17:
        case 132:
        case 135: return false;
        default: return true;
    }
}

bool nattActive(uint32_t flags) {
    return (flags & (IKE_SA_BEHIND_NAT | IKE_SA_BEHIND_NAT_A | IKE_SA_FORCED_NATT)) != 0;
}

}  // namespace

void Ike2IpCompList::add(uint32_t algorithm, uint16_t cpi) {
    for (const auto& p : pairs_)
        if (p.first == algorithm && p.second == cpi) return;
    pairs_.emplace_back(algorithm, cpi);
}

Ike2ExchangeCreateSa::~Ike2ExchangeCreateSa() {
    const bool failed = result != 0 || (flags & IKE_XF_NOTIFY_SENT) != 0;
    if (failed) {
        if (flags & IKE2_XF_BUNDLE_LOADED) {
            closeIPsecCrypto(&entries);
            for (int i = 0; i < 2; ++i)
                if (entries.slots[i].spi[1] != 0)
                    ikeHost().sadbDeleteInSa(kProtocols[i], entries.slots[i].spi[1], true, kReasonFailedExchange);
        } else {
            releaseReservedSpis();
        }
        for (auto& slot : entries.slots) slot.spi[1] = 0;
    } else if (flags & IKE2_XF_BUNDLE_LOADED) {
        // As Quick Mode counts its own: a bundle of an exchange that succeeded.
        ikeSaList.count(IKE_STAT_IKE2_BUNDLES, 1);
    }
    closeIPsecCrypto(&entries);
    ipcomp.clear();
}

void Ike2ExchangeCreateSa::releaseReservedSpis() {
    if (flags & IKE2_XF_BUNDLE_LOADED) return;  // the SA database holds them now
    // AH and ESP SPIs and the IPComp CPI alike.
    for (int i = 0; i < 3; ++i) {
        if (entries.slots[i].spi[1] != 0 && !(i == IKE_PROTO_IPCOMP && cpiBorrowed))
            ikeHost().sadbReleaseSPI(kProtocols[i], entries.slots[i].spi[1]);
        entries.slots[i].spi[1] = 0;
    }
}

void Ike2ExchangeCreateSa::fail(uint32_t code, uint32_t detail) {
    if (result == 0 || result == IKE2_STATUS_CREATED) {
        result = code;
        resultValue = detail;
    }
}

void* Ike2ExchangeCreateSa::getQueryParam(IkeQueryParam kind, uint16_t index) {
    if (kind != IKE2_QP_OWN_SELECTOR_PAIR) return Ike2Exchange::getQueryParam(kind, index);
    if (isResponder() || !singlePoint(ownSel.first[0]) || !singlePoint(ownSel.first[1])) return nullptr;
    ownPair_[0] = ownSel.first[0];
    ownPair_[1] = ownSel.first[1];
    return ownPair_;
}

bool Ike2ExchangeCreateSa::setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) {
    if (kind != IKE2_QP_REAUTH_TIME) return Ike2Exchange::setQueryParam(kind, slot, data);
    auto* s = dynamic_cast<Ike2Sa*>(sa());
    if (s == nullptr || data == nullptr) return false;
    uint32_t value;
    memcpy(&value, data, sizeof value);
    if (s->timers.reauthTime == 0 || s->timers.reauthTime > value) s->timers.reauthTime = value;
    return true;
}

uint32_t Ike2ExchangeCreateSa::processTrSel() {
    IkeSa* s = sa();
    if (s == nullptr) return IKE2_TS_UNACCEPTABLE;
    IKE_RULE_ID rule;
    IkeIpPort local, remote;
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        rule = s->ikeRule;
        local = s->local;
        remote = s->remote;
    }
    // In: transport mode asked for; out: granted.
    bool transport = encap.mode == 2;
    // The policy may rewrite the peer's selectors (its leased address, the
    // IKE endpoints in transport mode, the filter's traffic for all-address
    // selectors): the answer is narrowed from what it chose, peerSel stays
    // as received.
    IkeTrSel chosen = peerSel;
    if (!ikeHost().lpGetIke2FilterAndIPsecRule(rule, s->peerKeyIdent(), local.address, remote.address, chosen,
                                               transport, ikeConfig, filter, ipsecRule, logIdent()))
        return IKE2_TS_UNACCEPTABLE;
    if (!transport) encap.mode = 1;
    ownSel = IkeTrSel();
    if (!ikeHost().lpNarrowIke2IPsecTrSel(filter, ipsecRule, chosen, ikeConfig, true, ownSel, logIdent()))
        return IKE2_TS_UNACCEPTABLE;
    // The filter's net objects may leave a side with nothing.
    if (ownSel.first[0].kind == IkeSingleTrSel::NONE || ownSel.first[1].kind == IkeSingleTrSel::NONE)
        return IKE2_TS_UNACCEPTABLE;
    // An answer narrower than the selectors the policy chose tells the peer
    // more may be possible.
    if (!ownSel.encompass(chosen)) flags |= IKE2_XF_ADDITIONAL_TS;
    return 0;
}

void Ike2ExchangeCreateSa::loadBundle(const uint8_t* peerKe, uint32_t peerKeLength) {
    IkeSa* s = sa();
    auto* s2 = dynamic_cast<Ike2Sa*>(s);
    if (s2 == nullptr) {
        fail(kStatusInternal, kDetailBundle);
        return;
    }
    auto& ipsec = LPARAMS::server.IKE;
    const bool jitter = ipsec.IPSEC_LIFETIME_JITTER.getValue();
    const uint64_t traffic = ipsec.IPSEC_PROV_TRAFFIC.getValue();
    const uint64_t timeMargin = (uint64_t)LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
    for (int i = 0; i < 3; ++i) {
        IkeIPsecSa::Slot& e = entries.slots[i];
        if (!negotiated[i]) {
            if (e.spi[1] != 0 && !(i == IKE_PROTO_IPCOMP && cpiBorrowed))
                ikeHost().sadbReleaseSPI(kProtocols[i], e.spi[1]);
            e.spi[1] = 0;
            continue;
        }
        if (e.spi[1] == 0) continue;
        const uint64_t packets = e.hard.packets;  // the entry's own
        e.soft = IkeIPsecSa::Lifetime();
        if (i == 2) {
            e.hard = IkeIPsecSa::Lifetime();
            continue;
        }
        e.hard.packets = packets;
        e.hard.seconds = proposalSeconds[i];
        e.hard.bytes = proposalBytes[i];
        if (e.hard.seconds == 0 && e.hard.bytes == 0) e.hard.seconds = kDefaultHardSeconds;
        if (e.hard.seconds != 0)
            e.soft.seconds = (uint32_t)softLimit(e.hard.seconds, timeMargin, jitter ? random16() : 0);
        if (e.hard.bytes != 0) e.soft.bytes = softLimit(e.hard.bytes, traffic, jitter ? random16() : 0);
        if (e.hard.packets != 0)
            e.soft.packets = softLimit(e.hard.packets, traffic * 1024 / 100, jitter ? random16() : 0);
    }
    IkeCryptoHandle secret = nullptr;
    if (peerKe != nullptr) {
        const int st = cryptoDhImportPubKey(dh, peerKe, peerKeLength, secret);
        if (st != 0) {
            fail(kStatusCrypto | kDetailDhImport, (uint32_t)st);
            return;
        }
    }
    const int st = s2->keys.openIPsecCrypto(&entries, secret, nonces, isResponder() ? 1 : 0, multicore);
    ike2CloseKeymat(secret);
    if (st != 0) {
        fail(kStatusCrypto | kDetailKeys, (uint32_t)st);
        closeIPsecCrypto(&entries);
        return;
    }
    encap.flags |= 0x02;
    if (!(flags & IKE2_XF_NO_TFC)) encap.flags |= 0x20;
    encap.flags |= isResponder() ? 0x10 : 0x01;
    IkeIpPort local, remote;
    uint32_t saFlags;
    uint8_t nattKind;
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        local = s->local;
        remote = s->remote;
        saFlags = s->flags;
        nattKind = s->conditions[3];
    }
    // What this exchange detected counts before the SA takes it over.
    saFlags |= flags & IKE_XF_CONDITIONS;
    if (condBytes[3] > nattKind) nattKind = condBytes[3];
    const uint16_t nattPort = LPARAMS::server.IKE.NATT_PORT.getValue();
    const bool natt = nattActive(saFlags) || nattKind == IKE2_NATT_DETECTED;
    encap.localAddr = local.address;
    encap.localPort = natt || local.port == nattPort ? local.port : 0;
    encap.remote = remote;
    encap.remote.port = natt || remote.port == nattPort ? remote.port : 0;
    if (encap.remote.port != 0) {
        if (encap.mode == 1) encap.mode = 17;
        if (encap.mode == 2) encap.mode = 18;
    }
    if (encap.mode == 17 || encap.mode == 18) encap.flags |= (saFlags & IKE_SA_BEHIND_NAT) ? 0x08 : 0x04;
    const std::vector<IkeIPsecSa> bundle{entries};
    if (ikeHost().sadbCreateSaBundle(filter, ipsecRule, s->peerKeyIdent(), s->mySpi, encap,
                                     isResponder() ? ownSel : peerSel, bundle, logIdent())) {
        flags |= IKE2_XF_BUNDLE_LOADED;
        s->setFlags(kSaHasBundle);
        // IKE_AUTH's are the SA's first: the module's record of the SA
        // begins with them. Later exchanges add to a record of any age.
        if (exchange() == IKE2_AUTH) freshRecordAt = ikeNow();
    } else {
        fail(kStatusInternal | kDetailBundle, 0);
    }
    // The SA database keeps what it needs of the instances.
    closeIPsecCrypto(&entries);
}

void Ike2ExchangeCreateSa::deleteIPsecSAs(uint32_t reason) {
    IkeSa* s = sa();
    if (s == nullptr) return;
    IkeRequestDeleteIPsecSa del(reason);
    for (int i = 0; i < 2; ++i)
        if (entries.slots[i].spi[1] != 0) del.addSpi(kProtocols[i], entries.slots[i].spi[1]);
    if (s->dead())
        del.cancel(s);
    else
        s->processEventNR(&del, false);
}
