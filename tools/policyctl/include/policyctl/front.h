// The configuration tool's front: the command and object tables (data), the
// run over the command line, the help printers, the language, version and
// administrator-login commands, and the handler convention every command
// follows.
#pragma once

#include <cstdint>
#include <string>

// A command's handler: the words after its command (and object) word, ended
// by a null entry. 0 success, -1 wrong or missing words, -2 the daemon
// refused; any other value counts as success.
typedef int32_t (*arg_handler_t)(const char** args);

enum HandlerResult : int32_t { HANDLER_OK = 0, HANDLER_SYNTAX = -1, HANDLER_EXECUTION = -2 };

enum ArgFlags : uint32_t {
    ARG_TAKES_ARGS = 1,    // words may follow the row's word
    ARG_ALIAS = 2,         // the same handler, objects and help as the row before it
    ARG_NO_GUI_CHECK = 4,  // changes nothing: no desktop-program check
    ARG_HELP_SHARED = 8,   // help printers skip its text (another row prints it)
};

// One row of a table; a table ends with an all-zero row.
struct arg_parser_data {
    const char* word;  // without its leading dash
    arg_handler_t handler;
    const char* const* help;  // the row's message, null with an object table
    const arg_parser_data* objects;
    uint32_t flags;
};

extern const arg_parser_data arg_parser_main[];

// The run's state, reset at the start of each run.
extern std::string current_object_type;  // the object word as typed
extern std::string adminUsername;
extern std::string adminPassword;

// The exit statuses of a run.
enum RunStatus : int { RUN_OK = 0, RUN_SYNTAX_ERROR = -1, RUN_EXECUTION_ERROR = -2 };

// The whole run over argv[1..argc-1]; returns a RunStatus. Prints through
// cli_printf.
int policyctl_main(int argc, char** argv);

// The row whose word equals word ignoring ASCII case; null for a null word,
// a word beginning with a dash, or no match.
const arg_parser_data* scan_arg(const arg_parser_data* table, const char* word);
// For an object word given without a command: prints the command lines whose
// object table begins with it; true when it printed anything.
bool scan_arg2(const char* word);

void show_common_help();
void show_full_help();
void show_full_list_of_commands();
// The object lines of a main row with an object table.
void show_command_types(const arg_parser_data* command);

// Prints "# Syntax error.\n"; returns -1.
int32_t syntaxError();
// True for a null word or one beginning with a dash; otherwise prints the
// bad-option message and returns false.
bool check_command_end(const char* word);
// Single keys until Enter, y or Y (true, "Y\n" printed) or n or N (false, "N\n").
bool ask_yes_no();

// Handlers of the front.
int32_t config_help(const char** args);
int32_t config_eng(const char** args);
int32_t config_rus(const char** args);
int32_t config_lang(const char* language);
int32_t config_ver(const char** args);
int32_t config_login_admin(const char** args);

// Installs the administrator-login handler on the bridge's sender.
void install_admin_handler();
// True once after the login handler met a reply too short for its result
// (then the command counts as an execution error); clears the mark.
bool take_login_stream_error();
// The desktop-program check: true when the run marker names a live process.
bool desktop_program_running();
// Drops the loaded language (the built-in texts come back) and the language flag.
void reset_language();
