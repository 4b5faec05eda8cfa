// A small modal dialog, kept above other windows, that asks for an existing password.
#pragma once

#include "widgetkit/edialog.h"

class EEditPair;

class EPassDialog : public EDialog {
    Q_OBJECT
public:
    // message (shown above the field when not empty); label names the masked field.
    EPassDialog(QWidget* parent, const QString& title, const QString& label, const QString& message);

    QString getPassword() const;
    void setPassword(const QString& password);

private:
    EEditPair* pair;
};
