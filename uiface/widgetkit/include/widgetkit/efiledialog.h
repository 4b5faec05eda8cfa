// Qt's dialogs for opening one file, several files and saving a file, with what the
// desktop program needs around them: each place that asks for a file remembers (group
// "EFileDialog" of the settings file, one key per place) the directory of the last file
// chosen there and opens the next dialog in it; the first time the dialog opens in the
// directory of the program's executables. A key-less call uses "Dir" and the parent's
// class name ("Dir" alone without a parent).
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

class EFileDialog {
public:
    struct Result {
        QString fileName;       // open and save
        QStringList fileNames;  // several files
    };
    enum Method { Open = 0, Multi = 1, Save = 2 };

    // filter: Qt's form ("A (*.a);;B (*)"); selectedFilter (may be null; in and out): an
    // empty one preselects the first filter; path (may be null; in: a file whose directory
    // and name preset the dialog; out: the chosen file, its canonical path, or its
    // absolute one when it does not exist yet). A cancelled dialog changes nothing and
    // returns empty results. An empty caption is "Open file..." or "Save to file...".
    static Result run(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter,
                      QString* path, const char* key, Method method);
    static QString open(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter,
                        QString* path, const char* key);
    static QStringList multi(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter,
                             QString* path, const char* key);
    static QString save(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter,
                        QString* path, const char* key);
};
