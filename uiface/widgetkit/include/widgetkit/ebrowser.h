// Opening help pages: HTML files under etc/help/<language>/ shown in the desktop's
// browser, and the F1 key of a widget bound to a page.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// The F1 link of one widget; it deletes itself (later) when the widget is destroyed.
class EHelpLink : public QObject {
    Q_OBJECT
public:
    EHelpLink(const QString& page, QWidget* owner);

public slots:
    void help();

private:
    QString page;
    QPointer<QWidget> owner;  // not owned
};

class EBrowser : public QObject {
    Q_OBJECT
public:
    // The default page of a widget.
    static const char* const NAME_HOME;  // "index.html"

    // Opens the page of the current language (the Russian pages when that language has
    // no help directory) as a local-file URL; returns at once. A missing page gives an
    // error box naming its path, and nothing is opened.
    static void help(const QString& page);
    // Binds F1 of the widget to the page (NAME_HOME when null). Returns the link, which
    // lives exactly as long as the widget.
    static EHelpLink* setHelp(QWidget* widget, const char* page);
    // The product's display name, read once.
    static QString getProductName();
};
