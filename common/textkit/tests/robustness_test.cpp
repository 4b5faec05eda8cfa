// Malformed input of every reader ends in its own error, never outside its buffers
// (the sanitizer build turns any stray read into a failure here).
#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "textkit/lngloader.h"
#include "textkit/mldoc.h"
#include "textkit/ttt.h"

namespace {

// Documents of markup-heavy random bytes, each held in a buffer of its exact size.
TEST(Robustness, MarkupReader) {
    std::mt19937 rng(20261216);
    const std::string alphabet = "<>/?!-=\"' \t\r\nab:&;\x01\x80";
    for (int n = 0; n < 20000; ++n) {
        std::string text(rng() % 40, ' ');
        for (char& c : text) c = alphabet[rng() % alphabet.size()];
        MLDoc doc;
        doc.load(n % 2 ? "doc" : nullptr, text.data(), text.size());
        try {
            MLDoc::Token token;
            MLDoc::ChildIterator children(doc, token);
            while (children()) {
                MLDoc::Attribute attribute;
                while (doc.attribute(token, attribute)) {
                    ChArr value;
                    doc.convertEscape(attribute.value(), value);
                }
                if (token.opening && !token.closed) doc.content(token);
            }
        } catch (const TTT& e) {
            ChArr out;
            e.makeMulti(out);
            EXPECT_FALSE(out.empty());
        }
    }
}

// Single-byte changes and cuts of a valid dictionary.
TEST(Robustness, DictionaryReader) {
    std::string blob = std::string("one\0two\0three", 14);
    std::string file;
    auto put = [&](uint32_t w) { file.append(reinterpret_cast<const char*>(&w), 4); };
    for (uint32_t w : {0u, 0x524C434Cu, 1u, 8u, 5u, 3u, 14u, 0u, 4u, 8u}) put(w);
    file += blob;
    std::mt19937 rng(7);
    IDLocLoader::Localization record = {3, 8, 5};
    for (int n = 0; n < 3000; ++n) {
        std::string spoiled = file;
        if (n % 3 == 0)
            spoiled.resize(rng() % file.size());
        else
            spoiled[rng() % spoiled.size()] = static_cast<char>(rng());
        if (spoiled.empty()) continue;
        FILE* f = fmemopen(&spoiled[0], spoiled.size(), "rb");
        ASSERT_NE(f, nullptr);
        IDLocLoader loader;
        int rc = loader.load(f, record);
        fclose(f);
        EXPECT_GE(rc, 0);
        EXPECT_LE(rc, 7);
        for (int id = 0; rc == 0 && id < 3; ++id) EXPECT_NE(loader.text(id), nullptr);
    }
}

// Random message bags render or throw Bag::Exception.
TEST(Robustness, MessageRenderer) {
    std::mt19937 rng(3);
    const int32_t words[] = {-2, -1, 0, 1, 3, 4, 5, 99999, 100000, 0x25640000};
    for (int n = 0; n < 5000; ++n) {
        Bag bag;
        int parts = static_cast<int>(rng() % 8);
        for (int i = 0; i < parts; ++i) {
            if (rng() % 3 == 0)
                bag.putString("%s%d%i%u%%");
            else
                bag.putWord(words[rng() % 10]);
        }
        try {
            ChArr out;
            TTT(bag).makeMulti(out);
        } catch (const Bag::Exception&) {
        }
    }
}

}  // namespace
