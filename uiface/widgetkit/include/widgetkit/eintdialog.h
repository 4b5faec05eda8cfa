// A modal dialog that asks for one integer in a range.
#pragma once

#include "widgetkit/edialog.h"

class ESpinPair;

class EIntDialog : public EDialog {
    Q_OBJECT
public:
    // The spin box starts at value with its text selected; OK writes the box's value into
    // value (which must outlive the dialog), Cancel leaves it.
    EIntDialog(QWidget* parent, const QString& title, const QString& label, int minimum, int maximum, int& value);

    ESpinPair* getPair() const { return pair; }

public slots:
    void accept() override;

private:
    ESpinPair* pair;
    int* value;
};
