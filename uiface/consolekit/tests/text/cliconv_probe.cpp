// Test-only program: one console text or terminal call per run, since the code
// page is fixed once per process. Output is what the call writes, then for the
// calls with a result a last line "|<result>".
//   printf <text>            cli_printf("%s", text)
//   printf-relang <text>     cli_printf, LANG set to ru_RU.KOI8-R, cli_printf again
//   sprintf <text>           cli_sprintf into a text that holds "untouched"
//   nprintf <width> <mark> <text>
//   argv <bytes>             convert_argv_to_utf8
//   ctype                    check_locale, then the LC_CTYPE locale in force
//   passgets <size> [null]   "ready <pid>", then passgets (null: a null buffer)
//   readkey | getch          "ready <pid>", then read_one_char or cli_getch
//   echo                     SetStdinEcho off, then on, each followed by "echo=<0|1>"
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "consolekit/cliconv.h"

namespace {

void result(int value) {
    printf("\n|%d", value);
    fflush(stdout);
}

void printEcho() {
    struct termios settings;
    printf("echo=%d\n", tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ECHO) != 0 ? 1 : 0);
}

void ready() {
    printf("ready %d\n", static_cast<int>(getpid()));
    fflush(stdout);
}

int usage() {
    fputs("usage: cliconv_probe <call> [arguments]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string call = argv[1];
    if (call == "printf" && argc == 3) {
        const int n = cli_printf("%s", argv[2]);
        fflush(stdout);
        result(n);
    } else if (call == "printf-relang" && argc == 3) {
        int n = cli_printf("%s", argv[2]);
        setenv("LANG", "ru_RU.KOI8-R", 1);
        n += cli_printf("%s", argv[2]);
        fflush(stdout);
        result(n);
    } else if (call == "sprintf" && argc == 3) {
        std::string out = "untouched";
        const int n = cli_sprintf(&out, "%s", argv[2]);
        fwrite(out.data(), 1, out.size(), stdout);
        result(n);
    } else if (call == "nprintf" && argc == 5) {
        const int n = cli_nprintf(static_cast<unsigned>(atoi(argv[2])), argv[3][0], "%s", argv[4]);
        fflush(stdout);
        result(n);
    } else if (call == "argv" && argc == 3) {
        std::string out;
        convert_argv_to_utf8(argv[2], out);
        fwrite(out.data(), 1, out.size(), stdout);
        result(static_cast<int>(out.size()));
    } else if (call == "ctype" && argc == 2) {
        check_locale();
        const char* ctype = setlocale(LC_CTYPE, nullptr);
        printf("%s", ctype != nullptr ? ctype : "");
        result(0);
    } else if (call == "passgets" && (argc == 3 || argc == 4)) {
        char buf[64];
        const unsigned size = static_cast<unsigned>(atoi(argv[2]));
        if (size > sizeof buf) return usage();
        ready();
        const char* got = passgets(argc == 4 ? nullptr : buf, size);
        printf("\nresult=%s%s%s\n", got != nullptr ? "[" : "", got != nullptr ? got : "null",
               got != nullptr ? "]" : "");
    } else if ((call == "readkey" || call == "getch") && argc == 2) {
        ready();
        const int key = call == "readkey" ? read_one_char() : cli_getch();
        printf("\nkey=%d\n", key);
    } else if (call == "echo" && argc == 2) {
        ready();
        SetStdinEcho(false);
        printEcho();
        SetStdinEcho(true);
        printEcho();
    } else {
        return usage();
    }
    return 0;
}
