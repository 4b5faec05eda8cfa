// The remembering combo box.
#include "widgetkit/ecombostate.h"

#include <QKeyEvent>

#include "widgetkit/eboxmodel.h"
#include "widgetkit/esettings.h"

EComboState::EComboState(QWidget* owner, const QString& key) : EComboBox(nullptr), stateKey(key) {
    setMaxCount(MAX_ENTRIES);
    setEditable(true);
    // Enter is ours (activateText); the box must not add the text by itself.
    setInsertPolicy(QComboBox::NoInsert);
    stateGroup =
        QStringLiteral("EComboStatePair_") + QLatin1String(owner != nullptr ? owner->metaObject()->className() : "");
    ESettings settings(stateGroup);
    ESettingsReadArray stored(settings, stateKey);
    while (stored.index < stored.size && boxModel()->count() < MAX_ENTRIES) {
        const QVariant text = stored.read();
        if (text.isValid()) boxModel()->append(new EBoxItem(nullptr, text.toString()));
    }
}

EComboState::~EComboState() {
    ESettings settings(stateGroup);
    ESettingsWriteArray stored(settings, stateKey);
    const int count = qMin(boxModel()->count(), MAX_ENTRIES);
    for (int row = 0; row < count; ++row) stored.write(boxModel()->item(row)->text);
}

void EComboState::setEditText(const QString& text) {
    if (maxCount() == 0 || text.isEmpty()) {
        QComboBox::setEditText(text);
        return;
    }
    EBoxModel* entries = boxModel();
    int row = 0;
    while (row < entries->count() && entries->item(row)->text != text) ++row;
    if (row == entries->count()) {
        entries->insert(0, new EBoxItem(nullptr, text));
        while (entries->count() > maxCount()) entries->remove(entries->count() - 1);
    } else if (row > 0) {
        entries->remove(row);
        entries->insert(0, new EBoxItem(nullptr, text));
    }
    setCurrentIndex(0);
}

void EComboState::setSlotForActivateText(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(activateText()), receiver, slot);
}

void EComboState::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit activateText();
        return;
    }
    EComboBox::keyPressEvent(event);
}
