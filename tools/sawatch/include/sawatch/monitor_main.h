// The monitor's entry: the command table (data, one handler per row), the
// exit statuses, the bridge's failure callbacks, the cluster mode switch and
// the administrator login that the bridge runs when the daemon asks for it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "sawatch/cli.h"

namespace MON {

// What the shell sees: 0, 255, 1, 23 and 22.
enum ExitStatus : int {
    EXIT_RAN = 0,                // a command was recognised and run, whatever it printed
    EXIT_USAGE = -1,             // brief help or a parse error of the entry
    EXIT_OPTION_ERROR = 1,       // a view's option error for which no other status is set
    EXIT_BRIDGE_ERROR = -1001,   // connection, read or write failure (also a malformed reply)
    EXIT_BRIDGE_TIMEOUT = -1002  // no response within the session time-out
};

// A view's option error that ends the run with EXIT_OPTION_ERROR; what()
// is the usage text, which the entry prints on standard error.
class OptionError : public std::runtime_error {
public:
    explicit OptionError(const std::string& usage) : std::runtime_error(usage) {}
};

}  // namespace MON

// The statistics selection of the first command: a bit mask.
enum ShowStatsMode : unsigned {
    STATS_IPSEC = 1,
    STATS_IKE1 = 2,
    STATS_IKE2 = 4,
    STATS_IKE = STATS_IKE1 | STATS_IKE2,
    STATS_HA = 8,
    STATS_FCACHE = 16,
    STATS_ALL = 31,
};

// The cluster listener's commands (module 19).
namespace HAcmd {
enum cmd_t : long { SINGLE = 0, PASSIVE = 1, ACTIVE = 2 };
}

namespace MON {

// The handlers the entry can run; a null one drops its row from the table.
// Views take the words after their command word and the program's usage.
struct MonitorHandlers {
    typedef std::function<void(cli::argsi_t words, cli::usage& usage)> View;
    std::function<void(int, ShowStatsMode)> showStats;
    View showStates;
    View showFilters;
    View showIkeCfg;
    View showAlgProxy;
    View showRoutes;
    std::function<void()> policyInfo;
    std::function<void()> policyDetails;
    std::function<int(HAcmd::cmd_t)> setHaMode;
};

// What one row's handler is given.
struct CommandCall {
    cli::argsi_t words;  // the words after the command word (rows with the more flag)
    cli::usage& usage;   // the program's usage object
    ShowStatsMode mode;  // the statistics menu's choice (first row)
};

// How a row's option takes words.
enum RowArgs {
    ROW_PLAIN,       // no word after the command word
    ROW_MORE,        // every further word goes to the handler
    ROW_STATS_MENU,  // one optional word of the statistics menu
};

// One command of the monitor.
struct CommandRow {
    const char* help;      // the command's title in the brief help
    const char* word;      // the command word
    const char* wordHelp;  // the option's help
    RowArgs args;
    std::function<void(const CommandCall&)> run;
};

// The monitor's table in its order, keeping the rows whose handler is set.
std::vector<CommandRow> CommandTable(const MonitorHandlers& handlers);
// The handlers sawatch ships with.
const MonitorHandlers& ShippedHandlers();

// Chooses and runs one command of the table for the command line (argv[0]
// names the program); prints the brief help or the parse error on out.
// Returns an ExitStatus. A handler's CommandStreamError ends the process as
// a bridge read error.
int RunCommandTable(int argc, char** argv, const std::vector<CommandRow>& table, cli::out_t out = {});

// Installs the failure callbacks and the login handler on the bridge's sender.
void InstallBridgeHandlers();

// All of main: the bridge handlers, then the shipped table.
int MonitorMain(int argc, char** argv);

}  // namespace MON

// Bridge failure callbacks: print their message and end the process with
// EXIT_BRIDGE_ERROR or EXIT_BRIDGE_TIMEOUT.
[[noreturn]] void ClientBridgeErrorHandler();
[[noreturn]] void ClientBridgeTimeoutHandler();

// Asks the daemon to switch the node's cluster mode on the "Monitor"
// session: 0 when the command was sent (whatever the answer), -3 when no
// session could be had. Prints nothing.
int SetHaModeCommand(HAcmd::cmd_t mode);

// The login dialogue the bridge runs when the daemon asks for an
// administrator: login and password from standard input (the password
// without echo), then module 21 command 2 on the refused session. True when
// the daemon accepted the login.
class CLI_AdminAuthHandler : public BridgeAdminAuthHandler {
public:
    bool authBridgeSession(BridgeSession* session, ModuleIdType module, long command, const void* data,
                           unsigned length) override;
};

// The program's one login handler.
extern CLI_AdminAuthHandler adminauth;
