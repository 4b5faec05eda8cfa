// The library's single-column list box: a QListView over its own EBoxModel, with
// selection helpers and the library's slot connections.
#pragma once

#include <QListView>

class EBoxModel;

class EBox : public QListView {
    Q_OBJECT
public:
    explicit EBox(QWidget* parent = nullptr);

    // The box's model, made with the box and deleted with it.
    EBoxModel* boxModel() const { return model_; }

    // Selects or deselects one row; other rows keep their state. Nothing outside the list.
    void setSelected(int row, bool selected);
    // Adds rows first to end - 1 to the selection.
    void selectRange(int first, int end);
    // Selected rows, as the selection model counts them in column 0.
    int selectedCount() const;

    // Connect doubleClicked(const QModelIndex&); the selection model's
    // selectionChanged(const QItemSelection&, const QItemSelection&) and
    // currentRowChanged(const QModelIndex&, const QModelIndex&); and, with a custom
    // context-menu policy, customContextMenuRequested(const QPoint&).
    void setSlotForDoubleClick(QObject* receiver, const char* slot);
    void setSlotForChangeSelection(QObject* receiver, const char* slot);
    void setSlotForChangeCurrent(QObject* receiver, const char* slot);
    void setSlotForContextMenu(QObject* receiver, const char* slot);

private:
    EBoxModel* model_;
};
