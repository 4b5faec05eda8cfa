// The vendor-ID table and its handler families.
#include "ike/ike_vid.h"

#include <string.h>

#include <array>

#include "ike/ike_exchange.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_print.h"
#include "prodinfo.h"

namespace {

// ---- The product's own values, chosen once here ----
// Entry 1: the product's 20-byte id; the two bytes behind it carry the
// product version and 0 when formed.
const uint8_t kOwn[22] = {0x04, 0x6b, 0x3f, 0x1e, 0xa2, 0x97, 0x5c, 0x0d, 0x81, 0xe4, 0x33,
                          0xc6, 0x79, 0x28, 0xb5, 0xf0, 0x1a, 0x62, 0xd7, 0x4e, 0x00, 0x00};
// Entries 24-26: the product family's, the management side's and the
// management protocol's ids share their first 15 bytes.
#define KRM_FAMILY 0x61, 0xc4, 0x0e, 0x95, 0x27, 0xb8, 0x7a, 0xd3, 0x4f, 0x10, 0xe6, 0x59, 0xa2, 0x8d, 0x3b
const uint8_t kMrv[16] = {KRM_FAMILY, 0x01};
const uint8_t kPmp[16] = {KRM_FAMILY, 0x02};
const uint8_t kPmpV2[16] = {KRM_FAMILY, 0x03};
#undef KRM_FAMILY
// Entry 16 is kept masked: byte i (from 1) XOR kMask[(i - 1) % 8].
constexpr uint8_t kMask[8] = {0x5a, 0x3c, 0x96, 0x0f, 0xe1, 0x72, 0x2d, 0xb8};
constexpr char kAnyConnectPlain[] = "CISCO(COPYRIGHT)&Copyright (c) 2009 Cisco Systems, Inc.";
constexpr std::array<uint8_t, 55> masked() {
    std::array<uint8_t, 55> out{};
    out[0] = (uint8_t)kAnyConnectPlain[0];
    for (unsigned i = 1; i < 55; ++i) out[i] = (uint8_t)((uint8_t)kAnyConnectPlain[i] ^ kMask[(i - 1) % 8]);
    return out;
}
constexpr std::array<uint8_t, 55> kAnyConnect = masked();
static_assert(sizeof kAnyConnectPlain == 56, "the vendor's id is 55 bytes");

// ---- Outside vendors' ids ----
const uint8_t kXauth[] = {0x09, 0x00, 0x26, 0x89, 0xdf, 0xd6, 0xb7, 0x12};
const uint8_t kUnity[] = {0x12, 0xf5, 0xf2, 0x8c, 0x45, 0x71, 0x68, 0xa9,
                          0x70, 0x2d, 0x9f, 0xe2, 0x74, 0xcc, 0x01, 0x00};
const uint8_t kNatt01[] = {0x16, 0xf6, 0xca, 0x16, 0xe4, 0xa4, 0x06, 0x6d,
                           0x83, 0x82, 0x1a, 0x0f, 0x0a, 0xea, 0xa8, 0x62};
const uint8_t kMsWin[] = {0x1e, 0x2b, 0x51, 0x69, 0x05, 0x99, 0x1c, 0x7d, 0x7c, 0x96,
                          0xfc, 0xbf, 0xb5, 0x87, 0xe4, 0x61, 0x00, 0x00, 0x00, 0x00};
const uint8_t kCiscoConc[] = {0x1f, 0x07, 0xf7, 0x0e, 0xaa, 0x65, 0x14, 0xd3,
                              0xb0, 0xfa, 0x96, 0x54, 0x2a, 0x50, 0x00, 0x00};
const uint8_t kHuttunen[] = {0x20, 0x31, 0x29, 0x10, 0xca, 0x98, 0xc3, 0xa5,
                             0xbe, 0x7c, 0xef, 0x38, 0x9b, 0x7d, 0x85, 0x17};
const uint8_t kCiscoIos[] = {0x20, 0xa8, 0x16, 0x0f, 0x7a, 0x3c, 0xc4, 0xb7,
                             0x0a, 0x02, 0x47, 0x84, 0x8c, 0x87, 0xf5, 0x20};
const uint8_t kMsInitial[] = {0x26, 0x24, 0x4d, 0x38, 0xed, 0xdb, 0x61, 0xb3,
                              0x17, 0x2a, 0x36, 0xe3, 0xd0, 0xcf, 0xb8, 0x19};
const uint8_t kCiscoPix[] = {0x31, 0x60, 0x14, 0x98, 0x80, 0x92, 0xc9, 0xb4,
                             0xad, 0x78, 0xf2, 0x68, 0x74, 0x4b, 0x11, 0xb9};
const uint8_t kFrag[] = {0x40, 0x48, 0xb7, 0xd5, 0x6e, 0xbc, 0xe8, 0x85, 0x25, 0xe7,
                         0xde, 0x7f, 0x00, 0xd6, 0xc2, 0xd3, 0x80, 0x00, 0x00, 0x00};
const uint8_t kContivity[] = {0x42, 0x4e, 0x45, 0x43, 0x00, 0x00, 0x00, 0x00};
const uint8_t kNortelRouter[] = {0x42, 0x4e, 0x45, 0x53, 0x00, 0x00, 0x00, 0x00};
const uint8_t kNatt09[] = {0x42, 0xea, 0x5b, 0x6f, 0x89, 0x8d, 0x97, 0x73,
                           0xa5, 0x75, 0xdf, 0x26, 0xe7, 0xdd, 0x19, 0xe1};
const uint8_t kNatt07[] = {0x43, 0x9b, 0x59, 0xf8, 0xba, 0x67, 0x6c, 0x4c,
                           0x77, 0x37, 0xae, 0x22, 0xea, 0xb8, 0xf5, 0x82};
const uint8_t kNatt00[] = {0x44, 0x85, 0x15, 0x2d, 0x18, 0xb6, 0xbb, 0xcd,
                           0x0b, 0xe8, 0xa8, 0x46, 0x95, 0x79, 0xdd, 0xcc};
const uint8_t kRfc3947[] = {0x4a, 0x13, 0x1c, 0x81, 0x07, 0x03, 0x58, 0x45,
                            0x5c, 0x57, 0x28, 0xf2, 0x0e, 0x95, 0x45, 0x2f};
const uint8_t kNatt06[] = {0x4d, 0x1e, 0x0e, 0x13, 0x6d, 0xea, 0xfa, 0x34,
                           0xc4, 0xf3, 0xea, 0x9f, 0x02, 0xec, 0x72, 0x85};
const uint8_t kNattIke[] = {0x4d, 0xf3, 0x79, 0x28, 0xe9, 0xfc, 0x4f, 0xd1,
                            0xb3, 0x26, 0x21, 0x70, 0xd5, 0x15, 0xc6, 0x62};
const uint8_t kOpenSwan[] = {'O', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kGost[] = {0x5c, 0x8f, 0x17, 0x43, 0xdc, 0xcc, 0x47, 0x4d,
                         0x73, 0xb4, 0x11, 0x06, 0x36, 0x77, 0x26, 0x55};
const uint8_t kKame[] = {0x70, 0x03, 0xcb, 0xc1, 0x09, 0x7d, 0xbe, 0x9c,
                         0x26, 0x00, 0xba, 0x69, 0x83, 0xbc, 0x8b, 0x35};
const uint8_t kNatt03[] = {0x7d, 0x94, 0x19, 0xa6, 0x53, 0x10, 0xca, 0x6f,
                           0x2c, 0x17, 0x9d, 0x92, 0x15, 0x52, 0x9d, 0x56};
const uint8_t kNatt05[] = {0x80, 0xd0, 0xbb, 0x3d, 0xef, 0x54, 0x56, 0x5e,
                           0xe8, 0x46, 0x45, 0xd4, 0xc8, 0x5c, 0xe3, 0xee};
const uint8_t kStrongSwan[] = {0x88, 0x2f, 0xe5, 0x6d, 0x6f, 0xd2, 0x0d, 0xbc,
                               0x22, 0x51, 0x61, 0x3b, 0x2e, 0xbe, 0x5b, 0xeb};
const uint8_t kNatt08[] = {0x8f, 0x8d, 0x83, 0x82, 0x6d, 0x24, 0x6b, 0x6f,
                           0xc7, 0xa8, 0xa6, 0xa4, 0x28, 0xc1, 0x1d, 0xe8};
const uint8_t kNatt02n[] = {0x90, 0xcb, 0x80, 0x91, 0x3e, 0xbb, 0x69, 0x6e,
                            0x08, 0x63, 0x81, 0xb5, 0xec, 0x42, 0x7b, 0x1f};
const uint8_t kNatt04[] = {0x99, 0x09, 0xb6, 0x4e, 0xed, 0x93, 0x7c, 0x65,
                           0x73, 0xde, 0x52, 0xac, 0xe9, 0x52, 0xfa, 0x6b};
const uint8_t kDpd[] = {0xaf, 0xca, 0xd7, 0x13, 0x68, 0xa1, 0xf1, 0xc9, 0x6b, 0x86, 0x96, 0xfc, 0x77, 0x57, 0x01, 0x00};
const uint8_t kNatt02[] = {0xcd, 0x60, 0x46, 0x43, 0x35, 0xdf, 0x21, 0xf8,
                           0x7c, 0xfd, 0xb2, 0xfc, 0x68, 0xb6, 0xa4, 0x48};
const uint8_t kGostRev[] = {0xf3, 0xcd, 0x10, 0xff, 0xb2, 0xdb, 0x8d, 0x35,
                            0x02, 0x01, 0xee, 0x01, 0x0c, 0x53, 0xa0, 0xd1};
const uint8_t kCheckPoint[] = {0xf4, 0xed, 0x19, 0xe0, 0xc1, 0x14, 0xeb, 0x51, 0x6f, 0xaa, 0xac, 0x0e, 0xe3, 0x7d,
                               0xaf, 0x28, 0x07, 0xb4, 0x38, 0x1f, 0,    0,    0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

uint32_t vidLength(IkePayload v) { return v.bodyLength(); }

bool std_vid_test(const VidDescription& e, IkePayload v) {
    return vidLength(v) == e.length() && memcmp(v.body(), e.bytes, e.compared()) == 0;
}
bool krm_vid_test(const VidDescription& e, IkePayload v) {
    return vidLength(v) >= e.length() && memcmp(v.body(), e.bytes, e.compared()) == 0;
}
bool fr_vid_test(const VidDescription& e, IkePayload v) {
    return (vidLength(v) == e.compared() || vidLength(v) == e.length()) && memcmp(v.body(), e.bytes, e.compared()) == 0;
}
bool oe_vid_test(const VidDescription&, IkePayload v) {
    if (vidLength(v) != 12 || v.body()[0] != 'O' || v.body()[1] != 'E') return false;
    for (unsigned i = 2; i < 12; ++i)
        if (v.body()[i] < 0x40 || v.body()[i] > 0x7F) return false;
    return true;
}
bool ac_vid_test(const VidDescription& e, IkePayload v) {
    if (vidLength(v) != e.length()) return false;
    for (unsigned i = 1; i < e.compared(); ++i)
        if ((uint8_t)(e.bytes[i] ^ kMask[(i - 1) % 8]) != v.body()[i]) return false;
    return true;
}

void std_vid_print(const VidDescription& e, IkePayload, IkeLogBuffer& out) { out << e.description; }
void un_vid_print(const VidDescription& e, IkePayload v, IkeLogBuffer& out) {
    out << e.description << " ";
    printHexBuffer(v.body(), vidLength(v), out, out.level() > 2);
    bool printable = vidLength(v) != 0;
    for (uint32_t i = 0; i < vidLength(v); ++i)
        if (v.body()[i] < 0x20 || v.body()[i] > 0x7E) printable = false;
    if (printable) {
        out << " (\"";
        printEscapedText(v.body(), vidLength(v), out);
        out << "\")";
    }
}
void krm_vid_print(const VidDescription& e, IkePayload v, IkeLogBuffer& out) {
    out << e.description;
    const unsigned at = e.compared();
    if (vidLength(v) > at && v.body()[at] != 0) out.format(" %u.%u", v.body()[at] >> 4, v.body()[at] & 0x0F);
    if (vidLength(v) > at + 1 && v.body()[at + 1] != 0) out.format(" (%u)", v.body()[at + 1]);
}
void fr_vid_print(const VidDescription& e, IkePayload v, IkeLogBuffer& out) {
    out << e.description;
    if (vidLength(v) == e.length()) out << " (Cisco)";
}
void ms_vid_print(const VidDescription& e, IkePayload v, IkeLogBuffer& out) {
    out << e.description;
    const uint32_t n = vidLength(v) >= 20 ? ikeGet32(v.body() + 16) : 0;
    static const char* const kNames[] = {nullptr,  nullptr,       " 2000", " XP/XPSP1", " XPSP2/Server2003",
                                         " Vista", " Server2008", " 7"};
    if (n >= 2 && n <= 7)
        out << kNames[n];
    else
        out.format(" (Version: %u)", n);
}
void cp_vid_print(const VidDescription& e, IkePayload v, IkeLogBuffer& out) {
    out << e.description;
    const uint8_t* b = v.body();
    const uint32_t product = ikeGet32(b + 20);
    if (product == 1)
        out << " Firewall-1";
    else if (product == 2)
        out << " Client";
    else {
        out << " Unknown Product";
        return;
    }
    switch (ikeGet32(b + 24)) {
        case 2: out << " v4.1"; break;
        case 3: out << " v4.1 SP1"; break;
        case 4002: out << " v4.1 SP2-SP6"; break;
        case 5000: out << " NG"; break;
        case 5001: out << " NG FP1"; break;
        case 5002: out << " NG FP2"; break;
        case 5003: out << " NG FP3"; break;
        case 5004: out << " NG AI R54"; break;
        case 5005: out << (ikeGet32(b + 28) == 0 ? " NG AI R55" : " NGX R60"); break;
        case 5006: out << " NG AI R56"; break;
        default: out << " Unknown Version"; break;
    }
}
void oe_vid_print(const VidDescription& e, IkePayload v, IkeLogBuffer& out) {
    out << e.description << " (";
    printEscapedText(v.body(), 12, out);
    out << ")";
}

void std_vid_process(const VidDescription& e, IkePayload, IkeInMessage* msg) {
    msg->vids |= ikeVidBit(e.id());
    msg->condVids |= ikeVidBit(e.id());
}
void krm_vid_process(const VidDescription& e, IkePayload v, IkeInMessage* msg) {
    std_vid_process(e, v, msg);
    if (vidLength(v) > e.compared()) msg->condBytes[0] = v.body()[e.compared()];
}

uint32_t writeVid(uint8_t* pld, const uint8_t* body, uint32_t n) {
    if (pld != nullptr) {
        IkePayload p(pld);
        p.setNext(0);
        p.setFlags(0);
        p.setLength((uint16_t)(n + IKE_PAYLOAD_HEADER_SIZE));
        memcpy(p.body(), body, n);
    }
    return n + IKE_PAYLOAD_HEADER_SIZE;
}
uint32_t std_vid_form(const VidDescription& e, uint8_t* pld, IkeExchange*) {
    return writeVid(pld, e.bytes, e.length());
}
uint32_t krm_vid_form(const VidDescription& e, uint8_t* pld, IkeExchange*) {
    uint8_t body[22];
    memcpy(body, e.bytes, 20);
    const char* v = productVersion();
    const bool digits = v != nullptr && v[0] >= '0' && v[0] <= '9' && v[1] != 0 && v[2] >= '0' && v[2] <= '9';
    body[20] = digits ? (uint8_t)((v[0] - '0') << 4 | (v[2] - '0')) : 0;
    body[21] = 0;
    return writeVid(pld, body, 22);
}
uint32_t fr_vid_form(const VidDescription& e, uint8_t* pld, IkeExchange*) { return writeVid(pld, e.bytes, 16); }
uint32_t ac_vid_form(const VidDescription& e, uint8_t* pld, IkeExchange*) {
    uint8_t body[55];
    body[0] = e.bytes[0];
    for (unsigned i = 1; i < 55; ++i) body[i] = (uint8_t)(e.bytes[i] ^ kMask[(i - 1) % 8]);
    return writeVid(pld, body, 55);
}

const VidProc vidproc__ = {nullptr, un_vid_print, std_vid_process, nullptr};
const VidProc vidproc_KRM = {krm_vid_test, krm_vid_print, krm_vid_process, krm_vid_form};
const VidProc vidproc_S = {std_vid_test, std_vid_print, std_vid_process, std_vid_form};
const VidProc vidproc_I = {std_vid_test, std_vid_print, nullptr, nullptr};
const VidProc vidproc_MS = {std_vid_test, ms_vid_print, std_vid_process, nullptr};
const VidProc vidproc_FR = {fr_vid_test, fr_vid_print, std_vid_process, fr_vid_form};
const VidProc vidproc_AC = {ac_vid_test, std_vid_print, std_vid_process, ac_vid_form};
const VidProc vidproc_OE = {oe_vid_test, oe_vid_print, std_vid_process, nullptr};
const VidProc vidproc_CP = {std_vid_test, cp_vid_print, std_vid_process, nullptr};

constexpr uint32_t W(unsigned length, unsigned compared, unsigned id) { return length << 24 | compared << 16 | id; }

}  // namespace

const VidDescription viddata[IKE_VID_ENTRIES] = {
    {&vidproc__, nullptr, "Unknown:", W(0, 0, 0)},
    {&vidproc_KRM, kOwn, "Kormine", W(22, 20, 1)},
    {&vidproc_S, kXauth, "XAUTH", W(8, 8, 2)},
    {&vidproc_S, kUnity, "Cisco Unity", W(16, 16, 3)},
    {&vidproc_S, kUnity, "", W(16, 16, 25)},
    {&vidproc_I, kNatt01, "NAT-T draft-nat-t-ike-01", W(16, 16, 0)},
    {&vidproc_MS, kMsWin, "Microsoft Windows", W(20, 16, 4)},
    {&vidproc_S, kCiscoConc, "Cisco VPN Concentrator", W(16, 14, 5)},
    {&vidproc_S, kHuttunen, "NAT-T draft-huttunen-esp-in-udp", W(16, 16, 6)},
    {&vidproc_S, kCiscoIos, "Cisco IOS", W(16, 16, 7)},
    {&vidproc_I, kMsInitial, "Microsoft Initial Contact", W(16, 16, 0)},
    {&vidproc_S, kCiscoPix, "Cisco PIX", W(16, 16, 8)},
    {&vidproc_FR, kFrag, "IKE Fragmentation", W(20, 16, 9)},
    {&vidproc_S, kContivity, "Nortel Contivity", W(8, 8, 10)},
    {&vidproc_S, kNortelRouter, "Nortel VPN Router", W(8, 4, 11)},
    {&vidproc_I, kNatt09, "NAT-T draft-nat-t-ike-09", W(16, 16, 0)},
    {&vidproc_AC, kAnyConnect.data(), "Cisco AnyConnect", W(55, 55, 26)},
    {&vidproc_I, kNatt07, "NAT-T draft-nat-t-ike-07", W(16, 16, 0)},
    {&vidproc_I, kNatt00, "NAT-T draft-nat-t-ike-00", W(16, 16, 0)},
    {&vidproc_S, kRfc3947, "NAT-T RFC3947", W(16, 16, 12)},
    {&vidproc_I, kNatt06, "NAT-T draft-nat-t-ike-06", W(16, 16, 0)},
    {&vidproc_I, kNattIke, "NAT-T draft-nat-t-ike", W(16, 16, 0)},
    {&vidproc_OE, kOpenSwan, "OpenSwan", W(12, 2, 13)},
    {&vidproc_S, kGost, "Kormine GOST R 3410-94/2001", W(16, 16, 14)},
    {&vidproc_S, kMrv, "MRV", W(16, 16, 15)},
    {&vidproc_I, kPmp, "Marlowtrade PMP", W(16, 16, 0)},
    {&vidproc_S, kPmpV2, "PMPv2", W(16, 16, 16)},
    {&vidproc_S, kKame, "KAME/racoon", W(16, 16, 17)},
    {&vidproc_S, kNatt03, "NAT-T draft-nat-t-ike-03", W(16, 16, 18)},
    {&vidproc_I, kNatt05, "NAT-T draft-nat-t-ike-05", W(16, 16, 0)},
    {&vidproc_S, kStrongSwan, "StrongSwan 4.5.1", W(16, 16, 19)},
    {&vidproc_I, kNatt08, "NAT-T draft-nat-t-ike-08", W(16, 16, 0)},
    {&vidproc_S, kNatt02n, "NAT-T draft-nat-t-ike-02n", W(16, 16, 20)},
    {&vidproc_I, kNatt04, "NAT-T draft-nat-t-ike-04", W(16, 16, 0)},
    {&vidproc_S, kDpd, "DPD", W(16, 16, 21)},
    {&vidproc_S, kNatt02, "NAT-T draft-nat-t-ike-02", W(16, 16, 22)},
    {&vidproc_S, kGostRev, "Kormine GOST R 3410-94/2001 Revised", W(16, 16, 23)},
    {&vidproc_CP, kCheckPoint, "CheckPoint", W(40, 20, 24)},
};

const VidDescription& pld2vid(IkePayload vid) {
    if (vidLength(vid) == 0) return viddata[0];
    const uint8_t first = vid.body()[0];
    int lo = 1, hi = (int)IKE_VID_ENTRIES - 1, hit = -1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const uint8_t b = viddata[mid].bytes[0];
        if (b == first) {
            hit = mid;
            break;
        }
        if (b < first)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    if (hit < 0) return viddata[0];
    while (hit > 1 && viddata[hit - 1].bytes[0] == first) --hit;
    for (unsigned i = (unsigned)hit; i < IKE_VID_ENTRIES && viddata[i].bytes[0] == first; ++i)
        if (viddata[i].family->test != nullptr && viddata[i].family->test(viddata[i], vid)) return viddata[i];
    return viddata[0];
}

bool procVID(IkeExchange*, IkeInMessage* msg, IkePayload pld, uint16_t id) {
    if (!pld) return false;
    const VidDescription& e = pld2vid(pld);
    if (id != 0 && id != e.id()) return false;
    if (e.family->process != nullptr && msg != nullptr) e.family->process(e, pld, msg);
    return true;
}

bool checkPldVID(IkeInMessage*, IkePayload pld) { return pld.length() >= 5; }

void printPldVID(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (!out.on()) return;
    const VidDescription& e = pld2vid(pld);
    out << "{";
    e.family->print(e, pld, out);
    out << "}";
}

namespace {
const VidDescription* byId(uint32_t id) {
    if (id == 0) return nullptr;
    for (const VidDescription& e : viddata)
        if (e.id() == id) return &e;
    return nullptr;
}
// Forming order: these first, then every other id ascending up to 26.
const uint8_t kFirst[] = {1, 15, 16, 12, 18, 20, 22};
template <class F>
void eachFormed(uint32_t bits, F f) {
    for (uint8_t id : kFirst)
        if (bits & ikeVidBit(id)) f(id);
    for (uint32_t id = 1; id <= 26; ++id) {
        bool early = false;
        for (uint8_t e : kFirst) early |= e == id;
        if (!early && (bits & ikeVidBit(id))) f(id);
    }
}
}  // namespace

uint32_t pldVidLen(uint32_t id, IkeExchange* x) {
    const VidDescription* e = byId(id);
    return e != nullptr && e->family->form != nullptr ? e->family->form(*e, nullptr, x) : 0;
}

uint32_t totalPldVidLen(uint32_t bits, IkeExchange* x) {
    uint32_t total = 0;
    eachFormed(bits, [&](uint32_t id) { total += pldVidLen(id, x); });
    return total;
}

void fillPldVid(uint8_t* buffer, uint32_t bits, IkeExchange* x) {
    eachFormed(bits, [&](uint32_t id) {
        const VidDescription* e = byId(id);
        if (e != nullptr && e->family->form != nullptr) buffer += e->family->form(*e, buffer, x);
    });
}

bool formVID(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t id, uint16_t) {
    const uint32_t bits = id != 0 ? ikeVidBit(id) : x->offeredVids;
    const uint32_t total = totalPldVidLen(bits, x);
    if (total != 0) {
        out->currentPld = out->size();
        uint8_t* space = out->allocate(total);
        fillPldVid(space, bits, x);
    }
    return true;
}
