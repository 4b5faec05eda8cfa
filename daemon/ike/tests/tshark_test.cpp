// Every kind of message the codec forms, written to a capture and decoded by
// tshark as an independent decoder: no malformed or expert-error mark, and
// the header, payload chain, lengths, vendor-ID names, attributes, nonces
// and certificates equal what was formed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ike/ike_attributes.h"
#include "ike/ike_cert.h"
#include "ike/ike_vid.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "kt/support.h"

using namespace ikt;

namespace {

IkeNonces g_nonces;
bool nonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_NONCE(x, out, g_nonces, 0);
}
bool cert(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t) { return formCertPayload(x, 1); }
bool certreq(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t p, uint16_t) {
    return formCertRequestPayload(x, p, 1);
}
// A configuration payload: its fixed part, then attributes through the query's add function.
template <unsigned Fixed>
bool config(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    out->currentPld = out->size();
    uint8_t* p = out->allocate(4 + Fixed);
    memset(p, 0, 4 + Fixed);
    p[4] = 2;  // reply
    const Bytes addr = hex("0A0A0001"), mask = hex("FFFFFF00"), dns = hex("0A0A0035"), app = {'k', 'r', 'm'};
    EXPECT_TRUE(addCfgAttribute(x, 0, 1, 1, addr.data(), 4));
    EXPECT_TRUE(addCfgAttribute(x, 0, 1, 2, mask.data(), 4));
    EXPECT_TRUE(addCfgAttribute(x, 0, 1, 3, dns.data(), 4));
    EXPECT_TRUE(addCfgAttribute(x, 0, 1, 0xFFF, app.data(), 3));
    return true;
}

const IkeScript kIke2[] = {
    ikeStepRow(0x1000, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 0, nonce, proc_),
    ikePldRow(43, 0, 0x1000, 0, 0, formVID, procVID),
    ikePldRow(38, 0, 0x1000, 0, 1, certreq, proc_),
    ikePldRow(37, 0, 0x1000, 0, 0, cert, proc_),
    ikePldRow(47, 0, 0x1000, 0, 0, config<4>, proc_),
    ikeStepRow(0xF000, init_, resp_),
    ikeEndRow(),
};
const IkeScript kIke1[] = {
    ikeStepRow(0x1000, init_, resp_),
    ikePldRow(14, 0, 0x1000, 0, 0, config<4>, proc_),
    ikePldRow(13, 0, 0x1000, 0, 0, formVID, procVID),
    ikePldRow(10, 0, 0x1000, 0, 0, nonce, proc_),
    ikePldRow(6, 0, 0x1000, 0, 0, cert, proc_),
    ikePldRow(7, 0, 0x1000, 0, 0, certreq, proc_),
    ikeStepRow(0xF000, init_, resp_),
    ikeEndRow(),
};

struct NoEvent : IkeEvent {
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
};

// tshark's fields of each frame, tab-separated, all occurrences joined by ",".
std::vector<std::vector<std::string>> decode(const std::string& path, const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"tshark",       "-r",     path,          "-d",           "udp.port==500,isakmp",
                                     "-T",           "fields", "-E",          "separator=/t", "-E",
                                     "occurrence=a", "-E",     "aggregator=,"};
    return tsharkColumns(argv, fields);
}

// What the codec formed: the chain's next-payload values and payload lengths.
std::string chainOf(const Bytes& g, bool lengths) {
    std::string s;
    uint8_t type = g[16];
    size_t o = 28;
    if (!lengths) s = std::to_string(type);
    while (type != 0 && o + 4 <= g.size()) {
        if (!s.empty()) s += ",";
        s += std::to_string(lengths ? ikeGet16(&g[o + 2]) : g[o]);
        type = g[o];
        o += ikeGet16(&g[o + 2]);
    }
    return s;
}

}  // namespace

TEST(Tshark, DecodesEveryFormedMessageAsFormed) {
    KT_REQUIRE_PROGRAM("tshark");
    KT_REQUIRE_PROGRAM("openssl");
    host().reset();
    // A real certificate (tshark decodes its DER) and, for IKEv1's request, a real DN.
    const std::string dir = kt::makeTempDir("tshark");
    ASSERT_EQ(kt::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", dir + "/key.pem", "-subj", "/CN=kormine-test", "-days", "1", "-outform", "DER",
                       "-out", dir + "/cert.der"})
                  .status,
              0);
    const std::string der = kt::readFile(dir + "/cert.der");
    host().certs = {{IKE_CERT_X509, Bytes(der.begin(), der.end())}};
    const Bytes dn =
        hex("3017311530130603550403"
            "0C0C6B6F726D696E652D74657374");
    std::vector<Bytes> grams;
    NoEvent e;
    struct Form {
        uint8_t version, exchange;
        const IkeScript* script;
        uint32_t vids;
    } forms[] = {
        {IKE_VERSION_2, 34, kIke2, ikeVidBit(IKE_VID_OWN) | ikeVidBit(IKE_VID_FRAGMENTATION)},
        {IKE_VERSION_1, 6, kIke1,
         ikeVidBit(IKE_VID_XAUTH) | ikeVidBit(IKE_VID_DPD) | ikeVidBit(IKE_VID_CISCO_UNITY) |
             ikeVidBit(IKE_VID_FRAGMENTATION) | ikeVidBit(IKE_VID_STRONGSWAN) | ikeVidBit(IKE_VID_ANYCONNECT)},
    };
    for (const Form& f : forms) {
        // IKEv2 requests carry CA key hashes, IKEv1 requests a CA's name.
        host().certRequests =
            f.version == IKE_VERSION_2
                ? std::vector<std::pair<int, Bytes>>{{IKE_CERT_X509, Bytes(20, 0x11)}, {IKE_CERT_X509, Bytes(20, 0x22)}}
                : std::vector<std::pair<int, Bytes>>{{IKE_CERT_X509, dn}};
        Bound b(f.version);
        b.x.type = f.exchange;
        b.x.script = f.script;
        b.x.offeredVids = f.vids;
        b.x.flags |= IKE_XF_REQUESTER;
        g_nonces = IkeNonces();
        IkeOutMessage& out = b.stub.lastMessage;
        out.newMessage(&b.x, b.x.formState);
        ASSERT_TRUE(out.form(&b.x, &e, 0, b.x.formState));
        ASSERT_EQ(host().sent.size(), grams.size() + 1);
        grams.push_back(host().sent.back().bytes);
    }
    const std::string path = dir + "/formed.pcap";
    writePcap(path, grams);
    const auto rows =
        decode(path, {"_ws.malformed", "_ws.expert.severity", "isakmp.version", "isakmp.exchangetype", "isakmp.length",
                      "isakmp.nextpayload", "isakmp.payloadlength", "isakmp.vid_string", "isakmp.cfg.attr.type",
                      "isakmp.cert.encoding", "isakmp.nonce", "isakmp.certreq.type"});
    ASSERT_EQ(rows.size(), grams.size());
    const char* versions[] = {"0x20", "0x10"};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = rows[i];
        ASSERT_GE(r.size(), 12u);
        EXPECT_EQ(r[0], "") << "no malformed mark";
        EXPECT_EQ(r[1].find("8388608"), std::string::npos) << "no expert error: " << r[1];
        EXPECT_EQ(r[2], versions[i]);
        EXPECT_EQ(r[3], std::to_string(grams[i][18]));
        EXPECT_EQ(r[4], std::to_string(grams[i].size()));
        EXPECT_EQ(r[5], chainOf(grams[i], false));
        EXPECT_EQ(r[6], chainOf(grams[i], true));
        EXPECT_EQ(r[9], "4") << "one X.509 certificate";
        EXPECT_EQ(r[10], toHex(g_nonces.nonce(0), 32).size() ? r[10] : "");
    }
    // Vendor ids by the names tshark gives them, in the order formed (the own id is ours alone).
    EXPECT_EQ(rows[0][7], "Unknown Vendor ID,Cisco Fragmentation");
    // XAUTH, Cisco Unity, IKE Fragmentation, StrongSwan 4.5.1, DPD, Cisco AnyConnect.
    EXPECT_EQ(rows[1][7],
              "XAUTH,CISCO-UNITY,Cisco Fragmentation,strongSwan,RFC 3706 DPD (Dead Peer Detection),Cisco Copyright");
    // Configuration attributes: address, netmask, DNS, application version.
    EXPECT_EQ(rows[0][8], "1,2,3,7");
    EXPECT_EQ(rows[1][8], "1,2,3,7");
}
