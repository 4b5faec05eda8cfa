#include "sandbox.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "basekit/hash_file_checker.h"
#include "cmdlink/client.h"
#include "cmdlink/receiver.h"
#include "cmdlink/stream.h"
#include "hexcodec.h"
#include "kt/support.h"
#include "kt/wait.h"

namespace dt {

const std::vector<User>& users() {
    static const std::vector<User> all = {{"root", 0, 0, "pw-root"},
                                          {"alice", 4201, 4201, "pw-alice"},
                                          {"bob", 4202, 4300, "pw-bob"},
                                          {"carol", 4203, 4203, "pw-carol"},
                                          {"dave", 4204, 0, "pw-dave"}};
    return all;
}

const User& user(const std::string& name) {
    for (const User& u : users())
        if (u.name == name) return u;
    ADD_FAILURE() << "no test user " << name;
    return users()[0];
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// ---- the product tree -------------------------------------------------------

Product::Product() {
    const std::string root = kt::testRoot();
    bin = root + "/opt/kormine/bin/";
    log = root + "/var/tolvane/log/";
    etc = root + "/etc/tolvane/";
    run = root + "/var/run/tolvane/";
    kt::shell("mkdir -p '" + bin + "' '" + log + "' '" + etc + "' '" + root + "/var/tolvane/etc'");
    kt::shell(std::string("cp '") + TUNNELD_BIN + "' '" + tunneld() + "'");
    seal();
}

void Product::seal(const std::vector<std::string>& extra) {
    std::string list = tunneld() + "=" + tunneld() + "\n";
    for (const std::string& f : extra) list += f + "=" + f + "\n";
    kt::writeFile(bin + "files.lst", list);
    std::ostringstream hashes;
    HashFileChecker::ProcessFiles((bin + "files.lst").c_str(), true, hashes);
    kt::writeFile(bin + "filelist.hash", hashes.str());
}

void Product::settings(const std::map<std::string, std::vector<std::string>>& groups) {
    std::string text = "/ROOT=\n";
    for (const auto& group : groups) {
        text += "    /" + group.first + "=\n";
        for (const std::string& line : group.second) text += "        " + line + "\n";
        text += "    end=\n";
    }
    text += "end=\n";
    kt::writeFile(kt::testRoot() + "/var/tolvane/localsettings.ini", text);
}

std::string Product::startLog() const { return kt::readFile(log + "tunneld_init.log"); }

std::string Product::eventLog() const {
    return kt::fileExists(log + "bin_log.txt") ? kt::readFile(log + "bin_log.txt") : std::string();
}

bool Product::waitEvent(const std::string& part) const {
    return kt::eventually([&] { return eventLog().find(part) != std::string::npos; });
}

bool Product::running() const { return kt::fileExists(run + "tunneld_is_running"); }

// ---- the sandbox ------------------------------------------------------------

namespace {

const char* const kDevices[] = {"null", "zero", "random", "urandom", "full"};

std::string hashOf(const User& u) {
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const std::string salt = "$6$" + u.name + "salt$";
    const char* hashed = crypt_r(u.password.c_str(), salt.c_str(), &data);
    return hashed != nullptr ? hashed : "!";
}

void must(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "sandbox: %s: %s\n", what, strerror(errno));
    _exit(120);
}

void bindOnto(const std::string& from, const std::string& to) {
    must(mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0, to.c_str());
}

}  // namespace

Sandbox::Sandbox() : dir_(kt::makeTempDir("sandbox")) {
    std::string passwd, shadow;
    for (const User& u : users()) {
        passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::/nonexistent:/bin/sh\n";
        shadow += u.name + ":" + hashOf(u) + ":19000:0:99999:7:::\n";
    }
    kt::writeFile(dir_ + "/passwd", passwd);
    kt::writeFile(dir_ + "/shadow", shadow);
    kt::writeFile(dir_ + "/group",
                  "root:x:0:\nadmin:x:4300:alice\nalice:x:4201:\ncarol:x:4203:\nstaff:x:4400:carol,dave\n");
    kt::writeFile(dir_ + "/wall", "#!/bin/sh\necho \"$#:$1\" >> '" + dir_ + "/wall.out'\n");
    chmod((dir_ + "/wall").c_str(), 0755);
    for (const char* d : kDevices) kt::writeFile(dir_ + "/dev-" + d, "");

    syslogFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/syslog.sock";
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(syslogFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "syslog socket: " << strerror(errno);
}

Sandbox::~Sandbox() {
    if (syslogFd_ >= 0) close(syslogFd_);
}

void Sandbox::enter() const {
    must(unshare(CLONE_NEWNS) == 0, "unshare");
    must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
    for (const char* db : {"passwd", "shadow", "group"}) bindOnto(dir_ + "/" + db, std::string("/etc/") + db);
    bindOnto(dir_ + "/wall", "/usr/bin/wall");
    for (const char* d : kDevices) bindOnto(std::string("/dev/") + d, dir_ + "/dev-" + d);
    must(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /dev");
    for (const char* d : kDevices) {
        const std::string node = std::string("/dev/") + d;
        int fd = open(node.c_str(), O_WRONLY | O_CREAT, 0666);
        must(fd >= 0, node.c_str());
        close(fd);
        bindOnto(dir_ + "/dev-" + d, node);
    }
    must(symlink((dir_ + "/syslog.sock").c_str(), "/dev/log") == 0, "/dev/log");
}

std::vector<std::string> Sandbox::syslog() {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(syslogFd_, buffer, sizeof buffer, 0)) > 0) received_.emplace_back(buffer, static_cast<size_t>(n));
    return received_;
}

bool Sandbox::waitSyslog(const std::string& part) {
    return kt::eventually([&] {
        for (const std::string& m : syslog())
            if (m.find(part) != std::string::npos) return true;
        return false;
    });
}

std::string Sandbox::wallCalls() const {
    return kt::fileExists(dir_ + "/wall.out") ? kt::readFile(dir_ + "/wall.out") : std::string();
}

// ---- the packet module host -------------------------------------------------

ModuleHost::ModuleHost() {
    const std::string log = kt::makeTempDir("pktcore") + "/host.log";
    const std::string device = kt::testRoot() + "/var/run/tolvane/pktcore";
    kt::shell("mkdir -p '" + kt::testRoot() + "/var/run/tolvane'");
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // The device alone: capturing traffic is the host's normal mode, not this test's.
        execl(PKTCORE_BIN, "pktcore", "--no-capture", static_cast<char*>(nullptr));
        _exit(127);
    }
    ready_ = kt::eventually([&] { return kt::fileExists(device); });
    if (!ready_) ADD_FAILURE() << "the packet module host did not start: " << kt::readFile(log);
}

ModuleHost::~ModuleHost() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

// ---- the daemon -------------------------------------------------------------

Daemon::Daemon(const Product& product, Sandbox* sandbox, std::vector<std::string> args, mode_t umaskValue,
               const std::map<std::string, std::string>& env)
    : product_(product), stderr_(kt::makeTempDir("daemon") + "/stderr") {
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        if (sandbox != nullptr) sandbox->enter();
        for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        umask(umaskValue);
        std::string program = product.tunneld();
        std::vector<char*> argv{&program[0]};
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
}

Daemon::~Daemon() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Daemon::waitRunning() {
    return kt::eventually([&] {
               if (product_.running()) return true;
               int status;
               if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                   status_ = status;
                   pid_ = -1;
               }
               return pid_ < 0;
           }) &&
           product_.running();
}

int Daemon::stop() {
    if (pid_ > 0) kill(pid_, SIGINT);
    return wait();
}

int Daemon::wait() {
    if (pid_ > 0) {
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    return exitCode(status_);
}

std::string Daemon::stderrText() const { return kt::readFile(stderr_); }

// ---- clients ----------------------------------------------------------------

namespace {

// The console's answers to PIN requests, in the child.
class PinAnswers : public bridge::client::CommandListener {
public:
    PinAnswers() : CommandListener(25) {}
    bool ExecServerCommand(bridge::client::RecvSession*, long command, const std::string&, std::string& out) override {
        if (command == 1) {
            ++asked;
            out = answer;
        }
        return true;
    }
    void OnServerAttach() override { attached = true; }
    std::string answer;
    std::atomic<int> asked{0};
    std::atomic<bool> attached{false};
};

std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) _exit(2);
}

// The child's loop: one request per line, one answer per line.
void serve(int in, int out) {
    BridgeSession* session = CommandSender::Instance().OpenNewSession("test client", RW_MODE_TIMEOUT);
    PinAnswers console;
    for (;;) {
        std::istringstream request(readLine(in));
        std::string what;
        if (!(request >> what)) return;
        if (what == "call") {
            uint32_t module;
            long command;
            std::string hex;
            request >> module >> command >> hex;
            std::string payload, reply;
            if (hex != "-") hexcodec::decode(hex, payload);
            if (session != nullptr)
                session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()), &reply);
            writeLine(out, std::to_string(session != nullptr ? session->LastResponseCode() : -1) + " " +
                               (reply.empty() ? "-" : hexcodec::encode(reply)));
        } else if (what == "console") {
            std::string hex;
            request >> hex;
            hexcodec::decode(hex, console.answer);
            bridge::client::AddCommandListener(&console);
            bridge::client::CommandReceiver_init();
            const bool attached = kt::eventually([&] { return console.attached.load(); });
            writeLine(out, attached ? "ok" : "no");
        } else if (what == "asked") {
            writeLine(out, std::to_string(console.asked.load()));
        } else if (what == "close") {
            CommandSender::Instance().CloseSession(session);
            session = nullptr;
            writeLine(out, "ok");
        }
    }
}

}  // namespace

Client::Client(const User& as) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(down[1]);
        close(up[0]);
        if (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0) _exit(3);
        serve(down[0], up[1]);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
}

Client::~Client() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Client::request(const std::string& line) {
    writeLine(to_, line);
    return readLine(from_);
}

std::string Client::call(uint32_t module, long command, const std::string& payload) {
    return request("call " + std::to_string(module) + " " + std::to_string(command) + " " +
                   (payload.empty() ? std::string("-") : hexcodec::encode(payload)));
}

int Client::code(uint32_t module, long command, const std::string& payload) {
    return atoi(call(module, command, payload).c_str());
}

int Client::login(const std::string& name, const std::string& password) {
    std::string payload;
    CommandStreamOut(payload) << name << password;
    const std::string answer = call(21, 2, payload);
    if (answer.compare(0, 2, "0 ") != 0) return -1;
    std::string reply;
    hexcodec::decode(answer.substr(2), reply);
    uint32_t value = 0;
    if (reply.size() == 4) std::memcpy(&value, reply.data(), 4);
    return static_cast<int>(value);
}

bool Client::console(const std::string& pinAnswer) {
    return request("console " + (pinAnswer.empty() ? std::string("-") : hexcodec::encode(pinAnswer))) == "ok";
}

int Client::pinRequests() { return atoi(request("asked").c_str()); }

void Client::closeSession() { request("close"); }

int rootCall(uint32_t module, long command, const std::string& payload, std::string* reply) {
    BridgeSession* session = CommandSender::Instance().OpenNewSession("test root", RW_MODE_TIMEOUT);
    if (session == nullptr) return -1;
    std::string ignored;
    session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()),
                           reply != nullptr ? reply : &ignored);
    const int code = session->LastResponseCode();
    CommandSender::Instance().CloseSession(session);
    return code;
}

}  // namespace dt
