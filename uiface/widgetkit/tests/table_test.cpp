// The table view over its model: roles, size hints, search, selections, ownership
// and the saved header state.
#include <QHeaderView>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/esettings.h>
#include <widgetkit/etable.h>
#include <widgetkit/etablemodel.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "wktest.h"

namespace {

// Rows of texts under fixed titles.
class GridModel : public ETableModel {
public:
    GridModel(std::vector<QStringList> rows, QStringList titles) : rows_(std::move(rows)), titles_(std::move(titles)) {}
    int getRowCount() const override { return static_cast<int>(rows_.size()); }
    int getColumnCount() const override { return titles_.size(); }
    QString getCell(int row, int column) const override { return rows_[row].value(column); }
    QString getHeader(int column) const override { return titles_.value(column); }

private:
    std::vector<QStringList> rows_;
    QStringList titles_;
};

GridModel* rowsOf(int count, int columns = 2) {
    std::vector<QStringList> rows;
    QStringList titles;
    for (int c = 0; c < columns; ++c) titles << QStringLiteral("Column %1").arg(c);
    for (int r = 0; r < count; ++r) {
        QStringList row;
        for (int c = 0; c < columns; ++c) row << QStringLiteral("r%1c%2").arg(r).arg(c);
        rows.push_back(row);
    }
    return new GridModel(rows, titles);
}

QPoint cell(const ETable& table) { return QPoint(table.currentRow(), table.currentColumn()); }

// Receives the table's slot connections.
class Slots : public QObject {
    Q_OBJECT
public:
    int doubleClicks = 0, currentChanges = 0, selectionChanges = 0;
public slots:
    void onDoubleClick(const QModelIndex&) { ++doubleClicks; }
    void onCurrent(const QModelIndex&, const QModelIndex&) { ++currentChanges; }
    void onSelection(const QItemSelection&, const QItemSelection&) { ++selectionChanges; }
};

TEST(TableModel, RolesAndHeaders) {
    wkt::app();
    std::unique_ptr<GridModel> model(rowsOf(2));
    const QModelIndex first = model->index(0, 1);
    EXPECT_EQ(model->data(first, Qt::DisplayRole).toString(), "r0c1");
    EXPECT_EQ(model->data(first, Qt::EditRole).toString(), "r0c1");
    EXPECT_EQ(model->data(first, Qt::ToolTipRole).toString(), "r0c1") << "the tool tip falls back to the text";
    EXPECT_FALSE(model->data(first, Qt::DecorationRole).isValid());
    EXPECT_FALSE(model->data(QModelIndex(), Qt::DisplayRole).isValid());
    EXPECT_EQ(model->data(QModelIndex(), Qt::FontRole).value<QFont>(), ETableModel::fontRole());
    EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Column 1");
    EXPECT_FALSE(model->headerData(1, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model->headerData(1, Qt::Horizontal, Qt::ToolTipRole).isValid());
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->columnCount(), 2);
    const QFont resolved = ETableModel::fontRole();
    EXPECT_EQ(resolved.family(), QFontInfo(QApplication::font()).family());
}

TEST(Table, SizeHintsAreCapped) {
    wkt::app();
    ETable table(rowsOf(25, 3), true);
    const int row = table.verticalHeader()->defaultSectionSize();
    EXPECT_EQ(row, table.fontMetrics().height() + 2);
    table.adjustSizeHintToContent();
    const int header = table.horizontalHeader()->sizeHint().height();
    EXPECT_EQ(table.sizeHint().height(), row * 20 + 2 * table.frameWidth() + header) << "at most 20 rows";
    table.setHeightInRows(3);
    EXPECT_EQ(table.sizeHint().height(), 3 * row + header + 2);

    for (int c = 0; c < 3; ++c) table.setColumnWidth(c, 400);
    table.adjustSizeHint();
    EXPECT_EQ(table.sizeHint().width(), 1000) << "1200 pixels of columns";
    for (int c = 0; c < 3; ++c) table.setColumnWidth(c, 100);
    table.adjustSizeHint();
    EXPECT_EQ(table.sizeHint().width(), 300 + table.verticalScrollBar()->sizeHint().width() + 8);
}

TEST(Table, RowHeightHasTheFontsFloor) {
    wkt::app();
    ETable table(rowsOf(3), true);
    const int floor = table.fontMetrics().height() + 2;
    table.setRowHeight(1);
    EXPECT_EQ(table.rowHeight(0), floor);
    table.setRowHeight(floor + 10);
    EXPECT_EQ(table.rowHeight(0), floor + 14);
}

// A grid where x marks the cells to find:
//   row 0:  x  .  x
//   row 1:  .  .  .
//   row 2:  .  x  .
GridModel* marked() { return new GridModel({{"x", ".", "x"}, {".", ".", "."}, {".", "x", "."}}, {"a", "b", "c"}); }

TEST(Table, FindMovesAlongRowsThenDownAndStopsAtTheEnds) {
    wkt::app();
    ETable table(marked(), true);
    const QString x = QStringLiteral("x");
    // Forward through all columns from no current cell.
    std::vector<QPoint> found;
    while (table.find(x, Qt::CaseSensitive, false, true, +1, false)) found.push_back(cell(table));
    EXPECT_EQ(found, (std::vector<QPoint>{{0, 0}, {0, 2}, {2, 1}}));
    EXPECT_EQ(cell(table), QPoint(2, 1)) << "a failed search leaves the current cell";
    EXPECT_TRUE(table.isRowSelected(2));
    // Starting again from the beginning finds the first match at the top left.
    ASSERT_TRUE(table.find(x, Qt::CaseSensitive, false, true, +1, true));
    EXPECT_EQ(cell(table), QPoint(0, 0));
    // Backward from the beginning means from the bottom right.
    found.clear();
    ASSERT_TRUE(table.find(x, Qt::CaseSensitive, false, true, -1, true));
    found.push_back(cell(table));
    while (table.find(x, Qt::CaseSensitive, false, true, -1, false)) found.push_back(cell(table));
    EXPECT_EQ(found, (std::vector<QPoint>{{2, 1}, {0, 2}, {0, 0}}));
    // In the current column only: from (0, 2) down column c finds nothing more.
    ASSERT_TRUE(table.find(x, Qt::CaseSensitive, false, true, +1, false));
    EXPECT_EQ(cell(table), QPoint(0, 2));
    EXPECT_FALSE(table.find(x, Qt::CaseSensitive, false, false, +1, false));
    ASSERT_TRUE(table.find(x, Qt::CaseSensitive, false, false, +1, true));
    EXPECT_EQ(cell(table), QPoint(0, 2)) << "from the top of the current column";
}

TEST(Table, FindWithoutACurrentCellNeedsAllColumns) {
    wkt::app();
    ETable table(marked(), true);
    EXPECT_FALSE(table.find(QStringLiteral("x"), Qt::CaseSensitive, false, false, +1, false));
    EXPECT_FALSE(table.hasSelected());
    EXPECT_FALSE(table.find(QStringLiteral("x"), Qt::CaseSensitive, false, true, 0, false)) << "no step";
}

TEST(Table, WholeWordsAreUnicodeWordsAndCaseFollowsTheFlag) {
    wkt::app();
    struct Case {
        const char* cellText;
        const char* text;
        Qt::CaseSensitivity cs;
        bool wholeWord, found;
    };
    const Case cases[] = {
        {"network", "net", Qt::CaseSensitive, true, false},   {"net-1", "net", Qt::CaseSensitive, true, true},
        {"my net", "net", Qt::CaseSensitive, true, true},     {"network", "net", Qt::CaseSensitive, false, true},
        {"NET-1", "net", Qt::CaseSensitive, true, false},     {"NET-1", "net", Qt::CaseInsensitive, true, true},
        {"кодировка", "код", Qt::CaseSensitive, true, false}, {"код-1", "код", Qt::CaseSensitive, true, true},
        {"КОД-1", "код", Qt::CaseInsensitive, true, true},    {"кодировка", "код", Qt::CaseSensitive, false, true},
        {"a_b", "a", Qt::CaseSensitive, true, false},  // the underscore is a word character
    };
    for (const Case& c : cases) {
        ETable table(new GridModel({{"other"}, {QString::fromUtf8(c.cellText)}}, {"t"}), true);
        EXPECT_EQ(table.find(QString::fromUtf8(c.text), c.cs, c.wholeWord, true, +1, true), c.found)
            << c.cellText << " / " << c.text;
        if (c.found) {
            EXPECT_EQ(cell(table), QPoint(1, 0));
        }
    }
}

TEST(Table, SelectedRowsAndRanges) {
    wkt::app();
    ETable table(rowsOf(10), true);
    table.setMultiSelect();
    EXPECT_FALSE(table.hasSelected());
    EXPECT_TRUE(table.selectedRanges().isEmpty());
    for (int row : {6, 1, 5, 2, 7})
        table.selectionModel()->select(table.model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_TRUE(table.hasSelected());
    EXPECT_EQ(table.selectedCount(), 5);
    EXPECT_TRUE(table.isRowSelected(5));
    EXPECT_FALSE(table.isRowSelected(3));
    const QList<QPair<int, int>> ranges = table.selectedRanges();
    EXPECT_EQ(ranges, (QList<QPair<int, int>>{{5, 7}, {1, 2}}));
    auto rowsIn = [](const QModelIndexList& list) {
        std::vector<int> rows;
        for (const QModelIndex& i : list) rows.push_back(i.row());
        return rows;
    };
    EXPECT_EQ(rowsIn(table.selectedRows(1)), (std::vector<int>{1, 2, 5, 6, 7}));
    EXPECT_EQ(rowsIn(table.selectedRows(-1)), (std::vector<int>{7, 6, 5, 2, 1}));
    for (const QModelIndex& i : table.selectedRows(0)) EXPECT_EQ(i.column(), 0);
}

TEST(Table, SetModelOwnership) {
    wkt::app();
    QPointer<GridModel> owned = rowsOf(2);
    QPointer<GridModel> kept = rowsOf(3);
    std::unique_ptr<GridModel> keptOwner(kept.data());
    {
        ETable table(owned, true);
        table.setModel(kept, false);
        EXPECT_TRUE(owned.isNull()) << "an owned model is deleted when replaced";
        EXPECT_EQ(table.tableModel(), kept.data());
        EXPECT_EQ(table.model(), kept.data());
        table.setModel(nullptr, true);
        EXPECT_FALSE(kept.isNull()) << "a model the table does not own survives";
        EXPECT_EQ(table.tableModel(), nullptr);
        // The same model again only changes the ownership.
        QPointer<GridModel> third = rowsOf(1);
        table.setModel(third, false);
        table.setModel(third, true);
        EXPECT_FALSE(third.isNull());
        EXPECT_EQ(table.getText(0, 1), "r0c1");
    }
    EXPECT_FALSE(kept.isNull());
    // Handed over through the item-view interface: taken, never owned.
    ETable table;
    QAbstractItemView* view = &table;
    view->setModel(kept);
    EXPECT_EQ(table.tableModel(), kept.data());
}

TEST(Table, HeaderStateSurvivesARestart) {
    wkt::app();
    const std::string path = kt::makeTempDir("table") + "/state.ini";
    {
        ETable table(rowsOf(4, 4), true);
        table.setColumnWidth(0, 123);
        table.setColumnWidth(2, 77);
        table.horizontalHeader()->moveSection(3, 0);
        table.horizontalHeader()->hideSection(1);
        table.horizontalHeader()->setSortIndicator(2, Qt::DescendingOrder);
        ESettings settings(path.c_str(), QStringLiteral("ETable"));
        table.saveState(settings, "Header");
    }
    ETable table(rowsOf(4, 4), true);
    ESettings settings(path.c_str(), QStringLiteral("ETable"));
    EXPECT_FALSE(table.loadState(settings, "Missing"));
    EXPECT_EQ(table.horizontalHeader()->visualIndex(3), 3);
    ASSERT_TRUE(table.loadState(settings, "Header"));
    QHeaderView* header = table.horizontalHeader();
    EXPECT_EQ(header->sectionSize(0), 123);
    EXPECT_EQ(header->sectionSize(2), 77);
    EXPECT_EQ(header->visualIndex(3), 0);
    EXPECT_TRUE(header->isSectionHidden(1));
    EXPECT_EQ(header->sortIndicatorSection(), 2);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST(Table, TabDoesNotMoveBetweenCellsAndSlotsConnect) {
    wkt::app();
    ETable table(rowsOf(3), true);
    Slots receiver;
    table.setSlotForChangeCurrent(&receiver, SLOT(onCurrent(const QModelIndex&, const QModelIndex&)));
    table.setSlotForChangeSelection(&receiver, SLOT(onSelection(const QItemSelection&, const QItemSelection&)));
    table.setSlotForDoubleClick(&receiver, SLOT(onDoubleClick(const QModelIndex&)));
    table.setSlotForContextMenu(&receiver, SLOT(deleteLater()));
    EXPECT_EQ(table.contextMenuPolicy(), Qt::CustomContextMenu);
    table.resize(300, 200);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    receiver.currentChanges = receiver.selectionChanges = 0;  // showing may set a current cell

    table.selectionModel()->setCurrentIndex(table.model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(receiver.currentChanges, 1);
    EXPECT_EQ(receiver.selectionChanges, 1);
    QTest::keyClick(&table, Qt::Key_Tab);
    EXPECT_EQ(cell(table), QPoint(1, 0));
    QTest::keyClick(&table, Qt::Key_Down);
    EXPECT_EQ(cell(table), QPoint(2, 0)) << "other keys move as in any item view";

    const QRect rect = table.visualRect(table.model()->index(0, 1));
    // An item view takes a double click only on the index its press went to.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(receiver.doubleClicks, 1);
}

}  // namespace

#include "table_test.moc"
