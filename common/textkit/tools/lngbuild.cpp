// Builds a .lng dictionary from a text list.
//   lngbuild --stamp <number> --count <n> <input.txt> <output.lng>
// Input: one text per line as "<id><TAB><text>", every id 0..n-1 exactly once;
// empty lines and lines starting with "#" are skipped; in a text, \n, \t and \\ are
// escapes. The file is written in this machine's byte order.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: lngbuild --stamp <number> --count <n> <input.txt> <output.lng>\n");
    return 2;
}

bool unescape(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            default: return false;
        }
    }
    return true;
}

void putWord(std::string& file, uint32_t word) { file.append(reinterpret_cast<const char*>(&word), 4); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || strcmp(argv[1], "--stamp") != 0 || strcmp(argv[3], "--count") != 0) return usage();
    char* end = nullptr;
    errno = 0;
    unsigned long long stamp = strtoull(argv[2], &end, 0);
    if (errno != 0 || *end != 0 || stamp > UINT32_MAX) return usage();
    long count = strtol(argv[4], &end, 10);
    if (*end != 0 || count < 0 || count > 1000000) return usage();

    std::ifstream input(argv[5]);
    if (!input) {
        fprintf(stderr, "lngbuild: cannot open %s\n", argv[5]);
        return 1;
    }
    std::vector<std::string> texts(count);
    std::vector<bool> seen(count, false);
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        std::string number_text = tab != std::string::npos ? line.substr(0, tab) : std::string();
        long id = strtol(number_text.c_str(), &end, 10);
        if (number_text.empty() || *end != 0 || id < 0 || id >= count || seen[id] ||
            !unescape(line.substr(tab + 1), texts[id])) {
            fprintf(stderr, "lngbuild: %s:%d: bad line\n", argv[5], number);
            return 1;
        }
        seen[id] = true;
    }
    for (long id = 0; id < count; ++id)
        if (!seen[id]) {
            fprintf(stderr, "lngbuild: %s: text %ld is missing\n", argv[5], id);
            return 1;
        }

    std::string blob;
    std::vector<uint32_t> offsets;
    for (const std::string& text : texts) {
        offsets.push_back(static_cast<uint32_t>(blob.size()));
        blob += text;
        blob += '\0';
    }
    std::string file;
    for (uint32_t word : {0u, 0x524C434Cu, 1u, 8u, static_cast<uint32_t>(stamp), static_cast<uint32_t>(count)})
        putWord(file, word);
    if (count > 0) {
        putWord(file, static_cast<uint32_t>(blob.size()));
        for (uint32_t offset : offsets) putWord(file, offset);
        file += blob;
    }
    std::ofstream output(argv[6], std::ios::binary | std::ios::trunc);
    output.write(file.data(), static_cast<std::streamsize>(file.size()));
    output.close();
    if (!output) {
        fprintf(stderr, "lngbuild: cannot write %s\n", argv[6]);
        return 1;
    }
    return 0;
}
