// The wiping holder of secrets held as text: no byte of a value is left in a
// buffer it gave back or still holds.
#include <gtest/gtest.h>

#include <string>

#include "secret_wipe.h"

namespace {

// Looks at each block as it is handed back, before the memory is freed.
struct FreedBlocks {
    static inline size_t count = 0;
    static inline size_t nonZeroBytes = 0;
    static void reset() { count = nonZeroBytes = 0; }
};

template <class T>
struct Inspecting : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Inspecting<U>;
    };
    Inspecting() = default;
    template <class U>
    Inspecting(const Inspecting<U>&) {}
    void deallocate(T* p, size_t n) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n * sizeof(T); ++i) FreedBlocks::nonZeroBytes += bytes[i] != 0;
        ++FreedBlocks::count;
        std::allocator<T>::deallocate(p, n);
    }
};

using Inspected = secret::BasicString<Inspecting<char>>;

// The bytes the holder still owns, up to its capacity.
size_t NonZeroHeld(const char* data, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < capacity; ++i) n += data[i] != 0;
    return n;
}

TEST(SecretString, BlocksGivenBackHoldNothing) {
    FreedBlocks::reset();
    {
        Inspected key(std::string(40, 'k'));
        key.assign(std::string(400, 'K'));  // grows out of the first block
        EXPECT_EQ(FreedBlocks::count, 1u);
        Inspected copy(key);
        Inspected moved(std::move(copy));
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(moved, std::string(400, 'K'));
    }
    EXPECT_EQ(FreedBlocks::count, 4u);  // the grown-out block, then key, copy and moved
    EXPECT_EQ(FreedBlocks::nonZeroBytes, 0u);
}

TEST(SecretString, BytesStillHeldAreZeroed) {
    const struct {
        const char* name;
        std::string first;
        void (*change)(secret::String&);
        std::string after;
    } rows[] = {
        {"clear short", "1234", [](secret::String& s) { s.clear(); }, ""},
        {"clear long", std::string(64, 'p'), [](secret::String& s) { s.clear(); }, ""},
        {"shorter value", "123456789", [](secret::String& s) { s = std::string_view("ab"); }, "ab"},
        {"moved from", "2468", [](secret::String& s) { secret::String taken(std::move(s)); }, ""},
        {"assigned by move", "13579",
         [](secret::String& s) {
             secret::String other;
             other = std::move(s);
         },
         ""},
    };
    for (const auto& r : rows) {
        secret::String pin(r.first);
        r.change(pin);
        EXPECT_EQ(pin.view(), r.after) << r.name;
        // Still the same buffer: the first bytes are the value, the rest zeros.
        ASSERT_GE(pin.capacity(), r.first.size()) << r.name;
        EXPECT_EQ(NonZeroHeld(pin.data(), pin.capacity()), r.after.size()) << r.name;
    }
}

TEST(SecretString, ReadsAsText) {
    secret::String pin("0000", 4);
    EXPECT_EQ(pin, std::string_view("0000"));
    EXPECT_NE(pin, std::string_view("0001"));
    EXPECT_EQ(std::string(pin.c_str()), "0000");
    EXPECT_EQ(pin.size(), 4u);
    secret::String same = pin;
    EXPECT_EQ(same, pin);
    same = std::string_view("");
    EXPECT_TRUE(same.empty());
}

}  // namespace
