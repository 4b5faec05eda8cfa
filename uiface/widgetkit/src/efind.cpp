// Find dialog.
#include "widgetkit/efind.h"

#include <QLineEdit>
#include <QRadioButton>

#include "widgetkit/eboxlayout.h"
#include "widgetkit/ebrowser.h"
#include "widgetkit/ebutton.h"
#include "widgetkit/echeckbox.h"
#include "widgetkit/ecombostate.h"
#include "widgetkit/egroupbox.h"
#include "widgetkit/epairs.h"
#include "widgetkit/esettings.h"
#include "widgetkit/guitexts.h"

namespace {

const char kCommonGroup[] = "EFindOwner";
const char kDirection[] = "Direction";
const char kCase[] = "Case";
const char kWord[] = "Word";
const char kColumn[] = "Column";
const char kText[] = "Text";

void loadBox(ECheckBox* box, ESettings& settings, const char* key) {
    if (box != nullptr) box->setChecked(settings.value(QLatin1String(key), 0).toInt() != 0);
}

int boxValue(const ECheckBox* box) { return box != nullptr && box->isChecked() ? 1 : 0; }

}  // namespace

EFindOwner::EFindOwner(const char* ownerName) : name(ownerName) {}

EFindOwner::~EFindOwner() { delete findDialog; }

void EFindOwner::makeFindDialog(QWidget* parent, int flags, const char* helpTopic) {
    if (findDialog == nullptr) findDialog = new EFind(this, parent, flags, name, helpTopic);
}

EFind::EFind(EFindOwner* findOwner, QWidget* parent, int flags, const char* name, const char* helpTopic)
    : EDialog(parent), owner(findOwner) {
    // Searching goes on in the owner's window while the dialog is open.
    setModal(false);
    setWindowTitle(LCQT__Find__0);
    setObjectName(QLatin1String(name != nullptr ? name : kCommonGroup));
    EBrowser::setHelp(this, helpTopic);

    auto* root = new EVRootBoxLayout(this);
    combo = new EComboState(this, QStringLiteral("Find_what"));
    root->addWidget(new EComboStatePair(combo, LCQT__Find_what, this));
    auto* row = new EHBoxLayout(nullptr, 8, 0);
    root->addLayout(row);

    auto* boxes = new EVBoxLayout(nullptr, 8, 0);
    if (flags & WholeWord) boxes->addWidget(wholeWordBox = new ECheckBox(LCQT__Match_whole_word_only, this));
    if (flags & MatchCase) boxes->addWidget(caseBox = new ECheckBox(LCQT__Match_case, this));
    if (flags & AllColumns) {
        boxes->addWidget(allColumnsBox = new ECheckBox(LCQT__Find_in_all_columns, this));
        allColumnsBox->setChecked(true);
    }
    row->addLayout(boxes);
    if (flags & Direction) {
        auto* direction = new ERadioGroup(LCQT__Direction, nullptr, this);
        upButton = direction->addButton(LCQT__Up, 0);
        downButton = direction->addButton(LCQT__Down, 1);
        downButton->setChecked(true);
        row->addWidget(direction);
    }
    auto* buttons = new EVBoxLayout(nullptr, 8, 0);
    buttons->addStretch();
    findButton = new EButton(LCQT__Find__1, this, true);
    buttons->addWidget(findButton);
    auto* cancel = new EButton(LCQT__Cancel, this, false);
    buttons->addWidget(cancel);
    buttons->addStretch();
    row->addLayout(buttons);

    combo->setSlotForChangeText(this, SLOT(textChanged(const QString&)));
    combo->setSlotForActivateText(this, SLOT(findClick()));
    findButton->setSlotForClick(this, SLOT(findClick()));
    cancel->setSlotForClick(this, SLOT(hide()));
    textChanged(combo->currentText());
}

EFind::~EFind() {
    if (owner != nullptr && owner->findDialog == this) owner->findDialog = nullptr;
}

int EFind::getDirection() const { return upButton != nullptr && upButton->isChecked() ? -1 : 1; }

bool EFind::getCaseSensitive() const { return caseBox == nullptr || caseBox->isChecked(); }

bool EFind::getWholeWord() const { return wholeWordBox != nullptr && wholeWordBox->isChecked(); }

bool EFind::getAllColumns() const { return allColumnsBox == nullptr || allColumnsBox->isChecked(); }

QString EFind::getText() const { return combo->currentText(); }

void EFind::findFirst() {
    findButton->setText(LCQT__Find__1);
    show();
    combo->setFocus();
}

void EFind::findNext() {
    loadState();
    if (owner != nullptr && owner->find()) findButton->setText(LCQT__Find_Next__0);
}

void EFind::findClick() {
    combo->setEditText(combo->currentText());
    if (owner != nullptr && owner->find()) findButton->setText(LCQT__Find_Next__0);
}

void EFind::textChanged(const QString& text) {
    findButton->setEnabled(!text.isEmpty());
    findButton->setText(LCQT__Find__1);
}

void EFind::loadState() {
    ESettings own(objectName());
    if (own.value(QLatin1String(kDirection), 0).toInt() != 0) {
        loadState(own);
        return;
    }
    ESettings common(QString::fromLatin1(kCommonGroup));
    loadState(common);
}

void EFind::loadState(ESettings& settings) {
    if (upButton != nullptr) {
        const bool up = settings.value(QLatin1String(kDirection), 1).toInt() < 0;
        (up ? upButton : downButton)->setChecked(true);
    }
    loadBox(caseBox, settings, kCase);
    loadBox(wholeWordBox, settings, kWord);
    loadBox(allColumnsBox, settings, kColumn);
    if (QLineEdit* field = combo->lineEdit()) field->selectAll();
}

void EFind::saveState() {
    {
        ESettings own(objectName());
        saveState(own);
    }
    ESettings common(QString::fromLatin1(kCommonGroup));
    saveState(common);
}

void EFind::saveState(ESettings& settings) {
    settings.setValue(QLatin1String(kDirection), getDirection());
    settings.setValue(QLatin1String(kCase), boxValue(caseBox));
    settings.setValue(QLatin1String(kWord), boxValue(wholeWordBox));
    settings.setValue(QLatin1String(kColumn), boxValue(allColumnsBox));
    settings.setValue(QLatin1String(kText), getText());
}

void EFind::setVisible(bool visible) {
    if (visible)
        loadState();
    else if (isVisible())
        saveState();
    EDialog::setVisible(visible);
}
