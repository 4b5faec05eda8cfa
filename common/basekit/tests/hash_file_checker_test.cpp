// Checking files against hash lists, and writing hash-list lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>

#include "basekit/hash_file_checker.h"
#include "kt/support.h"

using HashFileChecker::CheckFiles;
using HashFileChecker::FileHashPair;
using HashFileChecker::FileIOException;
using HashFileChecker::Statistics;

namespace {

std::string hashText(HashFileChecker::Alg alg, const std::string& data, bool upper, bool tag) {
    std::unique_ptr<IHashFactory> f(createHashFactory(alg));
    std::unique_ptr<IHash> v(f->createHash(data.data(), unsigned(data.size())));
    return v->ToStr(upper, tag);
}

std::string gost(const std::string& data) { return hashText(HashFileChecker::GOST3411_256_2012, data, false, true); }

class HashFileCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kt::makeTempDir("files");
        kt::writeFile(dir + "/a", "alpha");
        kt::writeFile(dir + "/b", "bravo");
        kt::writeFile(dir + "/empty", "");
    }

    int checkList(const std::string& listText, std::string& report, Statistics& stats) {
        kt::writeFile(dir + "/list.hash", listText);
        std::ostringstream out;
        int rc = CheckFiles((dir + "/list.hash").c_str(), out, &stats);
        report = out.str();
        return rc;
    }

    std::string dir;
};

void expectThrows(const std::function<void()>& call, const std::string& message, int code, const std::string& file) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const FileIOException& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(e.errCode, code) << message;
        EXPECT_EQ(e.fileName, file) << message;
    }
}

}  // namespace

TEST_F(HashFileCheckerTest, ListWithoutEntriesChecksClean) {
    std::string report;
    Statistics stats;
    EXPECT_EQ(checkList("", report, stats), 0);
    EXPECT_EQ(checkList("\n[section]\n\n[x=y]\n", report, stats), 0);
    EXPECT_EQ(report, "");
    EXPECT_EQ(stats.processed, 0);
}

TEST_F(HashFileCheckerTest, EachEntryKindGivesItsLineAndCounter) {
    const std::string a = dir + "/a", b = dir + "/b", gone = dir + "/gone";
    const std::string gostA = hashText(HashFileChecker::GOST3411_256_2012, "alpha", false, false);
    std::string mixed = gostA;
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = char(toupper(mixed[i]));
    if (mixed == gostA || mixed == hashText(HashFileChecker::GOST3411_256_2012, "alpha", true, false))
        GTEST_SKIP() << "digest without letters in both cases";
    struct Case {
        std::string line;
        std::string report;  // empty: intact
        int changed, notFound;
    } cases[] = {
        {a + "=" + gost("alpha"), "", 0, 0},
        {a + "=" + gostA, "", 0, 0},
        {a + "=" + hashText(HashFileChecker::GOST3411_256_2012, "alpha", true, false), "", 0, 0},
        {a + "=$GOST3411_256_2012:" + gostA, "", 0, 0},
        {a + "=" + hashText(HashFileChecker::MD5, "alpha", false, false), "", 0, 0},
        {a + "=" + hashText(HashFileChecker::GOST3411_RFC4357, "alpha", true, true), "", 0, 0},
        {dir + "/empty=" + gost(""), "", 0, 0},
        {a + "=" + mixed, "File changed: " + a + " [" + gost("alpha") + "].\n", 1, 0},
        {b + "=" + gost("alpha"), "File changed: " + b + " [" + gost("bravo") + "].\n", 1, 0},
        // 64 digits alone are GOST R 34.11-2012, never GOST R 34.11-94.
        {a + "=" + hashText(HashFileChecker::GOST3411_RFC4357, "alpha", false, false),
         "File changed: " + a + " [" + gost("alpha") + "].\n", 1, 0},
        {a + "=", "Can't create hash calculator for " + a + " [].\n", 1, 0},
        {a + "=#SHA1:00", "Can't create hash calculator for " + a + " [#SHA1:00].\n", 1, 0},
        // A carriage return stays part of the hash text.
        {a + "=" + gost("alpha") + "\r", "File changed: " + a + " [" + gost("alpha") + "].\n", 1, 0},
        {a + "=" + gostA + "\r", "Can't create hash calculator for " + a + " [" + gostA + "\r].\n", 1, 0},
        {gone + "=" + gost("x"), "Warning: File not found: " + gone + ".\n", 0, 1},
    };
    for (const Case& c : cases) {
        std::string report;
        Statistics stats;
        int rc = checkList(c.line + "\n", report, stats);
        EXPECT_EQ(report, c.report) << c.line;
        EXPECT_EQ(rc, c.changed ? -1 : 0) << c.line;
        EXPECT_EQ(stats.changed, c.changed) << c.line;
        EXPECT_EQ(stats.notFound, c.notFound) << c.line;
        EXPECT_EQ(stats.processed, c.report.rfind("Can't", 0) == 0 ? 0 : 1) << c.line;
    }
}

TEST_F(HashFileCheckerTest, StopFlagEndsAtTheFirstMissingFile) {
    std::list<FileHashPair> entries = {{dir + "/gone", gost("x")}, {dir + "/b", gost("wrong")}};
    std::ostringstream out;
    Statistics stats;
    EXPECT_EQ(CheckFiles(entries, out, &stats, true), -3);
    EXPECT_EQ(out.str(), "Warning: File not found: " + dir + "/gone.\n");
    EXPECT_EQ(stats.processed, 1);
    std::ostringstream out2;
    EXPECT_EQ(CheckFiles(entries, out2, nullptr, false), -1);
}

// Returns a text naming the first deviation, or "" when the unreadable file is reported right.
std::string checkUnreadable(const std::string& path, const std::string& hash) {
    std::list<FileHashPair> entries = {{path, hash}};
    std::ostringstream out;
    Statistics stats;
    if (CheckFiles(entries, out, &stats, false) != 0) return "result without stop flag";
    if (out.str() != "Warning: File access denied: " + path + ".\n") return "line: " + out.str();
    if (stats.notAccessed != 1 || stats.processed != 1) return "counters";
    std::ostringstream again;
    if (CheckFiles(entries, again, nullptr, true) != -2) return "result with stop flag";
    return "";
}

TEST_F(HashFileCheckerTest, UnreadableFileIsAWarningOrMinusTwo) {
    const std::string path = dir + "/a";
    chmod(path.c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(checkUnreadable(path, gost("alpha")), "");
        return;
    }
    // Root reads every file: check as an unprivileged user in a child process.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string fault = setgid(65534) == 0 && setuid(65534) == 0 ? checkUnreadable(path, gost("alpha")) : "setuid";
        (void)!write(report[1], fault.data(), fault.size());
        _exit(0);
    }
    close(report[1]);
    std::string fault;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) fault.append(buf, size_t(n));
    close(report[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(fault, "");
}

// A line over the limit is a format error: the list was not read to its end,
// so it must not check as passed with the entries before it.
TEST_F(HashFileCheckerTest, OverlongLinesAreFormatErrors) {
    std::string longLine = dir + "/b=" + gost("wrong");
    longLine += std::string(4129 - longLine.size(), 'x');
    const std::string list = dir + "/list.hash";
    std::ostringstream out;
    kt::writeFile(list, dir + "/a=" + gost("alpha") + "\n" + longLine + "\n" + dir + "/b=bad\n");
    expectThrows([&] { CheckFiles(list.c_str(), out, nullptr); }, "HashList format error", 0, list);
    // 4128 characters are still a line.
    longLine.pop_back();
    std::string report;
    Statistics stats;
    EXPECT_EQ(checkList(longLine + "\n", report, stats), -1);

    // The file list of the writer: 8192 characters are a line, 8193 an error.
    const std::string files = dir + "/files.lst";
    const std::string entry = "dest/" + std::string(8192 - 7, 'n') + "=a";
    ASSERT_EQ(entry.size(), 8192u);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    kt::writeFile(files, "a\n" + entry + "x\n");
    std::ostringstream none;
    expectThrows([&] { HashFileChecker::ProcessFiles(files.c_str(), true, none); }, "File List format error", 0, files);
    EXPECT_EQ(none.str(), "");
    kt::writeFile(files, "a\n" + entry + "\n");
    std::ostringstream two;
    HashFileChecker::ProcessFiles(files.c_str(), true, two);
    const std::string lines = two.str();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(HashFileCheckerTest, ListErrorsAreThrown) {
    std::ostringstream out;
    expectThrows([&] { CheckFiles("", out, nullptr); }, "File name is empty", 0, "");
    expectThrows([&] { CheckFiles(nullptr, out, nullptr); }, "File name is empty", 0, "");
    const std::string missing = dir + "/nolist";
    expectThrows([&] { CheckFiles(missing.c_str(), out, nullptr); }, "Can`t open HashList file for reading.", ENOENT,
                 missing);
    kt::writeFile(dir + "/bad.hash", dir + "/a=" + gost("alpha") + "\nno equals sign\n");
    try {
        CheckFiles((dir + "/bad.hash").c_str(), out, nullptr);
        ADD_FAILURE() << "format error not thrown";
    } catch (const FileIOException& e) {
        EXPECT_STREQ(e.what(), "HashList format error");
        EXPECT_EQ(e.fileName, dir + "/bad.hash");
    }
    // A directory opens but cannot be read: not a warning, the check ends.
    std::list<FileHashPair> entries = {{dir, gost("x")}};
    EXPECT_THROW(CheckFiles(entries, out, nullptr, false), FileIOException);
}

TEST_F(HashFileCheckerTest, ProcessFilesWritesDestinationLinesAfterHashingAll) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::ostringstream one;
    HashFileChecker::ProcessFiles("bin/deep/a", false, one);
    EXPECT_EQ(one.str(), "bin/deep/a=" + gost("alpha") + "\n");

    std::ostringstream withSource;
    HashFileChecker::ProcessFiles(("bin/tool=" + dir + "/b").c_str(), false, withSource);
    EXPECT_EQ(withSource.str(), "bin/tool=" + gost("bravo") + "\n");

    kt::writeFile(dir + "/files.lst", "x/a\n\n[y]/b=b\nempty\n");
    std::ostringstream list;
    HashFileChecker::ProcessFiles((dir + "/files.lst").c_str(), true, list);
    EXPECT_EQ(list.str(), "x/a=" + gost("alpha") + "\n[y]/b=" + gost("bravo") + "\nempty=" + gost("") + "\n");

    kt::writeFile(dir + "/broken.lst", "a\nmissing\n");
    std::ostringstream none;
    expectThrows([&] { HashFileChecker::ProcessFiles((dir + "/broken.lst").c_str(), true, none); },
                 "Can`t open File for reading.", ENOENT, "missing");
    EXPECT_EQ(none.str(), "");
    expectThrows([&] { HashFileChecker::ProcessFiles("bin/a=", false, none); }, "Can`t open File for reading.", ENOENT,
                 "");
    kt::writeFile(dir + "/blank.lst", "\n\n");
    expectThrows([&] { HashFileChecker::ProcessFiles((dir + "/blank.lst").c_str(), true, none); },
                 "No files to process", 0, "");
    expectThrows([&] { HashFileChecker::ProcessFiles("", false, none); }, "File name is empty", 0, "");
    expectThrows([&] { HashFileChecker::ProcessFiles("/nonexistent.lst", true, none); },
                 "Can`t open File List file for reading.", ENOENT, "/nonexistent.lst");
}

TEST_F(HashFileCheckerTest, CalcHashUsesTheSampleAlgorithmInUpperCase) {
    std::string out;
    ASSERT_TRUE(HashFileChecker::CalcHash(dir + "/a", "#MD5:", out));
    EXPECT_EQ(out, hashText(HashFileChecker::MD5, "alpha", true, true));
    ASSERT_TRUE(HashFileChecker::CalcHash(dir + "/a", "", out));
    EXPECT_EQ(out, hashText(HashFileChecker::GOST3411_256_2012, "alpha", true, true));
    EXPECT_FALSE(HashFileChecker::CalcHash(dir + "/gone", "", out));
}
