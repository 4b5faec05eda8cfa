// Tree view with cell widgets and expand state.
#include "widgetkit/etree.h"

#include <QHeaderView>
#include <QSettings>

#include "widgetkit/ebox.h"
#include "widgetkit/eboxmodel.h"
#include "widgetkit/ecombobox.h"
#include "widgetkit/etablemodel.h"

namespace {

const char kHeaderState[] = "HeaderState";
constexpr int kWidgetRole = Qt::UserRole;
constexpr int kUserDataRole = Qt::UserRole + 1;

// The tree's own copy of the resolved default font.
QFont defaultFont;
bool defaultFontResolved = false;

const QFont& treeFont() {
    if (!defaultFontResolved) {
        defaultFont = ETableModel::resolveDefaultFont();
        defaultFontResolved = true;
    }
    return defaultFont;
}

ETreeItem* asTreeItem(QTreeWidgetItem* item) { return dynamic_cast<ETreeItem*>(item); }

}  // namespace

ETreeItem::~ETreeItem() {
    for (int column = 0; column < columnCount(); ++column) delete pendingWidget(column);
}

QVariant ETreeItem::data(int column, int role) const {
    if (role == Qt::FontRole) return treeFont();
    return QTreeWidgetItem::data(column, role);
}

QWidget* ETreeItem::pendingWidget(int column) const {
    return static_cast<QWidget*>(QTreeWidgetItem::data(column, kWidgetRole).value<void*>());
}

void ETreeItem::setPendingWidget(int column, QWidget* widget) {
    setData(column, kWidgetRole, QVariant::fromValue<void*>(widget));
}

void ETreeItem::setUserData(void* userData) { setData(0, kUserDataRole, QVariant::fromValue<void*>(userData)); }

void* ETreeItem::getUserData() const { return QTreeWidgetItem::data(0, kUserDataRole).value<void*>(); }

void ETreeItem::setCustomWidget(int column, QWidget* widget) {
    if (widget != nullptr) widget->setAutoFillBackground(true);
    if (QTreeWidget* tree = treeWidget()) {
        tree->setItemWidget(this, column, widget);
        return;
    }
    QWidget* pending = pendingWidget(column);
    if (pending == widget) return;
    delete pending;
    setPendingWidget(column, widget);
}

void ETreeItem::updateCustomWidgets() {
    QTreeWidget* tree = treeWidget();
    if (tree == nullptr) return;
    for (int column = 0; column < columnCount(); ++column) {
        if (QWidget* pending = pendingWidget(column)) {
            setPendingWidget(column, nullptr);
            tree->setItemWidget(this, column, pending);
        }
    }
    for (int i = 0; i < childCount(); ++i)
        if (ETreeItem* child = asTreeItem(this->child(i))) child->updateCustomWidgets();
}

void ETreeItem::toolTipsAsTexts() {
    for (int column = 0; column < columnCount(); ++column) setToolTip(column, text(column));
}

void ETreeItem::saveExpandState(QVector<bool>& states) const {
    states.append(treeWidget() != nullptr && isExpanded());
    for (int i = 0; i < childCount(); ++i)
        if (const ETreeItem* child = dynamic_cast<const ETreeItem*>(this->child(i))) child->saveExpandState(states);
}

const bool* ETreeItem::loadExpandState(const bool* states) {
    if (treeWidget() != nullptr) setExpanded(*states);
    ++states;
    for (int i = 0; i < childCount(); ++i)
        if (ETreeItem* child = asTreeItem(this->child(i))) states = child->loadExpandState(states);
    return states;
}

ETree::ETree(const QString** titles, QWidget* parent) : QTreeWidget(parent) {
    if (titles == nullptr) return;
    QStringList labels;
    for (const QString** title = titles; *title != nullptr; ++title) labels << **title;
    setHeaderLabels(labels);
}

void ETree::addTopLevelItem(QTreeWidgetItem* item) {
    QTreeWidget::addTopLevelItem(item);
    if (ETreeItem* treeItem = asTreeItem(item)) treeItem->updateCustomWidgets();
}

void ETree::addTopLevelItems(const QList<QTreeWidgetItem*>& items) {
    const bool updating = updatesEnabled();
    setUpdatesEnabled(false);
    QTreeWidget::addTopLevelItems(items);
    for (QTreeWidgetItem* item : items)
        if (ETreeItem* treeItem = asTreeItem(item)) treeItem->updateCustomWidgets();
    if (updating) setUpdatesEnabled(true);
}

template <class Box>
void ETree::addBox(QTreeWidgetItem* item, int column, EEnumerator& entries) {
    ETreeItem* cell = asTreeItem(item);
    if (cell == nullptr) return;
    cell->setCustomWidget(column, nullptr);
    const auto plain = [&](const QString& text, QPixmap* picture) {
        removeItemWidget(cell, column);
        cell->setText(column, text);
        cell->setIcon(column, picture != nullptr ? QIcon(*picture) : QIcon());
    };
    if (!entries.next()) {
        plain(QString(), nullptr);
        return;
    }
    QPixmap* firstPicture = entries.getPixmap();
    const QString firstText = entries.getText();
    if (!entries.next()) {
        plain(firstText, firstPicture);
        return;
    }
    auto* box = new Box(nullptr);
    box->setAutoFillBackground(true);
    EBoxModel* model = box->boxModel();
    model->beginChanges();
    model->append(new EBoxItem(firstPicture, firstText));
    do {
        model->append(new EBoxItem(entries.getPixmap(), entries.getText()));
    } while (entries.next());
    model->endChanges();
    cell->setIcon(column, QIcon());
    cell->setText(column, entries.getSummary());
    cell->setCustomWidget(column, box);
}

void ETree::addList(QTreeWidgetItem* item, int column, EEnumerator& entries) { addBox<EBox>(item, column, entries); }

void ETree::addCombo(QTreeWidgetItem* item, int column, EEnumerator& entries) {
    addBox<EComboBox>(item, column, entries);
}

void ETree::selectRow(QTreeWidgetItem* item) {
    setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ETree::updateRow(const QModelIndex& index) {
    if (!index.isValid()) return;
    dataChanged(index.sibling(index.row(), 0), index.sibling(index.row(), columnCount() - 1));
}

void ETree::updateCurrentRow() { updateRow(currentIndex()); }

void ETree::showColumn(int column, bool show) { header()->setSectionHidden(column, !show); }

void ETree::saveState(QSettings& settings, const char*) const {
    settings.setValue(QLatin1String(kHeaderState), header()->saveState());
}

bool ETree::loadState(QSettings& settings, const char*) {
    const QByteArray state = settings.value(QLatin1String(kHeaderState)).toByteArray();
    if (state.isEmpty()) return false;
    header()->restoreState(state);
    header()->reset();
    return true;
}

void ETree::setSlotForDoubleClick(QObject* receiver, const char* slot) {
    setExpandsOnDoubleClick(false);
    connect(this, SIGNAL(itemDoubleClicked(QTreeWidgetItem*, int)), receiver, slot);
}

void ETree::setSlotForChangeCurrent(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(currentItemChanged(QTreeWidgetItem*, QTreeWidgetItem*)), receiver, slot);
}

void ETree::setSlotForContextMenu(QObject* receiver, const char* slot) {
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, SIGNAL(customContextMenuRequested(const QPoint&)), receiver, slot);
}
