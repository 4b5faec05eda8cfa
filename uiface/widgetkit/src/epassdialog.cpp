// Password dialog.
#include "widgetkit/epassdialog.h"

#include <QLabel>

#include "widgetkit/eboxlayout.h"
#include "widgetkit/ebuttonpanel.h"
#include "widgetkit/eeditbox.h"
#include "widgetkit/epairs.h"

EPassDialog::EPassDialog(QWidget* parent, const QString& title, const QString& label, const QString& message)
    : EDialog(parent, Qt::WindowStaysOnTopHint) {
    setWindowTitle(title);
    auto* root = new EVRootBoxLayout(this);
    if (!message.isEmpty()) root->addWidget(new QLabel(message, this));
    pair = new EEditPair(label, this);
    pair->getEditBox()->setEchoMode(QLineEdit::Password);
    root->addWidget(pair);
    root->addWidget(
        new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel, nullptr, SLOT(accept()), SLOT(reject())));
    pair->getEditBox()->setFocus();
}

QString EPassDialog::getPassword() const { return pair->getEditBox()->text(); }

void EPassDialog::setPassword(const QString& password) { pair->getEditBox()->setText(password); }
