// SA contexts as the daemon serializes them, the module loaded with a daemon
// attached over the in-process device, and kernel algorithm instances.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "kdev/kdev.h"
#include "pktcore/cp_kernel.h"
#include "pktcore/cp_template.h"
#include "pktcore/pktcore_dev.h"
#include "pktcore/pmodule.h"
#include "pktcore/sadb.h"

namespace st {

using pt::Bytes;

// Little-endian record writer.
struct Writer {
    // Grows at the end with each call, so the order of the calls is the layout of the record. It
    // is open to callers: delRequest pads it with zeros directly.
    Bytes b;
    Writer& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first. A port already turned by wirePort comes out in network order on a
    // little-endian host: 4500 is 0x1194, turned 0x9411, written as 11 94.
    Writer& u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Writer& u32(uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The low word goes first, so 0x100000000 is written as four zero bytes followed by 01 00 00
    // 00.
    Writer& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    // Appends raw bytes without a length in front. Where the reader needs one, as for the SA's
    // name, the caller writes it first.
    Writer& bytes(const void* p, size_t n) {
        b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        return *this;
    }
};

// An address as a header carries it, read the way the module keeps it.
inline uint32_t wireAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t v[4] = {a, b, c, d};
    return ki_load_le32(v);
}
inline uint16_t wirePort(uint16_t port) { return ki_htons(port); }
// An SPI as a header carries it (big-endian number), as the module keeps it.
inline uint32_t wireSpi(uint32_t spi) {
    // Stores big-endian and loads little-endian: 0x1000 becomes the bytes 00 00 10 00 and then the
    // number 0x00100000. Tests must pass SPIs through here before comparing them with what the
    // module holds or reports.
    uint8_t v[4];
    ki_store_be32(v, spi);
    return ki_load_le32(v);
}

// One SA context in its serialized form (what follows protocol and kind).
struct SaSpec {
    // Chooses the layout as well as the protocol: '2' ends with cipher and integrity fields, '3'
    // with integrity alone, 'l' with one compression handle and no window word at the front.
    char proto = '2';
    bool inbound = true;
    uint32_t window = 64;
    // Replay mode 1, integrity mode 2 and the leader bit. Mode 1 needs a non-zero window and a
    // non-zero ICV needs an integrity mode, so a test that edits one of these fields has to keep
    // its partner in step.
    uint32_t flags = (1u << SA_F_REPLAY_SHIFT) | (2u << SA_F_INTEG_SHIFT) | SA_F_LEADER;
    uint32_t idx = 1, spi = wireSpi(0x1000);
    uint32_t dpd = 0;
    // Specs that leave this alone share one IKE SA reference and so one IKE record in the
    // database.
    uint64_t ike = 0x100;
    uint32_t peer = wireAddr(192, 0, 2, 1);
    uint16_t peer_port = 0;
    // Seconds counted from the moment of installation: with hard = 3600 the group ends at now +
    // 3600. Both at 0 mean no time lifetime.
    uint32_t soft = 0, hard = 0;
    uint64_t soft_bytes = 0, hard_bytes = 0;
    uint8_t log = 0;
    bool has_name = true;
    std::string name = "AES-CBC / HMAC-SHA1";
    uint8_t identity[20] = {1, 2, 3};
    uint8_t tos = 0;
    uint16_t local_port = 0;
    uint32_t local = wireAddr(192, 0, 2, 2);
    uint32_t icfg = 0, orig_src = 0, orig_dst = 0;
    int selectors = -1;   // -1: present exactly for inbound
    int force_kind = -1;  // kind bits other than the direction's
    // One range per side from the lowest to the highest address and word, so the default selectors
    // match any flow.
    std::vector<krange_sel_t> src{{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}}, dst{{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    uint16_t block = 16, iv = 16, icv = 12;
    // Instance handles. They start at 0, which names no instance, so an ESP or AH spec has to be
    // given real handles before it can be installed.
    uint64_t cipher = 0, integ = 0, comp = 0;

    // Replaces whatever kind bits flags holds. force_kind wins over the direction, which lets a
    // test send kind bits that contradict the rest of the request.
    uint32_t kindFlags() const {
        uint32_t kind = force_kind >= 0 ? static_cast<uint32_t>(force_kind) : inbound ? SA_KIND_IN : SA_KIND_OUT;
        return (flags & ~SA_KIND_MASK) | kind;
    }

    Bytes body() const {
        Writer w;
        // The window slot is present for outbound contexts too, filled with a fixed word instead
        // of the window. Later fields thus have the same offsets in both directions; the 'l' form
        // has no slot.
        if (proto != 'l') w.u32(inbound ? window : 0xDEADBEEF);
        w.u32(kindFlags()).u32(idx).u32(spi);
        w.u32(dpd).u64(ike).u32(peer).u16(peer_port);
        w.u32(soft).u32(hard).u64(soft_bytes).u64(hard_bytes).u8(log);
        // A presence byte, then a 32-bit length and the characters without a terminator. When the
        // byte is 0 the identity follows at once, so later offsets depend on the name.
        w.u8(has_name ? 1 : 0);
        if (has_name) w.u32(static_cast<uint32_t>(name.size())).bytes(name.data(), name.size());
        w.bytes(identity, sizeof identity);
        w.u8(tos).u16(local_port).u32(local).u32(icfg).u32(orig_src).u32(orig_dst);
        // Without an override, selectors follow the direction. Forcing 0 on an inbound spec or 1
        // on an outbound one gives a record that the import refuses.
        bool sel = selectors < 0 ? inbound : selectors != 0;
        w.u8(sel ? 1 : 0);
        if (sel) {
            // The total comes first and the source count second; the number of destination ranges
            // is the difference. The defaults write 2 and 1.
            w.u32(static_cast<uint32_t>(src.size() + dst.size())).u32(static_cast<uint32_t>(src.size()));
            // Source ranges precede destination ranges, which is what makes the source count
            // enough to split them. A range takes 16 bytes.
            for (const auto* side : {&src, &dst})
                for (const auto& r : *side) w.u32(r.lo_addr).u32(r.lo_word).u32(r.hi_addr).u32(r.hi_word);
        }
        // The algorithm tail must end the record exactly: 22 bytes for '2', 10 for '3', 8 for 'l'.
        // One byte more or less is refused.
        if (proto == '2') w.u16(block).u16(iv).u16(icv).u64(cipher).u64(integ);
        if (proto == '3') w.u16(icv).u64(integ);
        if (proto == 'l') w.u64(comp);
        return w.b;
    }
    Bytes request() const {
        // Two bytes go in front of the body: the protocol, and 0 for inbound or 1 for outbound.
        // The second follows inbound and ignores force_kind, so the two can disagree on purpose.
        Bytes r{static_cast<uint8_t>(proto), static_cast<uint8_t>(inbound ? 0 : 1)};
        Bytes b = body();
        r.insert(r.end(), b.begin(), b.end());
        return r;
    }
};

// The 96-byte delayed-delete form.
inline Bytes delRequest(char proto, uint32_t idx, uint32_t spi, uint64_t ike, uint32_t expiry) {
    Writer w;
    w.u8(static_cast<uint8_t>(proto)).u8(2);
    // The fields follow the order of SaSpec::body without the window, and expiry lands in the hard
    // slot. The lifetime test passes it as an absolute second, unlike the relative seconds of
    // SaSpec.
    w.u32(SA_KIND_DEL).u32(idx).u32(spi).u32(0).u64(ike).u32(wireAddr(192, 0, 2, 1)).u16(0).u32(0).u32(expiry);
    // The fields above take 38 bytes, and 58 zeros bring them to 96. With the protocol and kind
    // bytes the request is 98 bytes long.
    w.b.resize(w.b.size() + 58, 0);
    return w.b;
}

// Opens a kernel algorithm instance as user space does (the open command);
// returns its handle, 0 on failure.
inline uint64_t openInstance(const CP_ALG_INFO& info, const uint64_t slots[6], const Bytes& key, bool multicore) {
    CP_ATTRIBUTE a{};
    a.type = CP_ATTR_KEY;
    a.flags = multicore ? CP_ATTR_FLAG_MULTICORE : 0;
    a.value = const_cast<uint8_t*>(key.data());
    // The length field has 16 bits, so keys must stay below 65536 bytes.
    a.len = static_cast<uint16_t>(key.size());
    // An empty key still needs a template when multicore is set, since the flag travels on the key
    // attribute. With neither, t stays 0 and the request ends after the slots.
    bool tmpl = !key.empty() || multicore;
    uint32_t t = tmpl ? GetTemplateSizeWithAlignment(&a, 1, 8) : 0;
    // The reply is written over the request, so the buffer has to hold the larger of the two.
    Bytes buf(std::max<size_t>(180 + t, 8 + 4 + CP_K2U_OPEN_REPLY));
    // The two header words are the length of the input behind them and the room available there.
    // 172 is 124 bytes of algorithm description plus six 8-byte slots; the template follows at 8 +
    // 172 = 180.
    Serialize2(buf.data(), 172 + t, static_cast<uint32_t>(buf.size()) - 8);
    cp_alg_info_encode(buf.data() + 8, &info);
    for (int i = 0; i < 6; i++)
        Serialize2(buf.data() + 8 + 124 + 8 * i, static_cast<uint32_t>(slots ? slots[i] : 0),
                   static_cast<uint32_t>(slots ? slots[i] >> 32 : 0));
    if (t) {
        uint32_t cap = t;
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(SerializeTemplate(buf.data() + 180, &cap, &a, 1), CP_OK);
    }
    if (cpm_drv_process_command(CP_K2U_OPEN, buf.data()) != 1) return 0;
    uint32_t lo, hi;
    // The handle lies 10 bytes into the buffer, 2 bytes behind the 8-byte header, low word first.
    DeSerialize2(buf.data() + 10, &lo, &hi);
    return lo | static_cast<uint64_t>(hi) << 32;
}

// The module's own algorithms (NULL, deflate, LZS).
inline uint64_t openBuiltin(uint32_t id, bool multicore = true) {
    CP_ALG_INFO info{};
    info.Id = id;
    // NULL is opened as a cipher even where a test goes on to name the instance as an SA's
    // integrity algorithm.
    info.Type = id == CP_ALG_NULL ? CP_TYPE_CIPHER : CP_TYPE_COMPRESSION;
    info.Mode = CP_MODE_PLAIN;
    strcpy(info.Name, id == CP_ALG_NULL ? "NULL" : id == CP_ALG_LZS ? "LZS" : "DEFLATE");
    return openInstance(info, nullptr, {}, multicore);
}

inline uint32_t closeInstance(uint64_t handle) {
    // Two header words and the two halves of the handle fill the 16 bytes exactly. The answer's
    // second word is the status, which is returned in place of the command's own result.
    uint8_t buf[16];
    Serialize4(buf, 8, 8, static_cast<uint32_t>(handle), static_cast<uint32_t>(handle >> 32));
    cpm_drv_process_command(CP_K2U_CLOSE, buf);
    uint32_t len, status;
    DeSerialize2(buf, &len, &status);
    return status;
}

inline const std::vector<const char*>& saAppProcs() {
    // The position in this list is the procedure number that events() returns: 8 is the destroyed
    // report, 9 the invalid SPI, 10 a packet for a delayed-delete marker. Inserting or reordering
    // names shifts those numbers under the tests.
    static const std::vector<const char*> procs = {"mrv_sa_start_dpd_wrapper",
                                                   "mrv_sa_stop_dpd_wrapper",
                                                   "mrv_sa_esp_udp_peer_changed_wrapper",
                                                   "mrv_ike_sa_ref_updated_wrapper",
                                                   "mrv_group_soft_trf_expired_wrapper",
                                                   "mrv_group_soft_seq_expired_wrapper",
                                                   "mrv_group_soft_lifetime_expired_wrapper",
                                                   "mrv_group_hard_expired_wrapper",
                                                   "mrv_sa_destroyed_wrapper",
                                                   "mrv_invalid_spi_wrapper",
                                                   "mrv_del_sa_pkt_wrapper",
                                                   "mrv_del_sa_expired_wrapper"};
    return procs;
}

// The module loaded into the test process, a daemon attached over the
// in-process device with sa_app offered (procedure i as daemon procedure i).
class SadbModule : public pt::Capture {
protected:
    std::string path;
    // -1 means not open. TearDown relies on it, because gtest runs TearDown even when an assertion
    // has stopped SetUp halfway.
    int w = -1, r = -1;

    void SetUp() override {
        load();
        char p[512];
        ASSERT_TRUE(kdev_device_path("pktcore", p, sizeof p));
        path = p;
        ASSERT_EQ(kdev_register_inproc(p, &pktcore_dev_ops), 0);
        w = kdev_open(p, O_WRONLY);
        ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, w), 0);
        r = kdev_open(p, O_RDONLY);
        // The reader is attached to the writer's descriptor. From here on, calls go in through w
        // and the module's events come out through r.
        ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, w), 0);
        ASSERT_EQ(pt::offer(w, pt::modInfo("app_wrap", {"dropped_count_wrapper"}, 0)), 0);
        ASSERT_EQ(pt::offer(w, pt::modInfo("sa_app", saAppProcs(), 1)), 0);
        ASSERT_EQ(pt::callProc(w, "kern_wrap", "set_daemon_wrapper", {}, 400), 0);
    }
    void TearDown() override {
        // Undoes SetUp backwards: both descriptors close before the device is unregistered, and
        // the base class ends last.
        if (r >= 0) kdev_close(r);
        if (w >= 0) kdev_close(w);
        r = w = -1;
        if (!path.empty()) kdev_unregister_inproc(path.c_str());
        pt::Capture::TearDown();
    }
    // Installs through the daemon's call: 0 installed, -1 refused.
    long install(const Bytes& request) { return pt::callProc(w, "mrv_sa", "mrv_sadb_add_sa_wrapper", request, 0); }
    long install(const SaSpec& s) { return install(s.request()); }
    // Events queued for the daemon: (procedure, payload).
    std::vector<std::pair<uint32_t, Bytes>> events() {
        // Drains the queue until the device reports nothing waiting. Tests therefore also call it
        // and ignore the result, to discard earlier events before the step they measure.
        std::vector<std::pair<uint32_t, Bytes>> out;
        while (kdev_ioctl(r, KAPI_IOCTL_TOP_SIZE, 0) > 0) {
            Bytes b(70000);
            long n = kdev_read(r, b.data(), b.size());
            // A message starts with a 4-byte word, so a shorter read or an error ends the drain.
            if (n < 4) break;
            b.resize(static_cast<size_t>(n));
            // The procedure number is the upper half of the leading word: 0x00080001 would give 8.
            // The payload starts behind that word.
            out.emplace_back(ki_load_le32(b.data()) >> 16, Bytes(b.begin() + 4, b.end()));
        }
        return out;
    }
};

// A packet buffer holding an IPv4 packet, with room around it.
inline pcap_data_t* packetBuffer(const Bytes& b, uint32_t head = 64, uint32_t tail = 0) {
    pcap_data_t* s = ki_alloc_skb(static_cast<uint32_t>(head + b.size() + tail), 1);
    // Headroom must be reserved while the buffer is still empty, before the put below places the
    // data. The caller owns the result and frees it with ki_kfree_skb.
    ki_skb_reserve(s, head);
    memcpy(ki_skb_put(s, static_cast<uint32_t>(b.size())), b.data(), b.size());
    ki_skb_reset_network_header(s);
    return s;
}

// Copies the whole packet out from offset 0, so a test can compare contents without depending on
// how the buffer stores them.
inline Bytes packetBytes(const pcap_data_t* p) {
    Bytes v(_pcap_packet_size(p));
    _pcap_copy_bits(p, 0, v.data(), static_cast<uint32_t>(v.size()));
    return v;
}

}  // namespace st
