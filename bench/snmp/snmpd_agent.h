// The real snmpd with the mibhook module, started by a benchmark beside the
// bridge server of its own process, the net-snmp managers run against it,
// and the two walks that each table's benchmark sets side by side.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/server.h"

namespace snmpbench {

// Counts the commands of one module on their way to its real listener.
class CountingListener : public CommandListener {
public:
    CountingListener(ModuleIdType module, CommandListener& inner) : CommandListener(module), inner_(inner) {}
    ~CountingListener() override { DelCommandListener(this); }
    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        ++commands;
        return inner_.ExecCommand(session, command, in, out);
    }
    std::atomic<long> commands{0};

private:
    CommandListener& inner_;
};

// CPUs, the processor's name and the load when the run starts.
inline std::string Machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    while (std::getline(cpuinfo, line))
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + model + ", load " +
           load.substr(0, load.find(' '));
}

// snmpd on a free port of 127.0.0.1 with the module loaded, under the
// product root of this process (so it reaches this process's bridge).
class Agent {
public:
    Agent(const std::string& root, const std::string& module, const std::string& preload) : root_(root) {
        port_ = FreePort();
        std::string conf = root + "/snmpd.conf";
        std::ofstream(conf) << "rocommunity public 127.0.0.1\ndlmod mibhook " << module << "\n";
        std::string persist = root + "/snmp";
        mkdir(persist.c_str(), 0700);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("SNMP_PERSISTENT_DIR", persist.c_str(), 1);
            setenv("MIBS", "", 1);
            if (!preload.empty()) {
                setenv("LD_PRELOAD", preload.c_str(), 1);
                setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            }
            std::string log = root + "/snmpd.log", address = "udp:127.0.0.1:" + std::to_string(port_);
            execlp("snmpd", "snmpd", "-f", "-Lf", log.c_str(), "-C", "-c", conf.c_str(), address.c_str(),
                   (char*)nullptr);
            _exit(127);
        }
    }
    ~Agent() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Polls snmpget until snmpd answers with the module loaded.
    bool WaitReady(const std::string& probe) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::chrono::milliseconds step{5};
        while (std::chrono::steady_clock::now() < end) {
            if (Run("snmpget", "-t 1 -r 0 " + probe) == 0) return true;
            std::this_thread::sleep_for(step);
            if (step < std::chrono::milliseconds{200}) step *= 2;
        }
        return false;
    }

    // Runs a net-snmp manager against the agent; its status, and the
    // variables it printed (lines that begin with a name, -On) in `vars`.
    int Run(const char* tool, const std::string& args, long* vars = nullptr) const {
        std::string command = std::string(tool) + " -v2c -c public -On 127.0.0.1:" + std::to_string(port_) + " " +
                              args + " 2>" + root_ + "/manager.err";
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) return -1;
        long count = 0;
        char buffer[4096];
        bool lineStart = true;
        while (fgets(buffer, sizeof buffer, out) != nullptr) {
            if (lineStart && buffer[0] == '.') ++count;
            lineStart = strchr(buffer, '\n') != nullptr;
        }
        if (vars != nullptr) *vars = count;
        int status = pclose(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the last manager wrote to its standard error.
    std::string LastWord() const {
        std::ifstream in(root_ + "/manager.err");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static int FreePort() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }

    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// One snmpwalk of `table` per iteration through the agent: the variables,
// the bridge commands counted on their way to the listener, and the time
// per GETNEXT (one per variable and the one that leaves the table).
inline void WalkThroughAgent(benchmark::State& state, const Agent& agent, const CountingListener& counted,
                             const std::string& table) {
    long commands = 0, varbinds = 0;
    for (auto _ : state) {
        long before = counted.commands, vars = 0;
        if (agent.Run("snmpwalk", "-t 60 " + table, &vars) != 0)
            return state.SkipWithError(("snmpwalk failed: " + agent.LastWord()).c_str());
        commands += counted.commands - before;
        varbinds += vars;
    }
    double walks = (double)state.iterations();
    state.counters["varbinds"] = (double)varbinds / walks;
    state.counters["bridge_commands"] = (double)commands / walks;
    state.counters["getnext"] = benchmark::Counter((double)(varbinds + state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same columns walked straight over a bridge session, each from its
// first row to the end flag: the cells, the commands and the time per command.
inline void WalkDirect(benchmark::State& state, BridgeSession& session, ModuleIdType module,
                       const std::vector<long>& columns) {
    long commands = 0, cells = 0;
    std::string reply;
    for (auto _ : state) {
        for (long column : columns) {
            uint32_t previous = 0xFFFFFFFFu;
            for (;;) {
                reply.clear();
                ++commands;
                if (!session.__SendCommand(module, column, &previous, sizeof previous, &reply) || reply.size() < 5 ||
                    reply[4] != 0)
                    break;
                memcpy(&previous, reply.data(), 4);
                ++cells;
            }
        }
    }
    double walks = (double)state.iterations();
    state.counters["cells"] = (double)cells / walks;
    state.counters["bridge_commands"] = (double)commands / walks;
    state.counters["command"] =
        benchmark::Counter((double)commands, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace snmpbench
