// The table in which the user edits values in place: every cell has the kind its
// ETableModelEx gives; combo cells show their box as soon as the cell is current.
#pragma once

#include "widgetkit/etable.h"

class ETableModelEx;

class ETableEx : public ETable {
    Q_OBJECT
public:
    // mask: the cell kinds the table shows (ETableModelEx::CellType bits); the row height
    // follows from it.
    ETableEx(int mask, ETableModelEx* model, bool ownsModel, QWidget* parent);
    ETableEx(int mask, QWidget* parent);

    // Rows as high as the highest editor of the mask (combo, edit, spin), at least 20 for
    // progress bars; only plain and check-box cells keep ETable's height.
    void adjustForCellTypeMask(int mask);

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    bool isComboCell(const QModelIndex& index) const;
};
