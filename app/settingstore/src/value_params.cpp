// Line and positional forms of the value parameters. A value is read from
// the rest of its line; text that does not fit leaves the value as it was.
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

#include "load_report.h"
#include "settingstore/value_params.h"
#include "textkit/strutil.h"

namespace LPARAMS {
namespace Server {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

size_t skipBlanks(const std::string& text, size_t pos) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    return pos;
}

// A decimal number after optional blanks, within [lo, hi]; pos ends after it.
bool parseDecimal(const std::string& text, size_t& pos, bool allowSign, int64_t lo, int64_t hi, int64_t& out) {
    size_t at = skipBlanks(text, pos);
    bool negative = false;
    if (allowSign && at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    const size_t digits = at;
    uint64_t magnitude = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[at++] - '0');
        if (magnitude > (static_cast<uint64_t>(1) << 40)) return false;  // far beyond every field
    }
    if (at == digits) return false;
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < lo || value > hi) return false;
    out = value;
    pos = at;
    return true;
}

bool parseValue(const std::string& text, size_t& pos, bool& out) {
    int64_t number;
    if (!parseDecimal(text, pos, true, std::numeric_limits<int64_t>::min() / 2, std::numeric_limits<int64_t>::max() / 2,
                      number) ||
        (number != 0 && number != 1))
        return false;
    out = number == 1;
    return true;
}

bool parseValue(const std::string& text, size_t& pos, unsigned short& out) {
    int64_t number;
    if (!parseDecimal(text, pos, false, 0, std::numeric_limits<unsigned short>::max(), number)) return false;
    out = static_cast<unsigned short>(number);
    return true;
}

bool parseValue(const std::string& text, size_t& pos, unsigned int& out) {
    int64_t number;
    if (!parseDecimal(text, pos, false, 0, std::numeric_limits<unsigned int>::max(), number)) return false;
    out = static_cast<unsigned int>(number);
    return true;
}

bool parseValue(const std::string& text, size_t& pos, int& out) {
    int64_t number;
    if (!parseDecimal(text, pos, true, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), number))
        return false;
    out = static_cast<int>(number);
    return true;
}

// One blank-delimited word.
bool parseValue(const std::string& text, size_t& pos, std::string& out) {
    size_t at = skipBlanks(text, pos);
    const size_t begin = at;
    while (at < text.size() && !isBlank(text[at])) ++at;
    if (at == begin) return false;
    out = text.substr(begin, at - begin);
    pos = at;
    return true;
}

void putValue(std::ostream& out, bool value) { out << (value ? '1' : '0'); }
void putValue(std::ostream& out, unsigned short value) { out << value; }
void putValue(std::ostream& out, unsigned int value) { out << value; }
void putValue(std::ostream& out, int value) { out << value; }
void putValue(std::ostream& out, const std::string& value) { out << value; }

bool equalsIgnoringCase(const std::string& piece, const char* name) {
    return streq_i_ascii(piece.data(), static_cast<int>(piece.size()), name, static_cast<int>(strlen(name)));
}

// The pieces of a line cut at every "|", empty ones included.
template <class Visit>
void forEachPiece(const std::string& line, Visit visit) {
    size_t begin = 0;
    for (;;) {
        size_t bar = line.find('|', begin);
        if (!visit(line.substr(begin, bar == std::string::npos ? std::string::npos : bar - begin))) return;
        if (bar == std::string::npos) return;
        begin = bar + 1;
    }
}

}  // namespace

template <class T, int TypeId>
bool SimpleParam<T, TypeId>::save(std::ostream& out, int indent) {
    Lock guard(*this);
    if (!Param::save(out, indent)) return false;
    putValue(out, value);
    out << '\n';
    return true;
}

template <class T, int TypeId>
bool SimpleParam<T, TypeId>::load(std::istream& in) {
    Lock guard(*this);
    const std::string rest = readRestOfLine(in);
    size_t pos = 0;
    T parsed;
    const bool fitted = parseValue(rest, pos, parsed);
    if (fitted) value = parsed;
    reportTail(fitted, rest, pos);
    return true;
}

template <class T, int TypeId>
bool SimpleParam<T, TypeId>::write(CommandStreamOut& out) {
    Lock guard(*this);
    out << value;
    return true;
}

template <class T, int TypeId>
bool SimpleParam<T, TypeId>::read(CommandStreamIn& in) {
    Lock guard(*this);
    in >> value;
    return true;
}

template class SimpleParam<bool, 0>;
template class SimpleParam<unsigned short, 1>;
template class SimpleParam<unsigned int, 2>;
template class SimpleParam<int, 4>;
template class SimpleParam<std::string, 6>;
template class SimpleParam<std::string, 10>;

bool CovertBoolParam::save(std::ostream& out, int indent) {
    Lock guard(*this);
    if (!value) return true;
    return SimpleParam::save(out, indent);
}

template <class T, int TypeId>
bool NumericParam<T, TypeId>::load(std::istream& in) {
    typename Param::Lock guard(*this);
    const std::string rest = Param::readRestOfLine(in);
    size_t pos = 0;
    T parsed;
    const bool fitted = parseValue(rest, pos, parsed);
    if (fitted) this->value = clamped(parsed);
    this->reportTail(fitted, rest, pos);
    return true;
}

template class NumericParam<unsigned short, 1>;
template class NumericParam<unsigned int, 2>;

const Variant* EnumParam::variantOf(int v) const {
    for (const Variant* entry = variants; entry != nullptr && entry->name != nullptr; ++entry)
        if (entry->value == v) return entry;
    return nullptr;
}

bool EnumParam::save(std::ostream& out, int indent) {
    Lock guard(*this);
    if (!Param::save(out, indent)) return false;
    const Variant* entry = variantOf(value);
    if (entry == nullptr) {
        // A value from outside the table (set over the bridge) settles on the default.
        value = defaultValue;
        entry = variantOf(value);
    }
    if (entry != nullptr) out << entry->name;
    out << '\n';
    return true;
}

bool EnumParam::load(std::istream& in) {
    Lock guard(*this);
    const std::string line = readRestOfLine(in);
    value = defaultValue;
    bool matched = false;
    forEachPiece(line, [&](const std::string& piece) {
        for (const Variant* entry = variants; entry->name != nullptr; ++entry)
            if (equalsIgnoringCase(piece, entry->name)) {
                value = entry->value;
                matched = true;
                return false;
            }
        return true;
    });
    if (!matched) activeLoadLog().LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_MALFORMED(name, line);
    return true;
}

bool MaskParam::save(std::ostream& out, int indent) {
    Lock guard(*this);
    if (!Param::save(out, indent)) return false;
    unsigned int left = static_cast<unsigned int>(value);
    bool first = true;
    for (const Variant* entry = variants; left != 0 && entry->name != nullptr; ++entry) {
        const unsigned int bits = static_cast<unsigned int>(entry->value);
        if ((bits & left) == 0) continue;
        if (!first) out << '|';
        out << entry->name;
        first = false;
        left &= ~bits;
    }
    out << '\n';
    return true;
}

bool MaskParam::load(std::istream& in) {
    Lock guard(*this);
    const std::string line = readRestOfLine(in);
    int result = 0;
    forEachPiece(line, [&](const std::string& piece) {
        for (const Variant* entry = variants; entry->name != nullptr; ++entry)
            if (equalsIgnoringCase(piece, entry->name)) result |= entry->value;
        return true;
    });
    if (result != 0) {
        value = result;
    } else {
        activeLoadLog().LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_MALFORMED(name, line);
        value = defaultValue;
    }
    return true;
}

bool MaskParam::coveredByTable(int v) const {
    unsigned int named = 0;
    for (const Variant* entry = variants; entry->name != nullptr; ++entry)
        named |= static_cast<unsigned int>(entry->value);
    return v != 0 && (static_cast<unsigned int>(v) & ~named) == 0;
}

bool StStParam::load(std::istream& in) {
    Lock guard(*this);
    value = readRestOfLine(in);
    return true;
}

bool QcdSParam::load(std::istream& in) {
    Lock guard(*this);
    value = readRestOfLine(in);
    return true;
}

bool acceptWireValue(Param& param) {
    // A line feed would split the value over two lines of the file.
    auto oneLine = [](const std::string& text) { return text.find('\n') == std::string::npos; };
    switch (param.getTypeId()) {
        case 1: {
            auto* number = dynamic_cast<NumericParam<unsigned short, 1>*>(&param);
            if (number != nullptr) number->setValue(number->clamped(number->getValue()));
            return true;
        }
        case 2: {
            auto* number = dynamic_cast<NumericParam<unsigned int, 2>*>(&param);
            if (number != nullptr) number->setValue(number->clamped(number->getValue()));
            return true;
        }
        case 4: {
            auto* choice = dynamic_cast<const EnumParam*>(&param);
            return choice == nullptr || choice->variantOf(choice->getValue()) != nullptr;
        }
        case 5: {
            auto* mask = dynamic_cast<const MaskParam*>(&param);
            return mask == nullptr || mask->coveredByTable(mask->getValue());
        }
        case 3:
        case 6: {
            auto* text = dynamic_cast<const SimpleParam<std::string, 6>*>(&param);
            return text == nullptr || oneLine(text->getValue());
        }
        case 10: {
            auto* text = dynamic_cast<const SimpleParam<std::string, 10>*>(&param);
            return text == nullptr || oneLine(text->getValue());
        }
        case 7:
        case 8: return static_cast<ParamGroup&>(param).acceptWireValues();
        default: return true;
    }
}

}  // namespace Server
}  // namespace LPARAMS
