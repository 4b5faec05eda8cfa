// The filterable fields of the filter record and the three operation sets
// only the filter area has: the filter type, an address in a selector and a
// port in a selector. The rule framework parses "-f -filter" words with them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sawatch/filter_record.h"
#include "sawatch/monitor_opers.h"
#include "sawatch/monitor_rules.h"

namespace MON {
namespace FiltDB {

struct TIPRange {
    uint32_t from = 0, to = 0;
};
struct TPortRange {
    uint16_t from = 0, to = 0;
};

typedef FxArr<_sel_range> ranges_t;

// True when one range covers the whole etalon range (protocol and ports aside).
bool SelectorHoldsIp(const ranges_t& set, const TIPRange& etalon);
// True when one TCP or UDP range of a single protocol covers the etalon ports.
bool SelectorHoldsPort(const ranges_t& set, const TPortRange& etalon);

class filtertype_Operations : public t_Operations<bool, bool> {
public:
    filtertype_Operations();
    // "dynamic" or "static" without case, or their labels in the current language.
    static bool etalonFromStr(const std::string& text, bool& etalon);

    MON_OPERATION(equal, bool, bool, value == etalon);
    MON_OPERATION(not_equal, bool, bool, value != etalon);
};

class ipinsel_Operations : public t_Operations<ranges_t, TIPRange> {
public:
    ipinsel_Operations();
    static bool etalonFromStr(const std::string& text, TIPRange& etalon);

    MON_OPERATION(contain, ranges_t, TIPRange, SelectorHoldsIp(value, etalon));
    MON_OPERATION(not_contain, ranges_t, TIPRange, !SelectorHoldsIp(value, etalon));
};

class portinsel_Operations : public t_Operations<ranges_t, TPortRange> {
public:
    portinsel_Operations();
    static bool etalonFromStr(const std::string& text, TPortRange& etalon);

    MON_OPERATION(contain, ranges_t, TPortRange, SelectorHoldsPort(value, etalon));
    MON_OPERATION(not_contain, ranges_t, TPortRange, !SelectorHoldsPort(value, etalon));
};

// A rule over a value that a function derives from the record (the type
// flag of the id, a counter of the statistics block).
template <class S, typename S::value_type (*get)(const container_t&)>
class t_DerivedValidator : public t_ValidatorOper<container_t, S> {
public:
    using t_ValidatorOper<container_t, S>::t_ValidatorOper;
    bool validate(const container_t& record) const override {
        return this->operation->perform(get(record), this->etalon);
    }
};

inline bool isDynamic(const container_t& r) { return r.id.dynamic != 0; }
template <uint64_t stats_t::*counter>
uint64_t statsCounter(const container_t& r) {
    return r.stats.*counter;
}

struct Validators {
    typedef container_t record_type;
    static const char* label() { return "FiltDB"; }
    Validators();

    template <class S, typename S::value_type container_t::*field>
    using member = t_ValidatorInfoOpers<container_t, S, t_FieldValidator<container_t, S, field>>;
    template <uint64_t stats_t::*counter>
    using counter = t_ValidatorInfoOpers<container_t, u64opers_Operations,
                                         t_DerivedValidator<u64opers_Operations, &statsCounter<counter>>>;

    t_ValidatorInfoOpers<container_t, filtertype_Operations, t_DerivedValidator<filtertype_Operations, &isDynamic>>
        type;
    member<stropers_Operations, &container_t::name> name;
    member<stropers_Operations, &container_t::action> action;
    member<llopers_Operations, &container_t::log_level> log_level;
    member<stropers_Operations, &container_t::flags_str> flags_str;
    member<stropers_Operations, &container_t::comment> comment;
    member<stropers_Operations, &container_t::if_names> if_names;
    member<stropers_Operations, &container_t::srcsel_as_str> srcsel_as_str;
    member<ipinsel_Operations, &container_t::selector_src> srcsel_ip;
    member<portinsel_Operations, &container_t::selector_src> srcsel_port;
    member<stropers_Operations, &container_t::dstsel_as_str> dstsel_as_str;
    member<ipinsel_Operations, &container_t::selector_dst> dstsel_ip;
    member<portinsel_Operations, &container_t::selector_dst> dstsel_port;
    counter<&stats_t::pkt_in> pkt_in;
    counter<&stats_t::pkt_out> pkt_out;
    counter<&stats_t::bytes_in> bytes_in;
    counter<&stats_t::bytes_out> bytes_out;
    counter<&stats_t::drop_in> drop_in;
    counter<&stats_t::drop_out> drop_out;
    counter<&stats_t::miss_in> miss_in;
    counter<&stats_t::miss_out> miss_out;
    counter<&stats_t::fh_count> fh_count;
    member<stropers_Operations, &container_t::fwprocs> fwprocs;

    std::vector<const t_ValidatorInfo<container_t>*> fields;
};

}  // namespace FiltDB
}  // namespace MON
