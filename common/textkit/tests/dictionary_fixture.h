// Dictionaries for the message tests: texts written as a native-order .lng
// file and loaded through the loader's own reading path.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "textkit/lngloader.h"
#include "textkit/locmodule.h"

namespace textkit_test {

// A native-order dictionary file of the given texts.
inline std::string dictionaryBytes(const std::vector<std::string>& texts, uint32_t stamp) {
    std::string blob, file;
    std::vector<uint32_t> offsets;
    for (const std::string& t : texts) {
        offsets.push_back(static_cast<uint32_t>(blob.size()));
        blob += t;
        blob += '\0';
    }
    auto put = [&](uint32_t w) { file.append(reinterpret_cast<const char*>(&w), 4); };
    for (uint32_t w : {0u, static_cast<uint32_t>(LOC_FILE_MAGIC), 1u, 8u, stamp, static_cast<uint32_t>(texts.size()),
                       static_cast<uint32_t>(blob.size())})
        put(w);
    for (uint32_t o : offsets) put(o);
    return file + blob;
}

inline void loadTexts(IDLocLoader& loader, const std::vector<std::string>& texts) {
    std::string path = kt::makeTempDir("dict") + "/t.lng";
    kt::writeFile(path, dictionaryBytes(texts, 77));
    FILE* f = fopen(path.c_str(), "rb");
    IDLocLoader::Localization record = {static_cast<int32_t>(texts.size()), 8, 77};
    ASSERT_EQ(loader.load(f, record), LOC_LOADED);
    fclose(f);
}

}  // namespace textkit_test
