// What the library remembers between runs: a QSettings on one INI file of the user,
// scoped to one group. Users make a short-lived ESettings on the stack, read or write a
// few keys and let it go; changes are written when it is destroyed. A missing file
// reads as empty; an unwritable directory leaves the settings unsaved.
#pragma once

#include <QDir>
#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>

class QWidget;

class ESettings : public QSettings {
public:
    // The file "widgetkit.ini", or fileName, in the user's product directory (an
    // absolute fileName is used as it stands), or fileName in dir. A non-empty group
    // is opened at once, so every key is relative to it; an empty one means top level.
    explicit ESettings(const QString& group);
    ESettings(const char* fileName, const QString& group);
    ESettings(const QDir& dir, const char* fileName, const QString& group);
    ~ESettings() override;

    // The widget's saveGeometry bytes under "Geometry".
    void saveGeometry(QWidget* widget);
    // Applies "Geometry" when it is stored; false (widget untouched) when it is not
    // or the widget refuses it.
    bool loadGeometry(QWidget* widget);

    // A list of integers as the array named key in the settings' current group: setList
    // replaces the whole array, getList empties the list and appends the stored elements.
    static void setList(const char* key, const QList<int>& list, QSettings& settings);
    static void getList(const char* key, QList<int>& list, QSettings& settings);

private:
    QString group_;
};

// Writes one settings array (Qt's convention: name/size, name/<n>/Item) for its whole
// life; everything stored under the name before is removed first.
class ESettingsWriteArray {
public:
    ESettingsWriteArray(QSettings& settings, const QString& name);
    ~ESettingsWriteArray();
    ESettingsWriteArray(const ESettingsWriteArray&) = delete;
    ESettingsWriteArray& operator=(const ESettingsWriteArray&) = delete;

    // Stores the value as the next element.
    void write(const QVariant& value);

    QSettings& settings;
    int index = 0;  // elements written so far
};

// Reads one settings array for its whole life; callers read until index reaches size.
class ESettingsReadArray {
public:
    ESettingsReadArray(QSettings& settings, const QString& name);
    ~ESettingsReadArray();
    ESettingsReadArray(const ESettingsReadArray&) = delete;
    ESettingsReadArray& operator=(const ESettingsReadArray&) = delete;

    // The next element (an invalid QVariant when it is absent).
    QVariant read();

    QSettings& settings;
    int index = 0;  // the next element to read
    int size = 0;   // the element count the array declares
};
