// The synchronous query over a live exchange and its IKE SA.
#include "ike/ike_query.h"

#include "ike/ike_sa.h"
#include "settingstore/server.h"

IkeQuery* IkeSyncQuery::async() {
    // Asynchronous answers come with the exchange engine's queries; until
    // then every host answers on the exchange's thread.
    return nullptr;
}

uint64_t IkeSyncQuery::getSaRef() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->mySpi : 0;
}

uint8_t IkeSyncQuery::getIkeVersion() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->version : 0;
}

uint8_t IkeSyncQuery::getSaGoal() const {
    IkeSa* sa = exchange->sa();
    if (sa == nullptr) return 0;
    basekit::ObjectLevelLockable::Lock lock(*sa);
    return sa->goal;
}

const IkeIpPort* IkeSyncQuery::getLocalIpPort() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? &sa->local : nullptr;
}

const IkeIpPort* IkeSyncQuery::getRemoteIpPort() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? &sa->remote : nullptr;
}

const IkeId* IkeSyncQuery::getMyId() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? &sa->myIdent : nullptr;
}

const IkeId* IkeSyncQuery::getPeerId() const {
    IkeSa* sa = exchange->sa();
    if (sa != nullptr && sa->peerIdent.type() != IKE_ID_NONE) return &sa->peerIdent;
    return static_cast<const IkeId*>(exchange->getQueryParam(IKE_QP_PEER_ID, slot));
}

uint64_t IkeSyncQuery::getPeerIdRef() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->peerIdent.idref() : 0;
}

IKE_RULE_ID IkeSyncQuery::getIkeRule() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->ikeRule : IKE_RULE_ID_INVALID;
}

uint32_t IkeSyncQuery::getExchangeDeadline() const {
    IkeSa* sa = exchange->sa();
    auto& ike = LPARAMS::server.IKE;
    const uint32_t et = ike.EXCHANGE_TIMEOUT.getValue(), set = ike.SHORT_EXCHANGE_TIMEOUT.getValue();
    uint32_t deadline = (uint32_t)exchange->deadline;
    if (sa != nullptr && sa->progress() <= 1 && !exchange->isResponder() && et >= set) deadline -= et - set;
    return deadline;
}

void IkeSyncQuery::done(uint16_t code, int error) {
    uint32_t& verdict = exchange->result;
    if (error != 0) {
        if (verdict == 0) {
            verdict = 85u << 16 | code;
            exchange->resultValue = (uint32_t)error;
        } else if (verdict == IKE_RESULT_NOT_STARTED) {
            exchange->started();
            verdict = 85u << 16 | code;
            exchange->resultValue = (uint32_t)error;
        }
    } else if (code == 1) {
        if (verdict == 0) {
            verdict = 91u << 16;
            exchange->resultValue = 0;
        } else if (verdict == IKE_RESULT_NOT_STARTED) {
            exchange->started();
            verdict = 91u << 16;
            exchange->resultValue = 0;
        }
    }
}

void* IkeSyncQuery::getParam(IkeQueryParam kind, uint32_t index) { return exchange->getQueryParam(kind, slot, index); }

bool IkeSyncQuery::setParam(IkeQueryParam kind, const uint8_t* data) { return exchange->setQueryParam(kind, slot, data); }

bool IkeSyncQuery::addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) {
    if (addFn != nullptr) return addFn(exchange, kind, slot, item, data, length);
    return exchange->addQueryParam(kind, slot, item, data, length);
}
