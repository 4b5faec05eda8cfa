// Message boxes: what each function shows, what each answer returns, the parent rule
// and the cumulative error mode.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <textkit/ttt.h>
#include <widgetkit/emessage.h>
#include <widgetkit/guitexts.h>

#include <functional>
#include <new>

#include "wktest.h"

namespace {

using Button = QMessageBox::StandardButton;
using Buttons = QMessageBox::StandardButtons;

// What a box showed when it was answered.
struct Seen {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title, text;
    Buttons buttons;
    Button defaultButton = QMessageBox::NoButton;
    QWidget* parent = nullptr;
};

// Answers the next box with the button (Escape for NoButton), noting what it showed.
void answer(Seen& seen, Button button) {
    wkt::onMessageBox([&seen, button](QMessageBox* box) {
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.buttons = box->standardButtons();
        QPushButton* def = box->defaultButton();
        seen.defaultButton = def != nullptr ? box->standardButton(def) : QMessageBox::NoButton;
        seen.parent = box->parentWidget();
    });
    wkt::answerMessageBox(button);
}

TEST(Message, EveryFunctionAndAnswer) {
    wkt::app();
    const Buttons ync = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    const Buttons noAll = QMessageBox::Yes | QMessageBox::No | QMessageBox::NoToAll;
    const Buttons yesAll = QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No;
    const Buttons all = yesAll | QMessageBox::NoToAll;
    struct Case {
        const char* name;
        std::function<int()> call;
        QMessageBox::Icon icon;
        const QString* title;
        Buttons buttons;
        Button defaultButton;
        Button press;  // NoButton: Escape
        int result;
    };
    const QString text = QStringLiteral("the text");
    auto info = [&] { return EMessage::info(nullptr, text), 0; };
    auto erro = [&] { return EMessage::erro(nullptr, text), 0; };
    auto warn = [&] { return int(EMessage::warn(nullptr, text)); };
    auto ask = [&] { return int(EMessage::ask(nullptr, text)); };
    const Case cases[] = {
        {"info OK", info, QMessageBox::Information, &LCQT__Information, QMessageBox::Ok, QMessageBox::Ok,
         QMessageBox::Ok, 0},
        {"erro OK", erro, QMessageBox::Critical, &LCQT__Error, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, 0},
        {"warn OK", warn, QMessageBox::Warning, &LCQT__Warning, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Cancel, QMessageBox::Ok, 1},
        {"warn Cancel", warn, QMessageBox::Warning, &LCQT__Warning, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Cancel, QMessageBox::Cancel, 0},
        {"warn Escape", warn, QMessageBox::Warning, &LCQT__Warning, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Cancel, QMessageBox::NoButton, 0},
        {"ask Yes", ask, QMessageBox::Question, &LCQT__Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
         QMessageBox::Yes, 1},
        {"ask No", ask, QMessageBox::Question, &LCQT__Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
         QMessageBox::No, 0},
        {"ync No", [&] { return int(EMessage::ync(nullptr, text)); }, QMessageBox::Question, &LCQT__Question, ync,
         QMessageBox::Yes, QMessageBox::No, QMessageBox::No},
        {"ync Cancel", [&] { return int(EMessage::ync(nullptr, text)); }, QMessageBox::Question, &LCQT__Question, ync,
         QMessageBox::Yes, QMessageBox::Cancel, QMessageBox::Cancel},
        {"asknoall No to All", [&] { return int(EMessage::asknoall(nullptr, text)); }, QMessageBox::Question,
         &LCQT__Question, noAll, QMessageBox::Yes, QMessageBox::NoToAll, QMessageBox::NoToAll},
        {"askyesall Yes to All", [&] { return int(EMessage::askyesall(nullptr, text)); }, QMessageBox::Question,
         &LCQT__Question, yesAll, QMessageBox::Yes, QMessageBox::YesToAll, QMessageBox::YesToAll},
        {"askall No", [&] { return int(EMessage::askall(nullptr, text)); }, QMessageBox::Question, &LCQT__Question, all,
         QMessageBox::Yes, QMessageBox::No, QMessageBox::No},
        {"askall Yes", [&] { return int(EMessage::askall(nullptr, text)); }, QMessageBox::Question, &LCQT__Question,
         all, QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Yes},
    };
    for (const Case& c : cases) {
        Seen seen;
        answer(seen, c.press);
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(seen.icon, c.icon) << c.name;
        EXPECT_EQ(seen.title, *c.title) << c.name;
        EXPECT_EQ(seen.text, text) << c.name;
        EXPECT_EQ(seen.buttons, c.buttons) << c.name;
        EXPECT_EQ(seen.defaultButton, c.defaultButton) << c.name;
    }
}

TEST(Message, ErrorFormsShowTheirTexts) {
    wkt::app();
    struct Case {
        const char* name;
        std::function<void()> call;
        QString expected;
    };
    TTT message("first part");
    message <= ", second part";
    const Case cases[] = {
        {"UTF-8 std::string", [] { EMessage::erro(nullptr, std::string("Ошибка чтения")); },
         QString::fromUtf8("Ошибка чтения")},
        {"UTF-8 C string", [] { EMessage::erro(nullptr, "Файл"); }, QString::fromUtf8("Файл")},
        {"bad_alloc", [] { EMessage::erro(nullptr, std::bad_alloc()); }, LCQT__Not_enough_memory},
        {"TTT", [&] { EMessage::erro(nullptr, message); }, QStringLiteral("first part, second part")},
    };
    for (const Case& c : cases) {
        Seen seen;
        answer(seen, QMessageBox::Ok);
        c.call();
        EXPECT_EQ(seen.text, c.expected) << c.name;
        EXPECT_EQ(seen.title, LCQT__Error) << c.name;
    }
}

TEST(Message, ActiveModalDialogIsTheParentWhateverTheCallerNames) {
    wkt::app();
    QWidget named;
    QDialog dialog;
    Seen seen;
    QTimer::singleShot(0, &dialog, [&] {
        answer(seen, QMessageBox::Ok);
        EMessage::info(&named, QStringLiteral("inside"));
        dialog.accept();
    });
    dialog.exec();
    EXPECT_EQ(seen.parent, &dialog);
    EXPECT_EQ(EMessage::getTopWidget(&named), nullptr);  // nothing is modal or active now
}

TEST(Message, CumulativeModeJoinsErrorsWithCrLfUntilCollected) {
    wkt::app();
    EMessage::setCumulativeErrorMode();
    EXPECT_TRUE(EMessage::getCumulativeError().isNull()) << "nothing came";

    EMessage::setCumulativeErrorMode();
    EMessage::erro(nullptr, QStringLiteral("one"));
    EMessage::erro(nullptr, std::string("two"));
    EMessage::erro(nullptr, std::bad_alloc());
    // Only erro collects: the other boxes still show.
    Seen seen;
    answer(seen, QMessageBox::Ok);
    EMessage::info(nullptr, QStringLiteral("shown"));
    EXPECT_EQ(seen.text, "shown");
    EXPECT_EQ(EMessage::getCumulativeError(), QStringLiteral("one\r\ntwo\r\n") + LCQT__Not_enough_memory);

    // The mode has ended: the next error shows its box.
    Seen after;
    answer(after, QMessageBox::Ok);
    EMessage::erro(nullptr, QStringLiteral("shown again"));
    EXPECT_EQ(after.text, "shown again");
    EXPECT_TRUE(EMessage::getCumulativeError().isNull());
}

}  // namespace
