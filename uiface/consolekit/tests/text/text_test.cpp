// Text functions that do not convert: character counts, padding, the progress
// bar and absolute paths.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "consolekit/cliconv.h"
#include "kt/support.h"

namespace {

TEST(TextFunctions, Utf8LengthCountsByLeadByte) {
    const struct {
        const char* text;
        int length;
    } cases[] = {
        {"", 0},
        {"ab", 2},
        {"привет", 6},
        {"ab\xD0", 3},             // a cut two-byte sequence still counts once
        {"\xE2\x82", 1},           // a cut three-byte sequence
        {"\xF0\x9F\x98\x80x", 2},  // four bytes and one
        {"\xE2\x82\xAC", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(get_utf8_strlen(c.text), c.length);
    }
    EXPECT_EQ(get_utf8_strlen(nullptr), 0);
}

TEST(TextFunctions, Utf8LengthStopsAtTheNulInsideASequence) {
    // The four-byte lead at the end announces bytes past the NUL; under ASan a
    // walk past it would read beyond the allocation.
    std::string tail = "a\xF0";
    char* text = new char[tail.size() + 1];
    memcpy(text, tail.c_str(), tail.size() + 1);
    EXPECT_EQ(get_utf8_strlen(text), 2);
    delete[] text;
}

TEST(TextFunctions, PaddingCountsCharacters) {
    const struct {
        const char* text;
        int width;
        const char* padded;
    } cases[] = {
        {"привет", 10, "привет    "}, {"привет", 6, "привет"}, {"привет", 3, "привет"}, {"", 2, "  "}, {"ab", -1, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " to " + std::to_string(c.width));
        std::string text = c.text;
        pad_utf8_string(text, c.width);
        EXPECT_EQ(text, c.padded);
    }
}

TEST(TextFunctions, ProgressBarIsSixtyWide) {
    const struct {
        double fraction;
        std::string drawn;
    } cases[] = {
        {0.5, "\r 50% [" + std::string(30, '=') + std::string(30, ' ') + "]"},
        {1.0, "\r100% [" + std::string(60, '=') + "]"},
        {0.0, "\r  0% [" + std::string(60, ' ') + "]"},
        {0.999, "\r 99% [" + std::string(59, '=') + " ]"},
        {2.0, "\r100% [" + std::string(60, '=') + "]"},  // out of range: clamped
        {-1.0, "\r  0% [" + std::string(60, ' ') + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        testing::internal::CaptureStdout();
        cli_print_progress(c.fraction);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.drawn);
    }
}

// Changes into a directory for the scope and back.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) {
        EXPECT_NE(getcwd(old_, sizeof old_), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    }
    ~InDirectory() { EXPECT_EQ(chdir(old_), 0); }

private:
    char old_[PATH_MAX];
};

TEST(TextFunctions, AbsolutePathAgainstTheCurrentDirectory) {
    const std::string root = kt::makeTempDir("cwd");
    const struct {
        std::string dir;
        const char* path;
        std::string made;
    } cases[] = {
        {root, "/x/y", "/x/y"},
        {root, "a/b", root + "/a/b"},
        {"/", "a/b", "/a/b"},
        {"/", "/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + " " + c.path);
        InDirectory in(c.dir);
        char out[kAbsPathRoom];
        EXPECT_EQ(make_abs_path(c.path, out), out);
        EXPECT_EQ(std::string(out), c.made);
    }
}

TEST(TextFunctions, AbsolutePathFailsWithAnEmptyBuffer) {
    const std::string root = kt::makeTempDir("cwd");
    const std::string gone = root + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    {
        InDirectory in(gone);
        ASSERT_EQ(rmdir(gone.c_str()), 0);  // the current directory can no longer be read
        char out[kAbsPathRoom];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(make_abs_path("a/b", out), nullptr);
        EXPECT_EQ(out[0], '\0');
    }
    // A path that does not fit beside the directory: nothing past the buffer.
    InDirectory in(root);
    const std::string longPath(kAbsPathRoom, 'p');
    char* out = new char[kAbsPathRoom];
    EXPECT_EQ(make_abs_path(longPath.c_str(), out), nullptr);
    EXPECT_EQ(out[0], '\0');
    const std::string absLong = "/" + longPath;
    EXPECT_EQ(make_abs_path(absLong.c_str(), out), nullptr);
    EXPECT_EQ(out[0], '\0');
    delete[] out;
}

}  // namespace
