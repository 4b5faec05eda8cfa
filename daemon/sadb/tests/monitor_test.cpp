// Bridge modules 3 and 18 through a running bridge server and a real client.
#include <arpa/inet.h>

#include "cmdlink/client.h"
#include "cmdlink/server_sender.h"
#include "cmdlink/stream.h"
#include "ike/ike_interface.h"
#include "kernel/kern_calls.h"
#include "kt/wait.h"
#include "sadb/sadb_monitor.h"
#include "recording_ike.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;
using st::BundleSpec;
using st::insert_bundle;

// The administrator check of the bridge: grants module 3's commands while allowed.
class Auth : public CommandListener {
public:
    Auth() : CommandListener(21) {}
    ~Auth() override { DelCommandListener(this); }
    bool ExecCommand(BridgeSession&, long command, const std::string&, std::string&) override {
        return (command == 0 || command == 1) && allow.load();
    }
    std::atomic<bool> allow{false};
};

// Kernel counters: inbound packets = SA index, outbound packets = SA index + 1000.
bool fake_in_stat(uint32_t sa_idx, uint8_t* out) {
    memset(out, 0, IN_STAT_SIZE);
    const uint64_t v = sa_idx;
    memcpy(out, &v, 8);
    return true;
}
bool fake_out_stat(uint32_t sa_idx, uint8_t* out) {
    memset(out, 0, OUT_STAT_SIZE);
    const uint64_t v = sa_idx + 1000;
    memcpy(out, &v, 8);
    return true;
}

class Monitor : public st::SadbTest {
protected:
    void SetUp() override {
        st::SadbTest::SetUp();
        kernel_in_stat_get = fake_in_stat;
        kernel_out_stat_get = fake_out_stat;
        lp_sadb_set_ike_interface(&requests);
        AddCommandListener(&auth);
        IPsecSAInfoCmdListener_init();
        BridgeServerSide_init();
        // The server accepts once its listening socket is up.
        ASSERT_TRUE(kt::eventually([this] {
            session = CommandSender::Instance().OpenNewSession("sadb monitor test", RW_MODE_TIMEOUT);
            return session != nullptr;
        })) << "bridge server did not start";
    }
    void TearDown() override {
        if (session != nullptr) CommandSender::Instance().CloseSession(session);
        BridgeServerSide_finit();
        IPsecSAInfoCmdListener_finit();
        DelCommandListener(&auth);
        lp_sadb_set_ike_interface(nullptr);
        kernel_in_stat_get = mrv_in_sa_stat_get;
        kernel_out_stat_get = mrv_out_sa_stat_get;
        st::SadbTest::TearDown();
    }
    bool send(ModuleIdType module, long command, const std::string& payload, std::string* reply) {
        reply->clear();
        return session->__SendCommand(module, command, payload.data(), (unsigned)payload.size(), reply);
    }
    static std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
    std::pair<std::vector<uint32_t>, std::vector<uint32_t>> list() {
        std::string reply;
        EXPECT_TRUE(send(3, 12, "", &reply));
        std::vector<uint32_t> created, deleted;
        CommandStreamIn in(reply);
        in >> created >> deleted;
        EXPECT_EQ(in.remaining(), 0u);
        return {created, deleted};
    }
    // Module 18: (next row index, end flag, column bytes).
    struct Row {
        uint32_t index;
        uint8_t end;
        std::string value;
    };
    Row row(long command, uint32_t from) {
        std::string reply;
        EXPECT_TRUE(send(18, command, u32(from), &reply));
        Row r{};
        EXPECT_GE(reply.size(), 5u);
        if (reply.size() < 5) return r;
        memcpy(&r.index, reply.data(), 4);
        r.end = (uint8_t)reply[4];
        if (reply.size() >= 9) r.value = reply.substr(9);
        return r;
    }

    st::RecordingIke requests;
    Auth auth;
    BridgeSession* session = nullptr;
};

TEST_F(Monitor, StatisticsRecordsAndTheListProtocol) {
    std::string reply;
    ASSERT_TRUE(send(3, 5, "", &reply));
    EXPECT_EQ(reply.size(), 24u);
    sa_bundle_t* a = insert_bundle({0x100, 0x200, 0x300, 0x400}, 0x55);
    const uint32_t a_index = a->index;
    EXPECT_TRUE(send(3, 8, "", &reply));
    EXPECT_TRUE(reply.empty());
    EXPECT_FALSE(send(3, 99, "", &reply));

    ASSERT_TRUE(send(3, 5, "", &reply));
    ASSERT_EQ(reply.size(), 24u);
    uint32_t counts[4];
    uint64_t created;
    memcpy(counts, reply.data(), 16);
    memcpy(&created, reply.data() + 16, 8);
    EXPECT_EQ(counts[0], 1u);  // ESP pairs
    EXPECT_EQ(counts[1], 1u);  // AH pairs
    EXPECT_EQ(counts[3], 1u);  // bundles
    EXPECT_EQ(created, 1u);

    // The record for a 4-byte and an 8-byte id is the same; 5 to 7 bytes are a stream error.
    std::string four, eight;
    ASSERT_TRUE(send(3, 14, u32(a_index), &four));
    ASSERT_TRUE(send(3, 14, u32(a_index) + u32(0), &eight));
    EXPECT_EQ(four, eight);
    uint64_t saref;
    memcpy(&saref, four.data(), 8);
    EXPECT_EQ(saref, 0x55u);
    EXPECT_FALSE(send(3, 14, u32(777), &reply));
    BridgeSession local(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    std::string out;
    EXPECT_THROW((void)sa_listener()->ExecCommand(local, 14, u32(a_index) + "xy", out), CommandStreamError);
    sa_listener()->OnCloseSession(&local);

    // First list: every bundle; then only what changed.
    EXPECT_EQ(list().first, (std::vector<uint32_t>{a_index}));
    sa_bundle_t* b = insert_bundle({0x101, 0x201}, 0x55);
    const uint32_t b_index = b->index;
    const _destroyed_sa_info out_sa = st::destroyed(a->esp->out.sa_idx), in_sa = st::destroyed(a->esp->in.sa_idx);
    LPSADB_sa_destroyed_wrapper(&out_sa);
    LPSADB_sa_destroyed_wrapper(&in_sa);
    const _destroyed_sa_info ah_out = st::destroyed(a->ah->out.sa_idx), ah_in = st::destroyed(a->ah->in.sa_idx);
    LPSADB_sa_destroyed_wrapper(&ah_out);
    LPSADB_sa_destroyed_wrapper(&ah_in);
    const auto changes = list();
    EXPECT_EQ(changes.first, (std::vector<uint32_t>{b_index}));
    EXPECT_EQ(changes.second, (std::vector<uint32_t>{a_index}));
    const auto none = list();
    EXPECT_TRUE(none.first.empty() && none.second.empty());
    // A stream error fails the command (the server then ends the connection).
    EXPECT_FALSE(send(3, 14, u32(b_index) + "xy", &reply));
}

TEST_F(Monitor, DeletionGoesThroughIkeAndKillsWhenIkeRefuses) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200, 0, 0, 0x0301, 0x0402}, 0x66);
    const uint32_t index = a->index;
    std::string reply;
    EXPECT_FALSE(send(3, 7, u32(index), &reply)) << "no administrator check passed";
    EXPECT_TRUE(requests.calls.empty());
    EXPECT_TRUE(st::kills().empty());
    EXPECT_FALSE(send(3, 16, u32(index), &reply));
    EXPECT_TRUE(requests.calls.empty());

    auth.allow = true;
    EXPECT_TRUE(send(3, 7, u32(index), &reply));
    EXPECT_EQ(requests.calls,
              (std::vector<std::string>{"delete 66 proto 1 spi 100 reason 1", "delete 66 proto 2 spi 301 reason 1"}));
    EXPECT_TRUE(st::kills().empty());

    requests.calls.clear();
    requests.accept_delete = false;
    EXPECT_TRUE(send(3, 7, u32(index), &reply));
    EXPECT_EQ(requests.calls.size(), 2u);
    EXPECT_EQ(st::kills(), (std::vector<uint32_t>{a->esp->in.sa_idx, a->esp->out.sa_idx, a->ipcomp->in.sa_idx,
                                                  a->ipcomp->out.sa_idx}));
    EXPECT_TRUE(send(3, 7, u32(999), &reply)) << "an unknown bundle is no failure";

    requests.calls.clear();
    EXPECT_TRUE(send(3, 16, u32(index), &reply));
    EXPECT_EQ(requests.calls, (std::vector<std::string>{"rekey 66 filter 7 rule 9 spis 0 100 301 reason 1"}));
}

TEST_F(Monitor, APairWithoutItsOutboundSaShowsTheKeptCountersAndStatus2) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200}, 0x77);
    const _destroyed_sa_info gone = st::destroyed(a->esp->out.sa_idx, {42});
    LPSADB_sa_destroyed_wrapper(&gone);
    std::string rec;
    ASSERT_TRUE(send(3, 14, u32(a->index), &rec));
    // Skip to the ESP pair block: saref, identity, endpoints, two selector lists,
    // address, three strings, DF, TOS, AH flag.
    size_t pos = 8;
    auto u32at = [&rec](size_t p) {
        uint32_t v;
        memcpy(&v, rec.data() + p, 4);
        return v;
    };
    pos += 4 + u32at(pos);
    pos += 20;
    pos += 4 + 16 * u32at(pos);
    pos += 4 + 16 * u32at(pos);
    pos += 4;
    for (int i = 0; i < 3; ++i) pos += 4 + u32at(pos);
    pos += 4 + 2;
    ASSERT_EQ(rec[pos], 0) << "no AH pair";
    ++pos;
    ASSERT_EQ(rec[pos], 1) << "an ESP pair";
    ++pos;
    EXPECT_EQ(u32at(pos), a->esp->index);
    pos += 4;
    pos += 4 + u32at(pos);          // rule text
    EXPECT_EQ(u32at(pos), 0x100u);  // inbound SPI
    pos += 4 * 6 + 8 * 2 + 4;       // SPIs, rekey, created, times, bytes, log level
    ASSERT_EQ(rec[pos], 1) << "inbound counters from the kernel";
    uint64_t packets;
    memcpy(&packets, rec.data() + pos + 1, 8);
    EXPECT_EQ(packets, a->esp->in.sa_idx);
    pos += 1 + IN_STAT_SIZE;
    ASSERT_EQ(rec[pos], 1) << "outbound counters kept";
    memcpy(&packets, rec.data() + pos + 1, 8);
    EXPECT_EQ(packets, 42u);
    pos += 1 + OUT_STAT_SIZE;
    EXPECT_EQ(u32at(pos), 0u);      // inbound status: alive
    EXPECT_EQ(u32at(pos + 4), 2u);  // outbound status: gone from the kernel
}

// Each selector of the record: kind, protocol, 2 bytes, both addresses, then
// the two ports, or for ICMP the bytes first type, first code, last type, last code.
TEST_F(Monitor, SelectorsOfTheRecordByteByByteWithIcmpTypeBeforeCode) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200}, 0x77);
    IkeSingleTrSel icmp;
    icmp.kind = IkeSingleTrSel::SUBNET;
    icmp.protocol = 1;
    icmp.first = 0x0A010000;
    icmp.second = 0xFFFF0000;
    icmp.portFrom = 8 << 8 | 0;   // echo request, code 0
    icmp.portTo = 13 << 8 | 255;  // timestamp, any code
    IkeSingleTrSel tcp;
    tcp.kind = IkeSingleTrSel::RANGE;
    tcp.protocol = 6;
    tcp.first = 0xC0A80001;
    tcp.second = 0xC0A800FF;
    tcp.portFrom = 80;
    tcp.portTo = 443;
    {
        write_lock_t lock;
        a->trsel.first[1] = icmp;  // the peer's side
        a->trsel.further[1].clear();
        a->trsel.further[1].push_back(tcp);
        a->trsel.first[0] = tcp;
        a->trsel.further[0].clear();
    }
    std::string rec;
    ASSERT_TRUE(send(3, 14, u32(a->index), &rec));
    size_t pos = 8;
    uint32_t n;
    memcpy(&n, rec.data() + pos, 4);
    pos += 4 + n + 20;
    ASSERT_GE(rec.size(), pos + 4 + 2 * 16 + 4 + 16);
    memcpy(&n, rec.data() + pos, 4);
    EXPECT_EQ(n, 2u) << "the peer's main selector and one more";
    pos += 4;
    auto expect = [&rec](size_t at, const IkeSingleTrSel& sel, const std::vector<uint8_t>& ports) {
        EXPECT_EQ((uint8_t)rec[at], sel.kind);
        EXPECT_EQ((uint8_t)rec[at + 1], sel.protocol);
        uint32_t first, second;
        memcpy(&first, rec.data() + at + 4, 4);
        memcpy(&second, rec.data() + at + 8, 4);
        EXPECT_EQ(first, sel.first);
        EXPECT_EQ(second, sel.second);
        EXPECT_EQ(std::vector<uint8_t>(rec.begin() + at + 12, rec.begin() + at + 16), ports);
    };
    expect(pos, icmp, {8, 0, 13, 255});
    const uint16_t ports[2] = {80, 443};
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(ports);
    expect(pos + 16, tcp, std::vector<uint8_t>(raw, raw + 4));
    memcpy(&n, rec.data() + pos + 32, 4);
    EXPECT_EQ(n, 1u);
    expect(pos + 36, tcp, std::vector<uint8_t>(raw, raw + 4));
}

TEST_F(Monitor, SnmpRowsStrictlyIncreaseAndTheWalkEnds) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200, 0x300, 0x400, 0x0501, 0x0602}, 1, IkeIpPort(0x0A000002, 500));
    a->remote = IkeIpPort(0x0A000002, 500);
    BundleSpec spec{0x101, 0x201};
    spec.shared_ipcomp = a->ipcomp;
    sa_bundle_t* b = insert_bundle(spec, 1);
    sa_bundle_t* c = insert_bundle({0x102, 0x202}, 1);
    // c's outbound SA is gone: its pair is no row.
    const _destroyed_sa_info gone = st::destroyed(c->esp->out.sa_idx);
    LPSADB_sa_destroyed_wrapper(&gone);

    std::string reply;
    ASSERT_TRUE(send(18, 300, "", &reply));
    uint32_t bundles;
    memcpy(&bundles, reply.data(), 4);
    EXPECT_EQ(bundles, 3u);

    Row first = row(279, 0);
    EXPECT_EQ(first.index, a->ah->index);
    EXPECT_EQ(first.end, 0);
    EXPECT_EQ(first.value, u32(a->ah->index));
    EXPECT_EQ(row(285, 0).value, u32(1));
    const uint32_t remote = htonl(0x0A000002);
    EXPECT_EQ(row(284, 0).value, u32(remote));
    EXPECT_EQ(row(286, 0).value, "00030000 / 00040000");
    uint64_t v;
    std::string in_packets = row(290, 0).value;
    ASSERT_EQ(in_packets.size(), 8u);
    memcpy(&v, in_packets.data(), 8);
    EXPECT_EQ(v, a->ah->in.sa_idx);
    std::string out_packets = row(289, 0).value;
    memcpy(&v, out_packets.data(), 8);
    EXPECT_EQ(v, a->ah->out.sa_idx + 1000u);

    // The walk as an SNMP agent drives it: each answer's index is the next request's.
    auto walk = [&] {
        std::vector<uint32_t> rows;
        uint32_t from = 0;
        for (int guard = 0; guard < 20; ++guard) {
            Row r = row(279, from);
            if (r.end) break;
            EXPECT_GT(r.index, from) << "rows strictly increase";
            rows.push_back(r.index);
            from = r.index;
        }
        return rows;
    };
    EXPECT_EQ(walk(), (std::vector<uint32_t>{a->ah->index, a->esp->index, a->ipcomp->index, b->esp->index}));

    // a goes: its IPcomp pair moves to b and becomes a row of b (b's index * 4 + 3).
    sa_pair_t* comp = a->ipcomp;
    for (sa_pair_t* p : {a->ah, a->esp}) {
        const _destroyed_sa_info o = st::destroyed(p->out.sa_idx), i = st::destroyed(p->in.sa_idx);
        LPSADB_sa_destroyed_wrapper(&o);
        LPSADB_sa_destroyed_wrapper(&i);
    }
    ASSERT_EQ(comp->bundle, b);
    const std::vector<uint32_t> rows = walk();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], b->esp->index);
    EXPECT_EQ(rows[1], b->index * 4 + 3) << "a shared pair is a row of its present owner";
    Row end = row(279, rows[1]);
    EXPECT_EQ(end.end, 1);
    EXPECT_EQ(end.index, 0u);
    EXPECT_FALSE(send(18, 279, "abc", &reply)) << "the row index is exactly 4 bytes";
    EXPECT_FALSE(send(18, 280, u32(0), &reply)) << "an unknown column with a row to answer";
}

}  // namespace
