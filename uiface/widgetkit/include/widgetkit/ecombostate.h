// An editable combo box that remembers what the user entered: its last 64 entries, the
// newest first, are read from the library's settings file when it is made and written
// back when it is destroyed, in the group "EComboStatePair_" + the owner's class name
// under the caller's array name. Enter raises activateText() and adds nothing itself.
#pragma once

#include "widgetkit/ecombobox.h"

class EComboState : public EComboBox {
    Q_OBJECT
public:
    static constexpr int MAX_ENTRIES = 64;

    // owner only names the settings group (its class); the box is made without a parent.
    EComboState(QWidget* owner, const QString& key);
    ~EComboState() override;

    // Records the text as the newest entry and shows it: an entry further down moves to
    // the top, a new one is inserted there (the oldest dropped beyond the maximum). An
    // empty text, or any text while the maximum count is 0, only becomes the edit text.
    void setEditText(const QString& text);

    // Connects activateText().
    void setSlotForActivateText(QObject* receiver, const char* slot);

    const QString& settingsGroup() const { return stateGroup; }

signals:
    void activateText();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString stateGroup;
    QString stateKey;
};
