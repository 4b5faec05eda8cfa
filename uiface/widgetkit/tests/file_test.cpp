// Block file access and the windowed character stream.
#include <gtest/gtest.h>
#include <unistd.h>
#include <widgetkit/efile.h>
#include <widgetkit/efilecharstream.h>

#include <string>

#include "kt/support.h"

namespace {

std::string fileWith(const std::string& bytes) {
    const std::string path = kt::makeTempDir("efile") + "/f.bin";
    kt::writeFile(path, bytes);
    return path;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

TEST(File, EmptyPathFailsOrThrowsWithoutTouchingTheFileSystem) {
    EFile file;
    EXPECT_FALSE(file.open(EFile::WRITE));
    file.throwing = true;
    EXPECT_THROW(file.open(EFile::READ), EFileException);
    EFile missing(q(kt::makeTempDir("efile") + "/absent"));
    EXPECT_FALSE(missing.open(EFile::READ));
    EXPECT_FALSE(missing.open(EFile::READWRITE)) << "rb+ needs an existing file";
}

TEST(File, ReadingPastTheEndFailsAndLeavesThePositionAtTheEnd) {
    EFile file(q(fileWith("12345")));
    ASSERT_TRUE(file.open(EFile::READ));
    EXPECT_EQ(file.size(), 5);
    char buffer[10];
    EXPECT_FALSE(file.read(buffer, 10));
    EXPECT_EQ(file.pos(), 5);
    EXPECT_TRUE(file.atEnd());
    ASSERT_TRUE(file.seek(1, SEEK_SET));
    ASSERT_TRUE(file.read(buffer, 3));
    EXPECT_EQ(std::string(buffer, 3), "234");
    EXPECT_TRUE(file.read(buffer, 0));
    file.throwing = true;
    EXPECT_THROW(file.read(buffer, 10), EFileException);
}

TEST(File, AnEmptyFileCannotBeRead) {
    EFile file(q(fileWith("")));
    ASSERT_TRUE(file.open(EFile::READ));
    char byte;
    EXPECT_FALSE(file.read(&byte, 1));
    EXPECT_FALSE(file.read(&byte, 0)) << "the measured size is 0";
}

TEST(File, WriteThenReadOnOneReadWriteFile) {
    const std::string path = fileWith("abcdefgh");
    EFile file(q(path));
    ASSERT_TRUE(file.open(EFile::READWRITE));
    ASSERT_TRUE(file.write("XY", 2));
    char buffer[3];
    ASSERT_TRUE(file.read(buffer, 3));
    EXPECT_EQ(std::string(buffer, 3), "cde");
    ASSERT_TRUE(file.write("Z", 1));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(kt::readFile(path), "XYcdeZgh");
    EXPECT_EQ(file.size(), 8) << "the last measured size once closed";
}

TEST(File, SizeOfAFileDeletedWhileOpen) {
    const std::string path = fileWith("data");
    EFile file(q(path));
    ASSERT_TRUE(file.open(EFile::READ));
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(file.size(), -1);
    file.throwing = true;
    EXPECT_THROW(file.size(), EFileException);
}

// A file whose byte at offset n is n modulo 251, so every position tells itself.
std::string pattern(size_t size) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

char expectedAt(long offset) { return static_cast<char>(offset % 251); }

TEST(CharStream, WindowsAreAlignedAndUngetCrossesTheirBorder) {
    EFileCharStream stream(q(fileWith(pattern(10000))));
    ASSERT_TRUE(stream.open(EFile::READ));
    ASSERT_TRUE(stream.openStream(5000, 4096));
    EXPECT_EQ(stream.current, stream.limit) << "nothing loaded before the first read";
    ASSERT_TRUE(stream.readNextPiece());
    EXPECT_EQ(stream.windowStart, 4096);
    EXPECT_EQ(stream.limit - stream.buffer, 4096);
    EXPECT_EQ(stream.current - stream.buffer, 904);
    EXPECT_EQ(*stream.current, expectedAt(5000));

    // Stepping back at byte 0 of the window brings the previous one.
    ASSERT_TRUE(stream.seekStream(4096));
    EXPECT_EQ(stream.current, stream.buffer) << "inside the window only current moves";
    ASSERT_TRUE(stream.ungetChar());
    EXPECT_EQ(stream.windowStart, 0);
    EXPECT_EQ(stream.current - stream.buffer, 4095);
    EXPECT_EQ(*stream.current, expectedAt(4095));

    // At the first byte of the file there is nothing before.
    ASSERT_TRUE(stream.seekStream(0));
    EXPECT_FALSE(stream.ungetChar());
}

TEST(CharStream, ReadsTheWholeFileAndStepsBackFromItsEnd) {
    const long size = 10000;
    EFileCharStream stream(q(fileWith(pattern(size))));
    ASSERT_TRUE(stream.open(EFile::READ));
    ASSERT_TRUE(stream.openStream(0, 4096));
    long offset = 0;
    bool same = true;
    for (;;) {
        if (stream.current == stream.limit && !stream.readNextPiece()) break;
        same = same && *stream.current == expectedAt(offset);
        ++stream.current;
        ++offset;
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(offset, size);
    EXPECT_TRUE(stream.endReached);
    // The last window is the partial one at 8192; the step back finds the last byte.
    ASSERT_TRUE(stream.ungetChar());
    EXPECT_EQ(stream.windowStart, 8192);
    EXPECT_EQ(stream.limit - stream.buffer, size - 8192);
    EXPECT_EQ(*stream.current, expectedAt(size - 1));
    ASSERT_TRUE(stream.ungetChar());
    EXPECT_EQ(*stream.current, expectedAt(size - 2));
}

TEST(CharStream, LoadAtTheEndSetsEndReachedUntilTheNextSeek) {
    EFileCharStream stream(q(fileWith(pattern(100))));
    ASSERT_TRUE(stream.open(EFile::READ));
    ASSERT_TRUE(stream.openStream(100, 64));
    EXPECT_FALSE(stream.load());
    EXPECT_TRUE(stream.endReached);
    ASSERT_TRUE(stream.seekStream(10));
    EXPECT_FALSE(stream.endReached);
    ASSERT_TRUE(stream.load());
    EXPECT_EQ(stream.windowStart, 0);
    EXPECT_EQ(*stream.current, expectedAt(10));
    EXPECT_FALSE(stream.openStream(0, 0)) << "a window needs a size";
}

}  // namespace
