// Data attributes and the configuration-attribute table.
#include "ike/ike_attributes.h"

#include <string.h>

#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_out_message.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"
#include "ike/ike_vid.h"

namespace {

// When an attribute is formed and named.
enum Condition : uint8_t { ALWAYS, V1_ONLY, PRINT_ONLY, XAUTH_V1, PMPV2, LSP };

enum Form : uint8_t { ANY, ADDR4, SUBNET8, SHORT2 };

struct CfgRow {
    uint16_t group;
    uint16_t index;
    uint16_t type;
    Form form;
    const char* name1;  // IKEv1 name
    const char* name2;  // IKEv2 name (null: the decimal type)
    IkeValuePrinter printer;
    Condition condition;
};

void printTypeList(const uint8_t*, uint32_t, IkeLogBuffer&, uint32_t) {}  // handled in printCfgAttribute

// XAUTH Answer and JK.Cookie carry secrets like Password: never shown.
const CfgRow kRows[] = {
    {1, 1, 1, ADDR4, "IP4.Address", "IP4.Address", printDataAsIP, ALWAYS},
    {1, 2, 2, ADDR4, "IP4.Netmask", "IP4.Netmask", printDataAsIP, ALWAYS},
    {1, 3, 3, ADDR4, "IP4.DNS", "IP4.DNS", printDataAsIP, ALWAYS},
    {1, 4, 4, ADDR4, "IP4.NBNS", "IP4.NBNS", printDataAsIP, ALWAYS},
    {1, 5, 5, ADDR4, "Address.Expire", nullptr, printDataAsInt, V1_ONLY},
    {1, 6, 6, ADDR4, "IP4.DHCP", "IP4.DHCP", printDataAsIP, ALWAYS},
    {1, 0xFFF, 7, ANY, "App.Version", "App.Version", printDataAsText, ALWAYS},
    {0, 0, 8, ANY, "IP6.Address", "IP6.Address", printDataAsIP, PRINT_ONLY},
    {0, 0, 9, ANY, "IP6.Netmask", nullptr, printDataAsIP, PRINT_ONLY},
    {0, 0, 10, ANY, "IP6.DNS", "IP6.DNS", printDataAsIP, PRINT_ONLY},
    {0, 0, 11, ANY, "IP6.NBNS", nullptr, printDataAsIP, PRINT_ONLY},
    {0, 0, 12, ANY, "IP6.DHCP", "IP6.DHCP", printDataAsIP, PRINT_ONLY},
    {1, 7, 13, SUBNET8, "IP4.Subnet", "IP4.Subnet", printDataAsIPSubnet, ALWAYS},
    {1, 8, 14, ANY, "Supported.Attrs", "Supported.Attrs", printTypeList, ALWAYS},
    {0, 0, 15, ANY, "IP6.Subnet", "IP6.Subnet", printDataAsIP, PRINT_ONLY},
    {2, 1, 16520, SHORT2, "XAUTH.Type", nullptr, printDataAsXauthType, XAUTH_V1},
    {2, 2, 16521, ANY, "Username", nullptr, printDataAsText, XAUTH_V1},
    {2, 3, 16522, ANY, "Password", nullptr, printDataAsPwd, XAUTH_V1},
    {2, 4, 16523, ANY, "Passcode", nullptr, printDataAsPwd, XAUTH_V1},
    {2, 5, 16524, ANY, "Message", nullptr, printDataAsText, XAUTH_V1},
    {2, 6, 16525, ANY, "Challenge", nullptr, printDataAsText, XAUTH_V1},
    {2, 7, 16526, ANY, "Domain", nullptr, printDataAsText, XAUTH_V1},
    {2, 8, 16527, SHORT2, "Status", nullptr, printDataAsXauthStatus, XAUTH_V1},
    {2, 9, 16528, ANY, "Next.PIN", nullptr, printDataAsPwd, XAUTH_V1},
    {2, 10, 16529, ANY, "Answer", nullptr, printDataAsPwd, XAUTH_V1},
    {3, 11, 29996, ANY, "JK.Header", "JK.Header", printDataAsText, PMPV2},
    {3, 10, 29997, ANY, "PMP.Agent", "PMP.Agent", printDataAsText, PMPV2},
    {3, 8, 29998, ANY, "JK.Cookie", "JK.Cookie", printDataAsPwd, PMPV2},
    {3, 9, 29999, SHORT2, "PMP.Version", "PMP.Version", printDataAsInt, PMPV2},
    {3, 1, 30000, ANY, "LSP.Body", "LSP.Body", printDataAsHex, LSP},
    {3, 2, 30001, ANY, "LSP.Body.Last", "LSP.Body.Last", printDataAsHex, LSP},
    {3, 3, 30002, ANY, "LSP.Position", "LSP.Position", printDataAsInt, LSP},
    {3, 4, 30003, ANY, "LSP.Hash", "LSP.Hash", printDataAsText, LSP},
    {3, 5, 30004, ANY, "LSP.Code", "LSP.Code", printDataAsHex, LSP},
    {3, 6, 30005, ANY, "LSP.Message", "LSP.Message", printDataAsText, LSP},
    {3, 7, 30006, ANY, "Status", "Status", printDataAsHex, LSP},
};

const CfgRow* byType(uint16_t type) {
    for (const CfgRow& r : kRows)
        if (r.type == type) return &r;
    return nullptr;
}

const CfgRow* byIndex(uint16_t group, unsigned index) {
    for (const CfgRow& r : kRows)
        if (r.group == group && r.index == index && r.group != 0) return &r;
    return nullptr;
}

bool has(uint32_t vids, unsigned id) { return (vids & ikeVidBit(id)) != 0; }

// Whether the attribute counts as known (its printer used) for the version.
bool known(const CfgRow& r, uint32_t vids, unsigned major) {
    switch (r.condition) {
        case ALWAYS:
        case PRINT_ONLY: return true;
        case V1_ONLY: return major == 1;
        case XAUTH_V1: return has(vids, IKE_VID_XAUTH) && major == 1;
        case PMPV2: return has(vids, IKE_VID_PMPV2);
        case LSP: return has(vids, IKE_VID_PMPV2) || has(vids, IKE_VID_MRV);
    }
    return false;
}

// The name shown, or null for the decimal type.
const char* shownName(const CfgRow& r, uint32_t vids, unsigned major) {
    if (!known(r, vids, major)) return nullptr;
    if (r.condition == LSP && !has(vids, IKE_VID_PMPV2) && major != 1) return nullptr;
    return major == 1 ? r.name1 : r.name2;
}

// Whether addCfgAttribute may form it.
bool formable(const CfgRow& r, uint32_t vids, unsigned major) {
    switch (r.condition) {
        case ALWAYS: return true;
        case V1_ONLY: return major == 1;
        case PRINT_ONLY: return false;
        case XAUTH_V1: return has(vids, IKE_VID_XAUTH) && major == 1;
        case PMPV2: return has(vids, IKE_VID_PMPV2);
        case LSP: return has(vids, IKE_VID_PMPV2) || (has(vids, IKE_VID_MRV) && major == 1);
    }
    return false;
}

}  // namespace

void IkeAttrList::add(uint16_t index, const uint8_t* value, uint16_t length) {
    if (entries.size() == entries.capacity()) entries.reserve(entries.size() + 16);
    entries.push_back(Entry{length, index, value});
}

uint16_t ikeCfgAttrType(uint16_t group, unsigned index) {
    const CfgRow* r = byIndex(group, index);
    return r != nullptr ? r->type : 0;
}

void formShortAttr(IkeOutMessage& out, uint16_t type, uint16_t value) {
    uint8_t* p = out.allocate(4);
    ikePut16(p, (uint16_t)(type | 0x8000));
    ikePut16(p + 2, value);
}

void formLongAttr(IkeOutMessage& out, uint16_t type, const uint8_t* data, uint32_t length) {
    uint8_t* p = out.allocate(4 + length);
    ikePut16(p, (uint16_t)(type & 0x7FFF));
    ikePut16(p + 2, (uint16_t)length);
    if (length != 0) memcpy(p + 4, data, length);
}

bool checkAttrList(const uint8_t* data, uint32_t length, bool longOnly) {
    uint32_t left = length;
    while (left > 3) {
        IkeAttribute a(data + (length - left));
        if ((longOnly && a.isShort()) || !a.fits(left)) return false;
        left -= a.size();
    }
    return left == 0;
}

bool processAttributes(const uint8_t* data, uint32_t length, CrossDeps& deps, uint32_t mask, uint32_t flags,
                       IkeSaParams* params, IkeAttrHandler handler) {
    for (uint32_t at = 0; length - at > 3;) {
        IkeAttribute a(data + at);
        if (!a.fits(length - at)) return false;
        if (!handler(a, flags, deps, params)) return false;
        at += a.size();
    }
    const uint32_t missing = deps.required & ~deps.seen & mask;
    if (missing != 0) {
        if (deps.error == 0) {
            deps.error = IKE_XDEP_MISSING;
            deps.errorBits = missing;
        }
        return false;
    }
    const uint32_t extra = deps.seen & ~deps.permitted & mask;
    if (extra != 0) {
        if (deps.error == 0) {
            deps.error = IKE_XDEP_NOT_PERMITTED;
            deps.errorBits = extra;
        }
        return false;
    }
    return true;
}

void printAttributes(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t flags, IkeAttrPrinter printer,
                     const char* prefix, const char* suffix) {
    if (!out.on() || length == 0) return;
    if (prefix != nullptr) out << prefix;
    bool first = true;
    for (uint32_t at = 0; length - at > 3;) {
        IkeAttribute a(data + at);
        if (!a.fits(length - at)) break;
        if (!first) out << ", ";
        first = false;
        printer(a, out, flags);
        at += a.size();
    }
    if (suffix != nullptr) out << suffix;
}

void printAttrValue_(const char* name, IkeAttribute a, IkeLogBuffer& out, uint32_t) {
    if (name != nullptr) out << name;
    if (a.isShort()) {
        out.format("=%u", a.word());
    } else {
        out.format("[%u]=", a.word());
        printHexBuffer(a.value(), a.word(), out, false);
    }
}

void printAttr_(IkeAttribute a, IkeLogBuffer& out, uint32_t flags) {
    out.format("%u", a.type());
    printAttrValue_(nullptr, a, out, flags);
}

void printAttrValueKEYLEN(const char* name, IkeAttribute a, IkeLogBuffer& out, uint32_t) {
    if (name != nullptr) out << name;
    out.format("=%u", a.isShort() ? a.word() : 0u);
}

void printCfgAttribute(IkeAttribute a, IkeLogBuffer& out, uint32_t vids, bool showLength, uint8_t version,
                       bool quietStatus) {
    if (!out.on()) return;
    const unsigned major = version >> 4 ? version >> 4 : version;
    const CfgRow* r = byType(a.type());
    const bool isKnown = r != nullptr && known(*r, vids, major);
    const char* name = isKnown ? shownName(*r, vids, major) : nullptr;
    if (name != nullptr)
        out << name;
    else
        out.format("%u", a.type());
    if (showLength && !a.isShort()) out.format("[%u]", a.word());
    if (!a.isShort() && a.word() == 0) return;
    IkeValuePrinter printer = isKnown ? r->printer : printDataAsHex;
    if (quietStatus && printer == printDataAsXauthStatus && a.isShort() && a.word() == 0) return;
    out << "=";
    if (isKnown && r->type == 14) {
        // Supported.Attrs: a list of big-endian types, each by its shown name.
        if (!a.isShort() && a.word() <= 1) return;
        const uint8_t* v = a.value();
        for (unsigned i = 0; i + 1 < a.valueLength(); i += 2) {
            if (i != 0) out << ", ";
            const uint16_t t = (uint16_t)(ikeGet16(v + i) & 0x7FFF);
            const CfgRow* tr = byType(t);
            const char* tn = tr != nullptr && known(*tr, vids, major) ? shownName(*tr, vids, major) : nullptr;
            if (tn != nullptr)
                out << tn;
            else
                out.format("%u", t);
        }
        return;
    }
    printer(a.value(), a.valueLength(), out, 0);
}

void printCfgAttributes(const IkeAttrList& list, IkeLogBuffer& out, uint32_t vids, uint8_t version) {
    if (!out.on()) return;
    bool any = false;
    for (const IkeAttrList::Entry& e : list.entries) {
        // App.Version (index 0xFFF) is the one entry above 255; it stays out of these lines.
        if (e.index >= 256) continue;
        const uint8_t* head = e.value - (e.length == 2 && (e.value[-2] & 0x80) ? 2 : 4);
        if (any) out << ", ";
        any = true;
        printCfgAttribute(IkeAttribute(head), out, vids, false, version, false);
    }
    if (!any) out << "None";
}

void printSentCfgAttributes(uint32_t cfgType, const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t vids,
                            uint8_t version) {
    if (!out.on() || (cfgType != 2 && cfgType != 3)) return;
    out << "\tAssigned to client:\t";
    if (length < 4) {
        out << "None";
        return;
    }
    printCfgAttributeRun(data, length, out, vids, version);
}

void printCfgAttributeRun(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t vids, uint8_t version) {
    bool first = true;
    for (uint32_t at = 0; length - at > 3;) {
        IkeAttribute a(data + at);
        if (!a.fits(length - at)) break;
        if (!first) out << ", ";
        first = false;
        printCfgAttribute(a, out, vids, false, version, false);
        at += a.size();
    }
}

void processRcvdCfgAttributes(IkeExchange* x, uint32_t cfgType, const IkeAttrList& list, uint32_t vids,
                              uint8_t version) {
    IkeLogBuffer& out = x->resultLog;
    if (cfgType == 1) {
        out << "\tRequested by client:\t";
        printCfgAttributes(list, out, vids, version);
        out << " \\\n\t";
    } else if (cfgType == 4) {
        out << " \\\n\t\tAccepted by client:\t";
        printCfgAttributes(list, out, vids, version);
        IkeQueryConfirmIkeCfgParams query(x, 1, 0, x->logIdent());
        ikeHost().queryConfirmIkeCfgParams(query);
    }
}

bool addCfgAttribute(IkeExchange* x, IkeQueryParam, uint16_t group, int index, const uint8_t* value, uint32_t length) {
    IkeOutMessage* out = static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1));
    if (out == nullptr) return false;
    IkeSa* sa = x->sa();
    const unsigned major = sa != nullptr ? sa->version >> 4 : 0;
    const uint32_t vids = x->approvedVids | x->offeredVids;
    const CfgRow* r = byIndex(group, (unsigned)index);
    if (r == nullptr || !formable(*r, vids, major)) {
        x->error(0x530323, (uint32_t)group | (uint32_t)index << 8);
        return false;
    }
    switch (r->form) {
        case ADDR4:
            if (length != 4 && length != 0) return false;
            break;
        case SUBNET8:
            if (length != 8 && length != 0) return false;
            break;
        case SHORT2:
            if (length != 2) return false;
            break;
        case ANY: break;
    }
    if (length > 0xFFFF) {
        x->error(0x510001, 0);
        return false;
    }
    if (r->form == SHORT2)
        formShortAttr(*out, r->type, ikeGet16(value));
    else
        formLongAttr(*out, r->type, value, length);
    if (!out->updatePldLen()) {
        x->error(0x510001, 0);
        return false;
    }
    return true;
}
