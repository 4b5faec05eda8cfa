// Block file access.
#include "widgetkit/efile.h"

#include <errno.h>
#include <sys/stat.h>

namespace {
enum { NONE = 0, READING = 1, WRITING = 2 };
}

EFile::EFile(const QString& filePath) : path(filePath) {}

EFile::~EFile() {
    if (file != nullptr) fclose(file);
}

bool EFile::fail() const {
    if (throwing) throw EFileException();
    return false;
}

bool EFile::close() {
    if (file == nullptr) return true;
    int rc = fclose(file);
    file = nullptr;
    lastOperation = NONE;
    return rc == 0 ? true : fail();
}

bool EFile::open(OpenMode mode) {
    if (!close()) return false;
    if (path.isEmpty()) return fail();
    const char* how = mode == READ ? "rb" : mode == WRITE ? "wb" : "rb+";
    file = fopen(path.toUtf8().constData(), how);
    if (file == nullptr) return fail();
    if (fseek(file, 0, SEEK_END) != 0 || (fileSize = ftell(file)) < 0 || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        file = nullptr;
        return fail();
    }
    lastOperation = NONE;
    return true;
}

bool EFile::read(void* buffer, unsigned int length) {
    if (file == nullptr || fileSize <= 0) return fail();
    if (length == 0) return true;
    errno = 0;
    if (lastOperation != READING && fseek(file, 0, SEEK_CUR) != 0) return fail();
    if (fread(buffer, length, 1, file) == 1) {
        lastOperation = READING;
        return true;
    }
    if (feof(file) && errno == 0) {
        clearerr(file);
        fseek(file, 0, SEEK_END);
    }
    lastOperation = NONE;
    return fail();
}

bool EFile::write(const void* data, unsigned int length) {
    if (file == nullptr) return fail();
    if (length == 0) return true;
    errno = 0;
    if (lastOperation != WRITING && fseek(file, 0, SEEK_CUR) != 0) return fail();
    if (fwrite(data, length, 1, file) != 1) {
        lastOperation = NONE;
        return fail();
    }
    lastOperation = WRITING;
    return true;
}

bool EFile::seek(long offset, int origin) {
    if (file == nullptr || fseek(file, offset, origin) != 0) return fail();
    lastOperation = NONE;
    return true;
}

int EFile::pos() {
    long at = file != nullptr ? ftell(file) : -1;
    if (at < 0) {
        fail();
        return -1;
    }
    return static_cast<int>(at);
}

int EFile::size() {
    if (file == nullptr) return static_cast<int>(fileSize);
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || info.st_nlink == 0) {
        fail();
        return -1;
    }
    fileSize = info.st_size;
    return static_cast<int>(fileSize);
}

bool EFile::atEnd() const { return file == nullptr || ftell(file) == fileSize; }
