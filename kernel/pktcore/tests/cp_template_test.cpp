// Key-template serialisation: sizes, padding, and refusal of forms that do
// not fit their input.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pktcore/cp_template.h"

namespace {

CP_ATTRIBUTE keyAttr(std::vector<uint8_t>& bytes, uint16_t flags = 0) {
    CP_ATTRIBUTE a{};
    a.type = CP_ATTR_KEY;
    a.flags = flags;
    a.value = bytes.data();
    a.len = (uint16_t)bytes.size();
    return a;
}

std::vector<uint8_t> serialise(const std::vector<CP_ATTRIBUTE>& t) {
    std::vector<uint8_t> out(GetTemplateSizeWithAlignment(t.data(), (uint32_t)t.size(), 8));
    uint32_t cap = (uint32_t)out.size();
    EXPECT_EQ(SerializeTemplate(out.data(), &cap, t.data(), (uint32_t)t.size()), CP_OK);
    EXPECT_EQ(cap, out.size());
    return out;
}

}  // namespace

TEST(Template, SizesPadValuesToEightBytes) {
    std::vector<uint8_t> k32(32, 0xAB), k20(20, 0xCD);
    EXPECT_EQ(serialise({keyAttr(k32)}).size(), 48u);
    auto form = serialise({keyAttr(k20, CP_ATTR_FLAG_MULTICORE)});
    ASSERT_EQ(form.size(), 40u);
    const uint8_t head[] = {1, 0, 0, 0, 0x02, 0x10, 0x10, 0x00, 24, 0, 0, 0, 20, 0, 0, 0};
    EXPECT_EQ(0, memcmp(form.data(), head, sizeof head));
    EXPECT_EQ(0, memcmp(form.data() + 16, k20.data(), 20));
    for (int i = 36; i < 40; i++) EXPECT_EQ(form[i], 0) << i;

    CP_ATTRIBUTE empty{};
    empty.type = CP_ATTR_KEY;
    empty.len = 5;  // a length without a value: header only
    auto bare = serialise({empty});
    ASSERT_EQ(bare.size(), 16u);
    EXPECT_EQ(bare[8], 0);   // P = 0
    EXPECT_EQ(bare[12], 5);  // the length as given
}

TEST(Template, OnlyKeyBytesSerialise) {
    std::vector<uint8_t> k(16, 1);
    CP_ATTRIBUTE wrapped = keyAttr(k);
    wrapped.type = CP_ATTR_WRAPPED_KEY;
    std::vector<CP_ATTRIBUTE> t = {keyAttr(k), wrapped};
    EXPECT_EQ(GetTemplateSizeWithAlignment(t.data(), 2, 8), 0u);
    uint8_t out[256];
    uint32_t cap = sizeof out;
    EXPECT_EQ(SerializeTemplate(out, &cap, t.data(), 2), CP_INTERNAL_ERROR);
    cap = 10;
    EXPECT_EQ(SerializeTemplate(out, &cap, t.data(), 1), CP_BUFFER_TOO_SMALL);
}

TEST(Template, RoundTripPointsIntoTheInput) {
    std::vector<uint8_t> a(32, 7), b(3, 9);
    auto form = serialise({keyAttr(a, CP_ATTR_FLAG_MULTICORE), keyAttr(b)});
    form.push_back(0xEE);  // bytes after the template are not consumed
    uint32_t len = (uint32_t)form.size(), n = 0;
    CP_ATTRIBUTE* t = nullptr;
    ASSERT_EQ(DeSerializeTemplate(form.data(), &len, &t, &n), CP_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(len, form.size() - 1);
    EXPECT_EQ(t[0].flags, CP_ATTR_FLAG_MULTICORE);
    EXPECT_EQ(t[0].len, 32);
    EXPECT_EQ(t[0].value, form.data() + 16);
    EXPECT_EQ(0, memcmp(t[1].value, b.data(), 3));
    FreeTemplate(t);
}

TEST(Template, RefusesFormsThatDoNotFit) {
    std::vector<uint8_t> k(32, 1);
    auto good = serialise({keyAttr(k)});
    struct Case {
        const char* what;
        std::vector<uint8_t> form;
        int status;
    };
    auto withPadded = [&](uint32_t p) {
        auto f = good;
        f[8] = (uint8_t)p;
        return f;
    };
    auto withCount = [&](uint32_t n) {
        auto f = good;
        memcpy(f.data(), &n, 4);
        return f;
    };
    std::vector<Case> cases = {
        {"short count", {1, 0}, CP_INTERNAL_ERROR},
        {"count without headers", {1, 0, 0, 0, 2, 0x10}, CP_INTERNAL_ERROR},
        {"padded length for another value length", withPadded(24), CP_NOT_EQUAL},
        {"value beyond the input", withPadded(40), CP_INTERNAL_ERROR},
        {"huge count", withCount(0x40000000), CP_INTERNAL_ERROR},
        {"second header beyond the input", withCount(2), CP_INTERNAL_ERROR},
        {"value cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), CP_INTERNAL_ERROR},
    };
    for (const auto& c : cases) {
        uint32_t len = (uint32_t)c.form.size(), n = 99;
        CP_ATTRIBUTE* t = reinterpret_cast<CP_ATTRIBUTE*>(1);
        EXPECT_EQ(DeSerializeTemplate(c.form.data(), &len, &t, &n), c.status) << c.what;
        EXPECT_EQ(t, nullptr) << c.what;
    }
    // Empty input and a zero count are no template at all.
    for (std::vector<uint8_t> none : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0, 0, 0}}) {
        uint32_t len = (uint32_t)none.size(), n = 9;
        CP_ATTRIBUTE* t = nullptr;
        EXPECT_EQ(DeSerializeTemplate(none.data(), &len, &t, &n), CP_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(t, nullptr);
    }
}

TEST(Template, Template2KeyTakesTheFirstKeyOrWrappedKey) {
    std::vector<uint8_t> k(32, 5);
    CP_ATTRIBUTE other{};
    other.type = 1;
    CP_ATTRIBUTE wrapped = keyAttr(k);
    wrapped.type = CP_ATTR_WRAPPED_KEY;
    std::vector<CP_ATTRIBUTE> t = {other, wrapped};
    const void* v = nullptr;
    uint16_t len = 0, type = 0;
    ASSERT_EQ(template2key(t.data(), 2, &v, &len, &type), CP_OK);
    EXPECT_EQ(v, k.data());
    EXPECT_EQ(len, 32);
    EXPECT_EQ(type, CP_ATTR_KEY);
    t[1].value = nullptr;
    EXPECT_EQ(template2key(t.data(), 2, &v, &len, &type), CP_BAD_TEMPLATE);
    EXPECT_EQ(template2key(t.data(), 1, &v, &len, &type), CP_BAD_TEMPLATE);
}
