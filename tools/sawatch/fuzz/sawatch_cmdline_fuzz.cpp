// Random words through the monitor's command table: the input is cut into
// words at NUL and newline bytes. Every run must end in exactly one handler
// (status 0), or in the brief help or a parse error (status 255, something
// printed). The views parse their own options with the same framework, so
// the words after a command word reach a second level of parsing; "-i" runs
// its own parser and rule builders.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sawatch/cli.h"
#include "sawatch/monitor_main.h"
#include "sawatch/showstates.h"

namespace {

int g_ran = 0;
FILE* g_out = nullptr;

enum View { VIEW_TABLE = 1, VIEW_LIST = 2, VIEW_DETAILS = 3 };

// A view's own options: a menu, an integer, a list and a switch.
void view(cli::argsi_t words, cli::usage&) {
    ++g_ran;
    typedef cli::options_t<cli::usage> Options;
    cli::command cmd(words);
    cmd.setOut(cli::out_t{g_out});
    cmd.addCmd("fuzzed view", false);
    Options opts(cmd);
    opts.addopt("-view", "view form", true);
    cli::menu_arg_t<Options, View> forms(opts, "form");
    auto& form = forms.def("table", "", VIEW_TABLE);
    form.add("list", "", VIEW_LIST).add("details", "", VIEW_DETAILS);
    opts.addopt("-delay", "seconds");
    cli::type_arg_t<std::remove_reference_t<decltype(form)>, unsigned> delay(form, "seconds", 0u);
    opts.addopt("-ike-sa", "rules");
    cli::list_arg_t<decltype(delay), const char*> rules(delay, "rule", true);
    opts.addopt("-tree", "");
    cli::void_arg_t<decltype(rules), bool> tree(rules, false, true);
    (void)tree.res([](int, View, unsigned, std::vector<const char*>, bool) { return 0; }, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"sawatch"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (size != 0) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    char* text = nullptr;
    size_t length = 0;
    g_out = open_memstream(&text, &length);
    if (g_out == nullptr) return 0;
    g_ran = 0;
    MON::MonitorHandlers h;
    h.showStats = [](int, ShowStatsMode mode) {
        ++g_ran;
        if ((mode & ~STATS_ALL) != 0 || mode == 0) abort();
    };
    h.showFilters = h.showIkeCfg = h.showAlgProxy = h.showRoutes = view;
    // "-i" itself: its four usages, the ids and both areas' rule words. No
    // daemon runs, so a listing ends after its rules and an id is not found.
    h.showStates = [](cli::argsi_t words, cli::usage& usage) {
        ++g_ran;
        ShowStates(words, usage);
    };
    h.policyInfo = h.policyDetails = [] { ++g_ran; };
    h.setHaMode = [](HAcmd::cmd_t mode) {
        ++g_ran;
        if (mode != HAcmd::SINGLE && mode != HAcmd::PASSIVE && mode != HAcmd::ACTIVE) abort();
        return 0;
    };
    const int status =
        MON::RunCommandTable(static_cast<int>(words.size()), argv.data(), MON::CommandTable(h), cli::out_t{g_out});
    fclose(g_out);
    const bool printed = length != 0 && text[0] == '\n';
    free(text);
    if (status == MON::EXIT_RAN && g_ran != 1) abort();
    if (status == MON::EXIT_USAGE && (g_ran != 0 || !printed)) abort();
    if (status != MON::EXIT_RAN && status != MON::EXIT_USAGE) abort();
    return 0;
}
