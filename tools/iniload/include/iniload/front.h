// The initialisation-file tool's run: "[-v] | <adm_psw> [<path to file> | -stdin]".
#pragma once

// Exit statuses of a run (-1 leaves the process as 255).
enum IniLoadStatus : int { INILOAD_OK = 0, INILOAD_FAILED = -1 };

// The whole run over argv; prints through cli_printf.
int iniload_main(int argc, char** argv);
