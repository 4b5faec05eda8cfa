// NAT tests: packets with correct transport checksums, the translation
// functions run on a packet record as a procedure stage runs them, and
// python3-scapy as the checksum oracle.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "fw_fixture.h"
#include "hexcodec.h"
#include "kt/support.h"
#include "pktcore/nat_xlate.h"

namespace pt {

// The packet with its TCP, UDP or ICMP checksum computed (whole datagrams).
inline Bytes withL4Csum(Bytes p) {
    uint32_t hl = (p[0] & 0x0F) * 4u, len = static_cast<uint32_t>(p.size()) - hl;
    uint8_t proto = p[9];
    uint32_t at = proto == kTcp ? 16 : proto == kUdp ? 6 : 2;
    if (len < at + 2) return p;
    p[hl + at] = p[hl + at + 1] = 0;
    uint32_t s = 0;
    if (proto != kIcmp) {
        for (int i = 12; i < 20; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        s += proto + len;
    }
    uint16_t c = sum16(&p[hl], len, s);
    if (proto == kUdp && c == 0) c = 0xFFFF;
    ki_store_be16(&p[hl + at], c);
    return p;
}

// A TCP segment with its checksum.
inline Bytes tcpSegment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack,
                        uint8_t flags, const std::string& text = "") {
    Tcp t;
    t.sport = sport;
    t.dport = dport;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    Ip h;
    h.src = src;
    h.dst = dst;
    h.proto = kTcp;
    return withL4Csum(ipv4(h, tcp(t, text)));
}

// An ICMP error of the type and code quoting the packet q (its header and 8 bytes).
inline Bytes icmpError(const Ip& outer, uint8_t type, uint8_t code, const Bytes& q) {
    Bytes m = icmp(type, code, 0, 0);
    uint32_t qhl = (q[0] & 0x0F) * 4u;
    m.insert(m.end(), q.begin(), q.begin() + std::min<size_t>(q.size(), qhl + 8));
    Ip h = outer;
    h.proto = kIcmp;
    return withL4Csum(ipv4(h, m));
}

inline Bytes hexBytes(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}
inline std::string hexOf(const Bytes& b) { return hexcodec::encode(b.data(), b.size(), hexcodec::Case::Lower); }

inline bool haveScapy() { return kt::run({"/usr/bin/python3", "-c", "import scapy.all"}).status == 0; }

// Runs a python3 script with scapy on the lines given; its output lines.
inline std::vector<std::string> scapyLines(const std::string& script, const std::vector<std::string>& in,
                                           const std::string& arg = "") {
    std::string input;
    for (const auto& l : in) input += l + "\n";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    if (!arg.empty()) argv.push_back(arg);
    auto r = kt::run(argv, input);
    std::vector<std::string> out;
    if (r.status != 0) return out;
    std::istringstream s(r.output);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

// A run context over one packet, as a stage sees it.
struct XlateRun {
    Pkt pkt;
    _kpair_sel sel, inner{};
    fw_run_ctx_t ctx{};
    XlateRun(const Bytes& b, bool inbound, filt_t* f, bool with_inner = false, uint8_t extra_flags = 0)
        : pkt(b, inbound), sel(selectorOf(b, inbound)) {
        pkt.rec.head.flags |= extra_flags;
        ctx.pkt = &pkt.rec.head;
        ctx.sel = &sel;
        ctx.inner = with_inner ? &inner : nullptr;
        ctx.log_threshold = 0;
        ctx.stage_name = "nat_test";
        ctx.filt = f;
    }
};

class NatFixture : public FwProcs {
protected:
    filt_t* f = nullptr;
    void SetUp() override {
        FwProcs::SetUp();
        f = filter({"sel_action<match=PASS else=PASS>"});
        ASSERT_NE(f, nullptr);
    }
    // A packet as the dispatcher handles it: the packet afterwards, the verdict, and the filter
    // that took it ("static", a dynamic filter's first stage name, or "none").
    struct Out {
        Bytes b;
        int32_t verdict;
        std::string kind;
    };
    Out pass(const Bytes& p, bool inbound) {
        Pkt k(p, inbound);
        auto d = dispatch(k);
        std::string kind = !d.filter                     ? "none"
                           : filt_is_dynamic(d.filter.f) ? fw_arg_stage(d.filter->procs[0])->name
                                                         : "static";
        return {k.bytes(), d.run.verdict, kind};
    }
    // The TCP payload of a packet with 20-byte IP and TCP headers.
    static std::string payloadOf(const Bytes& b) { return std::string(b.begin() + 40, b.end()); }
    static uint32_t seqOf(const Bytes& b) { return ki_load_be32(&b[24]); }
    static uint32_t ackOf(const Bytes& b) { return ki_load_be32(&b[28]); }
    // Both checksums right and the IP total length the packet's length.
    static bool sound(const Bytes& b) {
        Bytes c = b;
        ki_store_be16(&c[10], 0);
        ki_store_be16(&c[10], sum16(c.data(), 20));
        return withL4Csum(c) == b && ki_load_be16(&b[2]) == b.size();
    }
    // A static filter with the local ranges given (remote: any) and one procedure; none when refused.
    filt_t* natFilter(const std::string& proc, std::vector<_sel_range> local) {
        SfiltDesc d(next_handle++, FILT_ACTION_PASS);
        d.flags = FILT_F_PROCS;
        d.split = 1;
        d.ranges = {anyRange()};
        d.ranges.insert(d.ranges.end(), local.begin(), local.end());
        d.procs = {proc};
        d.log = 3;
        if (!loadStatic(FILT_KIND_ORDINARY, d)) return nullptr;
        uint32_t h[2] = {d.handle[0], 0};
        filt_t* nf = sfilt_find_by_handle(h, 0);
        filt_put(nf);
        return nf;
    }
    struct Bound {
        fw_cb_arg_t* arg = nullptr;
        std::vector<_sel_range> out_local, in_local;
        std::vector<std::pair<uint32_t, uint32_t>> arp;
    };
    // Binds one procedure to selector blocks with the local ranges given, as the filter load does.
    Bound bindTo(const char* proc, const char* options, const std::vector<_sel_range>& local) {
        uint32_t count = static_cast<uint32_t>(local.size()) + 1;
        std::vector<uint64_t> mem((2 * krange_sel_size(count)) / 8 + 1);
        auto* b = reinterpret_cast<_krange_sel*>(mem.data());
        auto* second = reinterpret_cast<_krange_sel*>(reinterpret_cast<uint8_t*>(mem.data()) + krange_sel_size(count));
        for (_krange_sel* k : {b, second}) {
            k->split = 1;
            k->count = count;
            k->ranges[0] = anyRange();
            for (size_t i = 0; i < local.size(); i++) k->ranges[i + 1] = local[i];
        }
        _krange_sel* s = b;
        fw_aux_request_t* aux = nullptr;
        nat_ranges_t* nat = nullptr;
        Bound r;
        r.arg = fw_bind_procedure("f", 1, proc, options, &s, &aux, &nat);
        _krange_sel* s2 =
            reinterpret_cast<_krange_sel*>(reinterpret_cast<uint8_t*>(s->ranges) + s->count * sizeof(_sel_range));
        for (uint32_t i = s->split; i < s->count; i++) r.out_local.push_back(s->ranges[i]);
        for (uint32_t i = s2->split; i < s2->count; i++) r.in_local.push_back(s2->ranges[i]);
        for (uint32_t i = 0; nat && i < nat->count; i++) r.arp.emplace_back(nat->pairs[i][0], nat->pairs[i][1]);
        fw_free_aux_request(aux);
        nat_ranges_free(nat);
        if (s != b) _ki_kfree(s);
        return r;
    }
    std::vector<std::string> loadTexts() {
        std::vector<std::string> v;
        for (const FwMsg& m : fwMessages())
            if (m.kind == 0) v.push_back(m.text);
        return v;
    }
};

}  // namespace pt
