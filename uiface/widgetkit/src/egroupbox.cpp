// Group boxes and radio groups.
#include "widgetkit/egroupbox.h"

#include <QButtonGroup>
#include <QRadioButton>

#include "widgetkit/eboxlayout.h"

EGroupBox::EGroupBox(const QString& title, QLayout* layout, QWidget* parent) : QGroupBox(title, parent) {
    if (layout != nullptr)
        setLayout(layout);
    else
        new EVGroupBoxLayout(this);
}

QBoxLayout* EGroupBox::boxLayout() const { return qobject_cast<QBoxLayout*>(layout()); }

void EGroupBox::addLayout(QLayout* layout, int stretch) {
    if (QBoxLayout* box = boxLayout()) box->addLayout(layout, stretch);
}

void EGroupBox::addWidget(QWidget* widget, int stretch, Qt::Alignment alignment) {
    if (QBoxLayout* box = boxLayout()) box->addWidget(widget, stretch, alignment);
}

void EGroupBox::addSpacing(int size) {
    if (QBoxLayout* box = boxLayout()) box->addSpacing(size);
}

void EGroupBox::addStretch(int stretch) {
    if (QBoxLayout* box = boxLayout()) box->addStretch(stretch);
}

ERadioGroup::ERadioGroup(const QString& title, QLayout* layout, QWidget* parent)
    : EGroupBox(title, layout, parent), group(new QButtonGroup(this)) {
    group->setExclusive(true);
}

QRadioButton* ERadioGroup::addButton(const QString& text, int id) {
    auto* button = new QRadioButton(text, this);
    group->addButton(button, id);
    addWidget(button);
    return button;
}

void ERadioGroup::addButton(QRadioButton* button, int id) { group->addButton(button, id); }

int ERadioGroup::getId() const { return group->checkedId(); }

void ERadioGroup::setId(int id) {
    if (QAbstractButton* button = group->button(id)) button->setChecked(true);
}

void ERadioGroup::setEnabled(int id, bool enabled) {
    if (QAbstractButton* button = group->button(id)) button->setEnabled(enabled);
}

QRadioButton* ERadioGroup::getButton(int id) const { return qobject_cast<QRadioButton*>(group->button(id)); }

void ERadioGroup::setSlotForUserToggle(QObject* receiver, const char* slot) {
    connect(group, SIGNAL(idClicked(int)), receiver, slot);
}
