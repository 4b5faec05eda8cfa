#include "basekit/hash_file_checker.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace HashFileChecker {

namespace {

const std::size_t kHashListLineMax = 4128;
const std::size_t kFileListLineMax = 8192;
const std::size_t kPieceSize = 65536;

void GetFileHash(const std::string& path, IHash_Calc& calc) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw FileIOException(errno, path, "Can`t open File for reading.");
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, std::fclose);
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) throw FileIOException(errno, path, "File read error");
    std::vector<unsigned char> piece(kPieceSize);
    unsigned long left = static_cast<unsigned long>(size);
    while (left > 0) {
        std::size_t want = left < kPieceSize ? left : kPieceSize;
        std::size_t got = std::fread(piece.data(), 1, want, file);
        if (got == 0) throw FileIOException(errno, path, "File read error");
        calc.Update(piece.data(), static_cast<unsigned>(got));
        left -= got;
    }
}

struct ListFormat {
    std::size_t lineMax;
    const char* openError;
    const char* readError;
    const char* formatError;
};

// Reads every line; a line over the limit throws as a malformed one does, so a
// list is never taken for checked when it was not read to its end.
template <class OnLine>
void readLines(const char* path, const ListFormat& format, OnLine onLine) {
    std::ifstream in(path);
    if (!in) throw FileIOException(errno, path, format.openError);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > format.lineMax) throw FileIOException(0, path, format.formatError);
        if (line.empty()) continue;
        onLine(line);
    }
    if (in.bad()) throw FileIOException(errno, path, format.readError);
}

std::list<FileHashPair> LoadHashList(const char* path) {
    static const ListFormat format = {kHashListLineMax, "Can`t open HashList file for reading.", "HashList read error.",
                                      "HashList format error"};
    std::list<FileHashPair> entries;
    readLines(path, format, [&](const std::string& line) {
        if (line[0] == '[') return;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) throw FileIOException(errno, path, format.formatError);
        entries.push_back({line.substr(0, eq), line.substr(eq + 1)});
    });
    return entries;
}

std::list<std::string> LoadFileList(const char* path) {
    static const ListFormat format = {kFileListLineMax, "Can`t open File List file for reading.",
                                      "File List read error.", "File List format error"};
    std::list<std::string> entries;
    readLines(path, format, [&](const std::string& line) { entries.push_back(line); });
    return entries;
}

void PrintHashes(const std::list<HashPair>& hashes, std::ostream& out) {
    for (const HashPair& pair : hashes)
        out << pair.entry.substr(0, pair.entry.find('=')) << "=" << pair.hash << std::endl;
}

// The file an entry names for reading: after its first "=", else its last path component.
std::string sourceOf(const std::string& entry) {
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) return entry.substr(eq + 1);
    std::size_t slash = entry.rfind('/');
    return slash == std::string::npos ? entry : entry.substr(slash + 1);
}

}  // namespace

int CheckFiles(const char* hashListPath, std::ostream& report, Statistics* stats) {
    if (hashListPath == nullptr || *hashListPath == '\0') throw FileIOException(0, "", "File name is empty");
    return CheckFiles(LoadHashList(hashListPath), report, stats, false);
}

int CheckFiles(const std::list<FileHashPair>& entries, std::ostream& report, Statistics* stats,
               bool stopAtFirstFailure) {
    Statistics ignored;
    Statistics& counts = stats ? *stats : ignored;
    int result = 0;
    for (const FileHashPair& entry : entries) {
        if (stopAtFirstFailure && result != 0) return result;
        std::unique_ptr<IHashFactory> factory(createHashFactory(entry.hash));
        if (!factory) {
            report << "Can't create hash calculator for " << entry.path << " [" << entry.hash << "]." << std::endl;
            ++counts.changed;
            result = -1;
            continue;
        }
        std::unique_ptr<IHash_Calc> calc(factory->createHashCalc());
        ++counts.processed;
        try {
            GetFileHash(entry.path, *calc);
        } catch (const FileIOException& e) {
            if (e.errCode == ENOENT) {
                report << "Warning: File not found: " << entry.path << "." << std::endl;
                ++counts.notFound;
                if (stopAtFirstFailure) result = -3;
                continue;
            }
            if (e.errCode == EACCES) {
                report << "Warning: File access denied: " << entry.path << "." << std::endl;
                ++counts.notAccessed;
                if (stopAtFirstFailure) result = -2;
                continue;
            }
            throw;
        }
        std::unique_ptr<IHash> value(factory->createHash(*calc, true));
        if (!value->Check(entry.hash, false) && !value->Check(entry.hash, true)) {
            report << "File changed: " << entry.path << " [" << value->ToStr(false, true) << "]." << std::endl;
            ++counts.changed;
            result = -1;
        }
    }
    return result;
}

void ProcessFiles(const char* argument, bool isList, std::ostream& out) {
    if (argument == nullptr || *argument == '\0') throw FileIOException(0, "", "File name is empty");
    std::list<std::string> entries;
    if (isList)
        entries = LoadFileList(argument);
    else
        entries.push_back(argument);
    if (entries.empty()) throw FileIOException(0, "", "No files to process");

    std::unique_ptr<IHashFactory> factory(createHashFactory(GOST3411_256_2012));
    std::list<HashPair> hashes;
    for (const std::string& entry : entries) {
        std::unique_ptr<IHash_Calc> calc(factory->createHashCalc());
        GetFileHash(sourceOf(entry), *calc);
        std::unique_ptr<IHash> value(factory->createHash(*calc, true));
        hashes.push_back({entry, value->ToStr(false, true)});
    }
    PrintHashes(hashes, out);
}

bool CalcHash(const std::string& path, const std::string& sample, std::string& out) {
    std::unique_ptr<IHashFactory> factory(createHashFactory(sample));
    if (!factory) factory.reset(createHashFactory(GOST3411_256_2012));
    std::unique_ptr<IHash_Calc> calc(factory->createHashCalc());
    try {
        GetFileHash(path, *calc);
    } catch (const FileIOException&) {
        return false;
    }
    std::unique_ptr<IHash> value(factory->createHash(*calc, true));
    out = value->ToStr(true, true);
    return true;
}

}  // namespace HashFileChecker
