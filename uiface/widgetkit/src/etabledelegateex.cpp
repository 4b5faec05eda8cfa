// Editable table delegate and editors.
#include "widgetkit/etabledelegateex.h"

#include <QPainter>

#include "widgetkit/eeditbox.h"
#include "widgetkit/etablemodelex.h"

ETableDelegateEx::ETableDelegateEx(QObject* parent) : QItemDelegate(parent) {}

const ETableModelEx* ETableDelegateEx::modelOf(const QModelIndex& index) {
    return qobject_cast<const ETableModelEx*>(index.model());
}

int ETableDelegateEx::typeOf(const QModelIndex& index) {
    const ETableModelEx* model = modelOf(index);
    if (model == nullptr || !index.isValid() || index.row() >= model->getRowCount()) return ETableModelEx::Text;
    return model->getCellType(index.row(), index.column());
}

QWidget* ETableDelegateEx::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    auto* model = const_cast<ETableModelEx*>(modelOf(index));
    switch (typeOf(index)) {
        case ETableModelEx::ComboBox: {
            auto* box = new ETableComboBox(this, parent);
            box->setFrame(false);
            box->setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
            model->fillComboBox(index.row(), index.column(), box);
            return box;
        }
        case ETableModelEx::SpinBox: {
            auto* box = new ETableSpinBox(this, parent);
            model->fillSpinBox(index.row(), index.column(), box);
            return box;
        }
        case ETableModelEx::EditBox: {
            // The delegate's own line editor, as the library's edit box, so the hook gets one.
            auto* box = new EEditBox(parent);
            box->setFrame(false);
            return box;
        }
        default: return QItemDelegate::createEditor(parent, option, index);
    }
}

void ETableDelegateEx::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const QString text = index.data(Qt::EditRole).toString();
    switch (typeOf(index)) {
        case ETableModelEx::ComboBox: static_cast<EComboBox*>(editor)->setCurrentText(text); return;
        case ETableModelEx::SpinBox: static_cast<ESpinBox*>(editor)->setValue(text.toInt()); return;
        default: QItemDelegate::setEditorData(editor, index);
    }
}

void ETableDelegateEx::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* cells = const_cast<ETableModelEx*>(modelOf(index));
    switch (typeOf(index)) {
        case ETableModelEx::EditBox: {
            auto* box = static_cast<EEditBox*>(editor);
            cells->setEditBox(index.row(), index.column(), box, box->text());
            break;
        }
        case ETableModelEx::SpinBox: {
            auto* box = static_cast<ESpinBox*>(editor);
            cells->setSpinBox(index.row(), index.column(), box, QString::number(box->value()));
            break;
        }
        case ETableModelEx::ComboBox: {
            auto* box = static_cast<EComboBox*>(editor);
            model->setData(index, box->currentText(), Qt::EditRole);
            cells->setComboBox(index.row(), index.column(), box);
            break;
        }
        default: QItemDelegate::setModelData(editor, model, index); break;
    }
    emit model->dataChanged(index, index);
}

void ETableDelegateEx::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
    if (typeOf(index) == ETableModelEx::Text)
        QItemDelegate::updateEditorGeometry(editor, option, index);
    else
        editor->setGeometry(option.rect);
}

void ETableDelegateEx::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (typeOf(index) == ETableModelEx::Progress)
        paintProgressBar(index.row(), index.column(), painter, option.rect, index);
    else
        QItemDelegate::paint(painter, option, index);
}

void ETableDelegateEx::commitCell(QWidget* editor) const {
    emit const_cast<ETableDelegateEx*>(this)->commitData(editor);
}

void ETableDelegateEx::paintProgressBar(int row, int column, QPainter* painter, const QRect& rect,
                                        const QModelIndex& index) const {
    const ETableModelEx* model = modelOf(index);
    if (model == nullptr) return;
    QColor colour;
    const int percent = model->getProgress(row, column, colour);
    const int left = rect.left(), top = rect.top();
    const int width = rect.right() - left, height = rect.bottom() - top;
    if (width <= 0 || height <= 0) return;
    const int shown = qBound(0, percent, 100);
    const int filled = shown * width / 100;

    painter->save();
    painter->setPen(QColor(colour.red() / 2, colour.green() / 2, colour.blue() / 2));
    painter->setBrush(colour);
    painter->drawRect(QRect(QPoint(left, top), QPoint(left + filled - 1, top + height - 1)));
    if (filled < width) {
        painter->setBrush(Qt::white);
        painter->drawRect(QRect(QPoint(left + filled, top), QPoint(left + width - 1, top + height - 1)));
    }
    // A white copy one pixel right and down under the black label.
    const QString label = QString::number(shown) + QLatin1Char('%');
    painter->setPen(Qt::white);
    painter->drawText(QRect(QPoint(left + 1, top + 1), QPoint(left + width - 1, top + height - 1)), Qt::AlignCenter,
                      label);
    painter->setPen(Qt::black);
    painter->drawText(QRect(QPoint(left, top), QPoint(left + width - 2, top + height - 2)), Qt::AlignCenter, label);
    painter->restore();
}

ETableComboBox::ETableComboBox(const ETableDelegateEx* owner, QWidget* parent) : EComboBox(parent), delegate(owner) {
    connect(this, SIGNAL(activated(int)), this, SLOT(onActivated(int)));
}

void ETableComboBox::keyPressEvent(QKeyEvent* event) {
    keyPressed = true;
    QComboBox::keyPressEvent(event);
    keyPressed = false;
}

void ETableComboBox::onActivated(int) {
    if (!keyPressed) delegate->commitCell(this);
}

ETableSpinBox::ETableSpinBox(const ETableDelegateEx* owner, QWidget* parent) : ESpinBox(parent), delegate(owner) {
    setSlotForUserChangeValue(this, SLOT(onChanged()));
}

void ETableSpinBox::onChanged() { delegate->commitCell(this); }
