// The stored-policy database on disk, checked with xmllint, Python's
// xml.etree and time.ctime, and md5sum.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kt/support.h"
#include "lsp/lsp_configdb.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "prodinfo.h"

namespace {

const char* const kPython = "/usr/bin/python3";

std::string etcDir() { return systemVarEtcDir(); }
std::string indexPath() { return CONFIGDB::configdb_path(); }

std::set<std::string> bodyFiles() {
    std::set<std::string> names;
    if (DIR* dir = opendir(etcDir().c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dat") == 0) names.insert(n);
        }
        closedir(dir);
    }
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class ConfigDb : public ::testing::Test {
protected:
    void SetUp() override {
        kt::shell("rm -rf '" + etcDir() + "' && mkdir -p '" + etcDir() + "'");
        log_ = std::make_unique<kt45::KernLog>();
    }
    void TearDown() override {
        log_.reset();
        kt::shell("chmod -R u+w '" + etcDir() + "' 2>/dev/null; rm -rf '" + etcDir() + "'");
    }

    static bool saveFile(const std::string& text, const std::string& path = "/etc/p.lsp",
                         const std::string& title = "T") {
        CONFIGDB::FROM_FILE_t e;
        e.hash = LPSADB::calc_lsp_hash(text);
        e.text = &text;
        e.title = title;
        e.path = path;
        return e.save();
    }
    static bool savePmp(const std::string& id, const std::string& text) {
        CONFIGDB::FROM_PMP_t e;
        e.pmp_id = id;
        e.server = "10.0.0.1";
        e.hash = LPSADB::calc_lsp_hash(text);
        e.text = &text;
        e.title = "P";
        return e.save();
    }
    static bool saveHmc(const std::string& text) {
        CONFIGDB::FROM_HMC_t e;
        e.hash = LPSADB::calc_lsp_hash(text);
        e.text = &text;
        e.title = "H";
        return e.save();
    }
    static std::string bodyName(const std::string& text) { return LPSADB::calc_lsp_hash(text) + ".dat"; }

    std::unique_ptr<kt45::KernLog> log_;
};

}  // namespace

TEST_F(ConfigDb, RoundTripReadByXmllintAndPythonWithDigestAndTimeOfTheOracles) {
    KT_REQUIRE_PROGRAM("xmllint");
    KT_REQUIRE_PROGRAM(kPython);
    const std::string text = "policy <&> \"text\"\n\xD0\x9F";
    const long before = static_cast<long>(::time(nullptr));
    ASSERT_TRUE(saveFile(text, "/etc/a&b<c>\"d\".lsp", "Title & <x> \"q\""));
    const long after = static_cast<long>(::time(nullptr));

    CONFIGDB::FROM_FILE_t e;
    ASSERT_TRUE(e.load());
    EXPECT_EQ(e.path, "/etc/a&b<c>\"d\".lsp");
    EXPECT_EQ(e.title, "Title & <x> \"q\"");
    EXPECT_EQ(e.body, etcDir() + e.hash + ".dat");
    EXPECT_EQ(kt::readFile(e.body), text);

    std::string md5 = kt::run({"md5sum", e.body}).output.substr(0, 32);
    for (char& c : md5) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(e.hash, md5);
    EXPECT_EQ(modeOf(indexPath()), 0600u);
    EXPECT_EQ(modeOf(e.body), 0600u);

    EXPECT_EQ(kt::run({"xmllint", "--noout", indexPath()}).status, 0);
    const std::string script =
        "import sys, time, xml.etree.ElementTree as ET\n"
        "f = ET.parse(sys.argv[1]).getroot().find('system').find('file')\n"
        "for n in ('hash', 'body', 'path', 'time', 'title'): print(f.find(n).text)\n"
        "print(time.ctime(int(sys.argv[2]))); print(time.ctime(int(sys.argv[3])))\n";
    kt::CommandResult py = kt::run({kPython, "-c", script, indexPath(), std::to_string(before), std::to_string(after)});
    ASSERT_EQ(py.status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = py.output.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(py.output.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], e.hash);
    EXPECT_EQ(lines[1], e.body);
    EXPECT_EQ(lines[2], e.path);
    EXPECT_EQ(lines[3], e.time);
    EXPECT_EQ(lines[4], e.title);
    EXPECT_TRUE(e.time == lines[5] || e.time == lines[6]) << e.time;

    // The layout the writer promises: declaration, one tab per level.
    const std::string index = kt::readFile(indexPath());
    EXPECT_EQ(index.compare(0, 39, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), 0);
    EXPECT_NE(index.find("\n<configdb>\n\t<system>\n\t\t<file>\n\t\t\t<hash>" + e.hash + "</hash>\n"),
              std::string::npos);
}

TEST_F(ConfigDb, NoIndexLoadsFailAndTheFirstSaveHoldsTheNewEntryAlone) {
    CONFIGDB::FROM_FILE_t file;
    CONFIGDB::FROM_HMC_t hmc;
    CONFIGDB::FROM_PMP_t pmp;
    pmp.pmp_id = "SIG:CN=a";
    EXPECT_FALSE(file.load());
    EXPECT_FALSE(hmc.load());
    EXPECT_FALSE(pmp.load());
    ASSERT_TRUE(saveHmc("h"));
    EXPECT_TRUE(hmc.load());
    EXPECT_FALSE(file.load());
    const std::string index = kt::readFile(indexPath());
    EXPECT_EQ(index.find("<file>"), std::string::npos);
    EXPECT_EQ(index.find("<pmp"), std::string::npos);
    EXPECT_EQ(bodyFiles(), std::set<std::string>{bodyName("h")});

    std::string path = "unchanged";
    EXPECT_FALSE(CONFIGDB::get_lsp_path_by_hash("", path));
    EXPECT_EQ(path, "unchanged");
}

TEST_F(ConfigDb, SameFileTwiceLeavesOneEntryAndOneBody) {
    ASSERT_TRUE(saveFile("one"));
    ASSERT_TRUE(saveFile("one"));
    const std::string index = kt::readFile(indexPath());
    EXPECT_EQ(index.find("<file>"), index.rfind("<file>"));
    EXPECT_EQ(bodyFiles(), std::set<std::string>{bodyName("one")});
}

TEST_F(ConfigDb, AnotherFileDeletesTheOldBodyUnlessAnotherEntryNamesIt) {
    struct Case {
        const char* name;
        bool (*other)(const std::string&);  // saves another entry with the first text, or null
    };
    const Case cases[] = {
        {"none", nullptr},
        {"hmc", [](const std::string& t) { return saveHmc(t); }},
        {"pmp", [](const std::string& t) { return savePmp("PSK:k", t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(saveFile("first"));
        if (c.other != nullptr) {
            ASSERT_TRUE(c.other("first"));
        }
        ASSERT_TRUE(saveFile("second", "/etc/q.lsp"));
        CONFIGDB::FROM_FILE_t e;
        ASSERT_TRUE(e.load());
        EXPECT_EQ(e.hash, LPSADB::calc_lsp_hash("second"));
        EXPECT_EQ(e.path, "/etc/q.lsp");
        std::set<std::string> expected{bodyName("second")};
        if (c.other != nullptr) expected.insert(bodyName("first"));
        EXPECT_EQ(bodyFiles(), expected);
    }
}

TEST_F(ConfigDb, PmpSaveLeavesOtherIdentitiesUntouched) {
    ASSERT_TRUE(savePmp("SIG:CN=a,O=x", "pa"));
    ASSERT_TRUE(savePmp("PSK:key", "pk"));
    ASSERT_TRUE(savePmp("SIG:CN=a,O=x", "pa2"));
    CONFIGDB::FROM_PMP_t a, k;
    a.pmp_id = "SIG:CN=a,O=x";
    k.pmp_id = "PSK:key";
    ASSERT_TRUE(a.load());
    ASSERT_TRUE(k.load());
    EXPECT_EQ(a.hash, LPSADB::calc_lsp_hash("pa2"));
    EXPECT_EQ(a.server, "10.0.0.1");
    EXPECT_EQ(k.hash, LPSADB::calc_lsp_hash("pk"));
    EXPECT_EQ(bodyFiles(), (std::set<std::string>{bodyName("pa2"), bodyName("pk")}));
}

TEST_F(ConfigDb, DuplicatesCollapseAndUnknownElementsAndARenamedRootAreWrittenBack) {
    const std::string old1 = etcDir() + "OLD1.dat", old2 = etcDir() + "OLD2.dat";
    kt::writeFile(old1, "x");
    kt::writeFile(old2, "y");
    kt::writeFile(indexPath(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mydb Hash=\"00\" v=\"1\">\n"
                  "<extra a=\"1\">keep &amp; me</extra>\n<system>\n"
                  "<file><hash>OLD1</hash><body>" +
                      old1 +
                      "</body><path>/a</path><time>t</time><title>a</title></file>\n"
                      "<other><x>1</x></other>\n"
                      "<file><hash>OLD2</hash><body>" +
                      old2 +
                      "</body><path>/b</path><time>t</time><title>b</title><note>n</note></file>\n"
                      "</system>\n</mydb>\n");
    CONFIGDB::FROM_FILE_t before;
    ASSERT_TRUE(before.load());  // the first of the two, under a root of another name
    EXPECT_EQ(before.path, "/a");

    ASSERT_TRUE(saveFile("new"));
    const std::string index = kt::readFile(indexPath());
    EXPECT_EQ(index.find("<file>"), index.rfind("<file>"));
    EXPECT_NE(index.find("<mydb v=\"1\">"), std::string::npos);  // the digest attribute dropped
    EXPECT_NE(index.find("\t<extra a=\"1\">keep &amp; me</extra>\n"), std::string::npos);
    EXPECT_NE(index.find("\t\t<other>\n\t\t\t<x>1</x>\n\t\t</other>\n"), std::string::npos);
    EXPECT_FALSE(kt::fileExists(old1));
    EXPECT_FALSE(kt::fileExists(old2));
    EXPECT_EQ(bodyFiles(), std::set<std::string>{bodyName("new")});
}

TEST_F(ConfigDb, SaveWithoutTextOfTheSameDigestKeepsTheBody) {
    ASSERT_TRUE(saveFile("same"));
    CONFIGDB::FROM_FILE_t e;
    e.hash = LPSADB::calc_lsp_hash("same");
    e.title = "again";
    e.path = "/etc/p.lsp";
    ASSERT_TRUE(e.save());
    CONFIGDB::FROM_FILE_t back;
    ASSERT_TRUE(back.load());
    EXPECT_EQ(back.title, "again");
    EXPECT_EQ(kt::readFile(back.body), "same");
}

TEST_F(ConfigDb, TruncatedIndexIsReportedKeptAsBadAndItsReadPartWrittenBack) {
    ASSERT_TRUE(saveHmc("h"));
    ASSERT_TRUE(savePmp("PSK:k", "p"));
    const std::string whole = kt::readFile(indexPath());
    const size_t cut = whole.find("<server>");  // in the middle of the pmp entry
    ASSERT_NE(cut, std::string::npos);
    const std::string truncated = whole.substr(0, cut + 4);
    kt::writeFile(indexPath(), truncated);
    log_->textsOf(LOG_MSG_LP_CONFIG_DB_FILE_CANNOT);

    CONFIGDB::FROM_HMC_t hmc;
    EXPECT_TRUE(hmc.load());  // read before the fault
    CONFIGDB::FROM_PMP_t pmp;
    pmp.pmp_id = "PSK:k";
    EXPECT_FALSE(pmp.load());
    EXPECT_EQ(pmp.hash, LPSADB::calc_lsp_hash("p"));  // set before the missing element
    std::vector<std::string> logged = log_->textsOf(LOG_MSG_LP_CONFIG_DB_FILE_CANNOT);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find(indexPath() + ".bad"), std::string::npos) << logged[0];

    ASSERT_TRUE(saveFile("f"));
    EXPECT_EQ(kt::readFile(indexPath() + ".bad"), truncated);
    EXPECT_EQ(modeOf(indexPath() + ".bad"), 0600u);
    EXPECT_EQ(kt::run({"xmllint", "--noout", indexPath()}).status == 0 || !kt::haveProgram("xmllint"), true);
    EXPECT_TRUE(hmc.load());
    CONFIGDB::FROM_FILE_t file;
    EXPECT_TRUE(file.load());
    EXPECT_EQ(log_->textsOf(LOG_MSG_LP_CONFIG_DB_FILE_CANNOT).size(), 1u);  // the save's read
    // A sound index again: nothing further to report.
    EXPECT_TRUE(file.load());
    EXPECT_TRUE(log_->textsOf(LOG_MSG_LP_CONFIG_DB_FILE_CANNOT).empty());
}

TEST_F(ConfigDb, FailedWritesMakeSaveFalseAndDeleteNothing) {
    ASSERT_TRUE(saveFile("first"));
    const std::string before = kt::readFile(indexPath());

    // The body file cannot be written: a directory stands at its name.
    ASSERT_EQ(mkdir((etcDir() + bodyName("second")).c_str(), 0700), 0);
    EXPECT_FALSE(saveFile("second"));
    EXPECT_EQ(kt::readFile(indexPath()), before);
    EXPECT_TRUE(kt::fileExists(etcDir() + bodyName("first")));
    rmdir((etcDir() + bodyName("second")).c_str());

    // The index cannot be replaced: a directory stands at its name.
    ASSERT_EQ(unlink(indexPath().c_str()), 0);
    ASSERT_EQ(mkdir(indexPath().c_str(), 0700), 0);
    EXPECT_FALSE(saveFile("third"));
    EXPECT_TRUE(kt::fileExists(etcDir() + bodyName("first")));
}
