// Byte arrays as readable or hexadecimal text and back, for showing and entering raw
// byte values.
#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>

class EHexConverter {
public:
    // The string's UTF-8 bytes.
    static void string2array(const QString& text, QByteArray& bytes);
    // Each byte as the Latin-1 character of its code, a character that is not printable
    // replaced by replacement; returns the number of replaced bytes.
    static int array2string(const QByteArray& bytes, QString& text, QChar replacement);
    // Two upper-case hexadecimal digits per byte, high half first, no separators.
    static void array2hex(const QByteArray& bytes, QString& text);
    // The bytes of a text of hexadecimal digit pairs (either case). An odd length gives
    // false with bytes untouched; a non-digit gives false with the bytes of the pairs
    // before it.
    static bool hex2array(const QString& text, QByteArray& bytes);
};
