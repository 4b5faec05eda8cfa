// Message boxes and the cumulative error mode.
#include "widgetkit/emessage.h"

#include <QApplication>
#include <textkit/charr.h>
#include <textkit/ttt.h>

#include "widgetkit/guitexts.h"

namespace {

bool cumulativeErrorMode = false;
QString cumulativeError;

using Button = QMessageBox::StandardButton;

Button showBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
               QMessageBox::StandardButtons buttons, Button defaultButton) {
    QMessageBox box(icon, title, text, buttons, EMessage::getTopWidget(parent));
    box.setDefaultButton(defaultButton);
    return static_cast<Button>(box.exec());
}

Button question(QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons) {
    return showBox(parent, QMessageBox::Question, LCQT__Question, text, buttons, QMessageBox::Yes);
}

}  // namespace

void EMessage::info(QWidget* parent, const QString& text) {
    showBox(parent, QMessageBox::Information, LCQT__Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

void EMessage::erro(QWidget* parent, const QString& text) {
    if (cumulativeErrorMode) {
        if (!cumulativeError.isNull()) cumulativeError += QLatin1String("\r\n");
        cumulativeError += text;
        return;
    }
    showBox(parent, QMessageBox::Critical, LCQT__Error, text, QMessageBox::Ok, QMessageBox::Ok);
}

void EMessage::erro(QWidget* parent, const char* utf8) { erro(parent, QString::fromUtf8(utf8)); }

void EMessage::erro(QWidget* parent, const std::string& utf8) { erro(parent, QString::fromStdString(utf8)); }

void EMessage::erro(QWidget* parent, const std::bad_alloc&) { erro(parent, LCQT__Not_enough_memory); }

void EMessage::erro(QWidget* parent, const TTT& message) {
    ChArr text;
    message.makeMulti(text);
    erro(parent, QString::fromUtf8(text.str()));
}

bool EMessage::warn(QWidget* parent, const QString& text) {
    return showBox(parent, QMessageBox::Warning, LCQT__Warning, text, QMessageBox::Ok | QMessageBox::Cancel,
                   QMessageBox::Cancel) == QMessageBox::Ok;
}

bool EMessage::ask(QWidget* parent, const QString& text) {
    return question(parent, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

Button EMessage::ync(QWidget* parent, const QString& text) {
    return question(parent, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

Button EMessage::asknoall(QWidget* parent, const QString& text) {
    return question(parent, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::NoToAll);
}

Button EMessage::askyesall(QWidget* parent, const QString& text) {
    return question(parent, text, QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No);
}

Button EMessage::askall(QWidget* parent, const QString& text) {
    return question(parent, text, QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll);
}

void EMessage::setCumulativeErrorMode() {
    cumulativeErrorMode = true;
    cumulativeError = QString();
}

QString EMessage::getCumulativeError() {
    cumulativeErrorMode = false;
    QString collected = cumulativeError;
    cumulativeError = QString();
    return collected;
}

QWidget* EMessage::getTopWidget(QWidget*) {
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal : QApplication::activeWindow();
}
