// Pairs of a label and one input widget.
#include "widgetkit/epairs.h"

#include <QCalendarWidget>

#include "widgetkit/ecombobox.h"
#include "widgetkit/ecombostate.h"
#include "widgetkit/edatetimebox.h"
#include "widgetkit/eeditbox.h"
#include "widgetkit/espinbox.h"
#include "widgetkit/etimebox.h"

EComboPair::EComboPair(EComboBox* box, const QString& label, QWidget* parent) : EPair(parent, QBoxLayout::LeftToRight) {
    setWidget(box, true);
    setLabelText(label);
}

EComboPair::EComboPair(const QString& label, QWidget* parent) : EComboPair(new EComboBox(nullptr), label, parent) {}

void EComboPair::fixWidth(int width) {
    if (EComboBox* box = getComboBox()) box->fixWidth(width);
}

EComboBox* EComboPair::getComboBox() const { return qobject_cast<EComboBox*>(getWidget()); }

EComboStatePair::EComboStatePair(EComboState* box, const QString& label, QWidget* parent)
    : EComboPair(box, label, parent) {}

EComboState* EComboStatePair::getComboState() const { return qobject_cast<EComboState*>(getWidget()); }

EDateTimePair::EDateTimePair(const QString& label, QWidget* parent) : EPair(parent, QBoxLayout::LeftToRight) {
    auto* box = new EDateTimeBox(nullptr);
    setWidget(box, true);
    setLabelText(label);
    box->setCalendarPopup(true);
    box->setDateTime(QDateTime::currentDateTime().addMonths(1));
    if (QCalendarWidget* calendar = box->calendarWidget()) calendar->setSelectedDate(QDate::currentDate().addMonths(1));
}

EDateTimeBox* EDateTimePair::getDateTimeBox() const { return qobject_cast<EDateTimeBox*>(getWidget()); }

EEditPair::EEditPair(const QString& label, QWidget* parent) : EPair(parent, QBoxLayout::LeftToRight) {
    setWidget(new EEditBox(nullptr), true);
    setLabelText(label);
}

EEditBox* EEditPair::getEditBox() const { return qobject_cast<EEditBox*>(getWidget()); }

ESpinPair::ESpinPair(const QString& label, QWidget* parent) : EPair(parent, QBoxLayout::LeftToRight) {
    setWidget(new ESpinBox(nullptr), true);
    setLabelText(label);
}

ESpinPair::ESpinPair(const QString& label, int minimum, int maximum, int step, QWidget* parent)
    : EPair(parent, QBoxLayout::LeftToRight) {
    setWidget(new ESpinBox(minimum, maximum, step, nullptr), true);
    setLabelText(label);
}

ESpinBox* ESpinPair::getSpinBox() const { return qobject_cast<ESpinBox*>(getWidget()); }

ETimePair::ETimePair(const QString& label, QWidget* parent) : EPair(parent, QBoxLayout::LeftToRight) {
    setWidget(new ETimeBox(nullptr), true);
    setLabelText(label);
}

ETimeBox* ETimePair::getTimeBox() const { return qobject_cast<ETimeBox*>(getWidget()); }
