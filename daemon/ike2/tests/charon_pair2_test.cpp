// We read what charon forms: two charons negotiate IKEv2 (preshared keys
// with a virtual address and both rekeys, then RSA certificates), the test
// library opens every captured message with the keys charon logged, and each
// plain message passes our structure check and payload codecs with the
// values tshark shows for the same capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "codec_case.h"
#include "ike/ike_in_message.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_ts.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// One captured message: its configuration, its plain form and tshark's fields.
struct Frame {
    std::string config, number;
    Bytes plain;
    std::map<std::string, std::string> fields;
    std::string field(const std::string& name) const {
        // An absent field reads as an empty string, which is also what join gives for an empty
        // list. A payload that neither tshark nor our codecs found therefore compares equal
        // without a special case.
        auto it = fields.find(name);
        return it == fields.end() ? "" : it->second;
    }
};

Bytes fromHex(const std::string& h) {
    // Two digits make a byte, so "0a1f" gives 0x0A, 0x1F; a last odd digit is dropped. Text that
    // is not hexadecimal makes std::stoul throw.
    Bytes b(h.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)std::stoul(h.substr(2 * i, 2), nullptr, 16);
    return b;
}

// Reads lines of the form "FRAME config number hex" and "FIELD name value"; lines with another tag
// are skipped. Words end at white space, so a value must not contain any.
std::vector<Frame> parse(const std::string& out) {
    std::vector<Frame> frames;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag, a, b, c;
        words >> tag >> a >> b;
        if (tag == "FRAME") {
            words >> c;
            frames.push_back({a, b, fromHex(c), {}});
        } else if (tag == "FIELD" && !frames.empty()) {
            // A field belongs to the last FRAME line above it, and one that comes before any frame
            // is ignored. If a name is repeated within a frame, the last value stays.
            frames.back().fields[a] = b;
        }
    }
    return frames;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    // Commas go between values as tshark prints repeated fields: {"33", "34"} becomes "33,34".
    for (const std::string& e : v) s += (s.empty() ? "" : ",") + e;
    return s;
}
std::string dotted(uint32_t a) {
    in_addr x{htonl(a)};
    return inet_ntoa(x);
}

// What our codecs read of one message, in tshark's field order.
struct Reading {
    // A list stands for one tshark field. Values are appended in the order of the payload chain,
    // since the comparison is on the joined text and a different order would fail.
    std::vector<std::string> types, idTypes, fqdns, authMethods, asn1Lengths, notifies, tsTypes, tsProtocols, tsStarts,
        tsEnds, tsPortsFrom, tsPortsTo, cfgTypes, cfgLengths, cfgAddresses, proposalProtocols, transformTypes, dhGroups,
        nonces;
};

// Does no bounds check of its own; the offsets passed in come from the chain walk, which stops
// when less than a payload header is left.
IkePayload payloadAt(const Message& m, uint32_t at) { return IkePayload(m.bytes() + at); }

struct CharonPair2 : CodecCase {
    Ike2HandlersInstalled handlers;
};

}  // namespace

TEST_F(CharonPair2, OurCodecsReadWhatCharonFormsAsTsharkDoes) {
    KT_REQUIRE_ROOT();
    for (const char* p : {"ip", "dumpcap", "tshark", "swanctl", "openssl"}) KT_REQUIRE_PROGRAM(p);
    if (access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon is not installed";
    const std::string dir = kt::makeTempDir("pair2");
    const kt::CommandResult r = kt::run({"/usr/bin/python3", CHARON_PAYLOADS, dir});
    ASSERT_EQ(0, r.status) << r.output;
    // DONE at the start of a line marks that the script reached its end, so output that breaks off
    // is not taken for a full capture.
    ASSERT_NE(std::string::npos, r.output.find("\nDONE")) << r.output;
    const std::vector<Frame> frames = parse(r.output);
    ASSERT_GE(frames.size(), 20u) << r.output;

    // The peer's hash list of each side, from its IKE_SA_INIT message.
    std::map<std::string, std::vector<uint32_t>> hashes;  // config + "i" / "r"
    // These sets collect what the capture held. They are compared after the loop, so a run that
    // left out a configuration, an exchange or a payload type fails even if all its messages read
    // well.
    std::set<std::string> exchanges, configs;
    std::set<int> seen;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.config + " frame " + f.number);
        configs.insert(f.config);
        // The IKE header is 28 bytes long; bytes 16, 18 and 19 of it are read directly below.
        ASSERT_GE(f.plain.size(), 28u);
        EXPECT_EQ("", f.field("_ws.malformed"));
        Message m(f.plain);
        ASSERT_TRUE(m.checkReceived()) << m.error();
        EXPECT_LT(m.errorWord, 16u) << m.error();
        const uint8_t flags = f.plain[19];
        // Bit 0x20 marks a response. Bit 0x08 marks the side that started the IKE SA, whichever
        // way the message goes: flags 0x00 are a request sent by the responder and get the key
        // "psk-vipsr" in the first configuration.
        const bool request = (flags & 0x20) == 0;
        const std::string sender = f.config + ((flags & 0x08) != 0 ? "i" : "r");
        const unsigned exchange = f.plain[18];
        exchanges.insert(std::to_string(exchange));
        EXPECT_EQ(std::to_string(exchange), f.field("isakmp.exchangetype"));
        if (exchange == 34) {
            const IkePayload list = lookupNotification(&m, 16431);
            // Kept under the sender's key for its later AUTH payload, so frames have to come in
            // capture order. If no such notify was seen, the lookup there creates an empty list.
            if (list) convertHashAlgs(list, hashes[sender], 0);
        }

        Reading got;
        bool hasKe = false;
        uint8_t firstProtocol = 0;
        // The chain is walked before any payload is parsed, because reading the SA needs to know
        // whether a KE payload is present, and that one may come later in the message.
        std::vector<std::pair<uint8_t, uint32_t>> chain;  // (type, offset)
        for (uint32_t at = IKE_HEADER_SIZE, t = f.plain[16]; t != 0 && at + 4 <= f.plain.size();) {
            chain.emplace_back((uint8_t)t, at);
            const IkePayload p = payloadAt(m, at);
            hasKe |= t == 34;
            // Byte 9 is the protocol of the first proposal: the payload header takes 4 bytes, and
            // 5 bytes of the proposal stand before it.
            if (t == 33 && p.length() >= 14) firstProtocol = p.bytes()[9];
            t = p.next();
            at += p.length();
        }
        for (const auto& [type, at] : chain) {
            const IkePayload p = payloadAt(m, at);
            got.types.push_back(std::to_string(type));
            switch (type) {
                case 33: {
                    Ike2SaParseInput in;
                    // A request is parsed as its receiver would, with us as responder, and a
                    // response as the side that made the offer.
                    in.responder = request;
                    in.dh = hasKe;
                    // CREATE_CHILD_SA (36) serves both rekeys. A first proposal for protocol 1
                    // (IKE) means that the IKE SA itself is renewed; otherwise the proposals are
                    // for a child SA.
                    in.rekey = exchange == 36 && firstProtocol == 1;
                    // Needs in.rekey set above. Exchange 34 and an IKE rekey allow IKE proposals
                    // only; IKE_AUTH (35) and a child rekey allow AH and ESP.
                    in.protocols = exchange == 34 || in.rekey ? IKE2_PB_IKE : IKE2_PB_AH | IKE2_PB_ESP;
                    const uint32_t rc = ike2ParseSa(p, in, [&](Ike2SaGroup& g) {
                        EXPECT_TRUE(g.ok) << "proposal " << (unsigned)g.number;
                        for (const Ike2SaSlot& s : g.slot) {
                            // A slot with protocol 0 is unused and has no counterpart in tshark's
                            // list.
                            if (s.protocol == 0) continue;
                            // The engine names protocols by flags that can be combined, while
                            // tshark prints the wire numbers: 1 for IKE, 2 for AH and 3 for ESP.
                            got.proposalProtocols.push_back(s.protocol == IKE2_PB_IKE  ? "1"
                                                            : s.protocol == IKE2_PB_AH ? "2"
                                                                                       : "3");
                            for (uint8_t tt : s.type) got.transformTypes.push_back(std::to_string(tt));
                        }
                        return true;
                    });
                    EXPECT_EQ(0u, rc);
                    break;
                }
                case 34: {
                    IkeKe2 ke;
                    EXPECT_TRUE(ike2ProcKe(&m, p, ke, false, IkeLogger::lid, 0));
                    // The key data follows 4 bytes of payload header, 2 of group number and 2
                    // reserved. A payload of 264 bytes thus holds 256 bytes of key data.
                    EXPECT_EQ(p.length() - 8u, ke.receivedLength);
                    EXPECT_NE(0u, ke.algorithm & 0x1000000) << "a group the engine has";
                    got.dhGroups.push_back(std::to_string(ke.receivedGroup));
                    break;
                }
                case 35:
                case 36: {
                    IkeId id;
                    const uint16_t kind = ike2ProcId(&m, p, id);
                    EXPECT_NE(0, kind);
                    // tshark shows the type byte from the wire, so it is taken from the payload
                    // and not from the engine's kind that ike2ProcId returns.
                    got.idTypes.push_back(std::to_string(p.body()[0]));
                    if (kind == IKE_ID_FQDN) got.fqdns.emplace_back((const char*)id.data(), id.length());
                    break;
                }
                case 39: {
                    const uint8_t method = p.body()[0];
                    got.authMethods.push_back(std::to_string(method));
                    uint32_t code = 0;
                    // Method 14 is the digital signature whose AUTH data starts with an ASN.1
                    // algorithm identifier; the length of that identifier is what tshark reports.
                    // Other methods have no such part, so their asn1Lengths stay empty.
                    if (method == 14) {
                        Ike2SignedAuth view;
                        EXPECT_TRUE(ike2ProcAuthSign(&m, p, code, view, hashes[sender])) << m.error();
                        EXPECT_EQ(0x3000200u, code) << "RSA";
                        EXPECT_EQ(2u, ike2SignatureAlgorithm(view.algorithm, view.algorithmLength));
                        EXPECT_EQ(256u, view.signatureLength) << "RSA-2048";
                        got.asn1Lengths.push_back(std::to_string(view.algorithmLength));
                    } else {
                        const uint8_t* data = nullptr;
                        uint32_t length = 0;
                        EXPECT_TRUE(ike2ProcAuth(&m, p, code, data, length, 32)) << m.error();
                        // With a preshared key the AUTH data is the output of the PRF, here 32
                        // bytes.
                        EXPECT_EQ(32u, length);
                    }
                    break;
                }
                case 40: got.nonces.push_back(toHex(p.bytes() + 4, p.length() - 4u)); break;
                case 41: {
                    const Ike2Notify n(p);
                    EXPECT_TRUE(checkPldNTF2(&m, p));
                    // A notify that names an SA by its SPI, as REKEY_SA does, gets the structure
                    // check alone.
                    if (n.spiSize() == 0) {
                        EXPECT_TRUE(checkIke2Ntf(&m, p)) << n.type();
                    }
                    got.notifies.push_back(std::to_string(n.type()));
                    break;
                }
                case 44:
                case 45: {
                    IkeTrSel sel;
                    ASSERT_TRUE(ike2ProcTs(&m, p, 0, sel)) << m.error();
                    // The first selector is stored apart from the further ones. Joining them
                    // restores the order of the wire, which tshark's lists follow.
                    std::vector<IkeSingleTrSel> all = {sel.first[0]};
                    for (unsigned i = 0; i < sel.further[0].size(); ++i) all.push_back(sel.further[0].at(i));
                    for (const IkeSingleTrSel& s : all) {
                        // 7 is the IPv4 address range, the only type expected here; a selector of
                        // another type would differ from tshark's field.
                        got.tsTypes.push_back("7");
                        got.tsProtocols.push_back(std::to_string(s.protocol));
                        got.tsStarts.push_back(dotted(s.first));
                        got.tsEnds.push_back(dotted(s.kind == IkeSingleTrSel::SINGLE ? s.first : s.second));
                        // A protocol without ports keeps none: the wire's 0-65535.
                        const bool all = s.protocol == 0 && s.portFrom == 0 && s.portTo == 0;
                        got.tsPortsFrom.push_back(std::to_string(s.portFrom));
                        got.tsPortsTo.push_back(std::to_string(all ? 65535 : s.portTo));
                    }
                    break;
                }
                case 47: {
                    IkeAttrList list;
                    // Only a reply is told which type it answers; a request has nothing before it.
                    if (!request) list.awaitedType = IKE2_CFG_REQUEST;
                    ASSERT_TRUE(ike2ProcCfg(&m, p, request, 0, list, IkeLogger::lid, 0)) << m.error();
                    got.cfgTypes.push_back(std::to_string(list.receivedType));
                    for (const IkeAttrList::Entry& e : list.entries) {
                        got.cfgLengths.push_back(std::to_string(e.length));
                        // Attribute 1 is the internal IPv4 address. A request may send it empty,
                        // which counts in the lengths but gives no address; the length test also
                        // keeps ikeGet32 within the value.
                        if (e.index == 1 && e.length == 4) got.cfgAddresses.push_back(dotted(ikeGet32(e.value)));
                    }
                    break;
                }
                // Other payloads, such as certificates (37) and Delete (42), are compared by type
                // alone; checkReceived has already been over the message.
                default: break;
            }
            seen.insert(type);
        }
        // tshark lists proposals (2), transforms (3) and the Encrypted payload among the payloads.
        std::vector<std::string> shown;
        std::istringstream list(f.field("isakmp.typepayload"));
        for (std::string t; std::getline(list, t, ',');)
            if (std::stoi(t) >= 33 && t != "46") shown.push_back(t);
        EXPECT_EQ(join(shown), join(got.types));
        EXPECT_EQ(f.field("isakmp.id.type"), join(got.idTypes));
        EXPECT_EQ(f.field("isakmp.id.data.fqdn"), join(got.fqdns));
        EXPECT_EQ(f.field("isakmp.auth.method"), join(got.authMethods));
        EXPECT_EQ(f.field("isakmp.auth.data.sig.asn1.len"), join(got.asn1Lengths));
        EXPECT_EQ(f.field("isakmp.notify.msgtype"), join(got.notifies));
        EXPECT_EQ(f.field("isakmp.ts.type"), join(got.tsTypes));
        EXPECT_EQ(f.field("isakmp.ts.protoid"), join(got.tsProtocols));
        EXPECT_EQ(f.field("isakmp.ts.start_ipv4"), join(got.tsStarts));
        EXPECT_EQ(f.field("isakmp.ts.end_ipv4"), join(got.tsEnds));
        EXPECT_EQ(f.field("isakmp.ts.start_port"), join(got.tsPortsFrom));
        EXPECT_EQ(f.field("isakmp.ts.end_port"), join(got.tsPortsTo));
        EXPECT_EQ(f.field("isakmp.cfg.type"), join(got.cfgTypes));
        EXPECT_EQ(f.field("isakmp.cfg.attr.length"), join(got.cfgLengths)) << "every attribute charon sends is ours";
        EXPECT_EQ(f.field("isakmp.cfg.attr.internal_ip4_address"), join(got.cfgAddresses));
        EXPECT_EQ(f.field("isakmp.prop.protoid"), join(got.proposalProtocols));
        EXPECT_EQ(f.field("isakmp.tf.type"), join(got.transformTypes));
        EXPECT_EQ(f.field("isakmp.key_exchange.dh_group"), join(got.dhGroups));
        // Both sides are put in upper case, since only the digits matter and the two may print
        // letters differently.
        EXPECT_EQ(upper(f.field("isakmp.nonce")), upper(join(got.nonces)));
    }
    // Equality in both directions: an extra configuration or exchange fails as well as a missing
    // one.
    EXPECT_EQ((std::set<std::string>{"certificates", "psk-vips"}), configs);
    EXPECT_EQ((std::set<std::string>{"34", "35", "36", "37"}), exchanges);
    // Type 46 is not asked for because the frames are already decrypted.
    for (int t : {33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 44, 45, 47}) EXPECT_EQ(1u, seen.count(t)) << "payload " << t;
}
