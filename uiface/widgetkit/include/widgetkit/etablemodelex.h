// The model of the editable table: ETableModel plus a kind per cell (plain text, check
// box, combo box, edit box, progress bar, spin box) and the hooks through which the
// derived model fills, stores and reports each kind's value.
#pragma once

#include <QColor>
#include <QString>

#include "widgetkit/etablemodel.h"

class EComboBox;
class EEditBox;
class ESpinBox;

class ETableModelEx : public ETableModel {
    Q_OBJECT
public:
    // Cell kinds, also the bits of ETableEx's cell-kind mask.
    enum CellType { Text = 1, CheckBox = 2, ComboBox = 4, EditBox = 8, Progress = 16, SpinBox = 32 };

    // columns titles (not owned; one per column, each may be null).
    ETableModelEx(int columns, const QString* const* titles, QObject* parent = nullptr);

    int getColumnCount() const override { return columns; }
    QString getHeader(int column) const override;

    virtual int getCellType(int row, int column) const = 0;
    // The hooks of each kind; the defaults store nothing and report false or 0.
    virtual void setCheckBox(int row, int column, bool checked);
    virtual bool getCheckBox(int row, int column) const;
    virtual void fillComboBox(int row, int column, EComboBox* box);
    virtual void setComboBox(int row, int column, EComboBox* box);
    virtual void setEditBox(int row, int column, EEditBox* box, const QString& text);
    virtual void fillSpinBox(int row, int column, ESpinBox* box);
    virtual void setSpinBox(int row, int column, ESpinBox* box, const QString& value);
    // The percentage of a progress cell; colour receives the bar's colour.
    virtual int getProgress(int row, int column, QColor& colour) const;

    // Check-box cells answer the check-state role from getCheckBox and store it through
    // setCheckBox; every cell's flags add its kind's (checkable or editable).
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

protected:
    // For a derived model that learns its columns later.
    void setColumns(int count, const QString* const* newTitles);

private:
    bool isCheckCell(const QModelIndex& index) const;

    int columns;
    const QString* const* titles;
};
