// The windowed character stream.
#include "widgetkit/efilecharstream.h"

#include <new>

bool EFileCharStream::openStream(long start, long size) {
    closeStream();
    endReached = false;
    if (size <= 0) return fail();
    buffer = new (std::nothrow) char[size];
    if (buffer == nullptr) return fail();
    windowSize = size;
    windowStart = 0;
    emptyWindow();
    if (EFile::size() < 0) return false;
    return seekStream(start);
}

void EFileCharStream::closeStream() {
    delete[] buffer;
    buffer = limit = current = nullptr;
    windowSize = 0;
}

bool EFileCharStream::seekStream(long offset) {
    endReached = false;
    if (offset >= windowStart && offset < windowStart + (limit - buffer)) {
        current = buffer + (offset - windowStart);
        return true;
    }
    windowStart = offset;
    emptyWindow();
    return seek(offset, SEEK_SET);
}

bool EFileCharStream::load() {
    const long wanted = windowStart;
    // Whatever happens below, the window is either loaded whole or empty at wanted, so
    // the offset of current stays windowStart + (current - buffer).
    emptyWindow();
    if (buffer == nullptr) return fail();
    if (wanted >= fileSize) {
        endReached = true;
        return false;
    }
    const long base = wanted - wanted % windowSize;
    const long length = fileSize - base < windowSize ? fileSize - base : windowSize;
    if (!seek(base, SEEK_SET) || !read(buffer, static_cast<unsigned int>(length))) return false;
    windowStart = base;
    limit = buffer + length;
    current = buffer + (wanted - base);
    return true;
}

bool EFileCharStream::readNextPiece() {
    windowStart += current - buffer;
    return load();
}

bool EFileCharStream::ungetChar() {
    if (current > buffer) {
        --current;
        return true;
    }
    if (windowStart == 0) return false;
    windowStart -= 1;
    return load();
}
