// IKEv1 fragmentation: the split on sending and the store that rebuilds.
#include "ike/ike1_fragment.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_payloads.h"

namespace {

constexpr uint32_t kFragHeader = 8;  // generic header, ID, number, flags
constexpr uint8_t kLastFragment = 0x01;

std::mutex g_idLock;
uint16_t g_lastId = 0;

}  // namespace

uint16_t ike1NextFragmentId() {
    std::lock_guard<std::mutex> lock(g_idLock);
    return ++g_lastId;
}

bool checkPldFRAGM(IkeInMessage* msg, IkePayload pld) {
    const uint32_t n = pld.length();
    if (n < kFragHeader + 1) return false;
    if (msg == nullptr) return true;
    const uint32_t length = msg->header().length();
    return length >= IKE_HEADER_SIZE && n == length - IKE_HEADER_SIZE;
}

void printPldFRAGM(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (!out.on() || pld.length() < kFragHeader) return;
    const uint8_t* p = pld.bytes();
    out.format("(%04X:%u%s){...}", ikeGet16(p + 4), p[6], (p[7] & kLastFragment) ? "=" : "");
}

bool fragmentMessage(IkeOutMessage& out, bool) {
    const uint32_t whole = out.size();
    if (whole <= kIke1FragmentLimit || out.fragmentCount != 0) return false;
    const uint32_t length = whole - IKE_NON_ESP_MARKER_SIZE;
    const uint32_t count = (length + kIke1FragmentData - 1) / kIke1FragmentData;
    if (count > 255) return false;  // numbers are one byte: it goes whole
    const uint16_t id = ike1NextFragmentId();
    const std::vector<uint8_t> unsplit(out.data(), out.data() + whole);
    const uint8_t* message = unsplit.data() + IKE_NON_ESP_MARKER_SIZE;
    std::vector<IkeOutMessage::Fragment> rest;
    std::vector<uint8_t> first;
    for (uint32_t k = 1, at = 0; k <= count; ++k) {
        const uint32_t slice = std::min(kIke1FragmentData, length - at);
        std::vector<uint8_t> f(IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE + kFragHeader + slice);
        memcpy(f.data(), unsplit.data(), IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE);
        uint8_t* hb = f.data() + IKE_NON_ESP_MARKER_SIZE;
        hb[16] = IKE1_PLD_FRAGM;
        hb[19] &= (uint8_t)~0x01;  // a fragment is never encrypted itself
        ikePut32(hb + 24, IKE_HEADER_SIZE + kFragHeader + slice);
        uint8_t* fp = hb + IKE_HEADER_SIZE;
        fp[0] = fp[1] = 0;
        ikePut16(fp + 2, (uint16_t)(kFragHeader + slice));
        ikePut16(fp + 4, id);
        fp[6] = (uint8_t)k;
        fp[7] = k == count ? kLastFragment : 0;
        memcpy(fp + kFragHeader, message + at, slice);
        at += slice;
        if (k == 1)
            first = std::move(f);
        else
            rest.push_back(IkeOutMessage::Fragment{std::move(f)});
    }
    out.assign(first.data(), (uint32_t)first.size());
    out.fragments = std::move(rest);
    out.fragmentCount = (uint16_t)count;
    return true;
}

// ---- the store ----

void Ike1FragmentStore::clear() {
    held_.clear();
    bytes_ = 0;
    any_ = false;
}

IkePayload ike1FragmentPayload(const IkeInMessage* msg) {
    const uint32_t message = msg->messageLength();
    if (message < IKE_HEADER_SIZE + kFragHeader + 1) return IkePayload();
    const IkePayload pld = msg->firstPayload();
    const uint32_t n = pld.length();
    return n >= kFragHeader + 1 && n <= message - IKE_HEADER_SIZE ? pld : IkePayload();
}

int Ike1FragmentStore::newFragment(IkeInMessage* msg, unsigned number) {
    const IkePayload pld = ike1FragmentPayload(msg);
    if (!pld) {
        ikeRefusePayload(msg);
        return 4;
    }
    const uint8_t* p = pld.bytes();
    const uint32_t n = pld.length();
    const uint16_t id = ikeGet16(p + 4);
    if (!any_ || id != id_) {
        // One message at a time: a new ID drops what an older one left.
        clear();
        any_ = true;
        id_ = id;
    }
    auto it = held_.find((uint8_t)number);
    if (it != held_.end()) {
        if (it->second.payload.size() == n && memcmp(it->second.payload.data(), p, n) == 0) {
            msg->setState(IKE_MSG_REASSEMBLED);
            return 2;
        }
        bytes_ -= it->second.payload.size() - kFragHeader;
        held_.erase(it);
    }
    if (held_.size() >= kMaxFragments || bytes_ + (n - kFragHeader) > kMaxBytes) {
        clear();
        return 3;
    }
    Entry& e = held_[(uint8_t)number];
    e.payload.assign(p, p + n);
    e.last = (p[7] & kLastFragment) != 0;
    bytes_ += n - kFragHeader;
    msg->setState(IKE_MSG_REASSEMBLED);
    // Complete: numbers from 1 without a gap up to one with the last flag.
    size_t total = 0;
    unsigned expected = 1;
    bool complete = false;
    for (const auto& h : held_) {
        if (h.first != expected) break;
        total += h.second.payload.size() - kFragHeader;
        if (h.second.last) {
            complete = true;
            break;
        }
        ++expected;
    }
    if (!complete) return 0;
    const uint32_t offset = msg->headerOffset;
    uint8_t* rebuilt = msg->replaceDatagram((uint32_t)(offset + total));
    if (rebuilt == nullptr) return 0;
    memset(rebuilt, 0, offset);
    uint8_t* at = rebuilt + offset;
    for (unsigned k = 1; k <= expected; ++k) {
        const Entry& h = held_[(uint8_t)k];
        memcpy(at, h.payload.data() + kFragHeader, h.payload.size() - kFragHeader);
        at += h.payload.size() - kFragHeader;
    }
    msg->setState(IKE_MSG_NEW);  // the rebuilt header decides again
    return 1;
}

void ike1SetFragmentHandlers() {
    ikeSetPayloadHandlers(1, IKE1_PLD_FRAGM, checkPldFRAGM, printPldFRAGM);
    ikeProtocol.fragment1 = fragmentMessage;
}
