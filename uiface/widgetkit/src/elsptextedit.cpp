// Policy text editor with encoding detection.
#include "widgetkit/elsptextedit.h"

#include <QTextCodec>
#include <functional>
#include <new>
#include <string.h>
#include <textkit/bag.h>
#include <textkit/ttt.h>
#include <textkit/utf8file.h>

#include "widgetkit/emessage.h"
#include "widgetkit/eutils.h"

namespace {

const char kKeyWord[] = "encoding";
constexpr int kKeyLength = 8;

bool control(unsigned char c) { return c <= 0x20; }

bool nameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool keyWordAt(const unsigned char* bytes, int at, int length) {
    return length - at >= kKeyLength && memcmp(bytes + at, kKeyWord, kKeyLength) == 0;
}

// The name after the key word and its separators (skipped while skip() holds), or the default.
template <class Skip>
QString nameAfter(const unsigned char* bytes, int at, int length, const QString& defaultEncoding, Skip skip) {
    while (at < length && skip(bytes[at])) ++at;
    if (at == length) return defaultEncoding;
    int end = at;
    while (end < length && nameByte(bytes[end])) ++end;
    if (end == at) return defaultEncoding;
    return QString::fromLatin1(reinterpret_cast<const char*>(bytes) + at, end - at);
}

QByteArray encode(const QString& text, const QString& name) {
    QTextCodec* codec = QTextCodec::codecForName(name.toLatin1());
    return codec != nullptr ? codec->fromUnicode(text) : text.toUtf8();
}

// Shows the wait cursor for the life of the object.
struct Waiting {
    Waiting() { EUtils::waitCursor(true); }
    ~Waiting() { EUtils::waitCursor(false); }
};

}  // namespace

const QString ELSPTextEdit::defaultEncodingForLSP = QStringLiteral("Windows-1251");
const QString ELSPTextEdit::defaultEncodingForFile = QStringLiteral("utf-8");
const QString ELSPTextEdit::defaultEncodingForCustomLSP = QStringLiteral("utf-8");
const QString ELSPTextEdit::defaultEncodingForCertificate = QStringLiteral("utf-8");
const QString ELSPTextEdit::defaultEncodingForDescriptor = QStringLiteral("utf-8");

ELSPTextEdit::ELSPTextEdit(bool withShortcuts) : EPlainTextEdit(withShortcuts) {}

QString ELSPTextEdit::detectEncoding(const char* data, int length, const QString& defaultEncoding) {
    if (data == nullptr || length < 10) return defaultEncoding;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (bytes[0] == '#') {
        // Only the first word of the first comment line counts.
        int at = 1;
        while (at < length && control(bytes[at])) ++at;
        if (at == length || !keyWordAt(bytes, at, length)) return defaultEncoding;
        return nameAfter(bytes, at + kKeyLength, length, defaultEncoding,
                         [](unsigned char c) { return c == ':' || c == '=' || control(c); });
    }
    if (memcmp(bytes, "<?xml", 5) != 0) return defaultEncoding;
    for (int at = 5; at < length && bytes[at] != '>'; ++at) {
        if (!keyWordAt(bytes, at, length)) continue;
        return nameAfter(bytes, at + kKeyLength, length, defaultEncoding,
                         [](unsigned char c) { return c == '=' || c == '"' || control(c); });
    }
    return defaultEncoding;
}

void ELSPTextEdit::setText(const char* bytes, int length, const QString& defaultEncoding) {
    if (bytes == nullptr || length <= 0) {
        EPlainTextEdit::setText(QString());
        return;
    }
    const QString name = detectEncoding(bytes, length, defaultEncoding);
    QTextCodec* codec = QTextCodec::codecForName(name.toLatin1());
    const QByteArray raw = QByteArray::fromRawData(bytes, length);
    EPlainTextEdit::setText(codec != nullptr ? codec->toUnicode(raw) : QString::fromUtf8(raw));
}

void ELSPTextEdit::setText(const QByteArray& bytes, const QString& defaultEncoding) {
    setText(bytes.constData(), bytes.size(), defaultEncoding);
}

void ELSPTextEdit::setText(const Bag& bytes, const QString& defaultEncoding) {
    setText(bytes.data(), bytes.size(), defaultEncoding);
}

void ELSPTextEdit::getText(QByteArray& bytes, const QString& defaultEncoding) const {
    const QString text = toPlainText();
    // Characters outside Latin-1 cannot form the declaration.
    const QByteArray latin = text.toLatin1();
    bytes = encode(text, detectEncoding(latin.constData(), latin.size(), defaultEncoding));
}

bool ELSPTextEdit::loadFromFile(const QString& path, const QString& defaultEncoding) {
    return whileWaiting([&] {
        ArrayHolder<char> buffer;
        const int64_t size = UTF8File::load(path.toUtf8().constData(), buffer, MAX_FILE_SIZE, false);
        setText(buffer.get(), static_cast<int>(size), defaultEncoding);
    });
}

bool ELSPTextEdit::saveToFile(const QString& path, const QString& defaultEncoding) {
    const bool saved = whileWaiting([&] {
        QByteArray bytes;
        getText(bytes, defaultEncoding);
        UTF8File::replace(path.toUtf8().constData(), bytes.constData(), static_cast<size_t>(bytes.size()));
    });
    if (saved) document()->setModified(false);
    return saved;
}

bool ELSPTextEdit::whileWaiting(const std::function<void()>& work) {
    TTT failure;
    bool outOfMemory = false;
    {
        Waiting waiting;
        try {
            work();
            return true;
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        } catch (const TTT& message) {
            failure = message;
        }
    }
    // The error box comes with the normal cursor.
    if (outOfMemory)
        EMessage::erro(this, std::bad_alloc());
    else
        EMessage::erro(this, failure);
    return false;
}
