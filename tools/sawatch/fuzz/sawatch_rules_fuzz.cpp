// libFuzzer target: rule words of the monitor's test area from arbitrary
// bytes (words split at blanks and NULs). Each list is built, or refused with
// one of the seven messages or silently; a built list is evaluated over a few
// records. A broken rule must never crash or print anything else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_area.h"

namespace {

const char* const kMessages[] = {
    "Test validator: bad field[",  // operation and etalon of a compact piece
    "Test validator: expected .and. | .or.\n",
    "Test validator: incomplete rule\n",
    "Test validator: bad rule: ",
    "Test validator: bad etalon value in rule: ",
    "Test validator: expected and | or\n",
};

bool knownMessage(const std::string& text) {
    for (const char* message : kMessages) {
        if (text.compare(0, strlen(message), message) == 0) return text.back() == '\n';
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == ' ' || c == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);

    char* text = nullptr;
    size_t length = 0;
    FILE* capture = open_memstream(&text, &length);
    if (capture == nullptr) return 0;
    FILE* saved = stdout;
    stdout = capture;
    testarea::Rules rules;
    const bool ok = MON::createValidators<testarea::Validators>(words, rules);
    fflush(capture);
    stdout = saved;
    fclose(capture);
    const std::string printed(text, length);
    free(text);

    if (ok && !printed.empty()) abort();                             // built, yet a message
    if (!ok && !printed.empty() && !knownMessage(printed)) abort();  // not one of the seven

    testarea::Record records[3];
    records[1].text = "Фильтр ЁЛКА one";
    records[1].counter = 16;
    records[1].level = 3;
    records[2].text.assign(reinterpret_cast<const char*>(data), size);
    records[2].counter = UINT64_MAX;
    for (const testarea::Record& record : records) (void)MON::evaluateRules<testarea::Record>(rules, record);
    return 0;
}
