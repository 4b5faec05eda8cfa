// Code-page transcoding, checked byte by byte against iconv(1).
#include <gtest/gtest.h>
#include <widgetkit/etranscoder.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kt/support.h"

namespace {

QString transcode(const ETranscoder& t, const std::string& bytes) {
    return t.doTranscode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

TEST(Transcoder, EveryByteOfTheCyrillicCodePagesAsIconvReadsIt) {
    KT_REQUIRE_PROGRAM("iconv");
    struct Page {
        codepage_t page;
        const char* name;
    };
    for (const Page& p : {Page{1251, "CP1251"}, Page{7, "KOI8-R"}, Page{8, "CP866"}, Page{5, "ISO8859-5"}}) {
        // One byte per line; -c leaves a rejected byte's line empty.
        std::string input;
        std::vector<int> order;
        for (int b = 0; b < 256; ++b) {
            if (b == '\n') continue;
            input += static_cast<char>(b);
            input += '\n';
            order.push_back(b);
        }
        kt::CommandResult oracle = kt::run({"iconv", "-c", "-f", p.name, "-t", "UTF-8"}, input);
        std::vector<std::string> lines;
        std::istringstream stream(oracle.output);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), order.size()) << p.name;

        ETranscoder t;
        t.setEncoding(p.page);
        int rejected = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            const std::string byte(1, static_cast<char>(order[i]));
            const QString expected = lines[i].empty()
                                         ? QString::fromUtf8(byte.data(), 1)  // decoded as it stands
                                         : QString::fromUtf8(lines[i].data(), static_cast<int>(lines[i].size()));
            rejected += lines[i].empty();
            EXPECT_EQ(transcode(t, byte), expected) << p.name << " byte " << order[i];
        }
        if (p.page == 1251) {
            EXPECT_GE(rejected, 1) << "iconv rejects CP1251 0x98";
            EXPECT_EQ(transcode(t, "\x98"), QString(QChar(0xFFFD)));
        }
    }
}

TEST(Transcoder, Utf8AndSwitchingBack) {
    ETranscoder t;
    EXPECT_EQ(t.encoding(), 6);
    EXPECT_EQ(transcode(t, "plain, \xd0\xb6"), QString::fromUtf8("plain, ж"));
    t.setEncoding(1251);
    EXPECT_EQ(transcode(t, "\xC0"), QString(QChar(0x0410)));
    EXPECT_EQ(transcode(t, "\xCF\xF0\xE8\xE2\xE5\xF2"), QString::fromUtf8("Привет"));
    t.setEncoding(1251);  // the same page again changes nothing
    EXPECT_EQ(transcode(t, "\xC0"), QString(QChar(0x0410)));
    t.setEncoding(6);
    EXPECT_EQ(transcode(t, "\xC0"), QString(QChar(0xFFFD)));
    t.setEncoding(2);  // UCS-2BE: two bytes a character
    EXPECT_EQ(transcode(t, std::string("\x04\x10\x00\x41", 4)), QString::fromUtf8("АA"));
    EXPECT_EQ(transcode(t, "A"), "A") << "a cut character is decoded as UTF-8";
    for (codepage_t page : {6, 1251, 7, 8, 5, 1, 2, 3, 4}) {
        t.setEncoding(page);
        EXPECT_TRUE(t.doTranscode("", 0).isEmpty()) << page;
    }
}

TEST(Transcoder, ConcurrentSwitchingAndConverting) {
    ETranscoder t;
    const QString allowed[] = {QString(QChar(0x0410)), QString(QChar(0x044E)), QString(QChar(0xFFFD))};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, switches{0};
    // Converters do a fixed amount of work, and go on until the switchers have changed the page
    // often (on a loaded machine the switchers may start only after that work is done).
    std::vector<std::thread> converters, switchers;
    for (int i = 0; i < 2; ++i)
        switchers.emplace_back([&, i] {
            const codepage_t pages[] = {1251, 7, 6};
            for (int n = i; !stop.load(); ++n, ++switches) t.setEncoding(pages[n % 3]);
        });
    for (int i = 0; i < 2; ++i)
        converters.emplace_back([&] {
            for (int n = 0; n < 3000 || switches.load() < 1000; ++n) {
                QString s = t.doTranscode("\xC0", 1);
                if (s != allowed[0] && s != allowed[1] && s != allowed[2]) ++bad;
            }
        });
    for (std::thread& c : converters) c.join();
    stop = true;
    for (std::thread& s : switchers) s.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(switches.load(), 0);
}

}  // namespace
