// The list box and its model: filling, moving rows, acting on the selection, sorting,
// change blocks as seen by the view.
#include <QItemSelectionModel>
#include <QPixmap>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <widgetkit/ebox.h>
#include <widgetkit/eboxmodel.h>
#include <widgetkit/etablemodel.h>

#include <algorithm>
#include <vector>

#include "wktest.h"

namespace {

// A box of rows "0", "1", ... n-1.
void fill(EBox& box, int n) {
    for (int i = 0; i < n; ++i) box.boxModel()->append(new EBoxItem(nullptr, QString::number(i), i));
}

QString texts(const EBox& box) {
    QStringList out;
    for (int i = 0; i < box.boxModel()->count(); ++i) out << box.boxModel()->item(i)->text;
    return out.join(' ');
}

std::vector<int> selectedRows(const EBox& box) {
    std::vector<int> rows;
    for (const QModelIndex& index : box.selectionModel()->selectedRows(0)) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Selects each (first, end) range as a separate selection range.
void select(EBox& box, const std::vector<std::pair<int, int>>& ranges) {
    box.selectionModel()->clearSelection();
    for (auto [first, end] : ranges) box.selectRange(first, end);
}

TEST(BoxModel, MoveToTable) {
    wkt::app();
    const struct {
        int from, to;
        int result;
        const char* after;
    } cases[] = {
        {3, 4, 4, "0 1 2 3 4 5"},                              // to just after itself: unchanged
        {3, 3, 3, "0 1 2 3 4 5"},   {3, 6, 5, "0 1 2 4 5 3"},  // to the end
        {3, 0, 0, "3 0 1 2 4 5"},   {0, 2, 1, "1 0 2 3 4 5"},  {5, 1, 1, "0 5 1 2 3 4"},
        {6, 0, -1, "0 1 2 3 4 5"},  // outside: nothing
        {-1, 0, -1, "0 1 2 3 4 5"}, {2, 7, -1, "0 1 2 3 4 5"}, {2, -1, -1, "0 1 2 3 4 5"},
    };
    for (const auto& c : cases) {
        EBox box;
        fill(box, 6);
        EXPECT_EQ(box.boxModel()->moveTo(c.from, c.to), c.result) << c.from << "->" << c.to;
        EXPECT_EQ(texts(box), c.after) << c.from << "->" << c.to;
        EXPECT_EQ(box.boxModel()->changeDepth(), 0);
    }
}

TEST(BoxModel, MoveSelectedTable) {
    wkt::app();
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> selected;  // (first, end) ranges
        int step;
        const char* after;
        std::vector<int> selectedAfter;
    } cases[] = {
        {"two blocks down", {{0, 2}, {3, 4}}, 1, "2 0 1 4 3 5", {1, 2, 4}},
        {"two blocks up", {{1, 3}, {4, 5}}, -1, "1 2 0 4 3 5", {0, 1, 3}},
        {"last row down stays", {{5, 6}}, 1, "0 1 2 3 4 5", {5}},
        {"first row up stays", {{0, 1}}, -1, "0 1 2 3 4 5", {0}},
        {"adjacent ranges move as one", {{2, 4}, {4, 6}}, -1, "0 2 3 4 5 1", {1, 2, 3, 4}},
        {"adjacent rows at the top keep their order", {{0, 1}, {1, 2}}, -1, "0 1 2 3 4 5", {0, 1}},
        {"edge block stays, the other moves", {{1, 2}, {5, 6}}, 1, "0 2 1 3 4 5", {2, 5}},
        {"nothing selected", {}, 1, "0 1 2 3 4 5", {}},
        {"step 2 refused", {{1, 2}}, 2, "0 1 2 3 4 5", {1}},
        {"step 0 refused", {{1, 2}}, 0, "0 1 2 3 4 5", {1}},
    };
    for (const auto& c : cases) {
        EBox box;
        fill(box, 6);
        select(box, c.selected);
        box.boxModel()->moveSelected(c.step);
        EXPECT_EQ(texts(box), c.after) << c.what;
        EXPECT_EQ(selectedRows(box), c.selectedAfter) << c.what;
    }
}

TEST(BoxModel, MoveSelectedToAppendsTheLowestRangeFirstAndSelectsThere) {
    wkt::app();
    EBox source, target;
    fill(source, 7);
    target.boxModel()->append(new EBoxItem(nullptr, "t"));
    select(source, {{1, 2}, {4, 6}});
    source.boxModel()->moveSelectedTo(target.boxModel());
    EXPECT_EQ(texts(source), "0 2 3 6");
    EXPECT_EQ(texts(target), "t 4 5 1") << "ranges from the bottom up, each in its own order";
    EXPECT_EQ(selectedRows(target), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(selectedRows(source).empty());
    EXPECT_EQ(target.boxModel()->item(3)->getId(), 1) << "the item itself moved, with its word";

    // Nothing selected, or the model itself: nothing happens.
    source.boxModel()->moveSelectedTo(target.boxModel());
    select(source, {{0, 1}});
    source.boxModel()->moveSelectedTo(source.boxModel());
    source.boxModel()->moveSelectedTo(nullptr);
    EXPECT_EQ(texts(source), "0 2 3 6");
    EXPECT_EQ(texts(target), "t 4 5 1");
}

TEST(BoxModel, RemoveSelectedKeepsTheRestInOrder) {
    wkt::app();
    EBox box;
    fill(box, 5);
    box.setSelected(0, true);
    box.setSelected(2, true);
    box.setSelected(4, true);
    EXPECT_EQ(box.selectedCount(), 3);
    box.setSelected(9, true);  // outside: nothing
    EXPECT_EQ(box.selectedCount(), 3);
    box.boxModel()->removeSelected();
    EXPECT_EQ(texts(box), "1 3");
    EXPECT_EQ(box.selectedCount(), 0);
    box.setSelected(1, true);
    box.setSelected(1, false);
    EXPECT_EQ(box.selectedCount(), 0);
}

TEST(BoxModel, SortFindAndAnswers) {
    wkt::app();
    EBox box;
    EBoxModel& model = *box.boxModel();
    EXPECT_EQ(model.findId(1), -1);
    EXPECT_EQ(model.findData(nullptr), -1);
    model.sort(0, Qt::AscendingOrder);  // empty: nothing
    QPixmap picture(4, 4);
    int word = 0;
    model.append(new EBoxItem(nullptr, "b", 7));
    model.append(new EBoxItem(&picture, "a", &word));
    model.append(new EBoxItem(nullptr, "B", 7));
    EXPECT_EQ(model.findId(7), 0) << "the first of two";
    EXPECT_EQ(model.findData(&word), 1);

    model.sort(0, Qt::AscendingOrder);
    EXPECT_EQ(texts(box), "B a b") << "case-sensitive, by UTF-16 units";
    model.sort(0, Qt::DescendingOrder);
    EXPECT_EQ(texts(box), "b a B");

    const QModelIndex a = model.index(1, 0);
    EXPECT_EQ(a.internalPointer(), model.item(1));
    EXPECT_EQ(model.data(a, Qt::DisplayRole).toString(), "a");
    EXPECT_EQ(model.data(a, Qt::EditRole).toString(), "a");
    EXPECT_EQ(model.data(a, Qt::ToolTipRole).toString(), "a");
    EXPECT_EQ(model.data(a, Qt::DecorationRole).value<QPixmap>().size(), QSize(4, 4));
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::DecorationRole).isValid());
    EXPECT_EQ(model.data(a, Qt::FontRole).value<QFont>(), ETableModel::fontRole());
    EXPECT_FALSE(model.data(a, Qt::CheckStateRole).isValid());
    EXPECT_FALSE(model.index(3, 0).isValid());
    EXPECT_FALSE(model.index(-1, 0).isValid());
    EXPECT_FALSE(model.parent(a).isValid());
    EXPECT_FALSE(model.hasChildren(QModelIndex()));
    EXPECT_EQ(model.columnCount(), 1);
    EXPECT_EQ(model.rowCount(), 3);
}

TEST(BoxModel, InsertRemoveAndOwnership) {
    wkt::app();
    EBox box;
    EBoxModel& model = *box.boxModel();
    model.insert(0, QStringList{"x", "y"});
    model.insert(1, QStringList{"m", "n"});
    model.insert(4, new EBoxItem(nullptr, "end"));
    model.insert(9, new EBoxItem(nullptr, "refused"));  // deleted at once (ASan watches)
    model.insert(-1, new EBoxItem(nullptr, "refused"));
    EXPECT_EQ(texts(box), "x m n y end");
    ObjectVector<EBoxItem> more;
    more.append(new EBoxItem(nullptr, "p"));
    more.append(new EBoxItem(nullptr, "q"));
    model.appendSteal(more);
    EXPECT_EQ(more.count(), 0);
    EXPECT_EQ(texts(box), "x m n y end p q");
    model.remove(0);
    model.remove(42);
    EXPECT_EQ(texts(box), "m n y end p q");
    model.removeAll();
    EXPECT_EQ(model.count(), 0);
    model.removeAll();
}

TEST(BoxModel, ChangeBlocksReachTheViewAsOneReset) {
    wkt::app();
    EBox box;
    EBoxModel& model = *box.boxModel();
    QSignalSpy resets(&model, SIGNAL(modelReset()));
    QSignalSpy inserts(&model, SIGNAL(rowsInserted(const QModelIndex&, int, int)));
    QSignalSpy removes(&model, SIGNAL(rowsRemoved(const QModelIndex&, int, int)));
    model.beginChanges();
    model.beginChanges();  // nested: only the outer pair counts
    EXPECT_FALSE(box.updatesEnabled());
    for (int i = 0; i < 1000; ++i) model.append(new EBoxItem(nullptr, QString::number(i)));
    model.remove(0);
    model.endChanges();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_FALSE(box.updatesEnabled());
    model.endChanges();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(removes.count(), 0);
    EXPECT_TRUE(box.updatesEnabled());
    EXPECT_EQ(model.count(), 999);
    model.endChanges();  // unbalanced: ignored
    EXPECT_EQ(model.changeDepth(), 0);

    // Outside a block each change is announced with its rows.
    model.append(new EBoxItem(nullptr, "last"));
    model.insert(0, QStringList{"a", "b", "c"});
    ASSERT_EQ(inserts.count(), 2);
    EXPECT_EQ(inserts[0][1].toInt(), 999);
    EXPECT_EQ(inserts[1][1].toInt(), 0);
    EXPECT_EQ(inserts[1][2].toInt(), 2);
    model.remove(1);
    ASSERT_EQ(removes.count(), 1);
    EXPECT_EQ(removes[0][1].toInt(), 1);
}

// Receives the box's connections.
class BoxSlots : public QObject {
    Q_OBJECT
public:
    int selections = 0, currents = 0;
public slots:
    void onSelection(const QItemSelection&, const QItemSelection&) { ++selections; }
    void onCurrent(const QModelIndex&, const QModelIndex&) { ++currents; }
};

TEST(Box, SlotConnections) {
    wkt::app();
    EBox box;
    fill(box, 3);
    BoxSlots receiver;
    box.setSlotForChangeSelection(&receiver, SLOT(onSelection(const QItemSelection&, const QItemSelection&)));
    box.setSlotForChangeCurrent(&receiver, SLOT(onCurrent(const QModelIndex&, const QModelIndex&)));
    box.setSelected(1, true);
    box.setCurrentIndex(box.boxModel()->index(2, 0));
    EXPECT_EQ(receiver.selections, 2);
    EXPECT_EQ(receiver.currents, 1);
    EXPECT_TRUE(box.uniformItemSizes());
    EXPECT_EQ(box.textElideMode(), Qt::ElideRight);
}

}  // namespace

#include "box_test.moc"
