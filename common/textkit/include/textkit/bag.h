// Bag: a growable byte buffer with one cursor, used as a typed argument stream.
// Words are 32-bit host-order integers at 4-byte aligned offsets; strings are
// NUL-terminated and unaligned. Every read that fails its bounds test throws
// Bag::Exception and leaves the bag unchanged.
#pragma once

#include <stdint.h>

struct ChPair;
template <class C>
class StringVector;

class Bag {
public:
    class Exception {};

    Bag() = default;
    Bag(const void* data, int length);
    Bag(const Bag& other);
    Bag& operator=(const Bag& other);
    ~Bag() { clear(); }

    void clear();
    void setBufferSize(int n);
    static int getOptimalSize(int n);
    void expand(int n);
    // Adopts data (from new[]); capacity below 0 means equal to size.
    void setBuffer(char* data, int size, int capacity = -1);
    // Hands the buffer over and empties the bag; null when the bag held no data.
    char* steal(int& size);
    void stealFrom(Bag& other);
    bool operator==(const Bag& other) const;
    bool operator!=(const Bag& other) const { return !(*this == other); }

    char* data() { return buffer_; }
    const char* data() const { return buffer_; }
    int size() const { return size_; }
    int capacity() const { return capacity_; }
    int position() const { return position_; }
    // Moves the cursor within the data; outside it throws.
    void setPosition(int position);

    // Writing: stores at the cursor, advances it, and ends the data there.
    void putData(const void* src, int length);
    char* putDataPtr(int length);
    char* putDataPtrAligned(int length, int align);
    void putDataAligned(const void* src, int length, int align);
    void putWord(int32_t word) { putDataAligned(&word, 4, 4); }
    void putString(const char* text);
    void putStringNZ(const char* text);
    void putFormatStringNZ(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    Bag& operator<<(const Bag& counted);
    Bag& operator<<(const ChPair& span);
    Bag& operator<<(const StringVector<char>& strings);
    int markBeginOfBlock();
    int markEndOfBlock(int start);
    char* insSpace(int at, int n);
    void delSpace(int at, int n);

    // Reading: from the cursor, advancing it.
    void getData(void* dst, int length);
    const char* getDataPtr(int length);
    const char* getDataPtrAligned(int length, int align);
    void getDataAligned(void* dst, int length, int align);
    int32_t getWord();
    const char* getStringPtr();
    Bag& operator>>(Bag& counted);
    Bag& operator>>(StringVector<char>& strings);
    int beginBlock();
    void endBlock(int savedSize);
    void passBlock(int savedSize);

private:
    char* reserve(int at, int length);
    void copyIn(int at, const void* src, int length);
    int checkedRead(int at, int length) const;
    static int alignUp(int position, int align);

    char* buffer_ = nullptr;
    int capacity_ = 0;
    int position_ = 0;
    int size_ = 0;
};
