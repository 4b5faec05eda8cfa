// The simple input widgets' two change connections, and the interrupt hook.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/echeckbox.h>
#include <widgetkit/edatetimebox.h>
#include <widgetkit/eeditbox.h>

#include "wktest.h"

namespace {

// Counts the calls of its slots, for the setSlotFor... connections.
class Counter : public QObject {
    Q_OBJECT
public:
    int every = 0, user = 0;
public slots:
    void onEvery() { ++every; }
    void onUser() { ++user; }
};

TEST(DateTimeBox, ProgramSettersFireOnlyTheEveryChangeSignal) {
    wkt::app();
    EDateTimeBox box(nullptr);
    box.setDisplayFormat(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    box.setDateTime(QDateTime(QDate(2020, 5, 17), QTime(10, 30, 0)));
    Counter counter;
    box.setSlotForChangeValue(&counter, SLOT(onEvery()));
    box.setSlotForUserChangeValue(&counter, SLOT(onUser()));
    QSignalSpy changed(&box, &QDateTimeEdit::dateTimeChanged);
    QSignalSpy user(&box, &EDateTimeBox::userChanged);

    box.setDateTime(QDateTime(QDate(2021, 1, 2), QTime(3, 4, 5)));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(user.count(), 0);
    EXPECT_EQ(counter.every, 1);
    EXPECT_EQ(counter.user, 0);

    // A key step by the user fires both.
    box.setFocus();
    box.setCurrentSection(QDateTimeEdit::YearSection);
    QTest::keyClick(&box, Qt::Key_Up);
    EXPECT_EQ(box.dateTime().date().year(), 2022);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(user.count(), 1);
    EXPECT_EQ(counter.user, 1);
}

TEST(DateTimeBox, SecondsAreShownInLocalTimeAndNowToTheSecond) {
    wkt::app();
    EDateTimeBox box(nullptr);
    QSignalSpy user(&box, &EDateTimeBox::userChanged);
    box.setDateTime(0L);
    EXPECT_EQ(box.dateTime(), QDateTime::fromSecsSinceEpoch(0).toLocalTime());
    EXPECT_EQ(box.dateTime().timeSpec(), Qt::LocalTime);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    box.setCurrentDateTime();
    EXPECT_EQ(box.dateTime().time().msec(), 0);
    EXPECT_GE(box.dateTime(), before);
    EXPECT_EQ(user.count(), 0);
}

TEST(CheckAndEditBox, EveryChangeAndUserChangeConnections) {
    wkt::app();
    ECheckBox check(QStringLiteral("&Remember"), nullptr);
    Counter checks;
    check.setSlotForToggle(&checks, SLOT(onEvery()));
    check.setSlotForUserToggle(&checks, SLOT(onUser()));
    check.setChecked(true);
    EXPECT_EQ(checks.every, 1);
    EXPECT_EQ(checks.user, 0);
    QTest::keyClick(&check, Qt::Key_Space);
    EXPECT_FALSE(check.isChecked());
    EXPECT_EQ(checks.every, 2);
    EXPECT_EQ(checks.user, 1);

    EEditBox edit(nullptr);
    Counter edits;
    edit.setSlotForChangeText(&edits, SLOT(onEvery()));
    edit.setSlotForUserChangeText(&edits, SLOT(onUser()));
    edit.setText(QStringLiteral("set"));
    EXPECT_EQ(edits.every, 1);
    EXPECT_EQ(edits.user, 0);
    QTest::keyClick(&edit, Qt::Key_X);
    EXPECT_EQ(edit.text(), "setx");
    EXPECT_EQ(edits.every, 2);
    EXPECT_EQ(edits.user, 1);
}

// The handler is process-wide, so each case runs in a process of its own.
TEST(CtrlC, SigtermEndsTheEventLoop) {
    wkt::ProbeResult r = wkt::runProbe({"QT_QPA_PLATFORM=offscreen"}, {"ctrlc", "after"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r["loop"], "1");
    EXPECT_EQ(r["exec"], "0");
    EXPECT_EQ(r["timeout"], "");
}

TEST(CtrlC, SigintBeforeTheApplicationDoesNothing) {
    wkt::ProbeResult r = wkt::runProbe({"QT_QPA_PLATFORM=offscreen"}, {"ctrlc", "before"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r["alive"], "1");
    // The early signal left no request behind: the loop ran until the later SIGTERM.
    EXPECT_EQ(r["loop"], "1");
    EXPECT_EQ(r["exec"], "0");
}

}  // namespace

#include "inputs_test.moc"
