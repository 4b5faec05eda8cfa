// Dialog base, button panels, labelled pairs and their groups, box layouts.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/eboxlayout.h>
#include <widgetkit/eboxmodel.h>
#include <widgetkit/ebutton.h>
#include <widgetkit/ebuttonpanel.h>
#include <widgetkit/ecombobox.h>
#include <widgetkit/edialog.h>
#include <widgetkit/eeditbox.h>
#include <widgetkit/epair.h>
#include <widgetkit/epairs.h>

#include <memory>
#include <vector>

#include "wktest.h"

namespace {

using Buttons = EButtonPanel::Buttons;

// Captions of the panel's buttons in layout order, without the padding spaces.
QStringList captions(EButtonPanel& panel) {
    QStringList out;
    for (int i = 0; i < panel.layout()->count(); ++i)
        if (auto* button = qobject_cast<QPushButton*>(panel.layout()->itemAt(i)->widget()))
            out << button->text().trimmed();
    return out;
}

EButton* buttonWith(EButtonPanel& panel, const QString& caption) {
    return wkt::childWithText<EButton>(&panel, caption);
}

TEST(ButtonPanel, FixedOrderAndTheLastAcceptingButton) {
    wkt::app();
    const struct {
        Buttons buttons;
        QStringList order;
        QString accepting;  // "" when none
    } cases[] = {
        {EButtonPanel::Cancel | EButtonPanel::OK | EButtonPanel::Back, {"< &Back", "&OK", "&Cancel"}, "&OK"},
        {EButtonPanel::Help | EButtonPanel::Close | EButtonPanel::Finish | EButtonPanel::Next | EButtonPanel::Save,
         {"&Save", "&Next >", "&Finish", "Close", "Help"},
         "&Finish"},
        {Buttons(0xFF), {"< &Back", "&Save", "&OK", "&Next >", "&Finish", "&Cancel", "Close", "Help"}, "&Finish"},
        {EButtonPanel::Cancel | EButtonPanel::Close, {"&Cancel", "Close"}, ""},
    };
    for (const auto& c : cases) {
        EButtonPanel panel(nullptr, c.buttons, nullptr, nullptr, nullptr);
        EXPECT_EQ(captions(panel), c.order);
        // Left to right on screen as well.
        panel.show();
        panel.layout()->activate();
        int x = -1;
        for (int i = 0; i < panel.layout()->count(); ++i) {
            const int left = panel.layout()->itemAt(i)->widget()->x();
            EXPECT_GT(left, x) << c.order.join(",").toStdString();
            x = left;
        }
        EXPECT_EQ(panel.okButton != nullptr ? panel.okButton->text().trimmed() : QString(), c.accepting);
        if (panel.okButton != nullptr) {
            EXPECT_TRUE(panel.okButton->isDefault());
        }
    }
    EButtonPanel panel(nullptr, EButtonPanel::OK, nullptr, nullptr, nullptr);
    EXPECT_EQ(panel.okButton->text(), " &OK ") << "captions get a space on each side";
}

TEST(ButtonPanel, SaveAndOkOnlyOkIsDisabledAndClicksBecomeSignals) {
    wkt::app();
    QDialog owner;
    auto* panel = new EButtonPanel(
        &owner, EButtonPanel::Save | EButtonPanel::OK | EButtonPanel::Cancel | EButtonPanel::Back | EButtonPanel::Close,
        nullptr, SLOT(accept()), SLOT(reject()));
    EButton* ok = buttonWith(*panel, "&OK");
    EButton* save = buttonWith(*panel, "&Save");
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(panel->okButton, ok) << "OK is made after Save";
    panel->enableOK(false);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(save->isEnabled());

    QSignalSpy oks(panel, SIGNAL(ok())), cancels(panel, SIGNAL(cancel())), backs(panel, SIGNAL(back()));
    save->click();
    buttonWith(*panel, "Close")->click();
    buttonWith(*panel, "&Cancel")->click();
    buttonWith(*panel, "< &Back")->click();
    EXPECT_EQ(oks.count(), 1);
    EXPECT_EQ(cancels.count(), 2);
    EXPECT_EQ(backs.count(), 1);
    EXPECT_EQ(owner.result(), QDialog::Rejected) << "cancel() reaches the parent's reject()";
    owner.setResult(-1);
    save->click();
    EXPECT_EQ(owner.result(), QDialog::Accepted) << "ok() reaches the parent's accept()";
}

TEST(ButtonPanel, OwnButtonsEnableOkWithoutOneAndClear) {
    wkt::app();
    EButtonPanel panel(nullptr, EButtonPanel::Cancel, nullptr, nullptr, nullptr);
    panel.enableOK(false);  // no accepting button: nothing happens
    EXPECT_TRUE(buttonWith(panel, "&Cancel")->isEnabled());

    QSignalSpy oks(&panel, SIGNAL(ok()));
    EButton* plain = panel.addButton("Apply", false);
    plain->click();
    EXPECT_EQ(oks.count(), 0) << "a non-default button is the caller's to connect";
    EXPECT_EQ(panel.okButton, nullptr);
    EButton* accept = panel.addButton("Go", true);
    EXPECT_EQ(panel.okButton, accept);
    accept->click();
    EXPECT_EQ(oks.count(), 1);
    EXPECT_EQ(captions(panel), QStringList({"&Cancel", "Apply", "Go"}));

    panel.clear();
    EXPECT_EQ(panel.layout()->count(), 0);
    EXPECT_EQ(panel.findChildren<EButton*>().size(), 3) << "the buttons stay children of the panel";
    EXPECT_EQ(panel.okButton, accept);
}

TEST(Dialog, EscapeClosesItButInAnOpenComboListClosesOnlyTheList) {
    wkt::app();
    EDialog dialog;
    EXPECT_TRUE(dialog.isModal());
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowTitleHint);
    auto* combo = new EComboBox(&dialog);
    for (const char* text : {"one", "two", "three"}) combo->boxModel()->append(new EBoxItem(nullptr, text));
    (new EVRootBoxLayout(&dialog))->addWidget(combo);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));

    combo->showPopup();
    QWidget* list = combo->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }));
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }));
    EXPECT_TRUE(dialog.isVisible()) << "Escape in the list must not reach the dialog";

    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(Pairs, BoundGroupsMergeShareTheWidestLabelAndEndWithTheirLastPair) {
    wkt::app();
    auto a = std::make_unique<EEditPair>("A:", nullptr);
    auto b = std::make_unique<EEditPair>("Bee:", nullptr);
    auto c = std::make_unique<EEditPair>("A much longer label:", nullptr);
    auto d = std::make_unique<EEditPair>("D\nwith two lines:", nullptr);
    a->bind(b.get());
    c->bind(d.get());
    ASSERT_NE(a->getBinder(), c->getBinder());
    b->bind(c.get());

    EBind* group = a->getBinder();
    ASSERT_NE(group, nullptr);
    for (EPair* pair : {a.get(), b.get(), c.get(), d.get()}) EXPECT_EQ(pair->getBinder(), group);
    EXPECT_EQ(group->getPairs(), (std::list<EPair*>{a.get(), b.get(), c.get(), d.get()}));
    const QSize widest(c->getLabel()->sizeHint().width(), d->getLabel()->sizeHint().height());
    EXPECT_EQ(group->getGreatestCommonSize(), widest) << "width and height are taken independently";
    for (EPair* pair : {a.get(), b.get(), c.get(), d.get()}) {
        EXPECT_EQ(pair->getLabel()->minimumSize(), widest);
        EXPECT_EQ(pair->getLabel()->maximumSize(), widest);
        EXPECT_EQ(pair->getGreatestCommonSize(), widest);
    }
    EXPECT_EQ(group->getGreatestCommonSizeRight().width(), a->getWidget()->sizeHint().width());

    // Leaving keeps the sizes; the last pair to go deletes the group (ASan watches).
    c.reset();
    a.reset();
    b.reset();
    EXPECT_EQ(d->getBinder(), group);
    EXPECT_EQ(group->getPairs().size(), 1u);
    EXPECT_EQ(d->getLabel()->maximumSize(), widest);
    d.reset();
}

TEST(Pairs, UnboundLabelsWidgetsAndDirections) {
    wkt::app();
    EEditPair pair("&Name:", nullptr);
    EXPECT_EQ(pair.getBinder(), nullptr);
    EXPECT_EQ(pair.getGreatestCommonSize(), pair.getLabel()->sizeHint());
    EXPECT_EQ(pair.getLabel()->maximumSize(), pair.getLabel()->sizeHint()) << "an unbound label keeps its own size";
    EXPECT_EQ(pair.getLabelText(), "&Name:");
    EXPECT_EQ(pair.getLabel()->buddy(), pair.getWidget());
    EXPECT_EQ(pair.getLabel()->alignment(), Qt::AlignRight | Qt::AlignVCenter);

    QPointer<QWidget> current = pair.getWidget();
    pair.setWidget(current, true);
    EXPECT_FALSE(current.isNull()) << "the current widget again changes nothing";
    EXPECT_EQ(pair.getWidget(), current.data());

    auto* kept = new QLineEdit;
    pair.setWidget(kept, true);
    EXPECT_TRUE(current.isNull()) << "the old widget is deleted when asked";
    QPointer<QLineEdit> replaced = new QLineEdit;
    pair.setWidget(replaced, false);
    EXPECT_EQ(pair.getLabel()->buddy(), replaced.data());
    EXPECT_EQ(kept->parent(), &pair) << "kept, still a child until its owner takes it";
    delete kept;
    pair.fixWidth(123);
    EXPECT_EQ(replaced->minimumWidth(), 123);
    EXPECT_EQ(replaced->maximumWidth(), 123);

    const struct {
        QBoxLayout::Direction direction;
        bool vertical;
        Qt::Alignment alignment;
    } directions[] = {
        {QBoxLayout::LeftToRight, false, Qt::AlignRight | Qt::AlignVCenter},
        {QBoxLayout::TopToBottom, true, Qt::AlignLeft | Qt::AlignTop},
    };
    for (const auto& d : directions) {
        EPair plain(nullptr, d.direction);
        EXPECT_EQ(plain.isVertical(), d.vertical);
        EXPECT_EQ(plain.getLabel()->alignment(), d.alignment);
        EXPECT_EQ(plain.layout()->spacing(), d.vertical ? 8 : 4);
    }
}

TEST(BoxLayout, ClearEmptiesNestedLayoutsAndDeletesTheirWidgets) {
    wkt::app();
    QWidget owner;
    auto* root = new EBoxLayout(QBoxLayout::TopToBottom, &owner, 3, 1, 2, 5, 7);
    EXPECT_EQ(root->spacing(), 3);
    EXPECT_EQ(root->contentsMargins(), QMargins(1, 2, 5, 7));
    QPointer<QLabel> top = new QLabel("top");
    root->addWidget(top);
    auto* nested = new EHBoxLayout(nullptr, 8, 0);
    root->addLayout(nested);
    QPointer<QLabel> inner = new QLabel("inner");
    nested->addWidget(inner);
    auto* deeper = new EVBoxLayout(nullptr, 8, 0);
    nested->addLayout(deeper);
    QPointer<QLabel> deepest = new QLabel("deepest");
    deeper->addWidget(deepest);
    root->addStretch();

    root->clear();
    EXPECT_EQ(root->count(), 0);
    EXPECT_TRUE(top.isNull());
    EXPECT_TRUE(inner.isNull());
    EXPECT_TRUE(deepest.isNull());
}

}  // namespace
