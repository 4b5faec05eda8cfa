// The list box.
#include "widgetkit/ebox.h"

#include <QItemSelectionModel>

#include "widgetkit/eboxmodel.h"

EBox::EBox(QWidget* parent) : QListView(parent) {
    setTextElideMode(Qt::ElideRight);
    setUniformItemSizes(true);
    model_ = new EBoxModel(this, this);
    setModel(model_);
}

void EBox::setSelected(int row, bool selected) {
    const QModelIndex index = model_->index(row, 0);
    if (!index.isValid()) return;
    selectionModel()->select(index, selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
}

void EBox::selectRange(int first, int end) { model_->selectRows(first, end); }

int EBox::selectedCount() const { return selectionModel()->selectedRows(0).size(); }

void EBox::setSlotForDoubleClick(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(doubleClicked(const QModelIndex&)), receiver, slot);
}

void EBox::setSlotForChangeSelection(QObject* receiver, const char* slot) {
    connect(selectionModel(), SIGNAL(selectionChanged(const QItemSelection&, const QItemSelection&)), receiver, slot);
}

void EBox::setSlotForChangeCurrent(QObject* receiver, const char* slot) {
    connect(selectionModel(), SIGNAL(currentRowChanged(const QModelIndex&, const QModelIndex&)), receiver, slot);
}

void EBox::setSlotForContextMenu(QObject* receiver, const char* slot) {
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, SIGNAL(customContextMenuRequested(const QPoint&)), receiver, slot);
}
