// The editors of one local parameter each: its text form, its help and the
// rules by which a typed text becomes its value.
#include "policyctl/lparam_editors.h"

#include <strings.h>

#include <climits>
#include <string>

#include "consolekit/cliconv.h"
#include "iputils.h"
#include "policyctl/messages.h"

using namespace LPARAMS::Client;

namespace {

// What tables and confirmations show for a secret that has a value; the
// value itself only by asking for its one parameter.
const char kHiddenValue[] = "********";

// The decimal number that text begins with (leading zeros allowed); false
// when text does not begin with a digit or the number exceeds limit.
bool leadingNumber(const char* text, unsigned long long limit, unsigned long long& number) {
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    number = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + static_cast<unsigned>(*p - '0');
        if (number > limit) return false;
    }
    return true;
}

// A signed leading number within int: digits, or "-" and digits.
bool leadingInt(const char* text, int& value) {
    if (text == nullptr) return false;
    const bool negative = text[0] == '-';
    unsigned long long magnitude = 0;
    const unsigned long long limit = negative ? 1ull + INT_MAX : static_cast<unsigned long long>(INT_MAX);
    if (!leadingNumber(negative ? text + 1 : text, limit, magnitude)) return false;
    value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
    return true;
}

bool someRowHas(const LPARAMS::Variant* rows, int value) {
    for (const LPARAMS::Variant* row = rows; row != nullptr && row->title != nullptr; ++row)
        if (row->value == value) return true;
    return false;
}

void printRows(const LPARAMS::Variant* rows) {
    cli_printf("%s", LCL__Possible_values);
    for (const LPARAMS::Variant* row = rows; row != nullptr && row->title != nullptr; ++row)
        cli_printf("  %5d %s\n", row->value, *row->title);
}

void badValue(const ParamEditor& editor, const char* text) {
    cli_printf(LCL__Bad_value_s_for_parameter_s, text, editor.getName());
    editor.help();
}

}  // namespace

void ParamEditor::showMasked() const {
    if (hidesValue())
        cli_printf("%s", kHiddenValue);
    else
        show();
}

template <class P>
void ParamEditorTemplate<P>::showDescription() const {
    cli_printf("%s: ", LCL__Current_value);
    this->show();
    cli_printf("\n");
    const char* description = param_->description();
    if (description != nullptr && description[0] != '\0')
        cli_printf("%s:\n\t%s\n", LCL__Parameter_description, description);
}

template class ParamEditorTemplate<UIntParam>;
template class ParamEditorTemplate<PortParam>;
template class ParamEditorTemplate<AddrParam>;
template class ParamEditorTemplate<QcdSParam>;
template class ParamEditorTemplate<StStParam>;
template class ParamEditorTemplate<BoolParam>;
template class ParamEditorTemplate<EnumParam>;

template <class P, class T>
void ParamEditorNumber<P, T>::show() const {
    cli_printf(format_, this->param_->value);
}

template <class P, class T>
bool ParamEditorNumber<P, T>::change(const char* text) {
    unsigned long long number = 0;
    const T widest = static_cast<T>(~T(0));
    if (!leadingNumber(text, widest, number) || number < this->param_->minimum || number > this->param_->maximum) {
        help();
        return false;
    }
    this->param_->value = static_cast<T>(number);
    return true;
}

template <class P, class T>
void ParamEditorNumber<P, T>::help() const {
    cli_printf("%s", LCL__Use_number_from);
    cli_printf(format_, this->param_->minimum);
    cli_printf("%s", LCL__to);
    cli_printf(format_, this->param_->maximum);
    cli_printf(".\n");
    this->showDescription();
}

template class ParamEditorNumber<PortParam, unsigned short>;
template class ParamEditorNumber<UIntParam, unsigned int>;

void ParamEditorKb::show() const { cli_printf(LCL__u_Kb, param_->value / 1024); }

bool ParamEditorKb::change(const char* text) {
    unsigned long long kilobytes = 0;
    // The product must fit the 32-bit byte count.
    if (!leadingNumber(text, UINT_MAX / 1024, kilobytes) || kilobytes * 1024 < param_->minimum ||
        kilobytes * 1024 > param_->maximum) {
        help();
        return false;
    }
    param_->value = static_cast<unsigned>(kilobytes * 1024);
    return true;
}

void ParamEditorKb::help() const {
    cli_printf("%s", LCL__Use_number_from);
    cli_printf("%u", param_->minimum / 1024);
    cli_printf("%s", LCL__to);
    cli_printf("%u", param_->maximum / 1024);
    cli_printf(".\n");
    showDescription();
}

void ParamEditorAddr::show() const { cli_printf("%s", param_->value.c_str()); }

bool ParamEditorAddr::change(const char* text) {
    if (IPUtils::str2ip(text) == 0) {
        cli_printf("%s", LCL__Bad_IP);
        help();
        return false;
    }
    param_->value = text;
    return true;
}

void ParamEditorAddr::help() const {
    cli_printf("%s", LCL__Use_IP_address_in_dot_notation);
    showDescription();
}

void ParamEditorQcdS::show() const { cli_printf("%s", param_->value.c_str()); }

bool ParamEditorQcdS::change(const char* text) {
    const std::string word = text != nullptr ? text : "";
    if (word.empty() || word == "auto") {
        std::string secret;
        if (!QcdSParam::genAuto(secret)) {
            badValue(*this, word.c_str());
            return false;
        }
        param_->value = secret;
        return true;
    }
    if (word != "no" && !QcdSParam::checkFormat(word)) {
        badValue(*this, word.c_str());
        return false;
    }
    param_->value = word;
    return true;
}

void ParamEditorQcdS::help() const {
    cli_printf(LCL__Use_hex_string_or_special, "auto", "no");
    showDescription();
}

bool ParamEditorQcdS::hidesValue() const { return !param_->value.empty() && param_->value != "no"; }

void ParamEditorStSt::show() const { cli_printf("%s", param_->value.c_str()); }

bool ParamEditorStSt::change(const char* text) {
    param_->value = text != nullptr ? text : "";
    return true;
}

void ParamEditorStSt::help() const {
    cli_printf("%s", LCL__Use_string);
    showDescription();
}

void ParamEditorBool::show() const { cli_printf("%s", param_->value ? "true" : "false"); }

bool ParamEditorBool::change(const char* text) {
    struct Word {
        const char* text;
        bool value;
    };
    const Word words[] = {{"on", true},   {"1", true},  {LCL__Enabled, true},   {"true", true},
                          {"off", false}, {"0", false}, {LCL__Disabled, false}, {"false", false}};
    for (const Word& w : words)
        if (text != nullptr && strcasecmp(text, w.text) == 0) {
            param_->value = w.value;
            return true;
        }
    badValue(*this, text != nullptr ? text : "");
    return false;
}

void ParamEditorBool::help() const {
    cli_printf(LCL__Use_boolean_value_1_0_on_off, LCL__Enabled, LCL__Disabled);
    showDescription();
}

void ParamEditorBool::showDescription() const {
    cli_printf("%s: ", LCL__Current_value);
    show();
    cli_printf("\n");
    std::string description = param_->description() != nullptr ? param_->description() : "";
    const std::string marker = BoolParam::HelpMarker();
    const size_t at = description.find(marker);
    if (at != std::string::npos) description.replace(at, marker.size(), BoolParam::HelpMarkerReplaceBy());
    cli_printf("%s:\n\t", LCL__Parameter_description);
    cli_printf("%s\n", description.c_str());
}

void ParamEditorEnum::show() const {
    const char* title = param_->variants != nullptr ? param_->variants->getName(param_->value, nullptr) : nullptr;
    if (title != nullptr)
        cli_printf("%s", title);
    else
        cli_printf("%d", param_->value);
}

bool ParamEditorEnum::change(const char* text) {
    int value = 0;
    if (leadingInt(text, value)) {
        if (someRowHas(param_->variants, value)) {
            param_->value = value;
            return true;
        }
    } else if (text != nullptr) {
        for (const LPARAMS::Variant* row = param_->variants; row != nullptr && row->title != nullptr; ++row)
            if (strcasecmp(*row->title, text) == 0) {
                param_->value = row->value;
                return true;
            }
    }
    badValue(*this, text != nullptr ? text : "");
    return false;
}

void ParamEditorEnum::help() const {
    printRows(param_->variants);
    showDescription();
}

void ParamEditorMask::show() const {
    unsigned remaining = static_cast<unsigned>(param_->value);
    bool shared = false;
    for (const LPARAMS::Variant* row = param_->variants; row != nullptr && row->title != nullptr; ++row)
        if ((static_cast<unsigned>(row->value) & remaining) != 0) shared = true;
    if (remaining == 0 || !shared) {
        cli_printf("%d", param_->value);
        return;
    }
    bool first = true;
    for (const LPARAMS::Variant* row = param_->variants; row->title != nullptr && remaining != 0; ++row) {
        const unsigned bits = static_cast<unsigned>(row->value);
        if ((bits & remaining) == 0) continue;
        cli_printf("%s%s", first ? "" : "|", *row->title);
        first = false;
        remaining &= ~bits;
    }
}

bool ParamEditorMask::change(const char* text) {
    int value = 0;
    if (leadingInt(text, value)) {
        if (someRowHas(param_->variants, value)) {
            param_->value = value;
            return true;
        }
    } else if (text != nullptr) {
        unsigned bits = 0;
        bool matched = false;
        for (const LPARAMS::Variant* row = param_->variants; row != nullptr && row->title != nullptr; ++row)
            if (strcasecmp(*row->title, text) == 0) {
                bits |= static_cast<unsigned>(row->value);
                matched = true;
            }
        if (matched) {
            param_->value = static_cast<int>(bits);
            return true;
        }
    }
    badValue(*this, text != nullptr ? text : "");
    return false;
}

void ParamEditorMask::help() const {
    printRows(param_->variants);
    showDescription();
}
