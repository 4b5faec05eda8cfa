// The tree of the desktop program: a QTreeWidget with column titles from a table of texts,
// slot connections, row selection and repainting, the saved header layout, and cells
// holding a list box or combo box built from the program's enumerator. Its items use the
// library's resolved default font, carry a pointer of the program's own, keep cell widgets
// until they are placed in a tree, and save and restore the expanded state of their subtree.
#pragma once

#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVector>

class QSettings;
class EEnumerator;

class ETreeItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Deletes the widgets still waiting for a tree.
    ~ETreeItem() override;

    // The font role is the resolved default font in every column.
    QVariant data(int column, int role) const override;

    void setUserData(void* data);
    void* getUserData() const;
    // In a tree the widget becomes the cell's item widget at once (the tree deletes one that
    // was there); out of one it waits, owned by the item (one waiting before is deleted, the
    // same one again is kept). Null removes it.
    void setCustomWidget(int column, QWidget* widget);
    // In a tree: hands every waiting widget of the item and its children to the tree.
    void updateCustomWidgets();
    // Each column's tool tip becomes its display text.
    void toolTipsAsTexts();
    // The expanded state of the item and then of each child's subtree, in pre-order.
    void saveExpandState(QVector<bool>& states) const;
    // Reads the flags in that order; returns the first flag not used (states must hold a
    // flag for every item of the subtree).
    const bool* loadExpandState(const bool* states);

private:
    QWidget* pendingWidget(int column) const;
    void setPendingWidget(int column, QWidget* widget);
};

class ETree : public QTreeWidget {
    Q_OBJECT
public:
    // titles: texts up to the first null pointer (null: no titles).
    ETree(const QString** titles, QWidget* parent);

    // The item (an ETreeItem) is added and its waiting widgets handed to the tree.
    void addTopLevelItem(QTreeWidgetItem* item);
    void addTopLevelItems(const QList<QTreeWidgetItem*>& items);

    // A cell from an enumerator: nothing for no entry, the entry's text and picture for one,
    // otherwise a list box (addList) or combo box (addCombo) of the entries and the summary
    // text in the cell.
    void addList(QTreeWidgetItem* item, int column, EEnumerator& entries);
    void addCombo(QTreeWidgetItem* item, int column, EEnumerator& entries);

    // The item current in column 0, its row the only selection.
    void selectRow(QTreeWidgetItem* item);
    // Repaints the index's row (or the current one).
    void updateRow(const QModelIndex& index);
    void updateCurrentRow();
    void showColumn(int column, bool show);

    // The header's layout under "HeaderState" of the settings' current group (the name is
    // not part of the key); loadState applies a stored one and returns whether it did.
    void saveState(QSettings& settings, const char* name) const;
    bool loadState(QSettings& settings, const char* name);

    // Double clicks no longer expand or collapse; itemDoubleClicked(QTreeWidgetItem*, int).
    void setSlotForDoubleClick(QObject* receiver, const char* slot);
    void setSlotForChangeCurrent(QObject* receiver, const char* slot);
    void setSlotForContextMenu(QObject* receiver, const char* slot);

private:
    template <class Box>
    void addBox(QTreeWidgetItem* item, int column, EEnumerator& entries);
};
