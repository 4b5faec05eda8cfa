// The log file: its lines, its path rules and its rotation into backups.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "journal/file_log.h"
#include "kt/support.h"
#include "prodinfo.h"
#include "test_host.h"

namespace {

bool is_stamp(const std::string& s) {
    const std::string shape = "dddd.dd.dd dd:dd:dd";
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    return true;
}

const log_msg_bits kWarn22 = log_messages_table_eng[22].bits;

class FileLog : public jt::RecordingLog {
protected:
    FileLog() : RecordingLog(2) {}
    void SetUp() override {
        RecordingLog::SetUp();
        dir_ = kt::makeTempDir("log") + "/";
        path_ = dir_ + "bin_log.txt";
    }
    void TearDown() override {
        file_log_fini();
        RecordingLog::TearDown();
    }
    void touch(const std::string& name) { kt::writeFile(dir_ + name, "old " + name); }
    std::set<std::string> entries() {
        std::set<std::string> names;
        DIR* d = opendir(dir_.c_str());
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
        return names;
    }
    void line(const char* text) {
        file_log_message(kWarn22, static_cast<uint32_t>(time(nullptr)), "src", text);
        file_log_flush();
    }
    std::string dir_;
    std::string path_;
};

TEST_F(FileLog, LineFormatAndFileMode) {
    ASSERT_TRUE(file_log_init(3, 1 << 20, path_.c_str()));
    line("SYSTEM\tfirst \\\n\tsecond");
    file_log_message(log_messages_table_eng[12].bits, 0, "", "SYSTEM\tx");
    file_log_flush();
    const std::string text = kt::readFile(path_);
    // Each line: a 19-character local time stamp, then the fields.
    const size_t second = text.find('\n', text.find('\n') + 1) + 1;
    ASSERT_NE(second, std::string::npos);
    EXPECT_TRUE(is_stamp(text.substr(0, 19))) << text;
    EXPECT_EQ(text.substr(19, second - 19), "\tsrc\t\tWARN\tSYSTEM\tfirst \\\n\tsecond\n");
    EXPECT_TRUE(is_stamp(text.substr(second, 19))) << text;
    EXPECT_EQ(text.substr(second + 19), "\t\t\tNOTICE\tSYSTEM\tx\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Reopening appends.
    file_log_fini();
    ASSERT_TRUE(file_log_init(3, 1 << 20, path_.c_str()));
    line("SYSTEM\tthird");
    EXPECT_EQ(kt::readFile(path_).find(text), 0u);
}

TEST_F(FileLog, PathRules) {
    const std::string refused[] = {"", dir_, dir_ + "log.d/binlog", std::string(4081, 'a') + ".txt"};
    for (const std::string& p : refused) EXPECT_FALSE(file_log_init(1, 100, p.c_str())) << p;
    EXPECT_FALSE(file_log_init(1, 100, (dir_ + "missing/bin_log.txt").c_str()));
    EXPECT_TRUE(file_log_init(1, 100, (dir_ + "noext").c_str()));
    EXPECT_FALSE(file_log_try_change_settings(1, 100, (dir_ + "log.d/x").c_str()));
}

TEST_F(FileLog, RotationKeepsTheNewestBackups) {
    struct {
        unsigned depth;
        std::vector<std::string> before;
        std::set<std::string> after;  // besides bin_log.txt
        std::string created;
    } cases[] = {
        {3,
         {"bin_log_0000000003.bak", "bin_log_0000000007.bak", "bin_log_0000000009.bak"},
         {"bin_log_0000000007.bak", "bin_log_0000000009.bak", "bin_log_0000000010.bak"},
         "bin_log_0000000010.bak"},
        {1, {"bin_log_0000000003.bak", "bin_log_0000000004.bak"}, {"bin_log_0000000005.bak"}, "bin_log_0000000005.bak"},
        {3,
         {"bin_log_4294967294.bak", "bin_log_4294967295.bak", "bin_log_0000000000.bak", "bin_log_0000000001.bak"},
         {"bin_log_0000000000.bak", "bin_log_0000000001.bak", "bin_log_0000000002.bak"},
         "bin_log_0000000002.bak"},
        // Fewer digits still name a backup; other shapes are never touched.
        {5,
         {"bin_log_12.bak", "bin_log_12.bak.old", "bin_log_x.bak", "bin_log_4294967296.bak", "other_0000000001.bak"},
         {"bin_log_12.bak", "bin_log_12.bak.old", "bin_log_x.bak", "bin_log_4294967296.bak", "other_0000000001.bak",
          "bin_log_0000000013.bak"},
         "bin_log_0000000013.bak"},
        {0, {"bin_log_0000000003.bak", "bin_log_x.bak"}, {"bin_log_x.bak"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        for (const std::string& name : entries()) unlink((dir_ + name).c_str());
        for (const std::string& name : c.before) touch(name);
        ASSERT_TRUE(file_log_init(c.depth, 1 << 20, path_.c_str()));
        line("SYSTEM\tbefore");
        file_log_backup();
        file_log_flush();
        std::set<std::string> expected = c.after;
        expected.insert("bin_log.txt");
        EXPECT_EQ(entries(), expected);
        const std::string fresh = kt::readFile(path_);
        if (c.depth == 0) {
            EXPECT_EQ(fresh, "");
        } else {
            EXPECT_NE(fresh.find("\t\t\tNOTICE\tSYSTEM\tEvent log was backed up to file " + dir_ + c.created +
                                 ". VPN service: " + productSpecs() + "\n"),
                      std::string::npos)
                << fresh;
            EXPECT_NE(kt::readFile(dir_ + c.created).find("SYSTEM\tbefore"), std::string::npos);
        }
        file_log_fini();
    }
}

TEST_F(FileLog, SizeLimitNoticesAndEmptyFiles) {
    ASSERT_TRUE(file_log_init(2, 0, path_.c_str()));  // rotates after every line
    line("SYSTEM\tone");
    line("SYSTEM\ttwo");
    const std::string first = kt::readFile(dir_ + "bin_log_0000000000.bak");
    EXPECT_NE(first.find("\tWARN\tSYSTEM\tone\n"), std::string::npos);
    EXPECT_NE(first.find("\tINFO\tSYSTEM\tCreating event log backup\n"), std::string::npos);
    const std::string second = kt::readFile(dir_ + "bin_log_0000000001.bak");
    EXPECT_EQ(second.find("NOTICE\tSYSTEM\tEvent log was backed up to file " + dir_ + "bin_log_0000000000.bak"), 22u);

    // The cleanup of an empty file rotates nothing.
    file_log_fini();
    for (const std::string& name : entries()) unlink((dir_ + name).c_str());
    ASSERT_TRUE(file_log_init(2, 1 << 20, path_.c_str()));
    file_log_backup();
    EXPECT_EQ(entries(), std::set<std::string>{"bin_log.txt"});

    // At level 1 only the second notice is written.
    set_system_log_level(1);
    line("SYSTEM\tthree");
    file_log_backup();
    EXPECT_EQ(kt::readFile(dir_ + "bin_log_0000000000.bak").find("Creating"), std::string::npos);
}

TEST_F(FileLog, ChangingThePathRotatesTheOldFile) {
    ASSERT_TRUE(file_log_init(2, 1 << 20, path_.c_str()));
    line("SYSTEM\told");
    const std::string other = dir_ + "other.log";
    ASSERT_TRUE(file_log_try_change_settings(2, 1 << 20, other.c_str()));
    line("SYSTEM\tnew");
    EXPECT_TRUE(kt::fileExists(dir_ + "bin_log_0000000000.bak"));
    EXPECT_NE(kt::readFile(other).find("SYSTEM\tnew"), std::string::npos);
}

// A rotation that cannot move the file aside keeps writing to it and never
// replaces an existing backup. An unreadable directory gives backup number 0,
// which exists already.
TEST_F(FileLog, FailedRenameLosesNothing) {
    KT_REQUIRE_ROOT();
    const uid_t nobody = 65534;
    ASSERT_EQ(chmod(kt::testRoot().c_str(), 0711), 0);
    touch("bin_log_0000000000.bak");
    ASSERT_TRUE(file_log_init(2, 1 << 20, path_.c_str()));
    ASSERT_EQ(chown(path_.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0300), 0);
    ASSERT_EQ(seteuid(nobody), 0);
    line("SYSTEM\tkept");
    file_log_backup();
    line("SYSTEM\tafter");
    ASSERT_EQ(seteuid(0), 0);
    chmod(dir_.c_str(), 0700);

    EXPECT_EQ(kt::readFile(dir_ + "bin_log_0000000000.bak"), "old bin_log_0000000000.bak");
    const std::string text = kt::readFile(path_);
    EXPECT_NE(text.find("SYSTEM\tkept"), std::string::npos);
    EXPECT_NE(text.find("SYSTEM\tafter"), std::string::npos) << text;
    jt::written().clear();
    log_queue_fini();
    static log_queue_callbacks_t c = jt::recording_callbacks();
    log_queue_init(&c);
    ASSERT_EQ(jt::written().size(), 1u);
    EXPECT_EQ(jt::written()[0].text.find("TODO\tfailed to back up the event log file to '" + dir_ +
                                         "bin_log_0000000000.bak'"),
              0u);
}

}  // namespace
