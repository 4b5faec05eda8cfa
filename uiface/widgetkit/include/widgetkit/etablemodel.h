// The abstract model behind ETable: a derived model answers five plain questions (row
// and column count, cell text, header text, cell tool tip) and the base turns them into
// Qt's model protocol. Every cell uses the resolved default font.
#pragma once

#include <QAbstractTableModel>
#include <QFont>
#include <QString>

class ETableModel : public QAbstractTableModel {
public:
    explicit ETableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Display and edit: the cell text; tool tip: getCellToolTip; each only for a valid
    // index below the row count. Font: the resolved default font for any index.
    QVariant data(const QModelIndex& index, int role) const override;
    // getHeader for the horizontal display role.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    virtual int getRowCount() const = 0;
    virtual int getColumnCount() const = 0;
    virtual QString getCell(int row, int column) const = 0;
    virtual QString getHeader(int column) const = 0;
    // The cell text unless a model has better.
    virtual QString getCellToolTip(int row, int column) const;

    // The application font as the font system matched it (family, point size, weight,
    // italic), resolved on first use and kept.
    static QFont fontRole();
    // The same font resolved now (for other caches of it).
    static QFont resolveDefaultFont();
};
