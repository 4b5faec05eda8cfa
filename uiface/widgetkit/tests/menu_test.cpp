// Numbered menus: ids, depth-first search, ticks and the pop-up's answer.
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <widgetkit/emenu.h>

#include <functional>

#include "wktest.h"

namespace {

// Calls act on the pop-up menu once it is shown, from the menu's own event loop.
void whenShown(EPopupMenu& menu, std::function<void()> act) {
    auto* poll = new QTimer(&menu);
    QObject::connect(poll, &QTimer::timeout, &menu, [&menu, poll, act] {
        if (!menu.isVisible()) return;
        poll->stop();
        poll->deleteLater();
        act();
    });
    poll->start(5);
}

TEST(Menu, FindItemIsDepthFirstAndSkipsSubmenusThemselves) {
    wkt::app();
    EPopupMenu menu(nullptr, QStringLiteral("Top"), QString());
    auto* sub = new EPopupMenu(7, nullptr, QStringLiteral("Sub"), QStringLiteral("tip"));
    auto* inner = new EMenuItem(sub, 5, nullptr, QStringLiteral("inner five"), QString());
    sub->insertItem(inner);
    auto* first = new EMenuItem(&menu, 1, nullptr, QStringLiteral("one"), QString());
    menu.insertItem(first);
    menu.insertItem(sub);
    menu.addSeparator();  // carries no id, so id 0 must not find it
    auto* outer = new EMenuItem(&menu, 5, nullptr, QStringLiteral("outer five"), QString());
    menu.insertItem(outer);

    EXPECT_EQ(menu.findItem(5), inner);
    EXPECT_EQ(menu.findItem(1), first);
    EXPECT_EQ(menu.findItem(7), nullptr) << "a submenu's own id";
    EXPECT_EQ(menu.findItem(0), nullptr);
    EXPECT_EQ(menu.findItem(42), nullptr);
    EXPECT_EQ(sub->menuAction()->toolTip(), "tip");
    EXPECT_EQ(sub->title(), "Sub");
    EXPECT_EQ(sub->parent(), &menu) << "the submenu belongs to its menu";

    inner->setCheckable(true);
    menu.setItemChecked(5, true);
    menu.setItemEnabled(1, false);
    menu.setItemChecked(42, true);  // not in the tree: nothing happens
    EXPECT_TRUE(inner->isChecked());
    EXPECT_FALSE(outer->isChecked());
    EXPECT_FALSE(first->isEnabled());
}

TEST(Menu, ItemsCarryTheirIdIconTextAndToolTip) {
    wkt::app();
    EPopupMenu menu(nullptr, QString(), QString());
    QPixmap icon(16, 16);
    icon.fill(Qt::red);
    EMenuItem withAll(&menu, 3, &icon, QStringLiteral("&Open"), QStringLiteral("Opens"));
    EMenuItem plain(&menu, nullptr, QStringLiteral("Plain"), QString());
    EXPECT_EQ(EMenuItem::idOf(&withAll), 3);
    EXPECT_FALSE(withAll.icon().isNull());
    EXPECT_EQ(withAll.text(), "&Open");
    EXPECT_EQ(withAll.toolTip(), "Opens");
    EXPECT_EQ(EMenuItem::idOf(&plain), -1);
    EXPECT_TRUE(plain.icon().isNull());
    EXPECT_TRUE(menu.actions().isEmpty()) << "a child is not an entry until inserted";
}

TEST(Menu, ExecReturnsTheChosenIdOrMinusOne) {
    wkt::app();
    EPopupMenu menu(nullptr, QString(), QString());
    auto* find = new EMenuItem(&menu, 11, nullptr, QStringLiteral("Find"), QString());
    auto* noId = new EMenuItem(&menu, nullptr, QStringLiteral("No id"), QString());
    menu.insertItem(find);
    menu.insertItem(noId);
    struct Case {
        const char* name;
        std::function<void()> act;
        int result;
    };
    const Case cases[] = {
        {"Escape", [&] { QTest::keyClick(&menu, Qt::Key_Escape); }, -1},
        {"click on entry 11", [&] { QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(find).center()); },
         11},
        {"click on the entry without an id",
         [&] { QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(noId).center()); }, -1},
        {"keyboard choice",
         [&] {
             QTest::keyClick(&menu, Qt::Key_Down);
             QTest::keyClick(&menu, Qt::Key_Return);
         },
         11},
    };
    for (const Case& c : cases) {
        whenShown(menu, c.act);
        EXPECT_EQ(menu.exec(QPoint(10, 10)), c.result) << c.name;
    }
}

}  // namespace
