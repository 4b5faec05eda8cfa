// The read-mostly table of the desktop program: a QTableView over an ETableModel, set
// up for single whole-row selection, with its own size hints, a text search over cells,
// selection helpers, slot connections and saving of the column layout. Operations that
// read the model expect one to be set.
#pragma once

#include <QList>
#include <QModelIndexList>
#include <QPair>
#include <QTableView>

class QSettings;
class ETableModel;

class ETable : public QTableView {
public:
    explicit ETable(QWidget* parent = nullptr);
    // ownsModel: the table deletes the model when replaced or destroyed.
    ETable(ETableModel* model, bool ownsModel, QWidget* parent = nullptr);
    ~ETable() override;

    // A different model replaces the current one (deleted when owned); the table then
    // owns the model when ownsModel is set and a model is given. The same model again
    // only changes the ownership. Connect selection slots after this.
    void setModel(ETableModel* model, bool ownsModel);
    ETableModel* tableModel() const { return model_; }

    // The current index's row and column, -1 when there is none.
    int currentRow() const;
    int currentColumn() const;
    bool isRowSelected(int row) const;
    bool hasSelected() const;
    int selectedCount() const;
    // Selected rows as column-0 indexes: ascending for order > 0, descending for
    // order < 0, as the selection model gives them for 0.
    QModelIndexList selectedRows(int order) const;
    // Runs of consecutive selected rows as (first, last), the run nearest the bottom
    // first, so they can be removed one after another.
    QList<QPair<int, int>> selectedRanges() const;
    void setMultiSelect();

    QString getText(int row, int column) const;
    void setColumnWidth(int column, int width);
    int getColumnWidth(int column) const;
    // The column stretches with the table, or is sized interactively.
    void setWideColumn(int column, bool wide);
    // Rows become height + 4 pixels, but never lower than the font's line height + 2.
    void setRowHeight(int height);

    // Width hint: the columns + the vertical scroll bar + 8, at most 1000.
    void adjustSizeHint();
    // Height hint: rows x the row height + the header + 2.
    void setHeightInRows(int rows);
    // Columns resized to their contents; hints for them and at most 20 rows.
    void adjustSizeHintToContent();
    QSize sizeHint() const override;

    // Searches from the cell after the current one (or from the first or last cell)
    // in steps of +1 (right, then down) or -1 (left, then up), in the current column
    // or in all columns, never past either end. In whole-word mode a cell matches when
    // one of its words (split at runs of non-word characters, Unicode-aware) equals the
    // text. The found cell becomes current (its row selected); false when none matches.
    bool find(const QString& text, Qt::CaseSensitivity cs, bool wholeWord, bool allColumns, int step, bool fromStart);

    // The horizontal header's state (order, widths, hidden columns, sort indicator)
    // under key in the settings' current group; loadState applies a stored one and
    // returns whether it did.
    void saveState(QSettings& settings, const char* key) const;
    bool loadState(QSettings& settings, const char* key);

    void setSlotForDoubleClick(QObject* receiver, const char* slot);
    void setSlotForChangeCurrent(QObject* receiver, const char* slot);
    void setSlotForChangeSelection(QObject* receiver, const char* slot);
    void setSlotForContextMenu(QObject* receiver, const char* slot);

protected:
    // Tab and Backtab do not move between cells.
    void keyPressEvent(QKeyEvent* event) override;
    int defaultRowHeight() const;

private:
    // A model handed over as a plain item model (through a base pointer) is taken
    // without ownership when it is an ETableModel; any other model is refused.
    void setModel(QAbstractItemModel* model) override;
    void setUp(ETableModel* model);

    ETableModel* model_ = nullptr;
    bool ownsModel_ = false;
    int widthHint_ = 1;
    int heightHint_ = 1;
};
