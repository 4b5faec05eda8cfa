// Firewall procedures as the tests drive them: crafted IPv4 packets, their
// selectors as the dispatcher forms them, filters loaded with procedures,
// runs through the engine and the messages the procedures wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filt_fixture.h"
#include "ki/ki_byteorder.h"
#include "pktcore/filt_lookup.h"
#include "pktcore/fw_procs.h"

namespace pt {

// ---- packets ----
struct Ip {
    uint32_t src = ip4(192, 168, 1, 5), dst = ip4(10, 0, 0, 1);
    uint8_t proto = kTcp, tos = 0, ttl = 64;
    uint16_t id = 1, frag = 0;  // flags and offset word
    Bytes options;              // padded to 4 bytes by the caller
};

inline uint16_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

inline Bytes ipv4(const Ip& h, const Bytes& payload) {
    uint32_t ihl = 20 + static_cast<uint32_t>(h.options.size());
    Bytes p(ihl);
    p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    p[1] = h.tos;
    ki_store_be16(&p[2], static_cast<uint16_t>(ihl + payload.size()));
    ki_store_be16(&p[4], h.id);
    ki_store_be16(&p[6], h.frag);
    p[8] = h.ttl;
    p[9] = h.proto;
    ki_store_be32(&p[12], h.src);
    ki_store_be32(&p[16], h.dst);
    std::copy(h.options.begin(), h.options.end(), p.begin() + 20);
    ki_store_be16(&p[10], sum16(p.data(), ihl));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

enum : uint8_t { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, URG = 32, ECE = 64, CWR = 128 };

struct Tcp {
    uint16_t sport = 1024, dport = 80;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = SYN;
    uint16_t win = 1000;
    Bytes options;
    bool ns = false;
};
inline Bytes tcp(const Tcp& t, const std::string& data = "") {
    Bytes b(20 + t.options.size());
    ki_store_be16(&b[0], t.sport);
    ki_store_be16(&b[2], t.dport);
    ki_store_be32(&b[4], t.seq);
    ki_store_be32(&b[8], t.ack);
    b[12] = static_cast<uint8_t>((b.size() / 4) << 4 | (t.ns ? 1 : 0));
    b[13] = t.flags;
    ki_store_be16(&b[14], t.win);
    std::copy(t.options.begin(), t.options.end(), b.begin() + 20);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
inline Bytes udp(uint16_t sport, uint16_t dport, const std::string& data = "") {
    Bytes b(8);
    ki_store_be16(&b[0], sport);
    ki_store_be16(&b[2], dport);
    ki_store_be16(&b[4], static_cast<uint16_t>(8 + data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
inline Bytes icmp(uint8_t type, uint8_t code = 0, uint16_t id = 7, uint16_t seq = 1) {
    Bytes b(8);
    b[0] = type;
    b[1] = code;
    ki_store_be16(&b[4], id);
    ki_store_be16(&b[6], seq);
    return b;
}

constexpr uint32_t kLocal = ip4(192, 168, 1, 5), kRemote = ip4(10, 0, 0, 1);

// An outbound packet from the local host to the remote one, or an inbound one to it.
inline Bytes outPkt(uint8_t proto, const Bytes& l4, Ip h = Ip()) {
    h.proto = proto;
    h.src = kLocal;
    h.dst = kRemote;
    return ipv4(h, l4);
}
inline Bytes inPkt(uint8_t proto, const Bytes& l4, Ip h = Ip()) {
    h.proto = proto;
    h.src = kRemote;
    h.dst = kLocal;
    return ipv4(h, l4);
}

// The selector the dispatcher forms for a packet (whole datagrams and first fragments).
inline _kpair_sel selectorOf(const Bytes& p, bool inbound) {
    uint32_t ihl = (p[0] & 0x0F) * 4u;
    uint32_t src = ki_load_be32(&p[12]), dst = ki_load_be32(&p[16]), proto = p[9];
    uint32_t pp = proto << 24, rp = pp, lp = pp;
    bool first = (ki_load_be16(&p[6]) & 0x1FFF) == 0;
    if (first && p.size() >= ihl + 8) {
        const uint8_t* t = &p[ihl];
        if (proto == 1) {
            uint32_t type = t[0], low = type == 0 || type == 8 ? ki_load_be16(t + 4) : static_cast<uint32_t>(t[1]) << 8;
            rp = lp = pp | type << 16 | low;
        } else if (proto == 6 || proto == 17) {
            uint32_t sp = ki_load_be16(t), dp = ki_load_be16(t + 2);
            rp = pp | (inbound ? sp : dp);
            lp = pp | (inbound ? dp : sp);
        }
    }
    return pairSel(inbound ? src : dst, rp, inbound ? dst : src, lp);
}

inline pcap_data_t* bufferOf(const Bytes& b, uint32_t head = 64) {
    pcap_data_t* s = ki_alloc_skb(static_cast<uint32_t>(head + b.size()), 1);
    ki_skb_reserve(s, head);
    memcpy(ki_skb_put(s, static_cast<uint32_t>(b.size())), b.data(), b.size());
    ki_skb_reset_network_header(s);
    return s;
}

// One packet record holding a packet.
struct Pkt {
    pcap_in_rec_t rec{};
    bool inbound;
    Pkt(const Bytes& b, bool in) : inbound(in) {
        rec.head.flags = in ? PCAP_F_INBOUND : 0;
        rec.cap.buf = bufferOf(b);
    }
    ~Pkt() { _pcap_free_chain(rec.cap.buf); }
    Bytes bytes() const {
        Bytes v(_pcap_packet_size(rec.cap.buf));
        _pcap_copy_bits(rec.cap.buf, 0, v.data(), static_cast<uint32_t>(v.size()));
        return v;
    }
};

// ---- messages ----
struct FwMsg {
    int kind;  // 0 binding, 1 run
    int level;
    std::string who, text;
};
inline std::vector<FwMsg>& fwMessages() {
    static std::vector<FwMsg> m;
    return m;
}
inline void fwTap(int kind, int level, const char* who, const char* text) {
    fwMessages().push_back({kind, level, who ? who : "", text});
}

// The module loaded, messages collected, filters with procedures loaded.
class FwProcs : public FiltModule {
protected:
    uint32_t next_handle = 1;
    void SetUp() override {
        FiltModule::SetUp();
        fwMessages().clear();
        fw_set_message_tap(fwTap);
    }
    void TearDown() override {
        fw_set_message_tap(nullptr);
        FiltModule::TearDown();
    }
    // A static filter with procedures "name<options>"; none when refused.
    filt_t* filter(std::vector<std::string> procs, uint8_t action = FILT_ACTION_PASS, uint8_t log = 3) {
        SfiltDesc d(next_handle++, action);
        d.flags = FILT_F_PROCS;
        d.procs = std::move(procs);
        d.log = log;
        if (!loadStatic(FILT_KIND_ORDINARY, d)) return nullptr;
        uint32_t h[2] = {d.handle[0], 0};
        filt_t* f = sfilt_find_by_handle(h, 0);
        filt_put(f);
        return f;
    }
    // Binds one procedure alone: its argument (released by the caller) or none.
    fw_cb_arg_t* bind(const char* proc, const char* options) {
        alignas(8) uint8_t block[sizeof(_krange_sel) + 4 * sizeof(_sel_range)] = {};
        auto* sel = reinterpret_cast<_krange_sel*>(block);
        sel->split = 1;
        sel->count = 2;
        sel->ranges[0] = anyRange();
        sel->ranges[1] = anyRange();
        _krange_sel* s = sel;
        fw_aux_request_t* aux = nullptr;
        nat_ranges_t* nat = nullptr;
        fw_cb_arg_t* a = fw_bind_procedure("f", 1, proc, options, &s, &aux, &nat);
        fw_free_aux_request(aux);
        nat_ranges_free(nat);
        if (s != sel) _ki_kfree(s);
        return a;
    }
    // The refusal's reason: the text between "bad params (" and the closing "): ".
    std::string refusal(const char* proc, const char* options) {
        fwMessages().clear();
        fw_cb_arg_t* a = bind(proc, options);
        if (a) {
            fw_release_cb_arg(a);
            return "<accepted>";
        }
        for (const FwMsg& m : fwMessages()) {
            if (m.kind != 0 || m.text.rfind("bad params (", 0) != 0) continue;
            size_t end = m.text.find("): ");
            return m.text.substr(12, end - 12);
        }
        return "<no message>";
    }
    const char* stageOf(fw_cb_arg_t* a) { return fw_arg_stage(a)->name; }

    struct Run {
        int32_t verdict;
        std::string stage;
    };
    Run run(filt_t* f, Pkt& p, _kpair_sel* inner = nullptr) {
        _kpair_sel sel = selectorOf(p.bytes(), p.inbound);
        const char* stage = "";
        int32_t v = mrv_fwrun(f, &p.rec.head, &sel, inner != nullptr, inner, nullptr, &stage);
        return {v, stage};
    }
    // The packet as the dispatcher handles it: its filter looked up (held
    // for the scope) and its procedures run.
    struct Dispatched {
        Held_ filter;
        Run run;
    };
    Dispatched dispatch(Pkt& p) {
        Bytes b = p.bytes();
        _kpair_sel sel = selectorOf(b, p.inbound), inner{};
        uint32_t state = 1;
        int inner_match = 0;
        Held_ f(filt_table_lookup(&p.rec.head, p.rec.cap.buf ? _pcap_try_linearize_header(&p.rec.cap.buf, 20) : nullptr,
                                  &sel, &state, &inner, &inner_match));
        Run r{FW_STOP, ""};
        if (f && f->proc_count) {
            const char* stage = "";
            r.verdict = mrv_fwrun(f.f, &p.rec.head, &sel, inner.remote_pp != 0, &inner, nullptr, &stage);
            r.stage = stage;
        }
        return {std::move(f), r};
    }
    Dispatched dispatch(const Bytes& b, bool inbound) {
        Pkt p(b, inbound);
        return dispatch(p);
    }
    int32_t verdictOf(filt_t* f, const Bytes& b, bool inbound) {
        Pkt p(b, inbound);
        return run(f, p).verdict;
    }
    std::vector<std::string> runTexts() {
        std::vector<std::string> v;
        for (const FwMsg& m : fwMessages())
            if (m.kind == 1) v.push_back(m.text);
        return v;
    }
};

}  // namespace pt
