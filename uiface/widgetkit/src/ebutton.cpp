// Buttons.
#include "widgetkit/ebutton.h"

#include "widgetkit/ebrowser.h"
#include "widgetkit/guitexts.h"

EButton::EButton(const QString& caption, QWidget* parent, bool isDefault)
    : QPushButton(QLatin1Char(' ') + caption + QLatin1Char(' '), parent) {
    setDefault(isDefault);
}

void EButton::setSlotForClick(QObject* receiver, const char* slot) { connect(this, SIGNAL(clicked()), receiver, slot); }

EHelpButton::EHelpButton(QWidget* parent, const char* helpTopic)
    : EButton(LCQT__Help, parent, false), topic(helpTopic) {
    connect(this, SIGNAL(clicked()), this, SLOT(showContextHelp()));
}

void EHelpButton::showContextHelp() {
    EBrowser::help(QString::fromLatin1(topic != nullptr ? topic : EBrowser::NAME_HOME));
}

EIconButton::EIconButton(const QIcon& icon, QWidget* parent) : QPushButton(icon, QString(), parent) {
    setFixedWidth(sizeHint().height());
}

void EIconButton::setSlotForClick(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(clicked()), receiver, slot);
}
