// The tool's run: its dictionary, the command line, the file and the
// notification listener around the parse.
#include "iniload/front.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "consolekit/cliconv.h"
#include "consolekit/locmodules.h"
#include "consolekit/vpnnotifslistener.h"
#include "iniload/cli_parser.h"
#include "iniload/messages.h"
#include "prodinfo.h"

namespace {

const char kProgram[] = "iniload";
const char kStdin[] = "-stdin";

void loadDictionaries(Loc::Loader& loader) {
    loader.append(new Loc::UIModule);
    loader.append(new Loc::IniLoadModule);
    ChArr error;
    if (!loader.load("eng", &error)) cli_printf("%s\n", error.str());
}

int usage() {
    cli_printf("usage: %s %s\n\t%s\n\t%s\n\t%s\n\n%s\n", kProgram, LCL__v_adm_psw_path_to_file_stdin,
               LCL__v_Display_version_information, LCL__adm_psw_Product_administrator_password_The_identifiers_DB_and,
               LCL__path_to_file_Path_to_the_initialisation_file,
               LCL__Configure_the_VPN_product_with_the_settings_in_the_specified);
    return INILOAD_FAILED;
}

// The directory of the file's path, its last "/" included; none for a path
// without one or with its only "/" in front.
std::string baseDirectory(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash == path) return std::string();
    return std::string(path, static_cast<size_t>(slash - path) + 1);
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

int iniload_main(int argc, char** argv) {
    Loc::Loader loader;
    loadDictionaries(loader);
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        cli_printf(LCL__s_Version_s_Build_s_All_rights_reserved_by_the_product_s_maker, kProgram, productVersion(),
                   productBuild());
        return INILOAD_OK;
    }
    if (argc != 3) return usage();

    // The first word, the administrator's password, is required by the
    // syntax only: no login handler is installed, the daemon checks the
    // calling user itself.
    const char* source = argv[2];
    FILE* stream = stdin;
    std::unique_ptr<FILE, FileCloser> file;
    std::string directory;
    if (strcmp(source, kStdin) != 0) {
        file.reset(fopen(source, "r"));
        if (!file) {
            cli_printf("%s", LCL__The_settings_file_cannot_be_opened);
            cli_printf("%s", LCL__Processing_done);
            return INILOAD_FAILED;
        }
        stream = file.get();
        directory = baseDirectory(source);
    }

    nis_updated = false;
    policy_unreadable = false;
    bool parsed;
    {
        CLITokenLoginner loginner;  // registered before the listener takes the ids
        const bool listening = VpnNotificationsListener::init(nullptr);
        CLIIniCfgParser parser;
        parsed = parser.parse(directory, stream);
        if (listening) VpnNotificationsListener::fini();
    }
    if (parsed && nis_updated) cli_printf("%s", LCL__NET_INTERFACES_Any_changes_you_have_made_will_take_effect_only);
    cli_printf("%s", LCL__Processing_done);
    fflush(stdout);
    return parsed && !policy_unreadable ? INILOAD_OK : INILOAD_FAILED;
}
