// A dialog that reopens where it was left: its placement is saved whenever it finishes
// (accept, reject, close). A derived dialog calls loadState() at the end of its own
// constructor, once its widgets exist.
#pragma once

#include "widgetkit/edialog.h"
#include "widgetkit/estate.h"

class EStateDialog : public EDialog, public EState {
    Q_OBJECT
public:
    EStateDialog(QWidget* parent, const char* name, Qt::WindowFlags flags = Qt::WindowFlags());

    using EState::loadState;
    using EState::saveState;
    // The dialog's placement; a dialog that saves more overrides these and calls
    // saveLayout and loadLayout itself.
    void saveState(QSettings& settings) override;
    void loadState(QSettings& settings) override;

public slots:
    // Saves the state, then finishes as QDialog does.
    void done(int result) override;
};
