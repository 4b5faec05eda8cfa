// Malformed input of every reader ends in its own error, never outside its buffers
// (the sanitizer build turns any stray read into a failure here).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "dictionary_fixture.h"
#include "textkit/lngloader.h"
#include "textkit/mldoc.h"
#include "textkit/ttt.h"

using textkit_test::loadTexts;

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

// Random messages built from known parts: whole, each renders to the text its
// parts make; cut anywhere, the rendering stops or throws Bag::Exception with
// a prefix of that text at least as long as the parts before the cut; with a
// part's leading word spoiled, exactly the parts before it are rendered. The
// bag's cursor is where it was on every path.
TEST(Robustness, MessageRenderer) {
    IDLocLoader loader;
    loadTexts(loader, {"<%s>", "%d", "%u!", "[%i]", "plain", "100%%"});
    const IDLocLoader* table[LOC_DICT_COUNT] = {&loader, &loader, &loader, &loader, &loader};
    std::mt19937 rng(3);
    const std::string alphabet = "ab %sdiu\t\n\x80";
    auto randomText = [&] {
        std::string text(rng() % 6, ' ');
        for (char& c : text) c = alphabet[rng() % alphabet.size()];
        return text;
    };
    const int32_t numbers[] = {0, 1, -1, 99999, 100000, INT32_MIN, INT32_MAX};

    for (int n = 0; n < 3000; ++n) {
        Bag bag;
        std::string expected;
        std::vector<int> partStart;        // byte offset of each part's leading word
        std::vector<size_t> expectedUpTo;  // expected text length before each part
        const int parts = static_cast<int>(rng() % 6);
        for (int i = 0; i < parts; ++i) {
            // Words are aligned to 4 bytes: a part starts where its first word lands.
            partStart.push_back((bag.size() + 3) / 4 * 4);
            expectedUpTo.push_back(expected.size());
            const unsigned kind = rng() % 3;
            if (kind == 0) {
                const std::string text = randomText();
                bag.putWord(TTT::LITERAL);
                bag.putString(text.c_str());
                expected += text;
                continue;
            }
            if (kind == 2) {
                bag.putWord(TTT::DICTIONARY_TEXT);
                bag.putWord(static_cast<int32_t>(rng() % LOC_DICT_COUNT));
            }
            const int32_t id = static_cast<int32_t>(rng() % 6);
            bag.putWord(id);
            const int32_t number = numbers[rng() % 7];
            if (id == 0) {
                const std::string text = randomText();
                bag.putString(text.c_str());
                expected += "<" + text + ">";
            } else if (id == 1) {
                bag.putWord(number);
                expected += std::to_string(number);
            } else if (id == 2) {
                bag.putWord(number);
                expected += std::to_string(static_cast<uint32_t>(number)) + "!";
            } else if (id == 3) {
                bag.putWord(4);
                expected += "[plain]";
            } else {
                expected += id == 4 ? "plain" : "100%";
            }
        }
        SCOPED_TRACE("message " + std::to_string(n) + ": " + expected);

        // Whole: exactly the expected text, and the cursor kept.
        bag.setPosition(bag.size());
        ChArr out;
        TTT::make(table, bag, out, false);
        EXPECT_EQ(std::string(out.str()), expected);
        EXPECT_EQ(bag.position(), bag.size());

        // Cut at any byte.
        if (bag.size() > 0) {
            const int cut = static_cast<int>(rng() % static_cast<unsigned>(bag.size()));
            Bag cutBag(bag.data(), cut);
            size_t complete = 0;  // text of the parts that lie wholly before the cut
            for (size_t i = 0; i < partStart.size(); ++i)
                if (i + 1 < partStart.size() ? partStart[i + 1] <= cut : false) complete = expectedUpTo[i + 1];
            try {
                TTT::make(table, cutBag, out, false);
            } catch (const Bag::Exception&) {
            }
            const std::string got = out.str();
            EXPECT_EQ(expected.compare(0, got.size(), got), 0) << "cut at " << cut << ": " << got;
            EXPECT_GE(got.size(), complete) << "cut at " << cut << ": " << got;
            EXPECT_EQ(cutBag.position(), 0);
        }

        // A spoiled leading word ends the message there.
        if (!partStart.empty()) {
            const size_t spoiled = rng() % partStart.size();
            Bag bad(bag.data(), bag.size());
            const int32_t invalid = rng() % 2 ? TTT::MAX_TEXT_ID + 1 : TTT::DICTIONARY_TEXT - 1;
            memcpy(bad.data() + partStart[spoiled], &invalid, 4);
            TTT::make(table, bad, out, false);
            EXPECT_EQ(std::string(out.str()), expected.substr(0, expectedUpTo[spoiled])) << "part " << spoiled;
        }
    }
}

}  // namespace
