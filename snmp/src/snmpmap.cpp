// The OID map's rows and lookup, and the table of the published objects.
#include "snmp/snmpmap.h"

#include <cstdlib>
#include <iterator>

#include "journal/snmp_enterprise.h"
#include "snmp/snmpdata.h"

TMapString::TMapString(const std::string& text, unsigned valueType, ModuleIdType module, long command)
    : valueType_(valueType), module_(module), command_(command) {
    TIDnotion parsed;
    // A text ending in dots still yields the arcs before them.
    (void)ParseIDNotion(text, parsed);
    static_cast<TIDnotion&>(*this) = parsed;
    tableFlag_ = !empty() && back() != 0 ? 1 : 0;
}

int TMapString::ParseIDNotion(const std::string& text, TIDnotion& oid) {
    size_t p = 0;
    while (p < text.size()) {
        const size_t start = text.find_first_not_of('.', p);
        if (start == std::string::npos) return snmpstatus::Failure;
        const size_t dot = text.find('.', start);
        // strtol stops at the dot (or at a zero byte, also no digit), so it
        // reads within the token.
        const std::string token = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        oid.push_back(static_cast<uint32_t>(std::strtol(token.c_str(), nullptr, 10)));
        if (dot == std::string::npos) break;
        p = dot;
    }
    return snmpstatus::Ok;
}

bool TMapString::IsBaseEq(const TIDnotion& oid) const {
    if (size() > oid.size()) return false;
    for (size_t i = 0; i < size(); ++i) {
        if ((*this)[i] != oid[i]) return false;
    }
    return true;
}

void TMapTbl::AddNewMAPString(std::unique_ptr<TMapString> row) {
    if (!row) return;
    TIDnotion key = *row;
    rows_[std::move(key)] = std::move(row);
}

TMapTbl::TMAPStrings::const_iterator TMapTbl::GetStringIter(const TIDnotion& oid) const {
    auto above = rows_.upper_bound(oid);
    if (above == rows_.begin()) return rows_.end();
    return std::prev(above);
}

namespace mibtable {
namespace {

enum Kind { Scalar, Column };

// A run of objects: the identifiers base.first to base.last below the root,
// with ".0" after each for scalars, and the commands first onwards.
struct ObjectRun {
    const char* base;
    uint32_t firstArc;
    uint32_t lastArc;
    Kind kind;
    unsigned valueType;
    ModuleIdType module;
    long firstCommand;
};

using namespace snmpkind;
using namespace bridge::module;

const ObjectRun kObjectRuns[] = {
    // System information and packet-dispatcher counters.
    {"1", 1, 1, Scalar, ByteString, SnmpStatus, 21},
    {"1", 2, 7, Scalar, Integer, SnmpStatus, 22},
    {"2.1.1", 1, 6, Scalar, Counter64, SnmpStatus, 0},
    {"2.1.1", 9, 23, Scalar, Counter64, SnmpStatus, 6},
    // The filter table and the filter database's counts.
    {"2.1.2.1.1", 1, 1, Column, Counter, SnmpFilters, 31},
    {"2.1.2.1.1", 2, 2, Column, ByteString, SnmpFilters, 32},
    {"2.1.2.1.1", 3, 8, Column, Counter64, SnmpFilters, 33},
    {"2.1.2", 5, 7, Scalar, Counter, SnmpFilters, 39},
    // The SA database's counts and the IPsec SA table.
    {"2.1.3", 3, 6, Scalar, Counter, SnmpIpsecSa, 300},
    {"2.1.3.10.1", 1, 1, Column, Counter, SnmpIpsecSa, 279},
    {"2.1.3.10.1", 6, 6, Column, IpAddress, SnmpIpsecSa, 284},
    {"2.1.3.10.1", 7, 7, Column, Integer, SnmpIpsecSa, 285},
    {"2.1.3.10.1", 8, 9, Column, ByteString, SnmpIpsecSa, 286},
    {"2.1.3.10.1", 11, 18, Column, Counter64, SnmpIpsecSa, 289},
    {"2.1.3.10.1", 21, 21, Column, Counter64, SnmpIpsecSa, 299},
    // IKE counters and the IKE SA table.
    {"2.60.5.1", 1, 39, Scalar, Counter, SnmpIke, 19},
    {"2.60.5.2", 1, 55, Scalar, Counter, SnmpIke, 58},
    {"2.60.5.18.1", 1, 1, Column, Counter, SnmpIke, 113},
    {"2.60.5.18.1", 2, 2, Column, ByteString, SnmpIke, 114},
    {"2.60.5.18.1", 3, 4, Column, Integer, SnmpIke, 115},
    {"2.60.5.18.1", 5, 5, Column, Unsigned32, SnmpIke, 117},
    {"2.60.5.18.1", 6, 9, Column, Integer, SnmpIke, 118},
    {"2.60.5.18.1", 10, 10, Column, DateAndTime, SnmpIke, 122},
    {"2.60.5.18.1", 11, 13, Column, ByteString, SnmpIke, 123},
    {"2.60.5.18.1", 14, 15, Column, IpAddress, SnmpIke, 126},
    {"2.60.5.18.1", 16, 17, Column, Unsigned32, SnmpIke, 128},
    {"2.60.5.18.1", 18, 24, Column, Integer, SnmpIke, 130},
    {"2.60.5.18.1", 25, 25, Column, IpAddress, SnmpIke, 137},
    {"2.60.5.18.1", 26, 27, Column, Unsigned32, SnmpIke, 138},
    {"2.60.5.18.1", 28, 33, Column, ByteString, SnmpIke, 140},
    {"2.60.5.18.1", 34, 34, Column, Integer, SnmpIke, 146},
    {"2.60.5.18.1", 35, 35, Column, DateAndTime, SnmpIke, 147},
    {"2.60.5.18.1", 36, 36, Column, Counter64, SnmpIke, 148},
    {"2.60.5.18.1", 37, 38, Column, Counter, SnmpIke, 149},
    {"2.60.5.18.1", 39, 42, Column, Counter64, SnmpIke, 151},
    {"2.60.5.18.1", 43, 58, Column, Counter, SnmpIke, 155},
};

}  // namespace

TIDnotion Root() { return TIDnotion{1, 3, 6, 1, 4, 1, elog::SNMP_ENTERPRISE}; }

std::string RootText() { return Root().text(); }

void AddObjectRows(TMapTbl& map) {
    const std::string root = RootText();
    for (const ObjectRun& run : kObjectRuns) {
        for (uint32_t arc = run.firstArc; arc <= run.lastArc; ++arc) {
            std::string text = root + "." + run.base + "." + std::to_string(arc);
            if (run.kind == Scalar) text += ".0";
            map.AddNewMAPString(std::make_unique<TMapString>(text, run.valueType, run.module,
                                                             run.firstCommand + long(arc - run.firstArc)));
        }
    }
}

}  // namespace mibtable
