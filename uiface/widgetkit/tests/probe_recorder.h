// Takes the URLs QDesktopServices hands to the "file" scheme and prints them.
#pragma once

#include <QObject>
#include <QUrl>
#include <stdio.h>

class ProbeRecorder : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl& url) { printf("url=%s\n", url.toString().toUtf8().constData()); }
};
