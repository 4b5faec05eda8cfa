// Combo boxes over the list model, filled from enumerators, and the combo box that
// remembers its entries in the settings file.
#include <QDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/eboxlayout.h>
#include <widgetkit/eboxmodel.h>
#include <widgetkit/ecombobox.h>
#include <widgetkit/ecombostate.h>
#include <widgetkit/edialog.h>
#include <widgetkit/edirs.h>

#include <memory>
#include <vector>

#include "ini.h"
#include "wktest.h"

namespace {

// The host's list of entries: texts with ids, or with pointers into the list itself.
class Entries : public EEnumerator {
public:
    explicit Entries(std::vector<std::pair<QString, int>> entries) : entries_(std::move(entries)) {}
    QPixmap* getPixmap() const override { return nullptr; }
    QString getText() const override { return entries_[at_].first; }
    void* getData() const override { return const_cast<std::pair<QString, int>*>(&entries_[at_]); }
    int getId() const override { return entries_[at_].second; }
    bool next() override { return ++at_ < static_cast<int>(entries_.size()); }
    QString getSummary() const override { return QStringLiteral("%1 entries").arg(entries_.size()); }
    const void* pointerTo(int i) const { return &entries_[i]; }

private:
    std::vector<std::pair<QString, int>> entries_;
    int at_ = -1;
};

QString texts(const EComboBox& combo) {
    QStringList out;
    for (int i = 0; i < combo.count(); ++i) out << combo.itemText(i);
    return out.join(' ');
}

TEST(ComboBox, CurrentEntryByIdPointerAndText) {
    wkt::app();
    EComboBox combo;
    Entries entries({{"red", 10}, {"green", 20}, {"blue", 30}, {"green", 40}});
    combo.addId(entries, false);
    EXPECT_EQ(texts(combo), "red green blue green");
    EXPECT_EQ(combo.setCurrentId(30), 2);
    EXPECT_EQ(combo.getCurrentId(), 30);
    EXPECT_EQ(combo.setCurrentId(99), -1);
    EXPECT_EQ(combo.currentIndex(), -1) << "an unknown id leaves no entry current";
    EXPECT_EQ(combo.getCurrentId(), -1);
    EXPECT_EQ(combo.getCurrentData(), nullptr);

    EXPECT_EQ(combo.setCurrentText("green"), 1) << "the first exact match";
    EXPECT_EQ(combo.setCurrentText("Green"), -1);
    EXPECT_EQ(combo.currentIndex(), -1) << "a non-editable box has no current entry then";

    EComboBox pointers;
    Entries listed({{"a", 0}, {"b", 0}});
    pointers.add(listed, false);
    EXPECT_EQ(pointers.setCurrentData(listed.pointerTo(1)), 1);
    int elsewhere = 0;
    EXPECT_EQ(pointers.setCurrentData(&elsewhere), -1);
    EXPECT_EQ(pointers.currentIndex(), 1) << "unknown data changes nothing";
    EXPECT_EQ(pointers.getCurrentData(), listed.pointerTo(1));
    pointers.setId(0, 5);
    EXPECT_EQ(pointers.getId(0), 5);
    EXPECT_EQ(pointers.getId(7), -1);
    EXPECT_EQ(pointers.getData(7), nullptr);
    pointers.setData(7, &elsewhere);  // outside: nothing

    EComboBox editable;
    editable.setEditable(true);
    editable.addId(*std::make_unique<Entries>(std::vector<std::pair<QString, int>>{{"one", 1}}), false);
    EXPECT_EQ(editable.setCurrentText("typed"), -1);
    EXPECT_EQ(editable.currentText(), "typed") << "an editable box shows the text";
}

TEST(ComboBox, ChangeBlocksKeepTheIndexSetInside) {
    wkt::app();
    EComboBox combo;
    Entries first({{"a", 1}, {"b", 2}, {"c", 3}});
    combo.addId(first, false);
    combo.setCurrentIndex(0);

    combo.beginChanges();
    combo.boxModel()->removeAll();
    for (int i = 0; i < 5; ++i) combo.boxModel()->append(new EBoxItem(nullptr, QString::number(i), i));
    combo.setCurrentIndex(2);
    // A fill inside the caller's block keeps the caller's index.
    Entries more({{"x", 9}});
    combo.addId(more, false);
    combo.endChanges();
    EXPECT_EQ(combo.currentIndex(), 2);
    EXPECT_EQ(combo.currentText(), "2");

    combo.beginChanges();
    combo.boxModel()->removeAll();
    combo.boxModel()->append(new EBoxItem(nullptr, "only"));
    combo.endChanges();
    EXPECT_EQ(combo.currentIndex(), -1) << "the reset clears the current entry when none was set";
}

TEST(ComboBox, SortedFillsComeAfterTheExistingEntriesIgnoringCase) {
    wkt::app();
    EComboBox combo;
    combo.boxModel()->append(new EBoxItem(nullptr, "zeta", 0));
    Entries entries({{"beta", 2}, {"Alpha", 1}, {"gamma", 3}});
    combo.addId(entries, true);
    EXPECT_EQ(texts(combo), "zeta Alpha beta gamma");
    EXPECT_EQ(combo.getId(1), 1);
    EXPECT_EQ(combo.getId(3), 3);
    EXPECT_EQ(entries.getSummary(), "3 entries");
}

TEST(ComboBox, DropDownListFollowsTheWidth) {
    wkt::app();
    EComboBox combo;
    combo.resize(234, 30);
    combo.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return combo.view()->maximumWidth() == 234; }));
    combo.fixWidth(150);
    EXPECT_EQ(combo.width(), 150);
    EXPECT_EQ(combo.maximumWidth(), 150);
    EXPECT_EQ(combo.view()->minimumWidth(), 150);
    EXPECT_EQ(combo.view()->maximumWidth(), 150);
}

TEST(ComboState, RecordsTheNewestFirstAndKeepsAtMost64) {
    WKT_IN_OWN_HOME();
    wkt::app();
    QDialog owner;
    EComboState combo(&owner, "Recent");
    EXPECT_TRUE(combo.isEditable());
    EXPECT_EQ(combo.maxCount(), 64);
    for (int i = 0; i < 70; ++i) combo.setEditText(QStringLiteral("t%1").arg(i));
    ASSERT_EQ(combo.count(), 64);
    EXPECT_EQ(combo.itemText(0), "t69");
    EXPECT_EQ(combo.itemText(63), "t6") << "the oldest are dropped";
    EXPECT_EQ(combo.currentIndex(), 0);

    const QString tenth = combo.itemText(10);
    combo.setEditText(tenth);
    EXPECT_EQ(combo.count(), 64);
    EXPECT_EQ(combo.itemText(0), tenth);
    EXPECT_EQ(combo.itemText(1), "t69");
    EXPECT_EQ(combo.findText(tenth), 0) << "moved, not copied";

    combo.setEditText(tenth);  // already on top
    EXPECT_EQ(combo.count(), 64);
    EXPECT_EQ(combo.itemText(1), "t69");

    combo.setEditText(QString());
    EXPECT_EQ(combo.count(), 64);
    EXPECT_EQ(combo.currentText(), "") << "an empty text only becomes the edit text";

    EComboState none(&owner, "None");
    none.setMaxCount(0);
    none.setEditText("kept out");
    EXPECT_EQ(none.count(), 0);
    EXPECT_EQ(none.currentText(), "kept out");
}

TEST(ComboState, EnterOnlyRaisesActivateText) {
    WKT_IN_OWN_HOME();
    wkt::app();
    EDialog dialog;
    auto* combo = new EComboState(&dialog, "Typed");
    (new EVRootBoxLayout(&dialog))->addWidget(combo);
    QSignalSpy activations(combo, SIGNAL(activateText()));
    QSignalSpy accepted(&dialog, SIGNAL(accepted()));
    dialog.show();
    combo->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClicks(combo, "abc");
    EXPECT_EQ(combo->currentText(), "abc");
    QTest::keyClick(combo, Qt::Key_Return);
    QTest::keyClick(combo, Qt::Key_Enter);
    EXPECT_EQ(activations.count(), 2);
    EXPECT_EQ(combo->count(), 0) << "the box adds nothing by itself";
    EXPECT_EQ(accepted.count(), 0);
}

TEST(ComboState, ASecondInstanceGetsTheStoredList) {
    WKT_IN_OWN_HOME();
    WKT_REQUIRE_PYTHON3();
    wkt::app();
    EDialog owner;
    QDialog other;
    {
        EComboState first(&owner, "Find_what");
        first.setEditText("older");
        first.setEditText("newer");
    }
    const std::string file = EDirs::getSettingsDir().filePath("widgetkit.ini").toStdString();
    wkt::IniFile ini = wkt::readIni(file);
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("EComboStatePair_EDialog", "Find_what\\size"), "2");
    EXPECT_EQ(ini.get("EComboStatePair_EDialog", "Find_what\\1\\Item"), "newer");
    EXPECT_EQ(ini.get("EComboStatePair_EDialog", "Find_what\\2\\Item"), "older");

    EComboState second(&owner, "Find_what");
    EXPECT_EQ(texts(second), "newer older");
    EXPECT_EQ(second.settingsGroup(), "EComboStatePair_EDialog");
    EComboState otherClass(&other, "Find_what");
    EXPECT_EQ(otherClass.count(), 0) << "the group belongs to the owner's class";
    EComboState otherKey(&owner, "Replace_with");
    EXPECT_EQ(otherKey.count(), 0);
}

}  // namespace
