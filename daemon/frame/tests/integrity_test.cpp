// The installed-file check at start, strict as the daemon's start must be:
// every problem with the list or a listed file stops the start with 255.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "basekit/hash_file_checker.h"
#include "frame/integrity_check.h"
#include "frame/vpn_init.h"
#include "frame_fixture.h"

namespace {

class FileCheck : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(events.start());
        dir = kt::makeTempDir("installed");
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            kt::writeFile(dir + "/" + name, std::string("content of ") + name);
    }
    void TearDown() override { events.stop(); }

    // The hash list of the named files as the file tools write it.
    std::string sealed(const std::vector<std::string>& names) {
        std::string list;
        for (const std::string& n : names) list += dir + "/" + n + "=" + dir + "/" + n + "\n";
        kt::writeFile(dir + "/files.lst", list);
        std::ostringstream hashes;
        HashFileChecker::ProcessFiles((dir + "/files.lst").c_str(), true, hashes);
        const std::string path = dir + "/filelist.hash";
        kt::writeFile(path, hashes.str());
        return path;
    }

    ft::EventLog events;
    std::string dir;
};

TEST_F(FileCheck, EveryProblemStopsTheStart) {
    struct Case {
        const char* what;
        std::function<std::string(FileCheck&)> prepare;  // returns the list's path
        const char* report;                              // in the start log
    } cases[] = {
        {"a changed file",
         [](FileCheck& t) {
             std::string p = t.sealed({"a.bin", "b.bin"});
             kt::writeFile(t.dir + "/b.bin", "changed");
             return p;
         },
         "File changed: "},
        {"a missing file",
         [](FileCheck& t) {
             std::string p = t.sealed({"a.bin", "c.bin"});
             kt::shell("rm '" + t.dir + "/c.bin'");
             return p;
         },
         "Warning: File not found: "},
        {"an empty list",
         [](FileCheck& t) {
             kt::writeFile(t.dir + "/filelist.hash", "");
             return t.dir + "/filelist.hash";
         },
         "The hash list names no file: "},
        {"no list", [](FileCheck& t) { return t.dir + "/nothing.hash"; },
         "FileIO Error: Can`t open HashList file for reading. File-["},
        {"a line over the limit",
         [](FileCheck& t) {
             std::string p = t.sealed({"a.bin"});
             kt::writeFile(p, kt::readFile(p) + t.dir + "/a.bin=#" + std::string(4200, '0') + "\n");
             return p;
         },
         "FileIO Error: HashList format error: line 2 is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            kt::writeFile(dir + "/" + name, std::string("content of ") + name);
        const std::string path = c.prepare(*this);
        MRV_STATUS status;
        {
            VpnInitLog log(VpnInitLog::Start);
            log.log_start_init("integrity checking");
            status = vpn_check_file_list(path, "tunneld", &log);
            log.log_done_init(status);  // the start table's own line end is skipped
        }
        EXPECT_EQ(255, status);
        const std::string startLog = kt::readFile(VpnInitLog::path());
        EXPECT_NE(std::string::npos, startLog.find("integrity checking            failed. Error code 0xff\n["));
        EXPECT_NE(std::string::npos, startLog.find("] Files checking failed: " + path + "\n"));
        EXPECT_NE(std::string::npos, startLog.find(c.report));
    }
    // Event 17 carries each report on one line.
    for (const Case& c : cases) EXPECT_TRUE(events.waitFor(c.report)) << c.what;
}

TEST_F(FileCheck, IntactFilesPassAndAManyLineReportBecomesOneEventLine) {
    EXPECT_EQ(0, vpn_check_file_list(sealed({"a.bin", "b.bin", "c.bin"}), "tunneld", nullptr));
    EXPECT_TRUE(events.waitFor("SYSTEM\tProduct's files integrity verified\n"));

    const std::string path = sealed({"a.bin", "b.bin"});
    kt::writeFile(dir + "/a.bin", "changed a");
    kt::writeFile(dir + "/b.bin", "changed b");
    {
        VpnInitLog log(VpnInitLog::Start);
        EXPECT_EQ(255, vpn_check_file_list(path, "tunneld", &log));
    }
    const std::string startLog = kt::readFile(VpnInitLog::path());
    const size_t first = startLog.find("File changed: " + dir + "/a.bin [");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, startLog.find("].\nFile changed: " + dir + "/b.bin [", first));
    ASSERT_TRUE(events.waitFor("integrity: File changed: " + dir + "/a.bin ["));
    const std::string text = events.text();
    const size_t line = text.find("integrity: File changed: " + dir + "/a.bin [");
    const std::string eventLine = text.substr(line, text.find('\n', line) - line);
    EXPECT_NE(std::string::npos, eventLine.find("].,File changed: " + dir + "/b.bin [")) << eventLine;
    EXPECT_EQ(',', eventLine.back());
}

}  // namespace
