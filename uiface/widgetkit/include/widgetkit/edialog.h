// The base of every dialog of the library: modal, with a title bar, closed by Escape.
#pragma once

#include <QDialog>

class EDialog : public QDialog {
    Q_OBJECT
public:
    explicit EDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
};
