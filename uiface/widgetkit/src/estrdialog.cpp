// Text dialog.
#include "widgetkit/estrdialog.h"

#include "widgetkit/eboxlayout.h"
#include "widgetkit/ebuttonpanel.h"
#include "widgetkit/eeditbox.h"
#include "widgetkit/epairs.h"

EStrDialog::EStrDialog(QWidget* parent, const QString& title, const QString& prompt, QString& target)
    : EDialog(parent), text(&target) {
    setWindowTitle(title);
    auto* root = new EVRootBoxLayout(this);
    pair = new EEditPair(prompt, this);
    root->addWidget(pair);
    EEditBox* field = pair->getEditBox();
    field->setText(target);
    field->selectAll();
    field->setFocus();
    auto* panel = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel, nullptr, nullptr, nullptr);
    connect(panel, SIGNAL(cancel()), this, SLOT(reject()));
    connect(panel, SIGNAL(ok()), this, SLOT(accept()));
    root->addWidget(panel);
}

void EStrDialog::accept() {
    EDialog::accept();
    *text = pair->getEditBox()->text();
}
