// The ready-made table for lists the program fills cell by cell (parameter and value
// listings): an ETable that always owns an ETableWidgetModel, a flat grid of cells with a
// text, a tool tip, an optional picture and a pointer of the program's own, sorted by one
// column when the view asks. Filling sends no model signals: the caller refreshes the view.
#pragma once

#include <QString>
#include <textkit/vectors.h>

#include "widgetkit/etable.h"
#include "widgetkit/etablemodel.h"

class QPixmap;

class ETableWidgetModel : public ETableModel {
    Q_OBJECT
public:
    struct Cell {
        QString text;
        QString toolTip;
        QPixmap* pixmap = nullptr;  // not owned
        void* data = nullptr;       // not owned
    };

    // titles (not owned) holds one text per column; null gives "Parameter" and "Value".
    // At least one column.
    ETableWidgetModel(unsigned int columns, const QString** titles, QObject* parent = nullptr);
    ~ETableWidgetModel() override;

    int getRowCount() const override;
    int getColumnCount() const override { return static_cast<int>(columns); }
    QString getCell(int row, int column) const override;
    QString getHeader(int column) const override;
    // Decoration: the picture; tool tip: the tool tip, else the text.
    QVariant data(const QModelIndex& index, int role) const override;

    // A row of empty cells; returns its number.
    int addRow();
    void addRows(int count);
    // Nothing for a row outside the grid.
    void removeRow(int row);
    // Rows by the texts of one column (UTF-16 order, not stable); layoutChanged when at
    // least two rows moved as a whole.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // The cell, null outside the grid.
    Cell* cell(int row, int column) const;

    static const QString* defaultTitles[2];

private:
    SimpleVector<Cell*> cells;  // row after row, owned
    const QString** titles;
    unsigned int columns;
};

class ETableWidget : public ETable {
public:
    ETableWidget(QWidget* parent, unsigned int columns, const QString** titles);

    // A new model (the old one and its cells are deleted); the column layout stays.
    void resetModel(unsigned int columns, const QString** titles);
    // Text, picture and pointer of a cell (its tool tip stays); nothing outside the grid.
    void setCell(int row, int column, const QString& text, QPixmap* pixmap, void* data);
    void setCellToolTip(int row, int column, const QString& toolTip);
    QPixmap* getCellPixmap(int row, int column) const;
    void* getCellData(int row, int column) const;

    ETableWidgetModel* widgetModel() const;
};
