// State-saving dialog.
#include "widgetkit/estatedialog.h"

EStateDialog::EStateDialog(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : EDialog(parent, flags), EState(name) {}

void EStateDialog::saveState(QSettings& settings) { saveLayout(settings, this); }

void EStateDialog::loadState(QSettings& settings) { loadLayout(settings, this); }

void EStateDialog::done(int result) {
    saveState();
    EDialog::done(result);
}
