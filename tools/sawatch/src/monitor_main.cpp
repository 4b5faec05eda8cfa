// The monitor's entry: declares the command table with the command-line
// framework, runs the one command the first word names, and sets the status.
#include "sawatch/monitor_main.h"

#include <stdio.h>
#include <strings.h>

#include "cmdlink/stream.h"
#include "consolekit/cliconv.h"
#include "sawatch/monitor_localizer.h"

namespace MON {

namespace {

// The statistics menu in the order of its help; the first is the default.
const cli::enum_val_t<ShowStatsMode> kStatsMenu[] = {
    {"ipsec", STATS_IPSEC}, {"ike", STATS_IKE},       {"ike1", STATS_IKE1}, {"ike2", STATS_IKE2},
    {"ha", STATS_HA},       {"fcache", STATS_FCACHE}, {"all", STATS_ALL},
};

// Runs a row's handler. A reply shorter than its layout is a read failure of
// the bridge wherever it is met, never an abort.
int runRow(const CommandRow& row, const CommandCall& call) {
    try {
        row.run(call);
    } catch (const CommandStreamError&) {
        ClientBridgeErrorHandler();
    } catch (const char*) {
        // the stream error raised as its bare text
        ClientBridgeErrorHandler();
    } catch (const OptionError& error) {
        fflush(stdout);
        fprintf(stderr, "%s", error.what());
        return EXIT_OPTION_ERROR;
    }
    return EXIT_RAN;
}

}  // namespace

std::vector<CommandRow> CommandTable(const MonitorHandlers& h) {
    struct Row {
        const char* help;
        const char* word;
        const char* wordHelp;
        RowArgs args;
        bool present;
        std::function<void(const CommandCall&)> run;
    };
    auto view = [](const MonitorHandlers::View& v) { return [v](const CommandCall& c) { v(c.words, c.usage); }; };
    auto ha = [&h](HAcmd::cmd_t mode) {
        auto set = h.setHaMode;
        return [set, mode](const CommandCall&) { (void)set(mode); };  // -3 (no session) changes nothing
    };
    const Row rows[] = {
        {"show statistics", "-s", "statistics type", ROW_STATS_MENU, bool(h.showStats),
         [f = h.showStats](const CommandCall& c) { f(0, c.mode); }},
        {"show IKE/IPsec states info", "-i", "", ROW_MORE, bool(h.showStates), view(h.showStates)},
        {"show filters info", "-f", "", ROW_MORE, bool(h.showFilters), view(h.showFilters)},
        {"show IKE-CFG info", "-ike-cfg", "", ROW_MORE, bool(h.showIkeCfg), view(h.showIkeCfg)},
        {"show ALG proxies info", "-algproxy", "", ROW_MORE, bool(h.showAlgProxy), view(h.showAlgProxy)},
        {"show routes info", "-rri", "", ROW_MORE, bool(h.showRoutes), view(h.showRoutes)},
        {"show policy info", "-p", "", ROW_PLAIN, bool(h.policyInfo), [f = h.policyInfo](const CommandCall&) { f(); }},
        {"show policy details", "-pp", "", ROW_PLAIN, bool(h.policyDetails),
         [f = h.policyDetails](const CommandCall&) { f(); }},
        {"switch cluster node to single mode", "-single", "", ROW_PLAIN, bool(h.setHaMode), ha(HAcmd::SINGLE)},
        {"switch cluster node to active mode", "-active", "", ROW_PLAIN, bool(h.setHaMode), ha(HAcmd::ACTIVE)},
        {"switch cluster node to passive mode", "-passive", "", ROW_PLAIN, bool(h.setHaMode), ha(HAcmd::PASSIVE)},
    };
    std::vector<CommandRow> table;
    for (const Row& r : rows)
        if (r.present) table.push_back(CommandRow{r.help, r.word, r.wordHelp, r.args, r.run});
    return table;
}

int RunCommandTable(int argc, char** argv, const std::vector<CommandRow>& table, cli::out_t out) {
    // A lone "-s" is the default statistics: through the parse it would be an
    // option given without its value.
    if (argc == 2 && strcasecmp(argv[1], "-s") == 0)
        for (const CommandRow& row : table)
            if (row.args == ROW_STATS_MENU) {
                cli::usage none;
                return runRow(row, CommandCall{{}, none, STATS_IPSEC});
            }

    const std::string header =
        std::string("Usage:\n  ") + (argc > 0 ? argv[0] : "sawatch") + " [command ...]\n\nList of commands:\n";
    int status = EXIT_USAGE;
    {
        cli::command cmd(cli::argsi_t{argv + (argc > 0 ? 1 : 0), argv + argc}, header);
        cmd.setOut(out);
        // Every row is declared even after one matched (its parse then fails
        // at once), so the brief help stays whole.
        for (const CommandRow& row : table) {
            cmd.addCmd(row.help, row.args == ROW_MORE);
            cli::options_t<cli::usage> opts(cmd);
            opts.addopt(row.word, row.wordHelp, false);
            cli::argsi_t words;
            if (row.args == ROW_STATS_MENU) {
                cli::menu_arg_t<cli::options_t<cli::usage>, ShowStatsMode> menu(opts, nullptr);
                auto& choice = menu.def(kStatsMenu[0].word, "", kStatsMenu[0].value);
                for (size_t i = 1; i < sizeof kStatsMenu / sizeof kStatsMenu[0]; ++i)
                    choice.add(kStatsMenu[i].word, "", kStatsMenu[i].value);
                if (cli::cmd_opt_parse_(opts, choice, words, false))
                    status = runRow(row, CommandCall{words, cmd, choice.value()});
            } else if (cli::cmd_opt_parse_(opts, opts, words, row.args == ROW_MORE)) {
                status = runRow(row, CommandCall{words, cmd, STATS_IPSEC});
            }
        }
        // The command state's end prints the brief help when no row matched,
        // or the parse error of the row that matched and failed.
    }
    return status;
}

void InstallBridgeHandlers() {
    CommandSender& sender = CommandSender::Instance();
    sender.SetCallbacks(ClientBridgeErrorHandler, ClientBridgeErrorHandler, ClientBridgeTimeoutHandler,
                        ClientBridgeTimeoutHandler);
    sender.SetAuthHandler(&adminauth);
}

int MonitorMain(int argc, char** argv) {
    InstallBridgeHandlers();
    static const std::vector<CommandRow> table = CommandTable(ShippedHandlers());
    return RunCommandTable(argc, argv, table);
}

}  // namespace MON

void ClientBridgeErrorHandler() {
    cli_printf("%s", MON::LC::getstr_EN_RU("tunneld command bridge read/write error\n",
                                           "ошибка чтения/записи при обращении к tunneld\n"));
    fflush(stdout);
    exit(MON::EXIT_BRIDGE_ERROR);
}

void ClientBridgeTimeoutHandler() {
    cli_printf("%s", MON::LC::getstr_EN_RU("tunneld command bridge read/write timeout\n",
                                           "тайм-аут при обращении к tunneld\n"));
    fflush(stdout);
    exit(MON::EXIT_BRIDGE_TIMEOUT);
}
