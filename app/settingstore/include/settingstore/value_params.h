// The value parameters: one value of a fixed type each, with its own lock,
// its line in the local parameters file and its positional bridge form.
#pragma once

#include <string>

#include "settingstore/param.h"

namespace LPARAMS {
namespace Server {

// Type ids seen by the console tools: 0 bool, 1 16-bit, 2 32-bit, 3 address,
// 4 enumeration, 5 bit set, 6 string, 7 group, 8 list, 10 QCD secret.
template <class T, int TypeId>
class SimpleParam : public Param {
public:
    SimpleParam(ParamGroup* owner, const char* name, const T& initial, Wire wire = Wire::Yes)
        : Param(owner, name, wire), value(initial) {}

    int getTypeId() const override { return TypeId; }
    bool save(std::ostream& out, int indent) override;
    bool load(std::istream& in) override;
    bool write(CommandStreamOut& out) override;
    bool read(CommandStreamIn& in) override;

    T getValue() const {
        Lock guard(*this);
        return value;
    }
    void setValue(const T& v) {
        Lock guard(*this);
        value = v;
    }

    T value;
};

extern template class SimpleParam<bool, 0>;
extern template class SimpleParam<unsigned short, 1>;
extern template class SimpleParam<unsigned int, 2>;
extern template class SimpleParam<int, 4>;
extern template class SimpleParam<std::string, 6>;
extern template class SimpleParam<std::string, 10>;

class BoolParam : public SimpleParam<bool, 0> {
public:
    BoolParam(ParamGroup* owner, const char* name, bool initial, Wire wire = Wire::Yes)
        : SimpleParam(owner, name, initial, wire) {}
};

// Written to the file only while true.
class CovertBoolParam : public SimpleParam<bool, 0> {
public:
    CovertBoolParam(ParamGroup* owner, const char* name, bool initial, Wire wire = Wire::Yes)
        : SimpleParam(owner, name, initial, wire) {}
    bool save(std::ostream& out, int indent) override;
};

// A number that a file load clamps into [min, max].
template <class T, int TypeId>
class NumericParam : public SimpleParam<T, TypeId> {
public:
    NumericParam(ParamGroup* owner, const char* name, T initial, T lo, T hi, Wire wire = Wire::Yes)
        : SimpleParam<T, TypeId>(owner, name, initial, wire), min(lo), max(hi) {}
    bool load(std::istream& in) override;
    T clamped(T v) const { return v < min ? min : v > max ? max : v; }

    T min;
    T max;
};

extern template class NumericParam<unsigned short, 1>;
extern template class NumericParam<unsigned int, 2>;

class PortParam : public NumericParam<unsigned short, 1> {
public:
    PortParam(ParamGroup* owner, const char* name, unsigned short initial, Wire wire = Wire::Yes)
        : NumericParam(owner, name, initial, 1, 65535, wire) {}
};

class UIntParam : public NumericParam<unsigned int, 2> {
public:
    UIntParam(ParamGroup* owner, const char* name, unsigned int initial, unsigned int lo, unsigned int hi,
              Wire wire = Wire::Yes)
        : NumericParam(owner, name, initial, lo, hi, wire) {}
};

// One value of a table, written by its name; unknown names fall back to the default.
class EnumParam : public SimpleParam<int, 4> {
public:
    EnumParam(ParamGroup* owner, const char* name, int initial, const Variant* table, Wire wire = Wire::Yes)
        : SimpleParam(owner, name, initial, wire), defaultValue(initial), variants(table) {}

    int getTypeId() const override { return 4; }
    bool save(std::ostream& out, int indent) override;
    bool load(std::istream& in) override;
    // The first variant with this value, or null.
    const Variant* variantOf(int v) const;

    int defaultValue;
    const Variant* variants;
};

// A bit set over the values of its table, written as names joined by "|".
class MaskParam : public EnumParam {
public:
    MaskParam(ParamGroup* owner, const char* name, int initial, const Variant* table, Wire wire = Wire::Yes)
        : EnumParam(owner, name, initial, table, wire) {}

    int getTypeId() const override { return 5; }
    bool save(std::ostream& out, int indent) override;
    bool load(std::istream& in) override;
    // True when the value is not 0 and every bit of it is named by the table.
    bool coveredByTable(int v) const;
};

// A text that takes the whole rest of its line.
class StStParam : public SimpleParam<std::string, 6> {
public:
    StStParam(ParamGroup* owner, const char* name, const char* initial, Wire wire = Wire::Yes)
        : SimpleParam(owner, name, initial, wire) {}
    bool load(std::istream& in) override;
};

// An IPv4 address in dotted form, kept as text.
class AddrParam : public StStParam {
public:
    AddrParam(ParamGroup* owner, const char* name, const char* initial, Wire wire = Wire::Yes)
        : StStParam(owner, name, initial, wire) {}
    int getTypeId() const override { return 3; }
};

// One local sending point of the cluster: an address or an interface name.
class MULTICAST_ADDR_t : public StStParam {
public:
    MULTICAST_ADDR_t() : StStParam(nullptr, "MULTICAST_ADDR", "") {}
};

// The IKEv2 quick crash detection secret, stored unchanged.
class QcdSParam : public SimpleParam<std::string, 10> {
public:
    QcdSParam(ParamGroup* owner, const char* name, const char* initial, Wire wire = Wire::Yes)
        : SimpleParam(owner, name, initial, wire) {}
    bool load(std::istream& in) override;
};

}  // namespace Server
}  // namespace LPARAMS
