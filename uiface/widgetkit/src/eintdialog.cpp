// Integer dialog.
#include "widgetkit/eintdialog.h"

#include "widgetkit/eboxlayout.h"
#include "widgetkit/ebuttonpanel.h"
#include "widgetkit/epairs.h"
#include "widgetkit/espinbox.h"

EIntDialog::EIntDialog(QWidget* parent, const QString& title, const QString& label, int minimum, int maximum,
                       int& target)
    : EDialog(parent), value(&target) {
    setWindowTitle(title);
    auto* root = new EVRootBoxLayout(this);
    pair = new ESpinPair(label, minimum, maximum, 1, this);
    root->addWidget(pair);
    root->addWidget(
        new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel, nullptr, SLOT(accept()), SLOT(reject())));
    ESpinBox* box = pair->getSpinBox();
    box->setValue(target);
    box->selectAll();
    box->setFocus();
}

void EIntDialog::accept() {
    *value = pair->getSpinBox()->value();
    EDialog::accept();
}
