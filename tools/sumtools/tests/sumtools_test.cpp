// The two integrity tools as programs: output, usage and exit statuses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/hash.h"
#include "kt/support.h"

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

Outcome runTool(const std::string& program, const std::string& args) {
    std::string errFile = kt::testRoot() + "/stderr.txt";
    kt::CommandResult r = kt::shell("cd " + quote(kt::testRoot()) + " && " + program + " " + args + " 2>" + errFile);
    return {r.status, r.output, kt::readFile(errFile)};
}

std::string gost(const std::string& data) {
    std::unique_ptr<IHashFactory> f(createHashFactory(HashFileChecker::GOST3411_256_2012));
    std::unique_ptr<IHash> v(f->createHash(data.data(), unsigned(data.size())));
    return v->ToStr(false, true);
}

const char* kSumverifyStats =
    "\nFiles processed:     %d\n   Intact      Files: %d\n   Changed     Files: %d\n"
    "   NotFound    Files: %d\n   NotAccessed Files: %d\n";

std::string stats(int processed, int intact, int changed, int notFound, int notAccessed) {
    char buf[256];
    snprintf(buf, sizeof buf, kSumverifyStats, processed, intact, changed, notFound, notAccessed);
    return buf;
}

}  // namespace

TEST(Sumlist, WrongCommandLinesPrintTheUsage) {
    for (const std::string& args : {std::string(""), std::string("-fx"), std::string("-Fa -Fb"), std::string("x")}) {
        Outcome o = runTool(SUMLIST_PATH, args);
        EXPECT_EQ(o.status, 1) << args;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("Calculates hash of files\nUsage:\n" + std::string(SUMLIST_PATH) +
                             " -L<FileList file name> [> outfile]\nor\n"),
                  std::string::npos);
        EXPECT_NE(o.err.find("   -1 - Error occured during execution.\n"), std::string::npos);
    }
}

TEST(Sumlist, HashesSourceOrLocalFileUnderTheDestinationName) {
    const std::string root = kt::testRoot();
    kt::shell("mkdir -p " + quote(root + "/build"));
    kt::writeFile(root + "/build/tool", "built tool");
    kt::writeFile(root + "/tool", "local tool");

    Outcome withSource = runTool(SUMLIST_PATH, "-Fbin/tool=build/tool");
    EXPECT_EQ(withSource.status, 0) << withSource.err;
    EXPECT_EQ(withSource.out, "bin/tool=" + gost("built tool") + "\n");

    Outcome local = runTool(SUMLIST_PATH, "-Fbin/tool");
    EXPECT_EQ(local.out, "bin/tool=" + gost("local tool") + "\n");

    kt::writeFile(root + "/files.lst", "bin/tool\nlib/x=build/tool\n");
    Outcome list = runTool(SUMLIST_PATH, "-Lfiles.lst");
    EXPECT_EQ(list.out, "bin/tool=" + gost("local tool") + "\nlib/x=" + gost("built tool") + "\n");
}

TEST(Sumlist, DigestsAgreeWithTheOpenSslGostEngine) {
    if (kt::shell("openssl dgst -engine gost -md_gost12_256 /dev/null >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "needs the GOST engine for OpenSSL";
    const std::string root = kt::testRoot();
    kt::shell("head -c 200000 /dev/urandom > " + quote(root + "/blob"));
    Outcome o = runTool(SUMLIST_PATH, "-Fblob");
    kt::CommandResult engine =
        kt::shell("openssl dgst -engine gost -md_gost12_256 -r " + quote(root + "/blob") + " 2>/dev/null");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "blob=#GOST3411_256_2012:" + engine.output.substr(0, 64) + "\n");
}

TEST(Sumlist, FileErrorsGoToStderrWithStatusMinusOne) {
    Outcome o = runTool(SUMLIST_PATH, "-Fbin/missing");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "FileIO Error: Can`t open File for reading.\nFile-[missing] ErrCode-2\n");
    Outcome empty = runTool(SUMLIST_PATH, "-L");
    EXPECT_EQ(empty.err, "FileIO Error: File name is empty\nFile-[] ErrCode-0\n");
    EXPECT_EQ(empty.status, 255);
}

TEST(Sumverify, UsageForHelpOrWrongArgumentCount) {
    for (const std::string& args : {std::string(""), std::string("-h"), std::string("a b")}) {
        Outcome o = runTool(SUMVERIFY_PATH, args);
        EXPECT_EQ(o.status, 1) << args;
        EXPECT_EQ(o.err.rfind("Checks hash of files\nUsage:\n" + std::string(SUMVERIFY_PATH) + " <filelist.hash>\n", 0),
                  0u);
        EXPECT_NE(o.err.find("All abnormal events are logged to cerr and System Log.\n"), std::string::npos);
    }
}

TEST(Sumverify, StatusesAndStatistics) {
    const std::string root = kt::testRoot();
    kt::writeFile(root + "/a", "alpha");
    kt::writeFile(root + "/b", "bravo");
    const std::string intact = root + "/a=" + gost("alpha") + "\n" + root + "/b=" + gost("bravo") + "\n";
    kt::writeFile(root + "/ok.hash", intact);
    Outcome ok = runTool(SUMVERIFY_PATH, quote(root + "/ok.hash"));
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "\n");
    EXPECT_EQ(ok.out, stats(2, 2, 0, 0, 0));

    kt::writeFile(root + "/missing.hash", intact + root + "/gone=" + gost("x") + "\n");
    Outcome missing = runTool(SUMVERIFY_PATH, quote(root + "/missing.hash"));
    EXPECT_EQ(missing.status, 254);
    EXPECT_EQ(missing.err, "\nWarning: File not found: " + root + "/gone.\n");
    EXPECT_EQ(missing.out, stats(3, 2, 0, 1, 0));

    // A change outranks a missing file.
    kt::writeFile(root + "/changed.hash", root + "/a=" + gost("other") + "\n" + root + "/gone=" + gost("x") + "\n");
    Outcome changed = runTool(SUMVERIFY_PATH, quote(root + "/changed.hash"));
    EXPECT_EQ(changed.status, 255);
    EXPECT_EQ(changed.err,
              "\nFile changed: " + root + "/a [" + gost("alpha") + "].\nWarning: File not found: " + root + "/gone.\n");
    EXPECT_EQ(changed.out, stats(2, 0, 1, 1, 0));
}

TEST(Sumverify, ListErrorsStillPrintTheStatistics) {
    Outcome empty = runTool(SUMVERIFY_PATH, "''");
    EXPECT_EQ(empty.status, 254);
    EXPECT_EQ(empty.err, "FileIO Error: File name is empty\nFile-[] ErrCode-0\n");
    EXPECT_EQ(empty.out, stats(0, 0, 0, 0, 0));

    Outcome missing = runTool(SUMVERIFY_PATH, "/no/such.hash");
    EXPECT_EQ(missing.status, 254);
    EXPECT_EQ(missing.err, "FileIO Error: Can`t open HashList file for reading.\nFile-[/no/such.hash] ErrCode-2\n");
    EXPECT_EQ(missing.out, stats(0, 0, 0, 0, 0));

    // A list cut short by an over-long line fails; it never checks as intact.
    const std::string root = kt::testRoot();
    kt::writeFile(root + "/a", "alpha");
    const std::string cut = root + "/cut.hash";
    kt::writeFile(cut, root + "/a=" + gost("alpha") + "\n" + std::string(5000, 'x') + "=" + gost("x") + "\n");
    Outcome overlong = runTool(SUMVERIFY_PATH, quote(cut));
    EXPECT_EQ(overlong.status, 254);
    EXPECT_EQ(overlong.err, "FileIO Error: HashList format error\nFile-[" + cut + "] ErrCode-0\n");
}

TEST(Sumtools, LinkNoLibraryOfTheSystem) {
    KT_REQUIRE_PROGRAM("ldd");
    std::string buildLib = SUMLIST_PATH;
    buildLib = buildLib.substr(0, buildLib.rfind("/bin/")) + "/lib/";
    for (const char* program : {SUMLIST_PATH, SUMVERIFY_PATH}) {
        std::string libs = kt::shell(std::string("ldd ") + program).output;
        EXPECT_EQ(libs.find("libbasekit"), std::string::npos) << libs;
        EXPECT_EQ(libs.find(buildLib), std::string::npos) << libs;
    }
}

// The system log records, read from a private /dev/log in a mount namespace of the run.
TEST(Sumverify, WritesOneSystemLogRecordOfTheRightPriority) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("unshare");
    const std::string root = kt::testRoot(), socketPath = root + "/log.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    kt::writeFile(root + "/a", "alpha");
    kt::writeFile(root + "/ok.hash", root + "/a=" + gost("alpha") + "\n");
    kt::writeFile(root + "/bad.hash", root + "/a=" + gost("beta") + "\n");
    auto records = [&](const std::string& list, int& status) {
        status = kt::shell("unshare -m sh -c 'mount -t tmpfs tmpfs /dev && ln -s " + socketPath + " /dev/log && exec " +
                           SUMVERIFY_PATH + " " + list + "' >/dev/null 2>&1")
                     .status;
        std::vector<std::string> got;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.emplace_back(buf, size_t(n));
        return got;
    };
    int status = 0;
    std::vector<std::string> ok = records(root + "/ok.hash", status);
    if (status != 0 && ok.empty()) GTEST_SKIP() << "mount namespace refused";
    EXPECT_EQ(status, 0);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].rfind("<30>", 0), 0u) << ok[0];  // daemon facility, informational
    EXPECT_NE(ok[0].find("sumverify"), std::string::npos);

    std::vector<std::string> bad = records(root + "/bad.hash", status);
    EXPECT_EQ(status, 255);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].rfind("<27>", 0), 0u) << bad[0];  // daemon facility, error
    EXPECT_NE(bad[0].find("File changed: " + root + "/a"), std::string::npos);
    close(fd);
}
