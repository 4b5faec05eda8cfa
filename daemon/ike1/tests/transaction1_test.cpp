// The transaction exchange against charon after Main Mode: charon pulls
// its inner address from our address server (REQUEST/REPLY) or takes the
// one we push (SET/ACK); the address server's refusal and its empty answer;
// a reply recrafted with a wrong identifier or an attribute of the wrong
// length. tshark decodes every transaction message.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>

#include "ike/ike1_attr.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_transaction.h"
#include "ike/ike_query.h"
#include "ip4text.h"
#include "quick_mode1_fixture.h"

namespace {

constexpr uint32_t kPoolFirst = 0x0A4D0001;  // 10.77.0.1

std::string dotted(uint32_t a) { return ip4text::format(a); }

// charon starts Main Mode towards us and asks for (pull) or waits for
// (push) its inner address; our address server leases from a small pool.
struct Transaction1Charon : QuickMode1Charon {
    void SetUp() override {
        QuickMode1Charon::SetUp();
        ike1Host().realTransaction = true;
        ike1Host().realInformational = true;
        charon.childExtra = " policies = no\n";
        charon.espProposals = "aes128-sha256";
        host().provideCfg = [this](const IkeId&) {
            ++provided;
            return provide;
        };
        // The peer's lease again, or the next address of the pool.
        host().getCfg = [this](IkeQueryGetIkeCfgParams& q) {
            if (addAttributes) {
                const uint64_t who = q.getPeerIdRef();
                if (leases.count(who) == 0) leases[who] = kPoolFirst + (uint32_t)leases.size();
                uint8_t a[4];
                ikePut32(a, leases[who]);
                q.addParam(IKE_QP_CFG_ATTRIBUTES, 1, a, 4);
                const uint8_t mask[4] = {255, 255, 255, 255};
                q.addParam(IKE_QP_CFG_ATTRIBUTES, 2, mask, 4);
            }
            q.done(0, 0);
        };
    }
    // Main Mode started by charon with those lines in its connection;
    // false unless our responder is established.
    bool establish(const std::string& conn) {
        charon.connExtra = conn;
        if (!charon.load("aes128-sha256-modp2048", kSecret, charon.port())) return false;
        run(false);
        if (ours == nullptr || ours->getState() != IKE_STATE_ESTABLISHED) return false;
        static_cast<Ike1Sa*>(ours)->keys.childFlagMask = 0x7FFFFFFF;
        ref = reference("sha256", 16, 16);
        sent = host().sent.size();
        return true;
    }
    // pump keeps every transaction message (ours: true) and the Quick
    // Mode ones; change may rewrite a datagram of charon's first.
    void note(Bytes d, bool natt, bool mine) override {
        if (natt) d.erase(d.begin(), d.begin() + std::min<size_t>(4, d.size()));
        if (d.size() < 28) return;
        if (d[18] == 6) tx.emplace_back(d, mine);
        if (d[18] == 32) keep(d, false);
    }
    // tshark's reading of the transaction messages with phase 1's key,
    // one row each.
    std::vector<std::vector<std::string>> decoded() {
        std::vector<Bytes> all = wire;
        std::vector<bool> fromCharon = {true, false, true, false, true, false};  // charon began
        for (const auto& m : tx) all.push_back(m.first), fromCharon.push_back(!m.second);
        const std::string pcap = charon.dir + "/tx.pcap";
        writePcap(pcap, all, fromCharon);
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," +
                                (ref.count("key") ? ref.at("key") : std::string());
        auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                  {"isakmp.exchangetype", "isakmp.hash", "isakmp.cfg.type", "isakmp.cfg.identifier",
                                   "isakmp.cfg.attr.internal_ip4_address", "_ws.malformed", "_ws.expert.severity"});
        rows.erase(rows.begin(), rows.begin() + (long)std::min(rows.size(), wire.size()));
        return rows;
    }
    // Every decoded message is a transaction with its HASH, well formed.
    static void wellFormed(const std::vector<std::vector<std::string>>& rows) {
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("transaction message " + std::to_string(i + 1));
            EXPECT_EQ("6", rows[i][0]);
            EXPECT_FALSE(rows[i][1].empty()) << "HASH decrypted";
            EXPECT_EQ("", rows[i][5]) << "malformed";
            EXPECT_EQ(std::string::npos, rows[i][6].find("8388608")) << "error-level item";
        }
    }
    static std::string joined(LogCapture& logs) {
        std::string out;
        for (const std::string& l : logs.lines()) out += l + "\n";
        return out;
    }
    bool configured() const { return (ours->flags & 0x1000000) != 0; }
    // Our message ids of that message (network order).
    static uint32_t midOf(const Bytes& m) {
        uint32_t mid;
        memcpy(&mid, &m[20], 4);
        return mid;
    }
    // charon's answer (ciphertext after the header; IV the last block of our
    // request) rebuilt around another Attribute payload body: HASH(2) over
    // the message ID and the new payload with SKEYID_a, padded, encrypted.
    Bytes recraft(const Bytes& answer, const Bytes& request, const Bytes& attrBody) {
        const Bytes ska = hex(ref.at("a"));
        Bytes attr(4);
        attr[0] = 0;
        ikePut16(&attr[2], (uint16_t)(4 + attrBody.size()));
        attr.insert(attr.end(), attrBody.begin(), attrBody.end());
        Bytes signed_(answer.begin() + 20, answer.begin() + 24);
        signed_.insert(signed_.end(), attr.begin(), attr.end());
        uint8_t mac[32];
        unsigned macLen = 0;
        HMAC(EVP_sha256(), ska.data(), (int)ska.size(), signed_.data(), signed_.size(), mac, &macLen);
        Bytes plain(4);
        plain[0] = IKE1_PLD_ATTR;
        ikePut16(&plain[2], (uint16_t)(4 + macLen));
        plain.insert(plain.end(), mac, mac + macLen);
        plain.insert(plain.end(), attr.begin(), attr.end());
        while (plain.size() % 16 != 0) plain.push_back(0);
        uint8_t iv[16];
        memcpy(iv, &request[request.size() - 16], 16);
        aesCbc(ref.at("key"), iv, plain.data(), plain.size(), true);
        Bytes out(answer.begin(), answer.begin() + 28);
        out.insert(out.end(), plain.begin(), plain.end());
        ikePut32(&out[24], (uint32_t)out.size());
        return out;
    }
    // charon's answer to our last transaction request, decrypted: its
    // Attribute payload's identifier.
    uint16_t answerIdentifier(const Bytes& answer, const Bytes& request) {
        Bytes plain(answer.begin() + 28, answer.end());
        uint8_t iv[16];
        memcpy(iv, &request[request.size() - 16], 16);
        aesCbc(ref.at("key"), iv, plain.data(), plain.size() & ~15u, false);
        const size_t attr = ikeGet16(&plain[2]);  // after the HASH payload
        return attr + 8 <= plain.size() ? ikeGet16(&plain[attr + 6]) : 0;
    }
    // Rewrites charon's answer to our request (once) around the Attribute
    // body made from its identifier.
    void recraftAnswer(const std::function<Bytes(uint16_t)>& bodyOf) {
        change = [this, bodyOf](Bytes& d, bool natt) {
            const size_t off = natt ? 4 : 0;
            if (d.size() < off + 44 || d[off + 18] != 6 || tx.empty() || !tx.back().second) return;
            const Bytes m(d.begin() + (long)off, d.end());
            const Bytes& request = tx.back().first;
            if (midOf(m) != midOf(request)) return;
            const Bytes r = recraft(m, request, bodyOf(answerIdentifier(m, request)));
            d.resize(off);
            d.insert(d.end(), r.begin(), r.end());
            change = nullptr;
        };
    }
    bool provide = true, addAttributes = true;
    int provided = 0;
    std::map<uint64_t, uint32_t> leases;
    std::map<std::string, std::string> ref;
    std::vector<std::pair<Bytes, bool>> tx;
};

// charon pulls its inner address: its REQUEST asks with zero-length
// attributes, our REPLY carries the pool's first address under the same
// identifier; charon's child then uses it, our SA is configured.
TEST_F(Transaction1Charon, PulledAddressComesFromThePool) {
    KT_REQUIRE_PROGRAM("tshark");
    LogCapture logs(3);
    ASSERT_TRUE(establish(" vips = 0.0.0.0\n pull = yes\n")) << ::testing::PrintToString(logs.lines());
    pump([] { return !ike1Host().bundles.empty(); });
    ASSERT_EQ(1, provided) << quickModeLines(logs);
    EXPECT_TRUE(configured());
    ASSERT_EQ(1u, ike1Host().bundles.size()) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(kPoolFirst, ike1Host().bundles[0].selector.first[1].first) << "the child is the lease's";
    std::string listed;
    EXPECT_TRUE(kt::eventually([&] { return (listed = charon.sas()).find("INSTALLED") != std::string::npos; }));
    EXPECT_NE(std::string::npos, listed.find("[" + dotted(kPoolFirst) + "]")) << listed;
    const std::string text = joined(logs);
    EXPECT_NE(std::string::npos, text.find("Requested by client:\\x09IP4.Address \\"))
        << "asked by a zero length: " << text;
    EXPECT_NE(std::string::npos, text.find("Assigned to client:\\x09IP4.Address=10.77.0.1, IP4.Netmask=")) << text;

    ASSERT_EQ(2u, tx.size());
    EXPECT_FALSE(tx[0].second);
    EXPECT_TRUE(tx[1].second);
    const auto rows = decoded();
    ASSERT_EQ(2u, rows.size());
    wellFormed(rows);
    EXPECT_EQ("1", rows[0][2]) << "REQUEST";
    EXPECT_EQ("2", rows[1][2]) << "REPLY";
    EXPECT_EQ(rows[0][3], rows[1][3]) << "the request's identifier";
    EXPECT_EQ(dotted(kPoolFirst), rows[1][4]);
}

// charon waits for its address: the SET our side pushes is acknowledged
// (same identifier) and charon takes the address.
TEST_F(Transaction1Charon, PushedSetIsAcknowledged) {
    KT_REQUIRE_PROGRAM("tshark");
    LogCapture logs(3);
    ASSERT_TRUE(establish(" vips = 0.0.0.0\n pull = no\n")) << ::testing::PrintToString(logs.lines());
    IkeRequestIkeCfg push(IKE1_ATTR_SET);
    ours->processEventNR(&push, false);
    pump([this] { return configured() && !ike1Host().bundles.empty(); });
    EXPECT_TRUE(configured()) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(0, provided) << "a SET needs no question first";
    std::string listed;
    EXPECT_TRUE(kt::eventually([&] { return (listed = charon.sas()).find("INSTALLED") != std::string::npos; }));
    EXPECT_NE(std::string::npos, listed.find("[" + dotted(kPoolFirst) + "]")) << listed;
    ASSERT_LE(2u, tx.size());
    EXPECT_TRUE(tx[0].second);
    const auto rows = decoded();
    ASSERT_LE(2u, rows.size());
    wellFormed(rows);
    EXPECT_EQ("3", rows[0][2]) << "SET";
    EXPECT_EQ(dotted(kPoolFirst), rows[0][4]);
    EXPECT_EQ("4", rows[1][2]) << "ACK";
    EXPECT_EQ(rows[0][3], rows[1][3]);
}

// The address server provides parameters for the peer, yet the query adds
// no attribute: no REPLY goes out, the exchange fails (96) and the IKE SA
// is deleted (charon reads our Delete). When the server refuses the peer,
// the REPLY goes out empty and the SA stays.
TEST_F(Transaction1Charon, AddressServerWithoutAnswer) {
    {
        SCOPED_TRACE("provided, nothing added");
        LogCapture logs(3);
        addAttributes = false;
        ASSERT_TRUE(establish(" vips = 0.0.0.0\n pull = yes\n")) << joined(logs);
        pump([this] { return ours->dead(); });
        EXPECT_TRUE(ours->dead()) << joined(logs);
        EXPECT_EQ(1, provided);
        for (const auto& m : tx) EXPECT_FALSE(m.second) << "no REPLY of ours";
        const std::string text = joined(logs);
        EXPECT_NE(std::string::npos, text.find("Cannot allocate IP address for peer")) << text;
        EXPECT_TRUE(kt::eventually([&] {
            return kt::readFile(charon.log).find("received DELETE for IKE_SA") != std::string::npos;
        })) << kt::readFile(charon.log);
    }
    const uint64_t peer = ours->peerIdent.idref();
    dropEnds();
    EXPECT_EQ(1, std::count(host().releasedParams.begin(), host().releasedParams.end(), peer))
        << "the lease goes with the SA";
    tx.clear();
    qm.clear();
    {
        SCOPED_TRACE("refused");
        LogCapture logs(3);
        addAttributes = true;
        provide = false;
        provided = 0;
        host().getCfgQueries = 0;
        ASSERT_TRUE(establish(" vips = 0.0.0.0\n pull = yes\n")) << joined(logs);
        pump([this] { return tx.size() >= 2; });
        EXPECT_EQ(1, provided);
        ASSERT_EQ(2u, tx.size()) << joined(logs);
        EXPECT_TRUE(tx[1].second);
        EXPECT_EQ(0u, host().getCfgQueries) << "nothing asked of a refused peer";
        EXPECT_FALSE(ours->dead()) << joined(logs);
        const auto rows = decoded();
        ASSERT_EQ(2u, rows.size());
        wellFormed(rows);
        EXPECT_EQ("2", rows[1][2]) << "REPLY";
        EXPECT_EQ("", rows[1][4]) << "without an address";
        const std::string text = joined(logs);
        EXPECT_NE(std::string::npos, text.find("Assigned to client:\\x09None")) << text;
    }
}

// charon's ACK to our SET, rebuilt: another identifier is refused
// (136: PAYLOAD-MALFORMED) unless charon announced Cisco Unity; an
// IP4.Address of 6 bytes is skipped with event 72 and the ACK still taken.
TEST_F(Transaction1Charon, RecraftedAcknowledgements) {
    struct Case {
        const char* name;
        bool unity;
        int identifierDelta;
        Bytes attribute;
        bool accepted;
        const char* logged;
    } cases[] = {
        {"other identifier", false, 1, {0, 1, 0, 0}, false, "Payload malformed (ATTR)"},
        {"other identifier, Unity peer", true, 1, {0, 1, 0, 0}, true, nullptr},
        {"6-byte IP4.Address",
         false,
         0,
         {0, 1, 0, 6, 10, 77, 0, 1, 0, 0},
         true,
         "Attribute IP4.Address ignored: invalid data length (6, expected 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropEnds();
        tx.clear();
        qm.clear();
        // charon again, with or without Cisco Unity.
        charon.stop();
        ASSERT_TRUE(charon.start(true, c.unity ? "  cisco_unity = yes\n" : ""));
        local = IkeIpPort(kLo, (uint16_t)charon.port());
        LPARAMS::server.IKE.NATT_PORT.setValue(charon.nattPort());
        LogCapture logs(3);
        ASSERT_TRUE(establish(" vips = 0.0.0.0\n pull = no\n")) << joined(logs);
        EXPECT_EQ(c.unity, (ours->peerVendors & IKE1_VB_CISCO_UNITY) != 0);
        const int delta = c.identifierDelta;
        const Bytes attribute = c.attribute;
        recraftAnswer([delta, attribute](uint16_t identifier) {
            Bytes body = {IKE1_ATTR_ACK, 0, 0, 0};
            ikePut16(&body[2], (uint16_t)(identifier + delta));
            body.insert(body.end(), attribute.begin(), attribute.end());
            return body;
        });
        IkeRequestIkeCfg push(IKE1_ATTR_SET);
        ours->processEventNR(&push, false);
        pump([this] { return change == nullptr; });
        EXPECT_EQ(nullptr, change) << "charon answered" << joined(logs);
        EXPECT_EQ(c.accepted, configured()) << joined(logs);
        const std::string text = joined(logs);
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
        }
        if (!c.accepted) {
            EXPECT_FALSE(ours->dead()) << "the SA stays";
        }
    }
}

}  // namespace
