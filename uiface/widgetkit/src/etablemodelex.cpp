// Editable table model.
#include "widgetkit/etablemodelex.h"

ETableModelEx::ETableModelEx(int count, const QString* const* columnTitles, QObject* parent)
    : ETableModel(parent), columns(count), titles(columnTitles) {}

void ETableModelEx::setColumns(int count, const QString* const* newTitles) {
    columns = count;
    titles = newTitles;
}

QString ETableModelEx::getHeader(int column) const {
    if (titles == nullptr || column < 0 || column >= columns || titles[column] == nullptr) return QString();
    return *titles[column];
}

void ETableModelEx::setCheckBox(int, int, bool) {}

bool ETableModelEx::getCheckBox(int, int) const { return false; }

void ETableModelEx::fillComboBox(int, int, EComboBox*) {}

void ETableModelEx::setComboBox(int, int, EComboBox*) {}

void ETableModelEx::setEditBox(int, int, EEditBox*, const QString&) {}

void ETableModelEx::fillSpinBox(int, int, ESpinBox*) {}

void ETableModelEx::setSpinBox(int, int, ESpinBox*, const QString&) {}

int ETableModelEx::getProgress(int, int, QColor&) const { return 0; }

bool ETableModelEx::isCheckCell(const QModelIndex& index) const {
    return index.isValid() && index.row() < getRowCount() && getCellType(index.row(), index.column()) == CheckBox;
}

QVariant ETableModelEx::data(const QModelIndex& index, int role) const {
    if (role == Qt::CheckStateRole) {
        if (!index.isValid()) return QVariant();
        if (isCheckCell(index)) return getCheckBox(index.row(), index.column()) ? Qt::Checked : Qt::Unchecked;
    }
    return ETableModel::data(index, role);
}

bool ETableModelEx::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role == Qt::CheckStateRole && isCheckCell(index)) {
        setCheckBox(index.row(), index.column(), value.toInt() != Qt::Unchecked);
        emit dataChanged(index, index);
        return true;
    }
    return QAbstractItemModel::setData(index, value, role);
}

Qt::ItemFlags ETableModelEx::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::ItemIsEnabled;
    Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    if (index.row() >= getRowCount()) return flags;
    switch (getCellType(index.row(), index.column())) {
        case CheckBox: return flags | Qt::ItemIsUserCheckable;
        case ComboBox:
        case EditBox:
        case SpinBox: return flags | Qt::ItemIsEditable;
        default: return flags;
    }
}
