// The actions of cryptoadm: list, information, enable and disable, install,
// and remove with its backup file.
#include "cryptoadm/actions.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <utility>
#include <vector>

#include "consolekit/cliconv.h"

namespace cryptoadm {
namespace {

constexpr size_t kMaxBackupPath = 4095;
constexpr int kBackupWords = 13;

struct LevelName {
    const char* name;
    int level;
};
const LevelName kLevelNames[] = {
    {"error", 0}, {"note", 1}, {"warning", 2}, {"debug", 4}, {"disable", -1}, {"disabled", -1}, {"quiet", -1},
};

const char* const kUsageLines[] = {
    "\nsupported actions:",
    "  -h        Help",
    "  -l        List (default)",
    "  -p [plugin name] [-a [alg name]]      Print plugin info",
    "  -e [plugin name] [-a [alg name]]      Enable plugin or some algs if -a option specified",
    "  -d [plugin name] [-a [alg name]]      Disable plugin or some algs if -a option specified",
    "  -r [plugin name] [-x <backup name>] [-loglevel ERROR|NOTE|WARNING|DEBUG|DISABLE]    Remove plugins",
    "  -i <full path to cfg file> [-b <bin file>] [-loglevel ERROR|NOTE|WARNING|DEBUG|DISABLE]    Install new plugin",
    "  If using direct access log messages will be output in stderr",
    "",
};

void usage(const char* program) {
    printf("\nusage: %s [action <argument>] [options]\n", program);
    for (const char* line : kUsageLines) printf("%s\n", line);
}

// An empty filter selects every name.
bool selects(const std::string& name, const std::string& filter) { return name.find(filter) != std::string::npos; }

// What an action changes: of the names that contain the filter, only the one
// equal to it when there is one, so that "stdplug" does not also take
// "stdplug_user"; listing keeps every name that contains it.
template <typename Record, typename NameOf>
void keepExactName(std::vector<Record>& found, const std::string& filter, NameOf nameOf) {
    if (filter.empty()) return;
    for (const Record& record : found)
        if (nameOf(record) == filter) {
            const Record exact = record;
            found.assign(1, exact);
            return;
        }
}

// A name given that selects nothing is refused rather than done as nothing.
int nothingSelected(const char* what, const std::string& filter) {
    fprintf(stderr, "Error: no %s name contains '%s'\n", what, filter.c_str());
    return kToolFailure;
}

const char* resultWord(bool ok, PlugRegBridge_t& access) {
    if (ok) return "ok";
    if (access.lastFault() == PlugRegBridge_t::Fault::None && isWarningStatus(access.lastError())) return "warn";
    return "fail";
}

void printResult(bool ok, PlugRegBridge_t& access) { printf(" \t - [%s]\n", resultWord(ok, access)); }

void printError(PlugRegBridge_t& access) {
    switch (access.lastFault()) {
        case PlugRegBridge_t::Fault::SendFailed: printf("Error: send command to tunneld failed\n"); break;
        case PlugRegBridge_t::Fault::BadAnswer: printf("Error: bad answer from tunneld\n"); break;
        case PlugRegBridge_t::Fault::None:
            printf("Error: %s. code = %u\n", access.lastErrorStr(), access.lastError());
            break;
    }
}

// The exit status of a failed operation.
int failureStatus(PlugRegBridge_t& access) {
    if (access.lastFault() != PlugRegBridge_t::Fault::None || access.lastError() == CP_OK) return kToolFailure;
    return static_cast<int>(access.lastError());
}

// An information call that failed: the end of the enumeration (0), or a
// failed send or bad answer, reported (its exit status).
int enumerationEnd(PlugRegBridge_t& access) {
    if (access.lastFault() == PlugRegBridge_t::Fault::None) return 0;
    printError(access);
    return kToolFailure;
}

// Visits the plug-ins whose name contains the filter in position order until
// visit returns true (stop); 0, or the exit status of a failed enumeration.
template <typename Visit>
int forEachPlugin(PlugRegBridge_t& access, const std::string& filter, Visit visit) {
    for (uint32_t position = 0;; ++position) {
        PluginRecord plugin;
        if (!access.pluginInfo(position, plugin)) return enumerationEnd(access);
        if (selects(plugin.name, filter) && visit(position, plugin)) return 0;
    }
}

// Visits the plug-in's algorithms whose name contains the filter; 0, or the
// exit status of a failed enumeration.
template <typename Visit>
int forEachAlg(PlugRegBridge_t& access, uint32_t plugin, const std::string& filter, Visit visit) {
    for (uint32_t position = 0;; ++position) {
        AlgRecord alg;
        if (!access.algInfo(plugin, position, alg)) return enumerationEnd(access);
        if (selects(alg.info.Name, filter)) visit(alg);
    }
}

typedef std::pair<uint32_t, PluginRecord> PluginAt;
const std::string& pluginName(const PluginAt& p) { return p.second.name; }
std::string algName(const AlgRecord& alg) { return alg.info.Name; }

// The plug-ins whose name contains the filter, with their positions; 0, or
// the exit status of a failed enumeration.
int collectPlugins(PlugRegBridge_t& access, const std::string& filter, std::vector<PluginAt>& found) {
    return forEachPlugin(access, filter, [&](uint32_t position, const PluginRecord& plugin) {
        found.emplace_back(position, plugin);
        return false;
    });
}

// The plug-in's algorithms whose name contains the filter.
int collectAlgs(PlugRegBridge_t& access, uint32_t plugin, const std::string& filter, std::vector<AlgRecord>& found) {
    return forEachAlg(access, plugin, filter, [&](const AlgRecord& alg) { found.push_back(alg); });
}

int listPlugins(PlugRegBridge_t& access) {
    return forEachPlugin(access, std::string(), [](uint32_t, const PluginRecord& plugin) {
        printf("%-32s|\t%s\n", plugin.name.c_str(), ExpandFlagsToStr(plugin.flags).c_str());
        return false;
    });
}

int printInfo(PlugRegBridge_t& access, const Command& command) {
    int end = 0;
    bool anyPlugin = false, anyAlg = false;
    const int found = forEachPlugin(access, command.name, [&](uint32_t position, const PluginRecord& p) {
        anyPlugin = true;
        printf("-------------------------------------------------\n");
        printf("NamePlg      = %s\n", p.name.c_str());
        printf("Version      = %d.%d\n", p.versionMajor, p.versionMinor);
        printf("CompanyName  = %s\n", p.company.c_str());
        printf("Flags        = %s\n", ExpandFlagsToStr(p.flags).c_str());
        printf("CntAlg       = %d\n", p.algs);
        printf("CntAlgEnable = %d\n", p.activeAlgs);
        cli_printf("PathPlg      = %s\n", p.path.c_str());
        if (!command.algs) return false;
        printf("Algorithms:\n");
        end = forEachAlg(access, position, command.alg, [&](const AlgRecord& alg) {
            anyAlg = true;
            printf("  %-40s | %s\n", alg.info.Name, ExpandFlagsToStr(alg.info.Flags).c_str());
        });
        return end != 0;
    });
    if (end != 0) return end;
    if (found != 0) return found;
    if (!anyPlugin && !command.name.empty()) return nothingSelected("plug-in", command.name);
    if (anyPlugin && command.algs && !anyAlg && !command.alg.empty()) return nothingSelected("algorithm", command.alg);
    return 0;
}

int enable_disable_plugin_algs_(PlugRegBridge_t& access, const Command& command, bool enable) {
    std::vector<PluginAt> plugins;
    const int found = collectPlugins(access, command.name, plugins);
    if (found != 0) return found;
    keepExactName(plugins, command.name, pluginName);
    if (plugins.empty() && !command.name.empty()) return nothingSelected("plug-in", command.name);
    int status = 0;
    // The first failure's status is the run's.
    auto outcome = [&](bool ok) {
        printResult(ok, access);
        if (ok) return;
        printError(access);
        if (status == 0) status = failureStatus(access);
    };
    bool anyAlg = false;
    for (const auto& [position, p] : plugins) {
        if (!command.algs) {
            printf(enable ? "Enable plugin %-32s" : "Disable plugin %-32s", p.name.c_str());
            outcome(enable ? access.enablePlugin(p.name) : access.disablePlugin(p.name));
            continue;
        }
        printf("%s:\n", p.name.c_str());
        std::vector<AlgRecord> algs;
        const int end = collectAlgs(access, position, command.alg, algs);
        if (end != 0) return status != 0 ? status : end;
        keepExactName(algs, command.alg, algName);
        anyAlg = anyAlg || !algs.empty();
        for (AlgRecord& alg : algs) {
            printf(enable ? "  enable alg %s" : "  disable alg %s", alg.info.Name);
            outcome(enable ? access.enableAlg(p.name, alg) : access.disableAlg(p.name, alg));
        }
    }
    if (status != 0) return status;
    if (command.algs && !anyAlg && !command.alg.empty()) return nothingSelected("algorithm", command.alg);
    return 0;
}

int installPlugin(PlugRegBridge_t& access, const Command& command) {
    std::string config, binary;
    convert_argv_to_utf8(command.name.c_str(), config);
    if (!command.binary.empty()) convert_argv_to_utf8(command.binary.c_str(), binary);
    cli_printf("Install plugin %s", config.c_str());
    const bool ok = access.installPlugin(config, binary);
    printResult(ok, access);
    if (ok) return 0;
    if (access.lastFault() == PlugRegBridge_t::Fault::None &&
        (access.lastError() == CP_ALREADY_EXISTS || access.lastError() == CP_TWIN_ALGORITHMS)) {
        printf("Warning: %s. code = %u\n", access.lastErrorStr(), access.lastError());
        return 0;
    }
    printError(access);
    return failureStatus(access);
}

// The backup of one plug-in: its name and flags, then per algorithm the
// first words of its descriptor and its flags. False when it cannot be written.
bool writeBackup(const std::string& path, const PluginRecord& plugin, const std::vector<AlgRecord>& algs) {
    if (path.size() > kMaxBackupPath) return false;
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    fprintf(file, "%s %u\n", plugin.name.c_str(), plugin.flags);
    for (const AlgRecord& alg : algs) {
        const CP_ALG_INFO& i = alg.info;
        const uint32_t words[kBackupWords] = {i.Id,        i.Type,   i.Mode,        i.ModeSize,    i.KeylenMin,
                                              i.KeylenMax, i.Keylen, i.BlocklenMin, i.BlocklenMax, i.Blocklen,
                                              i.Outlen,    i.Milen,  i.Noncelen};
        for (uint32_t word : words) fprintf(file, "%u ", word);
        fprintf(file, "%u\n", i.Flags);
    }
    const bool written = !ferror(file);
    return fclose(file) == 0 && written;
}

// A removal's failures that do not set the run's status.
bool isRemoveWarning(uint32_t status) { return status == kStatusFileDeleteError || status == kStatusAlgNotFound; }

int removePlugins(PlugRegBridge_t& access, const Command& command) {
    // The names first: each removal moves the positions after it.
    std::vector<PluginAt> plugins;
    const int found = collectPlugins(access, command.name, plugins);
    if (found != 0) return found;
    keepExactName(plugins, command.name, pluginName);
    if (plugins.empty() && !command.name.empty()) return nothingSelected("plug-in", command.name);
    const bool backup = !command.backup.empty();
    if (backup && plugins.size() > 1) plugins.resize(1);  // a backup names one plug-in
    if (backup && !plugins.empty()) {
        std::string value;
        convert_argv_to_utf8(command.backup.c_str(), value);
        const auto& [position, plugin] = plugins.front();
        std::vector<AlgRecord> algs;
        const int end = forEachAlg(access, position, std::string(), [&](const AlgRecord& alg) { algs.push_back(alg); });
        if (end != 0) return end;
        const std::string path = backupPath(value, plugin.name);
        // Removing without the backup asked for would lose the configuration.
        if (!writeBackup(path, plugin, algs)) {
            cli_printf("Error: cannot write backup file '%s'\n", path.c_str());
            return kToolFailure;
        }
    }
    int status = 0;
    for (const auto& entry : plugins) {
        const PluginRecord& plugin = entry.second;
        printf("Remove plugin %-32s", plugin.name.c_str());
        uint32_t inUse = 0;
        const bool ok = access.removePlugin(plugin.name, inUse);
        printResult(ok, access);
        if (inUse != 0)
            printf("Error: %u algorithms used in plugin %s. Plugin may not be removed\n", inUse, plugin.name.c_str());
        if (ok) continue;
        printError(access);
        const bool warning = access.lastFault() == PlugRegBridge_t::Fault::None && isRemoveWarning(access.lastError());
        if (status == 0 && !warning) status = failureStatus(access);
    }
    return status;
}

}  // namespace

bool parseLogLevel(const std::string& text, int& level) {
    level = 0;
    if (text.empty()) return true;
    for (const LevelName& name : kLevelNames)
        if (strcasecmp(text.c_str(), name.name) == 0) {
            level = name.level;
            return true;
        }
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return false;
    }
    level = static_cast<int>(value);
    return true;
}

void cp_log_console_hook_(const char* task, int threshold, int level, const char* text) {
    if (level > threshold) return;
    char stamp[32] = "Bad time";
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof stamp, "%Y.%m.%d %H:%M:%S", &local) == 0)
        snprintf(stamp, sizeof stamp, "Bad time");
    fprintf(stderr, "%s %1d %s%s\n", stamp, level, task != nullptr ? task : "", text != nullptr ? text : "");
}

int plugreg_init_(PlugRegBridge_t& access, const std::string* logLevel) {
    if (access.initBridge()) return 0;
    // A second writer of cpm.cfg beside the daemon would lose one side's change.
    if (tunneldRunning()) {
        fprintf(stderr, "Error: tunneld is running but cannot be reached\n");
        return kToolFailure;
    }
    fprintf(stderr, "Using direct access\n");
    int level = 0;
    if (logLevel != nullptr && !parseLogLevel(*logLevel, level))
        fprintf(stderr, "\nBad log level name. Avaliable values: ERROR | NOTE | WARNING | DEBUG | DISABLE\n");
    if (access.initDirect(cp_log_console_hook_, level)) return 0;
    fprintf(stderr, "cp_conf init error: %s. code = %u\n", access.lastErrorStr(), access.lastError());
    return failureStatus(access);
}

std::string backupPath(const std::string& value, const std::string& plugin) {
    const char last = value.empty() ? '\0' : value.back();
    if (last == '/' || last == '\\') return value + "plgcfg_" + plugin + ".bak";
    return value;
}

int cryptoadm_main(int argc, char** argv) {
    const Command command = parseCommandLine(argc, argv);
    if (command.action == Action::Usage) {
        usage(argv[0]);
        return 0;
    }
    const bool logs = command.action == Action::Install || command.action == Action::Remove;
    PlugRegBridge_t access;
    int status = plugreg_init_(access, logs && command.haveLogLevel ? &command.logLevel : nullptr);
    if (status != 0) return status;
    switch (command.action) {
        case Action::List: status = listPlugins(access); break;
        case Action::Info: status = printInfo(access, command); break;
        case Action::Enable: status = enable_disable_plugin_algs_(access, command, true); break;
        case Action::Disable: status = enable_disable_plugin_algs_(access, command, false); break;
        case Action::Install: status = installPlugin(access, command); break;
        case Action::Remove: status = removePlugins(access, command); break;
        case Action::Usage: break;
    }
    access.finit();
    fflush(stdout);
    return status;
}

}  // namespace cryptoadm
