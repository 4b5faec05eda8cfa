// The filter rules of the SA listing: the IKE SA fields, the bundle fields
// with their AH, ESP and IPComp parts under prefixed names, and the
// operation sets only these areas use (addresses, ports, exchange modes,
// roles, IPsec modes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sawatch/ike_sa_record.h"
#include "sawatch/ipsec_sa_record.h"
#include "sawatch/monitor_opers.h"
#include "sawatch/monitor_opers_addr.h"
#include "sawatch/monitor_rules.h"

namespace MON {

struct TPortRange {
    uint16_t first = 0, last = 0;
};

// The etalon of a set with named values: the first entry whose name equals
// text without case, or whose description begins it (ASCII and Russian
// letters without case).
bool etalonFromValues(const std::vector<EtalonValue_t>& values, const std::string& text, int& value);

class ipport_Operations : public t_Operations<uint16_t, TPortRange> {
public:
    ipport_Operations();
    static bool etalonFromStr(const std::string& text, TPortRange& etalon);

    MON_OPERATION(equal, uint16_t, TPortRange, etalon.first == etalon.last && (value == 0 || value == etalon.first));
    MON_OPERATION(not_equal, uint16_t, TPortRange, etalon.first != etalon.last || value != etalon.first);
    MON_OPERATION(inrange, uint16_t, TPortRange, etalon.first <= value && value <= etalon.last);
    MON_OPERATION(not_inrange, uint16_t, TPortRange, value<etalon.first || value> etalon.last);
};

// A rule over a value that get reads from the record.
template <class C, class S, typename S::value_type (*get)(const C&)>
class t_GetValidator : public t_ValidatorOper<C, S> {
public:
    using t_ValidatorOper<C, S>::t_ValidatorOper;
    bool validate(const C& record) const override { return this->operation->perform(get(record), this->etalon); }
};

// A rule over a member that the record has from its base B.
template <class C, class S, class B, typename S::value_type B::*field>
class t_BaseFieldValidator : public t_ValidatorOper<C, S> {
public:
    using t_ValidatorOper<C, S>::t_ValidatorOper;
    bool validate(const C& record) const override {
        return this->operation->perform(static_cast<const B&>(record).*field, this->etalon);
    }
};

// A set whose etalon is one of its named values; the values are read from a
// fresh set, in the language of the moment.
template <class E, class Derived>
class t_NamedOperations : public t_Operations<E, E> {
public:
    static bool etalonFromStr(const std::string& text, E& etalon) {
        const Derived set;
        int value = 0;
        if (!etalonFromValues(set.values, text, value)) return false;
        etalon = static_cast<E>(value);
        return true;
    }

    MON_OPERATION(equal, E, E, value == etalon);
    MON_OPERATION(not_equal, E, E, value != etalon);
};

namespace IKE {

typedef uint32_t IkeExchangeType;
typedef uint32_t IkeRole;

class ikemode_Operations : public t_NamedOperations<IkeExchangeType, ikemode_Operations> {
public:
    ikemode_Operations();
};
class ikerole_Operations : public t_NamedOperations<IkeRole, ikerole_Operations> {
public:
    ikerole_Operations();
};

// The 26 IKE SA fields in the order of the help.
struct Validators {
    typedef container_t record_type;
    typedef t_Validators<container_t>::list_t list_t;
    static const char* label() { return "IKE"; }

    Validators();
    Validators(const Validators&) = delete;
    Validators& operator=(const Validators&) = delete;
    ~Validators();

    std::vector<const t_ValidatorInfo<container_t>*> fields;

private:
    std::vector<std::unique_ptr<t_ValidatorInfo<container_t>>> owned_;
};

}  // namespace IKE

namespace IPsec {

typedef uint32_t IkeIPsecEncapMode;
struct PartCatalogues;

class ipsecmode_Operations : public t_NamedOperations<IkeIPsecEncapMode, ipsecmode_Operations> {
public:
    ipsecmode_Operations();
};
// True for initiator.
class ipsecrole_Operations : public t_Operations<bool, bool> {
public:
    ipsecrole_Operations();
    static bool etalonFromStr(const std::string& text, bool& etalon);

    MON_OPERATION(equal, bool, bool, value == etalon);
    MON_OPERATION(not_equal, bool, bool, value != etalon);
};

// The 62 bundle fields: 15 of the bundle, then the AH, ESP and IPComp part
// fields under "ah_", "esp_" and "ipcomp_". A part rule on a bundle without
// that part is false whatever its operation.
struct Validators {
    typedef container_t record_type;
    typedef t_Validators<container_t>::list_t list_t;
    static const char* label() { return "IPsec"; }

    Validators();
    Validators(const Validators&) = delete;
    Validators& operator=(const Validators&) = delete;
    ~Validators();

    std::vector<const t_ValidatorInfo<container_t>*> fields;

private:
    std::unique_ptr<PartCatalogues> parts_;
    std::vector<std::unique_ptr<t_ValidatorInfo<container_t>>> owned_;
};

}  // namespace IPsec
}  // namespace MON
