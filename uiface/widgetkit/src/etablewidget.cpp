// Table widget with a sortable cell grid.
#include "widgetkit/etablewidget.h"

#include <QHeaderView>
#include <QPixmap>
#include <algorithm>
#include <vector>

#include "widgetkit/guitexts.h"

const QString* ETableWidgetModel::defaultTitles[2] = {&LCQT__Parameter, &LCQT__Value};

ETableWidgetModel::ETableWidgetModel(unsigned int count, const QString** columnTitles, QObject* parent)
    : ETableModel(parent),
      titles(columnTitles != nullptr ? columnTitles : defaultTitles),
      columns(count > 0 ? count : 1) {}

ETableWidgetModel::~ETableWidgetModel() {
    for (int i = 0; i < cells.count(); ++i) delete cells[i];
}

int ETableWidgetModel::getRowCount() const { return cells.count() / static_cast<int>(columns); }

ETableWidgetModel::Cell* ETableWidgetModel::cell(int row, int column) const {
    if (row < 0 || column < 0 || row >= getRowCount() || column >= static_cast<int>(columns)) return nullptr;
    return cells[row * static_cast<int>(columns) + column];
}

QString ETableWidgetModel::getCell(int row, int column) const {
    const Cell* found = cell(row, column);
    return found != nullptr ? found->text : QString();
}

QString ETableWidgetModel::getHeader(int column) const {
    if (column < 0 || column >= static_cast<int>(columns) || titles[column] == nullptr) return QString();
    return *titles[column];
}

QVariant ETableWidgetModel::data(const QModelIndex& index, int role) const {
    const Cell* found = index.isValid() ? cell(index.row(), index.column()) : nullptr;
    if (found == nullptr) return QVariant();
    switch (role) {
        case Qt::DecorationRole: return found->pixmap != nullptr ? QVariant(*found->pixmap) : QVariant();
        case Qt::ToolTipRole: return found->toolTip.isEmpty() ? found->text : found->toolTip;
        case Qt::DisplayRole: return found->text;
        default: return ETableModel::data(index, role);
    }
}

int ETableWidgetModel::addRow() {
    addRows(1);
    return getRowCount() - 1;
}

void ETableWidgetModel::addRows(int count) {
    if (count <= 0) return;
    const int added = count * static_cast<int>(columns);
    Cell** fresh = cells.appendPtr(added);
    for (int i = 0; i < added; ++i) fresh[i] = new Cell;
}

void ETableWidgetModel::removeRow(int row) {
    if (row < 0 || row >= getRowCount()) return;
    const int first = row * static_cast<int>(columns);
    for (int i = 0; i < static_cast<int>(columns); ++i) delete cells[first + i];
    cells.removeRange(first, first + static_cast<int>(columns));
}

void ETableWidgetModel::sort(int column, Qt::SortOrder order) {
    const int rows = getRowCount();
    if (rows < 2 || column < 0 || column >= static_cast<int>(columns)) return;
    const int width = static_cast<int>(columns);
    std::vector<int> keys(static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) keys[static_cast<size_t>(row)] = row * width + column;
    const auto less = [this](int a, int b) { return cells[a]->text < cells[b]->text; };
    if (order == Qt::AscendingOrder)
        std::sort(keys.begin(), keys.end(), less);
    else
        std::sort(keys.begin(), keys.end(), [&less](int a, int b) { return less(b, a); });
    emit layoutAboutToBeChanged();
    std::vector<Cell*> sorted;
    sorted.reserve(static_cast<size_t>(cells.count()));
    for (int key : keys) {
        const int first = key - column;
        sorted.insert(sorted.end(), cells.items() + first, cells.items() + first + width);
    }
    std::copy(sorted.begin(), sorted.end(), cells.items());
    // Selections and the current cell follow their rows.
    std::vector<int> newRow(static_cast<size_t>(rows));
    for (int at = 0; at < rows; ++at) newRow[static_cast<size_t>(keys[static_cast<size_t>(at)] / width)] = at;
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex& index : before)
        after << (index.row() < rows ? this->index(newRow[static_cast<size_t>(index.row())], index.column()) : index);
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

ETableWidget::ETableWidget(QWidget* parent, unsigned int columns, const QString** titles)
    : ETable(new ETableWidgetModel(columns, titles), true, parent) {
    if (columns == 2) {
        horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
        horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    }
}

ETableWidgetModel* ETableWidget::widgetModel() const { return static_cast<ETableWidgetModel*>(tableModel()); }

void ETableWidget::resetModel(unsigned int columns, const QString** titles) {
    setModel(new ETableWidgetModel(columns, titles), true);
}

void ETableWidget::setCell(int row, int column, const QString& text, QPixmap* pixmap, void* data) {
    if (ETableWidgetModel::Cell* cell = widgetModel()->cell(row, column)) {
        cell->text = text;
        cell->pixmap = pixmap;
        cell->data = data;
    }
}

void ETableWidget::setCellToolTip(int row, int column, const QString& toolTip) {
    if (ETableWidgetModel::Cell* cell = widgetModel()->cell(row, column)) cell->toolTip = toolTip;
}

QPixmap* ETableWidget::getCellPixmap(int row, int column) const {
    const ETableWidgetModel::Cell* cell = widgetModel()->cell(row, column);
    return cell != nullptr ? cell->pixmap : nullptr;
}

void* ETableWidget::getCellData(int row, int column) const {
    const ETableWidgetModel::Cell* cell = widgetModel()->cell(row, column);
    return cell != nullptr ? cell->data : nullptr;
}
