// A console program of a test administrator outside root imports a
// certificate without a PIN: the daemon refuses the import until the
// program's authorisation handler has logged its command session in, then
// asks the program's receive session for the token's PIN, which a program
// one of whose sessions logged in is granted.
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/token_wire.h"
#include "kt/support.h"
#include "sandbox.h"

namespace {

// Each test runs a client program as carol against a running daemon and judges it by its exit
// status and by lines in the text it printed. The fixture builds everything the two sides share
// before the daemon starts: a SoftHSM token with a key pair, a bundle with the matching
// certificate, and a staged copy of the program that carol can execute. The tests differ in the
// environment they pass to the program: the first names alice and her password, the second gives
// no administrator.
const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// Runs the program as the user with the environment and the input; its exit
// status and everything it wrote.
struct Ran {
    // Stays -1 when the pipes, the fork or the wait fail, so such a run cannot pass for exit
    // status 0.
    int status = -1;
    std::string output;
};

// Stdout and stderr share one pipe, so messages from both land in the output. The whole input is
// written before any output is read, so it must fit in the pipe; the callers send five bytes.
Ran runAs(const dt::User& as, const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& input) {
    Ran ran;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return ran;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Status 3 marks a failure here, 4 a failed exec.
        if (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0) _exit(3);
        // putenv keeps the pointer instead of copying, so the strings must live until execv. The
        // entries add to the inherited environment or replace what it holds.
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(4);
    }
    close(in[0]);
    // With the parent's copy of the write end open, the read loop below would never see end of
    // file.
    close(out[1]);
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ran.output = "short write\n";
    // Tells the program that its input ends here.
    close(in[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) ran.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status;
    if (waitpid(pid, &status, 0) == pid) ran.status = dt::exitCode(status);
    return ran;
}

class ConsoleImport : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("softhsm2-util");
        KT_REQUIRE_PROGRAM("openssl");
        if (!kt::fileExists(kSoftHsm)) GTEST_SKIP() << "needs softhsm2";
        // Readable by the test administrator's program, outside the test's own
        // root (which only root may enter).
        char dir[] = "/tmp/consolekit-import-XXXXXX";
        // mkdtemp fills in the name in place and creates the directory for its owner alone, hence
        // the chmod that follows.
        ASSERT_NE(mkdtemp(dir), nullptr);
        files = dir;
        ASSERT_EQ(0, chmod(files.c_str(), 0755));
        const std::string hsm = kt::makeTempDir("softhsm");
        hsmConf = hsm + "/softhsm2.conf";
        kt::writeFile(hsmConf, "directories.tokendir = " + hsm + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        // For the softhsm2-util runs below, which inherit it; the daemon is handed the same path
        // explicitly.
        setenv("SOFTHSM2_CONF", hsmConf.c_str(), 1);
        ASSERT_EQ(0, kt::run({"softhsm2-util", "--init-token", "--free", "--label", "ckc", "--so-pin", "5678", "--pin",
                              "1234"})
                         .status);
        // A key pair on the token and its certificate in a file without the key.
        const std::string key = files + "/key.pem", p8 = files + "/key.p8", cert = files + "/cert.pem";
        // The common name "console import" is the text the first test later waits for in the event
        // log.
        ASSERT_EQ(0, kt::shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                               " -days 2 -subj '/O=Kormine test/CN=console import' -addext "
                               "basicConstraints=critical,CA:FALSE 2>/dev/null")
                         .status);
        ASSERT_EQ(0, kt::shell("openssl pkcs8 -topk8 -nocrypt -in " + key + " -out " + p8).status);
        ASSERT_EQ(0, kt::run({"softhsm2-util", "--import", p8, "--token", "ckc", "--label", "ci", "--id", "02", "--pin",
                              "1234"})
                         .status);
        bundle = files + "/cert.p12";
        // With -nokeys the bundle carries the certificate alone; the private key is on the token.
        ASSERT_EQ(
            0,
            kt::shell("openssl pkcs12 -export -nokeys -in " + cert + " -out " + bundle + " -passout pass:pw").status);
        ASSERT_EQ(0, chmod(bundle.c_str(), 0644));
        // carol runs a copy of the probe: the tree may be in a directory she
        // cannot enter.
        const kt::CommandResult staged = kt::run({STAGE_PROGRAMS, files + "/staged", CLIENTS_PROBE});
        ASSERT_EQ(0, staged.status) << staged.output;
        // Takes the file name after the last slash: "/a/b/probe" gives "probe". Without a slash,
        // npos + 1 wraps to 0 and the whole string is kept.
        probe = files + "/staged/bin/" + std::string(CLIENTS_PROBE).substr(std::string(CLIENTS_PROBE).rfind('/') + 1);
        kt::writeFile(product.etc + "pkcs11_providers.cfg",
                      "[PROVIDER]\nname=SoftHSM\npath=" + std::string(kSoftHsm) + "\n\n");
        product.settings({{"LOG", {"LOG_LEVEL=_LL_VERBOSE", "WALL_ON=0"}}, {"ADMIN", {"SESSION_EXPTIME=600"}}});
        // Started last, when the token, the provider list and the settings are in place.
        daemon.reset(new dt::Daemon(product, &sandbox, {"-f"}, 022, {{"SOFTHSM2_CONF", hsmConf}}));
        ASSERT_TRUE(daemon->waitRunning()) << daemon->stderrText();
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no daemon or
        // directory yet.
        if (daemon) {
            EXPECT_EQ(0, daemon->stop());
        }
        if (!files.empty()) (void)kt::run({"rm", "-rf", files});
    }
    // The staged probe's libraries.
    std::string libraries() const { return "LD_LIBRARY_PATH=" + files + "/staged/lib"; }
    // Finds the token by its label in the list the daemon returns to root. A missing token is
    // recorded as a failure and yields an empty string, which callers must check.
    std::string serial() {
        std::string reply;
        EXPECT_EQ(0, dt::rootCall(6, 1, "", &reply));
        std::vector<PKCS11::TokenInfo> list;
        CommandStreamIn in(reply);
        in >> list;
        for (const PKCS11::TokenInfo& t : list)
            if (t.label == "ckc") return t.serialNumber;
        ADD_FAILURE() << "no test token";
        return "";
    }

    std::string files, hsmConf, bundle, probe;
    dt::Product product;
    dt::Sandbox sandbox;
    dt::ModuleHost host;
    // Declared last so that it is destroyed first, before the product and sandbox it was started
    // with.
    std::unique_ptr<dt::Daemon> daemon;
};

TEST_F(ConsoleImport, TheAdministratorsLoginGrantsTheProgramsReceiveSessionThePinRequest) {
    const std::string token = serial();
    ASSERT_FALSE(token.empty());
    const std::vector<std::string> env = {"TOLVANE_ROOT=" + kt::testRoot(), "KT_ADMIN_USER=alice",
                                          "KT_ADMIN_PASSWORD=pw-alice", libraries()};
    const Ran ran = runAs(dt::user("carol"), {probe, "--wait", "2,9", "import", bundle, "pw", token}, env, "1234\n");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("login 1\n"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("notified 1 ckc user"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("import 0\n"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("notified 2 ckc ok=1\n"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("notified 9\n"), std::string::npos) << ran.output;
    EXPECT_TRUE(product.waitEvent("console import"));
}

TEST_F(ConsoleImport, WithoutAnAdministratorTheImportIsRefusedAndNoPinIsAsked) {
    const std::string token = serial();
    ASSERT_FALSE(token.empty());
    // The PIN is on the input here too, so a request for it could have been answered. The program
    // exits with 0 although its import is refused; the refusal shows only in the output.
    const Ran ran = runAs(dt::user("carol"), {probe, "import", bundle, "pw", token},
                          {"TOLVANE_ROOT=" + kt::testRoot(), libraries()}, "1234\n");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("import 3\n"), std::string::npos) << "the command failed: " << ran.output;
    EXPECT_EQ(ran.output.find("notified 1"), std::string::npos) << ran.output;
}

}  // namespace
