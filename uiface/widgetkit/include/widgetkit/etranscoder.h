// Byte strings in a chosen code page turned into QStrings, through one converter of
// the code-page library to UTF-8. Any thread may use one transcoder: every operation
// runs under its own recursive lock.
#pragma once

#include <QString>
#include <basekit/locks.h>
#include <xlat.h>

class ETranscoder {
public:
    // Code page UTF-8, no converter.
    ETranscoder();
    ~ETranscoder();
    ETranscoder(const ETranscoder&) = delete;
    ETranscoder& operator=(const ETranscoder&) = delete;

    // A different code page replaces the converter (none for UTF-8).
    void setEncoding(codepage_t page);
    codepage_t encoding() const;
    // The bytes as text; bytes the converter rejects are decoded as UTF-8 as they stand.
    QString doTranscode(const char* bytes, unsigned int length) const;

private:
    xlat* converter_ = nullptr;
    codepage_t page_ = xlat_cp::utf8;
    basekit::ObjectLevelLockable lock_;
};
