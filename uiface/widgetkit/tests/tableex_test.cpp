// The editable table (row heights, progress painting, check, combo, spin and plain cells)
// and the table widget's cell grid.
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/eboxmodel.h>
#include <widgetkit/ecombobox.h>
#include <widgetkit/eeditbox.h>
#include <widgetkit/espinbox.h>
#include <widgetkit/etable.h>
#include <widgetkit/etabledelegateex.h>
#include <widgetkit/etableex.h>
#include <widgetkit/etablemodelex.h>
#include <widgetkit/etablewidget.h>

#include <vector>

#include "wktest.h"

namespace {

// One row of cells of the given kinds, recording what the table hands back.
class Cells : public ETableModelEx {
public:
    explicit Cells(std::vector<int> kinds)
        : ETableModelEx(static_cast<int>(kinds.size()), nullptr), kinds_(std::move(kinds)) {}
    int getRowCount() const override { return 1; }
    QString getCell(int, int column) const override { return texts.value(column); }
    int getCellType(int, int column) const override { return kinds_[static_cast<size_t>(column)]; }
    void setCheckBox(int, int column, bool checked) override { checks.push_back({column, checked}); }
    void fillComboBox(int, int, EComboBox* box) override {
        for (const char* entry : {"a", "b", "c"}) box->boxModel()->append(new EBoxItem(nullptr, entry));
    }
    void setComboBox(int, int column, EComboBox* box) override { combos.push_back({column, box->currentText()}); }
    void setEditBox(int, int column, EEditBox*, const QString& text) override { edits.push_back({column, text}); }
    void fillSpinBox(int, int, ESpinBox* box) override { box->setRange(0, 50); }
    void setSpinBox(int, int column, ESpinBox*, const QString& value) override { spins.push_back({column, value}); }
    int getProgress(int, int, QColor& colour) const override {
        colour = barColour;
        return percent;
    }

    QStringList texts;
    std::vector<std::pair<int, bool>> checks;
    std::vector<std::pair<int, QString>> combos, edits, spins;
    int percent = 0;
    QColor barColour = QColor(100, 180, 60);

private:
    std::vector<int> kinds_;
};

TEST(TableEx, RowHeightFollowsTheCellKinds) {
    wkt::app();
    ETable plain;
    const int plainHeight = plain.verticalHeader()->defaultSectionSize();
    const int comboHeight = EComboBox().sizeHint().height();
    const struct {
        int mask;
        int height;
    } cases[] = {
        {ETableModelEx::Progress, 20},
        {ETableModelEx::Text, plainHeight},
        {ETableModelEx::CheckBox, plainHeight},
        {ETableModelEx::ComboBox, comboHeight},
        {ETableModelEx::ComboBox | ETableModelEx::Progress, std::max(comboHeight, 20)},
        {ETableModelEx::SpinBox, ESpinBox().sizeHint().height()},
        {ETableModelEx::EditBox, EEditBox(nullptr).sizeHint().height()},
    };
    for (const auto& c : cases) {
        ETableEx table(c.mask, nullptr);
        EXPECT_EQ(table.verticalHeader()->defaultSectionSize(), c.height) << c.mask;
        EXPECT_NE(qobject_cast<ETableDelegateEx*>(table.itemDelegate()), nullptr);
    }
}

// The progress cell painted into an image of the cell's size, on a grey ground.
QImage paintProgress(Cells& model, int percent, QSize size) {
    model.percent = percent;
    ETableDelegateEx delegate(nullptr);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::gray);
    QPainter painter(&image);
    delegate.paintProgressBar(0, 0, &painter, QRect(QPoint(0, 0), size), model.index(0, 0));
    return image;
}

// Black pixels of a label drawn alone at the place the bar's black label goes.
QSet<QPair<int, int>> labelPixels(const QString& label, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.drawText(QRect(QPoint(0, 0), QPoint(size.width() - 3, size.height() - 3)), Qt::AlignCenter, label);
    painter.end();
    QSet<QPair<int, int>> black;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == Qt::black) black.insert({x, y});
    return black;
}

QSet<QPair<int, int>> blackOf(const QImage& image) {
    QSet<QPair<int, int>> black;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == Qt::black) black.insert({x, y});
    return black;
}

TEST(TableEx, ProgressCells) {
    wkt::app();
    Cells model({ETableModelEx::Progress});
    const QSize cell(101, 21);  // W = 100, H = 20
    const QColor bar = model.barColour, pen(50, 90, 30), white(Qt::white);
    const struct {
        int percent;
        int filled;  // columns 1 .. filled - 1 carry the bar colour on the first inner row
        const char* label;
        const char* notLabel;
    } cases[] = {{37, 37, "37%", "38%"}, {150, 100, "100%", "150%"}, {-5, 0, "0%", "-5%"}};
    for (const auto& c : cases) {
        const QImage image = paintProgress(model, c.percent, cell);
        for (int x = 1; x < 100; ++x) {
            const QColor expected = x < c.filled ? bar : x == c.filled ? pen : white;
            ASSERT_EQ(image.pixelColor(x, 1), expected) << c.percent << " at column " << x;
        }
        EXPECT_EQ(image.pixelColor(0, 1), pen) << "the outline is the colour halved";
        // The label's fully covered pixels are black; another label's would not all be.
        const QSet<QPair<int, int>> black = blackOf(image);
        EXPECT_TRUE(black.contains(labelPixels(c.label, cell))) << c.percent;
        EXPECT_FALSE(black.contains(labelPixels(c.notLabel, cell))) << c.percent;
    }
    // A cell under 2 pixels either way paints nothing.
    for (QSize tiny : {QSize(1, 21), QSize(101, 1)}) {
        const QImage image = paintProgress(model, 50, tiny);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixelColor(x, y), QColor(Qt::gray));
    }
}

TEST(TableEx, CheckComboSpinAndPlainCells) {
    wkt::app();
    Cells model({ETableModelEx::CheckBox, ETableModelEx::ComboBox, ETableModelEx::ComboBox, ETableModelEx::SpinBox,
                 ETableModelEx::Text});
    model.texts = QStringList({"", "b", "c", "7", "plain"});
    ETableEx table(ETableModelEx::CheckBox | ETableModelEx::ComboBox | ETableModelEx::SpinBox, &model, false, nullptr);
    table.resize(600, 200);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));

    // A check-box click stores the new state; the model keeps none, so the box shows unchecked.
    const QRect checkCell = table.visualRect(model.index(0, 0));
    const int margin = table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1;
    const QPoint box(checkCell.left() + margin + table.style()->pixelMetric(QStyle::PM_IndicatorWidth) / 2,
                     checkCell.center().y());
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, box);
    ASSERT_EQ(model.checks.size(), 1u);
    EXPECT_EQ(model.checks[0], std::make_pair(0, true));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_TRUE(model.flags(model.index(0, 0)) & Qt::ItemIsUserCheckable);

    // Moving between combo cells swaps the open editor.
    table.setCurrentIndex(model.index(0, 1));
    EXPECT_TRUE(table.isPersistentEditorOpen(model.index(0, 1)));
    table.setCurrentIndex(model.index(0, 2));
    EXPECT_FALSE(table.isPersistentEditorOpen(model.index(0, 1)));
    EXPECT_TRUE(table.isPersistentEditorOpen(model.index(0, 2)));
    auto* combo = qobject_cast<ETableComboBox*>(table.indexWidget(model.index(0, 2)));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentText(), "c") << "the editor starts at the cell's text";

    // Arrow keys move through the entries without writing; a pick with the mouse writes.
    QTest::keyClick(combo, Qt::Key_Up);
    EXPECT_EQ(combo->currentText(), "b");
    EXPECT_TRUE(model.combos.empty());
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }));
    const QRect first = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, first.center());
    ASSERT_EQ(model.combos.size(), 1u);
    EXPECT_EQ(model.combos[0], std::make_pair(2, QString("a")));

    // A spin box writes each change the user makes, not the value it was given.
    table.setCurrentIndex(model.index(0, 3));
    table.edit(model.index(0, 3));
    auto* spin = qobject_cast<ETableSpinBox*>(QApplication::focusWidget());
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->value(), 7);
    EXPECT_EQ(spin->maximum(), 50) << "prepared by the model";
    EXPECT_TRUE(model.spins.empty());
    QTest::keyClick(spin, Qt::Key_Up);
    ASSERT_FALSE(model.spins.empty());
    EXPECT_EQ(model.spins.back(), std::make_pair(3, QString("8")));

    // A plain cell never edits.
    table.setCurrentIndex(model.index(0, 4));
    table.edit(model.index(0, 4));
    QTest::mouseDClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, table.visualRect(model.index(0, 4)).center());
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(focused == &table || focused == table.viewport()) << "no editor took the focus";
    EXPECT_TRUE(model.edits.empty());
    EXPECT_FALSE(model.flags(model.index(0, 4)) & Qt::ItemIsEditable);
    EXPECT_EQ(model.flags(QModelIndex()), Qt::ItemIsEnabled);
}

TEST(TableWidget, TitlesStretchSortAndTheGrid) {
    wkt::app();
    ETableWidget widget(nullptr, 2, nullptr);
    ETableWidgetModel* model = widget.widgetModel();
    EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Parameter");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Value");
    EXPECT_EQ(widget.horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
    EXPECT_EQ(widget.horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);

    QSignalSpy layouts(model, SIGNAL(layoutChanged()));
    model->addRow();
    widget.setCell(0, 0, "only", nullptr, nullptr);
    model->sort(0, Qt::AscendingOrder);
    EXPECT_EQ(layouts.count(), 0) << "one row: nothing to sort";
    QPixmap picture(4, 4);
    int word = 0;
    for (const char* text : {"b", "A", "a"}) {
        const int row = model->addRow();
        widget.setCell(row, 0, text, &picture, &word);
        widget.setCell(row, 1, QStringLiteral("value of %1").arg(text), nullptr, nullptr);
    }
    model->removeRow(0);
    const auto column = [&](int c) {
        QStringList out;
        for (int r = 0; r < model->getRowCount(); ++r) out << model->getCell(r, c);
        return out;
    };
    model->sort(0, Qt::AscendingOrder);
    EXPECT_EQ(column(0), QStringList({"A", "a", "b"}));
    EXPECT_EQ(column(1), QStringList({"value of A", "value of a", "value of b"})) << "rows move whole";
    model->sort(0, Qt::DescendingOrder);
    EXPECT_EQ(column(0), QStringList({"b", "a", "A"}));
    EXPECT_EQ(layouts.count(), 2);

    const QModelIndex cell = model->index(0, 0);
    EXPECT_EQ(model->data(cell, Qt::ToolTipRole).toString(), "b") << "the tool tip falls back to the text";
    widget.setCellToolTip(0, 0, "explained");
    EXPECT_EQ(model->data(cell, Qt::ToolTipRole).toString(), "explained");
    EXPECT_EQ(model->data(cell, Qt::DecorationRole).value<QPixmap>().size(), QSize(4, 4));
    EXPECT_FALSE(model->data(model->index(0, 1), Qt::DecorationRole).isValid());
    EXPECT_EQ(widget.getCellPixmap(0, 0), &picture);
    EXPECT_EQ(widget.getCellData(0, 0), &word);
    EXPECT_EQ(widget.getCellData(9, 0), nullptr);
    model->removeRow(5);
    EXPECT_EQ(model->getRowCount(), 3) << "a row outside the grid changes nothing";

    QPointer<ETableWidgetModel> old = model;
    const QString* titles[] = {nullptr, nullptr, nullptr};
    widget.resetModel(3, titles);
    EXPECT_TRUE(old.isNull()) << "the previous model and its cells are deleted";
    EXPECT_EQ(widget.widgetModel()->addRow(), 0);
    EXPECT_EQ(widget.widgetModel()->getRowCount(), 1);
    EXPECT_EQ(widget.widgetModel()->getColumnCount(), 3);
}

}  // namespace
