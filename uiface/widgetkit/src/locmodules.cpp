// The widget library's localisation modules.
#include "widgetkit/locmodules.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>
#include <string.h>

#include "widgetkit/edirs.h"
#include "widgetkit/guitexts.h"

namespace Loc {

QTModule::QTModule(const char* name, bool required, const QTLocLoader::Localization* table)
    : Module(name, required, table) {}

int QTModule::loadFile(UTF8File& file) {
    return loader_.load(file, *static_cast<const QTLocLoader::Localization*>(record_));
}

GUIModule::GUIModule() : QTModule("widgetkit", false, &LCQT_info) {}

QTLibModule::QTLibModule() : Module("qt", false, nullptr) {}

bool QTLibModule::load(const char* language, ChArr* errorText) {
    if (language == nullptr || strcmp(language, "rus") != 0) return true;
    const QString name = QStringLiteral("qt_ru");
    const QString resourceDir = EDirs::getResourceDir().canonicalPath();
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr) {
        auto* translator = new QTranslator(app);
        if (translator->load(name, QLibraryInfo::location(QLibraryInfo::TranslationsPath)) ||
            translator->load(name, resourceDir)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
        delete translator;
    }
    const QString path = resourceDir + QDir::separator() + name;
    makeError(path.toUtf8().constData(), 0, errorText);
    return false;
}

}  // namespace Loc
