// Hexadecimal and readable text of byte arrays.
#include "widgetkit/ehexconverter.h"

#include "hexcodec.h"

namespace {

int hex2dec(QChar c) { return c.unicode() < 0x80 ? hexcodec::digitValue(static_cast<char>(c.unicode())) : -1; }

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
    text = QString::fromLatin1(hexcodec::encode(bytes.constData(), static_cast<size_t>(bytes.size())).c_str());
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
