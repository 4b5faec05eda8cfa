// The editor for configuration and script files whose first line declares their
// encoding: a "#" comment with "encoding:" and a name, or an XML declaration with
// encoding="NAME". Text that declares nothing is Windows-1251. The editor keeps the bytes
// as loaded, shows them in the declared encoding (or one forced for viewing), saves the
// text in the encoding its first line declares when it is saved, and signals when an edit
// of the first line changes the declaration. Codecs come from QTextCodec by name; a name
// without a codec never fails: UTF-8 is used and the display encoding says so.
#pragma once

#include <QByteArray>
#include <QString>

#include "widgetkit/eplaintextedit.h"

class ECodeEditor : public EPlainTextEdit {
    Q_OBJECT
public:
    // The display encoding when Qt has no codec of the wanted name.
    static const char* const UNKNOWN_ENCODING;          // "Unknown encoding, using UTF-8"
    static const char* const UNKNOWN_ENCODING_TO_OPEN;  // "..., using UTF-8 to open"
    static const char* const UNKNOWN_ENCODING_TO_SAVE;  // "..., using UTF-8 to save"
    // The encoding of a text that declares none.
    static const char* const DEFAULT_ENCODING;  // "Windows-1251"

    explicit ECodeEditor(bool withShortcuts);

    // The encoding the first non-blank line declares, else DEFAULT_ENCODING;
    // headerLength (may be null) receives that line's length in bytes (0 for a blank text).
    static QString detectEncoding(const char* bytes, int length, int* headerLength);

    // Bytes (null counts as empty): kept, decoded with the declared encoding unless one is
    // forced, and shown.
    void setText(const char* bytes, int length);
    // A text: shown as it is, kept encoded in its declared encoding.
    void setText(const QString& text);
    // Shows the kept bytes in another encoding; an empty name goes back to the declared one.
    // The scroll position stays.
    void setEncoding(const QString& name);

    // The text encoded for saving, in the encoding its first line declares now (this also
    // ends a forced encoding). The reference is to the editor's own bytes.
    const QByteArray& getTextRef();
    void getText(QByteArray& bytes);

    // A failure shows "File loading error" (the editor is left empty) or "File saving
    // error" (the file is left as it was) and returns false.
    bool loadFromFile(const QString& path);
    bool saveToFile(const QString& path);

    const QString& getDeclaredEncoding() const { return declaredEncoding; }
    const QString& getDisplayEncoding() const { return displayEncoding; }
    bool isEncodingForced() const { return encodingForced; }
    // True from creation on; the text editor window reads it.
    bool isPristine() const { return pristine; }

signals:
    void saveWithEncodingChanged();

private slots:
    void onContentsChange(int position, int removed, int added);

private:
    // Shows a text without taking it for an edit of the declaration.
    void show(const QString& text);
    // The declaration of the bytes becomes the declared encoding.
    void declare(const QByteArray& bytes);

    QString declaredEncoding;
    QString displayEncoding;
    QByteArray rawText;
    int headerLength = 0;
    int headerEnd = 0;  // where the first non-blank line ends, leading blanks counted
    bool pristine = true;
    bool encodingForced = false;
    bool showing = false;
};
