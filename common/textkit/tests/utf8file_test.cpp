// UTF8File: errors as messages, whole-file load and save, records, lines, directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "textkit/bag.h"
#include "textkit/utf8file.h"

namespace {

int errorId(const TTT& e) {
    int slot = -1, id = -1;
    e.getErrorCode(slot, id);
    return id;
}

std::string rendered(const TTT& e) {
    ChArr out;
    e.makeMulti(out);
    return out.str();
}

TEST(UTF8File, WholeFileLoad) {
    std::string dir = kt::makeTempDir("f");
    std::string empty = dir + "/empty";
    kt::writeFile(empty, "");
    ArrayHolder<char> h;
    EXPECT_EQ(UTF8File::load(empty.c_str(), h, 10, true), 0);
    ASSERT_NE(h.get(), nullptr);
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(UTF8File::load(empty.c_str(), h, 10, false), 0);
    EXPECT_EQ(h.get(), nullptr);

    std::string eleven = dir + "/eleven";
    kt::writeFile(eleven, "0123456789A");
    EXPECT_EQ(UTF8File::load(eleven.c_str(), h, 11, true), 11);
    EXPECT_STREQ(h.get(), "0123456789A");
    try {
        UTF8File::load(eleven.c_str(), h, 10, true);
        FAIL() << "no error";
    } catch (const TTT& e) {
        EXPECT_EQ(errorId(e), 29);
        EXPECT_EQ(rendered(e), "File is too large\nFile: " + eleven);
    }

    std::string s;
    EXPECT_EQ(UTF8File::load(eleven.c_str(), s, 100), 11);
    EXPECT_EQ(s, "0123456789A");
    Bag b;
    EXPECT_EQ(UTF8File::load(eleven.c_str(), b, 100, false), 11);
    EXPECT_EQ(b.size(), 11);
    EXPECT_EQ(b.capacity(), 11);
    EXPECT_EQ(b.position(), 0);
    ChArr c;
    UTF8File::load(eleven.c_str(), c, 100, true);
    EXPECT_STREQ(c, "0123456789A");
}

TEST(UTF8File, MissingFileMessage) {
    std::string path = kt::makeTempDir("f") + "/none";
    try {
        std::string s;
        UTF8File::load(path.c_str(), s, 100);
        FAIL() << "no error";
    } catch (const TTT& e) {
        EXPECT_EQ(errorId(e), 4);
        EXPECT_EQ(rendered(e), "Could not open the file\nFile: " + path + "\nSystem error: No such file or directory");
    }
    UTF8File quiet(false);
    EXPECT_FALSE(quiet.open(path.c_str(), UTF8File::READ));
    EXPECT_FALSE(quiet.isOpen());
}

TEST(UTF8File, ReadPastEndAndWriteErrors) {
    std::string path = kt::makeTempDir("f") + "/three";
    kt::writeFile(path, "abc");
    UTF8File f(true);
    f.open(path.c_str(), UTF8File::READ);
    char buffer[8];
    EXPECT_TRUE(f.read(buffer, 0));
    try {
        f.read(buffer, 4);
        FAIL() << "no error";
    } catch (const TTT& e) {
        EXPECT_EQ(errorId(e), 32);
    }
    EXPECT_EQ(f.size(), 3);
    // Writing to a stream opened for reading fails with a system error.
    EXPECT_THROW(f.write("x", 1) && f.flush(), TTT);
    f.close();

    UTF8File quiet(false);
    EXPECT_FALSE(quiet.read(buffer, 1));  // not open
    EXPECT_EQ(quiet.size(), -1);
}

TEST(UTF8File, SaveAndSizes) {
    std::string dir = kt::makeTempDir("f");
    std::string path = dir + "/saved";
    UTF8File::save(path.c_str(), std::string("hello"));
    EXPECT_EQ(kt::readFile(path), "hello");
    Bag b("xyz", 3);
    UTF8File::save(path.c_str(), b);
    EXPECT_EQ(kt::readFile(path), "xyz");
    UTF8File::save(path.c_str(), nullptr, 0);
    EXPECT_EQ(kt::readFile(path), "");

    UTF8File f(true);
    f.open(path.c_str(), UTF8File::READWRITE);
    f.write("0123456789");
    f.seek(4, SEEK_SET);
    EXPECT_EQ(f.size(), 10);
    EXPECT_EQ(f.pos(), 4);  // size keeps the position
    EXPECT_EQ(f.checkSize(10), 10);
    EXPECT_THROW(f.checkSize(9), TTT);
    f.close();
    EXPECT_TRUE(f.close());  // closing a closed file is nothing
}

// Names in a directory, sorted.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    kt::CommandResult r = kt::run({"ls", "-A", dir});
    for (size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(r.output.substr(at, end - at));
    return out;
}

TEST(UTF8File, ReplaceFollowsLinksKeepsModeAndLeavesNoTemporary) {
    const std::string dir = kt::makeTempDir("f");
    const std::string target = dir + "/target.txt", link = dir + "/link.txt", chain = dir + "/chain.txt";
    kt::writeFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("target.txt", link.c_str()), 0);  // relative, from its own directory
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
    UTF8File::replace(chain.c_str(), "new text", 8);
    EXPECT_EQ(kt::readFile(target), "new text");
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the links stay links";
    ASSERT_EQ(lstat(chain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names(dir), (std::vector<std::string>{"chain.txt", "link.txt", "target.txt"}));

    // A link to a file not there yet: the file is made where the link points.
    const std::string dangling = dir + "/dangling.txt";
    ASSERT_EQ(symlink((dir + "/made.txt").c_str(), dangling.c_str()), 0);
    UTF8File::replace(dangling.c_str(), "", 0);
    EXPECT_TRUE(kt::fileExists(dir + "/made.txt"));
    ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(UTF8File, AFailedReplaceThrowsAndKeepsTheOldFile) {
    const std::string dir = kt::makeTempDir("f");
    try {
        UTF8File::replace((dir + "/missing/f").c_str(), "x", 1);
        ADD_FAILURE() << "no error";
    } catch (const TTT& e) {
        EXPECT_EQ(errorId(e), 35);
        EXPECT_NE(rendered(e).find("missing/f"), std::string::npos) << rendered(e);
    }
    // A directory at the target: the rename fails, the old contents and nothing else stay.
    const std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    kt::writeFile(sub + "/inner", "old");
    EXPECT_THROW(UTF8File::replace(sub.c_str(), "x", 1), TTT);
    EXPECT_EQ(kt::readFile(sub + "/inner"), "old");
    EXPECT_EQ(names(dir), std::vector<std::string>{"sub"});
    EXPECT_THROW(UTF8File::replace("", "x", 1), TTT);
}

TEST(UTF8File, BagRecords) {
    std::string path = kt::makeTempDir("f") + "/records";
    {
        UTF8File f(true);
        f.open(path.c_str(), UTF8File::WRITE);
        f.push(Bag());
        Bag b;
        b.putWord(7);
        b.putString("text");
        f.push(b);
        f.close();
    }
    std::string raw = kt::readFile(path);
    ASSERT_EQ(raw.size(), 4u + 4u + 9u);
    EXPECT_EQ(raw.substr(0, 4), std::string(4, '\0'));

    UTF8File f(true);
    f.open(path.c_str(), UTF8File::READ);
    Bag b("stale", 5);
    ASSERT_TRUE(f.pop(b));
    EXPECT_EQ(b.size(), 0);
    ASSERT_TRUE(f.pop(b));
    EXPECT_EQ(b.size(), 9);
    EXPECT_EQ(b.position(), 0);
    EXPECT_EQ(b.getWord(), 7);
    EXPECT_STREQ(b.getStringPtr(), "text");
    EXPECT_THROW(f.pop(b), TTT);  // no more records

    // A record that claims more bytes than the file holds.
    std::string liar = path + ".liar";
    kt::writeFile(liar, std::string("\xFF\xFF\xFF\x7F", 4) + "ab");
    UTF8File g(false);
    ASSERT_TRUE(g.open(liar.c_str(), UTF8File::READ));
    Bag kept("kept", 4);
    EXPECT_FALSE(g.pop(kept));
    EXPECT_EQ(kept.size(), 4);
}

TEST(UTF8File, ReadLine) {
    std::string path = kt::makeTempDir("f") + "/lines";
    kt::writeFile(path, std::string("a\r\nb"));
    UTF8File f(true);
    f.open(path.c_str(), UTF8File::READ);
    char line[16];
    bool eof = true;
    ASSERT_TRUE(f.readLine(line, sizeof line, &eof));
    EXPECT_STREQ(line, "a");
    EXPECT_FALSE(eof);
    ASSERT_TRUE(f.readLine(line, sizeof line, &eof));
    EXPECT_STREQ(line, "b");
    EXPECT_TRUE(eof);
    f.close();

    // A longer line is stored in pieces; a line that fills the buffer exactly yields no empty piece.
    kt::writeFile(path, "abcdefg\nxyz\n");
    f.open(path.c_str(), UTF8File::READ);
    std::vector<std::string> pieces;
    char small[4];
    for (;;) {
        ASSERT_TRUE(f.readLine(small, sizeof small, &eof));
        if (eof && small[0] == 0) break;
        pieces.push_back(small);
        if (eof) break;
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "g", "xyz"}));
}

TEST(UTF8File, Directories) {
    std::string dir = kt::makeTempDir("f");
    UTF8File f(true);
    std::string sub = dir + "/sub";
    EXPECT_TRUE(f.mkdir(sub.c_str()));
    EXPECT_TRUE(f.mkdir(sub.c_str()));  // existing
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
    EXPECT_TRUE(f.remove((dir + "/missing").c_str()));
    EXPECT_TRUE(f.rmdir((dir + "/missing").c_str()));
    kt::writeFile(dir + "/file", "x");
    try {
        f.mkdir((dir + "/file").c_str());
        FAIL() << "no error";
    } catch (const TTT& e) {
        EXPECT_EQ(errorId(e), 8);
    }
    try {
        f.rmdir(dir.c_str());  // not empty
        FAIL() << "no error";
    } catch (const TTT& e) {
        EXPECT_EQ(errorId(e), 10);
    }
    EXPECT_TRUE(UTF8File::exist((dir + "/file").c_str()));
    EXPECT_FALSE(UTF8File::exist(""));
    EXPECT_FALSE(UTF8File::exist(nullptr));
    UTF8File::Info info;
    EXPECT_TRUE(UTF8File::info((dir + "/file").c_str(), info));
    EXPECT_EQ(info.st_size, 1);
    EXPECT_TRUE(UTF8File::rename((dir + "/file").c_str(), (dir + "/moved").c_str()));
    EXPECT_FALSE(UTF8File::rename((dir + "/file").c_str(), (dir + "/again").c_str()));
    EXPECT_TRUE(f.remove((dir + "/moved").c_str()));
    EXPECT_TRUE(f.rmdir(sub.c_str()));
}

TEST(ZFindFile, RegularFilesByDefault) {
    std::string dir = kt::makeTempDir("find");
    kt::writeFile(dir + "/one", "1");
    kt::writeFile(dir + "/two", "2");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    std::vector<std::string> names;
    ZFindFile files(dir.c_str());
    while (files.next()) names.push_back(files.name());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(files.next());

    ZFindFile dirs(dir.c_str());
    dirs.includeMask = 4;
    dirs.excludeMask = 0;
    names.clear();
    while (dirs.next()) names.push_back(dirs.name());
    EXPECT_EQ(names, (std::vector<std::string>{"sub"}));

    ZFindFile missing((dir + "/none").c_str());
    EXPECT_FALSE(missing.next());
}

}  // namespace
