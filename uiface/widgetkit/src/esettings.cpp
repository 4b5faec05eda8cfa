// The settings store.
#include "widgetkit/esettings.h"

#include <QFileInfo>
#include <QWidget>

#include "widgetkit/edirs.h"

namespace {

const char kDefaultFile[] = "widgetkit.ini";
const char kGeometry[] = "Geometry";
const char kItem[] = "Item";

// An absolute name stands as it is; a relative one lies in dir.
QString pathIn(const QDir& dir, const char* name) { return QFileInfo(dir, QString::fromLatin1(name)).filePath(); }

}  // namespace

ESettings::ESettings(const QString& group) : ESettings(kDefaultFile, group) {}

ESettings::ESettings(const char* fileName, const QString& group)
    : ESettings(EDirs::getSettingsDir(), fileName, group) {}

ESettings::ESettings(const QDir& dir, const char* fileName, const QString& group)
    : QSettings(pathIn(dir, fileName), QSettings::IniFormat), group_(group) {
    if (!group_.isEmpty()) beginGroup(group_);
}

ESettings::~ESettings() {
    if (!group_.isEmpty()) endGroup();
}

void ESettings::saveGeometry(QWidget* widget) { setValue(QLatin1String(kGeometry), widget->saveGeometry()); }

bool ESettings::loadGeometry(QWidget* widget) {
    QByteArray bytes = value(QLatin1String(kGeometry), QByteArray()).toByteArray();
    return !bytes.isEmpty() && widget->restoreGeometry(bytes);
}

void ESettings::setList(const char* key, const QList<int>& list, QSettings& settings) {
    ESettingsWriteArray array(settings, QString::fromLatin1(key));
    for (int value : list) array.write(value);
}

void ESettings::getList(const char* key, QList<int>& list, QSettings& settings) {
    list.clear();
    ESettingsReadArray array(settings, QString::fromLatin1(key));
    while (array.index < array.size) list.append(array.read().toInt());
}

ESettingsWriteArray::ESettingsWriteArray(QSettings& target, const QString& name) : settings(target) {
    settings.remove(name);
    settings.beginWriteArray(name);
}

ESettingsWriteArray::~ESettingsWriteArray() { settings.endArray(); }

void ESettingsWriteArray::write(const QVariant& value) {
    settings.setArrayIndex(index++);
    settings.setValue(QLatin1String(kItem), value);
}

ESettingsReadArray::ESettingsReadArray(QSettings& target, const QString& name) : settings(target) {
    size = settings.beginReadArray(name);
}

ESettingsReadArray::~ESettingsReadArray() { settings.endArray(); }

QVariant ESettingsReadArray::read() {
    settings.setArrayIndex(index++);
    return settings.value(QLatin1String(kItem));
}
