// The table model base.
#include "widgetkit/etablemodel.h"

#include <QApplication>
#include <QFontInfo>

namespace {
QFont defaultFont;
bool defaultFontResolved = false;
}  // namespace

int ETableModel::rowCount(const QModelIndex&) const { return getRowCount(); }

int ETableModel::columnCount(const QModelIndex&) const { return getColumnCount(); }

QVariant ETableModel::data(const QModelIndex& index, int role) const {
    if (role == Qt::FontRole) return fontRole();
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole) return QVariant();
    if (!index.isValid() || index.row() >= getRowCount()) return QVariant();
    if (role == Qt::ToolTipRole) return getCellToolTip(index.row(), index.column());
    return getCell(index.row(), index.column());
}

QVariant ETableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return getHeader(section);
    return QVariant();
}

QString ETableModel::getCellToolTip(int row, int column) const { return getCell(row, column); }

QFont ETableModel::fontRole() {
    if (!defaultFontResolved) {
        defaultFont = resolveDefaultFont();
        defaultFontResolved = true;
    }
    return defaultFont;
}

QFont ETableModel::resolveDefaultFont() {
    QFontInfo matched(QApplication::font());
    return QFont(matched.family(), matched.pointSize(), matched.weight(), matched.italic());
}
