// File dialogs with remembered directories.
#include "widgetkit/efiledialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QWidget>

#include "widgetkit/edirs.h"
#include "widgetkit/esettings.h"
#include "widgetkit/guitexts.h"

namespace {

const char kGroup[] = "EFileDialog";

QString keyFor(QWidget* parent, const char* key) {
    if (key != nullptr) return QString::fromLatin1(key);
    return QStringLiteral("Dir") + QLatin1String(parent != nullptr ? parent->metaObject()->className() : "");
}

}  // namespace

EFileDialog::Result EFileDialog::run(QWidget* parent, const QString& caption, const QString& filter,
                                     QString* selectedFilter, QString* path, const char* key, Method method) {
    QString localFilter;
    QString& chosenFilter = selectedFilter != nullptr ? *selectedFilter : localFilter;
    if (chosenFilter.isEmpty() && !filter.isEmpty()) chosenFilter = filter.section(QLatin1Char(';'), 0, 0);
    const QString settingsKey = keyFor(parent, key);

    const bool preset = path != nullptr && !path->isEmpty();
    QString start;
    if (preset) {
        start = QFileInfo(*path).path();
        if (start == QLatin1String(".")) start.clear();
    }
    if (start.isEmpty()) start = ESettings(QString::fromLatin1(kGroup)).value(settingsKey, QString()).toString();
    if (start.isEmpty()) start = QDir::toNativeSeparators(EDirs::getBinaryDir().canonicalPath());
    if (preset) start += QDir::separator() + QFileInfo(*path).fileName();

    const QString title = !caption.isEmpty() ? caption : method == Save ? LCQT__Save_to_file : LCQT__Open_file;
    Result result;
    QString chosen;
    switch (method) {
        case Multi:
            result.fileNames = QFileDialog::getOpenFileNames(parent, title, start, filter, &chosenFilter);
            if (result.fileNames.isEmpty()) return result;
            chosen = result.fileNames.first();
            break;
        case Save:
            chosen = result.fileName = QFileDialog::getSaveFileName(parent, title, start, filter, &chosenFilter);
            break;
        default:
            chosen = result.fileName = QFileDialog::getOpenFileName(parent, title, start, filter, &chosenFilter);
            break;
    }
    if (chosen.isEmpty()) return Result();

    // A new name typed into the save dialog has no canonical path yet: its absolute one,
    // and the canonical path of the directory it goes to.
    const QFileInfo file(chosen);
    const QString working = file.exists() ? file.canonicalFilePath() : file.absoluteFilePath();
    if (path != nullptr) *path = working;
    ESettings(QString::fromLatin1(kGroup)).setValue(settingsKey, QFileInfo(working).absoluteDir().canonicalPath());
    return result;
}

QString EFileDialog::open(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter,
                          QString* path, const char* key) {
    return run(parent, caption, filter, selectedFilter, path, key, Open).fileName;
}

QStringList EFileDialog::multi(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter,
                               QString* path, const char* key) {
    return run(parent, caption, filter, selectedFilter, path, key, Multi).fileNames;
}

QString EFileDialog::save(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter,
                          QString* path, const char* key) {
    return run(parent, caption, filter, selectedFilter, path, key, Save).fileName;
}
