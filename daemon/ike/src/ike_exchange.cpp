// What the codec needs of the exchange and its slot: identity, addresses,
// results and script navigation.
#include "ike/ike_exchange.h"

#include "ike/ike_event.h"
#include "ike/ike_host.h"
#include "ike/ike_query.h"
#include "ike/ike_sa.h"
#include "ike/ike_timer.h"

void init_(IkeExchange*, IkeEvent*, uint16_t) {}
void resp_(IkeExchange*, IkeEvent*, uint16_t) {}
bool form_(IkeExchange*, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t) { return true; }
bool proc_(IkeExchange*, IkeInMessage*, IkePayload, uint16_t) { return true; }

// The request pointer is cleared before finish() runs, so code that finish() reaches through this
// exchange finds no request to finish a second time.
IkeExchange::~IkeExchange() {
    IkeAsyncQuery::exchangeEnded(this);
    if (request != nullptr) {
        IkeRequest* r = request;
        request = nullptr;
        r->finish(this);
    }
    // The slot may already point at another exchange, which must stay linked; only a link back to
    // this one is cut.
    if (stub != nullptr && stub->exchange == this) {
        stub->exchange = nullptr;
        // A slot the SA keeps stays the SA's; this exchange is gone either way.
        if (stub->sa != nullptr) (void)stub->sa->delExchange(stub);
    }
}

// The deadline only moves earlier. With deadline 100 and t 70, a slot timer due at 90 gets
// adjustTimer(-30), while one due at 70 or before is left alone. The difference must be taken
// before deadline is overwritten.
bool IkeExchange::shortenTimeout(time_t t) {
    if (t >= deadline) return false;
    if (stub != nullptr && stub->timer != 0) {
        const time_t due = timerService.dueTime(stub->timer);
        if (due > t) stub->adjustTimer((int)(t - deadline));
    }
    deadline = t;
    if (isRequester() && stub != nullptr) stub->lastMessage.sendCount |= 0x80;
    return true;
}

// The slot's SA goes before owner, which counts only without a slot. The result can be null, so
// callers test it.
IkeSa* IkeExchange::sa() const { return stub != nullptr ? stub->sa : owner; }

uint32_t IkeExchange::MID() const { return stub != nullptr ? stub->mid : 0; }

IkeIpPort IkeExchange::localIpPort() const {
    IkeSa* s = sa();
    if (s == nullptr) return IkeIpPort();
    basekit::ObjectLevelLockable::Lock lock(*s);
    return s->local;
}

IkeIpPort IkeExchange::remoteIpPort() const {
    IkeSa* s = sa();
    if (s == nullptr) return IkeIpPort();
    basekit::ObjectLevelLockable::Lock lock(*s);
    return s->remote;
}

void* IkeExchange::getQueryParam(IkeQueryParam kind, uint16_t index) {
    if (kind == 1 && index == 1 && stub != nullptr) return &stub->lastMessage;
    if (kind == IKE_QP_PMP_RELAY) {
        // The cell lives with the SA, so every later query of the SA finds it.
        IkeSa* s = sa();
        return s != nullptr ? &s->pmpSession : nullptr;
    }
    return nullptr;
}

bool IkeExchange::setQueryParam(IkeQueryParam kind, uint16_t, const uint8_t* data) {
    IkeSa* s = sa();
    if (kind != IKE_QP_PMP_RELAY || s == nullptr) return false;
    basekit::ObjectLevelLockable::Lock lock(*s);
    s->pmpSession = const_cast<uint8_t*>(data);
    return true;
}

void IkeExchange::error(uint32_t code, uint32_t detail) {
    // An exchange that fails before its start is started first. After that only a result of 0
    // gives way, so the first error stays.
    if (result == IKE_RESULT_NOT_STARTED) started();
    if (result != 0) return;
    result = code;
    resultValue = detail;
}

const IkeScript* IkeExchange::pldScript(const IkeScript* pos) const {
    while (pos->isStep()) ++pos;
    return pos;
}

const IkeScript* IkeExchange::msgScript(const IkeScript* pos) const {
    if (!pos->isStep() && !pos->isEnd())
        while (!pos->isStep() && !pos->isEnd()) ++pos;
    // A step at pos is itself a candidate. If no step matches the variant, the result is the last
    // row before the end marker, not null.
    for (; !pos->isEnd(); ++pos)
        if (pos->isStep() && ikeVariantMatch(pos->variant(), variant())) return pos;
    return pos - 1;
}

int IkeExchange::takeRuleLogLevel(IkeSa* s, const IKE_RULE_ID* rule) {
    IKE_RULE_ID current;
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        if (rule != nullptr) s->ikeRule = *rule;
        current = s->ikeRule;
    }
    // The host is asked with no SA lock held, which is why the rule is copied out first. A null
    // rule refreshes the level of the rule already set.
    const int level = ikeHost().lpGetLogLevel(current);
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        s->logger.level = level;
    }
    resultLog.setLevel((uint32_t)level);
    return level;
}
