// The list box model.
#include "widgetkit/eboxmodel.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QPixmap>
#include <algorithm>
#include <stdlib.h>
#include <vector>

#include "widgetkit/etablemodel.h"

namespace {

const EBoxItem* itemAt(const void* slot) { return *static_cast<EBoxItem* const*>(slot); }

int comparator_asc(const void* a, const void* b) { return QString::compare(itemAt(a)->text, itemAt(b)->text); }

int comparator_des(const void* a, const void* b) { return QString::compare(itemAt(b)->text, itemAt(a)->text); }

}  // namespace

EBoxItem::EBoxItem(QPixmap* itemPixmap, const QString& itemText, int id) : pixmap(itemPixmap), text(itemText) {
    setId(id);
}

EBoxItem::EBoxItem(QPixmap* itemPixmap, const QString& itemText, void* data) : pixmap(itemPixmap), text(itemText) {
    setData(data);
}

EBoxItem::~EBoxItem() = default;

QString EBoxItem::getToolTip() const { return text; }

EBoxModel::EBoxModel(QAbstractItemView* boxView, QObject* parent) : QAbstractItemModel(parent), view(boxView) {}

EBoxModel::~EBoxModel() = default;

void EBoxModel::beginChanges() {
    if (changes++ != 0) return;
    beginResetModel();
    if (view != nullptr) view->setUpdatesEnabled(false);
}

void EBoxModel::endChanges() {
    if (changes == 0 || --changes != 0) return;
    endResetModel();
    if (view != nullptr) view->setUpdatesEnabled(true);
}

void EBoxModel::beginReset() {
    if (changes == 0) beginResetModel();
}

void EBoxModel::endReset() {
    if (changes == 0) endResetModel();
}

void EBoxModel::append(EBoxItem* item) {
    if (item == nullptr) return;
    const int row = items.count();
    if (changes == 0) beginInsertRows(QModelIndex(), row, row);
    items.append(item);
    if (changes == 0) endInsertRows();
}

void EBoxModel::insert(int row, EBoxItem* item) {
    if (item == nullptr) return;
    if (row < 0 || row > items.count()) {
        delete item;
        return;
    }
    if (changes == 0) beginInsertRows(QModelIndex(), row, row);
    items.insert(row, item);
    if (changes == 0) endInsertRows();
}

void EBoxModel::insert(int row, const QStringList& texts) {
    if (texts.isEmpty() || row < 0 || row > items.count()) return;
    if (changes == 0) beginInsertRows(QModelIndex(), row, row + texts.size() - 1);
    // Room at the end, then the tail moved up behind the new rows.
    const int tail = items.count() - row;
    items.appendPtr(texts.size());
    EBoxItem** cells = items.items();
    std::move_backward(cells + row, cells + row + tail, cells + items.count());
    for (int i = 0; i < texts.size(); ++i) cells[row + i] = new EBoxItem(nullptr, texts[i]);
    if (changes == 0) endInsertRows();
}

void EBoxModel::appendSteal(ObjectVector<EBoxItem>& source) {
    if (&source == &items || source.count() == 0) return;
    const int row = items.count();
    if (changes == 0) beginInsertRows(QModelIndex(), row, row + source.count() - 1);
    source.moveAllTo(items);
    if (changes == 0) endInsertRows();
}

void EBoxModel::remove(int row) {
    if (row < 0 || row >= items.count()) return;
    if (changes == 0) beginRemoveRows(QModelIndex(), row, row);
    items.remove(row);
    if (changes == 0) endRemoveRows();
}

void EBoxModel::removeAll() {
    if (items.count() == 0) return;
    if (changes == 0) beginRemoveRows(QModelIndex(), 0, items.count() - 1);
    items.removeAll();
    if (changes == 0) endRemoveRows();
}

int EBoxModel::moveTo(int from, int to) {
    if (from < 0 || from >= items.count() || to < 0 || to > items.count()) return -1;
    if (to == from || to == from + 1) return to;
    beginChanges();
    EBoxItem* moved = items[from];
    items.removeRange(from, from + 1);
    if (to > from) --to;
    items.insert(to, moved);
    endChanges();
    return to;
}

QList<QPair<int, int>> EBoxModel::selectedBlocks(bool joinAdjacent) const {
    QList<QPair<int, int>> blocks;
    if (view == nullptr || view->selectionModel() == nullptr) return blocks;
    QItemSelection selection = view->selectionModel()->selection();
    std::vector<QPair<int, int>> ranges;
    ranges.reserve(selection.size());
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.model() != this) continue;
        const int top = std::max(range.top(), 0);
        const int end = std::min(range.bottom() + 1, items.count());
        if (top < end) ranges.emplace_back(top, end);
    }
    std::sort(ranges.begin(), ranges.end());
    for (const auto& range : ranges) {
        if (!blocks.isEmpty()) {
            QPair<int, int>& last = blocks.last();
            if (range.first < last.second || (joinAdjacent && range.first == last.second)) {
                last.second = std::max(last.second, range.second);
                continue;
            }
        }
        blocks.append(range);
    }
    return blocks;
}

void EBoxModel::selectRows(int first, int end) {
    first = std::max(first, 0);
    end = std::min(end, items.count());
    if (view == nullptr || view->selectionModel() == nullptr || first >= end) return;
    view->selectionModel()->select(QItemSelection(index(first, 0), index(end - 1, 0)), QItemSelectionModel::Select);
}

void EBoxModel::removeSelected() {
    const QList<QPair<int, int>> blocks = selectedBlocks(true);
    if (blocks.isEmpty()) return;
    beginReset();
    // One pass: the kept items slide down over the deleted ones.
    EBoxItem** cells = items.items();
    int kept = 0, next = 0;
    for (const auto& block : blocks) {
        while (next < block.first) cells[kept++] = cells[next++];
        for (; next < block.second; ++next) delete cells[next];
    }
    while (next < items.count()) cells[kept++] = cells[next++];
    items.removeRange(kept, items.count());
    endReset();
}

void EBoxModel::moveSelectedTo(EBoxModel* other) {
    if (other == nullptr || other == this) return;
    const QList<QPair<int, int>> ranges = selectedBlocks(false);
    if (ranges.isEmpty()) return;
    beginReset();
    other->beginReset();
    const int start = other->items.count();
    // The ranges from the bottom up, each in its own order.
    EBoxItem** cells = items.items();
    for (int r = ranges.size() - 1; r >= 0; --r)
        for (int row = ranges[r].first; row < ranges[r].second; ++row) other->items.append(cells[row]);
    int kept = 0, next = 0;
    for (const auto& range : ranges) {
        while (next < range.first) cells[kept++] = cells[next++];
        next = range.second;
    }
    while (next < items.count()) cells[kept++] = cells[next++];
    items.removeRange(kept, items.count());
    other->endReset();
    endReset();
    other->selectRows(start, other->items.count());
}

void EBoxModel::moveSelected(int step) {
    if (step != -1 && step != 1) return;
    // Adjacent ranges are one block before the edge test, so a block that touches the
    // edge keeps its order.
    const QList<QPair<int, int>> blocks = selectedBlocks(true);
    if (blocks.isEmpty()) return;
    beginReset();
    // Where each block ends up; selected once the reset is over (indexes made during a
    // reset do not survive it).
    QList<QPair<int, int>> placed;
    EBoxItem** cells = items.items();
    for (const auto& block : blocks) {
        const int top = block.first, end = block.second;
        if (top + step < 0 || end + step > items.count()) {
            placed.append(block);
            continue;
        }
        if (step > 0) {
            EBoxItem* below = cells[end];
            std::move_backward(cells + top, cells + end, cells + end + 1);
            cells[top] = below;
        } else {
            EBoxItem* above = cells[top - 1];
            std::move(cells + top, cells + end, cells + top - 1);
            cells[end - 1] = above;
        }
        placed.append(qMakePair(top + step, end + step));
    }
    endReset();
    if (view == nullptr || view->selectionModel() == nullptr) return;
    QItemSelection selection;
    for (const auto& block : placed) selection.select(index(block.first, 0), index(block.second - 1, 0));
    view->selectionModel()->select(selection, QItemSelectionModel::Select);
}

int EBoxModel::findId(int id) const {
    for (int row = 0; row < items.count(); ++row)
        if (items[row]->getId() == id) return row;
    return -1;
}

int EBoxModel::findData(const void* data) const {
    for (int row = 0; row < items.count(); ++row)
        if (items[row]->getData() == data) return row;
    return -1;
}

void EBoxModel::sort(int (*compare)(const void*, const void*)) {
    if (items.count() == 0 || compare == nullptr) return;
    beginReset();
    qsort(items.items(), static_cast<size_t>(items.count()), sizeof(EBoxItem*), compare);
    endReset();
}

void EBoxModel::sort(int, Qt::SortOrder order) { sort(order == Qt::AscendingOrder ? comparator_asc : comparator_des); }

EBoxItem* EBoxModel::item(int row) const { return row >= 0 && row < items.count() ? items[row] : nullptr; }

QModelIndex EBoxModel::index(int row, int column, const QModelIndex&) const {
    if (row < 0 || row >= items.count() || column < 0) return QModelIndex();
    return createIndex(row, column, items[row]);
}

QModelIndex EBoxModel::parent(const QModelIndex&) const { return QModelIndex(); }

int EBoxModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : items.count(); }

int EBoxModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

bool EBoxModel::hasChildren(const QModelIndex&) const { return false; }

QVariant EBoxModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() > 1 || index.row() >= items.count()) return QVariant();
    if (role == Qt::FontRole) return ETableModel::fontRole();
    const EBoxItem* item = items[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole: return item->text;
        case Qt::DecorationRole: return item->pixmap != nullptr ? QVariant(*item->pixmap) : QVariant();
        case Qt::ToolTipRole: return item->getToolTip();
        default: return QVariant();
    }
}
