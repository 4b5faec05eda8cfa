// Blocks of bytes over the C library's FILE. Each object either returns its failures
// (false, or -1 from pos and size) or, with `throwing` set, throws EFileException.
#pragma once

#include <QString>
#include <stdio.h>

class EFileException {};

class EFile {
public:
    // 0 read an existing file, 1 write a file (created or truncated), any other value
    // read and write an existing file.
    typedef int OpenMode;
    enum : int { READ = 0, WRITE = 1, READWRITE = 2 };

    EFile() = default;
    explicit EFile(const QString& path);
    // Closes the file; never throws.
    ~EFile();
    EFile(const EFile&) = delete;
    EFile& operator=(const EFile&) = delete;

    // Closes any open file first; fails for an empty path or a file that does not open.
    // Measures the size and leaves the position at the start.
    bool open(OpenMode mode);
    bool close();
    // One whole block. Reading fails when the measured size is 0; a block cut by the end
    // of the file fails and leaves the position at the end.
    bool read(void* buffer, unsigned int length);
    // One whole block; the measured size is not updated.
    bool write(const void* data, unsigned int length);
    bool seek(long offset, int origin);
    int pos();
    // The open file's size (measured again), or the last measured one when closed; -1
    // when it cannot be read or the file was deleted while open.
    int size();
    // The position equals the measured size (true when no file is open).
    bool atEnd() const;

    const QString& getPath() const { return path; }
    void setPath(const QString& newPath) { path = newPath; }

    bool throwing = false;

protected:
    // Throws in throwing mode; otherwise returns false.
    bool fail() const;

    FILE* file = nullptr;
    long fileSize = -1;
    int lastOperation = 0;  // 0 none, 1 read, 2 write: a seek goes between the two
    QString path;
};
