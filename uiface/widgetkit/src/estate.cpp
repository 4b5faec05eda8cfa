// Saved placements.
#include "widgetkit/estate.h"

#include <QPoint>
#include <QSettings>
#include <QSize>
#include <QWidget>

#include "widgetkit/esettings.h"
#include "widgetkit/eutils.h"

namespace {

const char kSize[] = "Size";
const char kPos[] = "Pos";
const char kGeometry[] = "Geometry";

}  // namespace

EState::EState(const char* stateName) : name(QString::fromLatin1(stateName != nullptr ? stateName : "")) {}

EState::~EState() = default;

void EState::saveState() {
    ESettings settings(name);
    saveState(settings);
}

void EState::loadState() {
    ESettings settings(name);
    loadState(settings);
}

void EState::saveLayout(QSettings& settings, QWidget* widget) {
    settings.setValue(QLatin1String(kSize), widget->size());
    settings.setValue(QLatin1String(kPos), widget->pos());
    settings.setValue(QLatin1String(kGeometry), widget->saveGeometry());
}

void EState::loadLayout(QSettings& settings, QWidget* widget) {
    const QByteArray geometry = settings.value(QLatin1String(kGeometry), QByteArray()).toByteArray();
    if (!geometry.isEmpty() && widget->restoreGeometry(geometry)) return;
    if (settings.contains(QLatin1String(kSize))) {
        widget->resize(settings.value(QLatin1String(kSize)).toSize());
        widget->move(settings.value(QLatin1String(kPos), QPoint(0, 0)).toPoint());
        return;
    }
    EUtils::center(widget);
}
