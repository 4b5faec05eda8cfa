// The tree: cells filled from enumerators, waiting cell widgets and their ownership, the
// expand state, the saved header and double clicks.
#include <QHeaderView>
#include <QPixmap>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/ebox.h>
#include <widgetkit/eboxmodel.h>
#include <widgetkit/ecombobox.h>
#include <widgetkit/esettings.h>
#include <widgetkit/etablemodel.h>
#include <widgetkit/etree.h>

#include <memory>
#include <string>
#include <vector>

#include "kt/support.h"
#include "wktest.h"

namespace {

// Entries with texts, one picture for all, and a summary.
class Entries : public EEnumerator {
public:
    Entries(QStringList texts, QPixmap* picture) : texts_(std::move(texts)), picture_(picture) {}
    QPixmap* getPixmap() const override { return picture_; }
    QString getText() const override { return texts_[at_]; }
    void* getData() const override { return nullptr; }
    int getId() const override { return at_; }
    bool next() override { return ++at_ < texts_.size(); }
    QString getSummary() const override { return QStringLiteral("%1 entries").arg(texts_.size()); }

private:
    QStringList texts_;
    QPixmap* picture_;
    int at_ = -1;
};

const QString kName = "Name", kValue = "Value";
const QString* kTitles[] = {&kName, &kValue, nullptr};

TEST(Tree, CellsFromEnumerators) {
    wkt::app();
    ETree tree(kTitles, nullptr);
    EXPECT_EQ(tree.columnCount(), 2);
    EXPECT_EQ(tree.headerItem()->text(1), "Value");
    QPixmap picture(8, 8);
    picture.fill(Qt::red);

    auto* none = new ETreeItem(QStringList{"none"});
    auto* one = new ETreeItem(QStringList{"one"});
    auto* three = new ETreeItem(QStringList{"three"});
    auto* combo = new ETreeItem(QStringList{"combo"});
    for (ETreeItem* item : {none, one, three, combo}) tree.addTopLevelItem(item);
    Entries noEntry({}, &picture), oneEntry({"alone"}, &picture), threeEntries({"x", "y", "z"}, &picture),
        choices({"p", "q"}, nullptr);
    tree.addList(none, 1, noEntry);
    tree.addList(one, 1, oneEntry);
    tree.addList(three, 1, threeEntries);
    tree.addCombo(combo, 1, choices);

    EXPECT_EQ(none->text(1), "");
    EXPECT_EQ(tree.itemWidget(none, 1), nullptr);
    EXPECT_EQ(one->text(1), "alone") << "one entry: a plain cell";
    EXPECT_FALSE(one->icon(1).isNull());
    EXPECT_EQ(tree.itemWidget(one, 1), nullptr);
    auto* list = qobject_cast<EBox*>(tree.itemWidget(three, 1));
    ASSERT_NE(list, nullptr) << "three entries: a list box";
    EXPECT_EQ(list->boxModel()->count(), 3);
    EXPECT_EQ(list->boxModel()->item(2)->text, "z");
    EXPECT_EQ(list->boxModel()->item(0)->pixmap, &picture);
    EXPECT_EQ(three->text(1), "3 entries");
    EXPECT_TRUE(three->icon(1).isNull());
    auto* box = qobject_cast<EComboBox*>(tree.itemWidget(combo, 1));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->count(), 2);
    EXPECT_TRUE(box->autoFillBackground());

    // Filled again with one entry, the list goes.
    QPointer<QWidget> gone = list;
    Entries again({"single"}, nullptr);
    tree.addList(three, 1, again);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(three->text(1), "single");
    EXPECT_EQ(three->data(0, Qt::FontRole).value<QFont>(), ETableModel::resolveDefaultFont());
}

TEST(Tree, WaitingWidgetsAndTheirOwners) {
    wkt::app();
    auto owner = std::make_unique<ETree>(kTitles, nullptr);
    ETree& tree = *owner;
    auto* detached = new ETreeItem(QStringList{"detached"});
    QPointer<QWidget> first = new QWidget, second = new QWidget;
    detached->setCustomWidget(1, first);
    detached->setCustomWidget(1, second);
    EXPECT_TRUE(first.isNull()) << "a second widget on a detached item deletes the first";
    detached->setCustomWidget(1, second);
    EXPECT_FALSE(second.isNull()) << "the same one again is kept";
    auto* child = new ETreeItem(detached, QStringList{"child"});
    QPointer<QWidget> childs = new QWidget;
    child->setCustomWidget(0, childs);

    tree.addTopLevelItem(detached);
    EXPECT_EQ(tree.itemWidget(detached, 1), second.data()) << "handed to the tree";
    EXPECT_EQ(tree.itemWidget(child, 0), childs.data()) << "children too";
    QPointer<QWidget> replaced = second;
    QPointer<QWidget> third = new QWidget;
    detached->setCustomWidget(1, third);  // in a tree: the tree deletes the one there
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(replaced.isNull());
    EXPECT_EQ(tree.itemWidget(detached, 1), third.data());

    // Deleting an item whose widgets the tree has, and one whose widget still waits: each
    // widget once (ASan watches).
    delete detached;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(third.isNull());
    auto* waiting = new ETreeItem(QStringList{"waiting"});
    QPointer<QWidget> pending = new QWidget;
    waiting->setCustomWidget(0, pending);
    delete waiting;
    EXPECT_TRUE(pending.isNull());

    int data = 0;
    auto* item = new ETreeItem(QStringList{"data"});
    EXPECT_EQ(item->getUserData(), nullptr);
    item->setUserData(&data);
    EXPECT_EQ(item->getUserData(), &data);
    item->setToolTip(0, "tip");
    item->setText(1, "second");
    item->toolTipsAsTexts();
    EXPECT_EQ(item->toolTip(0), "data");
    EXPECT_EQ(item->toolTip(1), "second");
    delete item;
    // The tree lets go of a removed grandchild's widget when it tidies its editors, at the
    // latest when it goes.
    owner.reset();
    EXPECT_TRUE(childs.isNull());
}

// Receives the tree's double clicks.
class DoubleClicks : public QObject {
    Q_OBJECT
public:
    QList<QTreeWidgetItem*> items;
public slots:
    void onDoubleClick(QTreeWidgetItem* item, int) { items << item; }
};

TEST(Tree, ExpandStateHeaderAndDoubleClicks) {
    wkt::app();
    ETree tree(kTitles, nullptr);
    auto* root = new ETreeItem(QStringList{"R"});
    auto* a = new ETreeItem(root, QStringList{"A"});
    new ETreeItem(a, QStringList{"A1"});
    auto* b = new ETreeItem(root, QStringList{"B"});
    new ETreeItem(b, QStringList{"B1"});
    tree.addTopLevelItem(root);
    root->setExpanded(true);
    a->setExpanded(false);
    b->setExpanded(true);
    QVector<bool> states;
    root->saveExpandState(states);
    EXPECT_EQ(states, QVector<bool>({true, false, false, true, false})) << "R, A, A1, B, B1";
    b->setExpanded(false);
    root->setExpanded(false);
    const bool* end = root->loadExpandState(states.constData());
    EXPECT_EQ(end, states.constData() + states.size());
    EXPECT_TRUE(b->isExpanded()) << "B from the fourth flag";
    EXPECT_TRUE(root->isExpanded());

    const std::string path = kt::makeTempDir("tree") + "/tree.ini";
    {
        ESettings settings(path.c_str(), "Empty");
        const QByteArray before = tree.header()->saveState();
        EXPECT_FALSE(tree.loadState(settings, "Tree"));
        EXPECT_EQ(tree.header()->saveState(), before);
    }
    tree.header()->resizeSection(0, 123);
    tree.showColumn(1, false);
    {
        ESettings settings(path.c_str(), "Window");
        tree.saveState(settings, "Tree");
    }
    ETree other(kTitles, nullptr);
    ESettings settings(path.c_str(), "Window");
    EXPECT_TRUE(other.loadState(settings, "another name"));
    EXPECT_EQ(other.header()->sectionSize(0), 123);
    EXPECT_TRUE(other.header()->isSectionHidden(1));

    tree.resize(300, 300);
    tree.showColumn(1, true);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    const QPoint onA = tree.visualItemRect(a).center();
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier, onA);
    QTest::mouseDClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier, onA);
    ASSERT_TRUE(a->isExpanded()) << "a double click expands, as Qt does";
    a->setExpanded(false);
    DoubleClicks doubleClicks;
    tree.setSlotForDoubleClick(&doubleClicks, SLOT(onDoubleClick(QTreeWidgetItem*, int)));
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier, onA);
    QTest::mouseDClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier, onA);
    EXPECT_EQ(doubleClicks.items, QList<QTreeWidgetItem*>({a}));
    EXPECT_FALSE(a->isExpanded()) << "double clicks no longer expand";
    tree.selectRow(b);
    EXPECT_EQ(tree.currentItem(), b);
    EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>({b}));
}

}  // namespace

#include "tree_test.moc"
