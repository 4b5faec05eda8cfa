// Bag: layout of words and strings, growth, bounds and blocks.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "textkit/bag.h"
#include "textkit/charr.h"
#include "textkit/vectors.h"

namespace {

std::string bytes(const Bag& b) { return std::string(b.data(), b.size()); }

TEST(Bag, WordStringWordLayout) {
    struct Case {
        const char* text;
        int secondWordAt;
    } cases[] = {{"abc", 8}, {"abcd", 12}, {"", 8}};
    for (const Case& c : cases) {
        Bag b;
        b.putWord(0x11111111);
        b.putString(c.text);
        b.putWord(0x22222222);
        ASSERT_EQ(b.size(), c.secondWordAt + 4) << c.text;
        int32_t second;
        memcpy(&second, b.data() + c.secondWordAt, 4);
        EXPECT_EQ(second, 0x22222222);
        for (int i = 4 + static_cast<int>(strlen(c.text)) + 1; i < c.secondWordAt; ++i)
            EXPECT_EQ(b.data()[i], 0) << "padding at " << i;

        b.setPosition(0);
        EXPECT_EQ(b.getWord(), 0x11111111);
        EXPECT_STREQ(b.getStringPtr(), c.text);
        EXPECT_EQ(b.getWord(), 0x22222222);
        EXPECT_EQ(b.position(), b.size());
    }
}

TEST(Bag, GrowsByNeed) {
    struct Case {
        int bytes;
        int capacity;
    } cases[] = {{1, 16}, {17, 32}, {300, 512}, {5000, 8192}};
    for (const Case& c : cases) {
        Bag b;
        for (int i = 0; i < c.bytes; ++i) b.putData("x", 1);
        EXPECT_EQ(b.capacity(), c.capacity) << c.bytes;
    }
    EXPECT_EQ(Bag::getOptimalSize(256), 256);
    EXPECT_EQ(Bag::getOptimalSize(257), 512);
    EXPECT_EQ(Bag::getOptimalSize(4097), 8192);
}

TEST(Bag, FailedReadsChangeNothing) {
    Bag b;
    b.putWord(7);
    b.putStringNZ("abc");  // no terminator
    b.setPosition(4);
    EXPECT_THROW(b.getStringPtr(), Bag::Exception);
    EXPECT_EQ(b.position(), 4);
    EXPECT_THROW(b.getDataPtr(4), Bag::Exception);
    EXPECT_THROW(b.getDataPtr(-1), Bag::Exception);
    EXPECT_EQ(b.position(), 4);
    EXPECT_THROW(b.getWord(), Bag::Exception);
    EXPECT_EQ(b.position(), 4);
    EXPECT_EQ(std::string(b.getDataPtr(3), 3), "abc");
    EXPECT_THROW(b.delSpace(2, 6), Bag::Exception);
    EXPECT_EQ(b.size(), 7);
}

TEST(Bag, Blocks) {
    Bag b;
    int start = b.markBeginOfBlock();
    b.putWord(1);
    b.putWord(2);
    EXPECT_EQ(b.markEndOfBlock(start), 8);
    b.putWord(3);

    b.setPosition(0);
    int outer = b.beginBlock();
    EXPECT_EQ(b.getWord(), 1);
    EXPECT_THROW(b.endBlock(outer), Bag::Exception);  // one word left in the block
    b.passBlock(outer);
    EXPECT_EQ(b.getWord(), 3);

    b.setPosition(0);
    outer = b.beginBlock();
    b.getWord();
    b.getWord();
    EXPECT_THROW(b.getWord(), Bag::Exception);  // reads stop at the block's end
    b.endBlock(outer);
    EXPECT_EQ(b.getWord(), 3);

    Bag lying;
    lying.putWord(100);
    lying.putWord(0);
    lying.setPosition(0);
    EXPECT_THROW(lying.beginBlock(), Bag::Exception);
    EXPECT_EQ(lying.position(), 0);
    EXPECT_EQ(lying.size(), 8);
}

TEST(Bag, CountedBagsAndStringLists) {
    Bag inner("hello", 5);
    StringVector<char> list;
    list.appendCopy("one");
    list.appendCopy("");
    list.appendCopy("three");
    Bag b;
    b << inner << ChPair("span");
    const int listAt = b.size();
    b << list;

    b.setPosition(0);
    Bag back;
    back.putWord(99);  // emptied first
    b >> back;
    EXPECT_EQ(bytes(back), "hello");
    EXPECT_EQ(back.position(), 0);
    EXPECT_STREQ(b.getStringPtr(), "span");
    StringVector<char> read;
    b >> read;
    ASSERT_EQ(read.count(), 3);
    EXPECT_STREQ(read[0], "one");
    EXPECT_STREQ(read[1], "");
    EXPECT_STREQ(read[2], "three");

    // A list whose last string is cut appends nothing.
    Bag cut(b.data(), b.size() - 2);
    cut.setPosition(listAt);
    StringVector<char> partial;
    EXPECT_THROW(cut >> partial, Bag::Exception);
    EXPECT_EQ(partial.count(), 0);
}

TEST(Bag, CopyCompareSteal) {
    Bag a("abcdef", 6);
    Bag b(a);
    b.setPosition(3);
    EXPECT_TRUE(a == b);  // positions do not count
    EXPECT_EQ(b.position(), 3);
    b.putData("X", 1);  // a write ends the data at the cursor
    EXPECT_EQ(bytes(b), "abcX");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(Bag() == Bag());

    Bag empty;
    empty.setBufferSize(64);
    int size = -1;
    EXPECT_EQ(empty.steal(size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(empty.capacity(), 0);

    int n = 0;
    char* data = a.steal(n);
    EXPECT_EQ(std::string(data, n), "abcdef");
    delete[] data;
    EXPECT_EQ(a.size(), 0);

    Bag c("xy", 2), d;
    d.stealFrom(c);
    EXPECT_EQ(bytes(d), "xy");
    EXPECT_EQ(c.data(), nullptr);
}

TEST(Bag, InsertAndDeleteSpace) {
    Bag b("abcdef", 6);
    b.setPosition(4);
    memcpy(b.insSpace(2, 2), "XY", 2);
    EXPECT_EQ(bytes(b), "abXYcdef");
    EXPECT_EQ(b.position(), 6);
    b.delSpace(1, 4);  // the cursor lay beyond the range
    EXPECT_EQ(bytes(b), "adef");
    EXPECT_EQ(b.position(), 2);
    b.setPosition(2);
    b.delSpace(1, 2);  // the cursor lay inside the range: it goes to its start
    EXPECT_EQ(bytes(b), "af");
    EXPECT_EQ(b.position(), 1);
    EXPECT_THROW(b.insSpace(5, 1), Bag::Exception);
}

TEST(Bag, AlignedWritesZeroTheGap) {
    Bag b;
    b.putData("a", 1);
    b.putDataAligned("\x01\x02", 2, 8);
    ASSERT_EQ(b.size(), 10);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(b.data()[i], 0);
    b.setPosition(1);
    EXPECT_EQ(std::string(b.getDataPtrAligned(2, 8), 2), "\x01\x02");
}

TEST(Bag, SetBufferSizeKeepsPrefix) {
    Bag b("abcdef", 6);
    b.setBufferSize(3);
    EXPECT_EQ(bytes(b), "abc");
    b.setBufferSize(0);
    EXPECT_EQ(b.capacity(), 0);
    char* data = new char[4];
    memcpy(data, "wxyz", 4);
    b.setBuffer(data, 4);
    EXPECT_EQ(bytes(b), "wxyz");
    EXPECT_EQ(b.capacity(), 4);
}

// Appending a bag's own bytes survives the buffer moving while it grows.
TEST(Bag, AppendsItsOwnBytes) {
    Bag b("0123456789abcdef", 16);
    b.setPosition(16);
    b.putData(b.data(), 16);
    EXPECT_EQ(std::string(b.data(), b.size()), "0123456789abcdef0123456789abcdef");
    b.putDataAligned(b.data() + 1, 3, 8);
    EXPECT_EQ(std::string(b.data() + 32, 3), "123");
    Bag self("ab", 2);
    self.setPosition(2);
    self << self;
    EXPECT_EQ(self.size(), 2 + 2 + 4 + 2);
}
}  // namespace
