// The console views' whole outputs against golden files, each layout printed
// by the probe program under the code page its case names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Case {
    const char* layout;
    const char* lang;
    const char* golden;
};

const Case kCases[] = {
    {"narrow", "ru_RU.UTF-8", "narrow.txt"},
    {"wrapping", "ru_RU.UTF-8", "wrapping.txt"},
    {"newlines", "ru_RU.UTF-8", "newlines.txt"},
    {"short_rows", "ru_RU.UTF-8", "short_rows.txt"},
    {"details", "ru_RU.UTF-8", "details.txt"},
    {"details_empty", "ru_RU.UTF-8", "details_empty.txt"},
    {"list", "ru_RU.UTF-8", "list.txt"},
    {"line", "ru_RU.UTF-8", "line.txt"},
    {"cyrillic", "ru_RU.UTF-8", "cyrillic_utf8.txt"},
    {"cyrillic", "ru_RU.KOI8-R", "cyrillic_koi8r.txt"},
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string runProbe(const Case& c) {
    const std::string command = std::string("LANG=") + c.lang + " " + VIEWS_PROBE + " " + c.layout;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no probe>";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) out += "<probe status " + std::to_string(status) + ">";
    return out;
}

TEST(ConsoleViews, WholeOutputsMatchTheirGoldenFiles) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.layout) + " under " + c.lang);
        const std::string golden = readFile(std::string(GOLDEN_DIR) + "/" + c.golden);
        ASSERT_FALSE(golden.empty()) << c.golden;
        EXPECT_EQ(golden, runProbe(c));
    }
}

}  // namespace
