// Vector templates and owners.
#include <gtest/gtest.h>

#include "textkit/vectors.h"

namespace {

TEST(SimpleVector, GrowInsertRemove) {
    SimpleVector<int> v;
    for (int i = 0; i < 300; ++i) v.append(i);
    EXPECT_EQ(v.count(), 300);
    EXPECT_EQ(v.capacity(), 512);
    v.removeRange(10, 290);
    ASSERT_EQ(v.count(), 20);
    EXPECT_EQ(v[9], 9);
    EXPECT_EQ(v[10], 290);
    v.removeRange(-1, 3);
    v.removeRange(20, 21);
    v.removeRange(5, 5);
    EXPECT_EQ(v.count(), 20);
    v.insert(0, -1);
    v.insert(21, 1000);
    v.insert(23, 5);  // beyond the end: nothing
    ASSERT_EQ(v.count(), 22);
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(v[21], 1000);
    int* tail = v.appendPtr(3);
    tail[0] = tail[1] = tail[2] = 8;
    EXPECT_EQ(v.count(), 25);
    v.removeAll();
    EXPECT_EQ(v.count(), 0);
    EXPECT_EQ(v.capacity(), 0);
}

struct Counted {
    static int alive;
    Counted() { ++alive; }
    virtual ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(ObjectVector, OwnsAndMoves) {
    {
        ObjectVector<Counted> a, b;
        a.moveAllTo(b);  // empty: nothing
        EXPECT_EQ(b.count(), 0);
        for (int i = 0; i < 3; ++i) a.append(new Counted);
        a.append(nullptr);
        b.append(new Counted);
        a.remove(0);
        a.remove(7);
        EXPECT_EQ(Counted::alive, 3);
        a.moveAllTo(b);
        EXPECT_EQ(a.count(), 0);
        EXPECT_EQ(b.count(), 4);
        EXPECT_EQ(Counted::alive, 3);
    }
    EXPECT_EQ(Counted::alive, 0);
}

TEST(StringVector, CopiesStrings) {
    StringVector<char> s;
    char text[] = "abc";
    s.appendCopy(text);
    text[0] = 'x';
    s.appendCopy(nullptr);
    EXPECT_STREQ(s[0], "abc");
    EXPECT_STREQ(s[1], "");
    s.removeAll();
    EXPECT_EQ(s.count(), 0);
}

}  // namespace
