// A modal dialog that asks for one line of text.
#pragma once

#include "widgetkit/edialog.h"

class EEditPair;

class EStrDialog : public EDialog {
    Q_OBJECT
public:
    // The field starts with the caller's text, all of it selected; OK copies the field
    // into text (which must outlive the dialog), Cancel leaves it.
    EStrDialog(QWidget* parent, const QString& title, const QString& prompt, QString& text);

    EEditPair* getPair() const { return pair; }

public slots:
    void accept() override;

private:
    EEditPair* pair;
    QString* text;
};
