// The SA views' whole outputs against golden files: the table, details, list
// and line forms of one fixture set (an IKEv1 and an IKEv2 SA, an AH+ESP and
// an ESP+IPComp bundle), printed by the probe program under UTF-8,
// and the details in Russian under KOI8-R.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string runProbe(const char* form, const char* lang) {
    const std::string command = std::string("LANG=") + lang + " TZ=UTC " + SA_VIEWS_PROBE + " " + form;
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

TEST(SaViews, WholeOutputsMatchTheirGoldenFiles) {
    // The Russian details on a KOI8-R terminal, whose letters are one byte
    // each as the column widths count them.
    const struct {
        const char *form, *lang, *golden;
    } cases[] = {
        {"table", "ru_RU.UTF-8", "table.txt"},
        {"details", "ru_RU.UTF-8", "details.txt"},
        {"list", "ru_RU.UTF-8", "list.txt"},
        {"line", "ru_RU.UTF-8", "line.txt"},
        {"russian", "ru_RU.KOI8-R", "russian_koi8r.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        const std::string golden = readFile(std::string(GOLDEN_DIR) + "/" + c.golden);
        ASSERT_FALSE(golden.empty()) << c.golden;
        EXPECT_EQ(golden, runProbe(c.form, c.lang));
    }
}

}  // namespace
