// Writes a placeholder PNG for every standard image path of the library and the .qrc
// that compiles them into the demo's resource file:
//   widgetkit_placeholders <output directory>
// Each image is a square in a colour of its own; the size follows the name
// (16, 24, 25, 32, 48 or 50 pixels; 32 when the name gives none).
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTextStream>
#include <stdio.h>
#include <widgetkit/resource.h>

namespace {

int sizeOf(const QString& name) {
    static const int sizes[] = {16, 24, 25, 32, 48, 50};
    for (int size : sizes) {
        const QString n = QString::number(size);
        if (name.contains(QLatin1Char('_') + n + QLatin1Char('.')) || name.contains(n + QLatin1Char('-'))) return size;
    }
    return 32;
}

QImage placeholder(int index, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    const QColor fill = QColor::fromHsv((index * 37) % 360, 160, 220);
    image.fill(fill);
    const QRgb edge = fill.darker(180).rgb();
    for (int i = 0; i < size; ++i) {
        image.setPixel(i, 0, edge);
        image.setPixel(i, size - 1, edge);
        image.setPixel(0, i, edge);
        image.setPixel(size - 1, i, edge);
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: widgetkit_placeholders <output directory>\n");
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("images"))) {
        fprintf(stderr, "widgetkit_placeholders: cannot make %s/images\n", argv[1]);
        return 1;
    }
    QFile qrc(out.filePath(QStringLiteral("placeholders.qrc")));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fprintf(stderr, "widgetkit_placeholders: cannot write the .qrc\n");
        return 1;
    }
    QTextStream list(&qrc);
    list << "<RCC>\n  <qresource prefix=\"/\">\n";
    for (int i = 0; i < Resource::COUNT; ++i) {
        const QString name = QString::fromLatin1(Resource::path(i)).mid(2);  // drop ":/"
        const QString file = QStringLiteral("images/") + name;
        if (!placeholder(i, sizeOf(name)).save(out.filePath(file), "PNG")) {
            fprintf(stderr, "widgetkit_placeholders: cannot write %s\n", qPrintable(file));
            return 1;
        }
        list << "    <file alias=\"" << name << "\">" << file << "</file>\n";
    }
    list << "  </qresource>\n</RCC>\n";
    list.flush();
    return qrc.error() == QFile::NoError ? 0 : 1;
}
