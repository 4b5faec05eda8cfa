// The labelled pairs of the library's input widgets, all laid out left to right: a combo
// box, a remembering combo box, a date-and-time box, an edit box, a spin box and a time box.
#pragma once

#include "widgetkit/epair.h"

class EComboBox;
class EComboState;
class EDateTimeBox;
class EEditBox;
class ESpinBox;
class ETimeBox;

class EComboPair : public EPair {
    Q_OBJECT
public:
    // An existing box (it becomes the pair's widget), or a new one.
    EComboPair(EComboBox* box, const QString& label, QWidget* parent);
    EComboPair(const QString& label, QWidget* parent);

    // Fixes the box's width and its drop-down list's.
    void fixWidth(int width) override;
    EComboBox* getComboBox() const;
};

class EComboStatePair : public EComboPair {
    Q_OBJECT
public:
    EComboStatePair(EComboState* box, const QString& label, QWidget* parent);
    EComboState* getComboState() const;
};

// The box shows a calendar and starts a month from now (no userChanged()).
class EDateTimePair : public EPair {
    Q_OBJECT
public:
    EDateTimePair(const QString& label, QWidget* parent);
    EDateTimeBox* getDateTimeBox() const;
};

class EEditPair : public EPair {
    Q_OBJECT
public:
    EEditPair(const QString& label, QWidget* parent);
    EEditBox* getEditBox() const;
};

class ESpinPair : public EPair {
    Q_OBJECT
public:
    ESpinPair(const QString& label, QWidget* parent);
    ESpinPair(const QString& label, int minimum, int maximum, int step, QWidget* parent);
    ESpinBox* getSpinBox() const;
};

class ETimePair : public EPair {
    Q_OBJECT
public:
    ETimePair(const QString& label, QWidget* parent);
    ETimeBox* getTimeBox() const;
};
