// The editable table's delegate and its editors: it makes, fills and commits combo, spin
// and edit editors through the model's hooks and paints progress cells. The combo and spin
// editors commit their value as soon as the user changes it (a combo only on a pick with
// the mouse, never while the arrow keys move through it).
#pragma once

#include <QItemDelegate>

#include "widgetkit/ecombobox.h"
#include "widgetkit/espinbox.h"

class ETableModelEx;

class ETableDelegateEx : public QItemDelegate {
    Q_OBJECT
public:
    explicit ETableDelegateEx(QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // Has the view write the editor's value to the model at once.
    void commitCell(QWidget* editor) const;
    // The progress bar of a cell in rect (nothing below 2 by 2 pixels): the model's colour
    // for the percentage (clamped to 0..100), white for the rest, the value and "%" in the
    // middle.
    void paintProgressBar(int row, int column, QPainter* painter, const QRect& rect, const QModelIndex& index) const;

private:
    static int typeOf(const QModelIndex& index);
    static const ETableModelEx* modelOf(const QModelIndex& index);
};

class ETableComboBox : public EComboBox {
    Q_OBJECT
public:
    ETableComboBox(const ETableDelegateEx* delegate, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void onActivated(int index);

private:
    const ETableDelegateEx* delegate;
    bool keyPressed = false;
};

class ETableSpinBox : public ESpinBox {
    Q_OBJECT
public:
    ETableSpinBox(const ETableDelegateEx* delegate, QWidget* parent);

private slots:
    void onChanged();

private:
    const ETableDelegateEx* delegate;
};
