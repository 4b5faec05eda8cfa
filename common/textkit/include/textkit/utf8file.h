// UTF8File: a buffered file stream that reports failures as TTT messages of the
// text library's dictionary (raise flag set) or by result only (flag clear).
// File names are UTF-8 and passed to the platform unchanged.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "textkit/charr.h"
#include "textkit/ttt.h"
#include "textkit/vectors.h"

class Bag;

class UTF8File {
public:
    enum Mode { READ = 0, WRITE = 1, READWRITE = 2 };
    typedef struct stat Info;

    explicit UTF8File(bool raise) : raise_(raise) {}
    UTF8File(const UTF8File&) = delete;
    UTF8File& operator=(const UTF8File&) = delete;
    // Never throws: closing errors are dropped.
    ~UTF8File();

    bool open(const char* path, Mode mode);
    bool close();
    bool read(void* buffer, size_t length);
    bool write(const void* data, size_t length);
    bool write(const char* text);
    bool write(const ChPair& span);
    bool flush();
    int64_t pos();
    bool seek(int64_t offset, int whence);
    // The current length, or -1.
    int64_t size();
    // The size when it is at most limit; otherwise an error and -1.
    int64_t checkSize(int64_t limit);
    // One line without its line feed and carriage returns, NUL-terminated; at most size - 1
    // bytes are stored and the rest of a longer line stays for the next call. At the end of
    // the stream the end flag is set and the result is true.
    bool readLine(char* buffer, int size, bool* endOfFile);

    bool mkdir(const char* path);
    bool rmdir(const char* path);
    bool remove(const char* path);
    static bool rename(const char* from, const char* to);
    static bool exist(const char* path);
    static bool info(const char* path, Info& out);

    // A bag as a record: its size as a 32-bit host-order integer, then its bytes.
    bool push(const Bag& bag);
    bool pop(Bag& bag);

    // Whole-file operations; every failure throws.
    static int64_t load(const char* path, ArrayHolder<char>& out, int64_t limit, bool terminate);
    static int64_t load(const char* path, std::string& out, int64_t limit);
    static int64_t load(const char* path, Bag& out, int64_t limit, bool terminate);
    static int64_t load(const char* path, ChArr& out, int64_t limit, bool terminate);
    static void save(const char* path, const void* data, size_t length);
    static void save(const char* path, const Bag& bag);
    static void save(const char* path, const std::string& text);
    // Replaces a user's file without ever emptying it first: a symbolic link is followed to
    // its final target (and stays a link), the bytes go to a temporary file beside that
    // target, are synced, get the old file's permission bits (and owner, where the process
    // may) and are renamed over it; a new file gets 0666 less the umask. A failure leaves the
    // old file as it was, removes the temporary file and throws like save.
    static void replace(const char* path, const void* data, size_t length);

    FILE* handle() const { return stream_; }
    bool isOpen() const { return stream_ != nullptr; }
    const char* path() const { return path_.get(); }
    bool raises() const { return raise_; }
    void setRaise(bool raise) { raise_ = raise; }

private:
    // Raises the error (when the flag is set) and returns false.
    bool fail(int id, int systemError, const char* path = nullptr) const;

    FILE* stream_ = nullptr;
    ChArr path_;
    bool raise_;
};

// Iterates over a directory's entries whose type code shares a bit with the include
// mask and none with the exclude mask; the defaults give regular files.
class ZFindFile {
public:
    explicit ZFindFile(const char* path);
    ~ZFindFile() { release(); }
    ZFindFile(const ZFindFile&) = delete;
    ZFindFile& operator=(const ZFindFile&) = delete;

    bool next();
    void release();
    // The last entry's name and type code (DT_ values).
    const char* name() const { return name_.c_str(); }
    int type() const { return type_; }

    int includeMask = 12;
    int excludeMask = 4;

private:
    std::string directory_;
    int type_ = 0;
    std::string name_;
    void* dir_ = nullptr;  // DIR*
};
