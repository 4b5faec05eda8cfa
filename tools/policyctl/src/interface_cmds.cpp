// The interface commands and the event-log clean-up.
#include "policyctl/interface_cmds.h"

#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "consolekit/cliconv.h"
#include "consolekit/eventlog_client.h"
#include "consolekit/interf_controller.h"
#include "consolekit/lparams_client.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"

namespace {

// The L2IP processing methods: the words -set interface takes and the names
// -list interface shows.
struct Method {
    const char* word;
    const char* name;
};
const Method kMethods[] = {
    {"i", "Ignore"},
    {"d", "Decapsulate (d)"},
    {"df", "Decapsulate, filter (df)"},
};
const uint32_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// A method outside the table shows an empty value.
const char* methodName(uint32_t method) { return method < kMethodCount ? kMethods[method].name : ""; }

bool methodOf(const char* word, uint32_t& method) {
    for (uint32_t i = 0; i < kMethodCount; ++i)
        if (strcasecmp(kMethods[i].word, word) == 0) {
            method = i;
            return true;
        }
    return false;
}

bool present(const char* word) { return word != nullptr && word[0] != '-'; }

// An unsigned decimal id and nothing after it; false for anything else.
bool readId(const char* word, unsigned long& id) {
    if (word[0] < '0' || word[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    id = strtoul(word, &end, 10);
    return errno == 0 && *end == '\0';
}

int32_t methodRefused(const char* message) {
    cli_printf("%s", message);
    cli_printf("%s", LCL__Possible_methods_i_ignore_do);
    return HANDLER_SYNTAX;
}

}  // namespace

int32_t config_list_interface(const char**) {
    std::vector<NetInterfaceInfo> interfaces;
    if (!InterfController::getInterfaces(interfaces)) {
        cli_printf("%s", LCL__Cannot_get_interface_list);
        return HANDLER_EXECUTION;
    }
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const NetInterfaceInfo& info = interfaces[i];
        std::string addresses;
        InterfController::getLocalAddresses(info, addresses);
        cli_printf(LCL__Interface_Id_d, static_cast<int>(i));
        cli_printf(LCL__Name_s, info.name.c_str());
        cli_printf(LCL__Alias_s, info.alias.c_str());
        cli_printf(LCL__L2IP_Encapsulation_s, methodName(info.encapsulation));
        cli_printf(LCL__IP_s, addresses.c_str());
        cli_printf(LCL__Description_s, info.description.c_str());
    }
    return HANDLER_OK;
}

int32_t config_set_interface(const char** args) {
    const char* idWord = args[0];
    if (!present(idWord)) {
        cli_printf("%s", LCL__Interface_id_not_found);
        return HANDLER_SYNTAX;
    }
    const char* alias = nullptr;
    bool haveMethod = false;
    uint32_t method = 0;
    const char** word = args + 1;
    for (; present(*word); word += 2) {
        const char* value = word[1];
        if (strcasecmp(*word, "alias") == 0 || strcasecmp(*word, "a") == 0) {
            if (alias != nullptr) {
                cli_printf("%s", LCL__Alias_is_already_specified);
                return HANDLER_SYNTAX;
            }
            if (!present(value)) {
                cli_printf("%s", LCL__Interface_alias_not_found);
                return HANDLER_SYNTAX;
            }
            alias = value;
        } else if (strcasecmp(*word, "l2ip") == 0 || strcasecmp(*word, "l") == 0) {
            if (haveMethod) {
                cli_printf("%s", LCL__L2IP_processing_is_already);
                return HANDLER_SYNTAX;
            }
            if (!present(value)) return methodRefused(LCL__L2IP_processing_not_found);
            if (!methodOf(value, method)) return methodRefused(LCL__Invalid_encapsulated_L2IP);
            haveMethod = true;
        } else {
            cli_printf("%s", LCL__Invalid_interface_parameter);
            return HANDLER_SYNTAX;
        }
    }
    if (alias == nullptr && !haveMethod) {
        cli_printf("%s", LCL__Interface_parameter_not_found);
        return HANDLER_SYNTAX;
    }

    std::vector<NetInterfaceInfo> interfaces;
    if (!InterfController::getInterfaces(interfaces)) {
        cli_printf("%s", LCL__Cannot_get_interface_list);
        return HANDLER_EXECUTION;
    }
    unsigned long id = 0;
    if (!readId(idWord, id) || id >= interfaces.size()) {
        cli_printf("%s", LCL__Bad_interface_id);
        return HANDLER_SYNTAX;
    }
    if (alias != nullptr) {
        std::string utf8;
        convert_argv_to_utf8(alias, utf8);
        if (!InterfController::setInterfaceAlias(interfaces, id, utf8.c_str())) {
            cli_printf("%s", LCL__Duplicate_interface_logical);
            return HANDLER_SYNTAX;
        }
    }
    if (haveMethod) interfaces[id].encapsulation = method;

    if (!InterfController::setInterfaces(interfaces) || !LPARAMS::Client::writeToDisk()) {
        cli_printf("%s", LCL__Cannot_save_interface_list);
        return HANDLER_EXECUTION;
    }
    cli_printf(LCL__Interface_was_set_s_alias_s, interfaces[id].name.c_str(), interfaces[id].alias.c_str());
    return HANDLER_OK;
}

int32_t config_clear_log(const char**) { return cleanLogFile() ? HANDLER_OK : HANDLER_EXECUTION; }
