// The segment size the NFQUEUE back end gives a TCP super-packet, which the
// queue does not carry: the sender's, as far as this host can know it.
#include <gtest/gtest.h>

#include <linux/netfilter/nfnetlink_queue.h>

#include <cstring>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_nf.h"
extern "C" {
#include "nfq_internal.h"
}

namespace {

constexpr uint32_t kIpHeader = 20, kTcpHeader = 32;

// A TCP super-packet (DF, headers with 12 option bytes) of the given payload.
ki_skb_t* superPacket(uint32_t src, uint32_t dst, uint32_t payload) {
    const uint32_t total = kIpHeader + kTcpHeader + payload;
    ki_skb_t* s = ki_alloc_skb(total + 64, 0);
    if (!s) return nullptr;
    ki_skb_reserve(s, 64);
    uint8_t* ip = ki_skb_put(s, total);
    memset(ip, 0, kIpHeader + kTcpHeader);
    ip[0] = 0x45;
    ki_store_be16(ip + 2, total);
    ki_store_be16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    ki_store_be32(ip + 12, src);
    ki_store_be32(ip + 16, dst);
    ip[kIpHeader + 12] = (kTcpHeader / 4) << 4;
    ki_skb_reset_network_header(s);
    return s;
}

uint16_t segmentSize(uint32_t src, uint32_t dst, uint32_t payload, uint32_t* segs = nullptr) {
    ki_skb_t* s = superPacket(src, dst, payload);
    if (!s) return 0;
    ki_net_device_t lan{};
    lan.mtu = 1500;
    nfq_queue_t q{};
    q.mtu_fd = -1;
    nfq_set_offload_state(&q, s, NFQA_SKB_GSO | NFQA_SKB_CSUMNOTREADY, &lan, 0);
    uint16_t size = s->shinfo->gso_size;
    if (segs) *segs = s->shinfo->gso_segs;
    ki_kfree_skb(s);
    return size;
}

// "Fragmentation needed" about a packet from src to dst, as the module answers one.
void tellTooBig(uint32_t src, uint32_t dst, int code, uint32_t mtu) {
    ki_skb_t* s = superPacket(src, dst, 2000);
    ASSERT_NE(s, nullptr);
    ki_icmp_send(s, 3, code, mtu);  // no back end: the error is freed unsent
    ki_kfree_skb(s);
}

}  // namespace

TEST(NfqOffload, AForwardedSuperPacketIsCutForTheMtuItsSenderWasTold) {
    const uint32_t hostA = 0x0A510102, hostB = 0x0A510202, other = 0x0A510203;
    // Nothing told yet: the device's MTU less these headers.
    EXPECT_EQ(segmentSize(hostA, hostB, 20000), 1500 - kIpHeader - kTcpHeader);
    tellTooBig(hostA, hostB, 4, 1446);
    uint32_t segs = 0;
    EXPECT_EQ(segmentSize(hostA, hostB, 20000, &segs), 1446 - kIpHeader - kTcpHeader)
        << "the sender cuts its segments to the MTU it was told, this stack's route does not know it";
    EXPECT_EQ(segs, (20000u + 1393u) / 1394u);
    // Only that sender towards that destination; another error code tells no MTU;
    // a larger MTU than the device's does not raise the size.
    EXPECT_EQ(segmentSize(hostB, hostA, 20000), 1448);
    EXPECT_EQ(segmentSize(hostA, other, 20000), 1448);
    tellTooBig(hostA, other, 1, 1300);
    EXPECT_EQ(segmentSize(hostA, other, 20000), 1448);
    tellTooBig(hostA, other, 4, 9000);
    EXPECT_EQ(segmentSize(hostA, other, 20000), 1448);
    // A later, smaller answer replaces the earlier one.
    tellTooBig(hostA, hostB, 4, 1400);
    EXPECT_EQ(segmentSize(hostA, hostB, 20000), 1400 - kIpHeader - kTcpHeader);
}

TEST(NfqReaders, EachReaderTakesASpareCpuNearItsWorkerWhenThereIsOne) {
    struct Case {
        const char* what;
        std::vector<int> workers, allowed, readers;
    } cases[] = {
        {"a worker on every CPU: each reader beside its worker", {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"the next spare CPU after the worker's", {2}, {0, 1, 2, 3, 4, 5, 6, 7}, {3}},
        {"past the last CPU the search goes round", {7}, {0, 1, 2, 3, 4, 5, 6, 7}, {0}},
        {"a CPU the process may not use is passed over", {2}, {0, 1, 2, 4}, {4}},
        {"readers do not share a spare CPU while another is free", {0, 1}, {0, 1, 2, 3}, {2, 3}},
        {"fewer spare CPUs than readers: they share one", {0, 1, 2}, {0, 1, 2, 3}, {3, 3, 3}},
        {"an unbound worker's reader stays unbound", {-1, 1}, {0, 1, 2}, {-1, 2}},
    };
    for (const Case& c : cases) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        for (int cpu : c.allowed) CPU_SET(cpu, &allowed);
        std::vector<int> readers(c.workers.size(), -9);
        nfq_place_readers(c.workers.data(), static_cast<unsigned>(c.workers.size()), &allowed, readers.data());
        EXPECT_EQ(readers, c.readers) << c.what;
    }
}
