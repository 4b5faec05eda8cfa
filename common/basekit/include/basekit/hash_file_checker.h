// Checking installed files against a hash list, and writing hash lists.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <ostream>
#include <string>

#include "basekit/hash.h"

namespace HashFileChecker {

struct FileHashPair {
    std::string path;
    std::string hash;
};

struct HashPair {
    std::string entry;
    std::string hash;
};

// The check only adds to these; the caller zeroes them first.
struct Statistics {
    int32_t processed = 0;
    int32_t changed = 0;
    int32_t notFound = 0;
    int32_t notAccessed = 0;
};

class FileIOException : public std::exception {
public:
    FileIOException(int32_t code, const std::string& file, const std::string& text)
        : errCode(code), fileName(file), message(text) {}
    const char* what() const noexcept override { return message.c_str(); }

    int32_t errCode;  // errno at the failure, 0 where no system call failed
    std::string fileName;
    std::string message;
};

// Loads the hash list and checks it without stopping at the first failure.
// 0 when nothing failed, -1 when a file changed or a hash text names no algorithm.
int CheckFiles(const char* hashListPath, std::ostream& report, Statistics* stats);

// With stopAtFirstFailure, a missing file gives -3 and an unreadable one -2, and the check ends.
int CheckFiles(const std::list<FileHashPair>& entries, std::ostream& report, Statistics* stats,
               bool stopAtFirstFailure);

// Hashes a file list (isList) or one "[Dest/]Name[=Source]" entry with GOST R 34.11-2012
// and writes "dest=#GOST3411_256_2012:<digits>" lines once every file is hashed.
void ProcessFiles(const char* argument, bool isList, std::ostream& out);

// The file's hash text (tag, upper-case digits) in the algorithm the sample names
// (GOST R 34.11-2012 when it names none); false when the file cannot be read.
bool CalcHash(const std::string& path, const std::string& sample, std::string& out);

}  // namespace HashFileChecker
