// IKEv1 fragmentation: the split of an outgoing message by the size rule
// (tshark reads the fragments and puts them together again), the store
// that rebuilds a message from its fragments in any order with its
// refusals and limits, and the exchange's receive path around it (only
// with the vendor ID agreed; events 37, 38, 43 and 63).
#include <gtest/gtest.h>
#include <string.h>

#include "ike/ike1_fragment.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike/ike_vid.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "kt/support.h"

using namespace ikt;

namespace {

constexpr uint32_t kFragVid = 1u << (IKE_VID_FRAGMENTATION - 1);

// An IKEv1 message of that IKE length (header included): one NONCE
// payload of counting bytes, the flags given.
Bytes message(uint32_t length, uint8_t flags = 0) {
    Bytes body(length - 28 - 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = (uint8_t)(i * 7 + 1);
    Bytes m = Builder(0x10, 2, flags, 0).payload(IKE1_PLD_NONCE, body).done();
    for (int i = 0; i < 16; ++i) m[i] = (uint8_t)(0xA0 + i);
    return m;
}

// The message split as the send path splits it; each datagram as it goes
// (from its IKE header).
std::vector<Bytes> split(const Bytes& m, bool* didSplit = nullptr) {
    IkeOutMessage out;
    Bytes buffer(IKE_NON_ESP_MARKER_SIZE, 0);
    buffer.insert(buffer.end(), m.begin(), m.end());
    out.assign(buffer.data(), (uint32_t)buffer.size());
    const bool made = fragmentMessage(out, false);
    if (didSplit != nullptr) *didSplit = made;
    std::vector<Bytes> grams;
    grams.emplace_back(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size());
    for (const IkeOutMessage::Fragment& f : out.fragments)
        grams.emplace_back(f.bytes.begin() + IKE_NON_ESP_MARKER_SIZE, f.bytes.end());
    EXPECT_EQ(made ? grams.size() : 0u, out.fragmentCount);
    return grams;
}

// 548 bytes with the marker go whole, 549 in two; a message of 1020 in
// three of 508, 508 and 4 data bytes. Every fragment carries the header
// (encryption bit cleared), one FRAGM payload, numbers from 1, the last
// flag on the last; one ID per message, the next message the next ID; the
// data in order is the message.
TEST(Fragment1, SplitBySize) {
    struct Case {
        uint32_t ikeLength;
        std::vector<uint32_t> data;  // data bytes per fragment (empty: whole)
    } cases[] = {
        {544, {}},
        {545, {508, 37}},
        {1020, {508, 508, 4}},
        {1016, {508, 508}},
    };
    uint16_t lastId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ikeLength);
        const Bytes m = message(c.ikeLength, 0x01);
        bool made = false;
        const std::vector<Bytes> grams = split(m, &made);
        EXPECT_EQ(!c.data.empty(), made);
        if (c.data.empty()) {
            EXPECT_EQ(m, grams[0]);
            continue;
        }
        ASSERT_EQ(c.data.size(), grams.size());
        Bytes joined;
        for (size_t k = 0; k < grams.size(); ++k) {
            SCOPED_TRACE(k + 1);
            const Bytes& g = grams[k];
            EXPECT_EQ(0, memcmp(g.data(), m.data(), 16)) << "cookies";
            EXPECT_EQ(IKE1_PLD_FRAGM, g[16]);
            EXPECT_EQ(m[17], g[17]);
            EXPECT_EQ(m[18], g[18]);
            EXPECT_EQ(0, g[19] & 0x01) << "no encryption bit";
            EXPECT_EQ(36 + c.data[k], ikeGet32(&g[24])) << "IKE length";
            EXPECT_EQ(g.size(), ikeGet32(&g[24]));
            EXPECT_EQ(0, g[28]) << "only payload";
            EXPECT_EQ(8 + c.data[k], ikeGet16(&g[30]));
            const uint16_t id = ikeGet16(&g[32]);
            if (k == 0) {
                EXPECT_EQ((uint16_t)(lastId + 1), id) << "the next ID" << (lastId == 0 ? " (first: any)" : "");
                lastId = id;
            } else {
                EXPECT_EQ(lastId, id);
            }
            EXPECT_EQ(k + 1, g[34]) << "number";
            EXPECT_EQ(k + 1 == grams.size() ? 1 : 0, g[35]) << "last flag";
            joined.insert(joined.end(), g.begin() + 36, g.end());
        }
        EXPECT_EQ(m, joined);
    }
}

// tshark reads each fragment (ID, number, last) and puts the message
// together again from them.
TEST(Fragment1, TsharkReadsTheFragments) {
    KT_REQUIRE_PROGRAM("tshark");
    const std::vector<Bytes> grams = split(message(1020));
    ASSERT_EQ(3u, grams.size());
    const std::string dir = kt::makeTempDir("kfrag1");
    writePcap(dir + "/f.pcap", grams);
    const auto rows = tsharkColumns({"tshark", "-r", dir + "/f.pcap", "-T", "fields", "-E", "separator=/t"},
                                    {"isakmp.frag.packetid", "isakmp.frag.seq", "isakmp.frag.last",
                                     "isakmp.fragment.count", "isakmp.nonce", "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(3u, rows.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(std::to_string(i + 1), rows[i][1]);
        EXPECT_EQ(i == 2 ? "1" : "0", rows[i][2]);
        EXPECT_EQ("", rows[i][5]) << "malformed";
        EXPECT_EQ(std::string::npos, rows[i][6].find("8388608")) << "error-level item";
    }
    EXPECT_EQ(rows[0][0], rows[2][0]) << "one ID";
    EXPECT_EQ("3", rows[2][3]) << "rebuilt from three";
    EXPECT_EQ(1020u * 2 - 64, rows[2][4].size()) << "the rebuilt message's nonce read";
}

// A received fragment datagram.
struct Frag : Message {
    explicit Frag(const Bytes& b) : Message(b) {}
};

// Feeds the fragments (by number, 1-based, into grams) to one store; the
// results in order, and the rebuilt datagram of the last result 1.
struct Fed {
    std::vector<int> results;
    Bytes rebuilt;
};
Fed feed(Ike1FragmentStore& store, const std::vector<Bytes>& grams, const std::vector<unsigned>& order) {
    Fed f;
    for (unsigned k : order) {
        Frag m(grams.at(k - 1));
        const int r = store.newFragment(&m, m.bytes()[34]);
        f.results.push_back(r);
        if (r == 1) f.rebuilt.assign(m.bytes(), m.bytes() + m.size());
    }
    return f;
}

// Renumbers a fragment (its number byte and, when asked, its last flag).
Bytes renumbered(Bytes g, uint8_t number, int last = -1) {
    g[34] = number;
    if (last >= 0) g[35] = (uint8_t)last;
    return g;
}

// The store: any order; fragments past the last one ignored; a series
// that does not start at 1 or has a gap never completes; a repeat is 2, a
// changed copy replaces the held one; a new ID drops the older fragments.
TEST(Fragment1, StoreRebuildsInAnyOrder) {
    const Bytes m = message(1020);
    const std::vector<Bytes> grams = split(m);
    ASSERT_EQ(3u, grams.size());
    {
        Ike1FragmentStore s;
        const Fed f = feed(s, grams, {3, 1, 2});
        EXPECT_EQ((std::vector<int>{0, 0, 1}), f.results);
        EXPECT_EQ(m, f.rebuilt);
    }
    {
        // 1, 2 (with the last flag) and 4: rebuilt from 1 and 2.
        std::vector<Bytes> g = {grams[0], renumbered(grams[1], 2, 1), grams[2], renumbered(grams[2], 4)};
        Ike1FragmentStore s;
        const Fed f = feed(s, g, {1, 4, 2});
        EXPECT_EQ((std::vector<int>{0, 0, 1}), f.results);
        Bytes two(m.begin(), m.begin() + 1016);
        EXPECT_EQ(two, f.rebuilt);
    }
    {
        // Numbers 2, 3 and 0, 2, 3 never complete.
        std::vector<Bytes> g = {renumbered(grams[0], 0), grams[1], grams[2]};
        Ike1FragmentStore s;
        EXPECT_EQ((std::vector<int>{0, 0}), feed(s, grams, {2, 3}).results);
        Ike1FragmentStore t;
        EXPECT_EQ((std::vector<int>{0, 0, 0}), feed(t, g, {1, 2, 3}).results);
    }
    {
        // An exact repeat is 2; a changed copy replaces the held one.
        Ike1FragmentStore s;
        EXPECT_EQ((std::vector<int>{0, 2}), feed(s, grams, {1, 1}).results);
        std::vector<Bytes> g = grams;
        Bytes changed = grams[0];
        changed[40] ^= 0xFF;
        g.push_back(changed);
        const Fed f = feed(s, g, {4, 2, 3});
        EXPECT_EQ((std::vector<int>{0, 0, 1}), f.results);
        Bytes expect = m;
        expect[4] ^= 0xFF;
        EXPECT_EQ(expect, f.rebuilt);
    }
    {
        // One fragment, number 1 with the last flag: rebuilt at once.
        Ike1FragmentStore s;
        const Fed f = feed(s, {renumbered(grams[2], 1)}, {1});
        EXPECT_EQ((std::vector<int>{1}), f.results);
        EXPECT_EQ(Bytes(m.end() - 4, m.end()), f.rebuilt);
    }
    {
        // A fragment of the next message's ID drops what the older left.
        Ike1FragmentStore s;
        const std::vector<Bytes> next = split(message(1020));
        EXPECT_EQ((std::vector<int>{0, 0}), feed(s, grams, {1, 2}).results);
        EXPECT_EQ((std::vector<int>{0}), feed(s, next, {1}).results);
        EXPECT_EQ(1u, s.held());
        EXPECT_EQ((std::vector<int>{0}), feed(s, grams, {3}).results) << "the old ID again: alone";
        EXPECT_EQ(1u, s.held());
    }
}

// More than 64 fragments, or 64 KiB of data, empties the store and drops
// the fragment (3).
TEST(Fragment1, StoreLimits) {
    const std::vector<Bytes> grams = split(message(1020));
    Ike1FragmentStore s;
    std::vector<Bytes> many;
    for (unsigned k = 2; k <= 66; ++k) many.push_back(renumbered(grams[1], (uint8_t)k));
    for (size_t i = 0; i < many.size(); ++i) {
        Frag f(many[i]);
        const int r = s.newFragment(&f, f.bytes()[34]);
        if (i < 64) {
            EXPECT_EQ(0, r) << i;
        } else {
            EXPECT_EQ(3, r) << i;
        }
    }
    EXPECT_EQ(0u, s.held());
    // 64 KiB: fragments of 4000 data bytes each, the seventeenth too many.
    Bytes big = grams[1];
    big.resize(36 + 4000);
    ikePut32(&big[24], (uint32_t)big.size());
    ikePut16(&big[30], 8 + 4000);
    Ike1FragmentStore t;
    for (unsigned k = 2; k <= 18; ++k) {
        Frag f(renumbered(big, (uint8_t)k));
        EXPECT_EQ(k <= 17 ? 0 : 3, t.newFragment(&f, k)) << k;
    }
}

// The check: at least one data byte, exactly the rest of the message. The
// dump: ID in hex, number, "=" on the last.
TEST(Fragment1, CheckAndDump) {
    const std::vector<Bytes> grams = split(message(1020));
    Bytes g = grams[2];
    Frag ok(g);
    EXPECT_TRUE(checkPldFRAGM(&ok, ok.firstPayload()));
    Bytes longer = g;
    ikePut16(&longer[30], ikeGet16(&longer[30]) - 1);
    Frag bad(longer);
    EXPECT_FALSE(checkPldFRAGM(&bad, bad.firstPayload()));
    Bytes empty(g.begin(), g.begin() + 36);
    ikePut32(&empty[24], 36);
    ikePut16(&empty[30], 8);
    Frag none(empty);
    EXPECT_FALSE(checkPldFRAGM(&none, none.firstPayload()));
    Bytes dumped = g;
    ikePut16(&dumped[32], 42);
    IkeLogBuffer out(3);
    printPldFRAGM(IkePayload(dumped.data() + 28), out, 0, nullptr);
    EXPECT_EQ("(002A:3=){...}", out.text());
}

// The exchange's receive path: a type-132 message is a fragment only with
// the vendor ID agreed; fragments are held (37), repeated (43), the last
// rebuilds the message (38), which then goes on as if received whole and
// turns the SA's fragmentation on (63).
struct V1Sa : FakeSa {
    V1Sa() : FakeSa(IKE_VERSION_1) {}
};
struct X1 : Ike1Exchange {
    explicit X1(IkeSa* sa) : Ike1Exchange(sa, 0, nullptr) { script = kRows; }
    ~X1() override { completed(); }
    uint8_t exchange() const override { return 2; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_MAIN; }
    static const IkeScript kRows[];
};
const IkeScript X1::kRows[] = {ikeStepRow(0x1000 | IKE_ROW_PROT_PLAIN, init_, resp_), ikeStepRow(0xF000, init_, resp_),
                               ikeEndRow()};

TEST(Fragment1, ReceivePath) {
    ike1Host().reset();
    ike1SetFragmentHandlers();
    LogCapture logs(3);
    V1Sa sa;
    sa.logger.level = 3;
    FakeStub stub;
    stub.sa = &sa;
    X1 x(&sa);
    stub.exchange = &x;
    x.stub = &stub;
    const Bytes m = message(1020);
    const std::vector<Bytes> grams = split(m);
    {
        Frag f(grams[0]);
        EXPECT_TRUE(f.checkHeader());
        EXPECT_TRUE(x.preprocess(&f)) << "without the vendor ID: an ordinary message";
        EXPECT_EQ(nullptr, x.fragments);
    }
    auto in = [&](size_t k) {
        auto* f = new Frag(grams[k]);
        f->condVids = kFragVid;  // the exchange's agreed ids, as the engine copies them
        EXPECT_TRUE(f->checkHeader());
        return std::unique_ptr<Frag>(f);
    };
    EXPECT_FALSE(x.preprocess(in(1).get()));
    EXPECT_FALSE(x.preprocess(in(1).get())) << "a repeat";
    EXPECT_FALSE(x.preprocess(in(0).get()));
    EXPECT_EQ(0u, sa.getFlags() & IKE_SA_FRAGMENTING);
    auto last = in(2);
    EXPECT_TRUE(x.preprocess(last.get()));
    EXPECT_EQ(m, Bytes(last->bytes(), last->bytes() + last->size()));
    EXPECT_EQ(IKE1_PLD_NONCE, last->header().nextPayload());
    EXPECT_NE(0u, sa.getFlags() & IKE_SA_FRAGMENTING);
    const std::vector<unsigned> ids = logs.ids();
    auto count = [&](unsigned id) { return std::count(ids.begin(), ids.end(), id); };
    EXPECT_EQ(2, count(37)) << "fragments 2 and 1 held";
    EXPECT_EQ(1, count(43)) << "the repeat";
    EXPECT_EQ(1, count(38)) << "the last";
    EXPECT_EQ(1, count(63)) << "peer activated fragmentation";
    stub.exchange = nullptr;
    x.stub = nullptr;
}

}  // namespace
