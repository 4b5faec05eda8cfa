// The combo box.
#include "widgetkit/ecombobox.h"

#include <QKeyEvent>
#include <QLineEdit>

#include "widgetkit/eboxmodel.h"

namespace {

int ii_compare(const void* a, const void* b) {
    return QString::compare((*static_cast<EBoxItem* const*>(a))->text, (*static_cast<EBoxItem* const*>(b))->text,
                            Qt::CaseInsensitive);
}

}  // namespace

EComboBoxListView::EComboBoxListView(QWidget* parent) : QListView(parent) {
    setWordWrap(false);
    setWrapping(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

EComboBox::EComboBox(QWidget* parent) : QComboBox(parent) {
    view_ = new EComboBoxListView;
    setView(view_);
    model_ = new EBoxModel(view_, this);
    setModel(model_);
    view_->installEventFilter(this);
}

EComboBox::~EComboBox() {
    view_->removeEventFilter(this);
    delete model_;
}

bool EComboBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        hidePopup();
        event->accept();
        return true;
    }
    return QComboBox::eventFilter(watched, event);
}

void EComboBox::resizeEvent(QResizeEvent* event) {
    QComboBox::resizeEvent(event);
    view_->setFixedWidth(width());
    view_->updateGeometry();
}

void EComboBox::fixWidth(int width) {
    setFixedWidth(width);
    view_->setFixedWidth(width);
    view_->updateGeometry();
}

void EComboBox::setCurrentIndex(int index) {
    lastIndex = index;
    QComboBox::setCurrentIndex(index);
}

int EComboBox::setCurrentId(int id) {
    const int row = model_->findId(id);
    setCurrentIndex(row);
    return row;
}

int EComboBox::setCurrentData(const void* data) {
    const int row = model_->findData(data);
    if (row >= 0) setCurrentIndex(row);
    return row;
}

int EComboBox::setCurrentText(const QString& text) {
    for (int row = 0; row < model_->count(); ++row) {
        if (model_->item(row)->text == text) {
            setCurrentIndex(row);
            return row;
        }
    }
    if (isEditable())
        setEditText(text);
    else
        setCurrentIndex(-1);
    return -1;
}

int EComboBox::getId(int row) const {
    const EBoxItem* item = model_->item(row);
    return item != nullptr ? item->getId() : -1;
}

void* EComboBox::getData(int row) const {
    const EBoxItem* item = model_->item(row);
    return item != nullptr ? item->getData() : nullptr;
}

void EComboBox::setId(int row, int id) {
    if (EBoxItem* item = model_->item(row)) item->setId(id);
}

void EComboBox::setData(int row, void* data) {
    if (EBoxItem* item = model_->item(row)) item->setData(data);
}

int EComboBox::getCurrentId() const { return getId(currentIndex()); }

void* EComboBox::getCurrentData() const { return getData(currentIndex()); }

void EComboBox::addId(EEnumerator& items, bool sorted) { fill(items, sorted, true); }

void EComboBox::add(EEnumerator& items, bool sorted) { fill(items, sorted, false); }

void EComboBox::fill(EEnumerator& items, bool sorted, bool byId) {
    beginChanges();
    ObjectVector<EBoxItem> collected;
    while (items.next()) {
        auto* item = byId ? new EBoxItem(items.getPixmap(), items.getText(), items.getId())
                          : new EBoxItem(items.getPixmap(), items.getText(), items.getData());
        if (sorted)
            collected.append(item);
        else
            model_->append(item);
    }
    if (sorted) {
        qsort(collected.items(), static_cast<size_t>(collected.count()), sizeof(EBoxItem*), ii_compare);
        model_->appendSteal(collected);
    }
    endChanges();
}

void EComboBox::beginChanges() {
    if (model_->changeDepth() == 0) lastIndex = -2;
    model_->beginChanges();
}

void EComboBox::endChanges() {
    model_->endChanges();
    // Qt 5 makes the first entry current after a reset; the block leaves none current
    // unless a row was set in it.
    if (model_->changeDepth() == 0) QComboBox::setCurrentIndex(lastIndex != -2 ? lastIndex : -1);
}

void EComboBox::setSlotForChangeSelection(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(currentIndexChanged(int)), receiver, slot);
}

void EComboBox::setSlotForUserChangeSelection(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(activated(int)), receiver, slot);
}

void EComboBox::setSlotForChangeText(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(editTextChanged(const QString&)), receiver, slot);
}
