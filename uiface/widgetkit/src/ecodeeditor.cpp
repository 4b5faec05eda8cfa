// Code editor with declared encodings.
#include "widgetkit/ecodeeditor.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCodec>
#include <string.h>
#include <textkit/ttt.h>
#include <textkit/utf8file.h>

#include "widgetkit/efile.h"
#include "widgetkit/emessage.h"
#include "widgetkit/guitexts.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The declaration, where the first non-blank line starts and how long it is.
struct Declaration {
    QString name;
    int start = 0;
    int length = 0;
};

Declaration detect(const char* bytes, int length) {
    Declaration found;
    found.name = QLatin1String(ECodeEditor::DEFAULT_ENCODING);
    if (bytes == nullptr || length <= 0) return found;
    int at = 0;
    while (at < length && blank(bytes[at])) ++at;
    if (at == length) return found;
    int end = at;
    while (end < length && bytes[end] != 0 && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    found.start = at;
    found.length = end - at;
    const QByteArray line = QByteArray::fromRawData(bytes + at, end - at);
    if (line.startsWith('#')) {
        const int key = line.indexOf("encoding:");
        if (key < 0) return found;
        int from = key + 9;
        while (from < line.size() && blank(line[from])) ++from;
        int to = from;
        while (to < line.size() && !blank(line[to]) && line[to] != 0) ++to;
        if (to > from) found.name = QString::fromUtf8(line.constData() + from, to - from);
    } else if (line.startsWith("<?xml ")) {
        const int key = line.indexOf("encoding=\"");
        if (key < 0) return found;
        const int from = key + 10;
        const int quote = line.indexOf('"', from);
        if (quote >= 0) found.name = QString::fromUtf8(line.constData() + from, quote - from);
    }
    return found;
}

QTextCodec* codecFor(const QString& name) { return name.isEmpty() ? nullptr : QTextCodec::codecForName(name.toUtf8()); }

}  // namespace

const char* const ECodeEditor::UNKNOWN_ENCODING = "Unknown encoding, using UTF-8";
const char* const ECodeEditor::UNKNOWN_ENCODING_TO_OPEN = "Unknown encoding, using UTF-8 to open";
const char* const ECodeEditor::UNKNOWN_ENCODING_TO_SAVE = "Unknown encoding, using UTF-8 to save";
const char* const ECodeEditor::DEFAULT_ENCODING = "Windows-1251";

ECodeEditor::ECodeEditor(bool withShortcuts) : EPlainTextEdit(withShortcuts) {
    connect(document(), SIGNAL(contentsChange(int, int, int)), this, SLOT(onContentsChange(int, int, int)));
}

QString ECodeEditor::detectEncoding(const char* bytes, int length, int* headerLength) {
    const Declaration found = detect(bytes, length);
    if (headerLength != nullptr) *headerLength = found.length;
    return found.name;
}

void ECodeEditor::show(const QString& text) {
    showing = true;
    EPlainTextEdit::setText(text);
    showing = false;
}

void ECodeEditor::declare(const QByteArray& bytes) {
    const Declaration found = detect(bytes.constData(), bytes.size());
    declaredEncoding = found.name;
    headerLength = found.length;
    headerEnd = found.start + found.length;
}

void ECodeEditor::setText(const char* bytes, int length) {
    if (bytes == nullptr || length < 0) length = 0;
    rawText = QByteArray(bytes, length);
    declare(rawText);
    if (!encodingForced) displayEncoding = declaredEncoding;
    if (QTextCodec* codec = codecFor(displayEncoding)) {
        show(codec->toUnicode(rawText));
        return;
    }
    displayEncoding = QLatin1String(UNKNOWN_ENCODING_TO_OPEN);
    encodingForced = false;
    show(QString::fromUtf8(rawText));
}

void ECodeEditor::setText(const QString& text) {
    rawText = text.toUtf8();
    declare(rawText);
    if (!encodingForced) displayEncoding = declaredEncoding;
    if (QTextCodec* codec = codecFor(displayEncoding)) {
        rawText = codec->fromUnicode(text);
    } else {
        displayEncoding = QLatin1String(UNKNOWN_ENCODING_TO_OPEN);
        encodingForced = false;
    }
    show(text);
}

void ECodeEditor::setEncoding(const QString& name) {
    QScrollBar* horizontal = horizontalScrollBar();
    QScrollBar* vertical = verticalScrollBar();
    const int x = horizontal != nullptr ? horizontal->value() : 0;
    const int y = vertical != nullptr ? vertical->value() : 0;
    if (!name.isEmpty()) {
        displayEncoding = name;
        encodingForced = true;
    } else {
        displayEncoding = declaredEncoding;
        encodingForced = false;
    }
    if (QTextCodec* codec = codecFor(displayEncoding)) {
        show(codec->toUnicode(rawText));
    } else {
        displayEncoding = QLatin1String(UNKNOWN_ENCODING);
        encodingForced = false;
        show(QString::fromUtf8(rawText.constData()));  // up to the first NUL
    }
    if (horizontal != nullptr) horizontal->setValue(x);
    if (vertical != nullptr) vertical->setValue(y);
}

const QByteArray& ECodeEditor::getTextRef() {
    const QString text = toPlainText();
    rawText = text.toUtf8();
    declare(rawText);
    displayEncoding = declaredEncoding;
    encodingForced = false;
    if (QTextCodec* codec = codecFor(declaredEncoding))
        rawText = codec->fromUnicode(text);
    else
        displayEncoding = QLatin1String(UNKNOWN_ENCODING_TO_SAVE);
    return rawText;
}

void ECodeEditor::getText(QByteArray& bytes) { bytes = getTextRef(); }

bool ECodeEditor::loadFromFile(const QString& path) {
    show(QString());
    try {
        EFile file(path);
        file.throwing = true;
        file.open(EFile::READ);
        const int size = file.size();
        file.seek(0, SEEK_SET);
        if (size > 0) {
            QByteArray bytes(size, Qt::Uninitialized);
            file.read(bytes.data(), static_cast<unsigned int>(size));
            setText(bytes.constData(), bytes.size());
        } else {
            setText(nullptr, 0);
        }
        file.close();
        return true;
    } catch (const EFileException&) {
        EMessage::erro(this, LCQT__File_loading_error);
    } catch (const std::bad_alloc& error) {
        EMessage::erro(this, error);
    }
    show(QString());
    return false;
}

bool ECodeEditor::saveToFile(const QString& path) {
    const QByteArray& bytes = getTextRef();
    try {
        // The old file stays whole until the new bytes are safely on disk.
        UTF8File::replace(path.toUtf8().constData(), bytes.constData(), static_cast<size_t>(bytes.size()));
    } catch (const TTT&) {
        EMessage::erro(this, LCQT__File_saving_error);
        return false;
    }
    document()->setModified(false);
    return true;
}

void ECodeEditor::onContentsChange(int position, int removed, int added) {
    if (showing || (removed == 0 && added == 0) || position > headerEnd) return;
    // The declaration is the first non-blank line: the blocks up to it are enough.
    QString head;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        head += text;
        if (!text.trimmed().isEmpty()) break;
        head += QLatin1Char('\n');
    }
    const QByteArray bytes = head.toUtf8();
    const Declaration found = detect(bytes.constData(), bytes.size());
    headerLength = found.length;
    headerEnd = found.start + found.length;
    if (found.name != declaredEncoding) {
        declaredEncoding = found.name;
        emit saveWithEncodingChanged();
    }
}
