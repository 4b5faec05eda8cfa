// The flat item model of the list box and of the combo boxes: rows of EBoxItem (an
// optional picture, a text and one caller word, an integer id or a pointer), with
// nested change blocks that reach the view as one reset, and operations on the rows
// selected in the model's view (remove, move to another model, shift one row).
// Rows outside the list and steps other than -1 and +1 change nothing.
#pragma once

#include <QAbstractItemModel>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <textkit/vectors.h>

class QAbstractItemView;
class QPixmap;

class EBoxItem {
public:
    // pixmap is not owned: the caller keeps it alive as long as the item.
    EBoxItem(QPixmap* pixmap, const QString& text, int id = 0);
    EBoxItem(QPixmap* pixmap, const QString& text, void* data);
    virtual ~EBoxItem();
    EBoxItem(const EBoxItem&) = delete;
    EBoxItem& operator=(const EBoxItem&) = delete;

    // The item's text unless a derived item knows better.
    virtual QString getToolTip() const;

    // The one caller word, read as an id or as a pointer.
    int getId() const { return static_cast<int>(static_cast<intptr_t>(word)); }
    void* getData() const { return reinterpret_cast<void*>(word); }
    void setId(int id) { word = static_cast<quintptr>(static_cast<intptr_t>(id)); }
    void setData(void* data) { word = reinterpret_cast<quintptr>(data); }

    QPixmap* pixmap;
    QString text;

private:
    quintptr word = 0;
};

class EBoxModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // view (not owned) shows the model; the selection operations read its selection.
    explicit EBoxModel(QAbstractItemView* view, QObject* parent = nullptr);
    ~EBoxModel() override;

    // Blocks nest; the outermost begin starts a model reset and switches the view's
    // updates off, the outermost end finishes both. Inside a block single changes send
    // no insert or remove notifications.
    void beginChanges();
    void endChanges();
    int changeDepth() const { return changes; }

    // The model takes every item it is given (a refused one is deleted at once).
    void append(EBoxItem* item);
    // Inserts at 0 to count.
    void insert(int row, EBoxItem* item);
    // One text-only item per text, from row on, announced as one block.
    void insert(int row, const QStringList& texts);
    // Moves all of the vector's items to the end; the vector is left empty.
    void appendSteal(ObjectVector<EBoxItem>& source);
    void remove(int row);
    void removeAll();

    // Moves the item of row from to position to (0 to count); a position equal to from
    // or from + 1 changes nothing and is returned. Returns the item's new row, -1 for
    // rows outside the list.
    int moveTo(int from, int to);

    // The selected rows of the view: deleted; moved to the end of other (the lowest
    // selected range arrives first there, and the moved rows are selected there); or
    // shifted one row up (-1) or down (+1), staying selected, a block at the edge in the
    // direction of the move staying where it is.
    void removeSelected();
    void moveSelectedTo(EBoxModel* other);
    void moveSelected(int step);
    // Adds rows first to end - 1 to the view's selection.
    void selectRows(int first, int end);

    // The first row whose word equals the argument, or -1.
    int findId(int id) const;
    int findData(const void* data) const;

    // Sorts with a comparison of two item-pointer slots (as qsort calls it); not stable.
    void sort(int (*compare)(const void*, const void*));
    // By text, case-sensitive (UTF-16 units); the column is ignored.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    int count() const { return items.count(); }
    // The item of the row, null outside the list. Owned by the model.
    EBoxItem* item(int row) const;
    QAbstractItemView* getView() const { return view; }
    void setView(QAbstractItemView* newView) { view = newView; }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    // Display and edit: the text; decoration: the picture; tool tip: getToolTip(); font:
    // the library's resolved default font.
    QVariant data(const QModelIndex& index, int role) const override;

private:
    // The view's selected ranges as (top, end) rows inside the list, sorted by top,
    // overlaps joined; adjacent ranges are joined too when joinAdjacent is set.
    QList<QPair<int, int>> selectedBlocks(bool joinAdjacent) const;
    void beginReset();
    void endReset();

    int changes = 0;
    QAbstractItemView* view;
    ObjectVector<EBoxItem> items;
};
