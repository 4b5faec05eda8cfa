// The IKEv1 transform writers: what they write reads back through the
// readers to the same transform, tshark decodes every SA payload formed
// from them as formed, and the checks refuse what a peer may not be offered.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ike/ike1_sa_payload.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "kt/support.h"
#include "sa1_build.h"

using namespace ikt;

namespace {

// Carries transforms from ten-word parameter sets to wire bytes and back. formOne wraps what a
// writer appends in SA and proposal headers built by hand, formedTransform runs the structure
// check on that datagram and cuts the transform out again, and a reader turns it back into words
// to compare. writerOf and readerOf pick the matching pair for a protocol number. The first test
// feeds a fixed table through this path and then hands the datagrams to tshark in table order; the
// second holds refusals, and the third derives its cases from the algorithm table. Errors come
// back in a CrossDeps, a fresh one for each call.
typedef bool (*Writer)(IkeExchange*, IkeSaParams*, unsigned, CrossDeps&);
// The unsigned here is the peer's vendor ID bits, which a Writer takes from the exchange instead.
// A Writer's own unsigned is 1 in this test to write a transform, or IKE1_CHECK_ONLY to judge the
// words without writing.
typedef bool (*Reader)(const Ike1PayloadTRANSFORM*, unsigned, CrossDeps&, IkeSaParams*);

// One transform and what must come of it.
struct Case {
    const char* name;
    uint8_t protocol;  // 1 ISAKMP, 2 AH, 3 ESP, 4 IPCOMP
    // Vendor ID bits, set separately on the exchange because a writer may tell them apart: GOST
    // goes out with MRV merely offered, while UDP tunnel mode needs its ID approved.
    uint32_t approved, offered;
    // The place of a word gives its meaning: 0 authentication method or encapsulation mode, 1 hash
    // or integrity, 2 cipher, 3 compression, 4 PRF or ESN, 5 group, 6 seconds, 7 and 8 the low and
    // high half of the kilobytes. A cipher's low byte is the key length in bytes, so 0x2002F20 is
    // AES with 0x20 = 32 bytes, 256 bits.
    uint32_t words[10];
    // tshark's view: transform id and the attribute values as it names them.
    std::string tsharkId;
    // Only the fields listed are compared. An empty value asserts that the attribute is absent, as
    // with the key length of 3DES.
    std::vector<std::pair<std::string, std::string>> fields;
};

// Any number other than 1, 2 or 3 falls through to IPCOMP. readerOf must choose in the same way,
// or a transform would be read by another protocol's rules.
Writer writerOf(uint8_t protocol) {
    return protocol == 1   ? formTransformIKE
           : protocol == 2 ? formTransformAH
           : protocol == 3 ? formTransformESP
                           : formTransformIPCOMP;
}
Reader readerOf(uint8_t protocol) {
    return protocol == 1   ? processTransformIKE
           : protocol == 2 ? processTransformAH
           : protocol == 3 ? processTransformESP
                           : processTransformIPCOMP;
}

// One datagram: the IKE header and an SA payload of one proposal whose
// single transform the writer formed. Empty when the writer refused.
Bytes formOne(const Case& c, CrossDeps& deps) {
    Bound b(IKE_VERSION_1);
    // Exchange type 2 is Main Mode and 32 is Quick Mode, so ISAKMP transforms are formed in phase
    // 1 and the rest in phase 2.
    b.x.type = c.protocol == 1 ? 2 : 32;
    b.x.approvedVids = c.approved;
    b.x.offeredVids = c.offered;
    IkeOutMessage& out = b.stub.lastMessage;
    out.newMessage(&b.x, b.x.formState);
    // Positions are kept as offsets, and the lengths are later set through a fresh out.data(), so
    // they stay right even if the buffer moves while the writer appends. The pointer p is used
    // only before that.
    const uint32_t sa = out.size();
    // A phase 1 proposal carries no SPI, IPCOMP a two-byte CPI, AH and ESP four bytes. The
    // transform thus starts 20, 22 or 24 bytes into the SA payload.
    const unsigned spiSize = c.protocol == 1 ? 0 : c.protocol == 4 ? 2 : 4;
    // 12 bytes of SA payload header with DOI and situation, then 8 of proposal header, then the
    // SPI. Zeroing them leaves both next payload fields at 0, which marks the only proposal and
    // the last payload.
    uint8_t* p = out.allocate(12 + 8 + spiSize);
    memset(p, 0, 12 + 8 + spiSize);
    // DOI 1 is IPsec, and situation 1 below is SIT_IDENTITY_ONLY.
    ikePut32(p + 4, 1);
    ikePut32(p + 8, 1);
    p[12 + 4] = 1;
    p[12 + 5] = c.protocol;
    p[12 + 6] = (uint8_t)spiSize;
    // The transform count is fixed at 1, so the writer may be called only once per proposal.
    p[12 + 7] = 1;
    for (unsigned i = 0; i < spiSize; ++i) p[20 + i] = (uint8_t)(0xA0 + i);
    const uint32_t tr = out.size();
    IkeSaParams params;
    memcpy(params.transform, c.words, sizeof params.transform);
    if (!writerOf(c.protocol)(&b.x, &params, 1, deps)) return {};
    // The lengths can be set only now that the writer has appended its attributes. Each one runs
    // from its own header to the end of the message, since transform, proposal and SA payload all
    // end there.
    ikePut16(out.data() + tr + 2, (uint16_t)(out.size() - tr));
    ikePut16(out.data() + sa + 12 + 2, (uint16_t)(out.size() - sa - 12));
    ikePut16(out.data() + sa + 2, (uint16_t)(out.size() - sa));
    out.header().setNextPayload(1);
    // The out buffer begins with the non-ESP marker, which is no part of the IKE message: it is
    // left out of the header length and of the returned bytes, so the datagram suits port 500.
    out.header().setLength(out.size() - IKE_NON_ESP_MARKER_SIZE);
    return Bytes(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size());
}

// The one transform of a datagram formOne made, copied out once the
// structure check took the SA payload; empty with the check's error when not.
Bytes formedTransform(const Bytes& g, std::string& error) {
    Message msg(g);
    // The SA payload follows the 28-byte IKE header directly.
    IkePayload pld(msg.bytes() + 28);
    if (!checkPldSA1(&msg, pld)) {
        error = msg.error();
        return {};
    }
    // The first proposal lies 12 bytes into the SA payload, after DOI and situation. It is walked
    // only after the check has accepted the structure, and the transform is copied because msg
    // ends with this function.
    const Ike1PayloadTRANSFORM t(Ike1PayloadPROPOSAL(pld.bytes() + 12).firstTransform());
    return Bytes(t.bytes(), t.bytes() + t.length());
}

// The order of the rows counts: the datagrams are captured in it, and line i of tshark's output is
// held against row i. Modes read 1 tunnel and 2 transport, plus 16 for UDP (17, 18) or 32 for
// Huttunen's form (33). In the row with kilobytes over 32 bits, words 2 and 1 make 0x100000002,
// which is 4294967298.
const Case kCases[] = {
    {"Main Mode AES-256 SHA2-256 PSK MODP-2048, 8 h and 1 GB",
     1,
     0,
     0,
     {0x2000100, 0x1005000, 0x2002F20, 0, 0, 0x1006300, 28800, 1048576, 0, 0},
     "1",
     {{"isakmp.ike.attr.encryption_algorithm", "7"},
      {"isakmp.ike.attr.key_length", "256"},
      {"isakmp.ike.attr.hash_algorithm", "4"},
      {"isakmp.ike.attr.authentication_method", "1"},
      {"isakmp.ike.attr.group_description", "14"},
      {"isakmp.ike.attr.life_type", "1,2"},
      {"isakmp.ike.attr.life_duration", "28800,1048576"}}},
    {"Main Mode 3DES MD5 RSA ECP-256",
     1,
     0,
     0,
     {0x3000200, 0x1001200, 0x2000318, 0, 0, 0x1007400, 3600, 0, 0, 0},
     "1",
     {{"isakmp.ike.attr.encryption_algorithm", "5"},
      {"isakmp.ike.attr.key_length", ""},
      {"isakmp.ike.attr.hash_algorithm", "1"},
      {"isakmp.ike.attr.authentication_method", "3"},
      {"isakmp.ike.attr.group_description", "19"}}},
    {"Main Mode DSA, kilobytes over 32 bits",
     1,
     0,
     0,
     {0x3000300, 0x1001400, 0x2000108, 0, 0, 0x1006100, 0, 0x00000002, 0x1, 0},
     "1",
     {{"isakmp.ike.attr.authentication_method", "2"},
      {"isakmp.ike.attr.life_type", "2"},
      {"isakmp.ike.attr.life_duration64", "4294967298"}}},
    {"ESP AES-128 SHA1 tunnel PFS MODP-1024",
     3,
     0,
     0,
     {1, 0x46001400, 0x2002F10, 0, 0, 0x1006100, 3600, 0, 0, 0},
     "12",
     {{"isakmp.ipsec.attr.encap_mode", "1"},
      {"isakmp.ipsec.attr.auth_algorithm", "2"},
      {"isakmp.ipsec.attr.key_length", "128"},
      {"isakmp.ipsec.attr.group_description", "2"},
      {"isakmp.ipsec.attr.life_duration", "3600"}}},
    {"ESP AES-GCM-16 256 transport ESN",
     3,
     0,
     0,
     {2, 0, 0x6A002F20, 0, 2, 0, 0, 0, 0, 0},
     "20",
     {{"isakmp.ipsec.attr.encap_mode", "2"},
      {"isakmp.ipsec.attr.key_length", "256"},
      {"isakmp.ipsec.attr.ext_seq_nbr", "1"}}},
    {"ESP 3DES SHA2-512 UDP tunnel after the RFC",
     3,
     IKE1_VB_RFC,
     0,
     {17, 0xC6005200, 0x2000318, 0, 0, 0, 0, 0, 0, 0},
     "3",
     {{"isakmp.ipsec.attr.encap_mode", "3"}, {"isakmp.ipsec.attr.auth_algorithm", "7"}}},
    {"ESP UDP transport after a draft",
     3,
     1u << 19,
     0,
     {18, 0x46001200, 0x2000108, 0, 0, 0, 0, 0, 0, 0},
     "2",
     {{"isakmp.ipsec.attr.encap_mode", "61444"}, {"isakmp.ipsec.attr.auth_algorithm", "1"}}},
    {"ESP UDP tunnel after Huttunen",
     3,
     IKE1_VB_HUTT,
     0,
     {33, 0x66005000, 0x2004F20, 0, 0, 0, 0, 0, 0, 0},
     "22",
     {{"isakmp.ipsec.attr.encap_mode", "61440"},
      {"isakmp.ipsec.attr.auth_algorithm", "5"},
      {"isakmp.ipsec.attr.key_length", "256"}}},
    {"ESP NULL SHA1",
     3,
     0,
     0,
     {1, 0x46001400, 0x1001A00, 0, 0, 0, 0, 0, 0, 0},
     "11",
     {{"isakmp.ipsec.attr.auth_algorithm", "2"}}},
    {"AH SHA1 transport",
     2,
     0,
     0,
     {2, 0x46001400, 0, 0, 0, 0, 0, 0, 0, 0},
     "3",
     {{"isakmp.ipsec.attr.encap_mode", "2"}, {"isakmp.ipsec.attr.auth_algorithm", "2"}}},
    {"AH SHA2-384",
     2,
     0,
     0,
     {1, 0xA6005100, 0, 0, 0, 0x1007500, 0, 0, 0, 0},
     "6",
     {{"isakmp.ipsec.attr.auth_algorithm", "6"}, {"isakmp.ipsec.attr.group_description", "20"}}},
    {"IPCOMP DEFLATE", 4, 0, 0, {1, 0, 0, 0x1100100, 0, 0, 0, 0, 0, 0}, "2", {{"isakmp.ipsec.attr.encap_mode", "1"}}},
    {"AH GOST to an MRV peer",
     2,
     IKE1_VB_MRV,
     0,
     {1, 0x46003200, 0, 0, 0, 0x1004200, 0, 0, 0, 0},
     "255",
     {{"isakmp.ipsec.attr.auth_algorithm", "255"}, {"isakmp.ipsec.attr.group_description", "65295"}}},
    {"ESP GOST to an MRV peer",
     3,
     0,
     IKE1_VB_MRV,
     {1, 0x46003200, 0x2004020, 0, 0, 0, 0, 0, 0, 0},
     "255",
     {{"isakmp.ipsec.attr.auth_algorithm", "65535"}}},
    {"Main Mode GOST to an MRV peer",
     1,
     IKE1_VB_MRV,
     0,
     {0x3000600, 0x1003200, 0x2004020, 0, 0, 0x1004200, 0, 0, 0, 0},
     "1",
     {{"isakmp.ike.attr.encryption_algorithm", "65535"},
      {"isakmp.ike.attr.hash_algorithm", "65535"},
      {"isakmp.ike.attr.authentication_method", "63402"}}},
};

// Keeps empty columns, also a trailing one, so n tabs give n + 1 entries. Absent fields print as
// nothing, and dropping them would shift every later column.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> cols;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return cols;
        start = tab + 1;
    }
}

}  // namespace

// Every case formed, read back by the readers (the same ten words), and the
// whole set decoded by tshark: no malformed or expert mark, the proposal's
// protocol, the transform id and the attribute values as formed.
TEST(Sa1Form, FormedTransformsReadBackAndTsharkDecodesThem) {
    ike1Host().reset();
    std::vector<Bytes> grams;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CrossDeps deps;
        const Bytes g = formOne(c, deps);
        ASSERT_FALSE(g.empty()) << "error " << deps.error << " value " << std::hex << deps.value;
        std::string error;
        const Bytes formed = formedTransform(g, error);
        ASSERT_FALSE(formed.empty()) << error;
        const Ike1PayloadTRANSFORM t(formed.data());
        CrossDeps read;
        IkeSaParams params;
        // A reader takes a single mask, so approved and offered bits are joined for it.
        ASSERT_TRUE(readerOf(c.protocol)(&t, c.approved | c.offered, read, &params)) << read.error;
        for (int i = 0; i < 9; ++i) EXPECT_EQ(params.transform[i], c.words[i]) << "word " << i;
        // The check agrees with the writer.
        CrossDeps checked;
        Bound b(IKE_VERSION_1);
        b.x.approvedVids = c.approved;
        b.x.offeredVids = c.offered;
        // The check is given the words the reader produced, not the table's, so what was read must
        // itself be fit to offer.
        IkeSaParams again = params;
        EXPECT_TRUE(writerOf(c.protocol)(&b.x, &again, IKE1_CHECK_ONLY, checked));
        EXPECT_EQ(b.stub.lastMessage.size(), 0u) << "a check writes nothing";
        grams.push_back(g);
    }
    // Stands after the loop so that the read-back checks have run before tshark is asked for.
    KT_REQUIRE_PROGRAM("tshark");
    const std::string dir = kt::makeTempDir("sa1form");
    const std::string path = dir + "/sa.pcap";
    writePcap(path, grams);
    // These five are compared as cols[0] to cols[4] below, so their order is fixed. The attribute
    // fields follow from index 5.
    std::vector<std::string> fields = {"_ws.malformed", "_ws.expert.severity", "isakmp.prop.protoid",
                                       "isakmp.prop.transforms", "isakmp.trans.id"};
    std::map<std::string, size_t> column;
    // Each field is requested once, however many rows name it. The first row's
    // encryption_algorithm gets column 5 and its key_length column 6; later rows reuse them.
    for (const Case& c : kCases)
        for (const auto& f : c.fields)
            if (!column.count(f.first)) {
                column[f.first] = fields.size();
                fields.push_back(f.first);
            }
    // The port is bound to the isakmp dissector explicitly. All occurrences of a field are
    // printed, joined by commas, so a transform with two lifetimes shows life_type as "1,2" rather
    // than just one of them.
    std::vector<std::string> argv = {"tshark",       "-r",     path,          "-d",           "udp.port==500,isakmp",
                                     "-T",           "fields", "-E",          "separator=/t", "-E",
                                     "occurrence=a", "-E",     "aggregator=,"};
    for (const auto& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    const kt::CommandResult r = kt::run(argv);
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        // Stops before an extra line could index past the table; the count after the loop catches
        // missing lines.
        ASSERT_LT(i, std::size(kCases));
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        const auto cols = splitTabs(line);
        ASSERT_EQ(cols.size(), fields.size());
        // The first two columns, malformed and expert severity, must be empty for a well-formed
        // packet.
        EXPECT_EQ(cols[0], "");
        EXPECT_EQ(cols[1], "");
        EXPECT_EQ(cols[2], std::to_string(c.protocol));
        EXPECT_EQ(cols[3], "1");
        EXPECT_EQ(cols[4], c.tsharkId);
        for (const auto& f : c.fields) EXPECT_EQ(cols[column[f.first]], f.second) << f.first;
    }
    EXPECT_EQ(i, std::size(kCases));
}

// What may not be offered: the check refuses it with the kind of value,
// the writer fails with its code; nothing refused by a check is written.
TEST(Sa1Form, ChecksAndFailuresAsATable) {
    // Rows may give fewer than ten words; the rest are zero.
    struct Refusal {
        const char* name;
        uint8_t protocol;
        uint32_t approved, offered;
        uint32_t words[10];
        // For a refused word the code is 100 plus its index and the value is the word itself: the
        // GOST cipher in word 2 gives 102 and 0x2004020. The key length row differs, with code 110
        // and the length in bits, 5 * 8 = 40.
        uint32_t code, value;
        // The index of the refused word, or IKE1_CK_NONE when the fault lies in the key length and
        // not in the algorithm.
        uint8_t kind;
    } cases[] = {
        {"GOST cipher without MRV", 1, 0, 0, {0x2000100, 0x1001400, 0x2004020, 0, 0, 0x1006100}, 102, 0x2004020, 2},
        {"GOST 2012 signature without ours",
         1,
         IKE1_VB_MRV,
         0,
         {0x3000700, 0x1001400, 0x2000318, 0, 0, 0x1006100},
         100,
         0x3000700,
         0},
        {"a PRF", 1, 0, 0, {0x2000100, 0x1001400, 0x2000318, 0, 0x6005000, 0x1006100}, 104, 0x6005000, 4},
        {"an EC2N group", 1, 0, 0, {0x2000100, 0x1001400, 0x2000318, 0, 0, 0x1001234}, 105, 0x1001234, 5},
        {"AES with a key length code of 5", 3, 0, 0, {1, 0x46001400, 0x2002F05}, 110, 40, IKE1_CK_NONE},
        {"UDP tunnel offered, not approved", 3, 0, IKE1_VB_RFC, {17, 0x46001400, 0x2000318}, 100, 17, 0},
        {"Huttunen mode with the RFC only", 3, IKE1_VB_RFC, 0, {33, 0x46001400, 0x2000318}, 100, 33, 0},
        {"ESN value 1", 3, 0, 0, {1, 0x46001400, 0x2000318, 0, 1}, 104, 1, 4},
        {"AH AES-XCBC", 2, 0, 0, {1, 0x47002F00}, 101, 0x47002F00, 1},
        {"LZJH", 4, 0, 0, {1, 0, 0, 0x1100300}, 103, 0x1100300, 3},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Bound b(IKE_VERSION_1);
        b.x.approvedVids = c.approved;
        b.x.offeredVids = c.offered;
        IkeSaParams p;
        memcpy(p.transform, c.words, sizeof p.transform);
        CrossDeps d;
        // The check runs before any message is opened, since it needs only the exchange's vendor
        // bits and the words.
        EXPECT_FALSE(writerOf(c.protocol)(&b.x, &p, IKE1_CHECK_ONLY, d));
        EXPECT_EQ(d.error, c.code);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.table, c.kind);
        IkeOutMessage& out = b.stub.lastMessage;
        // The writing call needs an open message to append to. It must fail with the same code as
        // the check did.
        out.newMessage(&b.x, b.x.formState);
        CrossDeps w;
        EXPECT_FALSE(writerOf(c.protocol)(&b.x, &p, 1, w));
        EXPECT_EQ(w.error, c.code);
    }
    // A method of 0 writes no Auth attribute: the required one is missing.
    Bound b(IKE_VERSION_1);
    b.stub.lastMessage.newMessage(&b.x, b.x.formState);
    IkeSaParams p;
    const uint32_t transform[10] = {0, 0x1001400, 0x2000318, 0, 0, 0x1006100};
    memcpy(p.transform, transform, sizeof transform);
    CrossDeps d;
    EXPECT_FALSE(formTransformIKE(&b.x, &p, 1, d));
    EXPECT_EQ(d.error, 7u);
    // Here the value names the missing attribute, not a word of the transform.
    EXPECT_EQ(d.value, (uint32_t)IKE1_AB_AUTH);
}

namespace {

// The vendor IDs a row's IKEv1 codes are for.
uint32_t peerOf(const IkeAlgRow& r) {
    if (r.v1Peers == IKE_V1_MRV_PEER) return IKE1_VB_MRV;
    return r.v1Peers == IKE_V1_OWN_PEER ? (uint32_t)IKE1_VB_OWN : 0u;
}

// The short attribute of a type in a transform; -1 when absent.
int attrValue(const Ike1PayloadTRANSFORM& t, uint16_t type) {
    for (uint32_t at = 0; at + 4 <= t.attributesLength();) {
        const IkeAttribute a(t.attributes() + at);
        if (a.isShort() && a.type() == type) return a.word();
        at += a.size();
    }
    return -1;
}

// The integrity algorithm an AH transform of a row goes out with: the row
// itself, or the HMAC of a hash.
uint32_t ahIntegrityOf(const IkeAlgRow& r) {
    if (r.cls == IKE_CLASS_INTEGRITY) return r.id;
    unsigned n = 0;
    const IkeAlgRow* t = ikeAlgTable(&n);
    for (unsigned i = 0; i < n; ++i)
        if (t[i].cls == IKE_CLASS_INTEGRITY && t[i].v1Ipsec != 0 && (t[i].id & 0xFFFFFF) == (r.id & 0xFFFFFF))
            return t[i].id;
    return 0;
}

}  // namespace

// Every IKEv1 code of the algorithm table goes out as that code where its
// column says (transform id or attribute value), reads back to the words
// formed, and is refused to a peer without the vendor ID it is private to.
TEST(Sa1Form, EveryAlgorithmTableCodeFormsAndReadsBack) {
    ike1Host().reset();
    // One table code in one place on the wire, with the words that should produce it.
    struct Use {
        const char* what;
        uint8_t protocol;
        int attrType;  // -1: the code is the transform id
        uint32_t words[10];
        uint16_t code;
    };
    std::vector<std::pair<std::string, Use>> uses;
    unsigned n = 0;
    const IkeAlgRow* table = ikeAlgTable(&n);
    for (unsigned i = 0; i < n; ++i) {
        const IkeAlgRow& r = table[i];
        // A cipher whose key length is always sent takes 128 bits.
        const uint32_t cipher = ikeAlgWireId(r) | (r.keyAttr == IKE_KEYATTR_REQUIRED ? 0x10 : 0);
        // Words not given stay zero; at most ten fit. The surrounding words are algorithms the
        // fixed cases also use, so a failure points at the row under test.
        auto add = [&](const char* what, uint8_t protocol, int attrType, std::initializer_list<uint32_t> words,
                       uint16_t code) {
            Use u{what, protocol, attrType, {}, code};
            std::copy(words.begin(), words.end(), u.words);
            uses.push_back({std::string(r.name) + " " + what, u});
        };
        if (r.cls == IKE_CLASS_CIPHER && r.v1Ike)
            add("phase 1", 1, 1, {0x2000100, 0x1005000, cipher, 0, 0, 0x1006300, 28800}, r.v1Ike);
        if (r.cls == IKE_CLASS_CIPHER && r.v1Ipsec)
            add("ESP", 3, -1, {1, r.combined ? 0u : 0x46001400u, cipher}, r.v1Ipsec);
        if (r.cls == IKE_CLASS_HASH && r.v1Ike)
            add("phase 1", 1, 2, {0x2000100, r.id, 0x2000318, 0, 0, 0x1006300, 28800}, r.v1Ike);
        // A group is tried twice, as attribute 4 of a phase 1 transform and as attribute 3 of an
        // ESP one, with the same code expected in both.
        if (r.cls == IKE_CLASS_DH && r.v1Ike) {
            add("phase 1", 1, 4, {0x2000100, 0x1005000, 0x2000318, 0, 0, r.id, 28800}, r.v1Ike);
            add("PFS", 3, 3, {1, 0x46001400, 0x2000318, 0, 0, r.id}, r.v1Ike);
        }
        if (r.cls == IKE_CLASS_INTEGRITY && r.v1Ipsec) add("ESP", 3, 5, {1, r.id, 0x2000318}, r.v1Ipsec);
        // Not tied to a class: the AH transform ID may stand on a hash row, and ahIntegrityOf then
        // finds the integrity that goes with it.
        if (r.v1Ah != 0) add("AH", 2, -1, {1, ahIntegrityOf(r)}, r.v1Ah);
        if (r.cls == IKE_CLASS_COMPRESSION && r.v1Ipsec) add("IPCOMP", 4, -1, {1, 0, 0, r.id}, r.v1Ipsec);
    }
    // Keeps the test from passing on an empty or badly filtered list.
    ASSERT_GT(uses.size(), 40u);
    for (const auto& [name, u] : uses) {
        SCOPED_TRACE(name);
        const IkeAlgRow* row = nullptr;
        // Finds the row again by the name the use was stored under. The added space keeps a name
        // from matching a longer one that begins with it.
        for (unsigned i = 0; i < n && row == nullptr; ++i)
            if (name.rfind(std::string(table[i].name) + " ", 0) == 0) row = &table[i];
        ASSERT_NE(row, nullptr);
        Case c{name.c_str(), u.protocol, peerOf(*row), 0, {}, "", {}};
        memcpy(c.words, u.words, sizeof c.words);
        CrossDeps deps;
        const Bytes g = formOne(c, deps);
        ASSERT_FALSE(g.empty()) << "error " << deps.error << " value " << std::hex << deps.value;
        std::string error;
        const Bytes formed = formedTransform(g, error);
        ASSERT_FALSE(formed.empty()) << error;
        const Ike1PayloadTRANSFORM t(formed.data());
        // An absent attribute gives -1 and so fails against any code.
        EXPECT_EQ(u.attrType < 0 ? (int)t.id() : attrValue(t, (uint16_t)u.attrType), (int)u.code);
        CrossDeps read;
        IkeSaParams params;
        ASSERT_TRUE(readerOf(u.protocol)(&t, c.approved, read, &params)) << read.error;
        for (int i = 0; i < 9; ++i) EXPECT_EQ(params.transform[i], c.words[i]) << "word " << i;
        // For a private code the same words are checked again on a new exchange that is given no
        // vendor IDs.
        if (c.approved != 0) {
            Bound b(IKE_VERSION_1);
            IkeSaParams p;
            memcpy(p.transform, c.words, sizeof p.transform);
            CrossDeps refused;
            EXPECT_FALSE(writerOf(u.protocol)(&b.x, &p, IKE1_CHECK_ONLY, refused)) << "private to its peers";
        }
    }
    // AH to a peer that speaks MRV but not ours names the integrity by its
    // AH number; with ours too, by the private Authentication Algorithm.
    for (unsigned i = 0; i < n; ++i) {
        const IkeAlgRow& r = table[i];
        if (r.v1AhMrv == 0) continue;
        SCOPED_TRACE(r.name);
        for (uint32_t vids : {(uint32_t)IKE1_VB_MRV, (uint32_t)(IKE1_VB_MRV | IKE1_VB_OWN)}) {
            // The row's ID goes straight into word 1, so a row with an MRV number for AH has to be
            // an integrity algorithm.
            Case c{r.name, 2, vids, 0, {1, r.id}, "", {}};
            CrossDeps deps;
            const Bytes g = formOne(c, deps);
            ASSERT_FALSE(g.empty()) << deps.error;
            std::string error;
            const Bytes formed = formedTransform(g, error);
            ASSERT_FALSE(formed.empty()) << error;
            const Ike1PayloadTRANSFORM t(formed.data());
            // Attribute 5 is the Authentication Algorithm. The fixed cases show the two numberings
            // for GOST: 255 in AH to an MRV peer, 65535 in ESP.
            EXPECT_EQ(attrValue(t, 5), (int)(vids & IKE1_VB_OWN ? r.v1Ipsec : r.v1AhMrv));
            CrossDeps read;
            IkeSaParams params;
            // The reader gets the same vendor bits as the writer, and both numberings must lead
            // back to the one ID.
            ASSERT_TRUE(processTransformAH(&t, vids, read, &params)) << read.error;
            EXPECT_EQ(params.transform[1], r.id);
        }
    }
}
