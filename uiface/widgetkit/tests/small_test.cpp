// Small pieces: spin and time boxes, radio groups, group boxes, the integer and text
// dialogs, the wait cursor, tag tables, timers and window centring.
#include <QApplication>
#include <QButtonGroup>
#include <QCalendarWidget>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/eboxlayout.h>
#include <widgetkit/ebutton.h>
#include <widgetkit/ebuttonpanel.h>
#include <widgetkit/edatetimebox.h>
#include <widgetkit/eeditbox.h>
#include <widgetkit/egroupbox.h>
#include <widgetkit/eintdialog.h>
#include <widgetkit/epairs.h>
#include <widgetkit/espinbox.h>
#include <widgetkit/estrdialog.h>
#include <widgetkit/etag.h>
#include <widgetkit/etimebox.h>
#include <widgetkit/etimer.h>
#include <widgetkit/eutils.h>

#include "wktest.h"

namespace {

QPushButton* buttonWith(QWidget& owner, const QString& caption) {
    return wkt::childWithText<QPushButton>(&owner, caption);
}

TEST(SpinBox, UserChangesAreToldFromProgramChanges) {
    wkt::app();
    ESpinBox box(0, 100, 5, nullptr);
    EXPECT_EQ(box.singleStep(), 5);
    QSignalSpy user(&box, SIGNAL(userChanged()));
    QSignalSpy every(&box, SIGNAL(valueChanged(int)));
    box.setValue(40);
    EXPECT_EQ(every.count(), 1);
    EXPECT_EQ(user.count(), 0);
    QTest::keyClick(&box, Qt::Key_Up);
    EXPECT_EQ(box.value(), 45);
    EXPECT_EQ(user.count(), 1);
    box.selectAll();
    QTest::keyClicks(&box, "7");
    EXPECT_EQ(box.value(), 7);
    EXPECT_EQ(user.count(), 2);
    EXPECT_EQ(every.count(), 3);
}

TEST(TimeBox, SecondsAfterMidnightAndUserEdits) {
    wkt::app();
    ETimeBox box;
    QSignalSpy user(&box, SIGNAL(userChanged()));
    QSignalSpy every(&box, SIGNAL(dateTimeChanged(const QDateTime&)));
    box.setTime(3661);
    EXPECT_EQ(box.text(), "01:01:01");
    EXPECT_EQ(user.count(), 0);
    EXPECT_EQ(every.count(), 1);
    box.setCurrentSection(QDateTimeEdit::HourSection);
    QTest::keyClick(&box, Qt::Key_Up);
    EXPECT_EQ(box.text(), "02:01:01");
    EXPECT_EQ(user.count(), 1);
    QTest::keyClick(&box, Qt::Key_Up);
    EXPECT_EQ(user.count(), 2) << "once per change";

    ETimePair pair("At:", nullptr);
    EXPECT_EQ(pair.getLabelText(), "At:");
    ASSERT_NE(pair.getTimeBox(), nullptr);
    EXPECT_EQ(pair.getTimeBox()->parent(), &pair);
}

TEST(DateTimePair, StartsAMonthAheadWithoutAUserChange) {
    wkt::app();
    const QDateTime before = QDateTime::currentDateTime().addMonths(1).addSecs(-1);
    EDateTimePair pair("Expires:", nullptr);
    EDateTimeBox* box = pair.getDateTimeBox();
    ASSERT_NE(box, nullptr);
    const QDateTime after = QDateTime::currentDateTime().addMonths(1).addSecs(1);
    EXPECT_TRUE(box->calendarPopup());
    EXPECT_GE(box->dateTime(), before);
    EXPECT_LE(box->dateTime(), after);
    ASSERT_NE(box->calendarWidget(), nullptr);
    EXPECT_GE(box->calendarWidget()->selectedDate(), before.date());
    EXPECT_LE(box->calendarWidget()->selectedDate(), after.date());
}

// Receives a radio group's user toggles.
class Toggles : public QObject {
    Q_OBJECT
public:
    QList<int> ids;
public slots:
    void onToggle(int id) { ids << id; }
};

TEST(RadioGroup, IdsSelectionAndUserClicks) {
    wkt::app();
    ERadioGroup group("Direction", nullptr, nullptr);
    QRadioButton* first = group.addButton("First", 0);
    QRadioButton* second = group.addButton("Second", 1);
    EXPECT_EQ(group.getId(), -1) << "none selected";
    Toggles toggles;
    group.setSlotForUserToggle(&toggles, SLOT(onToggle(int)));
    QSignalSpy clicks(group.buttonGroup(), SIGNAL(buttonClicked(QAbstractButton*)));
    group.setId(1);
    EXPECT_EQ(group.getId(), 1);
    EXPECT_TRUE(second->isChecked());
    EXPECT_EQ(clicks.count(), 0) << "selecting is no click";
    EXPECT_TRUE(toggles.ids.isEmpty());
    group.setId(7);  // no such id: nothing
    EXPECT_EQ(group.getId(), 1);
    group.setEnabled(7, false);
    group.setEnabled(0, false);
    EXPECT_FALSE(first->isEnabled());
    group.setEnabled(0, true);
    EXPECT_EQ(group.getButton(0), first);
    EXPECT_EQ(group.getButton(7), nullptr);
    first->click();
    EXPECT_EQ(toggles.ids, QList<int>({0}));
    EXPECT_EQ(group.getId(), 0);

    QRadioButton outside("Placed elsewhere");
    group.addButton(&outside, 5);
    EXPECT_EQ(outside.parent(), nullptr) << "only joins the group";
    group.setId(5);
    EXPECT_EQ(group.getId(), 5);
    group.buttonGroup()->removeButton(&outside);
}

TEST(GroupBox, DefaultLayoutMarginsAndOrder) {
    wkt::app();
    EGroupBox box("Options", nullptr, nullptr);
    auto* layout = qobject_cast<QBoxLayout*>(box.layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->direction(), QBoxLayout::TopToBottom);
    EXPECT_EQ(layout->contentsMargins(), QMargins(8, 4, 8, 8));
    EXPECT_EQ(layout->spacing(), 8);
    auto* top = new QLineEdit;
    auto* bottom = new QLineEdit;
    box.addWidget(top);
    box.addSpacing(10);
    box.addWidget(bottom);
    box.addStretch();
    box.show();
    layout->activate();
    EXPECT_LT(top->y(), bottom->y());
    EXPECT_EQ(layout->count(), 4);

    auto* own = new EHBoxLayout(nullptr, 2, 0);
    EGroupBox given("Given", own, nullptr);
    EXPECT_EQ(given.layout(), own);
}

TEST(IntDialog, OkTakesTheTypedValueCancelKeepsIt) {
    wkt::app();
    const struct {
        const char* typed;
        const char* button;
        int expected;
    } cases[] = {
        {"7", "&OK", 7},
        {"7", "&Cancel", 4},
        {"12", "&OK", 1},  // "2" after "1" would leave the range: the box refuses it
    };
    for (const auto& c : cases) {
        int value = 4;
        EIntDialog dialog(nullptr, "Count", "How many:", 1, 10, value);
        EXPECT_EQ(dialog.windowTitle(), "Count");
        ESpinBox* box = dialog.getPair()->getSpinBox();
        EXPECT_EQ(box->minimum(), 1);
        EXPECT_EQ(box->maximum(), 10);
        EXPECT_EQ(box->value(), 4);
        dialog.show();
        QTest::keyClicks(box, c.typed);  // the starting text is selected: typing replaces it
        buttonWith(dialog, c.button)->click();
        EXPECT_EQ(value, c.expected) << c.typed << " " << c.button;
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST(StrDialog, CancelKeepsAndAnEmptyAcceptEmpties) {
    wkt::app();
    QString text = "before";
    {
        EStrDialog dialog(nullptr, "Name", "New name:", text);
        EEditBox* field = dialog.getPair()->getEditBox();
        EXPECT_EQ(field->text(), "before");
        EXPECT_EQ(field->selectedText(), "before");
        field->setText("changed");
        buttonWith(dialog, "&Cancel")->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    EXPECT_EQ(text, "before");
    {
        EStrDialog dialog(nullptr, "Name", "New name:", text);
        dialog.getPair()->getEditBox()->clear();
        buttonWith(dialog, "&OK")->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(text.isEmpty());
    EXPECT_FALSE(text.isNull());
}

TEST(WaitCursor, NestsSuspendsAndSetsOneOverrideAtMost) {
    wkt::app();
    auto waiting = [] { return QApplication::overrideCursor() != nullptr; };
    ASSERT_FALSE(waiting());
    const struct {
        void (*call)(bool);
        bool on;
        bool cursor;
    } steps[] = {
        {EUtils::suspendWaitCursor, true, false},  // no wait yet: nothing changes
        {EUtils::suspendWaitCursor, false, false}, {EUtils::waitCursor, true, true},
        {EUtils::waitCursor, true, true},  // nested
        {EUtils::waitCursor, false, true},         {EUtils::suspendWaitCursor, true, false},
        {EUtils::suspendWaitCursor, true, false},  {EUtils::suspendWaitCursor, false, false},
        {EUtils::suspendWaitCursor, false, true},  {EUtils::waitCursor, false, false},
    };
    int step = 0;
    for (const auto& s : steps) {
        s.call(s.on);
        EXPECT_EQ(waiting(), s.cursor) << "step " << step;
        if (s.cursor) {
            EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        }
        ++step;
    }
    // Twice wanted, once set: a single restore leaves no override cursor.
    EUtils::waitCursor(true);
    EUtils::waitCursor(true);
    QApplication::restoreOverrideCursor();
    EXPECT_FALSE(waiting());
    QApplication::setOverrideCursor(Qt::WaitCursor);  // give back what the library will take
    EUtils::waitCursor(false);
    EUtils::waitCursor(false);
    EXPECT_FALSE(waiting());
}

TEST(Tag, LookupsAndDefaults) {
    const QString low = "Low", high = "High", fallback = "unknown";
    const ETag table[] = {{1, &low}, {3, &high}, {1, &high}, {0, nullptr}};
    EXPECT_EQ(table->find(3), &table[1]);
    EXPECT_EQ(table->find(1), &table[0]) << "the first entry";
    EXPECT_EQ(table->find(0), nullptr) << "the end entry is no entry";
    EXPECT_EQ(table->find(QString("High")), &table[1]);
    EXPECT_EQ(table->getValue("High", -1), 3);
    EXPECT_EQ(table->getValue("high", -1), -1) << "case matters";
    EXPECT_EQ(&table->getText(3, fallback), &high);
    EXPECT_EQ(&table->getText(2, fallback), &fallback) << "the default itself";
    EXPECT_TRUE(ETag::empty.isEmpty());
}

// A timer's parent with a slot.
class Ticks : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void onTick() { ++count; }
};

TEST(Timer, ConnectsToItsParent) {
    wkt::app();
    Ticks parent;
    auto* running = new ETimer(&parent, 1, SLOT(onTick()), true);
    EXPECT_TRUE(running->isActive());
    EXPECT_TRUE(QTest::qWaitFor([&] { return parent.count >= 2; }));
    auto* idle = new ETimer(&parent, 250, SLOT(onTick()), false);
    EXPECT_FALSE(idle->isActive());
    EXPECT_EQ(idle->interval(), 250);
    ETimer plain(&parent);
    plain.init(5, nullptr, false);
    EXPECT_EQ(plain.interval(), 5);
}

TEST(IconButton, SquareAndTextless) {
    wkt::app();
    QPixmap picture(16, 16);
    picture.fill(Qt::blue);
    EIconButton button{QIcon(picture), nullptr};
    EXPECT_TRUE(button.text().isEmpty());
    EXPECT_EQ(button.minimumWidth(), button.sizeHint().height());
    EXPECT_EQ(button.maximumWidth(), button.sizeHint().height());
    EButton captioned("Go", nullptr, true);
    EXPECT_TRUE(captioned.isDefault());
}

// A widget that asks for 400 x 300.
class Hinted : public QWidget {
public:
    QSize sizeHint() const override { return QSize(400, 300); }
};

TEST(Utils, CentreOnA1920x1080Screen) {
    WKT_UNDER_XVFB();
    wkt::app();
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
    Hinted widget;
    EUtils::center(&widget);
    EXPECT_EQ(widget.size(), QSize(400, 300));
    EXPECT_EQ(widget.pos(), QPoint(760, 390));
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    EXPECT_EQ(widget.geometry(), QRect(760, 390, 400, 300)) << "where the X server has it";

    // A window placed on no screen is brought back to the centre.
    Hinted lost;
    lost.resize(200, 100);
    lost.move(5000, 5000);
    EUtils::show(&lost);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&lost));
    EXPECT_EQ(lost.pos(), QPoint(760, 390));
    EXPECT_TRUE(lost.isVisible());
}

}  // namespace

#include "small_test.moc"
