// Editable table.
#include "widgetkit/etableex.h"

#include <QHeaderView>
#include <algorithm>
#include <memory>

#include "widgetkit/ecombobox.h"
#include "widgetkit/eeditbox.h"
#include "widgetkit/espinbox.h"
#include "widgetkit/etabledelegateex.h"
#include "widgetkit/etablemodelex.h"

ETableEx::ETableEx(int mask, ETableModelEx* model, bool ownsModel, QWidget* parent) : ETable(model, ownsModel, parent) {
    adjustForCellTypeMask(mask);
    setItemDelegate(new ETableDelegateEx(this));
}

ETableEx::ETableEx(int mask, QWidget* parent) : ETable(parent) {
    adjustForCellTypeMask(mask);
    setItemDelegate(new ETableDelegateEx(this));
}

void ETableEx::adjustForCellTypeMask(int mask) {
    int height = -1;
    if (mask & ETableModelEx::ComboBox) height = std::max(height, std::make_unique<EComboBox>()->sizeHint().height());
    if (mask & ETableModelEx::EditBox)
        height = std::max(height, std::make_unique<EEditBox>(nullptr)->sizeHint().height());
    if (mask & ETableModelEx::SpinBox) height = std::max(height, std::make_unique<ESpinBox>()->sizeHint().height());
    if (mask & ETableModelEx::Progress) height = std::max(height, 20);
    if (height >= 1) verticalHeader()->setDefaultSectionSize(height);
}

bool ETableEx::isComboCell(const QModelIndex& index) const {
    const auto* model = qobject_cast<const ETableModelEx*>(index.model());
    return model != nullptr && index.isValid() && index.row() < model->getRowCount() &&
           model->getCellType(index.row(), index.column()) == ETableModelEx::ComboBox;
}

void ETableEx::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    if (isComboCell(previous)) closePersistentEditor(previous);
    if (isComboCell(current)) openPersistentEditor(current);
    ETable::currentChanged(current, previous);
}
