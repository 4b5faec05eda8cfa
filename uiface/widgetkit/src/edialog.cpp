// Dialog base.
#include "widgetkit/edialog.h"

#include <QShortcut>

EDialog::EDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags | Qt::WindowTitleHint) {
    setModal(true);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, SIGNAL(activated()), this, SLOT(close()));
}
