// The command table and its object tables. Alias rows repeat the handler,
// objects and help of the row before them.
#include "policyctl/cert_commands.h"
#include "policyctl/cert_export_cmds.h"
#include "policyctl/cert_import_cmds.h"
#include "policyctl/cert_remove_cmds.h"
#include "policyctl/cert_request_cmds.h"
#include "policyctl/front.h"
#include "policyctl/interface_cmds.h"
#include "policyctl/key_import_cmds.h"
#include "policyctl/lparam_editors.h"
#include "policyctl/messages.h"
#include "policyctl/policy_commands.h"
#include "policyctl/token_cmds.h"
#include "policyctl/update_cmds.h"
#include "policyctl/wait_cmd.h"

namespace {

const uint32_t A = ARG_TAKES_ARGS;
const uint32_t L = ARG_ALIAS;
const uint32_t G = ARG_NO_GUI_CHECK;
const uint32_t S = ARG_HELP_SHARED;

const arg_parser_data arg_parser_activate[] = {
    {"lsp", config_activate_lsp, &LCL__Format_policyctl_activate_lsp, nullptr, A},
    {"l", config_activate_lsp, &LCL__Format_policyctl_activate_lsp, nullptr, A | L},
    {},
};

const arg_parser_data arg_parser_add[] = {
    {"cert", config_add_cert, &LCL__Format_policyctl_add_cert_file, nullptr, A},
    {"c", config_add_cert, &LCL__Format_policyctl_add_cert_file, nullptr, A | L},
    {"request", config_add_request, &LCL__Format_policyctl_add_request, nullptr, A},
    {"key", config_add_key, &LCL__Format_policyctl_add_key_name, nullptr, A},
    {"k", config_add_key, &LCL__Format_policyctl_add_key_name, nullptr, A | L},
    {"provider", config_add_provider, &LCL__Format_policyctl_add_provider, nullptr, A},
    {"p", config_add_provider, &LCL__Format_policyctl_add_provider, nullptr, A | L},
    {},
};

const arg_parser_data arg_parser_clear[] = {
    {"log", config_clear_log, &LCL__Format_policyctl_clear_log, nullptr, 0},
    {},
};

const arg_parser_data arg_parser_export[] = {
    {"cert", config_export_cert, &LCL__Format_policyctl_export_cert_id, nullptr, A},
    {"c", config_export_cert, &LCL__Format_policyctl_export_cert_id, nullptr, A | L},
    {},
};

// The group listings (ha, jk, ike, log, update) take an optional parameter word.
const arg_parser_data arg_parser_list[] = {
    {"cert", config_list_cert, &LCL__Format_policyctl_list_cert_type, nullptr, A | G},
    {"c", config_list_cert, &LCL__Format_policyctl_list_cert_type, nullptr, A | L | G},
    {"ha", config_list_proto, &LCL__Format_policyctl_list_group, nullptr, A | G | S},
    {"jk", config_list_proto, &LCL__Format_policyctl_list_group, nullptr, A | S},
    {"interface", config_list_interface, &LCL__Format_policyctl_list_interface, nullptr, G},
    {"i", config_list_interface, &LCL__Format_policyctl_list_interface, nullptr, L | G},
    {"ike", config_list_proto, &LCL__Format_policyctl_list_group, nullptr, A | G},
    {"lsp", config_list_lsp, &LCL__Format_policyctl_list_lsp_show, nullptr, G},
    {"l", config_list_lsp, &LCL__Format_policyctl_list_lsp_show, nullptr, L | G},
    {"log", config_list_proto, &LCL__Format_policyctl_list_group, nullptr, A | G | S},
    {"provider", config_list_provider, &LCL__Format_policyctl_list_provider, nullptr, G},
    {"p", config_list_provider, &LCL__Format_policyctl_list_provider, nullptr, L | G},
    {"token", config_list_token, &LCL__Format_policyctl_list_token, nullptr, G},
    {"t", config_list_token, &LCL__Format_policyctl_list_token, nullptr, L | G},
    {"update", config_list_proto, &LCL__Format_policyctl_list_group, nullptr, A | G | S},
    {},
};

const arg_parser_data arg_parser_login[] = {
    {"admin", config_login_admin, &LCL__Format_policyctl_login_admin, nullptr, A},
    {"a", config_login_admin, &LCL__Format_policyctl_login_admin, nullptr, A | L},
    {"token", config_login_token, &LCL__Format_policyctl_login_token, nullptr, A},
    {"t", config_login_token, &LCL__Format_policyctl_login_token, nullptr, A | L},
    {},
};

const arg_parser_data arg_parser_logout[] = {
    {"token", config_logout_token, &LCL__Format_policyctl_logout_token, nullptr, A},
    {"t", config_logout_token, &LCL__Format_policyctl_logout_token, nullptr, A | L},
    {},
};

const arg_parser_data arg_parser_password[] = {
    {"token", config_password_token, &LCL__Format_policyctl_password_token, nullptr, A},
    {"t", config_password_token, &LCL__Format_policyctl_password_token, nullptr, A | L},
    {},
};

const arg_parser_data arg_parser_remove[] = {
    {"cert", config_remove_cert, &LCL__Format_policyctl_remove_cert_id, nullptr, A},
    {"c", config_remove_cert, &LCL__Format_policyctl_remove_cert_id, nullptr, A | L},
    {"provider", config_remove_provider, &LCL__Format_policyctl_remove, nullptr, A},
    {"p", config_remove_provider, &LCL__Format_policyctl_remove, nullptr, A | L},
    {},
};

const arg_parser_data arg_parser_reset[] = {
    {"ha", config_reset_proto, &LCL__Format_policyctl_reset_group_id, nullptr, A | S},
    {"jk", config_reset_proto, &LCL__Format_policyctl_reset_group_id, nullptr, A | S},
    {"ike", config_reset_proto, &LCL__Format_policyctl_reset_group_id, nullptr, A},
    {"log", config_reset_proto, &LCL__Format_policyctl_reset_group_id, nullptr, A | S},
    {"update", config_reset_proto, &LCL__Format_policyctl_reset_group_id, nullptr, A | S},
    {},
};

const arg_parser_data arg_parser_set[] = {
    {"ha", config_set_proto, &LCL__Format_policyctl_set_group_id, nullptr, A | S},
    {"jk", config_set_proto, &LCL__Format_policyctl_set_group_id, nullptr, A | S},
    {"interface", config_set_interface, &LCL__Format_policyctl_set_interface, nullptr, A},
    {"i", config_set_interface, &LCL__Format_policyctl_set_interface, nullptr, A | L},
    {"ike", config_set_proto, &LCL__Format_policyctl_set_group_id, nullptr, A},
    {"log", config_set_proto, &LCL__Format_policyctl_set_group_id, nullptr, A | S},
    {"lsp", config_set_lsp, &LCL__Format_policyctl_set_lsp_ddp, nullptr, A},
    {"l", config_set_lsp, &LCL__Format_policyctl_set_lsp_ddp, nullptr, A | L},
    {"update", config_set_proto, &LCL__Format_policyctl_set_group_id, nullptr, A | S},
    {},
};

const arg_parser_data arg_parser_update[] = {
    {"status", config_update_status, &LCL__Format_policyctl_update_status, nullptr, A | G},
    {"state", config_update_status, &LCL__Format_policyctl_update_status, nullptr, A | L | G},
    {"s", config_update_status, &LCL__Format_policyctl_update_status, nullptr, A | L | G},
    {"check", config_update_check, &LCL__Format_policyctl_update_check, nullptr, 0},
    {"c", config_update_check, &LCL__Format_policyctl_update_check, nullptr, L},
    {"install", config_update_install, &LCL__Format_policyctl_update_install, nullptr, 0},
    {"i", config_update_install, &LCL__Format_policyctl_update_install, nullptr, L},
    {},
};

const arg_parser_data arg_parser_view[] = {
    {"cert", config_view_cert, &LCL__Format_policyctl_view_cert_id, nullptr, A},
    {"c", config_view_cert, &LCL__Format_policyctl_view_cert_id, nullptr, A | L},
    {"lsp", config_view_lsp, &LCL__Format_policyctl_view_lsp, nullptr, A},
    {"l", config_view_lsp, &LCL__Format_policyctl_view_lsp, nullptr, A | L},
    {},
};

}  // namespace

const arg_parser_data arg_parser_main[] = {
    {"activate", nullptr, nullptr, arg_parser_activate, 0},
    {"a", nullptr, nullptr, arg_parser_activate, L},
    {"add", nullptr, nullptr, arg_parser_add, 0},
    {"+", nullptr, nullptr, arg_parser_add, L},
    {"clear", nullptr, nullptr, arg_parser_clear, 0},
    {"eng", config_eng, &LCL__Format_policyctl_eng_force, nullptr, G},
    {"export", nullptr, nullptr, arg_parser_export, 0},
    {"e", nullptr, nullptr, arg_parser_export, L},
    {"help", config_help, &LCL__Format_policyctl_help_command, nullptr, A | G},
    {"h", config_help, &LCL__Format_policyctl_help_command, nullptr, A | L | G},
    {"list", nullptr, nullptr, arg_parser_list, 0},
    {"l", nullptr, nullptr, arg_parser_list, L},
    {"login", nullptr, nullptr, arg_parser_login, 0},
    {"i", nullptr, nullptr, arg_parser_login, L},
    {"logout", nullptr, nullptr, arg_parser_logout, 0},
    {"o", nullptr, nullptr, arg_parser_logout, L},
    {"password", nullptr, nullptr, arg_parser_password, 0},
    {"p", nullptr, nullptr, arg_parser_password, L},
    {"remove", nullptr, nullptr, arg_parser_remove, 0},
    {"d", nullptr, nullptr, arg_parser_remove, L},
    {"reset", nullptr, nullptr, arg_parser_reset, 0},
    {"r", nullptr, nullptr, arg_parser_reset, L},
    {"rus", config_rus, &LCL__Format_policyctl_rus_force, nullptr, G},
    {"set", nullptr, nullptr, arg_parser_set, 0},
    {"s", nullptr, nullptr, arg_parser_set, L},
    {"update", nullptr, nullptr, arg_parser_update, 0},
    {"u", nullptr, nullptr, arg_parser_update, L},
    {"ver", config_ver, &LCL__Format_policyctl_ver_short_show, nullptr, A | G},
    {"v", config_ver, &LCL__Format_policyctl_ver_short_show, nullptr, A | L | G},
    {"view", nullptr, nullptr, arg_parser_view, 0},
    {"wait", config_wait, &LCL__Format_policyctl_wait_noinput, nullptr, A},
    {"w", config_wait, &LCL__Format_policyctl_wait_noinput, nullptr, A | L},
    {},
};
