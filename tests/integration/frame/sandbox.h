// The daemon as a separate process, as an administrator runs it, inside a
// sandbox of its own (root only): a private mount namespace in which the
// system's user databases are test files, /dev/log is a socket the test
// reads, and /usr/bin/wall records its arguments. Clients run as other
// users in child processes of the test.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dt {

struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string password;
};

// root, alice (listed in "admin"), bob (primary group "admin"), carol
// (no administrator), dave (primary group 0); each password is "pw-<name>".
const std::vector<User>& users();
const User& user(const std::string& name);

// The product tree under the test root: the program directory with a copy
// of tunneld sealed in filelist.hash, the log, configuration and run
// directories, and the local parameters file.
class Product {
public:
    Product();
    std::string bin, log, etc, run;
    std::string tunneld() const { return bin + "tunneld"; }
    // Writes filelist.hash over the program (and the extra files).
    void seal(const std::vector<std::string>& extra = {});
    // The local parameters file with these groups, e.g. {"ADMIN", "SESSION_EXPTIME=2"}.
    void settings(const std::map<std::string, std::vector<std::string>>& groups);
    std::string startLog() const;
    std::string eventLog() const;
    // Waits until the event log holds the text.
    bool waitEvent(const std::string& part) const;
    bool running() const;  // the run marker exists
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    // The syslog messages received so far, "<pri>... tunneld: text".
    std::vector<std::string> syslog();
    bool waitSyslog(const std::string& part);
    std::string wallCalls() const;  // one "argc:first-argument" line per call
    // Enters the sandbox; only in a child process before exec.
    void enter() const;

private:
    std::string dir_;
    int syslogFd_ = -1;
    std::vector<std::string> received_;
};

// The packet module host, started before the daemon as an administrator
// loads the module; stopped when destroyed.
class ModuleHost {
public:
    ModuleHost();
    ~ModuleHost();
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class Daemon {
public:
    // Starts tunneld with the arguments (the sandbox is entered when given).
    Daemon(const Product& product, Sandbox* sandbox, std::vector<std::string> args = {"-f"}, mode_t umaskValue = 022,
           const std::map<std::string, std::string>& env = {});
    ~Daemon();
    // The run marker exists while the process lives.
    bool waitRunning();
    // SIGINT, then the exit status (-1 when it did not exit normally).
    int stop();
    // Waits for the process to end on its own; its exit status.
    int wait();
    pid_t pid() const { return pid_; }
    std::string stderrText() const;

private:
    const Product& product_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string stderr_;
};

// Exit status of a process, -1 unless it exited.
int exitCode(int status);

// A bridge client in a child process running as a given user, driven line by
// line: each request answers one line.
class Client {
public:
    explicit Client(const User& as);
    ~Client();
    // Module, command and payload: "code hexreply".
    std::string call(uint32_t module, long command, const std::string& payload = "");
    // The response code of a command.
    int code(uint32_t module, long command, const std::string& payload = "");
    // Administrator login on the session: the answer's u32, -1 when refused.
    int login(const std::string& user, const std::string& password);
    // Starts a receive session that answers PIN requests with this payload.
    bool console(const std::string& pinAnswer);
    int pinRequests();
    void closeSession();
    pid_t pid() const { return pid_; }

private:
    std::string request(const std::string& line);
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// A root client in the test process: the response code and the reply.
int rootCall(uint32_t module, long command, const std::string& payload, std::string* reply = nullptr);

}  // namespace dt
