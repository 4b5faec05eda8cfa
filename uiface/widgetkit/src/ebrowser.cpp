// Help opening.
#include "widgetkit/ebrowser.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QShortcut>
#include <QUrl>
#include <QWidget>
#include <prodinfo.h>

#include "widgetkit/edirs.h"
#include "widgetkit/emessage.h"
#include "widgetkit/guitexts.h"

namespace {
QString mangledProductName;
}

const char* const EBrowser::NAME_HOME = "index.html";

EHelpLink::EHelpLink(const QString& helpPage, QWidget* helpOwner) : page(helpPage), owner(helpOwner) {}

void EHelpLink::help() { EBrowser::help(page); }

void EBrowser::help(const QString& page) {
    const QString sep = QDir::separator();
    const QString base = EDirs::getResourceDir().canonicalPath() + sep + QStringLiteral("help") + sep;
    QString languageDir = base + QString::fromLatin1(EDirs::getLanguage());
    if (!QFileInfo::exists(languageDir)) languageDir = base + QStringLiteral("rus");
    const QString path = languageDir + sep + page;
    if (QFileInfo::exists(path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    else
        EMessage::erro(nullptr, LCQT__Help_file_not_found + path + QLatin1Char('.'));
}

EHelpLink* EBrowser::setHelp(QWidget* widget, const char* page) {
    auto* link = new EHelpLink(QString::fromLatin1(page != nullptr ? page : NAME_HOME), widget);
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_F1), widget);
    connect(shortcut, SIGNAL(activated()), link, SLOT(help()));
    connect(widget, SIGNAL(destroyed(QObject*)), link, SLOT(deleteLater()));
    return link;
}

QString EBrowser::getProductName() {
    if (mangledProductName.isEmpty()) mangledProductName = QString::fromLatin1(productName());
    return mangledProductName;
}
