// .lng dictionary readers: result codes, byte order, and bounds of offsets.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "textkit/lngloader.h"
#include "textkit/utf8file.h"

namespace {

const uint32_t kStamp = 0x12345678;

// A dictionary file built field by field; each field can be spoiled by a case.
struct LngImage {
    bool swapped = false;
    uint32_t zero = 0, magic = LOC_FILE_MAGIC, version = 1, encoding = 8, stamp = kStamp;
    std::vector<std::string> texts = {"alpha", "beta", ""};
    int32_t count = -1;             // -1: the number of texts
    int32_t blobSize = -1;          // -1: the real size
    std::vector<uint32_t> offsets;  // empty: the real offsets
    std::string blob;               // empty: the real blob
    size_t cut = 0;                 // bytes to drop at the end

    std::string build() const {
        std::string b, file;
        std::vector<uint32_t> offs;
        for (const std::string& t : texts) {
            offs.push_back(static_cast<uint32_t>(b.size()));
            b += t;
            b += '\0';
        }
        if (!blob.empty()) b = blob;
        if (!offsets.empty()) offs = offsets;
        auto put = [&](uint32_t w) {
            if (swapped) w = __builtin_bswap32(w);
            file.append(reinterpret_cast<const char*>(&w), 4);
        };
        put(zero);
        put(magic);  // as the writing machine holds it, like every other field
        put(version);
        put(encoding);
        put(stamp);
        int32_t n = count >= 0 ? count : static_cast<int32_t>(texts.size());
        put(static_cast<uint32_t>(n));
        if (n > 0) {
            put(static_cast<uint32_t>(blobSize >= 0 ? blobSize : static_cast<int32_t>(b.size())));
            for (uint32_t o : offs) put(o);
            file += b;
        }
        return file.substr(0, cut >= file.size() ? 0 : file.size() - cut);
    }
};

FILE* openImage(const std::string& bytes) {
    std::string path = kt::makeTempDir("lng") + "/d.lng";
    kt::writeFile(path, bytes);
    return fopen(path.c_str(), "rb");
}

int loadId(IDLocLoader& loader, const LngImage& image, int32_t count = 3) {
    FILE* f = openImage(image.build());
    IDLocLoader::Localization record = {count, 8, kStamp};
    int rc = loader.load(f, record);
    fclose(f);
    return rc;
}

TEST(LngLoader, NativeAndSwappedOrder) {
    for (bool swapped : {false, true}) {
        LngImage image;
        image.swapped = swapped;
        std::string file = image.build();
        EXPECT_EQ(file.substr(4, 4), swapped ? "RLCL" : "LCLR");
        IDLocLoader loader;
        ASSERT_EQ(loadId(loader, image), LOC_LOADED) << swapped;
        EXPECT_STREQ(loader.text(0), "alpha");
        EXPECT_STREQ(loader.text(1), "beta");
        EXPECT_STREQ(loader.text(2), "");
        EXPECT_EQ(loader.text(3), nullptr);
        EXPECT_EQ(loader.text(-1), nullptr);
    }
}

TEST(LngLoader, ResultCodes) {
    struct Case {
        const char* what;
        void (*spoil)(LngImage&);
        int32_t recordCount;
        int expected;
    } cases[] = {
        {"first word 1",
         [](LngImage& i) {
             i.zero = 1;
             i.magic = 0;
         },
         3, LOC_INVALID},
        {"unknown magic", [](LngImage& i) { i.magic = 0x41424344; }, 3, LOC_INVALID},
        {"version 2", [](LngImage& i) { i.version = 2; }, 3, LOC_BAD_VERSION},
        {"encoding 7", [](LngImage& i) { i.encoding = 7; }, 3, LOC_BAD_ENCODING},
        {"stamp before count", [](LngImage& i) { i.stamp = 1; }, 4, LOC_BAD_STAMP},
        {"count differs", [](LngImage&) {}, 4, LOC_INVALID},
        {"blob size 0", [](LngImage& i) { i.blobSize = 0; }, 3, LOC_INVALID},
        {"offset beyond blob",
         [](LngImage& i) {
             i.offsets = {0, 6, 500};
         },
         3, LOC_INVALID},
        {"offset at blob end",
         [](LngImage& i) {
             i.offsets = {0, 6, 12};
         },
         3, LOC_INVALID},
        {"text without NUL",
         [](LngImage& i) {
             i.blob = std::string("alpha\0betaX", 11);
             i.offsets = {0, 6, 7};
         },
         3, LOC_INVALID},
        {"cut in header", [](LngImage& i) { i.cut = 40; }, 3, LOC_READ_ERROR},
        {"cut in offsets", [](LngImage& i) { i.cut = 13; }, 3, LOC_READ_ERROR},
        {"cut in blob", [](LngImage& i) { i.cut = 1; }, 3, LOC_READ_ERROR},
        {"empty file", [](LngImage& i) { i.cut = 1000; }, 3, LOC_READ_ERROR},
    };
    for (const Case& c : cases) {
        LngImage image;
        c.spoil(image);
        IDLocLoader loader;
        EXPECT_EQ(loadId(loader, image, c.recordCount), c.expected) << c.what;
        EXPECT_FALSE(loader.loaded()) << c.what;
    }
}

TEST(LngLoader, FailedLoadKeepsPreviousTexts) {
    IDLocLoader loader;
    ASSERT_EQ(loadId(loader, LngImage()), LOC_LOADED);
    LngImage cut;
    cut.texts = {"one", "two", "three"};
    cut.cut = 2;
    EXPECT_EQ(loadId(loader, cut), LOC_READ_ERROR);
    EXPECT_STREQ(loader.text(1), "beta");
    LngImage next;
    next.texts = {"one", "two", "three"};
    EXPECT_EQ(loadId(loader, next), LOC_LOADED);
    EXPECT_STREQ(loader.text(2), "three");
}

TEST(LngLoader, CountZero) {
    LngImage image;
    image.texts.clear();
    std::string file = image.build();
    EXPECT_EQ(file.size(), 24u);  // header only, no blob size
    IDLocLoader loader;
    EXPECT_EQ(loadId(loader, image, 0), LOC_LOADED);
    EXPECT_FALSE(loader.loaded());
}

TEST(LngLoader, ProgramVariables) {
    static const char* first = "built-in 1";
    static const char* second = "built-in 2";
    static const char** const slots[] = {&first, nullptr, &second};
    CCLocLoader::Localization record = {3, 8, kStamp, slots};
    LngImage image;
    image.swapped = true;
    {
        CCLocLoader loader;
        FILE* f = openImage(image.build());
        ASSERT_EQ(loader.load(f, record), LOC_LOADED);
        fclose(f);
        EXPECT_STREQ(first, "alpha");
        EXPECT_STREQ(second, "");

        LngImage bad;
        bad.stamp = 9;
        f = openImage(bad.build());
        EXPECT_EQ(loader.load(f, record), LOC_BAD_STAMP);
        fclose(f);
        EXPECT_STREQ(first, "alpha");
        first = "built-in 1";  // the variables may not be read after the loader is gone
        second = "built-in 2";
    }
}

TEST(LngLoader, SwapInt) {
    uint32_t v = 0x11223344;
    EXPECT_EQ(swapInt(v, false), 0x11223344u);
    EXPECT_EQ(swapInt(v, true), 0x44332211u);
    EXPECT_EQ(v, 0x44332211u);
}

// The dictionary writer's output is read back by the reader.
TEST(LngLoader, WriterOutputLoads) {
    std::string dir = kt::makeTempDir("lngbuild");
    kt::writeFile(dir + "/in.txt", "# comment\n1\tsecond\\ttab\n0\tfirst\\nline\n\n2\t%s and %d\n");
    kt::CommandResult r =
        kt::run({LNGBUILD_PATH, "--stamp", "0x12345678", "--count", "3", dir + "/in.txt", dir + "/out.lng"});
    ASSERT_EQ(r.status, 0);
    IDLocLoader loader;
    UTF8File file(false);
    ASSERT_TRUE(file.open((dir + "/out.lng").c_str(), UTF8File::READ));
    IDLocLoader::Localization record = {3, 8, kStamp};
    ASSERT_EQ(loader.load(file, record), LOC_LOADED);
    EXPECT_STREQ(loader.text(0), "first\nline");
    EXPECT_STREQ(loader.text(1), "second\ttab");
    EXPECT_STREQ(loader.text(2), "%s and %d");

    kt::writeFile(dir + "/gap.txt", "0\ta\n2\tc\n");
    EXPECT_NE(kt::run({LNGBUILD_PATH, "--stamp", "1", "--count", "3", dir + "/gap.txt", dir + "/gap.lng"}).status, 0);
}

}  // namespace
