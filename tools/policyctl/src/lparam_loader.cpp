// The loader of one local-parameter group per command and the -list, -set
// and -reset handlers over it.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <string>

#include "consolekit/cliconv.h"
#include "policyctl/front.h"
#include "policyctl/lparam_editors.h"
#include "policyctl/messages.h"

using namespace LPARAMS::Client;

namespace {

// The editable groups by object word, in the order they are tried.
struct GroupWord {
    const char* word;
    ParamGroup* (*make)();
};
template <class G>
ParamGroup* makeGroup() {
    return new G;
}
const GroupWord kGroups[] = {
    {"log", makeGroup<LOG>}, {"ike", makeGroup<IKE>}, {"update", makeGroup<UPDATE>},
    {"ha", makeGroup<HA>},   {"jk", makeGroup<JK>},
};

// The table's title column, in UTF-8 characters; a longer title is not cut.
const int kTitleWidth = 35;

bool blank(char c) { return c == ' ' || c == '\t'; }

bool isDash(const char* word) { return word != nullptr && word[0] == '-'; }

std::string padded(const char* text) {
    std::string out = text != nullptr ? text : "";
    pad_utf8_string(out, kTitleWidth);
    return out;
}

// The number a word begins with, as a signed value; false without one.
bool leadingIndex(const char* word, long long& index) {
    const char* p = word;
    const bool negative = *p == '-' || *p == '+';
    if (negative) ++p;
    if (*p < '0' || *p > '9') return false;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n < LLONG_MAX / 10) n = n * 10 + (*p - '0');
    index = word[0] == '-' ? -n : n;
    return true;
}

}  // namespace

bool strlist_get_next_(const char*& cursor, std::string& item) {
    if (cursor == nullptr) return false;
    if (*cursor == '\0') {
        cursor = nullptr;
        return false;
    }
    while (blank(*cursor)) ++cursor;
    const char* end = cursor;
    while (*end != '\0' && *end != ',') ++end;
    item.assign(cursor, end);
    while (!item.empty() && blank(item.back())) item.pop_back();
    // Blanks alone to the end give one empty item, and then the list ends.
    if (*end == ',')
        cursor = end + 1;
    else
        cursor = nullptr;
    return true;
}

void HA_MULTICAST_ADDRS_to_str_(const ParamVector<MULTICAST_ADDR>& list, std::string& out) {
    for (size_t i = 0; i < list.entries.size(); ++i) {
        if (i != 0) out += ", ";
        out += list.entries[i]->value;
    }
}

void LParamGroup_swap_params_(ParamGroup& group, Param* a, Param* b) {
    std::vector<Param*>& params = group.params();
    const auto first = std::find(params.begin(), params.end(), a);
    const auto second = std::find(params.begin(), params.end(), b);
    if (first != params.end() && second != params.end()) std::iter_swap(first, second);
}

ParamsLoader::ParamsLoader() {
    for (const GroupWord& g : kGroups)
        if (strcasecmp(current_object_type.c_str(), g.word) == 0) {
            group_.reset(g.make());
            if (strcmp(g.word, "ha") == 0) ha_ = static_cast<HA*>(group_.get());
            return;
        }
    cli_printf(LCL__Unknown_or_unsupported_object, current_object_type.c_str());
}

ParamsLoader::~ParamsLoader() = default;

bool ParamsLoader::load() {
    if (!group_->load()) return false;
    if (ha_ != nullptr) {
        addressText_.reset(StStParam::fromParam(*ha_, ha_->MULTICAST_ADDRS));
        HA_MULTICAST_ADDRS_to_str_(ha_->MULTICAST_ADDRS, addressText_->value);
        swapAddressText();
    }
    return true;
}

void ParamsLoader::swapAddressText() { LParamGroup_swap_params_(*ha_, addressText_.get(), &ha_->MULTICAST_ADDRS); }

std::unique_ptr<ParamEditor> ParamsLoader::factory(Param* param) const {
    switch (param->getTypeId()) {
        case TYPE_BOOL: return std::make_unique<ParamEditorBool>(static_cast<BoolParam*>(param));
        case TYPE_USHORT: return std::make_unique<ParamEditorPort>(static_cast<PortParam*>(param));
        case TYPE_UINT: {
            UIntParam* number = static_cast<UIntParam*>(param);
            if (number->kilobyte != 0) return std::make_unique<ParamEditorKb>(number);
            return std::make_unique<ParamEditorUInt>(number);
        }
        case TYPE_ADDR: return std::make_unique<ParamEditorAddr>(static_cast<AddrParam*>(param));
        case TYPE_INT: return std::make_unique<ParamEditorEnum>(static_cast<EnumParam*>(param));
        case TYPE_MASK: return std::make_unique<ParamEditorMask>(static_cast<EnumParam*>(param));
        case TYPE_STRING: {
            const bool secret = ha_ != nullptr && param == &ha_->KEY;
            return std::make_unique<ParamEditorStSt>(static_cast<StStParam*>(param), secret);
        }
        case TYPE_QCD: return std::make_unique<ParamEditorQcdS>(static_cast<QcdSParam*>(param));
        default: return nullptr;
    }
}

std::unique_ptr<ParamEditor> ParamsLoader::getParam(const char* word) const {
    if (word == nullptr) {
        cli_printf("%s", LCL__Parameter_name_not_found);
        help();
        return nullptr;
    }
    const std::vector<Param*>& params = group_->params();
    long long index = 0;
    if (leadingIndex(word, index)) {
        if (index >= 0 && index < static_cast<long long>(params.size())) return factory(params[index]);
    } else {
        for (Param* param : params) {
            if (strcasecmp(word, param->title()) != 0 && strcasecmp(word, param->name()) != 0) continue;
            std::unique_ptr<ParamEditor> editor = factory(param);
            if (editor) return editor;
        }
    }
    cli_printf(LCL__Unknown_parameter_name_s, word);
    help();
    return nullptr;
}

void ParamsLoader::help() const {
    cli_printf("%s", LCL__Possible_parameter_numbers_or);
    const std::vector<Param*>& params = group_->params();
    for (size_t i = 0; i < params.size(); ++i)
        if (factory(params[i]))
            cli_printf("  %d %s \t\"%s\"\n", static_cast<int>(i), params[i]->name(), params[i]->title());
}

void ParamsLoader::showAll() const {
    cli_printf("# |%*s|%s\n", kTitleWidth, padded(LCL__Parameter).c_str(), LCL__Value);
    const std::vector<Param*>& params = group_->params();
    for (size_t i = 0; i < params.size(); ++i) {
        const std::unique_ptr<ParamEditor> editor = factory(params[i]);
        if (!editor) continue;
        cli_printf("%-2d|%*s|", static_cast<int>(i), kTitleWidth, padded(editor->getName()).c_str());
        editor->showMasked();
        cli_printf("\n");
    }
}

void ParamsLoader::resetAll() {
    for (Param* param : group_->params()) {
        const std::unique_ptr<ParamEditor> editor = factory(param);
        if (editor) editor->reset();
    }
}

void ParamsLoader::applyAddressText() {
    ParamVector<MULTICAST_ADDR>& list = ha_->MULTICAST_ADDRS;
    const std::string& text = addressText_->value;
    const char* cursor = text.c_str();
    const bool remove = text[0] == '~';
    if (remove || text[0] == '+')
        ++cursor;
    else
        list.clear();
    std::string item;
    while (strlist_get_next_(cursor, item)) {
        auto held = [&](const MULTICAST_ADDR* entry) { return entry->value == item; };
        if (remove) {
            for (auto it = list.entries.begin(); it != list.entries.end();) {
                if (held(*it)) {
                    delete *it;
                    it = list.entries.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (std::none_of(list.entries.begin(), list.entries.end(), held)) {
            list.add().value = item;
        }
    }
}

bool ParamsLoader::save() {
    if (ha_ != nullptr && addressText_) {
        swapAddressText();
        applyAddressText();
        std::vector<Param*>& params = ha_->params();
        params.erase(std::remove(params.begin(), params.end(), addressText_.get()), params.end());
        addressText_->value.clear();
        HA_MULTICAST_ADDRS_to_str_(ha_->MULTICAST_ADDRS, addressText_->value);
    }
    std::string errors, warnings;
    for (const Constraint* c : group_->errors())
        if (c->condition()) errors += "[Error] " + c->message + "\n";
    for (const Constraint* c : group_->warnings())
        if (c->condition()) warnings += "[Warning] " + c->message + "\n";
    if (!errors.empty()) {
        cli_printf(LCL__Can_t_save_Local_Parameters_for, group_->name(), errors.c_str(), warnings.c_str());
        return false;
    }
    if (!group_->save() || !writeToDisk()) return false;
    if (!warnings.empty()) cli_printf(LCL__Local_Parameters_for_s_has_been, group_->name(), warnings.c_str());
    return true;
}

namespace {

// The preparation the three handlers share: the group of the object word,
// read from the daemon. HANDLER_OK with the loader ready, else the result.
int32_t prepare(ParamsLoader& loader, bool needsWord, const char** args) {
    if (loader.group() == nullptr) return HANDLER_SYNTAX;
    if (needsWord && args[0] == nullptr) return HANDLER_SYNTAX;
    if (!loader.load()) {
        cli_printf("%s", LCL__Cannot_load_parameters);
        return HANDLER_EXECUTION;
    }
    return HANDLER_OK;
}

}  // namespace

int32_t config_list_proto(const char** args) {
    ParamsLoader loader;
    const int32_t ready = prepare(loader, false, args);
    if (ready != HANDLER_OK) return ready;
    const char* word = args[0];
    if (word != nullptr) cli_printf("-------------- %s\n", word);
    std::unique_ptr<ParamEditor> editor;
    if (word != nullptr && !isDash(word)) editor = loader.getParam(word);
    if (!editor) {
        loader.showAll();
        return HANDLER_OK;
    }
    cli_printf("%s: %s\n", LCL__Parameter, editor->getName());
    cli_printf("%s: %s\n", LCL__Config_name, editor->getIdName());
    editor->help();
    return HANDLER_OK;
}

int32_t config_set_proto(const char** args) {
    ParamsLoader loader;
    const int32_t ready = prepare(loader, false, args);
    if (ready != HANDLER_OK) return ready;
    const std::unique_ptr<ParamEditor> editor = loader.getParam(args[0]);
    if (!editor) return HANDLER_SYNTAX;
    if (args[1] == nullptr || isDash(args[1])) {
        cli_printf("%s", LCL__Parameter_value_not_found);
        editor->help();
        return HANDLER_SYNTAX;
    }
    if (!check_command_end(args[2])) return HANDLER_SYNTAX;
    std::string value;
    convert_argv_to_utf8(args[1], value);
    if (!editor->change(value.c_str())) return HANDLER_SYNTAX;
    if (!loader.save()) {
        cli_printf("%s", LCL__Cannot_save_parameters);
        return HANDLER_EXECUTION;
    }
    cli_printf(LCL__Parameter_s_was_set_to, editor->getName());
    editor->showMasked();
    cli_printf("'.\n");
    return HANDLER_OK;
}

int32_t config_reset_proto(const char** args) {
    ParamsLoader loader;
    const int32_t ready = prepare(loader, true, args);
    if (ready != HANDLER_OK) return ready;
    const bool all = strcasecmp(args[0], "all") == 0;
    std::unique_ptr<ParamEditor> editor;
    if (!all) {
        editor = loader.getParam(args[0]);
        if (!editor) return HANDLER_SYNTAX;
    }
    if (!check_command_end(args[1])) return HANDLER_SYNTAX;
    if (all)
        loader.resetAll();
    else
        editor->reset();
    if (!loader.save()) {
        cli_printf("%s", LCL__Cannot_save_parameters);
        return HANDLER_EXECUTION;
    }
    if (all) {
        cli_printf("%s", LCL__All_parameters_was_reset_to);
        return HANDLER_OK;
    }
    cli_printf(LCL__Parameter_s_was_reset_to, editor->getName());
    editor->showMasked();
    cli_printf("'.\n");
    return HANDLER_OK;
}
