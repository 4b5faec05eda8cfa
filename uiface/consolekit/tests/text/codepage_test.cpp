// Code pages from LANG: output, formatted text and command-line arguments.
// The code page is fixed once per process, so each case runs the probe
// program under its own LANG; iconv is the oracle for the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt/support.h"

namespace {

// Ё lies outside the run of the other Russian letters in Unicode, so a conversion by a fixed
// offset would get it wrong.
const char* const kMixed = "Ёлка: Привет, world 42 №";

// The -1 values stay when the probe gives no result line, so such a run fails the comparisons.
struct ProbeResult {
    std::string output;  // what the call wrote
    int result = -1;     // its return value
    int status = -1;
};

// Locales of the test's own, made from the system's sources.
const std::string& localeDir() {
    // Made once, on first use, and shared by all probe runs of this process.
    static const std::string dir = [] {
        const std::string path = kt::makeTempDir("locales");
        // The first name is the charmap given to localedef, the second the directory name, which
        // LANG must match under LOCPATH.
        const char* const charmaps[][2] = {
            {"KOI8-R", "ru_RU.KOI8-R"},
            {"CP1251", "ru_RU.CP1251"},
            {"IBM866", "ru_RU.CP866"},  // Debian has no charmap named CP866
            {"ISO-8859-5", "ru_RU.ISO-8859-5"},
        };
        for (const auto& map : charmaps)
            (void)kt::run({"localedef", "-i", "ru_RU", "-f", map[0], path + "/" + map[1]});  // checked below
        return path;
    }();
    return dir;
}

ProbeResult probe(const char* lang, const std::vector<std::string>& args) {
    // LC_ALL and LC_CTYPE take precedence over LANG in setlocale, so they are removed with the
    // leading minus. A null lang removes LANG as well, which differs from setting it to an empty
    // value.
    std::vector<std::string> env = {"LOCPATH=" + localeDir(), "-LC_ALL", "-LC_CTYPE"};
    env.push_back(lang != nullptr ? std::string("LANG=") + lang : "-LANG");
    std::vector<std::string> argv = {CLICONV_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    const kt::CommandResult run = kt::runWithEnv(env, argv);
    ProbeResult r;
    r.status = run.status;
    // The last mark counts, so the same two characters inside the text do no harm. For example
    // "abcd>\n|5" gives the output "abcd>" and the result 5.
    const size_t bar = run.output.rfind("\n|");
    if (bar == std::string::npos) return r;
    r.output = run.output.substr(0, bar);
    r.result = std::stoi(run.output.substr(bar + 2));
    return r;
}

std::string iconvTo(const std::string& charset, const std::string& utf8) {
    const kt::CommandResult r = kt::run({"iconv", "-f", "UTF-8", "-t", charset}, utf8);
    EXPECT_EQ(r.status, 0) << "iconv to " << charset;
    return r.output;
}

TEST(CodePages, KoiPrintfWritesKoiBytesAndCountsThem) {
    // Six letters take 12 bytes in UTF-8 but 6 in KOI8-R, so the result shows that converted bytes
    // are counted.
    const ProbeResult r = probe("ru_RU.KOI8-R", {"printf", "Привет"});
    EXPECT_EQ(r.output, "\xF0\xD2\xC9\xD7\xC5\xD4");
    EXPECT_EQ(r.result, 6);
}

TEST(CodePages, EachCodePageGivesTheBytesOfIconv) {
    const struct {
        const char* lang;
        const char* charset;
    } cases[] = {
        {"ru_RU.CP1251", "CP1251"}, {"ru_RU.CP866", "CP866"},   {"ru_RU.ISO-8859-5", "ISO-8859-5"},
        {"ru_RU.KOI8-R", "KOI8-R"}, {"ru_RU.koi8-r", "KOI8-R"},  // names are compared without regard to case
        {"ru_RU.UTF-8", "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        std::string text = kMixed;
        if (std::string(c.charset) == "KOI8-R") text = "Ёлка: Привет, world 42";  // KOI8-R has no №
        // For the full text this is 24 bytes in a one-byte code page and 36 in UTF-8, where each
        // of the ten Cyrillic letters takes two bytes and № three.
        const std::string want = iconvTo(c.charset, text);
        const ProbeResult printed = probe(c.lang, {"printf", text});
        EXPECT_EQ(printed.output, want);
        EXPECT_EQ(printed.result, static_cast<int>(want.size()));
        const ProbeResult formatted = probe(c.lang, {"sprintf", text});
        EXPECT_EQ(formatted.output, want);
        EXPECT_EQ(formatted.result, static_cast<int>(want.size()));
    }
}

TEST(CodePages, NoCodePageInLangLeavesBytesUnchanged) {
    // In order: no LANG, a locale without a charset part, an unknown charset, and the plain C
    // locale.
    const char* const langs[] = {nullptr, "ru_RU", "ru_RU.XYZ", "C"};
    for (const char* lang : langs) {
        SCOPED_TRACE(lang != nullptr ? lang : "(unset)");
        const ProbeResult r = probe(lang, {"printf", kMixed});
        EXPECT_EQ(r.output, kMixed);
        EXPECT_EQ(r.result, static_cast<int>(std::string(kMixed).size()));
        const ProbeResult a = probe(lang, {"argv", kMixed});
        EXPECT_EQ(a.output, kMixed);
    }
}

TEST(CodePages, LangChangedAfterTheFirstConversionChangesNothing) {
    // Twice 12 bytes of UTF-8 make 24. If LANG were read again, the second call would write 6
    // bytes and the sum would be 18.
    const ProbeResult r = probe(nullptr, {"printf-relang", "Привет"});
    EXPECT_EQ(r.output, "ПриветПривет");
    EXPECT_EQ(r.result, 24);
}

TEST(CodePages, ArgumentsArriveInUtf8) {
    // The other direction: the argument is passed as raw bytes of the code page and comes back as
    // UTF-8.
    const ProbeResult cp1251 = probe("ru_RU.CP1251", {"argv", "\xCF\xF0\xE8\xE2\xE5\xF2"});
    EXPECT_EQ(cp1251.output, "Привет");
    const ProbeResult koi = probe("ru_RU.KOI8-R", {"argv", "\xF0\xD2\xC9\xD7\xC5\xD4"});
    EXPECT_EQ(koi.output, "Привет");
}

TEST(CodePages, TextThatCannotBeConvertedIsKeptAsItIs) {
    // KOI8-R has no №; invalid UTF-8 converts to nothing.
    const char* const texts[] = {"Привет №", "ab\xD0"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const ProbeResult printed = probe("ru_RU.KOI8-R", {"printf", text});
        EXPECT_EQ(printed.output, text);
        EXPECT_EQ(printed.result, static_cast<int>(std::string(text).size()));
        // The two calls fail differently: printf writes the original bytes and counts them, while
        // sprintf returns 0 and does not touch its output string.
        const ProbeResult formatted = probe("ru_RU.KOI8-R", {"sprintf", text});
        EXPECT_EQ(formatted.output, "untouched");
        EXPECT_EQ(formatted.result, 0);
    }
    // An argument that is no CP1251 text stays unconverted: 0x98 has no character.
    const ProbeResult arg = probe("ru_RU.CP1251", {"argv", "a\x98z"});
    EXPECT_EQ(arg.output, "a\x98z");
}

TEST(CodePages, EmptyFormatResultLeavesTheOutputUntouched) {
    // An empty text gives the same 0 and untouched output as a failed conversion, so the result
    // alone does not tell them apart.
    const ProbeResult r = probe("ru_RU.KOI8-R", {"sprintf", ""});
    EXPECT_EQ(r.output, "untouched");
    EXPECT_EQ(r.result, 0);
}

TEST(CodePages, CharacterTypeLocaleComesFromLang) {
    // setlocale reports these names only if the locale could be loaded, so this case also shows
    // that localeDir built them.
    EXPECT_EQ(probe("ru_RU.KOI8-R", {"ctype"}).output, "ru_RU.KOI8-R");
    EXPECT_EQ(probe("ru_RU.CP866", {"ctype"}).output, "ru_RU.CP866");
    EXPECT_EQ(probe(nullptr, {"ctype"}).output, "C");
}

TEST(CodePages, NprintfCutsTheConvertedBytes) {
    // The mark takes the last byte of the width and appears only when text is cut: width 5 leaves
    // four letters and ">", while width 8 fits all eight without a mark. In the last case the cut
    // falls inside a letter: two bytes of П, the first byte of р, then the mark.
    const struct {
        const char* lang;
        unsigned width;
        const char* text;
        const char* printed;
        int result;
    } cases[] = {
        {nullptr, 5, "abcdefgh", "abcd>", 5},
        {nullptr, 8, "abcdefgh", "abcdefgh", 8},
        {nullptr, 20, "abcdefgh", "abcdefgh", 8},
        {nullptr, 1, "abcdefgh", ">", 1},
        {nullptr, 0, "abcdefgh", "", 0},
        // Bytes of the terminal's code page, not characters: KOI8-R has one per letter.
        {"ru_RU.KOI8-R", 4, "Привет", "\xF0\xD2\xC9>", 4},
        {nullptr, 4, "Привет", "\xD0\x9F\xD1>", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
        const ProbeResult r = probe(c.lang, {"nprintf", std::to_string(c.width), ">", c.text});
        EXPECT_EQ(r.output, c.printed);
        EXPECT_EQ(r.result, c.result);
    }
}

}  // namespace
