// A group box that lays out its content in a box layout, and a group of radio buttons
// known by ids.
#pragma once

#include <QGroupBox>

class QBoxLayout;
class QButtonGroup;
class QLayout;
class QRadioButton;

class EGroupBox : public QGroupBox {
    Q_OBJECT
public:
    // layout (may be null) becomes the box's layout; without one an EVGroupBoxLayout is
    // made on the box.
    EGroupBox(const QString& title, QLayout* layout, QWidget* parent);

    // The same operations on the box's layout; nothing when that is not a box layout.
    void addLayout(QLayout* layout, int stretch = 0);
    void addWidget(QWidget* widget, int stretch = 0, Qt::Alignment alignment = Qt::Alignment());
    void addSpacing(int size);
    void addStretch(int stretch = 0);

protected:
    QBoxLayout* boxLayout() const;
};

class ERadioGroup : public EGroupBox {
    Q_OBJECT
public:
    ERadioGroup(const QString& title, QLayout* layout, QWidget* parent);

    // A new radio button with the text, in the group under the id and at the end of the
    // box's layout.
    QRadioButton* addButton(const QString& text, int id);
    // An existing button, into the group only (the caller places it).
    void addButton(QRadioButton* button, int id);
    // The id of the selected button, -1 when none is.
    int getId() const;
    // Selects, enables or disables the button of the id; an id no button has changes
    // nothing. Selecting emits no click signal.
    void setId(int id);
    void setEnabled(int id, bool enabled);
    using EGroupBox::setEnabled;
    // The button of the id, null when none has it.
    QRadioButton* getButton(int id) const;
    // Connects the group's idClicked(int), which only the user's clicks send.
    void setSlotForUserToggle(QObject* receiver, const char* slot);

    QButtonGroup* buttonGroup() const { return group; }

private:
    QButtonGroup* group;
};
