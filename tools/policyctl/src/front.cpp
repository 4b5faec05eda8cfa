// The run over the command line, the word matching and the help printers.
#include "policyctl/front.h"

#include <stdio.h>
#include <strings.h>

#include "cmdlink/stream.h"
#include "consolekit/cliconv.h"
#include "policyctl/messages.h"
#include "prodinfo.h"
#include "secret_wipe.h"

std::string current_object_type;
std::string adminUsername;
std::string adminPassword;

namespace {

bool isDashWord(const char* word) { return word != nullptr && word[0] == '-'; }
bool takesArgs(const arg_parser_data& row) { return (row.flags & ARG_TAKES_ARGS) != 0; }
bool isAlias(const arg_parser_data& row) { return (row.flags & ARG_ALIAS) != 0; }
const char* dropDash(const char* word) { return word[0] == '-' ? word + 1 : word; }
bool isLanguageCommand(const arg_parser_data& row) { return row.handler == config_eng || row.handler == config_rus; }

void printHelp(const arg_parser_data& row) {
    if (row.help != nullptr) cli_printf("%s", *row.help);
}

// Object rows in the order of their table, as the full help and the help of
// one command print them.
void printObjectHelps(const arg_parser_data& command) {
    for (const arg_parser_data* o = command.objects; o->word != nullptr; ++o) {
        if ((o->flags & ARG_HELP_SHARED) != 0) continue;
        if (isAlias(*o))
            cli_printf(LCL__Argument_s_is_alias_for_s, o->word, o[-1].word);
        else
            printHelp(*o);
    }
}

// A handler's result; a reply too short for its record, met anywhere inside
// the handler, is an execution error.
int32_t callHandler(const arg_parser_data& row, const char** args) {
    int32_t result;
    try {
        result = row.handler(args);
    } catch (const CommandStreamError&) {
        result = HANDLER_EXECUTION;
    }
    if (take_login_stream_error()) result = HANDLER_EXECUTION;
    return result;
}

}  // namespace

const arg_parser_data* scan_arg(const arg_parser_data* table, const char* word) {
    if (word == nullptr || isDashWord(word)) return nullptr;
    for (const arg_parser_data* row = table; row->word != nullptr; ++row)
        if (strcasecmp(row->word, word) == 0) return row;
    return nullptr;
}

bool scan_arg2(const char* word) {
    bool found = false;
    for (const arg_parser_data* row = arg_parser_main; row->word != nullptr; ++row) {
        if (row->objects == nullptr || strcasecmp(row->objects[0].word, word) != 0) continue;
        if (!found) cli_printf("%s", LCL__Command_required_Use_syntax);
        found = true;
        cli_printf("policyctl -%s %s\n", row->word, row->objects[0].word);
    }
    return found;
}

void show_common_help() {
    cli_printf("%s", LCL__PolicyCtl_2_2_Use_format);
    show_full_list_of_commands();
}

void show_full_list_of_commands() {
    cli_printf("%s", LCL__List_of_commands);
    for (const arg_parser_data* row = arg_parser_main; row->word != nullptr; ++row) {
        if (isAlias(*row)) continue;
        if (row->objects == nullptr) {
            cli_printf("policyctl -%s%s\n", row->word, takesArgs(*row) ? " [<options>]" : "");
            continue;
        }
        std::string words;
        bool options = false;
        for (const arg_parser_data* o = row->objects; o->word != nullptr; ++o) {
            if (!words.empty()) words += "|";
            words += o->word;
            options = options || takesArgs(*o);
        }
        cli_printf("policyctl -%s %s%s\n", row->word, words.c_str(), options ? " [<options>]" : "");
    }
    cli_printf("%s", LCL__List_of_aliases);
    for (const arg_parser_data* row = arg_parser_main; row->word != nullptr; ++row)
        if (isAlias(*row)) cli_printf("policyctl -%s   -- as alias for: policyctl -%s\n", row->word, row[-1].word);
}

void show_command_types(const arg_parser_data* command) {
    for (const arg_parser_data* o = command->objects; o->word != nullptr; ++o)
        cli_printf("policyctl -%s %s%s\n", command->word, o->word, takesArgs(*o) ? " [<options>]" : "");
}

void show_full_help() {
    cli_printf("%s", LCL__PolicyCtl_2_2_Use_format);
    cli_printf("%s", LCL__Full_list_of_commands);
    for (const arg_parser_data* row = arg_parser_main; row->word != nullptr; ++row) {
        if (isAlias(*row))
            cli_printf(LCL__Command_s_is_alias_for_s, row->word, row[-1].word);
        else if (row->objects == nullptr && (row->flags & ARG_HELP_SHARED) == 0)
            printHelp(*row);
        else if (row->objects != nullptr)
            printObjectHelps(*row);
    }
}

int32_t syntaxError() {
    cli_printf("# Syntax error.\n");
    return HANDLER_SYNTAX;
}

bool check_command_end(const char* word) {
    if (word == nullptr || isDashWord(word)) return true;
    cli_printf(LCL__Bad_option_s, word);
    return false;
}

int32_t config_help(const char** args) {
    const char* first = args[0];
    if (first == nullptr) {
        show_common_help();
        return HANDLER_OK;
    }
    first = dropDash(first);
    if (strcasecmp(first, "full") == 0 || strcasecmp(first, "all") == 0) {
        show_full_help();
        return HANDLER_OK;
    }
    const arg_parser_data* row = scan_arg(arg_parser_main, first);
    if (row == nullptr) {
        show_common_help();
        return HANDLER_OK;
    }
    if (isAlias(*row)) cli_printf(LCL__Command_s_is_alias_for_s, row->word, row[-1].word);
    if (row->objects == nullptr) {
        printHelp(*row);
        return HANDLER_OK;
    }
    const arg_parser_data* object = args[1] != nullptr ? scan_arg(row->objects, args[1]) : nullptr;
    if (object == nullptr) {
        printObjectHelps(*row);
        return HANDLER_OK;
    }
    if (isAlias(*object)) cli_printf(LCL__Argument_s_is_alias_for_s, object->word, object[-1].word);
    printHelp(*object);
    return HANDLER_OK;
}

int policyctl_main(int argc, char** argv) {
    static const unsigned char kMarker[PRODINFO_BRAND_MARKER_SIZE + 1] = PRODINFO_BRAND_MARKER;
    setProductAndVendorShortName("KORMINE Office", "DUNRO+", kMarker);
    current_object_type.clear();
    adminUsername.clear();
    // The administrator's password leaves with the run, whichever way it ends.
    secret::WipeOnExit wipePassword(adminPassword);
    reset_language();
    if (argc < 2) {
        show_common_help();
        return RUN_OK;
    }

    bool guiChecked = false, guiRunning = false, handlerInstalled = false, commandRan = false;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (i > 1) {
            // Words without a dash belong to the command before them; the word
            // after "-help" is the help command's own.
            if (!isDashWord(word) || strcasecmp(argv[i - 1], "-help") == 0) continue;
        }
        word = dropDash(word);
        const arg_parser_data* row = scan_arg(arg_parser_main, word);
        if (row == nullptr) {
            if (!scan_arg2(word)) {
                cli_printf(LCL__Unknown_command_s, word);
                show_full_list_of_commands();
            }
            syntaxError();
            return RUN_SYNTAX_ERROR;
        }
        if (row->handler != nullptr && isLanguageCommand(*row)) {
            (void)row->handler(const_cast<const char**>(argv + i + 1));  // a second choice only prints its text
            continue;
        }
        const arg_parser_data* run = row;
        int next = i + 1;
        if (row->handler == nullptr) {
            const char* objectWord = argv[next];
            if (objectWord == nullptr || isDashWord(objectWord)) {
                cli_printf("%s", LCL__Argument_required_Use_syntax);
                show_command_types(row);
                syntaxError();
                return RUN_SYNTAX_ERROR;
            }
            run = scan_arg(row->objects, objectWord);
            if (run == nullptr) {
                cli_printf(LCL__Unknown_object_type_s_Use, objectWord);
                show_command_types(row);
                syntaxError();
                return RUN_SYNTAX_ERROR;
            }
            current_object_type = objectWord;
            ++next;
        }
        if (!takesArgs(*run) && argv[next] != nullptr && !isDashWord(argv[next])) {
            cli_printf(LCL__Unknown_option_s, argv[next]);
            printHelp(*run);
            syntaxError();
            return RUN_SYNTAX_ERROR;
        }
        if ((run->flags & ARG_NO_GUI_CHECK) == 0 && !guiChecked) {
            guiChecked = true;
            guiRunning = desktop_program_running();
        }
        if (!handlerInstalled) {
            handlerInstalled = true;
            install_admin_handler();
        }
        commandRan = true;
        const int32_t result = callHandler(*run, const_cast<const char**>(argv + next));
        if (result == HANDLER_EXECUTION) {
            cli_printf("# Execution error.\n");
            return RUN_EXECUTION_ERROR;
        }
        if (result == HANDLER_SYNTAX) {
            printHelp(*run);
            syntaxError();
            return RUN_SYNTAX_ERROR;
        }
    }
    if (!commandRan) show_common_help();
    if (guiRunning) cli_printf("%s", LCL__Agent_GUI_is_started_The);
    return RUN_OK;
}
