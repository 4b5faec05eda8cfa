// TTT: a localisable message, thrown by value as the error of the text library's
// readers. Its Bag holds parts on 4-byte boundaries:
//   literal:          word -1, string
//   dictionary text:  word -2, word slot (0..4), word id (0..99999), arguments
//   text of slot 0:   word id, arguments
// Arguments follow the text's directives: %s a string, %d and %u a word, %i a word
// naming another text of the same dictionary; %% takes nothing.
// StrTag and StrPtrTag translate between numbers and (localised) words.
#pragma once

#include <string>

#include "textkit/bag.h"
#include "textkit/charr.h"

class IDLocLoader;

enum LocDictionaryId {
    LOC_DICT_0 = 0,
    LOC_DICT_1 = 1,
    LOC_DICT_2 = 2,
    LOC_DICT_TEXTKIT = 3,  // the text library's own texts
    LOC_DICT_4 = 4,
    LOC_DICT_COUNT = 5,
};

class TTT {
public:
    enum : int32_t { LITERAL = -1, DICTIONARY_TEXT = -2, MAX_TEXT_ID = 99999 };

    TTT() = default;
    TTT(const TTT& other) = default;
    explicit TTT(const Bag& bag) : bag_(bag) {}
    TTT(const char* text) { *this <= text; }
    TTT(const std::string& text) { *this <= text.c_str(); }
    // One dictionary text without arguments (add them with arg).
    TTT(LocDictionaryId slot, int id) { text(slot, id); }

    TTT& operator=(const TTT& other) = default;
    TTT& operator=(const Bag& bag);

    // Appends another message's parts, or a literal part.
    TTT& operator<=(const TTT& other) { return *this <= other.bag_; }
    TTT& operator<=(const Bag& bag);
    TTT& operator<=(const char* text);
    TTT& operator<=(const ChPair& span);

    // Appends a dictionary-text part; its arguments follow with arg.
    TTT& text(LocDictionaryId slot, int id);
    TTT& arg(const char* value);
    TTT& arg(int32_t value);

    // Renders every part from its own slot of TTT::dictionaries.
    void makeMulti(ChArr& out) const;
    // Renders every part from the one loader, whatever slot the part names.
    void make(const IDLocLoader& loader, ChArr& out) const;
    // The renderer both use; the bag's cursor is restored on every path.
    static void make(const IDLocLoader* const* table, Bag& bag, ChArr& out, bool bySlot);

    // The first part's slot and id (-1 for a literal); false when the bag is too short.
    bool getErrorCode(int& slot, int& id) const;

    const Bag& bag() const { return bag_; }
    bool empty() const { return bag_.size() == 0; }

    static IDLocLoader* dictionaries[LOC_DICT_COUNT];

private:
    mutable Bag bag_;
};

struct StrTag {
    const char* text;
    int value;
    // Treat this entry as the start of a table ended by a null text.
    const char* translate(int value) const;
    int translate(const char* text) const;
};

struct StrPtrTag {
    const char* const* text;  // the variable holding the (localised) text
    int value;
    const char* translate(int value) const;
    int translate(const char* text) const;
};
