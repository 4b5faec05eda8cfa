// Password panel and strength rule.
#include "widgetkit/epasswordpanel.h"

#include <QColor>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <algorithm>

#include "widgetkit/eboxlayout.h"
#include "widgetkit/echeckbox.h"
#include "widgetkit/eeditbox.h"
#include "widgetkit/emessage.h"
#include "widgetkit/epairs.h"
#include "widgetkit/guitexts.h"

namespace {

struct Level {
    const QString* text;
    Qt::GlobalColor colour;
};

const Level kLevels[] = {
    {&LCQT__Zero, Qt::red},
    {&LCQT__Low, Qt::red},
    {&LCQT__Medium, Qt::darkYellow},
    {&LCQT__High, Qt::darkGreen},
};

template <class Test>
bool any(const QString& text, Test test) {
    return std::any_of(text.begin(), text.end(), test);
}

int getStrength(const QString& password) {
    const int n = password.size();
    if (n == 0) return EPasswordPanel::Zero;
    if (n <= 5) return EPasswordPanel::Low;
    const int score = (n > 8) + any(password, [](QChar c) { return c.isDigit(); }) +
                      any(password, [](QChar c) { return c.isLetter(); }) +
                      any(password, [](QChar c) { return c.category() == QChar::Letter_Lowercase; }) +
                      any(password, [](QChar c) { return c.category() == QChar::Letter_Uppercase; }) +
                      any(password, [](QChar c) { return c.isPunct(); });
    return score <= 3 ? EPasswordPanel::Low : score <= 5 ? EPasswordPanel::Medium : EPasswordPanel::High;
}

}  // namespace

EPasswordPowerValidator::EPasswordPowerValidator(QObject* parent, QLabel* strengthLabel, QWidget* widget,
                                                 EPasswordPanel::Strength level)
    : QValidator(parent), label(strengthLabel), acceptWidget(widget), required(level) {}

QValidator::State EPasswordPowerValidator::validate(QString& input, int&) const {
    const int level = getStrength(input);
    label->setText(*kLevels[level].text);
    QPalette palette = label->palette();
    palette.setBrush(QPalette::All, label->foregroundRole(), QBrush(QColor(kLevels[level].colour)));
    label->setPalette(palette);
    if (acceptWidget != nullptr) acceptWidget->setEnabled(level >= required);
    return Acceptable;
}

EPasswordPanel::EPasswordPanel(QWidget* parent, QString* target, Strength level, QWidget* acceptWidget)
    : QWidget(parent), password(target), required(level) {
    auto* column = new EVBoxLayout(this, 8, 0);
    passwordPair = new EEditPair(LCQT__Password, this);
    passwordPair->getEditBox()->setEchoMode(QLineEdit::Password);
    confirmPair = new EEditPair(LCQT__Confirm_password, this);
    confirmPair->getEditBox()->setEchoMode(QLineEdit::Password);
    confirmPair->bind(passwordPair);
    column->addWidget(passwordPair);
    column->addWidget(confirmPair);
    if (password != nullptr) setPassword(*password);

    auto* row = new EHBoxLayout(nullptr, 8, 0);
    column->addLayout(row);
    auto* strengthPair = new EPair(this, QBoxLayout::LeftToRight);
    strengthPair->setLabelText(LCQT__Password_strength);
    strengthPair->bind(passwordPair);
    strengthLabel = new QLabel;
    int widest = 0;
    for (const Level& entry : kLevels) widest = std::max(widest, fontMetrics().horizontalAdvance(*entry.text));
    strengthLabel->setMinimumWidth(widest);
    strengthPair->setWidget(strengthLabel, true);
    row->addWidget(strengthPair);
    showBox = new ECheckBox(LCQT__Show_password, this);
    showBox->setMinimumWidth(showBox->sizeHint().width() + fontMetrics().horizontalAdvance(QStringLiteral(" (3)")));
    row->addWidget(showBox, 0, Qt::AlignRight);

    auto* validator = new EPasswordPowerValidator(this, strengthLabel, acceptWidget, required);
    QString initial = getPassword();
    int position = 0;
    validator->validate(initial, position);
    passwordPair->getEditBox()->setValidator(validator);
    showBox->setSlotForToggle(this, SLOT(showPassword()));
    tick.setSingleShot(true);
    tick.setInterval(1000);
    connect(&tick, SIGNAL(timeout()), this, SLOT(hidePassword()));
}

bool EPasswordPanel::accept() {
    const QString text = getPassword();
    if (text != confirmPair->getEditBox()->text()) {
        EMessage::erro(this, LCQT__Passwords_do_not_match);
        return false;
    }
    if (getStrength(text) < required) {
        EMessage::erro(this, LCQT__Password_is_not_strong_enough);
        return false;
    }
    if (password != nullptr) *password = text;
    return true;
}

QString EPasswordPanel::getPassword() const { return passwordPair->getEditBox()->text(); }

void EPasswordPanel::setPassword(const QString& text) {
    passwordPair->getEditBox()->setText(text);
    confirmPair->getEditBox()->setText(text);
}

void EPasswordPanel::clearPassword() { setPassword(QString()); }

void EPasswordPanel::setPasswordPrompt(const QString& prompt) { passwordPair->setLabelText(prompt); }

void EPasswordPanel::showPassword() {
    const QLineEdit::EchoMode mode = showBox->isChecked() ? QLineEdit::Normal : QLineEdit::Password;
    passwordPair->getEditBox()->setEchoMode(mode);
    confirmPair->getEditBox()->setEchoMode(mode);
    countdown = 4;
    hidePassword();
}

void EPasswordPanel::hidePassword() {
    const int old = countdown--;
    if (old == 1 || !showBox->isChecked()) {
        tick.stop();
        showBox->setChecked(false);
        showBox->setText(LCQT__Show_password);
        return;
    }
    showBox->setText(LCQT__Show_password + QStringLiteral(" (%1)").arg(countdown));
    tick.start();
}
