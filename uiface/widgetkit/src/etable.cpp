// The table view.
#include "widgetkit/etable.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <algorithm>

#include "widgetkit/etablemodel.h"

namespace {

constexpr int kMaxWidthHint = 1000;
constexpr int kMaxContentRows = 20;

}  // namespace

ETable::ETable(QWidget* parent) : QTableView(parent) { setUp(nullptr); }

ETable::ETable(ETableModel* model, bool ownsModel, QWidget* parent) : QTableView(parent) {
    setUp(model);
    ownsModel_ = ownsModel && model != nullptr;
}

ETable::~ETable() {
    if (ownsModel_) delete model_;
}

void ETable::setUp(ETableModel* model) {
    verticalHeader()->hide();
    // Qt 5 keeps sections at least as high as a style minimum (25 pixels here); the
    // row heights set below must hold as they are.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    if (model != nullptr) {
        model_ = model;
        QTableView::setModel(model);
    }
    setMaximumHeight(100000);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void ETable::setModel(ETableModel* model, bool ownsModel) {
    if (model != model_) {
        ETableModel* old = ownsModel_ ? model_ : nullptr;
        QItemSelectionModel* oldSelection = selectionModel();
        model_ = model;
        QTableView::setModel(model);
        // The view makes a new selection model and leaves the old one to its owner.
        if (oldSelection != nullptr && oldSelection != selectionModel() && oldSelection->parent() == this)
            delete oldSelection;
        delete old;
    }
    ownsModel_ = ownsModel && model != nullptr;
}

void ETable::setModel(QAbstractItemModel* model) {
    if (model == nullptr || dynamic_cast<ETableModel*>(model) != nullptr)
        setModel(static_cast<ETableModel*>(model), false);
}

int ETable::currentRow() const {
    QModelIndex current = selectionModel() != nullptr ? selectionModel()->currentIndex() : QModelIndex();
    return current.isValid() ? current.row() : -1;
}

int ETable::currentColumn() const {
    QModelIndex current = selectionModel() != nullptr ? selectionModel()->currentIndex() : QModelIndex();
    return current.isValid() ? current.column() : -1;
}

bool ETable::isRowSelected(int row) const {
    return selectionModel() != nullptr && selectionModel()->isRowSelected(row, QModelIndex());
}

bool ETable::hasSelected() const { return selectionModel() != nullptr && selectionModel()->hasSelection(); }

int ETable::selectedCount() const { return selectedRows(0).count(); }

QModelIndexList ETable::selectedRows(int order) const {
    if (selectionModel() == nullptr) return {};
    QModelIndexList rows = selectionModel()->selectedRows(0);
    if (order > 0)
        std::sort(rows.begin(), rows.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    else if (order < 0)
        std::sort(rows.begin(), rows.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    return rows;
}

QList<QPair<int, int>> ETable::selectedRanges() const {
    QList<QPair<int, int>> ranges;
    for (const QModelIndex& index : selectedRows(-1)) {
        int row = index.row();
        if (!ranges.isEmpty() && ranges.last().first == row + 1)
            ranges.last().first = row;
        else
            ranges.append(qMakePair(row, row));
    }
    return ranges;
}

void ETable::setMultiSelect() { setSelectionMode(QAbstractItemView::ExtendedSelection); }

QString ETable::getText(int row, int column) const {
    return model_->data(model_->index(row, column), Qt::DisplayRole).toString();
}

void ETable::setColumnWidth(int column, int width) { horizontalHeader()->resizeSection(column, width); }

int ETable::getColumnWidth(int column) const { return horizontalHeader()->sectionSize(column); }

void ETable::setWideColumn(int column, bool wide) {
    horizontalHeader()->setSectionResizeMode(column, wide ? QHeaderView::Stretch : QHeaderView::Interactive);
}

void ETable::setRowHeight(int height) {
    verticalHeader()->setDefaultSectionSize(std::max(height + 4, fontMetrics().height() + 2));
}

int ETable::defaultRowHeight() const { return verticalHeader()->defaultSectionSize(); }

void ETable::adjustSizeHint() {
    int width = verticalScrollBar()->sizeHint().width() + 8;
    for (int column = 0; column < model_->getColumnCount(); ++column) width += getColumnWidth(column);
    widthHint_ = std::min(width, kMaxWidthHint);
    updateGeometry();
}

void ETable::setHeightInRows(int rows) {
    heightHint_ = rows * defaultRowHeight() + horizontalHeader()->sizeHint().height() + 2;
    updateGeometry();
}

void ETable::adjustSizeHintToContent() {
    resizeColumnsToContents();
    int width = 2 * frameWidth();
    for (int column = 0; column < model_->getColumnCount(); ++column) width += getColumnWidth(column);
    widthHint_ = width;
    heightHint_ = defaultRowHeight() * std::min(model_->getRowCount(), kMaxContentRows) + 2 * frameWidth() +
                  horizontalHeader()->sizeHint().height();
    updateGeometry();
}

QSize ETable::sizeHint() const { return QSize(widthHint_, heightHint_); }

bool ETable::find(const QString& text, Qt::CaseSensitivity cs, bool wholeWord, bool allColumns, int step,
                  bool fromStart) {
    if (model_ == nullptr || (step != 1 && step != -1)) return false;
    int column = currentColumn();
    if (column < 0) fromStart = true;
    const int first = allColumns ? 0 : column;
    const int last = allColumns ? model_->getColumnCount() - 1 : column;
    // Without a current column (or without columns) no real column is in the range.
    if (first < 0 || last < first) return false;
    const int rows = model_->getRowCount();
    int row = currentRow();
    if (row < 0 || fromStart) {
        row = step > 0 ? -1 : rows;
        column = -2;
    }
    // One compiled splitter per search; \w knows every script's letters and digits.
    const QRegularExpression nonWord(QStringLiteral("\\W+"), QRegularExpression::UseUnicodePropertiesOption);
    for (;;) {
        column += step;
        if (column < first || column > last) {
            column = step > 0 ? first : last;
            row += step;
            if (row < 0 || row >= rows) return false;
        }
        const QString cell = getText(row, column);
        bool match = false;
        if (wholeWord) {
            const QStringList words = cell.split(nonWord, Qt::KeepEmptyParts);
            match = std::any_of(words.begin(), words.end(),
                                [&](const QString& word) { return word.compare(text, cs) == 0; });
        } else {
            match = cell.contains(text, cs);
        }
        if (match) {
            QItemSelectionModel::SelectionFlags how = QItemSelectionModel::ClearAndSelect;
            if (selectionBehavior() == QAbstractItemView::SelectRows) how |= QItemSelectionModel::Rows;
            selectionModel()->setCurrentIndex(model_->index(row, column), how);
            return true;
        }
    }
}

void ETable::saveState(QSettings& settings, const char* key) const {
    settings.setValue(QString::fromLatin1(key), horizontalHeader()->saveState());
}

bool ETable::loadState(QSettings& settings, const char* key) {
    QByteArray state = settings.value(QString::fromLatin1(key)).toByteArray();
    if (state.isEmpty() || !horizontalHeader()->restoreState(state)) return false;
    horizontalHeader()->reset();
    return true;
}

void ETable::setSlotForDoubleClick(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(doubleClicked(const QModelIndex&)), receiver, slot);
}

void ETable::setSlotForChangeCurrent(QObject* receiver, const char* slot) {
    connect(selectionModel(), SIGNAL(currentRowChanged(const QModelIndex&, const QModelIndex&)), receiver, slot);
}

void ETable::setSlotForChangeSelection(QObject* receiver, const char* slot) {
    connect(selectionModel(), SIGNAL(selectionChanged(const QItemSelection&, const QItemSelection&)), receiver, slot);
}

void ETable::setSlotForContextMenu(QObject* receiver, const char* slot) {
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, SIGNAL(customContextMenuRequested(const QPoint&)), receiver, slot);
}

void ETable::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab)
        QAbstractScrollArea::keyPressEvent(event);
    else
        QAbstractItemView::keyPressEvent(event);
}
