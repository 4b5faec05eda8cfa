// Header lines, payload headers and the shared value printers of the logs.
#include "ike/ike_print.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "hexcodec.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike/ike_wire.h"
#include "ip4text.h"
#include "iputils.h"

namespace {

const char kArrows[] = "<-><=>";
const char kRoles[] = "IR";
void hexInto(std::string& s, const uint8_t* data, uint32_t n) { s += hexcodec::encode(data, n); }

}  // namespace

void printEscapedText(const uint8_t* data, uint32_t length, IkeLogBuffer& out) {
    if (!out.on()) return;
    std::string s;
    s.reserve(length + 2);
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] == '\n')
            s += "\\n";
        else if (data[i] == '\r')
            s += "\\r";
        else
            s.push_back((char)data[i]);
    }
    out << s;
}

namespace {

const char* ike1ExchangeName(uint8_t type) {
    switch (type) {
        case IKE1_IDENTITY_PROTECTION: return "Main Mode";
        case IKE1_AGGRESSIVE: return "Aggressive Mode";
        case IKE1_INFORMATIONAL: return "Informational";
        case IKE1_TRANSACTION: return "Transaction";
        case IKE1_QUICK_MODE: return "Quick Mode";
        default: return nullptr;
    }
}

const char* ike2ExchangeName(uint8_t type) {
    switch (type) {
        case IKE2_SA_INIT: return "IKE SA Init";
        case IKE2_AUTH: return "IKE SA Auth";
        case IKE2_CREATE_CHILD_SA: return "Create Child SA";
        case IKE2_INFORMATIONAL: return "Informational";
        default: return nullptr;
    }
}

}  // namespace

unsigned printIp(uint32_t a, char* out) { return (unsigned)strlen(IPUtils::ip2str(a, out)); }

void printIp(uint32_t address, IkeLogBuffer& out) {
    if (!out.on()) return;
    char text[16];
    out.append(text, printIp(address, text));
}

unsigned IkeIpPort::print(char* out) const {
    unsigned n = printIp(address, out);
    return n + (unsigned)sprintf(out + n, ":%u", port);
}

void IkeIpPort::print(IkeLogBuffer& out) const {
    if (!out.on()) return;
    char text[24];
    out.append(text, print(text));
}

unsigned printIpInfo(char* out, const IkeIpPort& local, const IkeIpPort& remote, IkeDirection direction) {
    unsigned n = remote.print(out);
    out[n++] = kArrows[direction];
    out[n++] = kArrows[direction + 1];
    n += local.print(out + n);
    return n;
}

unsigned IkeHeader::print(char* out, uint32_t markerLength, uint32_t vids, uint8_t direction, uint32_t number) const {
    (void)vids;
    int n = sprintf(out, " %c%08X%08X.%08X%08X.%08X IKEv%u", markerLength ? '#' : ' ', ikeGet32(p_), ikeGet32(p_ + 4),
                    ikeGet32(p_ + 8), ikeGet32(p_ + 12), messageId(), major());
    if (minor() != 0) n += sprintf(out + n, ".%u", minor());
    if (major() == 1) {
        if (flags() & IKE1_FLAG_ENCRYPTION) out[n++] = '*';
        if (flags() & IKE1_FLAG_COMMIT) out[n++] = '!';
        const char* name = ike1ExchangeName(exchange());
        n += name ? sprintf(out + n, " (%s)", name) : sprintf(out + n, "(%u)", exchange());
    } else if (major() == 2) {
        if (flags() & IKE2_FLAG_VERSION) out[n++] = '+';
        const unsigned init = (flags() & IKE2_FLAG_INITIATOR) ? 1 : 0;
        const unsigned arrows = direction + ((flags() & IKE2_FLAG_RESPONSE) ? 3 : 0);
        out[n++] = ' ';
        out[n++] = kRoles[(direction ^ init) & 1];
        out[n++] = kArrows[arrows];
        out[n++] = kArrows[arrows + 1];
        out[n++] = kRoles[(direction ^ !init) & 1];
        const char* name = ike2ExchangeName(exchange());
        n += name ? sprintf(out + n, "(%s)", name) : sprintf(out + n, "(%u)", exchange());
    } else {
        n += sprintf(out + n, "(%u)", exchange());
    }
    n += sprintf(out + n, "[%u]", number != 0 ? number : messageId());
    return (unsigned)n;
}

void IkePayload::printHdr(const char* name, IkeLogBuffer& out, uint32_t major) const {
    if (!out.on()) return;
    if (out.indent & 0x80) {
        out << ", ";
        out.indent &= 0x7F;
    }
    out << "\\\n\t";
    for (unsigned i = 0; i < (out.indent & 0x7Fu); ++i) out.push('\t');
    out.indent = (uint8_t)((out.indent & 0x80) | ((out.indent + 1) & 0x7F));
    out << name;
    if (major >= 2) {
        if (critical()) out << "!";
        if (flags() & ~IKE_PAYLOAD_CRITICAL) out << ".";
    } else if (flags() != 0) {
        out << ".";
    }
    if (length() != 0 && out.level() >= 2) out.format("[%u]", length());
}

void IkePayload::printPld(uint8_t type, IkeLogBuffer& out, uint32_t major, uint32_t vids, IkeSa* sa, bool close) const {
    if (!out.on() || !ikePayloadKnown(major, type, vids)) return;
    printHdr(pldNum2Name(type, major, vids), out, major);
    const IkePayloadHandlers* h = ikePayloadHandlers(major, type);
    if (h != nullptr && h->print != nullptr) h->print(*this, out, vids, sa);
    if (close) {
        out.indent = (uint8_t)(((out.indent & 0x7F) ? (out.indent & 0x7F) - 1 : 0) | 0x80);
    }
}

void printHexBuffer(const uint8_t* data, uint32_t length, IkeLogBuffer& out, bool full) {
    if (!out.on()) return;
    std::string s;
    if (full || length <= 6) {
        hexInto(s, data, length);
    } else {
        hexInto(s, data, 3);
        s += "...";
        hexInto(s, data + length - 3, 3);
    }
    out << s;
}

void printDataAsHex(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) { printHexBuffer(d, n, out, false); }
void printDataAsKeyID(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) { printHexBuffer(d, n, out, true); }
void printDataAsText(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (!out.on()) return;
    out << "\"";
    printEscapedText(d, n, out);
    out << "\"";
}
void printDataAsPwd(const uint8_t*, uint32_t, IkeLogBuffer& out, uint32_t) { out << "<hidden>"; }

void printDataAsDN(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (!out.on()) return;
    std::string text;
    if (ikeHost().printDN(d, n, text))
        out << text;
    else
        printHexBuffer(d, n, out, true);
}

void printDataAsInt(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (n == 2)
        out.format("%u", ikeGet16(d));
    else if (n == 4)
        out.format("%u", ikeGet32(d));
    else
        printHexBuffer(d, n, out, false);
}

void printIP4(const uint8_t* a, IkeLogBuffer& out) { printIp(ip4text::fromBytes(a), out); }

void printIP6(const uint8_t* a, IkeLogBuffer& out) {
    if (!out.on()) return;
    std::string s;
    char g[8];
    unsigned i = 0;
    bool leading = false;
    if (ikeGet16(a) == 0) {
        s += ":";
        leading = true;
        while (i < 8 && ikeGet16(a + 2 * i) == 0) ++i;
        if (i == 8) {
            out << "::";
            return;
        }
    }
    for (bool firstShown = true; i < 8; ++i, firstShown = false) {
        if (!firstShown || leading) s += ":";
        sprintf(g, "%X", ikeGet16(a + 2 * i));
        s += g;
    }
    out << s;
}

void print2IP4(const uint8_t* a, IkeLogBuffer& out, const char* separator, bool collapse) {
    printIP4(a, out);
    if (collapse && memcmp(a, a + 4, 4) == 0) return;
    out << separator;
    printIP4(a + 4, out);
}

void print2IP6(const uint8_t* a, IkeLogBuffer& out, const char* separator, bool collapse) {
    printIP6(a, out);
    if (collapse && memcmp(a, a + 16, 16) == 0) return;
    out << separator;
    printIP6(a + 16, out);
}

void printDataAsIP(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (n == 4)
        printIP4(d, out);
    else if (n == 16)
        printIP6(d, out);
    else if (n == 17) {
        printIP6(d, out);
        out.format("/%u", d[16]);
    } else
        printHexBuffer(d, n, out, true);
}

void printDataAsIPSubnet(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (n == 8)
        print2IP4(d, out, ":", false);
    else if (n == 32)
        print2IP6(d, out, ":", false);
    else
        printHexBuffer(d, n, out, true);
}

void printDataAsIPRange(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (n == 8)
        print2IP4(d, out, "-", false);
    else if (n == 32)
        print2IP6(d, out, "-", false);
    else
        printHexBuffer(d, n, out, true);
}

void printDataAsXauthType(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (n != 2) return printHexBuffer(d, n, out, true);
    static const char* const kNames[] = {"Generic", "RADIUS-CHAP", "OTP", "S/KEY"};
    const uint16_t v = ikeGet16(d);
    if (v < 4)
        out << kNames[v];
    else
        out.format("%u", v);
}

void printDataAsXauthStatus(const uint8_t* d, uint32_t n, IkeLogBuffer& out, uint32_t) {
    if (n != 2) return printHexBuffer(d, n, out, true);
    const uint16_t v = ikeGet16(d);
    if (v == 0)
        out << "FAIL";
    else if (v == 1)
        out << "OK";
    else
        out.format("%u", v);
}

void printDataAsAttrList(const uint8_t*, uint32_t, IkeLogBuffer&, uint32_t) {}

void printSPI(const uint8_t* spi, uint32_t length, IkeLogBuffer& out) {
    if (length == 16) {
        printHexBuffer(spi, 8, out, true);
        out << ".";
        printHexBuffer(spi + 8, 8, out, true);
    } else {
        printHexBuffer(spi, length, out, true);
    }
}

void printSPI(uint32_t spi, uint32_t protocol, IkeLogBuffer& out) {
    uint8_t b[4];
    memcpy(b, &spi, 4);
    if (protocol == IKE_PROTO_AH || protocol == IKE_PROTO_ESP)
        printHexBuffer(b, 4, out, true);
    else if (protocol == IKE_PROTO_IPCOMP)
        printHexBuffer(b, 2, out, true);
}

void printPldDataAsHex(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t msgLevel) {
    if (msgLevel >= out.level()) return;
    out << "{";
    printHexBuffer(data, length, out, false);
    out << "}";
}

void IkeSingleTrSel::print(IkeLogBuffer& out) const {
    if (!out.on()) return;
    switch (kind) {
        case SINGLE: printIp(first, out); break;
        case RANGE:
            printIp(first, out);
            out << "-";
            printIp(second, out);
            break;
        case SUBNET:
            printIp(first, out);
            out << "/";
            printIp(second, out);
            break;
        default: return;
    }
    switch (protocol) {
        case 0: return;
        case 1: out << ":icmp"; break;
        case 6: out << ":tcp"; break;
        case 17: out << ":udp"; break;
        case 132: out << ":sctp"; break;
        default: out.format(":%u", protocol); return;
    }
    if (protocol == 1) {
        if (portFrom == 0 && portTo == 0xFFFF) return;
        if (portFrom == portTo)
            out.format(":%u.%u", portFrom >> 8, portFrom & 0xFF);
        else
            out.format(":%u.%u-%u.%u", portFrom >> 8, portFrom & 0xFF, portTo >> 8, portTo & 0xFF);
        return;
    }
    if (portFrom == 0 && portTo == 0xFFFF) return;
    if (portFrom == portTo)
        out.format(":%u", portFrom);
    else
        out.format(":%u-%u", portFrom, portTo);
}

void IkeIdPtr::print(IkeLogBuffer& out) const {
    if (!out.on()) return;
    static const char* const kLabels[] = {nullptr, nullptr, "KeyID", "IP4", "IP6", "FQDN", "E-Mail", "DN", "GN"};
    switch (type) {
        case IKE_ID_NAME: printDataAsText(data, length, out, 0); return;
        case IKE_ID_ANONYMOUS: out << "<anonymous> "; return;
        case IKE_ID_KEY_ID:
        case IKE_ID_IPV4:
        case IKE_ID_IPV6:
        case IKE_ID_FQDN:
        case IKE_ID_EMAIL:
        case IKE_ID_DN:
        case IKE_ID_GN: break;
        default: out << "?"; return;
    }
    out << "(" << kLabels[type] << ") ";
    switch (type) {
        case IKE_ID_KEY_ID: printDataAsKeyID(data, length, out, 0); break;
        case IKE_ID_IPV4:
        case IKE_ID_IPV6: printDataAsIP(data, length, out, 0); break;
        case IKE_ID_FQDN:
        case IKE_ID_EMAIL: printDataAsText(data, length, out, 0); break;
        default: printDataAsDN(data, length, out, 0); break;
    }
}

void IkePrintPmpAttribute(const IkeDataPtr& item, IkeLogBuffer& out) {
    if (!out.on()) return;
    struct Row {
        const char* name;
        IkeValuePrinter printer;
    };
    static const Row kRows[] = {
        {nullptr, nullptr},
        {"LSP.Body", printDataAsHex},
        {"LSP.Body.Last", printDataAsHex},
        {"LSP.Position", printDataAsInt},
        {"LSP.Hash", printDataAsText},
        {"LSP.Code", printDataAsHex},
        {"LSP.Message", printDataAsText},
        {"Status", printDataAsHex},
        {"JK.Cookie", printDataAsPwd},
        {"PMP.Version", printDataAsInt},
        {"PMP.Agent", printDataAsText},
        {"JK.Header", printDataAsText},
    };
    if (item.type == 0 || item.type >= sizeof kRows / sizeof kRows[0]) return;
    const Row& r = kRows[item.type];
    out << r.name;
    if (item.type != 9) out.format("[%u]", item.length);
    if (item.length != 0) {
        out << "=";
        r.printer(item.data, item.length, out, 0);
    }
}

TLogIdent IkeExchange::logIdent() const {
    IkeSa* s = sa();
    uint8_t spi[8] = {0};
    uint16_t level = 0;
    uint8_t role = 0;
    if (s != nullptr) {
        memcpy(spi, &s->mySpi, 8);
        level = (uint16_t)s->logLevel();
        if ((s->version >> 4) == 2) role = (stub != nullptr && stub->roleFlag()) ? 2 : 1;
    }
    return ikeLogIdent(spi, stub != nullptr ? stub->mid : 0, level, 2, role);
}
