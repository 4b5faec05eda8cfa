// Hexadecimal and readable text of byte arrays.
#include "widgetkit/ehexconverter.h"

namespace {

int hex2dec(QChar c) {
    ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

}  // namespace

void EHexConverter::string2array(const QString& text, QByteArray& bytes) { bytes = text.toUtf8(); }

int EHexConverter::array2string(const QByteArray& bytes, QString& text, QChar replacement) {
    text.clear();
    text.reserve(bytes.size());
    int replaced = 0;
    for (char byte : bytes) {
        QChar c = QChar::fromLatin1(byte);
        if (c.isPrint()) {
            text += c;
        } else {
            text += replacement;
            ++replaced;
        }
    }
    return replaced;
}

void EHexConverter::array2hex(const QByteArray& bytes, QString& text) {
    static const char digits[] = "0123456789ABCDEF";
    text.clear();
    text.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        unsigned char b = static_cast<unsigned char>(byte);
        text += QLatin1Char(digits[b >> 4]);
        text += QLatin1Char(digits[b & 15]);
    }
}

bool EHexConverter::hex2array(const QString& text, QByteArray& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (int i = 0; i < text.size(); i += 2) {
        int high = hex2dec(text[i]), low = hex2dec(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.append(static_cast<char>(high * 16 + low));
    }
    return true;
}
