// A file read through a window of fixed size, aligned to multiples of that size, with
// one character of step-back even across window borders; for the host's text parsers.
// The caller reads *current while current < limit and calls readNextPiece at limit;
// endReached tells the end of the file. Failures are those of EFile (returned, or
// thrown in throwing mode).
#pragma once

#include "widgetkit/efile.h"

class EFileCharStream : public EFile {
public:
    EFileCharStream() = default;
    explicit EFileCharStream(const QString& path) : EFile(path) {}
    ~EFileCharStream() { closeStream(); }

    // On an opened file: a new window of windowSize bytes (above 0), positioned at start.
    bool openStream(long start, long windowSize);
    void closeStream();
    // Moves to offset: inside the loaded window only current moves, else the window is
    // emptied there and the next load brings the aligned window that holds it.
    bool seekStream(long offset);
    // Brings the window after the current position (call it when current reaches limit).
    bool readNextPiece();
    // One byte back: false at the first byte of the file; before the window's first byte
    // the previous aligned window is loaded with current on its last byte.
    bool ungetChar();
    // Loads the aligned window holding windowStart with current on that byte; at or past
    // the end of the file sets endReached, leaves the window empty there and fails.
    bool load();

    long windowStart = 0;  // file offset of buffer[0]
    long windowSize = 0;
    char* buffer = nullptr;
    char* limit = nullptr;    // one past the last valid byte
    char* current = nullptr;  // the next character
    bool endReached = false;

private:
    void emptyWindow() { limit = current = buffer; }
};
