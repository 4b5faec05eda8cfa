// The password panel (strength rule, indicator, accept widget, final check, the
// three-second display) and the password dialog.
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/ebutton.h>
#include <widgetkit/ebuttonpanel.h>
#include <widgetkit/echeckbox.h>
#include <widgetkit/eeditbox.h>
#include <widgetkit/epairs.h>
#include <widgetkit/epassdialog.h>
#include <widgetkit/epasswordpanel.h>

#include <vector>

#include "wktest.h"

namespace {

EEditBox* field(const EPasswordPanel& panel) { return panel.getPasswordPair()->getEditBox(); }
EEditBox* confirmation(const EPasswordPanel& panel) { return panel.getConfirmPair()->getEditBox(); }

TEST(Password, StrengthRuleTable) {
    wkt::app();
    const struct {
        const char* password;  // UTF-8
        const char* level;
        Qt::GlobalColor colour;
    } cases[] = {
        {"", "Zero", Qt::red},
        {"abcde", "Low", Qt::red},                  // five characters
        {"abcdef", "Low", Qt::red},                 // letter, lowercase: 2
        {"1234567890", "Low", Qt::red},             // long, digit: 2
        {"ABCDEFGHI", "Low", Qt::red},              // long, letter, uppercase: 3
        {"aB3,xyzq", "Medium", Qt::darkYellow},     // eight: digit, letter, lower, upper, punctuation: 5
        {"aB3,xyzqw", "High", Qt::darkGreen},       // nine: 6
        {"aB3+xyzqw", "Medium", Qt::darkYellow},    // "+" is no punctuation: 5
        {"aB3=x$|zqw", "Medium", Qt::darkYellow},   // nor "=", "$", "|"
        {"пароль1Ж,", "High", Qt::darkGreen},       // Cyrillic letters count by their case
        {"ПАРОЛЬ12345", "Medium", Qt::darkYellow},  // long, digit, letter, upper: 4
        {"пароль!!!!", "Medium", Qt::darkYellow},   // long, letter, lower, punctuation: 4
        {"пароль$$$$", "Low", Qt::red},             // long, letter, lower: 3
    };
    EPasswordPanel panel(nullptr, nullptr, EPasswordPanel::Zero, nullptr);
    for (const auto& c : cases) {
        const QString password = QString::fromUtf8(c.password);
        field(panel)->setText(password);
        QLabel* label = panel.getStrengthLabel();
        EXPECT_EQ(label->text(), c.level) << c.password;
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(label->palette().color(group, label->foregroundRole()), QColor(c.colour)) << c.password;
    }
}

TEST(Password, AcceptWidgetFollowsTheRequiredLevelWhileTyping) {
    wkt::app();
    QPushButton ok("OK");
    EPasswordPanel panel(nullptr, nullptr, EPasswordPanel::Medium, &ok);
    EXPECT_FALSE(ok.isEnabled()) << "the empty start is checked too";
    QTest::keyClicks(field(panel), "abcdefgh");
    EXPECT_FALSE(ok.isEnabled()) << "eight lowercase letters score 2";
    EXPECT_EQ(panel.getStrengthLabel()->text(), "Low");
    QTest::keyClick(field(panel), Qt::Key_Backspace);
    QTest::keyClick(field(panel), Qt::Key_Backspace);
    QTest::keyClicks(field(panel), "G1");
    EXPECT_EQ(field(panel)->text(), "abcdefG1");
    EXPECT_TRUE(ok.isEnabled()) << "with a digit and an uppercase letter: 4";
    EXPECT_EQ(panel.getStrengthLabel()->text(), "Medium");
    QTest::keyClick(field(panel), Qt::Key_Backspace);
    EXPECT_FALSE(ok.isEnabled());
}

TEST(Password, FinalCheckMismatchFirstThenStrength) {
    wkt::app();
    QString stored = "start";
    EPasswordPanel panel(nullptr, &stored, EPasswordPanel::Medium, nullptr);
    EXPECT_EQ(field(panel)->text(), "start");
    EXPECT_EQ(confirmation(panel)->text(), "start");

    const struct {
        const char* password;
        const char* confirm;
        const char* error;  // null: accepted
    } cases[] = {
        {"abc", "abd", "Passwords do not match"},  // weak as well: the mismatch is told first
        {"abcdefgh", "abcdefgh", "Password is not strong enough"},
        {"abcdefG1", "abcdefG1", nullptr},
    };
    for (const auto& c : cases) {
        field(panel)->setText(c.password);
        confirmation(panel)->setText(c.confirm);
        QString shown;
        if (c.error != nullptr)
            wkt::onMessageBox([&shown](QMessageBox* box) {
                shown = box->text();
                box->button(QMessageBox::Ok)->click();
            });
        EXPECT_EQ(panel.accept(), c.error == nullptr) << c.password;
        EXPECT_EQ(shown, c.error != nullptr ? c.error : "") << c.password;
        EXPECT_EQ(field(panel)->text(), c.password) << "a refusal leaves the fields";
        EXPECT_EQ(confirmation(panel)->text(), c.confirm);
    }
    EXPECT_EQ(stored, "abcdefG1");

    EPasswordPanel nowhere(nullptr, nullptr, EPasswordPanel::Zero, nullptr);
    EXPECT_EQ(field(nowhere)->text(), "");
    EXPECT_EQ(confirmation(nowhere)->text(), "");
    EXPECT_TRUE(nowhere.accept()) << "two empty fields, nothing required, nowhere to store";
    nowhere.setPassword("same");
    EXPECT_EQ(confirmation(nowhere)->text(), "same");
    nowhere.clearPassword();
    EXPECT_EQ(field(nowhere)->text(), "");
    nowhere.setPasswordPrompt("New password:");
    EXPECT_EQ(nowhere.getPasswordPair()->getLabelText(), "New password:");
    EXPECT_EQ(field(nowhere)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(nowhere.getPasswordPair()->getLabel()->width(), nowhere.getConfirmPair()->getLabel()->width());
}

TEST(Password, ShowPasswordCountsDownASecondApartThenMasks) {
    wkt::app();
    EPasswordPanel panel(nullptr, nullptr, EPasswordPanel::Zero, nullptr);
    panel.setPassword("secret");
    ECheckBox* box = panel.getShowBox();
    QElapsedTimer clock;
    clock.start();
    box->setChecked(true);
    EXPECT_EQ(field(panel)->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(confirmation(panel)->echoMode(), QLineEdit::Normal);

    // Every text the box shows, with the time it appeared.
    std::vector<std::pair<QString, qint64>> seen = {{box->text(), clock.elapsed()}};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (box->text() != seen.back().first) seen.emplace_back(box->text(), clock.elapsed());
            return !box->isChecked();
        },
        30000));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, "Show password (3)");
    EXPECT_EQ(seen[1].first, "Show password (2)");
    EXPECT_EQ(seen[2].first, "Show password (1)");
    EXPECT_EQ(seen[3].first, "Show password");
    for (int i = 1; i < 4; ++i) EXPECT_GE(seen[i].second - seen[i - 1].second, 900) << "step " << i;
    EXPECT_EQ(field(panel)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(confirmation(panel)->echoMode(), QLineEdit::Password);

    // Clearing the box ends the display at once; no step of the old count is left.
    box->setChecked(true);
    box->setChecked(false);
    EXPECT_EQ(box->text(), "Show password");
    EXPECT_EQ(field(panel)->echoMode(), QLineEdit::Password);
    box->setChecked(true);
    EXPECT_EQ(box->text(), "Show password (3)");
    box->setChecked(false);
}

TEST(PassDialog, AsksForAnExistingPassword) {
    wkt::app();
    EPassDialog dialog(nullptr, "Token", "PIN:", "Enter the token's PIN");
    EXPECT_EQ(dialog.windowTitle(), "Token");
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dialog.isModal());
    auto* pair = dialog.findChild<EEditPair*>();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->getLabelText(), "PIN:");
    EXPECT_EQ(pair->getEditBox()->echoMode(), QLineEdit::Password);
    bool messageShown = false;
    for (QLabel* label : dialog.findChildren<QLabel*>()) messageShown |= label->text() == "Enter the token's PIN";
    EXPECT_TRUE(messageShown);

    dialog.setPassword("1234");
    EXPECT_EQ(dialog.getPassword(), "1234");
    dialog.findChild<EButtonPanel*>()->okButton->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    EPassDialog quiet(nullptr, "T", "P:", QString());
    int labels = 0;
    for (QLabel* label : quiet.findChildren<QLabel*>()) labels += label->text() == "" ? 0 : 1;
    EXPECT_EQ(labels, 1) << "no message label without a message, only the field's";
}

}  // namespace
