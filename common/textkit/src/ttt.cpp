// Building and rendering localisable messages; number/word tables.
#include "textkit/ttt.h"

#include <stdio.h>
#include <string.h>

#include "textkit/locmodule.h"

IDLocLoader* TTT::dictionaries[LOC_DICT_COUNT] = {};

namespace {

const char kNotLoaded[] = "Some .loc dictionary is not loaded";

// The text library's dictionary, loaded for "eng" by the first rendering that needs it.
// Only the construction of the loader is guarded (by the function-static rule).
bool loadTextkitOnDemand(ChArr& errorText) {
    static Loc::Loader loader;
    loader.append(new Loc::TextkitModule());
    return loader.load("eng", &errorText);
}

// Restores the bag's cursor however rendering ends.
struct CursorGuard {
    Bag& bag;
    int saved;
    ~CursorGuard() { bag.setPosition(saved); }
};

}  // namespace

TTT& TTT::operator=(const Bag& bag) {
    bag_ = bag;
    return *this;
}

TTT& TTT::operator<=(const Bag& bag) {
    if (bag.size() > 0) bag_.putDataAligned(bag.data(), bag.size(), 4);
    return *this;
}

TTT& TTT::operator<=(const char* text) {
    bag_.putWord(LITERAL);
    bag_.putString(text);
    return *this;
}

TTT& TTT::operator<=(const ChPair& span) {
    bag_.putWord(LITERAL);
    bag_ << span;
    return *this;
}

TTT& TTT::text(LocDictionaryId slot, int id) {
    bag_.putWord(DICTIONARY_TEXT);
    bag_.putWord(slot);
    bag_.putWord(id);
    return *this;
}

TTT& TTT::arg(const char* value) {
    bag_.putString(value);
    return *this;
}

TTT& TTT::arg(int32_t value) {
    bag_.putWord(value);
    return *this;
}

void TTT::makeMulti(ChArr& out) const { make(dictionaries, bag_, out, true); }

void TTT::make(const IDLocLoader& loader, ChArr& out) const {
    const IDLocLoader* table[LOC_DICT_COUNT] = {&loader, &loader, &loader, &loader, &loader};
    make(table, bag_, out, false);
}

void TTT::make(const IDLocLoader* const* table, Bag& bag, ChArr& out, bool bySlot) {
    std::string text;
    CursorGuard guard{bag, bag.position() < bag.size() ? bag.position() : bag.size()};
    bag.setPosition(0);
    // Publishes what was rendered so far when rendering ends early or throws.
    struct Publish {
        std::string& text;
        ChArr& out;
        bool done = false;
        ~Publish() {
            if (!done) out = text.c_str();
        }
    } publish{text, out};
    out.clear();

    while (bag.position() < bag.size()) {
        int32_t w = bag.getWord();
        if (w < DICTIONARY_TEXT || w > MAX_TEXT_ID) break;
        int slot = 0;
        if (w == DICTIONARY_TEXT) {
            slot = bag.getWord();
            w = bag.getWord();
            if (slot < 0 || slot >= LOC_DICT_COUNT || w < LITERAL || w > MAX_TEXT_ID) break;
            if (!bySlot) slot = 0;
        }
        if (w == LITERAL) {
            text += bag.getStringPtr();
            continue;
        }
        const IDLocLoader* loader = table != nullptr ? table[slot] : nullptr;
        if (loader == nullptr && table != nullptr && slot == LOC_DICT_TEXTKIT) {
            ChArr error;
            if (!loadTextkitOnDemand(error)) {
                publish.done = true;
                out = error;
                return;
            }
            loader = table[slot];
        }
        const char* format = loader != nullptr ? loader->text(w) : nullptr;
        if (format == nullptr) {
            publish.done = true;
            out = kNotLoaded;
            return;
        }
        for (;;) {
            const char* percent = strchr(format, '%');
            if (percent == nullptr) {
                text += format;
                break;
            }
            text.append(format, percent - format);
            char directive = percent[1];
            char number[16];
            if (directive == 'i') {
                const char* inner = loader->text(bag.getWord());
                if (inner == nullptr) return;
                text += inner;
            } else if (directive == 's') {
                text += bag.getStringPtr();
            } else if (directive == 'd') {
                snprintf(number, sizeof number, "%d", bag.getWord());
                text += number;
            } else if (directive == 'u') {
                snprintf(number, sizeof number, "%u", static_cast<uint32_t>(bag.getWord()));
                text += number;
            } else if (directive == '%') {
                text += '%';
            } else {
                return;  // unknown directive or a percent sign at the end
            }
            format = percent + 2;
        }
    }
}

bool TTT::getErrorCode(int& slot, int& id) const {
    slot = 0;
    id = -1;
    int32_t words[3];
    if (bag_.size() < 4) return false;
    memcpy(words, bag_.data(), 4);
    if (words[0] == DICTIONARY_TEXT) {
        if (bag_.size() < 12) return false;
        memcpy(words, bag_.data(), 12);
        slot = words[1];
        id = words[2];
    } else if (words[0] != LITERAL) {
        id = words[0];
    }
    return true;
}

namespace {
int textLength(const char* text) { return text != nullptr ? static_cast<int>(strlen(text)) : 0; }
}  // namespace

const char* StrTag::translate(int wanted) const {
    for (const StrTag* entry = this; entry->text != nullptr; ++entry)
        if (entry->value == wanted) return entry->text;
    return nullptr;
}

int StrTag::translate(const char* wanted) const {
    for (const StrTag* entry = this; entry->text != nullptr; ++entry)
        if (streq_i_ascii(entry->text, textLength(entry->text), wanted, textLength(wanted))) return entry->value;
    return -1;
}

const char* StrPtrTag::translate(int wanted) const {
    for (const StrPtrTag* entry = this; entry->text != nullptr; ++entry)
        if (entry->value == wanted) return *entry->text;
    return nullptr;
}

int StrPtrTag::translate(const char* wanted) const {
    for (const StrPtrTag* entry = this; entry->text != nullptr; ++entry)
        if (streq_i_ascii(*entry->text, textLength(*entry->text), wanted, textLength(wanted))) return entry->value;
    return -1;
}
