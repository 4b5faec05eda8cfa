// The standard button row.
#include "widgetkit/ebuttonpanel.h"

#include "widgetkit/eboxlayout.h"
#include "widgetkit/ebutton.h"
#include "widgetkit/guitexts.h"

namespace {

// The buttons in the order they are laid out.
struct StandardButton {
    EButtonPanel::Button flag;
    const QString* caption;
    bool isDefault;
    const char* slot;  // of the panel
};

const StandardButton kButtons[] = {
    {EButtonPanel::Back, &LCQT__Back, false, SLOT(buttonBackPressed())},
    {EButtonPanel::Save, &LCQT__Save, true, SLOT(buttonOKPressed())},
    {EButtonPanel::OK, &LCQT__OK, true, SLOT(buttonOKPressed())},
    {EButtonPanel::Next, &LCQT__Next, true, SLOT(buttonOKPressed())},
    {EButtonPanel::Finish, &LCQT__Finish, true, SLOT(buttonOKPressed())},
    {EButtonPanel::Cancel, &LCQT__Cancel, false, SLOT(buttonCancelPressed())},
    {EButtonPanel::Close, &LCQT__Close, false, SLOT(buttonCancelPressed())},
    {EButtonPanel::Help, &LCQT__Help, false, SLOT(buttonHelpPressed())},
};

}  // namespace

EButtonPanel::EButtonPanel(QWidget* parent, Buttons buttons, const char* helpTopic, const char* okSlot,
                           const char* cancelSlot)
    : QWidget(parent) {
    auto* row = new EHBoxLayout(this, 8, 0);
    row->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
    addButtons(buttons, helpTopic, okSlot, cancelSlot);
}

void EButtonPanel::addButtons(Buttons buttons, const char* helpTopic, const char* okSlot, const char* cancelSlot) {
    for (const StandardButton& standard : kButtons) {
        if (!buttons.testFlag(standard.flag)) continue;
        EButton* button = standard.flag == Help ? new EHelpButton(this, helpTopic)
                                                : new EButton(*standard.caption, this, standard.isDefault);
        connect(button, SIGNAL(clicked()), this, standard.slot);
        if (standard.isDefault) okButton = button;
        layout()->addWidget(button);
    }
    QObject* owner = parent();
    if (owner != nullptr && okSlot != nullptr) connect(this, SIGNAL(ok()), owner, okSlot);
    if (owner != nullptr && cancelSlot != nullptr) connect(this, SIGNAL(cancel()), owner, cancelSlot);
}

EButton* EButtonPanel::addButton(const QString& caption, bool isDefault) {
    auto* button = new EButton(caption, this, isDefault);
    if (isDefault) {
        okButton = button;
        connect(button, SIGNAL(clicked()), this, SLOT(buttonOKPressed()));
    }
    layout()->addWidget(button);
    return button;
}

void EButtonPanel::enableOK(bool enable) {
    if (okButton != nullptr) okButton->setEnabled(enable);
}

void EButtonPanel::clear() {
    while (QLayoutItem* item = layout()->takeAt(0)) delete item;
}

void EButtonPanel::buttonCancelPressed() { emit cancel(); }

void EButtonPanel::buttonHelpPressed() { emit help(); }

void EButtonPanel::buttonOKPressed() { emit ok(); }

void EButtonPanel::buttonBackPressed() { emit back(); }
