// The IKE SA: construction and the accessors the codec uses under the SA lock.
#include "ike/ike_sa.h"

#include <string.h>

#include "ike/ike_clock.h"

IkeSa::IkeSa(uint8_t v, uint64_t spi, IkeExchangeType x, uint16_t cf)
    : version(v), exchangeType(x), constFlags(cf), mySpi(spi), creationTime(ikeNow()) {}

IkeSa::~IkeSa() = default;

uint8_t IkeSa::getState() const {
    Lock lock(*this);
    return state;
}

uint32_t IkeSa::getFlags() const {
    Lock lock(*this);
    return flags;
}

void IkeSa::setFlags(uint32_t set, uint32_t clear) {
    Lock lock(*this);
    flags = (flags & ~clear) | set;
}

uint64_t IkeSa::getPeerSpi() const {
    Lock lock(*this);
    return peerSpi;
}

void IkeSa::peerSPI(uint64_t spi) {
    Lock lock(*this);
    peerSpi = spi;
}

TLogIdent IkeSa::logIdent() const {
    uint8_t spi[8];
    memcpy(spi, &mySpi, 8);
    return ikeLogIdent(spi, 0, (uint16_t)logger.level, 1, 0);
}

void IkeSa::countReceived(uint32_t bytes) {
    Lock lock(*this);
    stats.bytesReceived += bytes;
    ++stats.messagesReceived;
}

void IkeSa::countInvalid() {
    Lock lock(*this);
    ++stats.invalidReceived;
}

void IkeSa::countDuplicate() {
    Lock lock(*this);
    ++stats.oldReceived;
}

void IkeSa::countSent(uint32_t bytes, bool fragment) {
    Lock lock(*this);
    stats.bytesSent += bytes;
    ++stats.messagesSent;
    if (fragment) ++stats.fragmentsSent;
}

void IkeSa::countRetransmission() {
    Lock lock(*this);
    ++stats.retransmitted;
}

void IkeSa::noteSentSize(uint32_t length) {
    Lock lock(*this);
    if (length > maxSentMsgLen) maxSentMsgLen = length;
}
