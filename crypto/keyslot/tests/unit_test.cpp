// The module's pure helpers: serial numbers, fixed-width text fields, media
// kinds and the settings reader.
#include <gtest/gtest.h>

#include "kt/support.h"
#include "util_funcs.h"
#include "zive_stuff.h"

namespace {

std::string Serial(void (*fn)(char*, const char*), const char* text) {
    char s[16];
    fn(s, text);
    return std::string(s, 16);
}

std::string Fill(size_t width, const char* text) {
    std::string field(width, '?');
    snprintf_fill(&field[0], width, '.', text);
    return field;
}

PKCS11Params Load(const std::string& text, const std::string& section = "CryptoPro") {
    const std::string path = kt::makeTempDir("cfg") + "/pkcs11.cfg";
    if (!text.empty()) kt::writeFile(path, text);
    PKCS11Params p;
    p.load(path, section);
    return p;
}

}  // namespace

TEST(SerialNumbers, FromUniqueNames) {
    const struct {
        const char* unique;
        const char* serial;
    } rows[] = {
        {"SCARD\\rutoken_lt_1a2b3c4d\\0A00", "1a2b3c4d        "},    // word, word, serial
        {"SCARD\\card_1a2b3c4d\\name", "1a2b3c4d        "},          // one underscore
        {"SCARD\\card_0123456789abcdefXYZ\\c", "0123456789abcdef"},  // cut to 16
        {"HDIMAGE\\alpha", "16c6078616      "},                      // no underscore: hex of the name
        {"HDIMAGE\\abcdefghij", "1626364656667686"},                 // first eight characters
        {"plain", "07c61696e6      "},                               // no backslash: the whole text
    };
    for (const auto& r : rows) EXPECT_EQ(Serial(extract_serial, r.unique), r.serial) << r.unique;
    EXPECT_EQ(Serial(determined_SN, "x\\AB"), "1424            ");
}

TEST(TextFields, CutAtCharacterBoundaries) {
    EXPECT_EQ(Fill(8, "abc"), "abc.....");
    EXPECT_EQ(Fill(4, "abcdef"), "abcd");
    // Eighth byte the first of a two-byte character: seven bytes and one fill.
    EXPECT_EQ(Fill(8, "abcdefg\xd0\x96z"), "abcdefg.");
    // The character ends exactly at the field's end.
    EXPECT_EQ(Fill(8, "abcdef\xd0\x96z"), "abcdef\xd0\x96");
    // A three-byte character that does not fit is left out whole.
    EXPECT_EQ(Fill(8, "abcdef\xe2\x82\xac"), "abcdef..");
    EXPECT_EQ(Fill(3, "\xe2\x82\xac\xe2\x82\xac"), "\xe2\x82\xac");
}

TEST(MediaTypes, ByReaderName) {
    EXPECT_EQ(get_media_type_from_reader("HDIMAGE"), MEDIA_HDIMAGE);
    EXPECT_EQ(get_media_type_from_reader("hdimage\\x"), MEDIA_HDIMAGE);
    EXPECT_EQ(get_media_type_from_reader("REGISTRY"), MEDIA_REGISTRY);
    EXPECT_EQ(get_media_type_from_reader("FAT12_0"), MEDIA_FAT12);
    EXPECT_EQ(get_media_type_from_reader("FLASH2"), MEDIA_FLASH);
    EXPECT_EQ(get_media_type_from_reader("Card Reader 1"), MEDIA_SCARD);
}

TEST(Settings, KeysAreReadInTheirFixedOrder) {
    // delayed written after debug comes too late: it keeps its default, while
    // debug is the next parameter line when its turn comes.
    PKCS11Params p = Load("[CryptoPro]\ndebug=1\ndelayed=1\n");
    EXPECT_TRUE(p.debug);
    EXPECT_FALSE(p.delayed);
    EXPECT_TRUE(p.read_removable);
    EXPECT_TRUE(p.enum_slots_on_init);
    // No file, or no section: nothing changes (read_removable starts off).
    EXPECT_FALSE(Load("").read_removable);
    EXPECT_FALSE(Load("[Other]\nread_removable=1\n").read_removable);
    // A section without keys gives the section defaults.
    EXPECT_TRUE(Load("[CryptoPro]\n").read_removable);
    // Hexadecimal counts; a later repetition of the section overrides.
    p = Load("[CryptoPro]\ndelayed=0x10\n[CryptoPro]\ndelayed=0\nenum_slots_on_init=0\n");
    EXPECT_FALSE(p.delayed);
    EXPECT_FALSE(p.enum_slots_on_init);
    EXPECT_TRUE(Load("[CryptoPro]\ndelayed=0x10\n").delayed);
    // A word ends the reading: what came before stays.
    p = Load("[CryptoPro]\ndelayed=1\nenum_slots_on_init=yes\ndebug=1\n");
    EXPECT_TRUE(p.delayed);
    EXPECT_TRUE(p.enum_slots_on_init);
    EXPECT_FALSE(p.debug);
    // The section of a user's key sets names the user.
    EXPECT_TRUE(Load("[CryptoPro (ann)]\ndebug=1\n", "CryptoPro (ann)").debug);
}

TEST(Settings, KeyGenerationPinAndSeedKey) {
    PKCS11Params p = Load(
        "[CryptoPro]\ndelayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=1\n"
        "keygen_pin=24681357\nseed_wrap_key=" +
        std::string(64, 'a') + "\n");
    EXPECT_EQ(p.keygen_pin, "24681357");
    EXPECT_EQ(p.seed_wrap[0], 0xaa);
    EXPECT_EQ(p.seed_wrap[31], 0xaa);
    PKCS11Params d = Load("[CryptoPro]\n");
    EXPECT_EQ(d.keygen_pin, "00000000");
    EXPECT_EQ(d.seed_wrap[0], PKCS11Params().seed_wrap[0]);
    // A value that is no 32-byte key leaves the default.
    EXPECT_EQ(Load("[CryptoPro]\nseed_wrap_key=abcd\n").seed_wrap[1], PKCS11Params().seed_wrap[1]);
}

TEST(Loader, ASecondLoadUnloadsAndTheNamesStay) {
    ASSERT_EQ(zive_stuff_init(0), 1);
    EXPECT_NE(capi_handle, nullptr);
    EXPECT_NE(CAPI.CryptReleaseContext, nullptr);
    // Loading again while loaded: refused, and the library is gone.
    EXPECT_EQ(zive_stuff_init(0), 0);
    EXPECT_EQ(capi_handle, nullptr);
    EXPECT_EQ(CAPI.CryptAcquireContextA, nullptr);
    EXPECT_EQ(CAPI.CryptReleaseContext, nullptr);
    EXPECT_EQ(zive_stuff_fini(), 0);
    // The loader still knows the providers it chose.
    ASSERT_TRUE(LoaderProvider::Instance().isLoaded(75));
    EXPECT_EQ(LoaderProvider::Instance().get(75).type, 75u);
    EXPECT_FALSE(LoaderProvider::Instance().get(75).name.empty());
    EXPECT_EQ(LoaderProvider::Instance().get(12345).type, 0xffffffffu);
    ASSERT_EQ(zive_stuff_init(0), 1);
    EXPECT_EQ(zive_stuff_fini(), 0);  // dlclose's result
}
