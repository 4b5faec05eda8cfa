// The IKEv2 exchange base: consistency, timeout, abort and error reporting.
#include "ike2/ike2_exchange.h"

#include "ike/ike_in_message.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "settingstore/server.h"

bool Ike2Exchange::isConsistent(IkeInMessage* msg) {
    if (msg->header().exchange() != exchange()) {
        msg->setError(121);
        return false;
    }
    return IkeExchange::isConsistent(msg);
}

void Ike2Exchange::expired() {
    if (result == IKE2_STATUS_CREATED) started();
    if (result == 0) {
        result = IKE2_STATUS_TIMEOUT;
        resultValue = 0;
    }
}

bool Ike2Exchange::aborted() const {
    if (result <= IKE2_STATUS_CREATED) return false;
    if (script != nullptr && script->isEnd() && stub != nullptr && stub->exchange == this) return false;
    const uint32_t code = result >> 16;
    if (code >= 78 && code <= 88) return true;
    if (code >= 89 && code <= 102) return false;
    return (flags & IKE_XF_NOTIFY_SENT) == 0;
}

void Ike2Exchange::reportError(uint32_t code, uint32_t detail) {
    if (result == 0 || result == IKE2_STATUS_CREATED) {
        result = code;
        resultValue = detail;
    }
    flags = (flags & 0x0FFFFFFFu) | IKE_XF_NOTIFY_SENT;
    const uint16_t type = (uint16_t)(code & 0xFFFF);
    for (uint16_t n : errNotify)
        if (n == type) return;
    for (int i = 3; i > 0; --i) errNotify[i] = errNotify[i - 1];
    errNotify[0] = type;
}

bool Ike2Exchange::postform(IkeOutMessage* out) {
    IkeHeader h = out->header();
    uint8_t f = (uint8_t)(h.flags() & ~0x28);
    IkeSa* s = sa();
    if (s != nullptr && !s->isResponder()) f |= 0x08;
    if (isResponder()) f |= 0x20;
    h.setFlags(f);
    h.setLength(out->size() - IKE_NON_ESP_MARKER_SIZE);
    return true;
}

namespace {

constexpr uint32_t kStageAuthenticated = 6;
constexpr unsigned kErrNtfInvalidRequest = 5;

}  // namespace

bool Ike2Exchange::processInvMsg(IkeInMessage* msg) {
    const uint32_t error = msg->errorReason() << 16 | msg->errorNotify();
    const bool authenticated = msg->state() == kStageAuthenticated;
    const bool hasNotify = msg->errorNotify() != 0;
    auto toEnd = [this, error] {
        if (script != nullptr)
            while (!script->isEnd()) ++script;
        if (result == 0 || result == IKE2_STATUS_CREATED) {
            result = error;
            resultValue = 0;
        }
    };
    if (!isResponder()) {
        // A response: only an authenticated one with a notify type counts.
        if (!hasNotify || !authenticated) return false;
        toEnd();
        IkeSa* s = sa();
        if (s != nullptr) {
            IkeRequestDeleteIkeSa del(error);
            if (s->dead())
                del.process(s);
            else
                s->processEventNR(&del, false);
        }
        return false;
    }
    if (authenticated) {
        if (hasNotify) {
            reportError(error, 0);
            return true;
        }
        toEnd();
        return false;
    }
    if (result != error) return false;
    if (hasNotify &&
        ikeSaList.sendErrNtf(kErrNtfInvalidRequest, (unsigned)LPARAMS::server.IKE.ERRNTF_POLICY.getValue())) {
        reportError(error, 0);
        return true;
    }
    toEnd();
    return false;
}
