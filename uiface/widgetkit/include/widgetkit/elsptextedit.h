// The text editor for security policy texts and similar files (certificates, descriptors)
// that carry their encoding in their own first line: "#" and "encoding" as the first word
// of the first comment, or an XML declaration's encoding. The declaration is detected
// when bytes become text and again when the edited text becomes bytes, so editing the
// declaration changes the encoding of the saved file; without one the caller's default
// applies. A name Qt has no codec for means UTF-8. Files are read and written whole
// (at most MAX_FILE_SIZE bytes).
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "widgetkit/eplaintextedit.h"

class Bag;

class ELSPTextEdit : public EPlainTextEdit {
    Q_OBJECT
public:
    static const QString defaultEncodingForLSP;          // "Windows-1251"
    static const QString defaultEncodingForFile;         // "utf-8"
    static const QString defaultEncodingForCustomLSP;    // "utf-8"
    static const QString defaultEncodingForCertificate;  // "utf-8"
    static const QString defaultEncodingForDescriptor;   // "utf-8"
    static constexpr int64_t MAX_FILE_SIZE = 100000000;

    explicit ELSPTextEdit(bool withShortcuts);

    // The declared encoding name, or defaultEncoding.
    static QString detectEncoding(const char* bytes, int length, const QString& defaultEncoding);

    // Decodes and shows bytes (an empty array or bag shows an empty text).
    void setText(const char* bytes, int length, const QString& defaultEncoding);
    void setText(const QByteArray& bytes, const QString& defaultEncoding);
    void setText(const Bag& bytes, const QString& defaultEncoding);
    using EPlainTextEdit::setText;
    // The current text encoded in the encoding its first line declares.
    void getText(QByteArray& bytes, const QString& defaultEncoding) const;

    // Failures (the file cannot be read or written, is too large, or memory runs out) are
    // shown in an error box and return false; the text and its modified flag stay. Saving
    // never empties the old file before the new bytes are safely written.
    bool loadFromFile(const QString& path, const QString& defaultEncoding);
    bool saveToFile(const QString& path, const QString& defaultEncoding);

private:
    // Runs work under the wait cursor; a failure it throws is shown after the cursor is
    // back, and gives false.
    bool whileWaiting(const std::function<void()>& work);
};
